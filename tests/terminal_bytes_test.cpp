// What reaches the terminal of the bytes a disk or a file name holds: a
// volume label, an image's path, a reason that names a file, on the
// standard output and the standard error alike, and the README's recipe
// over the report, never carry a control sequence.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fat_builder.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

// Clears the screen, sets the window's title, and an 8-bit CSI.
const std::string kEvil = "\x1b[2J\x1b]0;T\x07\x9b";

// The first thing in text a terminal would obey, described; "" when none:
// a C0 control but a line feed (and a tab where tabs pass), DEL, a C1
// control as a raw byte or as UTF-8.
std::string Obeyed(const std::string& text, bool tabs = false) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const bool c1 = (b >= 0x80 && b < 0xA0 && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0xC0)) ||
                        (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if ((b < 0x20 && b != '\n' && !(tabs && b == '\t')) || b == 0x7F || c1)
            return "byte " + std::to_string(b) + " at " + std::to_string(i) + " of: " + text;
    }
    return "";
}

zwtest::RunResult RunIn(const TempDir& t, std::vector<std::string> words) {
    words.insert(words.begin(), zwtest::Binary());
    return zwtest::Run(words, false, t.path);
}

// A floppy whose label is kEvil, one infected program on it whose long
// name holds kEvil's seven-bit part.
Bytes EvilFloppy() {
    zwtest::FatVolume v;
    v.type = zwtest::FAT12;
    v.sectors = 2880;
    v.label = kEvil;
    v.root.push_back(zwtest::Named(zwtest::FatFile("GAME.EXE", zwtest::InfectedHost(zwtest::Decryptor{})),
                                   "Game\x1b[2J\x1b]0;T\x07.exe"));
    return zwtest::BuildFat(v);
}

