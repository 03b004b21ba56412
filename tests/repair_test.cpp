// Disinfection: quarantine names, deletions, the repair byte for byte, and
// every I/O call of them failing in turn.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "driver/driver.h"
#include "platform/dos.h"
#include "platform/test/fake.h"
#include "repair/repair.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::Decryptor;
using zwtest::ScanOne;

namespace {

// Drives disinfection from start to end: a test plants an infected or clean image on a drive, runs
// ScanOne or calls a repair function directly, then compares the disk with the expected bytes and
// the report with what really happened to the file. Scenarios start from a freshly selected fake
// drive, except where the quarantine tests also use a real directory. Files are planted and read
// back under '/' host paths, while the code under test takes the '\\' form that Dos makes. Armed
// faults are cleared after the run, before the outcome is judged.
std::string Dos(std::string host) {
    for (auto& c : host)
        if (c == '/') c = '\\';
    return host;
}

// ---- quarantine names -----------------------------------------------------

struct RenameCase {
    const char* what;
    std::vector<std::string> files;  // host paths present before
    std::string target;              // the file to quarantine
    int result;
    std::string given;               // the new name given back (upper case) when renamed
    std::vector<std::string> after;  // host names in the target's directory afterwards
    std::string infected = "";       // one of files that holds an infected program
};

std::vector<std::string> Series(const std::string& base, int upTo) {
    std::vector<std::string> names;
    for (int n = 0; n <= upTo; ++n) names.push_back(base + ".VX" + std::to_string(n));
    return names;
}

std::vector<RenameCase> RenameCases() {
    std::vector<std::string> full = Series("/F/PLAY", 9);
    full.insert(full.begin(), {"/F/PLAY.EXE", "/F/PLAY.VXE"});
    std::vector<std::string> fullAfter = Series("PLAY", 9);
    fullAfter.insert(fullAfter.begin(), "PLAY.EXE");
    fullAfter.push_back("PLAY.VXE");
    return {
        {"extension's first letter", {"/GAMES/PLAY.EXE"}, "/GAMES/PLAY.EXE", 0, "PLAY.VXE", {"PLAY.VXE"}},
        {"an earlier infected copy stays: the next of the series",
         {"/GAMES/PLAY.EXE", "/GAMES/PLAY.VXE"},
         "/GAMES/PLAY.EXE",
         0,
         "PLAY.VX0",
         {"PLAY.VX0", "PLAY.VXE"},
         "/GAMES/PLAY.VXE"},
        {"a user's own file of that name stays",
         {"/GAMES/PLAY.EXE", "/GAMES/PLAY.VXE"},
         "/GAMES/PLAY.EXE",
         0,
         "PLAY.VX0",
         {"PLAY.VX0", "PLAY.VXE"}},
        {"taken names of the series are passed over",
         {"/GAMES/PLAY.EXE", "/GAMES/PLAY.VXE", "/GAMES/play.vx0"},
         "/GAMES/PLAY.EXE",
         0,
         "PLAY.VX1",
         {"PLAY.VX1", "PLAY.VXE", "play.vx0"}},
        {"every name of the series taken", full, "/F/PLAY.EXE", -1, "", fullAfter},
        {"no extension", {"/TOOLS/RUNME"}, "/TOOLS/RUNME", 0, "RUNME.VIR", {"RUNME.VIR"}},
        {"dot in a directory name", {"/MY.DIR/RUNME"}, "/MY.DIR/RUNME", 0, "RUNME.VIR", {"RUNME.VIR"}},
        {"dot directory, real extension", {"/MY.DIR/PLAY.EXE"}, "/MY.DIR/PLAY.EXE", 0, "PLAY.VXE", {"PLAY.VXE"}},
        {"extension already V", {"/Q/PLAY.VXE"}, "/Q/PLAY.VXE", 1, "", {"PLAY.VXE"}},
        {"extension already v", {"/Q/play.vxe"}, "/Q/play.vxe", 1, "", {"play.vxe"}},
        {"a name of the series is quarantined already", {"/Q/PLAY.VX3"}, "/Q/PLAY.VX3", 1, "", {"PLAY.VX3"}},
        {"one-letter extension", {"/GAMES/PLAY.E"}, "/GAMES/PLAY.E", 0, "PLAY.V", {"PLAY.V"}},
        {"lower-case host name", {"/G/setup.exe"}, "/G/setup.exe", 0, "SETUP.VXE", {"SETUP.VXE"}},
        {"quarantine name taken, no extension",
         {"/T/RUNME", "/T/runme.vir"},
         "/T/RUNME",
         0,
         "RUNME.VX0",
         {"RUNME.VX0", "runme.vir"}},
    };
}

// The names alone, into a buffer of exactly the size promised and a guard
// byte past it: nothing may be written there, whatever the path.
struct NameCase {
    std::string path;
    int result;
    std::string name;  // when formed
};

void ExpectNames(const char* what, const std::vector<NameCase>& cases,
                 const std::function<int(const char*, char*)>& form = QuarantineName) {
    for (const NameCase& c : cases) {
        std::vector<char> buf(kQuarantineMax + 2, '#');
        int rc = form(c.path.c_str(), buf.data());
        std::string ctx = std::string(what) + ", " + std::to_string(c.path.size()) + " chars: " + c.path;
        EXPECT_EQ(rc, c.result) << ctx;
        if (rc == 0) { EXPECT_EQ(std::string(buf.data()), c.name) << ctx; }
        EXPECT_EQ(buf[kQuarantineMax + 1], '#') << ctx << ": written past the buffer";
    }
}

std::string Path(size_t len, const std::string& tail) {
    return "C:\\" + std::string(len - 3 - tail.size(), 'A') + tail;
}

TEST(QuarantineNames, EveryEdgeStaysInItsBuffer) {
    ExpectNames("first name", {
                                  {"C:\\GAMES\\PLAY.EXE", 0, "C:\\GAMES\\PLAY.VXE"},
                                  {"c:\\games\\play.exe", 0, "C:\\GAMES\\PLAY.VXE"},
                                  {"C:\\TOOLS\\RUNME", 0, "C:\\TOOLS\\RUNME.vir"},
                                  {"C:\\MY.DIR\\RUNME", 0, "C:\\MY.DIR\\RUNME.vir"},
                                  {"C:\\MY.DIR\\PLAY.EXE", 0, "C:\\MY.DIR\\PLAY.VXE"},
                                  {"C:\\GAMES\\PLAY.E", 0, "C:\\GAMES\\PLAY.V"},
                                  {"C:\\GAMES\\PLAY.", 0, "C:\\GAMES\\PLAY.V"},
                                  {"C:\\Q\\PLAY.vxe", 1, ""},
                                  {Path(75, ""), 0, Path(75, "") + ".vir"},
                                  {Path(76, ""), -1, ""},
                                  {Path(79, ".EXE"), 0, Path(79, ".VXE")},
                                  {Path(78, "."), 0, Path(79, ".V")},
                                  {Path(79, "."), -1, ""},
                                  {Path(79, ".E"), 0, Path(79, ".V")},
                                  {Path(80, ".EXE"), -1, ""},
                                  {Path(200, ".EXE"), -1, ""},
                                  {"", 0, ".vir"},
                                  {".", 0, ".V"},
                              });
    for (int n : {0, 9})
        ExpectNames(("series " + std::to_string(n)).c_str(),
                    {
                        {"C:\\GAMES\\PLAY.EXE", 0, "C:\\GAMES\\PLAY.VX" + std::to_string(n)},
                        {"C:\\MY.DIR\\RUNME", 0, "C:\\MY.DIR\\RUNME.VX" + std::to_string(n)},
                        {"C:\\GAMES\\PLAY.", 0, "C:\\GAMES\\PLAY.VX" + std::to_string(n)},
                        {"C:\\Q\\PLAY.VX1", 1, ""},
                        {Path(79, ".EXE"), 0, Path(79, ".VX" + std::to_string(n))},
                        {Path(79, ".E"), -1, ""},
                        {Path(79, "."), -1, ""},
                        {Path(75, ""), 0, Path(75, "") + ".VX" + std::to_string(n)},
                        {Path(76, ""), -1, ""},
                        {Path(80, ".EXE"), -1, ""},
                    },
                    [n](const char* p, char* t) { return QuarantineSeriesName(p, n, t); });
    char temp[kQuarantineMax + 1];
    EXPECT_EQ(QuarantineSeriesName("C:\\PLAY.EXE", 10, temp), -1);
    EXPECT_EQ(QuarantineSeriesName("C:\\PLAY.EXE", -1, temp), -1);
}

class Quarantine : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (GetParam()) {
            dos_use_host();
            top = tmp.path;
        } else {
            dos_use_fake();
            top = "";
        }
    }
    void TearDown() override {
        dos_fault_clear();
        dos_use_fake();
    }
    void Make(const std::string& p, const Bytes& b, uint8_t attr = FA_ARCH) {
        if (GetParam()) {
            zwtest::WriteFile(top + p, b);
            if (attr & (FA_HIDDEN | FA_SYSTEM)) zwtest::SetDosAttrib(top + p, attr);
            if (attr & FA_RDONLY) chmod((top + p).c_str(), 0444);
        } else {
            fake_write(p, b, attr);
        }
    }
    std::vector<std::string> List(const std::string& dir) {
        if (!GetParam()) return fake_list(dir);
        std::vector<std::string> names;
        FILE* f = popen(("ls -A '" + top + dir + "'").c_str(), "r");
        char line[256];
        while (f && fgets(line, sizeof line, f)) {
            std::string s(line);
            s.pop_back();
            names.push_back(s);
        }
        if (f) pclose(f);
        std::sort(names.begin(), names.end());
        return names;
    }
    bool Read(const std::string& p, Bytes* b) { return GetParam() ? zwtest::ReadFile(top + p, b) : fake_read(p, b); }
    std::string D(const std::string& p) { return Dos(top + p); }
    zwtest::TempDir tmp;
    std::string top;
};

