// Repairs inside ZIP archives, end to end: each member against the repair
// of the same file on a host tree, the archive checked by unzip and
// zipinfo, untouched members' records byte for byte; on a host tree and on
// a FAT image; a dry run, a backup and an undo file; a kill after each write
// of the image leaving the old archive or the new one, whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/archive/zipedit.h"
#include "tests/support/arcmake.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::ARC_KIND;
using zwtest::ARC_MADE;
using zwtest::ARC_MEMBER;
using zwtest::ARC_STATUS;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;
using Words = std::vector<std::string>;

namespace {

zwtest::RunResult RunIn(const TempDir& t, const Words& words, bool test = false) {
    Words argv{test ? zwtest::TestBinary() : zwtest::Binary()};
    argv.insert(argv.end(), words.begin(), words.end());
    return zwtest::Run(argv, true, t.path);
}

using zwtest::Text;

struct FORMS {
    zwtest::Forms f;
    Bytes unrepairable;  // a host whose decryptor starts too late in its window to be repaired
    FORMS() {
        zwtest::Decryptor d;
        d.start = 960;
        unrepairable = zwtest::InfectedHost(d);
    }
};

std::vector<ARC_MEMBER> Members(const FORMS& m) {
    return {{"SETUP.EXE", m.f.host},       {"BACK.EXE", m.f.back},   {"WINDOWS/SYSTEM/WSOCK32.DLL", m.f.lib},
            {"UNREP.EXE", m.unrepairable}, {"CLEAN.EXE", m.f.clean}, {"README.TXT", Text("read me\n")}};
}

// The member records of a ZIP in bytes, by name: local header through data
// descriptor, as the rewriter reads them.
std::map<std::string, Bytes> Records(const Bytes& zip) {
    zwtest::MEMORY_SOURCE mem = zwtest::MemoryOf(zip);
    const ARCHIVE_SOURCE s = zwtest::MemorySourceOf(&mem, true);
    ZIP_ARCHIVE z;
    std::map<std::string, Bytes> out;
    if (zip_open(&z, s, zip.size()) != ZIP_ERROR::None) return out;
    for (const ZIP_ENTRY& e : z.entries) out[e.name] = Bytes(zip.begin() + e.local, zip.begin() + e.end);
    return out;
}

// What a host repair makes of each infected program: the same run on the
// same bytes as files.
std::map<std::string, Bytes> HostRepair(const FORMS& m) {
    TempDir t;
    zwtest::WriteFile(t / "h/SETUP.EXE", m.f.host);
    zwtest::WriteFile(t / "h/UNREP.EXE", m.unrepairable);
    RunIn(t, {"h", "/REPAIR"});
    std::map<std::string, Bytes> out;
    zwtest::ReadFile(t / "h/SETUP.EXE", &out["SETUP.EXE"]);
    zwtest::ReadFile(t / "h/UNREP.VXE", &out["UNREP.VXE"]);
    return out;
}

// Checks a ZIP written again against the one before and the host repair:
// unzip -t, the names, each member's bytes, untouched records as they were.
std::string CheckRepaired(const TempDir& t, const std::string& zipPath, const Bytes& before, const FORMS& m) {
    std::string problems;
    if (fatimg::Sh("unzip -tqq " + fatimg::Q(zipPath)) != 0) problems += "unzip -t fails\n";
    std::string names;
    fatimg::Sh("zipinfo -1 " + fatimg::Q(zipPath) + " | grep -v '/$' | sort", &names);
    if (names != "CLEAN.EXE\nREADME.TXT\nSETUP.EXE\nUNREP.VXE\n") problems += "names: " + names + "\n";
    const std::map<std::string, Bytes> host = HostRepair(m);
    for (const auto& [name, want] : std::map<std::string, Bytes>{
             {"SETUP.EXE", host.at("SETUP.EXE")}, {"UNREP.VXE", m.unrepairable}, {"CLEAN.EXE", m.f.clean}}) {
        std::string got;
        fatimg::Sh("unzip -p " + fatimg::Q(zipPath) + " " + name + " > " + fatimg::Q(t / "member"));
        Bytes b;
        zwtest::ReadFile(t / "member", &b);
        if (b != want) problems += name + ": not as the host repair left it\n";
    }
    Bytes after;
    zwtest::ReadFile(zipPath, &after);
    std::map<std::string, Bytes> old = Records(before), now = Records(after);
    for (const char* kept : {"CLEAN.EXE", "README.TXT"})
        if (!old.count(kept) || old[kept] != now[kept]) problems += std::string(kept) + ": its record changed\n";
    return problems;
}

}  // namespace

// On a host tree, deflated and stored: repaired, dropped, renamed inside,
// each as on the host; the archive whole and scanned clean after.
TEST(ZipRepair, EachMemberAsTheHostRepairLeavesItAndTheRestRaw) {
    FORMS m;
    for (ARC_KIND kind : {ARC_KIND::Zip, ARC_KIND::ZipStored}) {
        SCOPED_TRACE(zwtest::ArcKindName(kind));
        TempDir t;
        ARC_MADE zip = zwtest::MakeArchiveFile(kind, Members(m), t / "d/game.zip");
        ASSERT_EQ(zip.status, ARC_STATUS::Made) << zip.reason;
        zwtest::RunResult r = RunIn(t, {"d", "/REPAIR"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const char* line :
             {"Scanning : D\\GAME.ZIP>SETUP.EXE\nFound strain of W95.MTX !   Removed",
              "Scanning : D\\GAME.ZIP>BACK.EXE\nFound strain of W95.MTX.backdoor !   Deleted",
              "Scanning : D\\GAME.ZIP>WINDOWS\\SYSTEM\\WSOCK32.DLL\nFound strain of W95.MTX.patch !   "
              "Deleted",
              "UNREP.EXE\nFound strain of W95.MTX !   Renamed to UNREP.VXE", "1 files were cleaned."})
            EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
        EXPECT_EQ(CheckRepaired(t, t / "d/game.zip", zip.bytes, m), "");
        // The method of each member is kept.
        std::string methods;
        fatimg::Sh("zipinfo " + fatimg::Q(t / "d/game.zip") + " SETUP.EXE CLEAN.EXE", &methods);
        EXPECT_EQ(Has(methods, "defN") || Has(methods, "defX") || Has(methods, "defF") || Has(methods, "defS"),
                  kind == ARC_KIND::Zip)
            << methods;
        zwtest::RunResult again = RunIn(t, {"d"});
        EXPECT_TRUE(Has(again.out, "Found strain of W95.MTX !")) << again.out;  // the renamed one, still infected
        EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '!'), 1) << again.out;
    }
}