// The README beside this source file; $ZW_SOURCE_DIR wins.
std::string Readme() {
    std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../README.md";
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) path = std::string(src) + "/README.md";
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BytesToTheTerminal, ListShowsLabelsAndDiskNamesAsTheScanShowsNames) {
    TempDir t;
    zwtest::MakeDirs(t / "disks");
    zwtest::WriteFile(t / ("disks/a" + kEvil + ".img"), EvilFloppy());
    zwtest::WriteFile(t / "disks/b.img", EvilFloppy());
    struct Case {
        const char* what;
        std::vector<std::string> words;
        const char* env;  // the locale
        std::string label;
    } cases[] = {
        // 0x9B is a cent sign in the default page: a character, in UTF-8.
        {"one disk, UTF-8", {"--list", "-i", "disks/b.img"}, "LANG=C.UTF-8", "?[2J?]0;T?\xc2\xa2"},
        {"one disk, no UTF-8", {"--list", "-i", "disks/b.img"}, "LANG=C", "?[2J?]0;T??"},
        // In 1252, 0x9B is a character too; 866's is a letter.
        {"a page given",
         {"--list", "-i", "disks/b.img", "--codepage", "1252"},
         "LANG=C.UTF-8",
         "?[2J?]0;T?\xe2\x80\xba"},
        {"a folder of disks", {"-l", "-i", "disks"}, "LANG=C.UTF-8", "?[2J?]0;T?\xc2\xa2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_CTYPE", c.env, zwtest::Binary()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const zwtest::RunResult r = zwtest::Run(argv, false, t.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Obeyed(r.out), "");
        EXPECT_EQ(Obeyed(r.err), "");
        // The label keeps its column: 11 characters, then two spaces.
        EXPECT_TRUE(Has(r.out, "  " + c.label + "  the whole image, offset 0\n")) << r.out;
    }
    const zwtest::RunResult r = RunIn(t, {"-l", "-i", "disks"});
    EXPECT_TRUE(Has(r.out, "Disk : disks/a?[2J?]0;T??.img\n")) << r.out;
}

// Each line that names a disk, a folder or a file on the standard error.
TEST(BytesToTheTerminal, RefusalsShowTheNamesTheyGive) {
    TempDir t;
    zwtest::MakeDirs(t / ("empty" + kEvil));
    zwtest::WriteFile(t / ("junk" + kEvil + ".img"), Bytes(4096, 0x5A));
    zwtest::WriteFile(t / ("m" + kEvil + ".img"), EvilFloppy());
    zwtest::WriteFile(t / "undo", Bytes(100, 0x33));
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::string shown;
    } cases[] = {
        {"no disk", {"-i", "junk" + kEvil + ".img"}, "zapworm: junk?[2J?]0;T??.img: "},
        {"not there", {"-i", "gone" + kEvil + ".img"}, "zapworm: gone?[2J?]0;T??.img: "},
        {"a folder without disks", {"-i", "empty" + kEvil}, "zapworm: empty?[2J?]0;T??: holds no disk image"},
        {"an undo file that is none", {"--restore", "undo", "-i", "m" + kEvil + ".img"}, "zapworm: m?[2J?]0;T??.img: "},
        {"a report that cannot be made",
         {"-i", "m" + kEvil + ".img", "--report", "empty" + kEvil},
         "zapworm: empty?[2J?]0;T??: the report cannot be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zwtest::RunResult r = RunIn(t, c.words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(Obeyed(r.out), "");
        EXPECT_EQ(Obeyed(r.err), "");
        EXPECT_TRUE(Has(r.err, c.shown)) << r.err;
    }
}

// A container's backing file, named by the container: its name as the
// terminal gets it.
TEST(BytesToTheTerminal, AContainersBackingNameIsShownFiltered) {
    if (zwtest::Run({"/bin/sh", "-c", "command -v qemu-img && command -v qemu-storage-daemon"}).status != 0)
        GTEST_SKIP() << "qemu-img and qemu-storage-daemon are needed";
    TempDir t;
    zwtest::WriteFile(t / "m.img", EvilFloppy());
    // Seven-bit: QEMU reports a name that is no UTF-8 changed.
    const std::string base = t / "b\x1b[2J\x1b]0;T\x07.qcow2", top = t / "top.qcow2";
    ASSERT_EQ(
        zwtest::Run({"/usr/bin/env", "qemu-img", "convert", "-f", "raw", "-O", "qcow2", t / "m.img", base}).status, 0);
    ASSERT_EQ(
        zwtest::Run({"/usr/bin/env", "qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", base, top}).status,
        0);
    const zwtest::RunResult r = zwtest::Run({"/usr/bin/env", "TMPDIR=" + t.path, zwtest::Binary(), "-i", top});
    if (r.status == 2 && (Has(r.err, "fuse") || Has(r.err, "FUSE") || Has(r.err, "not permitted")))
        GTEST_SKIP() << "FUSE cannot be used here: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Obeyed(r.out), "");
    EXPECT_EQ(Obeyed(r.err), "");
    EXPECT_TRUE(Has(r.err, ": reads its backing file too (never written): " + t.path + "/b?[2J?]0;T?.qcow2\n"))
        << r.err;
}

// The README's recipe that lists a report's files: each name on its line,
// control bytes as '?'.
TEST(BytesToTheTerminal, TheReadmesRecipeListsTheReportsFilesWithoutTheirControls) {
    if (zwtest::Run({"/bin/sh", "-c", "command -v jq"}).status != 0) GTEST_SKIP() << "jq is needed";
    const std::string readme = Readme();
    const size_t at = readme.find("\njq -r 'select(.type == \"file\")");
    ASSERT_NE(at, std::string::npos) << "the recipe is gone from the README";
    const std::string recipe = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
    ASSERT_TRUE(Has(recipe, "all.jsonl")) << recipe;
    TempDir t;
    zwtest::WriteFile(t / ("m" + kEvil + ".img"), EvilFloppy());
    const zwtest::RunResult scan = RunIn(t, {"-i", "m" + kEvil + ".img", "--report", "all.jsonl"});
    ASSERT_EQ(scan.status, 1) << scan.err;
    const zwtest::RunResult r = zwtest::Run({"/bin/sh", "-c", recipe}, false, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Obeyed(r.out, true), "");
    // The report holds the path's byte 0x9B, no UTF-8, as U+FFFD.
    EXPECT_EQ(r.out, "m?[2J?]0;T?\xef\xbf\xbd.img\tC:\\\\Game?[2J?]0;T?.exe\tW95.MTX\tnot changed\n");
    // Every recipe of the page that prints fields bare takes the same filter.
    for (size_t tsv = readme.find("@tsv"); tsv != std::string::npos; tsv = readme.find("@tsv", tsv + 1)) {
        const size_t line = readme.rfind('\n', tsv) + 1;
        EXPECT_TRUE(Has(readme.substr(line, tsv - line), "gsub(")) << readme.substr(line, tsv - line);
    }
}

}  // namespace