TEST_P(Quarantine, NamesTable) {
    for (auto& c : RenameCases()) {
        SetUp();
        std::vector<Bytes> held;
        for (size_t i = 0; i < c.files.size(); ++i) {
            held.push_back(c.files[i] == c.infected ? zwtest::InfectedHost(Decryptor{})
                                                    : Bytes{static_cast<uint8_t>(i + 1)});
            Make(c.files[i], held.back());
        }
        std::string dir = c.target.substr(0, c.target.rfind('/'));
        // The walk hands over upper-cased DOS paths.
        std::string name = D(c.target);
        for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (GetParam()) name = Dos(top) + name.substr(top.size());
        char NewName[MAXPATH] = "unchanged";
        EXPECT_EQ(ChangeFileName(name.c_str(), NewName), c.result) << c.what;
        if (c.result == 0) {
            std::string last = NewName;
            last = last.substr(last.rfind('\\') + 1);
            for (auto& ch : last) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(last, c.given) << c.what << ": the new name given back";
        } else {
            EXPECT_STREQ(NewName, "") << c.what;
        }
        EXPECT_EQ(List(dir), c.after) << c.what;
        // Every file keeps its bytes, the renamed one under its new name.
        for (size_t i = 0; i < c.files.size(); ++i) {
            std::string p = c.files[i];
            if (p == c.target && c.result == 0) p = dir + "/" + c.given;
            Bytes b;
            EXPECT_TRUE(Read(p, &b) && b == held[i]) << c.what << ": " << p;
        }
        if (GetParam()) zwtest::RemoveTree(top + dir);
    }
}

