// Runs over collections as users type them: several targets, several
// disks, a folder of disks, and the command lines refused before a scan.
// The real binary, end to end.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/testutil.h"

using zwtest::Binary;
using zwtest::Has;
using zwtest::TempDir;

namespace {

using Words = std::vector<std::string>;

// Every test names its targets relative to t, so the words, and the paths echoed back in the
// output, stay the same wherever the temporary folder lies.
zwtest::RunResult RunIn(const TempDir& t, const Words& words) {
    Words argv{Binary()};
    argv.insert(argv.end(), words.begin(), words.end());
    return zwtest::Run(argv, true, t.path);
}

// Counts overlapping matches, since each search starts one character after the last hit: "aa" is
// found twice in "aaa". The tests use it to prove that a heading or an error line appears exactly
// once, which Has cannot tell.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A 1.44 MB floppy holding the files given (DOS path, bytes).
bool Floppy(const std::string& img, const std::vector<std::pair<std::string, zwtest::Bytes>>& files) {
    // The parent folder is cut off at the last slash, so img must contain one; without it the
    // whole name would be taken for the folder. Callers may then name images in folders that do
    // not exist yet.
    zwtest::MakeDirs(img.substr(0, img.rfind('/')));
    if (!fatimg::MakeVolume(img, 12, 1440)) return false;
    // Stops at the first file that cannot be stored and leaves the image partly filled, so callers
    // assert on the result before they use it.
    for (auto& f : files)
        if (!fatimg::Put(fatimg::Vol{img, 0}, f.first, f.second)) return false;
    return true;
}

// The host tree of the table's rows: two folders and a system directory.
void HostTree(const TempDir& t, const zwtest::Forms& f) {
    // The counts in the tests rest on this tree: dir1 holds one clean file, dir2 one infected
    // file, and SYSTEM three files of which WSOCK32.DLL alone is reported. A file added here
    // changes the expected reports.
    zwtest::WriteFile(t / "dir1/A.EXE", f.clean);
    zwtest::WriteFile(t / "dir2/HOST.EXE", f.host);
    zwtest::WriteFile(t / "SYSTEM/ADVAPI32.DLL", f.clean);
    zwtest::WriteFile(t / "SYSTEM/KERNEL32.DLL", f.clean);
    zwtest::WriteFile(t / "SYSTEM/WSOCK32.DLL", f.lib);
}

// The rows fix how targets add up. A name that cannot be opened does not stop the run: with dir2
// still infected the status stays 1, while beside a clean dir1 it becomes 2. The word /REPAIRS is
// no option but a path, shown with a backslash, and a folder given twice is scanned twice, hence 2
// files for dir1 dir1.
TEST(Collections, EveryTargetOfTheRunIsScannedUnderOneReport) {
    TempDir t;
    zwtest::Forms f;
    HostTree(t, f);
    struct Case {
        Words words;
        int status;
        long scanned, infected;
        std::vector<std::string> lines;
    } cases[] = {
        {{"dir1", "dir2"}, 1, 2, 1, {"Scanning : DIR2\\HOST.EXE\nFound strain of W95.MTX !"}},
        // What the shell makes of SYSTEM/*.DLL.
        {{"SYSTEM/ADVAPI32.DLL", "SYSTEM/KERNEL32.DLL", "SYSTEM/WSOCK32.DLL"},
         1,
         3,
         1,
         {"Scanning : SYSTEM\\WSOCK32.DLL\nFound strain of W95.MTX.patch !"}},
        {{"dir1", "nothere", "dir2"}, 1, 2, 1, {"\nError opening NOTHERE\nScanning : DIR2\\HOST.EXE\n"}},
        {{"dir1", "/REPAIRS"}, 2, 1, 0, {"\nError opening \\REPAIRS\nScanning : End of Scan\n"}},
        {{"dir1", "dir1"}, 0, 2, 0, {}},
    };
    for (const Case& c : cases) {
        // Reads two words, so each row of the table must have at least that many.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        auto r = RunIn(t, c.words);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        // The banner and the totals belong to the run and not to a target: three words on the
        // command line still give one of each.
        EXPECT_EQ(Count(r.out, "ZAPWORM - Kill W95.MTX virus"), 1u) << r.out;
        EXPECT_EQ(Count(r.out, "files scanned."), 1u) << r.out;
        EXPECT_TRUE(Has(r.out, "\n" + zwtest::Report(c.scanned, c.infected))) << r.out;
        for (auto& l : c.lines) EXPECT_TRUE(Has(r.out, l)) << l << "\n" << r.out;
    }
}

TEST(Collections, RepairSpelledForThisHost) {
    TempDir t;
    zwtest::Forms f;
    HostTree(t, f);
    auto r = RunIn(t, {"dir2", "--repair"});
    // A successful removal still ends with status 1, because the run did find an infection.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r.out, "Found strain of W95.MTX !   Removed")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n" + zwtest::Report(1, 1, 1))) << r.out;
    zwtest::Bytes now;
    // The read has to succeed first: an empty buffer would also differ from the infected bytes and
    // let the next check pass for a file that is gone.
    ASSERT_TRUE(zwtest::ReadFile(t / "dir2/HOST.EXE", &now));
    EXPECT_NE(now, f.host);
}

// Most rows name dir2 or carry /REPAIR, so a scan begun before the whole line was checked would
// leave a trace in the output or in the files. A refusal is status 2, an empty standard output and
// exactly one line of error.
TEST(Collections, CommandLinesRefusedBeforeAnythingIsScanned) {
    TempDir t;
    zwtest::Forms f;
    HostTree(t, f);
    struct Case {
        Words words;
        std::string err;
    } cases[] = {
        {{"dir2", "--quiet"}, "zapworm: unknown option --quiet (try --help)\n"},
        {{"dir2", "-repair"}, "zapworm: unknown option -repair (try --help)\n"},
        {{"-x", "dir2", "/REPAIR"}, "zapworm: unknown option -x (try --help)\n"},
        {{"", "/REPAIR"}, "zapworm: an empty word names no path (try --help)\n"},
        {{"dir2", "/REPAIR", "-i"}, "zapworm: -i needs the image or device to scan\n"},
        {{"/REPAIR"}, "zapworm: nothing to scan: name a path, or a disk with -i (try --help)\n"},
        {{"--list", "dir2"}, "zapworm: --list needs a disk: -i DISK (try --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        auto r = RunIn(t, c.words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was repaired, renamed or deleted.
    zwtest::Bytes now;
    ASSERT_TRUE(zwtest::ReadFile(t / "dir2/HOST.EXE", &now));
    EXPECT_EQ(now, f.host);
    // Here it is enough that the file can still be read; its bytes are not compared.
    ASSERT_TRUE(zwtest::ReadFile(t / "SYSTEM/WSOCK32.DLL", &now));

    // No word at all: the usage text, as /? gives it, and a failure.
    auto none = RunIn(t, {});
    EXPECT_EQ(none.status, 2);
    // The usage is compared with what /? prints instead of with a copy of the text, so the wording
    // can change without touching this check.
    EXPECT_EQ(none.out, RunIn(t, {"/?"}).out);
    EXPECT_TRUE(Has(none.out, "        Usage : ZAPWORM <Path> [/repair]\n")) << none.out;
    EXPECT_EQ(none.err, "");
}

// The infected HOST.EXE inside a.img must not be counted: a folder given without -i is scanned as
// host files, and the images are only pointed out. The three are a.img, old/b.img and c.qcow2;
// notes.txt is not among them. Nothing was scanned, so the status is 2 and not 0.
TEST(Collections, AFolderOfImagesScannedAsFilesIsAFailureSaid) {
    TempDir t;
    zwtest::Forms f;
    ASSERT_TRUE(Floppy(t / "imgs/a.img", {{"::/HOST.EXE", f.host}}));
    ASSERT_TRUE(Floppy(t / "imgs/old/b.img", {}));
    ASSERT_EQ(
        fatimg::Sh("qemu-img convert -O qcow2 " + fatimg::Q(t / "imgs/a.img") + " " + fatimg::Q(t / "imgs/c.qcow2")),
        0);
    zwtest::WriteFile(t / "imgs/notes.txt", zwtest::Bytes(600, 'x'));
    auto r = RunIn(t, {"imgs"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Has(r.out,
                    "\n0 files scanned.\n0 files were found infected.\n"
                    "3 files hold disk images: scan inside them with -i\n"))
        << r.out;
}

// A disk with C: and D:, infected in C:\GAMES and on D:, or on D: alone.
std::string TwoDrives(const TempDir& t, const std::string& name, bool onC) {
    // Gives back an empty name when the disk cannot be made, which callers check before running.
    // Each partition gets a clean CALC.EXE, so the number of files scanned also shows how many
    // drives were visited.
    std::string img = t / name;
    std::vector<fatimg::Part> parts = fatimg::MakeDisk(img);
    if (parts.empty()) return "";
    zwtest::Forms f;
    for (auto& p : parts) {
        fatimg::Vol v{img, p.offset};
        fatimg::Put(v, "::/WINDOWS/CALC.EXE", f.clean);
        if (p.letter == 'C' && onC) fatimg::Put(v, "::/GAMES/PINBALL.EXE", f.host);
        if (p.letter == 'D') fatimg::Put(v, "::/SETUP.EXE", f.back);
    }
    return img;
}

TEST(Collections, EveryDriveOfADiskWithoutADosPath) {
    TempDir t;
    std::string both = TwoDrives(t, "win98.img", true), donly = TwoDrives(t, "donly.img", false);
    ASSERT_FALSE(both.empty());
    ASSERT_FALSE(donly.empty());
    const std::string c = "Scanning : C:\\GAMES\\PINBALL.EXE\nFound strain of W95.MTX !";
    const std::string d = "Scanning : D:\\SETUP.EXE\nFound strain of W95.MTX.backdoor !";
    struct Case {
        Words words;
        int status;
        long scanned, infected;
        std::vector<std::string> lines, absent;
    } cases[] = {
        {{"-i", "win98.img"}, 1, 6, 2, {c, d}, {"Disk : "}},
        {{"-i", "donly.img"}, 1, 5, 1, {d}, {}},
        {{"-i", "win98.img", "C:\\", "D:\\"}, 1, 4, 2, {c, d}, {}},
        {{"-i", "win98.img", "C:\\WINDOWS"}, 0, 1, 0, {}, {c, d}},
        {{"-i", "win98.img", "-i", "donly.img", "D:\\"},
         1,
         4,
         2,
         {"\nDisk : win98.img\nScanning : D:\\SETUP.EXE\n", "\nDisk : donly.img\nScanning : D:\\SETUP.EXE\n"},
         {c}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.words[1] + " " + k.words.back());
        auto r = RunIn(t, k.words);
        EXPECT_EQ(r.status, k.status) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Has(r.out, "\n" + zwtest::Report(k.scanned, k.infected))) << r.out;
        for (auto& l : k.lines) EXPECT_TRUE(Has(r.out, l)) << l << "\n" << r.out;
        // The "Disk : " heading is wanted when several disks are scanned and must be missing when
        // a single image is named.
        for (auto& l : k.absent) EXPECT_FALSE(Has(r.out, l)) << l << "\n" << r.out;
    }
    // C: first, then the others in the order of their letters.
    auto r = RunIn(t, {"-i", "win98.img"});
    // The first row above ran the same command and found both names in the output, so neither
    // search comes back empty and the comparison is about order alone.
    EXPECT_LT(r.out.find("C:\\GAMES"), r.out.find("D:\\SETUP")) << r.out;
}

// The folder mixes what must be scanned, refused, passed over and left out. Three floppies hold
// one file each, so 3 are scanned and 1 is infected. The container is refused. README.TXT,
// blank.img and box/LOG.EXE are passed over, the last although its bytes are infected, because it
// is no disk.
TEST(Collections, AFolderOfDisksAndOneRefused) {
    TempDir t;
    zwtest::Forms f;
    ASSERT_TRUE(Floppy(t / "museum/a.img", {{"::/GAMES/HOST.EXE", f.host}}));
    ASSERT_TRUE(Floppy(t / "museum/box/b.img", {{"::/A.EXE", f.clean}}));
    ASSERT_TRUE(Floppy(t / "museum/c.img", {{"::/B.EXE", f.clean}}));
    ASSERT_EQ(fatimg::Sh("qemu-img convert -O qcow2 " + fatimg::Q(t / "museum/c.img") + " " +
                         fatimg::Q(t / "museum/b.qcow2")),
              0);
    zwtest::WriteFile(t / "museum/README.TXT", zwtest::Bytes(100, 'x'));
    zwtest::WriteFile(t / "museum/box/LOG.EXE", f.host);
    zwtest::WriteFile(t / "museum/blank.img", zwtest::Bytes(4096, 0));
    // The target is relative to the link's own folder. Following the link would scan a.img a
    // second time and raise both counts.
    ASSERT_EQ(symlink("a.img", (t / "museum/link.img").c_str()), 0);
    // Without QEMU's daemon the container is refused: one line, and the run goes on.
    auto run = [&](const Words& words) {
        // env sets the variable for the child alone, so the test process and later tests keep
        // their environment.
        Words argv{"/usr/bin/env", "ZW_QEMU_STORAGE_DAEMON=", Binary()};
        argv.insert(argv.end(), words.begin(), words.end());
        return zwtest::Run(argv, true, t.path);
    };
    auto r = run({"-i", "museum"});
    // An infection outweighs a refusal: 1 is returned although b.qcow2 could not be read.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    // rfind with position 0 can match at the start only, which makes this a prefix test; the
    // reason after the colon is left open.
    EXPECT_EQ(r.err.rfind("zapworm: museum/b.qcow2: ", 0), 0u) << r.err;
    // Each folder's files in name order, then its subfolders.
    size_t a = r.out.find("\nDisk : museum/a.img\nScanning : C:\\GAMES\\HOST.EXE\nFound strain of W95.MTX !");
    size_t c = r.out.find("\nDisk : museum/c.img\n");
    size_t b = r.out.find("\nDisk : museum/box/b.img\n");
    EXPECT_NE(a, std::string::npos) << r.out;
    // The chain a < c < b, with b found, also proves that c was found, as a missing one would be
    // the largest value.
    EXPECT_LT(a, c) << r.out;
    EXPECT_LT(c, b) << r.out;
    EXPECT_NE(b, std::string::npos) << r.out;
    EXPECT_FALSE(Has(r.out, "link.img")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n" + zwtest::Report(3, 1) + "3 files were passed over: they hold no disk image.\n"))
        << r.out;
    // The report counts them too.
    auto reported = run({"-i", "museum", "--report", "museum.jsonl"});
    zwtest::Bytes rep;
    ASSERT_TRUE(zwtest::ReadFile(t / "museum.jsonl", &rep));
    std::string text(rep.begin(), rep.end());
    // The refused container counts as a disk here: three floppies and b.qcow2 make 4.
    EXPECT_TRUE(
        Has(text, "\"disks\":4,\"refused\":1,\"passed_over\":3,\"hold_disk_images\":0,\"dry_run\":false,\"status\":1}"))
        << text;

    // Nothing infected: the refusal says 2.
    auto clean = run({"-i", "museum/box", "-i", "museum/b.qcow2", "-i", "museum/c.img"});
    // box/b.img and c.img are clean with one file each, so with no infection to report the refusal
    // decides the status.
    EXPECT_EQ(clean.status, 2) << clean.out << clean.err;
    EXPECT_TRUE(Has(clean.out, "\n" + zwtest::Report(2, 0))) << clean.out;
    EXPECT_EQ(Count(clean.err, "\n"), 1u) << clean.err;

    // A folder with no disk is said, and fails.
    zwtest::MakeDirs(t / "empty");
    auto none = run({"-i", "empty"});
    EXPECT_EQ(none.status, 2) << none.out;
    EXPECT_EQ(none.err, "zapworm: empty: holds no disk image or container\n");
}

TEST(Collections, TheDriveTableMovesToList) {
    TempDir t;
    std::string img = TwoDrives(t, "win98.img", true);
    ASSERT_FALSE(img.empty());
    ASSERT_TRUE(Floppy(t / "fl.img", {}));
    for (const char* sw : {"--list", "-l", "-L"}) {
        auto r = RunIn(t, {sw, "-i", "win98.img"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The table must be the very first output, which also rules out a banner before it.
        EXPECT_EQ(r.out.rfind("Drive  Type   Size (bytes)    Label        Place\nC:     FAT32", 0), 0u) << r.out;
        EXPECT_FALSE(Has(r.out, "Scanning")) << r.out;
    }
    // The missing image stands in the middle on purpose of order: fl.img after it must still be
    // listed, while the status becomes 2.
    auto two = RunIn(t, {"-l", "-i", "win98.img", "-i", "nothere.img", "-i", "fl.img"});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(Count(two.err, "\n"), 1u) << two.err;
    EXPECT_TRUE(Has(two.out, "Disk : win98.img\nDrive  Type"));
    EXPECT_TRUE(Has(two.out, "Disk : fl.img\nDrive  Type   Size (bytes)    Label        Place\nC:     FAT12"));
}

// The man page beside this source file; $ZW_SOURCE_DIR wins.
std::string ManPage() {
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) return std::string(src) + "/zapworm.1";
    std::string here = __FILE__;
    // __FILE__ is the path the compiler was given. If that is relative, it resolves against the
    // folder the test runs in, and the environment variable is the way to name the source tree
    // instead.
    return here.substr(0, here.rfind('/')) + "/../zapworm.1";
}

// A file that cannot be opened gives an empty string, which the caller's ASSERT_FALSE turns into a
// failure.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Collections, HelpGivesTheHostUsageAndTheManPageEachOption) {
    auto r = zwtest::Run({Binary(), "--help"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* part : {"-i, --image", "--list", "--codepage", "--repair", "--allow-backing", "--repair-read-only",
                             "Exit status", "ZW_QEMU_IMG", "ZW_QEMU_STORAGE_DAEMON", "SOURCE_DATE_EPOCH", "TMPDIR"})
        EXPECT_TRUE(Has(r.out, part)) << part;
    // /? stays the DOS usage.
    auto dos = zwtest::Run({Binary(), "/?"}, true);
    EXPECT_TRUE(Has(dos.out, "        Usage : ZAPWORM <Path> [/repair]\n")) << dos.out;
    // Every option the help names is in the man page, spelled as roff has it.
    std::string man = ReadText(ManPage());
    ASSERT_FALSE(man.empty());
    std::set<std::string> options;
    std::istringstream words(r.out);
    for (std::string w; words >> w;) {
        while (!w.empty() && (w.back() == ',' || w.back() == '.' || w.back() == ';')) w.pop_back();
        if (w.size() >= 2 && (w[0] == '-' || (w[0] == '/' && std::isupper(static_cast<unsigned char>(w[1])))))
            options.insert(w);
    }
    EXPECT_GE(options.size(), 10u);
    for (const std::string& o : options) {
        std::string roff;
        for (char ch : o) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_TRUE(Has(man, roff)) << o;
    }
    for (const char* see : {".BR mtools (1)", ".BR fsck.fat (8)", ".BR qemu\\-img (1)", "ZW_QEMU_IMG", "TMPDIR"})
        EXPECT_TRUE(Has(man, see)) << see;
}

}  // namespace
