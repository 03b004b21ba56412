// The host's command line: which word is an option, a DOS switch or a
// target, and which command lines are refused before anything is scanned.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/hostargs.h"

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

}  // namespace