TEST_P(Quarantine, AttributesAreClearedFirst) {
    Make("/W/HOST.EXE", Bytes{1}, FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH);
    Make("/W/BACK.EXE", Bytes{2}, FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH);
    EXPECT_EQ(ChangeFileName(D("/W/HOST.EXE").c_str()), 0);
    // All four attributes were set before. Only the archive bit may remain, so the quarantined
    // file is neither hidden nor read-only.
    EXPECT_EQ(dos_getattr(D("/W/HOST.VXE").c_str()), FA_ARCH);
    EXPECT_EQ(DeleteInfection(D("/W/BACK.EXE").c_str()), 0);
    EXPECT_EQ(List("/W"), std::vector<std::string>{"HOST.VXE"});
}

TEST_P(Quarantine, TooLongForTheSuffixIsNotRenamed) {
    // The name is padded so that the whole path has 76 characters on either drive; .VIR would
    // bring it to 80 before the terminating NUL. The subtraction is unsigned, so the directory
    // prefix must not exceed 76.
    std::string name(76 - D("/").size(), 'N');
    Make("/" + name, Bytes{1});
    std::string path = D("/" + name);
    ASSERT_EQ(path.size(), 76u);
    EXPECT_EQ(ChangeFileName(path.c_str()), -1);
    EXPECT_EQ(List("/").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Drives, Quarantine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Host" : "Fake"; });

// ---- deletions in the scan -------------------------------------------------

TEST(Deletion, ComponentsGoAndALockedLibraryIsSaidToStay) {
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes back = zwtest::BuildPe(prog);
    // The two components differ in how they are handled: the backdoor is deleted even when
    // read-only, hidden and system, while a read-only library stays and is reported as a failure.
    zwtest::PlantSignature(back, prog, 0, 8);
    Bytes lib = zwtest::BuildPe(zwtest::CleanProgram(0x1000, 0x400));
    zwtest::PlantTag(lib, 40);
    struct Case {
        const char* what;
        std::string path;
        Bytes file;
        uint8_t attr;
        const char* outcome;
        bool gone;
        int wsock;
    } cases[] = {
        {"backdoor", "/W/BACK.EXE", back, FA_ARCH, "  Deleted", true, 0},
        {"read-only hidden system backdoor", "/W/BACK.EXE", back, FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH,
         "  Deleted", true, 0},
        {"library", "/W/WSOCK32.DLL", lib, FA_ARCH, "  Deleted", true, 1},
        {"read-only library", "/W/WSOCK32.DLL", lib, FA_RDONLY | FA_ARCH, "  Unable to delete", false, 0},
    };
    for (auto& c : cases) {
        dos_use_fake();
        fake_write(c.path, c.file, c.attr);
        auto s = ScanOne(Dos(c.path), true);
        // Matching from "! " through the line end makes the outcome the only thing said after the
        // detection, with no second message behind it.
        EXPECT_NE(s.screen.find(std::string("! ") + c.outcome + "\n"), std::string::npos) << c.what << s.screen;
        EXPECT_EQ(fake_exists(c.path), !c.gone) << c.what;
        // The library counter follows the actual deletion: a library that could not be removed is
        // not counted.
        EXPECT_EQ(s.wsockDeleted, c.wsock) << c.what;
        EXPECT_EQ(s.failed, c.gone ? 0 : 1) << c.what;
    }
}

// ---- the repair, byte for byte --------------------------------------------

struct RepairCase {
    // A row with repaired false expects the file to be quarantined with its bytes unchanged, not
    // merely left alone.
    const char* what;
    Decryptor d;
    std::vector<uint32_t> extraStarts;  // further patterns planted (same keys)
    bool repaired;
};

// The operation bytes are x86 opcodes acting on EAX with a 32-bit constant: 0x35 is xor, 0x2D
// subtract and 0x05 add. By default one of each is used, so mixing up the steps or their keys
// would spoil the restored bytes.
Decryptor At(uint32_t start, uint8_t o1 = 0x35, uint8_t o2 = 0x2D, uint8_t o3 = 0x05, uint32_t k1 = 0x12345678u,
             uint32_t k2 = 0x9ABCDEF0u, uint32_t k3 = 0x0F1E2D3Cu) {
    Decryptor d;
    d.start = start;
    d.ops[0] = o1;
    d.ops[1] = o2;
    d.ops[2] = o3;
    d.keys[0] = k1;
    d.keys[1] = k2;
    d.keys[2] = k3;
    return d;
}

TEST(RepairMTX, ByteForByte) {
    Decryptor unknown = At(100);
    unknown.ops[1] = 0x15;  // adc: not one of the three
    Decryptor words = At(300, 0x2D, 0x05, 0x2D, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x80000000u);
    // Saved bytes chosen so that a borrow or carry between the words would show.
    uint8_t edge[8] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(words.saved, edge, 8);
    // 947 is the highest start at which the pattern is still found, so 947 and 948 test both sides
    // of the limit. In the adding row the keys sum to 0x2D0000000, of which 32-bit arithmetic
    // keeps 0xD0000000.
    std::vector<RepairCase> cases = {
        {"match at 0", At(0), {}, true},
        {"match at 947", At(947), {}, true},
        {"pattern only above 947", At(948), {}, false},
        {"two matches: the lower", At(120), {700}, true},
        {"subtract wraps below zero", At(10, 0x2D, 0x2D, 0x2D, 0xF0000000u, 0x0F000000u, 0x00F00000u), {}, true},
        {"add wraps past 2^32", At(10, 0x05, 0x05, 0x05, 0xF0000000u, 0xF0000000u, 0xF0000000u), {}, true},
        {"xor each step", At(10, 0x35, 0x35, 0x35, 0xDEADBEEFu, 0x01010101u, 0x80808080u), {}, true},
        {"words independent", words, {}, true},
        {"unknown operation byte", unknown, {}, false},
    };
    for (auto& c : cases) {
        Bytes file = zwtest::InfectedHost(c.d);
        for (uint32_t s : c.extraStarts) {
            // The further pattern keeps the keys and operations but carries different saved bytes,
            // so choosing the one at 700 over the one at 120 would give a visibly different file.
            Decryptor other = c.d;
            other.start = s;
            for (auto& b : other.saved) b = 0xEE;  // a wrong repair would show these
            zwtest::PlantDecryptor(file, other);
        }
        dos_use_fake();
        fake_write("/G/HOST.EXE", file);
        auto s = ScanOne("\\G\\HOST.EXE", true);
        Bytes after;
        if (c.repaired) {
            ASSERT_TRUE(fake_read("/G/HOST.EXE", &after)) << c.what;
            EXPECT_EQ(after, zwtest::RepairedHost(file, zwtest::InfectedImage(), c.d)) << c.what;
            // The cut depends on where the pattern starts: 9750 bytes go for start 0, but only
            // 8803 for start 947.
            EXPECT_EQ(after.size(), file.size() - (9750 - c.d.start)) << c.what;
            EXPECT_NE(s.screen.find("Found strain of W95.MTX !   Removed\n"), std::string::npos) << c.what;
            EXPECT_EQ(s.removed, 1) << c.what;
        } else {
            EXPECT_FALSE(fake_exists("/G/HOST.EXE")) << c.what;
            ASSERT_TRUE(fake_read("/G/HOST.VXE", &after)) << c.what;
            EXPECT_EQ(after, file) << c.what << ": quarantined as it was";
            EXPECT_EQ(s.screen.find("Removed"), std::string::npos) << c.what;
            EXPECT_EQ(s.removed, 0) << c.what;
        }
        EXPECT_EQ(s.found, 1) << c.what;
        EXPECT_EQ(s.counted, 1) << c.what;
        // Quarantining a host that has no usable pattern is a normal ending, so it does not count
        // as a failure, unlike a repair that was begun and broke off.
        EXPECT_EQ(s.failed, 0) << c.what;
    }
}

// Each step is flushed before the next: the section header, the patch in
// one write, the cut. A repair that stops after either of the first two
// leaves a program a scan still finds, and a later repair finishes it to
// the same bytes as a repair in one go.
TEST(RepairMTX, HeaderThenPatchThenCutEachOnTheDiskAndEachStopFinishedLater) {
    Decryptor d = At(400);
    Bytes host = zwtest::InfectedHost(d);
    Bytes repaired = zwtest::RepairedHost(host, zwtest::InfectedImage(), d);
    dos_use_fake();
    fake_write("/G/HOST.EXE", host);
    dos_calls_reset();
    auto s = ScanOne("\\G\\HOST.EXE", true);
    EXPECT_EQ(s.removed, 1);
    EXPECT_EQ(dos_calls(SVC_WRITE), 2) << "the section header, then the patch in one write";
    EXPECT_EQ(dos_calls(SVC_COMMIT), 3) << "flushed after the header, the patch and the cut";

    const size_t patch = host.size() - 9800 + d.start;
    const size_t sizeField = 128 + 248 + 80 + 16;  // the last section's SizeOfRawData
    struct Stop {
        int commit;  // the flush that fails
        uint8_t atPatch;
        const char* verdict;
    } stops[] = {{1, 0x9C, "W95.MTX !"}, {2, 0xFF, "W95.MTX.body !"}};
    for (const Stop& st : stops) {
        SCOPED_TRACE(st.commit);
        dos_use_fake();
        fake_write("/G/HOST.EXE", host);
        dos_fault(SVC_COMMIT, st.commit, false);
        s = ScanOne("\\G\\HOST.EXE", true);
        dos_fault_clear();
        EXPECT_NE(s.screen.find("  Repair failed"), std::string::npos) << s.screen;
        Bytes after;
        ASSERT_TRUE(fake_read("/G/HOST.VXE", &after)) << s.screen;
        EXPECT_EQ(after.size(), host.size()) << "never cut";
        EXPECT_EQ(after[patch], st.atPatch);
        EXPECT_EQ(zwtest::Get32(after, sizeField), zwtest::Get32(repaired, sizeField)) << "the header first";

        s = ScanOne("\\G\\HOST.VXE", false);
        EXPECT_NE(s.screen.find(std::string("Found strain of ") + st.verdict + "\n"), std::string::npos) << s.screen;
        EXPECT_EQ(s.found, 1);
        s = ScanOne("\\G\\HOST.VXE", true);
        EXPECT_NE(s.screen.find(std::string("Found strain of ") + st.verdict + "   Removed\n"), std::string::npos)
            << s.screen;
        ASSERT_TRUE(fake_read("/G/HOST.VXE", &after));
        EXPECT_EQ(after, repaired);
    }
}

// A program whose repair was cut short after its patch: found only where
// the patch, the shrunk header and the rest stand exactly as such a repair
// leaves them; never a program that merely holds a jump and no-operations.
TEST(RepairMTX, ARepairCutShortIsFoundOnlyAsItLeavesTheProgram) {
    const size_t header = 128 + 248 + 80;  // the last section's header
    auto cutShort = [](uint32_t start) {
        Decryptor d = At(start);
        Bytes host = zwtest::InfectedHost(d);
        Bytes repaired = zwtest::RepairedHost(host, zwtest::InfectedImage(), d);
        Bytes b = host;
        std::copy(repaired.begin(), repaired.end(), b.begin());  // patched and shrunk, not cut
        return std::make_pair(b, repaired);
    };
    auto [left, repaired] = cutShort(200);
    const Bytes host = zwtest::InfectedHost(At(200));
    const size_t patch = host.size() - 9800 + 200;
    struct Case {
        const char* what;
        Bytes file;
        bool found;
    };
    std::vector<Case> cases = {{"as the stop leaves it", left, true}};
    auto with = [&](const char* what, void (*change)(Bytes&, size_t, size_t, const Bytes&)) {
        Bytes b = left;
        change(b, patch, header, host);
        cases.push_back({what, b, false});
    };
    with("the section still reaching the end of the file",
         [](Bytes& b, size_t, size_t h, const Bytes& old) { zwtest::Put32(b, h + 16, zwtest::Get32(old, h + 16)); });
    with("the section ending before the cut",
         [](Bytes& b, size_t, size_t h, const Bytes&) { zwtest::Put32(b, h + 16, zwtest::Get32(b, h + 16) - 1); });
    // A no-operation missing where neither the steps nor the patch are.
    with("a no-operation missing", [](Bytes& b, size_t p, size_t, const Bytes&) { b[p + 10] = 0x91; });
    // Past the steps the decryptor's own bytes must follow where the
    // no-operations stop.
    with("no step after the no-operations", [](Bytes& b, size_t p, size_t, const Bytes&) { b[p + 26] = 0x91; });
    with("no jump", [](Bytes& b, size_t p, size_t, const Bytes&) { b[p + 1] = 0x15; });
    with("the last section not writable", [](Bytes& b, size_t, size_t h, const Bytes&) {
        zwtest::Put32(b, h + 36, zwtest::Get32(b, h + 36) & 0x7FFFFFFFu);
    });
    cases.push_back({"the patch above the repair's last start", cutShort(948).first, false});

    for (auto& c : cases) {
        dos_use_fake();
        fake_write("/G/HOST.EXE", c.file);
        auto s = ScanOne("\\G\\HOST.EXE", true);
        Bytes after;
        ASSERT_TRUE(fake_read("/G/HOST.EXE", &after)) << c.what << s.screen;
        EXPECT_EQ(s.found, c.found ? 1 : 0) << c.what << s.screen;
        if (c.found) {
            EXPECT_NE(s.screen.find("Found strain of W95.MTX.body !   Removed\n"), std::string::npos) << s.screen;
            EXPECT_EQ(after, repaired) << c.what;
            EXPECT_EQ(s.removed, 1) << c.what;
        } else {
            EXPECT_EQ(after, c.file) << c.what << ": untouched";
        }
    }
}

// On a disk image a write is split where a file's clusters are not next to
// each other: a stop can leave the start of the patch over the rest of the
// decryptor. Every such start is found and finished; the same start over a
// header that was never shrunk is no repair of this tool's, and is left.
TEST(RepairMTX, APatchWrittenInPartIsFinished) {
    Decryptor d = At(300);
    Bytes host = zwtest::InfectedHost(d);
    Bytes repaired = zwtest::RepairedHost(host, zwtest::InfectedImage(), d);
    const size_t patch = host.size() - 9800 + d.start;
    const size_t sizeField = 128 + 248 + 80 + 16;
    for (size_t k = 1; k <= 40; ++k) {
        for (bool shrunk : {true, false}) {
            SCOPED_TRACE(std::to_string(k) + (shrunk ? " bytes of the patch" : " bytes, the header as it was"));
            Bytes b = host;
            std::copy(repaired.begin() + patch, repaired.begin() + patch + k, b.begin() + patch);
            if (shrunk) zwtest::Put32(b, sizeField, zwtest::Get32(repaired, sizeField));
            dos_use_fake();
            fake_write("/G/HOST.EXE", b);
            auto s = ScanOne("\\G\\HOST.EXE", true);
            Bytes after;
            ASSERT_TRUE(fake_read("/G/HOST.EXE", &after)) << s.screen;
            if (shrunk) {
                EXPECT_NE(s.screen.find("Found strain of W95.MTX.body !   Removed\n"), std::string::npos) << s.screen;
                EXPECT_EQ(after, repaired);
            } else {
                EXPECT_EQ(s.found, 0) << s.screen;
                EXPECT_EQ(after, b);
            }
        }
    }
}

TEST(RepairMTX, RefusesACutThatWouldTakeMoreThanTheEndOfOneSection) {
    Decryptor d = At(200);
    auto image = [](void (*change)(zwtest::PeImage&)) {
        zwtest::PeImage im = zwtest::InfectedImage();
        change(im);
        return im;
    };
    struct Case {
        const char* what;
        zwtest::PeImage image;
    } cases[] = {
        // The last section's data stops short of the end of the file.
        {"holding section ends before the end of the file",
         image([](zwtest::PeImage& im) { im.sections[2].SizeOfRawData -= 0x100; })},
        // Another section's data lies past the cut.
        {"another section past the cut", image([](zwtest::PeImage& im) {
             zwtest::PeSection extra{".extra", 0x10, 0x8000, 0x10, 0x4000, 0xC0000040, {}};
             im.sections.push_back(extra);
         })},
        // No section's data holds the cut at all.
        {"no section holds the cut", image([](zwtest::PeImage& im) { im.sections[2].PointerToRawData = 0x8000; })},
        // Shrunk by the body, the section would still reach the end of the
        // file: a stop after the header could not be told from no repair.
        {"holding section claims the body's length again past the end",
         image([](zwtest::PeImage& im) { im.sections[2].SizeOfRawData += 9550; })},
    };
    for (auto& c : cases) {
        zwtest::PeImage im = c.image;
        im.fileSize = static_cast<uint32_t>(zwtest::BuildPe(zwtest::InfectedImage()).size());
        im.sections[2].Characteristics = 0xC0000040;
        Bytes file = zwtest::BuildPe(im);
        zwtest::PlantDecryptor(file, d);
        dos_use_fake();
        fake_write("/G/HOST.EXE", file);
        auto s = ScanOne("\\G\\HOST.EXE", true);
        Bytes after;
        // Not repaired, not changed: quarantined as it was (or, where the
        // last section is not the writable one, not even detected).
        if (s.found) {
            ASSERT_TRUE(fake_read("/G/HOST.VXE", &after)) << c.what << s.screen;
        } else {
            ASSERT_TRUE(fake_read("/G/HOST.EXE", &after)) << c.what;
        }
        EXPECT_EQ(after, file) << c.what;
        EXPECT_EQ(s.removed, 0) << c.what;
    }
}

TEST(ClearVirNReduceSz, ChangesTheHoldingSectionNotANamesake) {
    zwtest::PeImage im = zwtest::InfectedImage();
    // With two sections of one name, a lookup by name would stop at the first header and shrink
    // the wrong section.
    im.sections[0].name = ".rsrc";  // the same name as the last section
    Bytes file = zwtest::BuildPe(im);
    dos_use_fake();
    fake_write("/H.EXE", file);
    int fd = dos_open_rw("\\H.EXE");
    int32_t cut = static_cast<int32_t>(file.size()) - 5000;
    EXPECT_EQ(ClearVirNReduceSz(fd, cut), 1);
    dos_close(fd);
    Bytes after;
    fake_read("/H.EXE", &after);
    Bytes want(file.begin(), file.begin() + cut);
    // The field lies at 472: the signature at 128, 248 bytes to the section table, two headers of
    // 40 bytes, then 16 into the third. The first section's field, at 392, must keep its value.
    zwtest::Put32(want, 128 + 248 + 80 + 16, im.sections[2].SizeOfRawData - 5000);
    EXPECT_EQ(after, want);
    // Where no section holds the offset, nothing is written at all.
    fake_write("/H.EXE", file);
    fd = dos_open_rw("\\H.EXE");
    int before = fake_changes();
    // The offset lies 10 bytes past the end of the file. The unchanged counter also rules out a
    // write that happened to leave the same bytes.
    EXPECT_EQ(ClearVirNReduceSz(fd, static_cast<int32_t>(file.size()) + 10), 0);
    EXPECT_EQ(fake_changes(), before);
    dos_close(fd);
}

// ---- every I/O call failing in turn ---------------------------------------

enum class State { Unchanged, Repaired, Quarantined, QuarantinedChanged, Gone, Other };

const char* Name(State s) {
    switch (s) {
    case State::Unchanged: return "unchanged";
    case State::Repaired: return "repaired";
    case State::Quarantined: return "quarantined unchanged";
    case State::QuarantinedChanged: return "quarantined, half repaired";
    case State::Gone: return "gone";
    default: return "other";
    }
}

// Presence is judged before content: a file under both names is Other, and under neither is Gone.
// Any quarantined content that differs from the original counts as QuarantinedChanged, however far
// the repair got.
State Classify(const std::string& path, const std::string& quarantine, const Bytes& original, const Bytes& repaired) {
    Bytes now;
    bool here = fake_read(path, &now);
    Bytes q;
    bool there = fake_read(quarantine, &q);
    if (here && there) return State::Other;
    if (here) return now == original ? State::Unchanged : now == repaired ? State::Repaired : State::Other;
    if (there) return q == original ? State::Quarantined : State::QuarantinedChanged;
    return State::Gone;
}

TEST(FaultInjection, EveryCallOfARepairDeletionAndRename) {
    Decryptor d = At(400);
    Bytes host = zwtest::InfectedHost(d);
    Bytes repaired = zwtest::RepairedHost(host, zwtest::InfectedImage(), d);
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes back = zwtest::BuildPe(prog);
    zwtest::PlantSignature(back, prog, 0, 8);
    // A start of 960 is above the limit of 947, so the host is still detected but offers no
    // pattern to repair from.
    Decryptor high = At(960);
    Bytes unrepairable = zwtest::InfectedHost(high);

    struct Subject {
        const char* what;
        Bytes file;
        Bytes repaired;  // empty: cannot be repaired
        bool component;
    } subjects[] = {
        {"repairable host", host, repaired, false},
        {"unrepairable host", unrepairable, {}, false},
        {"backdoor", back, {}, true},
    };
    const DosService services[] = {SVC_OPEN,    SVC_READ,   SVC_WRITE,  SVC_SEEK,   SVC_CHSIZE,
                                   SVC_SETATTR, SVC_RENAME, SVC_UNLINK, SVC_LENGTH, SVC_COMMIT};
    int runs = 0;
    for (auto& subj : subjects) {
        for (DosService svc : services) {
            for (int mode = 0; mode < 3; ++mode) {  // once, from then on, lost
                if (mode == 2 && svc != SVC_WRITE && svc != SVC_CHSIZE) continue;
                // Some runs make fewer than 12 calls to a service, and then the fault does not
                // strike. The checks below tie the final state to the messages instead of
                // expecting a failure, so they hold for those runs too.
                for (int nth = 1; nth <= 12; ++nth) {
                    dos_use_fake();
                    fake_write("/G/HOST.EXE", subj.file);
                    if (mode == 2)
                        dos_fault_lost(svc, nth);
                    else
                        dos_fault(svc, nth, mode == 1);
                    auto s = ScanOne("\\G\\HOST.EXE", true);
                    // The fault is disarmed as soon as the scan returns, so a persistent one
                    // cannot reach into the inspection or the next run.
                    dos_fault_clear();
                    ++runs;
                    State st = Classify("/G/HOST.EXE", "/G/HOST.VXE", subj.file, subj.repaired);
                    std::string ctx = std::string(subj.what) + " svc " + std::to_string(svc) + " mode " +
                                      std::to_string(mode) + " nth " + std::to_string(nth) + ": " + Name(st) + "\n" +
                                      s.screen;
                    bool removed = s.screen.find("  Removed") != std::string::npos;
                    bool failedRepair = s.screen.find("  Repair failed") != std::string::npos;
                    bool deleted = s.screen.find("  Deleted") != std::string::npos;
                    bool noRename = s.screen.find("  Unable to rename") != std::string::npos;
                    bool noDelete = s.screen.find("  Unable to delete") != std::string::npos;
                    if (!s.found) {
                        // The scan itself failed: nothing may have changed.
                        EXPECT_EQ(st, State::Unchanged) << ctx;
                        continue;
                    }
                    if (subj.component) {
                        // A component has no host to save, so a quarantined copy is as wrong here
                        // as a changed file.
                        EXPECT_TRUE(st == State::Gone || st == State::Unchanged) << ctx;
                        EXPECT_EQ(deleted, st == State::Gone) << ctx;
                        EXPECT_EQ(noDelete, st != State::Gone) << ctx;
                        EXPECT_EQ(s.failed, st != State::Gone ? 1 : 0) << ctx;
                        continue;
                    }
                    // A host is repaired exactly, or quarantined, or says
                    // why it is neither; never half-cleaned under its name.
                    EXPECT_NE(st, State::Other) << ctx;
                    EXPECT_NE(st, State::Gone) << ctx;
                    // The check works in both directions: a repaired file must be announced, and
                    // the announcement must not appear for a file in any other state.
                    EXPECT_EQ(removed, st == State::Repaired) << ctx;
                    EXPECT_EQ(s.removed, st == State::Repaired ? 1 : 0) << ctx;
                    if (st == State::QuarantinedChanged) { EXPECT_TRUE(failedRepair) << ctx; }
                    if (st == State::Unchanged) { EXPECT_TRUE(noRename) << ctx; }
                    // A failed repair followed by a failed rename still counts once, because the
                    // counter is per file and not per message.
                    EXPECT_EQ(s.failed, (failedRepair || noRename) ? 1 : 0) << ctx;
                }
            }
        }
    }
    // Ten services in two modes, plus two services in the third, give 22 combinations; with 12
    // positions and 3 subjects that is 792 runs. The bound catches a loop that was cut short and
    // would otherwise pass without testing much.
    EXPECT_GT(runs, 500);
}

}  // namespace

namespace {

// ---- a read-only program, with --repair-read-only --------------------------

// The steps the scan tells the report, one file at a time.
std::vector<std::string> g_steps;
const REPORT_HOOKS kStepHooks = {
    [](void*, const char*, const char*, int, const MEMBER_PLACE*) { g_steps.clear(); },
    [](void*, OUTCOME Outcome, const char*) { g_steps.push_back(OutcomeWords(Outcome).Action); },
    [](void*, int16_t) {},
    [](void*, int16_t, const char*) {},
    [](void*, RUN_ERROR, const char*, const char*) {},
};

TEST(ReadOnlyRepair, IsMadeWritableForTheRepairAloneAndReadOnlyAgainAfter) {
    const Decryptor d = At(400);
    const Bytes host = zwtest::InfectedHost(d);
    const Bytes repaired = zwtest::RepairedHost(host, zwtest::InfectedImage(), d);
    const Bytes unrepairable = zwtest::InfectedHost(At(960));
    const uint8_t kRo = FA_RDONLY | FA_ARCH, kAll = FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH;
    using Steps = std::vector<std::string>;
    const Steps kDance = {"attributes cleared", "removed", "attributes restored"};
    struct Case {
        const char* what;
        bool option;
        std::string path;
        Bytes file;
        uint8_t attr;
        int failSetattr;        // the nth attribute change fails; 0 none
        const char* outcome;    // what follows the verdict line
        std::string pathAfter;  // where the file is afterwards
        Bytes bytesAfter;
        int attrAfter;
        Steps steps;
        int failed;
    } cases[] = {
        {"without the option, as before", false, "/G/HOST.EXE", host, kAll, 0,
         "\nUnable to open file..  Renamed to HOST.VXE", "/G/HOST.VXE", host, FA_ARCH,
         Steps{"unable to open", "renamed"}, 0},
        {"read-only", true, "/G/HOST.EXE", host, kRo, 0, "  Removed", "/G/HOST.EXE", repaired, kRo, kDance, 0},
        {"read-only, hidden and system", true, "/G/HOST.EXE", host, kAll, 0, "  Removed", "/G/HOST.EXE", repaired, kAll,
         kDance, 0},
        {"writable: no attribute is touched", true, "/G/HOST.EXE", host, FA_HIDDEN | FA_ARCH, 0, "  Removed",
         "/G/HOST.EXE", repaired, FA_HIDDEN | FA_ARCH, Steps{"removed"}, 0},
        {"unrepairable: read-only again, then quarantined as before", true, "/G/HOST.EXE", unrepairable, kAll, 0,
         "  Renamed to HOST.VXE", "/G/HOST.VXE", unrepairable, FA_ARCH,
         Steps{"attributes cleared", "attributes restored", "renamed"}, 0},
        {"unrepairable and quarantined already: kept read-only", true, "/G/HOST.VXE", unrepairable, kAll, 0,
         "  Already quarantined", "/G/HOST.VXE", unrepairable, kAll,
         Steps{"attributes cleared", "attributes restored", "already quarantined"}, 0},
        {"the clear refused: as without the option", true, "/G/HOST.EXE", host, kAll, 1,
         "\nUnable to open file..  Renamed to HOST.VXE", "/G/HOST.VXE", host, FA_ARCH,
         Steps{"unable to clear attributes", "unable to open", "renamed"}, 0},
        {"the restore refused: said, and a failure", true, "/G/HOST.EXE", host, kAll, 2,
         "  Removed\nUnable to make the file read-only again", "/G/HOST.EXE", repaired, FA_HIDDEN | FA_SYSTEM | FA_ARCH,
         Steps{"attributes cleared", "removed", "unable to restore attributes"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dos_use_fake();
        fake_write(c.path, c.file, c.attr);
        if (c.failSetattr) dos_fault(SVC_SETATTR, c.failSetattr, false);
        dos_calls_reset();
        auto s = ScanOne(Dos(c.path), true, c.option, &kStepHooks);
        dos_fault_clear();
        // The screen's lines come with their trailing blanks trimmed.
        const std::string verdict = c.outcome[0] == '\n' ? "Found strain of W95.MTX !" : "Found strain of W95.MTX ! ";
        EXPECT_TRUE(zwtest::Has(s.screen, verdict + c.outcome + "\n")) << s.screen;
        Bytes now;
        ASSERT_TRUE(fake_read(c.pathAfter, &now));
        EXPECT_EQ(now, c.bytesAfter);
        EXPECT_EQ(dos_getattr(Dos(c.pathAfter).c_str()), c.attrAfter);
        EXPECT_EQ(g_steps, c.steps);
        EXPECT_EQ(s.failed, c.failed);
        if (c.steps == Steps{"removed"}) { EXPECT_EQ(dos_calls(SVC_SETATTR), 0); }
    }
}

}  // namespace
