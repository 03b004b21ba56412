// The host's command line: which word is an option, a DOS switch or a
// target, what the run is to do, and which command lines are refused before
// anything is scanned.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/hostargs.h"
#include "driver/shelf.h"
#include "tests/support/testutil.h"

namespace {

using Words = std::vector<std::string>;

int Parse(const Words& words, RUN_PLAN* out) {
    std::vector<const char*> argv{"zapworm"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    return ParseHostArgs(static_cast<int>(argv.size()), argv.data(), out);
}

TEST(HostArgs, SortsEachWord) {
    struct Case {
        Words words;
        Words targets, images, switches;
        bool list;
        int codepage;
    } cases[] = {
        {{"/mnt/a", "/mnt/b"}, {"/mnt/a", "/mnt/b"}, {}, {}, false, 0},
        {{"A.DLL", "/repair", "B.DLL"}, {"A.DLL", "B.DLL"}, {}, {"/repair"}, false, 0},
        {{"--repair", "dir"}, {"dir"}, {}, {"/REPAIR"}, false, 0},
        {{"/REPAIRS", "/REP", "/Echooff", "/?"}, {"/REPAIRS", "/REP"}, {}, {"/Echooff", "/?"}, false, 0},
        {{"-i", "a.img", "C:\\", "--image", "b.img", "--image=c.img"},
         {"C:\\"},
         {"a.img", "b.img", "c.img"},
         {},
         false,
         0},
        {{"-I", "a.img", "-L"}, {}, {"a.img"}, {}, true, 0},
        {{"--list", "-i", "d"}, {}, {"d"}, {}, true, 0},
        {{"--codepage", "850", "x"}, {"x"}, {}, {}, false, 850},
        {{"--codepage=1252", "x"}, {"x"}, {}, {}, false, 1252},
        {{"--", "-i", "--x", "/REPAIR"}, {"-i", "--x", "/REPAIR"}, {}, {}, false, 0},
        {{"-i", "-l"}, {}, {"-l"}, {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " ...");
        RUN_PLAN a;
        ASSERT_EQ(Parse(c.words, &a), 0) << a.error;
        EXPECT_EQ(a.targets, c.targets);
        EXPECT_EQ(a.images, c.images);
        EXPECT_EQ(a.switches, c.switches);
        EXPECT_EQ(a.list, c.list);
        EXPECT_EQ(a.codepage, c.codepage);
        EXPECT_EQ(a.error, "");
    }
    RUN_PLAN a;
    ASSERT_EQ(Parse({"--allow-backing", "--help", "--version"}, &a), 0);
    EXPECT_TRUE(a.allowBacking && a.help && a.version);
}

// A size in bytes or with a binary suffix in either case; 8 MiB when not given.
TEST(HostArgs, ReadAheadTakesASize) {
    struct Case {
        Words words;
        uint64_t bytes;
    } cases[] = {
        {{}, 8u << 20},
        {{"--read-ahead", "0"}, 0},
        {{"--read-ahead=4096"}, 4096},
        {{"--READ-AHEAD", "64k"}, 64u << 10},
        {{"--read-ahead", "16M", "C:\\"}, 16u << 20},
        {{"--read-ahead", "1G"}, 1u << 30},
    };
    for (const Case& c : cases) {
        RUN_PLAN a;
        ASSERT_EQ(Parse(c.words, &a), 0) << a.error;
        EXPECT_EQ(a.readAhead, c.bytes);
    }
}

TEST(HostArgs, RefusesWhatIsNoCommandLine) {
    struct Case {
        Words words;
        std::string error;
    } cases[] = {
        {{"--quiet"}, "zapworm: unknown option --quiet (try --help)"},
        {{"dir", "-x"}, "zapworm: unknown option -x (try --help)"},
        {{"dir", "--repairs"}, "zapworm: unknown option --repairs (try --help)"},
        {{"-"}, "zapworm: unknown option - (try --help)"},
        {{"", "/REPAIR"}, "zapworm: an empty word names no path (try --help)"},
        {{"dir", ""}, "zapworm: an empty word names no path (try --help)"},
        {{"dir", "-i"}, "zapworm: -i needs the image or device to scan"},
        {{"-i", ""}, "zapworm: -i needs the image or device to scan"},
        {{"--image="}, "zapworm: -i needs the image or device to scan"},
        {{"--codepage"}, "zapworm: --codepage needs a code page (437, 850, 852, 866, 1252)"},
        {{"--codepage", "1251"},
         "zapworm: --codepage 1251: not a code page this tool knows (437, 850, 852, 866, 1252)"},
        {{"--codepage=85O"}, "zapworm: --codepage 85O: not a code page this tool knows (437, 850, 852, 866, 1252)"},
        // The plain number alone: no sign, space or leading zero.
        {{"--codepage", " 850"},
         "zapworm: --codepage  850: not a code page this tool knows (437, 850, 852, 866, 1252)"},
        {{"--codepage", "+850"},
         "zapworm: --codepage +850: not a code page this tool knows (437, 850, 852, 866, 1252)"},
        {{"--codepage=0850"}, "zapworm: --codepage 0850: not a code page this tool knows (437, 850, 852, 866, 1252)"},
        {{"--read-ahead"}, "zapworm: --read-ahead needs a size (bytes, or with K, M or G; 0 for none)"},
        {{"--read-ahead", "8MB"}, "zapworm: --read-ahead 8MB: not a size (bytes, or with K, M or G; at most 1G)"},
        {{"--read-ahead=-1"}, "zapworm: --read-ahead -1: not a size (bytes, or with K, M or G; at most 1G)"},
        {{"--read-ahead", "2G"}, "zapworm: --read-ahead 2G: not a size (bytes, or with K, M or G; at most 1G)"},
        {{"--read-ahead", "18446744073709551617"},
         "zapworm: --read-ahead 18446744073709551617: not a size (bytes, or with K, M or G; at most 1G)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        RUN_PLAN a;
        EXPECT_EQ(Parse(c.words, &a), -1);
        EXPECT_EQ(a.error, c.error);
    }
}

TEST(HostArgs, KeepsAndPreviewsOnlyARepairThatFits) {
    struct Case {
        Words words;
        std::string error;  // "" when the line is taken
    } cases[] = {
        {{"--dry-run", "/REPAIR", "dir"}, ""},
        {{"--backup", "/b", "dir", "/REPAIR"}, ""},
        {{"--undo=u.undo", "-i", "a.img", "/REPAIR"}, ""},
        {{"--restore", "/b"}, ""},
        {{"--restore", "u.undo", "-i", "a.img"}, ""},
        {{"--restore", "u.undo", "-i", "a.img", "--force-partial"}, ""},
        {{"--force-partial", "-i", "a.img", "/REPAIR"},
         "zapworm: --force-partial goes with --restore FILE -i DISK: it puts back what it can of a disk"},
        {{"--restore", "/b", "--force-partial"},
         "zapworm: --force-partial goes with --restore FILE -i DISK: it puts back what it can of a disk"},
        {{"--dry-run", "--list", "-i", "a.img"}, ""},
        {{"--dry-run", "dir", "--help"}, ""},
        {{"--dry-run", "dir"}, "zapworm: --dry-run shows what a repair would do: give /REPAIR too"},
        {{"--backup", "/b", "dir"}, "zapworm: --backup keeps what a repair changes: give /REPAIR too"},
        {{"--undo", "u", "-i", "a.img"}, "zapworm: --undo keeps what a repair changes: give /REPAIR too"},
        {{"--backup", "/b", "-i", "a.img", "/REPAIR"},
         "zapworm: --backup keeps the files of a host tree; on a disk, --undo FILE keeps its old sectors"},
        {{"--undo", "u", "dir", "/REPAIR"},
         "zapworm: --undo keeps the old sectors of a disk; on a host tree, --backup DIR keeps its files"},
        {{"--dry-run", "--backup", "/b", "dir", "/REPAIR"},
         "zapworm: --dry-run changes nothing: --backup is for the repair itself"},
        {{"--dry-run", "--undo", "u", "-i", "a.img", "/REPAIR"},
         "zapworm: --dry-run changes nothing: --undo is for the repair itself"},
        {{"--restore", "/b", "/REPAIR"},
         "zapworm: --restore puts back what a repair changed: give it without /REPAIR, --dry-run, --backup or "
         "--undo"},
        {{"--repair-read-only", "/REPAIR", "dir"}, ""},
        {{"--Repair-Read-Only", "-i", "a.img", "--dry-run", "/REPAIR"}, ""},
        {{"--repair-read-only", "--list", "-i", "a.img"}, ""},
        {{"--repair-read-only", "dir"}, "zapworm: --repair-read-only is for a repair: give /REPAIR too"},
        {{"--restore", "/b", "--repair-read-only"},
         "zapworm: --restore puts back what a repair changed: give it without --repair-read-only"},
        {{"--restore", "/b", "dir", "/other"}, ""},
        {{"--restore", "u.undo", "-i", "a.img", "C:\\"},
         "zapworm: --restore takes no path with -i: it puts back the sectors the undo file names"},
        {{"--backup"}, "zapworm: --backup needs a folder to keep the files in"},
        {{"--undo="}, "zapworm: --undo needs a file to keep the old sectors in"},
        {{"--restore"}, "zapworm: --restore needs the backup folder or the undo file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
        RUN_PLAN a;
        EXPECT_EQ(Parse(c.words, &a), c.error.empty() ? 0 : -1);
        EXPECT_EQ(a.error, c.error);
    }
    RUN_PLAN a;
    ASSERT_EQ(Parse({"--dry-run", "--backup=/b", "--undo", "u", "--restore", "r", "--help"}, &a), 0);
    EXPECT_TRUE(a.dryRun && a.backup == "/b" && a.undo == "u" && a.restore == "r");
    EXPECT_FALSE(a.repairReadOnly);
    ASSERT_EQ(Parse({"--repair-read-only", "dir", "/repair"}, &a), 0);
    EXPECT_TRUE(a.repairReadOnly);
}

// The mode each command line asks for, decided once with /REPAIR and /?;
// the refusals made once the report is open, in the order the run takes
// its words up.
TEST(HostArgs, DecidesTheModeOnce) {
    const std::string listNeedsDisk = "zapworm: --list needs a disk: -i DISK (try --help)";
    const std::string nothing = "zapworm: nothing to scan: name a path, or a disk with -i (try --help)";
    struct Case {
        Words words;
        RUN_MODE mode;
        std::string error;
        bool repair, dosHelp;
    } cases[] = {
        {{}, RUN_USAGE, "", false, false},
        {{"--help", "/REPAIR", "--dry-run", "--list"}, RUN_HELP, "", true, false},
        {{"-h", "--version", "/?"}, RUN_HELP, "", false, true},
        {{"--version"}, RUN_VERSION, "", false, false},
        {{"--version", "dir", "-i", "a.img", "/Repair"}, RUN_VERSION, "", true, false},
        {{"--version", "/?"}, RUN_DOS_USAGE, "", false, true},
        {{"/?", "dir"}, RUN_DOS_USAGE, "", false, true},
        {{"-i", "a.img", "/?", "/REPAIR"}, RUN_DOS_USAGE, "", true, true},
        {{"--", "/?"}, RUN_SCAN_HOST, "", false, false},
        {{"dir"}, RUN_SCAN_HOST, "", false, false},
        {{"dir", "/repair"}, RUN_SCAN_HOST, "", true, false},
        {{"--repair", "-i", "a.img"}, RUN_SCAN_DISKS, "", true, false},
        {{"-i", "a.img", "C:\\WINDOWS"}, RUN_SCAN_DISKS, "", false, false},
        {{"--list", "-i", "a.img"}, RUN_LIST, "", false, false},
        {{"--version", "--list", "-i", "a.img"}, RUN_LIST, "", false, false},
        {{"--list"}, RUN_REFUSED_REPORTED, listNeedsDisk, false, false},
        {{"--list", "/?"}, RUN_REFUSED_REPORTED, listNeedsDisk, false, true},
        {{"--version", "--list"}, RUN_REFUSED_REPORTED, listNeedsDisk, false, false},
        {{"--restore", "r", "--list", "/?"}, RUN_REFUSED_REPORTED, listNeedsDisk, false, true},
        {{"--restore", "r"}, RUN_RESTORE, "", false, false},
        {{"--restore", "r", "-i", "a.img"}, RUN_RESTORE, "", false, false},
        {{"--restore", "r", "/?"}, RUN_RESTORE, "", false, true},
        {{"--restore", "r", "--version"}, RUN_VERSION, "", false, false},
        {{"/REPAIR"}, RUN_REFUSED_REPORTED, nothing, true, false},
        {{"--codepage", "850"}, RUN_REFUSED_REPORTED, nothing, false, false},
        {{"/ECHOOFF"}, RUN_REFUSED_REPORTED, nothing, false, false},
        {{"--quiet"}, RUN_REFUSED, "zapworm: unknown option --quiet (try --help)", false, false},
        {{"--dry-run", "dir"},
         RUN_REFUSED,
         "zapworm: --dry-run shows what a repair would do: give /REPAIR too",
         false,
         false},
    };
    for (const Case& c : cases) {
        std::string all;
        for (const std::string& w : c.words) all += w + " ";
        SCOPED_TRACE(all);
        RUN_PLAN a;
        EXPECT_EQ(Parse(c.words, &a), c.mode == RUN_REFUSED ? -1 : 0);
        EXPECT_EQ(a.mode, c.mode);
        EXPECT_EQ(a.error, c.error);
        if (c.mode == RUN_REFUSED) continue;
        EXPECT_EQ(a.repair, c.repair);
        EXPECT_EQ(a.dosHelp, c.dosHelp);
    }
}

// The plan's second step: a --restore word a folder or a file, each -i
// word a disk or a folder of disks, and the refusals that count the disks.
TEST(HostArgs, PlansTheDisksOnTheFileSystem) {
    zwtest::TempDir t;
    zwtest::MakeDirs(t / "empty");
    const std::string a = t / "a.img", b = t / "b.img", u = t / "u.undo", empty = t / "empty";
    const std::string oneRestore = "zapworm: --restore FILE puts back the sectors of one disk: give one -i DISK";
    auto oneUndo = [](int n) {
        return "zapworm: --undo FILE keeps the sectors of one disk, and " + std::to_string(n) +
               " were named: give one -i DISK";
    };
    struct Case {
        Words words;
        RUN_MODE mode;
        std::string error;
        size_t disks;
        bool named;
    } cases[] = {
        {{"--restore", u},
         RUN_REFUSED,
         "zapworm: " + u + ": no backup folder; an undo file is put back onto its disk: --restore FILE -i DISK",
         0,
         false},
        {{"--restore", t.path, "-i", a},
         RUN_REFUSED,
         "zapworm: " + t.path +
             ": a backup folder is put back with --restore DIR alone; -i goes with an undo file: --restore FILE -i "
             "DISK",
         0,
         false},
        {{"--restore", t.path},
         RUN_REFUSED,
         "zapworm: " + t.path +
             ": name the tree the backup was made of: --restore DIR TREE (a restore writes nowhere else)",
         0,
         false},
        {{"--restore", t.path, "tree"}, RUN_RESTORE_FOLDER, "", 0, false},
        {{"--restore", t.path, "tree", "/?"}, RUN_RESTORE_FOLDER, "", 0, false},
        {{"--restore", u, "-i", a}, RUN_RESTORE_DISK, "", 1, false},
        {{"--restore", u, "-i", a, "-i", b}, RUN_REFUSED_REPORTED, oneRestore, 2, true},
        {{"--restore", u, "-i", empty}, RUN_REFUSED_REPORTED, oneRestore, 0, true},
        {{"--restore", u, "-i", a, "/?"}, RUN_DOS_USAGE, "", 0, false},
        {{"--undo", u, "-i", a, "/REPAIR"}, RUN_SCAN_DISKS, "", 1, false},
        {{"--undo", u, "-i", a, "-i", b, "/REPAIR"}, RUN_REFUSED_REPORTED, oneUndo(2), 2, true},
        {{"--undo", u, "-i", empty, "/REPAIR"}, RUN_REFUSED_REPORTED, oneUndo(0), 0, true},
        {{"--undo", u, "--list", "-i", a, "-i", b}, RUN_REFUSED_REPORTED, oneUndo(2), 2, true},
        {{"--undo", u, "-i", a, "-i", b, "/REPAIR", "/?"}, RUN_DOS_USAGE, "", 0, true},
        {{"--undo", u, "--list", "--version", "-i", a, "-i", b}, RUN_LIST, "", 0, true},
        {{"-i", a, "-i", b}, RUN_SCAN_DISKS, "", 2, true},
        {{"-i", empty}, RUN_SCAN_DISKS, "", 0, true},
        {{"--list"}, RUN_REFUSED_REPORTED, "zapworm: --list needs a disk: -i DISK (try --help)", 0, false},
    };
    for (const Case& c : cases) {
        std::string all;
        for (const std::string& w : c.words) all += w + " ";
        SCOPED_TRACE(all);
        RUN_PLAN plan;
        SHELF shelf;
        if (Parse(c.words, &plan) == 0) PlanDisks(&plan, &shelf);
        EXPECT_EQ(plan.mode, c.mode);
        EXPECT_EQ(plan.error, c.error);
        EXPECT_EQ(plan.disks.size(), c.disks);
        EXPECT_EQ(plan.named, c.named);
        // A folder without a disk is said, and fails the run.
        const bool walked = std::find(c.words.begin(), c.words.end(), empty) != c.words.end() && c.disks == 0 &&
                            c.mode != RUN_DOS_USAGE;
        EXPECT_EQ(plan.unreadable, walked);
        EXPECT_EQ(plan.shelfLines, walked ? "zapworm: " + empty + ": holds no disk image or container\n" : "");
        for (const FOLDER& f : shelf.folders)
            if (f.fd >= 0) close(f.fd);
    }
}

}  // namespace
