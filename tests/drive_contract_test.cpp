// One contract for every drive: the in-memory fake, the host drive over a
// scratch directory, and the FAT drive over a disk image built with mtools.
// Every case runs against each, but for what a drive cannot do (Caps).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/fatimages.h"
#include "tests/support/imagemount.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;

namespace {

// Where the drives differ, said once for all. The host and the fake show
// host names by DOS names of their own, sorted; a FAT volume stores 8.3
// names and lists them in its directory's order; the FAT drive renames
// only within a directory, to 8.3 names, and holds no link or special file.
struct Caps {
    bool writes = true;     // changes through the drive
    bool moves = true;      // a rename into another directory, or to a name that is no 8.3 name
    bool swaps = true;      // another writer can put a new file in a name's place while the drive runs
    bool hostNames = true;  // host names beside the DOS names (files differing in case, long names typed)
    bool sorted = true;     // listings in DOS-name order, else in directory order
    bool specials = true;   // links and special files can be made
    bool lettered = false;  // "C:" names a volume
};

enum class Drive { Fake, Host, Fat };

// How a test lays out a tree and looks at it afterwards, on any drive.
struct Env {
    virtual ~Env() = default;
    virtual void File(const std::string& rel, const Bytes& b, uint8_t attr = FA_ARCH) = 0;
    virtual void Dir(const std::string& rel) = 0;
    virtual void Special(const std::string& rel) = 0;
    virtual bool Read(const std::string& rel, Bytes* b) = 0;
    virtual std::vector<std::string> List(const std::string& rel) = 0;
    virtual bool Writable(const std::string& rel) = 0;
    // Another writer puts a new file in the place of rel (not through the drive).
    virtual void Replace(const std::string& rel, const Bytes& b) = 0;
    // The DOS path of a host path relative to the tree's top.
    std::string Dos(const std::string& rel) const {
        std::string p = top + "\\" + rel;
        for (auto& c : p)
            if (c == '/') c = '\\';
        return p;
    }
    std::string top;
    Caps caps;
};

struct FakeEnv : Env {
    FakeEnv() {
        dos_use_fake();
        fake_mkdir("/T");
        top = "\\T";
    }
    void File(const std::string& rel, const Bytes& b, uint8_t attr) override { fake_write("/T/" + rel, b, attr); }
    void Dir(const std::string& rel) override { fake_mkdir("/T/" + rel); }
    void Special(const std::string& rel) override { fake_mkspecial("/T/" + rel); }
    bool Read(const std::string& rel, Bytes* b) override { return fake_read("/T/" + rel, b); }
    std::vector<std::string> List(const std::string& rel) override { return fake_list("/T/" + rel); }
    bool Writable(const std::string& rel) override {
        // Read-only shows as the attribute the drive reports.
        int a = dos_getattr(Dos(rel).c_str());
        return a >= 0 && !(a & FA_RDONLY);
    }
    void Replace(const std::string& rel, const Bytes& b) override { fake_replace("/T/" + rel, b); }
};

struct HostEnv : Env {
    HostEnv() {
        dos_use_host();
        top = tmp.path;
        for (auto& c : top)
            if (c == '/') c = '\\';
    }
    void File(const std::string& rel, const Bytes& b, uint8_t attr) override {
        zwtest::WriteFile(tmp / rel, b);
        if (attr & (FA_HIDDEN | FA_SYSTEM)) zwtest::SetDosAttrib(tmp / rel, attr);
        if (attr & FA_RDONLY) chmod((tmp / rel).c_str(), 0444);
    }
    void Dir(const std::string& rel) override { zwtest::MakeDirs(tmp / rel); }
    void Special(const std::string& rel) override {
        std::string p = tmp / rel;
        // Alternate between a link to a real file and a FIFO.
        static int n = 0;
        if (n++ % 2 == 0) {
            ASSERT_EQ(symlink("REAL.EXE", p.c_str()), 0);
        } else {
            mkfifo(p.c_str(), 0644);
        }
    }
    bool Read(const std::string& rel, Bytes* b) override { return zwtest::ReadFile(tmp / rel, b); }
    std::vector<std::string> List(const std::string& rel) override {
        std::vector<std::string> names;
        std::string cmd = "ls -A " + (tmp / rel);
        FILE* f = popen(cmd.c_str(), "r");
        char line[512];
        while (f && fgets(line, sizeof line, f)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            names.push_back(s);
        }
        if (f) pclose(f);
        std::sort(names.begin(), names.end());
        return names;
    }
    bool Writable(const std::string& rel) override {
        struct stat st;
        return stat((tmp / rel).c_str(), &st) == 0 && (st.st_mode & S_IWUSR);
    }
    void Replace(const std::string& rel, const Bytes& b) override {
        zwtest::WriteFile(tmp / "swap.tmp", b);
        ASSERT_EQ(rename((tmp / "swap.tmp").c_str(), (tmp / rel).c_str()), 0);
    }
    zwtest::TempDir tmp;
};

// A FAT12 floppy image: every change is made with mtools, then the image
// is mounted again, so the drive reads the volume as the tools left it.
struct FatEnv : Env {
    FatEnv() {
        caps.moves = caps.swaps = caps.hostNames = caps.sorted = caps.specials = false;
        caps.lettered = true;
        vol.image = tmp / "fat.img";
        EXPECT_TRUE(fatimg::MakeVolume(vol.image, 12, 1440, "CONTRACT"));
        EXPECT_TRUE(fatimg::Mmd(vol, "::/T"));
        top = "\\T";
        Remount();
    }
    ~FatEnv() override { image_unmount(); }
    // mtools changes the image only while the drive has let go of it.
    void Remount() {
        image_unmount();
        std::string why;
        EXPECT_EQ(image_mount(vol.image.c_str(), true, &why), 0) << why;
    }
    void File(const std::string& rel, const Bytes& b, uint8_t attr) override {
        image_unmount();
        EXPECT_TRUE(fatimg::Put(vol, "::/T/" + rel, b)) << rel;
        std::string flags = std::string(attr & FA_RDONLY ? " +r" : "") + (attr & FA_HIDDEN ? " +h" : "") +
                            (attr & FA_SYSTEM ? " +s" : "") + (attr & FA_ARCH ? "" : " -a");
        if (!flags.empty()) { EXPECT_TRUE(fatimg::Mattrib(vol, flags, "::/T/" + rel)) << rel; }
        Remount();
    }
    void Dir(const std::string& rel) override {
        image_unmount();
        EXPECT_TRUE(fatimg::Mmd(vol, "::/T/" + rel)) << rel;
        Remount();
    }
    void DirAttr(const std::string& rel, const std::string& flags) {
        image_unmount();
        EXPECT_TRUE(fatimg::Mattrib(vol, flags, "::/T/" + rel)) << rel;
        Remount();
    }
    void Special(const std::string& rel) override { ADD_FAILURE() << "no special files on FAT: " << rel; }
    bool Read(const std::string& rel, Bytes* b) override { return fatimg::Get(vol, "::/T/" + rel, b); }
    std::vector<std::string> List(const std::string& rel) override {
        std::string out;
        fatimg::Sh("mdir -b -i " + fatimg::Q(vol.Where()) + " " + fatimg::Q("::/T/" + rel), &out);
        std::vector<std::string> names;
        for (size_t at = 0; at < out.size();) {
            size_t nl = out.find('\n', at);
            std::string line = out.substr(at, nl - at);
            at = nl == std::string::npos ? out.size() : nl + 1;
            if (!line.empty()) names.push_back(line.substr(line.rfind('/') + 1));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    bool Writable(const std::string& rel) override {
        int a = dos_getattr(Dos(rel).c_str());
        return a >= 0 && !(a & FA_RDONLY);
    }
    void Replace(const std::string& rel, const Bytes&) override { ADD_FAILURE() << "no other writer on FAT: " << rel; }
    zwtest::TempDir tmp;
    fatimg::Vol vol;
};

// Skips the rest of a case on a drive that lacks what it needs.
#define NEEDS(cap)                                                         \
    do {                                                                   \
        if (!env->caps.cap) { GTEST_SKIP() << "this drive has no " #cap; } \
    } while (0)

class DriveContract : public ::testing::TestWithParam<Drive> {
  protected:
    void SetUp() override {
        env.reset();  // one drive at a time: the old one goes before the new one comes
        switch (GetParam()) {
        case Drive::Fake: env = std::make_unique<FakeEnv>(); break;
        case Drive::Host: env = std::make_unique<HostEnv>(); break;
        case Drive::Fat: env = std::make_unique<FatEnv>(); break;
        }
    }
    void TearDown() override {
        dos_fault_clear();
        dos_use_fake();  // closes the host drive's directories before the scratch tree goes
        env.reset();
    }
    // The DOS names a search yields, in order, each with "/" for a directory.
    std::vector<std::string> Names(const std::string& mask, uint8_t attrmask) {
        std::vector<std::string> out;
        FIND_DATA ff;
        std::string m = env->Dos(mask);
        for (int rc = dos_findfirst(m.c_str(), &ff, attrmask); rc == 0; rc = dos_findnext(&ff))
            out.push_back(std::string(ff.name) + ((ff.attrib & FA_DIREC) ? "/" : ""));
        if (!env->caps.sorted) std::sort(out.begin(), out.end());  // the cases give DOS-name order
        return out;
    }
    Bytes Content(const std::string& dosRel) { return zwtest::DosContent(env->Dos(dosRel)); }
    std::unique_ptr<Env> env;
};

TEST_P(DriveContract, ShowsEachHostNameByItsDosNameInDosOrder) {
    NEEDS(hostNames);
    env->File("CALC.EXE", Bytes{1});
    env->File("calc.exe", Bytes{2});
    env->File("readme.txt", Bytes{3});
    env->File("Long File Name.doc", Bytes{4});
    env->File("CALC~1.EXE.bak", Bytes{5});
    env->File("a+b.c", Bytes{6});
    env->Dir("Program Files");
    EXPECT_EQ(Names("*.*", 0x37), (std::vector<std::string>{"A_B~1.C", "CALC.EXE", "CALC~1.EXE", "CALC~1~1.BAK",
                                                            "LONGFI~1.DOC", "PROGRA~1/", "README.TXT"}));
    // Names that differ only in case are two files, each opened as itself.
    EXPECT_EQ(Content("CALC.EXE"), Bytes{1});
    EXPECT_EQ(Content("CALC~1.EXE"), Bytes{2});
    // Any component is found by its DOS name or its host name, in any case.
    EXPECT_EQ(Content("LONGFI~1.DOC"), Bytes{4});
    EXPECT_EQ(Content("long file name.DOC"), Bytes{4});
    EXPECT_EQ(Content("calc.exe"), Bytes{2});  // the exact host name wins
    env->File("Program Files/App.exe", Bytes{7});
    EXPECT_EQ(Content("PROGRAM FILES\\APP.EXE"), Bytes{7});
    EXPECT_EQ(Content("PROGRA~1/app.exe"), Bytes{7});
}

// Paths that begin alike, asked for one after another as a walk does, each
// reach their own directory: siblings, a name that is the start of
// another, "..", and a directory asked for again after a deeper one.
TEST_P(DriveContract, PathsThatBeginAlikeReachTheirOwnDirectories) {
    env->Dir("A");
    env->Dir("A/X");
    env->Dir("A/Y");
    env->Dir("AB");
    env->Dir("AB/X");
    env->File("A/X/F", Bytes{1});
    env->File("A/Y/F", Bytes{2});
    env->File("AB/X/F", Bytes{3});
    env->File("A/F", Bytes{4});
    const struct {
        const char* path;
        Bytes content;
    } cases[] = {
        {"A\\X\\F", Bytes{1}}, {"A\\Y\\F", Bytes{2}},        {"AB\\X\\F", Bytes{3}},    {"A\\X\\F", Bytes{1}},
        {"A\\F", Bytes{4}},    {"A\\X\\..\\Y\\F", Bytes{2}}, {"A\\X\\..\\F", Bytes{4}}, {"AB\\X\\F", Bytes{3}},
        {"A\\Z\\F", Bytes{}},  {"A\\Y\\F", Bytes{2}},        {"A\\.\\X\\F", Bytes{1}},  {"A\\\\Y\\F", Bytes{2}},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) EXPECT_EQ(Content(c.path), c.content) << c.path << " round " << round;
    EXPECT_EQ(Names("A\\X\\*.*", 0x37), (std::vector<std::string>{"F"}));
    EXPECT_EQ(Names("AB\\*.*", 0x37), (std::vector<std::string>{"X/"}));
    EXPECT_EQ(Names("A\\*.*", 0x37), (std::vector<std::string>{"F", "X/", "Y/"}));
}

TEST_P(DriveContract, MasksMatchByDosRules) {
    for (const char* n : {"A.EXE", "B.DLL", "NOEXT", "ABC.TXT", "AC", "LONGNAME.EX"}) env->File(n, Bytes{0});
    struct Case {
        const char* mask;
        std::vector<std::string> names;
    } cases[] = {
        {"*.*", {"A.EXE", "ABC.TXT", "AC", "B.DLL", "LONGNAME.EX", "NOEXT"}},
        {"*.DLL", {"B.DLL"}},
        {"*", {"AC", "NOEXT"}},
        {"AC?", {"AC"}},
        {"A??.*", {"A.EXE", "ABC.TXT", "AC"}},
        {"*.E*", {"A.EXE", "LONGNAME.EX"}},
        {"LONG*XYZ.EX", {"LONGNAME.EX"}},
        {"b.dll", {"B.DLL"}},
        {"MISSING.EXE", {}},
    };
    for (auto& c : cases) EXPECT_EQ(Names(c.mask, 0x27), c.names) << c.mask;
}

TEST_P(DriveContract, AttributeMaskDecidesWhatIsListed) {
    env->File("PLAIN.EXE", Bytes{0});
    env->File("HIDDEN.EXE", Bytes{0}, FA_HIDDEN | FA_ARCH);
    env->File("SYSTEM.EXE", Bytes{0}, FA_SYSTEM | FA_ARCH);
    env->File("RDONLY.EXE", Bytes{0}, FA_RDONLY | FA_ARCH);
    env->Dir("SUB");
    env->Dir("HIDDIR");
    env->Dir("SYSDIR");
    if (GetParam() == Drive::Fat) {
        static_cast<FatEnv*>(env.get())->DirAttr("HIDDIR", "+h");
        static_cast<FatEnv*>(env.get())->DirAttr("SYSDIR", "+s");
    } else if (GetParam() == Drive::Host) {
        zwtest::SetDosAttrib(static_cast<HostEnv*>(env.get())->tmp / "HIDDIR", FA_HIDDEN);
        zwtest::SetDosAttrib(static_cast<HostEnv*>(env.get())->tmp / "SYSDIR", FA_SYSTEM);
    } else {
        // The fake keeps directory attributes through the drive.
        ASSERT_EQ(dos_setattr(env->Dos("HIDDIR").c_str(), FA_HIDDEN), 0);
        ASSERT_EQ(dos_setattr(env->Dos("SYSDIR").c_str(), FA_SYSTEM), 0);
    }
    EXPECT_EQ(Names("*.*", 0x27), (std::vector<std::string>{"HIDDEN.EXE", "PLAIN.EXE", "RDONLY.EXE", "SYSTEM.EXE"}));
    // A search for subdirectories weighs the attributes of directories only.
    EXPECT_EQ(Names("*.*", 0x12),
              (std::vector<std::string>{"HIDDEN.EXE", "HIDDIR/", "PLAIN.EXE", "RDONLY.EXE", "SUB/", "SYSTEM.EXE"}));
    EXPECT_EQ(Names("*.*", 0x02), (std::vector<std::string>{"HIDDEN.EXE", "PLAIN.EXE", "RDONLY.EXE"}));
    EXPECT_EQ(Names("*.*", 0x00), (std::vector<std::string>{"PLAIN.EXE", "RDONLY.EXE"}));
    EXPECT_EQ(dos_getattr(env->Dos("RDONLY.EXE").c_str()), FA_RDONLY | FA_ARCH);
    EXPECT_EQ(dos_getattr(env->Dos("PLAIN.EXE").c_str()), FA_ARCH);
    EXPECT_EQ(dos_getattr(env->Dos("HIDDEN.EXE").c_str()), FA_HIDDEN | FA_ARCH);
}

TEST_P(DriveContract, LinksAndSpecialFilesAreNeitherListedNorOpened) {
    NEEDS(specials);
    env->File("REAL.EXE", Bytes{1});
    env->Special("LINK.EXE");
    env->Special("PIPE.EXE");
    EXPECT_EQ(Names("*.*", 0x37), (std::vector<std::string>{"REAL.EXE"}));
    EXPECT_LT(dos_open_read(env->Dos("LINK.EXE").c_str()), 0);
    EXPECT_LT(dos_open_read(env->Dos("PIPE.EXE").c_str()), 0);
    EXPECT_LT(dos_unlink(env->Dos("LINK.EXE").c_str()), 0);
}

TEST_P(DriveContract, WhatNamesNothingIsNotAFailure) {
    FIND_DATA ff;
    EXPECT_EQ(dos_findfirst(env->Dos("NOSUCH\\*.*").c_str(), &ff, 0x27), 1);
    const std::string none = env->caps.lettered ? "Q:" : "C:";  // a drive letter that names nothing
    EXPECT_EQ(dos_findfirst((none + "\\*.*").c_str(), &ff, 0x27), 1);
    EXPECT_LT(dos_open_read((none + "\\AUTOEXEC.BAT").c_str()), 0);
    env->Dir("EMPTY");
    EXPECT_EQ(dos_findfirst(env->Dos("EMPTY\\*.*").c_str(), &ff, 0x27), 1);
    // A plain name that names a directory is no file, whatever sorts after it.
    env->File("empty.manifest.tsv", Bytes{1});
    EXPECT_EQ(dos_findfirst(env->Dos("EMPTY").c_str(), &ff, 0x27), 1);
}

TEST_P(DriveContract, HandlesSeeksReadsAndWrites) {
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    env->File("F.BIN", data);
    Bytes big(20000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    env->File("BIG.BIN", big);
    // A peek learns the length only when asked: its reads come first here.
    for (auto open : {dos_open_read, dos_open_peek}) {
        int h = open(env->Dos("F.BIN").c_str());
        ASSERT_GE(h, 5);
        uint8_t buf[200];
        EXPECT_EQ(dos_lseek(h, 90, DOS_SEEK_SET), 90);
        EXPECT_EQ(dos_read(h, buf, 64), 10);
        EXPECT_EQ(buf[0], 90);
        EXPECT_EQ(dos_read(h, buf, 64), 0);
        EXPECT_EQ(dos_lseek(h, 5000, DOS_SEEK_SET), 5000);  // past the end is a position
        EXPECT_EQ(dos_read(h, buf, 4), 0);
        EXPECT_EQ(dos_filelength(h), 100);
        EXPECT_EQ(dos_lseek(h, -1, DOS_SEEK_SET), -1);
        EXPECT_EQ(dos_tell(h), 5000);  // a failed seek leaves the position
        EXPECT_EQ(dos_lseek(h, -10, DOS_SEEK_END), 90);
        EXPECT_EQ(dos_write(h, buf, 1), -1);  // opened for reading only
        EXPECT_EQ(dos_chsize(h, 10), -1);
        dos_close(h);
    }
    // Reads anywhere in a larger file, near and across the stretches kept in
    // memory, give the file's own bytes.
    const struct {
        int32_t at, count;
    } reads[] = {{0, 64},     {60, 4},  {1000, 40},  {1020, 8},     {1023, 2}, {9000, 2500}, {20000 - 9800, 1024},
                 {900, 2500}, {64, 64}, {19990, 64}, {3000, 17000}, {0, 1}};
    for (auto open : {dos_open_read, dos_open_peek}) {
        int h = open(env->Dos("BIG.BIN").c_str());
        ASSERT_GE(h, 5);
        for (auto& r : reads) {
            Bytes got(static_cast<size_t>(r.count));
            ASSERT_EQ(dos_lseek(h, r.at, DOS_SEEK_SET), r.at);
            const int32_t want = std::min(r.count, 20000 - r.at);
            ASSERT_EQ(dos_read(h, got.data(), static_cast<uint32_t>(r.count)), want) << r.at;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + want, big.begin() + r.at)) << r.at << "+" << r.count;
        }
        dos_close(h);
    }

    int h = dos_open_read(env->Dos("F.BIN").c_str());
    ASSERT_GE(h, 5);
    int h2 = dos_open_read(env->Dos("F.BIN").c_str());
    EXPECT_EQ(h2, h + 1);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(dos_close(h), -1);
    EXPECT_EQ(dos_close(h2), 0);

    NEEDS(writes);
    int w = dos_open_rw(env->Dos("F.BIN").c_str());
    ASSERT_GE(w, 5);
    EXPECT_EQ(dos_lseek(w, 10, DOS_SEEK_SET), 10);
    const uint8_t patch[3] = {0xFF, 0x25, 0x90};
    EXPECT_EQ(dos_write(w, patch, 3), 3);
    EXPECT_EQ(dos_tell(w), 13);
    EXPECT_EQ(dos_chsize(w, 50), 0);
    EXPECT_EQ(dos_filelength(w), 50);
    dos_close(w);
    Bytes after;
    ASSERT_TRUE(env->Read("F.BIN", &after));
    Bytes want(data.begin(), data.begin() + 50);
    want[10] = 0xFF;
    want[11] = 0x25;
    want[12] = 0x90;
    EXPECT_EQ(after, want);
}

TEST_P(DriveContract, ReadOnlyFilesRefuseWritesAndDeletionUntilCleared) {
    env->File("RO.EXE", Bytes{1, 2, 3}, FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH);
    std::string p = env->Dos("RO.EXE");
    EXPECT_LT(dos_open_rw(p.c_str()), 0);
    EXPECT_LT(dos_unlink(p.c_str()), 0);
    EXPECT_GE(dos_open_read(p.c_str()), 5);
    NEEDS(writes);
    ASSERT_EQ(dos_setattr(p.c_str(), FA_ARCH), 0);
    EXPECT_TRUE(env->Writable("RO.EXE"));
    EXPECT_EQ(dos_getattr(p.c_str()), FA_ARCH);  // hidden and system cleared too
    int w = dos_open_rw(p.c_str());
    EXPECT_GE(w, 5);
    dos_close(w);
    EXPECT_EQ(dos_unlink(p.c_str()), 0);
    EXPECT_EQ(env->List(""), std::vector<std::string>{});
}

TEST_P(DriveContract, RenameNeverReplacesAndCreatesUpperCaseNames) {
    NEEDS(writes);
    env->File("play.exe", Bytes{1});
    env->File("Play.vxe", Bytes{2});
    env->File("runme", Bytes{3});
    // The target exists in another case: refused, both files as they were.
    EXPECT_LT(dos_rename(env->Dos("PLAY.EXE").c_str(), env->Dos("PLAY.VXE").c_str()), 0);
    EXPECT_EQ(Content("PLAY.EXE"), Bytes{1});
    EXPECT_EQ(dos_rename(env->Dos("RUNME").c_str(), env->Dos("RUNME.vir").c_str()), 0);
    // A volume's entry keeps the case flags Windows NT and mtools keep in it
    // (its NTRes byte): the base stays shown in lower case, as it was.
    std::vector<std::string> names{"Play.vxe", env->caps.hostNames ? "RUNME.VIR" : "runme.VIR", "play.exe"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(env->List(""), names);
    EXPECT_EQ(Content("RUNME.VIR"), Bytes{3});
    EXPECT_LT(dos_open_read(env->Dos("RUNME").c_str()), 0);
    EXPECT_EQ(Names("*.*", 0x27), (std::vector<std::string>{"PLAY.EXE", "PLAY.VXE", "RUNME.VIR"}));
}

TEST_P(DriveContract, ChangesKeepTheDosNamesAlreadyGiven) {
    NEEDS(writes);
    env->File("Long Name One.exe", Bytes{1});
    env->File("Long Name Two.exe", Bytes{2});
    EXPECT_EQ(Names("*.*", 0x27), (std::vector<std::string>{"LONGNA~1.EXE", "LONGNA~2.EXE"}));
    ASSERT_EQ(dos_rename(env->Dos("LONGNA~1.EXE").c_str(), env->Dos("LONGNA~1.VXE").c_str()), 0);
    // The second file keeps its name for the rest of the run.
    EXPECT_EQ(Content("LONGNA~2.EXE"), Bytes{2});
    EXPECT_EQ(Names("*.*", 0x27), (std::vector<std::string>{"LONGNA~1.VXE", "LONGNA~2.EXE"}));
}

// Changes made while a search of the directory is open: the search walks
// the entries where they stand, so it never meets one twice, never meets
// one that is gone, and meets a renamed one under its new name if it has
// not passed it yet.
TEST_P(DriveContract, ASearchMeetsNoEntryTwiceWhileTheDirectoryChanges) {
    NEEDS(writes);
    struct Op {
        bool rename;  // else a deletion
        std::string from, to;
    };
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::string mask;
        std::string at;  // the entry the search stands on when the changes are made
        std::vector<Op> ops;
        std::vector<std::string> met;
        std::vector<std::string> after;  // what a search opened afterwards meets
    } cases[] = {
        {"the program renamed over the quarantined copy it replaces",
         {"PLAY.EXE", "PLAY.VXE"},
         "*.*",
         "PLAY.EXE",
         {{false, "PLAY.VXE", ""}, {true, "PLAY.EXE", "PLAY.VXE"}},
         {"PLAY.EXE"},
         {"PLAY.VXE"}},
        {"an entry not reached yet is deleted",
         {"A.EXE", "B.EXE", "C.EXE"},
         "*.*",
         "A.EXE",
         {{false, "C.EXE", ""}},
         {"A.EXE", "B.EXE"},
         {"A.EXE", "B.EXE"}},
        {"an entry not reached yet is renamed: met once, by its new name, in its place",
         {"A.EXE", "B.EXE", "C.EXE"},
         "*.*",
         "A.EXE",
         {{true, "B.EXE", "0B.EXE"}},
         {"A.EXE", "0B.EXE", "C.EXE"},
         {"A.EXE", "0B.EXE", "C.EXE"}},
        {"an entry passed already is renamed: not met again",
         {"A.EXE", "B.EXE", "C.EXE"},
         "*.*",
         "B.EXE",
         {{true, "A.EXE", "ZZ.EXE"}},
         {"A.EXE", "B.EXE", "C.EXE"},
         {"ZZ.EXE", "B.EXE", "C.EXE"}},
        {"an entry renamed out of the mask is not met",
         {"A.EXE", "B.EXE", "C.EXE"},
         "*.EXE",
         "A.EXE",
         {{true, "B.EXE", "B.VXE"}},
         {"A.EXE", "C.EXE"},
         {"A.EXE", "C.EXE"}},
        {"a file moved in from another directory is not met by a search opened before",
         {"SUB/C.EXE", "SUB/D.EXE", "B.EXE"},
         "SUB\\*.*",
         "C.EXE",
         {{true, "B.EXE", "SUB\\BB.EXE"}},
         {"C.EXE", "D.EXE"},
         {"C.EXE", "D.EXE", "BB.EXE"}},
        {"a file moved out is gone from its directory",
         {"SUB/A.EXE", "SUB/B.EXE", "SUB/C.EXE"},
         "SUB\\*.*",
         "A.EXE",
         {{true, "SUB\\B.EXE", "B.EXE"}},
         {"A.EXE", "C.EXE"},
         {"A.EXE", "C.EXE"}},
    };
    for (auto& c : cases) {
        const bool moves = std::any_of(c.ops.begin(), c.ops.end(), [](const Op& op) {
            return op.from.find('\\') != std::string::npos || op.to.find('\\') != std::string::npos;
        });
        if (moves && !env->caps.moves) continue;
        SetUp();  // a fresh tree for each case
        for (size_t i = 0; i < c.files.size(); ++i) env->File(c.files[i], Bytes{static_cast<uint8_t>(i + 1)});
        std::vector<std::string> met;
        FIND_DATA ff;
        std::string m = env->Dos(c.mask);
        for (int rc = dos_findfirst(m.c_str(), &ff, 0x27); rc == 0; rc = dos_findnext(&ff)) {
            met.push_back(ff.name);
            if (met.back() != c.at) continue;
            for (auto& op : c.ops) {
                int rc2 = op.rename ? dos_rename(env->Dos(op.from).c_str(), env->Dos(op.to).c_str())
                                    : dos_unlink(env->Dos(op.from).c_str());
                EXPECT_EQ(rc2, 0) << c.what << ": " << op.from;
            }
        }
        EXPECT_EQ(met, c.met) << c.what;
        std::vector<std::string> after = c.after;
        if (!env->caps.sorted) std::sort(after.begin(), after.end());  // as Names gives them
        EXPECT_EQ(Names(c.mask, 0x27), after) << c.what;
    }
}

TEST_P(DriveContract, RenamedEntriesAreFoundByTheirNewNamesOnly) {
    NEEDS(writes);
    env->File("PLAY.EXE", Bytes{1});
    env->File("PLAY.VXE", Bytes{2});
    env->File("Long Name.exe", Bytes{3});
    ASSERT_EQ(dos_unlink(env->Dos("PLAY.VXE").c_str()), 0);
    ASSERT_EQ(dos_rename(env->Dos("PLAY.EXE").c_str(), env->Dos("PLAY.VXE").c_str()), 0);
    EXPECT_EQ(Content("PLAY.VXE"), Bytes{1});
    EXPECT_EQ(Content("play.vxe"), Bytes{1});
    EXPECT_EQ(dos_getattr(env->Dos("PLAY.EXE").c_str()), -1);
    // Renamed twice, and back to a name it once had.
    ASSERT_EQ(dos_rename(env->Dos("PLAY.VXE").c_str(), env->Dos("GAME.EXE").c_str()), 0);
    ASSERT_EQ(dos_rename(env->Dos("GAME.EXE").c_str(), env->Dos("PLAY.EXE").c_str()), 0);
    EXPECT_EQ(Content("PLAY.EXE"), Bytes{1});
    EXPECT_EQ(dos_getattr(env->Dos("PLAY.VXE").c_str()), -1);
    EXPECT_EQ(dos_getattr(env->Dos("GAME.EXE").c_str()), -1);
    // A new name that is no 8.3 name gets the lowest alias that is free.
    NEEDS(moves);
    ASSERT_EQ(dos_rename(env->Dos("PLAY.EXE").c_str(), env->Dos("Long Name.vxe").c_str()), 0);
    EXPECT_EQ(Content("LONGNA~1.VXE"), Bytes{1});
    EXPECT_EQ(Content("long name.vxe"), Bytes{1});
    EXPECT_EQ(Content("LONGNA~1.EXE"), Bytes{3});
    EXPECT_LT(dos_rename(env->Dos("LONGNA~1.EXE").c_str(), env->Dos("LONG NAME.VXE").c_str()), 0);
    EXPECT_EQ(Names("*.*", 0x27), (std::vector<std::string>{"LONGNA~1.EXE", "LONGNA~1.VXE"}));
}

// A change by name acts only on the file the drive last listed or opened by
// that name: one another writer put in its place since is left alone.
TEST_P(DriveContract, ChangesByNameRefuseAFileSwappedInSinceTheScan) {
    NEEDS(swaps);
    struct Case {
        const char* what;
        bool openFirst;  // the scan opened the file before the swap
        int (*change)(const std::string& path);
    };
    const Case cases[] = {
        {"delete, listed only", false, [](const std::string& p) { return dos_unlink(p.c_str()); }},
        {"delete", true, [](const std::string& p) { return dos_unlink(p.c_str()); }},
        {"rename", true,
         [](const std::string& p) { return dos_rename(p.c_str(), (p.substr(0, p.size() - 3) + "VXE").c_str()); }},
        {"attributes", true, [](const std::string& p) { return dos_setattr(p.c_str(), FA_RDONLY | FA_ARCH); }},
    };
    for (auto& c : cases) {
        SetUp();
        env->File("F.EXE", Bytes{1});
        env->File("G.EXE", Bytes{3});
        EXPECT_EQ(Names("*.*", 0x27), (std::vector<std::string>{"F.EXE", "G.EXE"})) << c.what;
        if (c.openFirst) { EXPECT_EQ(Content("F.EXE"), Bytes{1}) << c.what; }
        env->Replace("F.EXE", Bytes{2});
        EXPECT_EQ(c.change(env->Dos("F.EXE")), -1) << c.what;
        // A peek at the new file does not make it the one scanned.
        int peek = dos_open_peek(env->Dos("F.EXE").c_str());
        EXPECT_GE(peek, 5) << c.what;
        dos_close(peek);
        EXPECT_EQ(c.change(env->Dos("F.EXE")), -1) << c.what;
        Bytes b;
        EXPECT_TRUE(env->Read("F.EXE", &b) && b == Bytes{2}) << c.what << ": the swapped-in file";
        EXPECT_TRUE(env->Writable("F.EXE")) << c.what;
        EXPECT_EQ(env->List(""), (std::vector<std::string>{"F.EXE", "G.EXE"})) << c.what;
        // Once opened, the new file is the one scanned, and may be changed.
        EXPECT_EQ(Content("F.EXE"), Bytes{2}) << c.what;
        EXPECT_EQ(c.change(env->Dos("F.EXE")), 0) << c.what;
    }
}

// The walk peeks at a file, closes it and opens it again to scan it. What
// the second open reads is the file the peek read, whatever the name has
// come to stand for since; handles and other files are as without a peek.
TEST_P(DriveContract, AnOpenAfterAPeekReadsThePeekedFile) {
    auto peek = [&](const char* rel) {
        int h = dos_open_peek(env->Dos(rel).c_str());
        uint8_t b[64];
        EXPECT_GT(dos_read(h, b, sizeof b), 0) << rel;
        return h;
    };
    env->File("F.EXE", Bytes(3000, 1));
    env->File("G.EXE", Bytes(10, 2));
    int p = peek("F.EXE");
    ASSERT_GE(p, 5);
    EXPECT_EQ(dos_close(p), 0);
    EXPECT_EQ(dos_close(p), -1) << "closed is closed";
    EXPECT_EQ(dos_read(p, nullptr, 0), -1);
    int h = dos_open_read(env->Dos("F.EXE").c_str());
    EXPECT_EQ(h, p) << "the slot an open takes";
    EXPECT_EQ(dos_filelength(h), 3000);
    EXPECT_EQ(dos_lseek(h, 2990, DOS_SEEK_SET), 2990);
    uint8_t b[20] = {};
    EXPECT_EQ(dos_read(h, b, sizeof b), 10);
    EXPECT_EQ(b[9], 1);
    dos_close(h);
    // Another file after a peek, and a file after two peeks.
    dos_close(peek("F.EXE"));
    EXPECT_EQ(Content("G.EXE"), Bytes(10, 2));
    dos_close(peek("G.EXE"));
    dos_close(peek("F.EXE"));
    EXPECT_EQ(Content("F.EXE"), Bytes(3000, 1));
    // A second handle open beside it takes its own slot.
    int other = dos_open_read(env->Dos("G.EXE").c_str());
    dos_close(peek("F.EXE"));
    EXPECT_EQ(Content("F.EXE"), Bytes(3000, 1));
    dos_close(other);

    NEEDS(writes);
    dos_close(peek("G.EXE"));
    int w = dos_open_rw(env->Dos("G.EXE").c_str());
    ASSERT_GE(w, 5);
    EXPECT_EQ(dos_write(w, "\x07", 1), 1);
    dos_close(w);
    Bytes g(10, 2);
    g[0] = 7;
    EXPECT_EQ(Content("G.EXE"), g);

    NEEDS(swaps);
    // Swapped between the peek and the open: the open reads the peeked
    // file, and a change by name then refuses the one put in its place.
    dos_close(peek("F.EXE"));
    env->Replace("F.EXE", Bytes{9});
    EXPECT_EQ(Content("F.EXE"), Bytes(3000, 1));
    EXPECT_EQ(dos_unlink(env->Dos("F.EXE").c_str()), -1);
    EXPECT_EQ(Content("F.EXE"), Bytes{9});
    EXPECT_EQ(dos_unlink(env->Dos("F.EXE").c_str()), 0);
}

TEST_P(DriveContract, TruenameGivesEachComponentItsDosName) {
    NEEDS(hostNames);
    env->Dir("win98/Program Files/App");
    env->File("calc.exe", Bytes{1});
    env->File("CALC.EXE", Bytes{2});
    env->File("win98/readme.txt", Bytes{3});
    env->Special("win98/LINK");
    char top[MAXPATH];
    ASSERT_EQ(dos_truename(env->top.c_str(), top), 0) << env->top;
    ASSERT_EQ(top[0], '\\') << top;
    struct Case {
        const char* typed;  // below the tree's top
        const char* dos;
        int rc;
    } cases[] = {
        {"win98/Program Files", "WIN98\\PROGRA~1", 0},
        {"win98/Program Files/", "WIN98\\PROGRA~1\\", 0},
        {"WIN98\\progra~1\\app", "WIN98\\PROGRA~1\\APP", 0},
        {"calc.exe", "CALC~1.EXE", 0},  // the exact host name first
        {"CALC.EXE", "CALC.EXE", 0},
        {"Calc.Exe", "CALC.EXE", 0},  // then the DOS name, any case
        {"win98/README.TXT", "WIN98\\README.TXT", 0},
        {"win98/missing.txt", "WIN98\\missing.txt", 0},
        {"win98/missing/x.Exe", "WIN98\\missing\\x.Exe", 1},
        {"win98/readme.txt/x", "WIN98\\README.TXT\\x", 1},  // a file leads nowhere
        {"win98/LINK/x", "WIN98\\LINK\\x", 1},              // never listed, so not there
        {"win98/*.DLL", "WIN98\\*.DLL", 0},
        {"win98/Pro*/App", "WIN98\\Pro*\\App", 1},
        {"win98/./Program Files/../Program Files/App", "WIN98\\.\\PROGRA~1\\..\\PROGRA~1\\APP", 0},
        {"win98//Program Files", "WIN98\\\\PROGRA~1", 0},
        {"win98/Program Files/../readme.txt", "WIN98\\PROGRA~1\\..\\README.TXT", 0},
    };
    for (auto& c : cases) {
        std::string typed = env->top + "/" + c.typed;
        char out[MAXPATH];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(dos_truename(typed.c_str(), out), c.rc) << c.typed;
        EXPECT_EQ(std::string(out), std::string(top) + "\\" + c.dos) << c.typed;
    }
    struct Whole {
        const char* typed;
        const char* dos;
        int rc;
    } wholes[] = {
        {"/nonexistent/x", "\\nonexistent\\x", 1},
        {"C:\\WINDOWS\\x.exe", "C:\\WINDOWS\\x.exe", 1},
        {"/", "\\", 0},
    };
    for (auto& c : wholes) {
        char out[MAXPATH];
        EXPECT_EQ(dos_truename(c.typed, out), c.rc) << c.typed;
        EXPECT_STREQ(out, c.dos) << c.typed;
    }
    // 79 characters fit, 80 do not.
    std::string fits = "/" + std::string(78, 'n'), over = fits + "n";
    char out[MAXPATH];
    EXPECT_EQ(dos_truename(fits.c_str(), out), 0);
    EXPECT_EQ(std::string(out), "\\" + std::string(78, 'n'));
    EXPECT_EQ(dos_truename(over.c_str(), out), -2);
    EXPECT_STREQ(out, "");
}

// The resolution that also answers for the path taken as a directory to go
// into: its DOS form and result as dos_truename gives them, and the answer
// dos_truename gives for the scan mask that goes on below it.
TEST_P(DriveContract, TruenameInsideAnswersForTheDirectoryBelow) {
    env->Dir("WIN/SYSTEM");
    env->Dir("MEM/IN");
    env->File("WIN/CALC.EXE", Bytes{1});
    struct Case {
        const char* typed;  // below the tree's top
        int rc, inside;
    } cases[] = {
        {"WIN", 0, 0},        {"win/", 0, 0},         {"WIN/SYSTEM", 0, 0},    {"WIN/SYSTEM/..", 0, 0},
        {"WIN/.", 0, 0},      {"WIN/calc.exe", 0, 1}, {"WIN/CALC.EXE/", 1, 1}, {"WIN/CALC.EXE/X", 1, 1},
        {"WIN/NOSUCH", 0, 1}, {"NOSUCH/X", 1, 1},     {"WIN/*.EXE", 0, 1},     {"WIN/S*/X", 1, 1},
        {"WIN/S*/..", 1, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string typed = env->top + "/" + c.typed;
        char out[MAXPATH], plain[MAXPATH], mask[MAXPATH];
        int inside = 7;
        EXPECT_EQ(dos_truename_inside(typed.c_str(), out, &inside), c.rc);
        EXPECT_EQ(inside, c.inside);
        EXPECT_EQ(dos_truename(typed.c_str(), plain), c.rc);
        EXPECT_STREQ(out, plain);
        std::string below = out;
        below += below.back() == '\\' ? "*.*" : "\\*.*";
        EXPECT_EQ(dos_truename(below.c_str(), mask), inside) << below;
    }
    // A drive no volume has; a path that does not fit.
    char out[MAXPATH];
    int inside = 7;
    EXPECT_EQ(dos_truename_inside("D:", out, &inside), 1);
    EXPECT_EQ(inside, 1);
    const std::string over = "/" + std::string(79, 'n');
    EXPECT_EQ(dos_truename_inside(over.c_str(), out, &inside), -2);
    EXPECT_STREQ(out, "");
    // No memory to list a directory: ENOMEM, and nothing kept of it.
    const std::string win = env->top + "/MEM/IN";
    dos_fault(SVC_LIST, 1, true);
    errno = 0;
    EXPECT_EQ(dos_truename_inside(win.c_str(), out, &inside), -1);
    EXPECT_EQ(inside, -1);
    EXPECT_EQ(errno, ENOMEM);
    dos_fault_clear();
    EXPECT_EQ(dos_truename_inside(win.c_str(), out, &inside), 0);
    EXPECT_EQ(inside, 0);
}

// A directory that cannot be listed for want of memory fails the service
// that needed it, with ENOMEM, and nothing is kept of the failure: once
// memory is there again, the same call succeeds.
TEST_P(DriveContract, RunningOutOfMemoryFailsTheServiceAndIsNotKept) {
    struct Case {
        const char* what;
        int (*call)(const std::string& dir);
        bool writes = false;
    };
    const Case cases[] = {
        {"findfirst",
         [](const std::string& d) {
             FIND_DATA ff;
             int rc = dos_findfirst((d + "\\*.*").c_str(), &ff, 0x27);
             dos_findclose(&ff);
             return rc;
         }},
        {"open",
         [](const std::string& d) {
             int h = dos_open_read((d + "\\F.EXE").c_str());
             if (h >= 0) dos_close(h);
             return h < 0 ? -1 : 0;
         }},
        {"getattr", [](const std::string& d) { return dos_getattr((d + "\\F.EXE").c_str()) < 0 ? -1 : 0; }},
        {"setattr", [](const std::string& d) { return dos_setattr((d + "\\F.EXE").c_str(), FA_ARCH); }, true},
        {"rename", [](const std::string& d) { return dos_rename((d + "\\F.EXE").c_str(), (d + "\\F.VXE").c_str()); },
         true},
        {"unlink", [](const std::string& d) { return dos_unlink((d + "\\F.EXE").c_str()); }, true},
        {"truename",
         [](const std::string& d) {
             char out[MAXPATH];
             return dos_truename((d + "\\F.EXE").c_str(), out);
         }},
    };
    for (auto& c : cases) {
        if (c.writes && !env->caps.writes) continue;
        SetUp();
        env->File("D/F.EXE", Bytes{1});
        dos_fault(SVC_LIST, 1, false);
        errno = 0;
        EXPECT_EQ(c.call(env->Dos("D")), -1) << c.what;
        EXPECT_EQ(errno, ENOMEM) << c.what;
        EXPECT_EQ(env->List("D"), std::vector<std::string>{"F.EXE"}) << c.what;
        EXPECT_EQ(c.call(env->Dos("D")), 0) << c.what;
    }
}

TEST_P(DriveContract, FaultCountdownFailsTheNthCall) {
    env->File("F.BIN", Bytes(10, 7));
    int h = dos_open_read(env->Dos("F.BIN").c_str());
    uint8_t b;
    dos_fault(SVC_READ, 2, false);
    EXPECT_EQ(dos_read(h, &b, 1), 1);
    EXPECT_EQ(dos_read(h, &b, 1), -1);
    EXPECT_EQ(dos_read(h, &b, 1), 1);
    dos_fault(SVC_READ, 1, true);
    EXPECT_EQ(dos_read(h, &b, 1), -1);
    EXPECT_EQ(dos_read(h, &b, 1), -1);
    dos_fault_clear();
    EXPECT_EQ(dos_read(h, &b, 1), 1);
    dos_close(h);
    dos_fault(SVC_HEAP, 1, false);
    EXPECT_EQ(dos_calloc(1, 80), nullptr);
    void* p = dos_calloc(1, 80);
    EXPECT_NE(p, nullptr);
    dos_free(p);
}

TEST_P(DriveContract, CommitFlushesAnOpenFileAndFailsOnABadHandleOrAFault) {
    NEEDS(writes);
    env->File("F.BIN", Bytes(10, 7));
    int w = dos_open_rw(env->Dos("F.BIN").c_str());
    ASSERT_GE(w, 5);
    const uint8_t b = 1;
    EXPECT_EQ(dos_write(w, &b, 1), 1);
    EXPECT_EQ(dos_commit(w), 0);
    dos_fault(SVC_COMMIT, 1, false);
    EXPECT_EQ(dos_commit(w), -1);
    EXPECT_EQ(dos_commit(w), 0);
    EXPECT_EQ(dos_close(w), 0);
    for (int bad : {w, -1, 0, 4, 999}) EXPECT_EQ(dos_commit(bad), -1) << bad;
}

INSTANTIATE_TEST_SUITE_P(Drives, DriveContract, ::testing::Values(Drive::Fake, Drive::Host, Drive::Fat),
                         [](const ::testing::TestParamInfo<Drive>& p) {
                             return p.param == Drive::Fake ? "Fake" : p.param == Drive::Host ? "Host" : "Fat";
                         });

TEST(FakeDrive, TruenameOfAPathThroughAnUnreadableDirectoryFails) {
    dos_use_fake();
    fake_write("/T/LOCKED/A.EXE", Bytes{1});
    fake_set_unreadable("/T/LOCKED", true);
    char out[MAXPATH];
    EXPECT_EQ(dos_truename("/t/locked/a.exe", out), -1);
    EXPECT_STREQ(out, "\\T\\LOCKED\\a.exe");
    EXPECT_EQ(dos_truename("/t/locked/sub/a.exe", out), -1);
    EXPECT_STREQ(out, "\\T\\LOCKED\\sub\\a.exe");
}

// A directory that can be entered but not read: gone into, it is there
// (its walk then says it cannot be read); a name in it, -1, and errno says
// that was not for want of memory.
TEST(FakeDrive, TruenameInsideOfAnUnreadableDirectoryFails) {
    dos_use_fake();
    fake_write("/T/LOCKED/A.EXE", Bytes{1});
    fake_set_unreadable("/T/LOCKED", true);
    struct Case {
        const char* typed;
        int rc, inside;
    } cases[] = {
        {"/t/locked", 0, 0},
        {"/t/locked/", 0, 0},
        {"/t/locked/a.exe", -1, -1},
        {"/t/locked/sub/a.exe", -1, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.typed);
        char out[MAXPATH], mask[MAXPATH];
        int inside = 7;
        errno = 0;
        EXPECT_EQ(dos_truename_inside(c.typed, out, &inside), c.rc);
        EXPECT_EQ(inside, c.inside);
        if (inside == -1) { EXPECT_NE(errno, ENOMEM); }
        std::string below = out;
        below += below.back() == '\\' ? "*.*" : "\\*.*";
        EXPECT_EQ(dos_truename(below.c_str(), mask), inside) << below;
    }
}

TEST(FakeDrive, UnreadableDirectoryIsAFailedSearchNotAnEmptyOne) {
    dos_use_fake();
    fake_write("/T/LOCKED/A.EXE", Bytes{1});
    fake_set_unreadable("/T/LOCKED", true);
    FIND_DATA ff;
    EXPECT_EQ(dos_findfirst("\\T\\LOCKED\\*.*", &ff, 0x27), -1);
}

// A mount puts a new drive in place: what the one before held (handles, a
// search under way, listings, the kept peek) reaches nothing of the new one.
TEST(FakeDrive, AMountLeavesNothingOfTheDriveBefore) {
    dos_use_fake();
    fake_write("/T/A.EXE", Bytes{1, 2, 3});
    fake_write("/T/B.EXE", Bytes{4});
    const int read = dos_open_read("/T/A.EXE");
    const int write = dos_open_rw("/T/B.EXE");
    ASSERT_GE(read, 5);
    ASSERT_GE(write, 5);
    const int peek = dos_open_peek("/T/B.EXE");
    ASSERT_GE(peek, 5);
    ASSERT_EQ(dos_close(peek), 0);  // kept in its slot
    FIND_DATA ff;
    ASSERT_EQ(dos_findfirst("\\T\\*.*", &ff, 0x27), 0);

    dos_use_fake();
    fake_write("/T/C.EXE", Bytes{7, 8});
    uint8_t buf[4];
    EXPECT_EQ(dos_read(read, buf, sizeof buf), -1);
    EXPECT_EQ(dos_write(write, buf, 1), -1);
    EXPECT_EQ(dos_close(read), -1);
    EXPECT_EQ(dos_findnext(&ff), 1);
    // The new drive lists its own directory, and its handles start afresh.
    std::vector<std::string> names;
    for (int rc = dos_findfirst("\\T\\*.*", &ff, 0x27); rc == 0; rc = dos_findnext(&ff)) names.push_back(ff.name);
    EXPECT_EQ(names, std::vector<std::string>{"C.EXE"});
    EXPECT_EQ(dos_open_read("\\T\\A.EXE"), -1);
    const int h = dos_open_read("\\T\\C.EXE");
    EXPECT_EQ(h, 5);
    EXPECT_EQ(dos_read(h, buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(dos_close(h), 0);
}

}  // namespace