// A dry run says the same and writes nothing; a backup keeps the archive
// and its restore gives it back.
TEST(ZipRepair, ADryRunWritesNothingAndABackupGivesTheArchiveBack) {
    FORMS m;
    TempDir t;
    ARC_MADE zip = zwtest::MakeArchiveFile(ARC_KIND::Zip, Members(m), t / "d/game.zip");
    ASSERT_EQ(zip.status, ARC_STATUS::Made) << zip.reason;
    zwtest::RunResult dry = RunIn(t, {"d", "/REPAIR", "--dry-run"});
    EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
    EXPECT_TRUE(Has(dry.out, "GAME.ZIP>SETUP.EXE\nFound strain of W95.MTX !   Would be removed")) << dry.out;
    EXPECT_TRUE(Has(dry.out, "Would be renamed to UNREP.VXE")) << dry.out;
    Bytes now;
    ASSERT_TRUE(zwtest::ReadFile(t / "d/game.zip", &now));
    EXPECT_EQ(now, zip.bytes);
    EXPECT_EQ(zwtest::RegularFilesIn(t / "d").size(), 1u);

    zwtest::RunResult r = RunIn(t, {"d", "/REPAIR", "--backup", "bk"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    ASSERT_TRUE(zwtest::ReadFile(t / "d/game.zip", &now));
    EXPECT_NE(now, zip.bytes);
    zwtest::RunResult back = RunIn(t, {"--restore", "bk", "d"});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    ASSERT_TRUE(zwtest::ReadFile(t / "d/game.zip", &now));
    EXPECT_EQ(now, zip.bytes);
}

// On a FAT image: the same archive, the volume clean after, an undo file
// that puts the image back byte for byte, and a kill after each write of
// the image leaving the old archive or the new one, whole.
TEST(ZipRepair, OnAFatImageTheOldArchiveOrTheNewOneWhateverStopsIt) {
    FORMS m;
    TempDir t;
    ARC_MADE zip = zwtest::MakeArchive(ARC_KIND::Zip, Members(m));
    ASSERT_EQ(zip.status, ARC_STATUS::Made) << zip.reason;
    const std::string fresh = t / "fresh.img";
    ASSERT_TRUE(fatimg::MakeVolume(fresh, 16, 16384));
    ASSERT_TRUE(fatimg::Put(fatimg::Vol{fresh, 0}, "::/GAMES/GAME.ZIP", zip.bytes));

    fatimg::Sh("cp " + fatimg::Q(fresh) + " " + fatimg::Q(t / "disk.img"));
    zwtest::RunResult r = RunIn(t, {"-i", "disk.img", "/REPAIR", "--undo", "undo"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Scanning : C:\\GAMES\\GAME.ZIP>SETUP.EXE\nFound strain of W95.MTX !   Removed")) << r.out;
    EXPECT_EQ(fatimg::Sh("fsck.fat -n " + fatimg::Q(t / "disk.img") + " >/dev/null"), 0);
    Bytes repaired;
    ASSERT_TRUE(fatimg::Get(fatimg::Vol{t / "disk.img", 0}, "::/GAMES/GAME.ZIP", &repaired));
    zwtest::WriteFile(t / "out.zip", repaired);
    EXPECT_EQ(CheckRepaired(t, t / "out.zip", zip.bytes, m), "");
    std::string names;
    fatimg::Sh("mdir -b -i " + fatimg::Q(t / "disk.img") + " ::/GAMES", &names);
    EXPECT_EQ(names, "::/GAMES/GAME.ZIP\n") << names;
    zwtest::RunResult back = RunIn(t, {"--restore", "undo", "-i", "disk.img"});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(fatimg::Sha256(t / "disk.img"), fatimg::Sha256(fresh));

    int k = 1;
    for (; k < 400; ++k) {
        const std::string img = t / "run.img";
        fatimg::Sh("cp " + fatimg::Q(fresh) + " " + fatimg::Q(img));
        setenv("ZW_IMAGE_KILL_AFTER", std::to_string(k).c_str(), 1);
        zwtest::RunResult run = RunIn(t, {"-i", "run.img", "/REPAIR"}, true);
        unsetenv("ZW_IMAGE_KILL_AFTER");
        Bytes now;
        ASSERT_TRUE(fatimg::Get(fatimg::Vol{img, 0}, "::/GAMES/GAME.ZIP", &now)) << "killed after write " << k;
        EXPECT_TRUE(now == zip.bytes || now == repaired) << "killed after write " << k;
        if (run.status != 128 + 9) {
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            break;
        }
    }
    EXPECT_GT(k, 2);
    EXPECT_LT(k, 400);
}
