// The path a user types: taken by its DOS names, and never taken for a
// clean system when it names nothing. The real binary on real trees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fat_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/testutil.h"

using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

TEST(TypedPath, ThatNamesNothingIsAnErrorNotACleanRun) {
    TempDir t;
    zwtest::WriteFile(t / "demo/A.EXE", zwtest::MinimalPE());
    zwtest::MakeDirs(t / "empty");
    ASSERT_EQ(symlink((t / "demo").c_str(), (t / "link-to-tree").c_str()), 0);
    ASSERT_EQ(symlink((t / "demo/A.EXE").c_str(), (t / "demo/link-to-file.exe").c_str()), 0);
    ASSERT_EQ(symlink((t / "gone").c_str(), (t / "dangling").c_str()), 0);
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string error;  // the "Error opening" line's name; empty: none
        long scanned;
    } cases[] = {
        {{"/nonexistent"}, 2, "\\NONEXISTENT", 0},
        {{"link-to-tree"}, 2, "LINK-TO-TREE", 0},
        {{"link-to-tree/"}, 2, "LINK-TO-TREE\\", 0},
        {{"link-to-tree\\"}, 2, "LINK-TO-TREE\\", 0},
        {{"link-to-tree/."}, 2, "LINK-TO-TREE\\.", 0},
        {{"link-to-tree/A.EXE"}, 2, "LINK-TO-TREE\\A.EXE", 0},
        {{"demo/link-to-file.exe"}, 2, "DEMO\\LINK-TO-FILE.EXE", 0},
        {{"demo/link-to-file.exe/"}, 2, "DEMO\\LINK-TO-FILE.EXE\\", 0},
        {{"dangling"}, 2, "DANGLING", 0},
        {{"dangling/"}, 2, "DANGLING\\", 0},
        {{"demo/A.EXE/"}, 2, "DEMO\\A.EXE\\", 0},
        {{"C:"}, 2, "C:", 0},
        {{"C:\\"}, 2, "C:\\", 0},
        {{"/repairs"}, 2, "\\REPAIRS", 0},
        {{"nothere/A.EXE"}, 2, "NOTHERE\\A.EXE", 0},
        {{"empty"}, 0, "", 0},
        {{"demo"}, 0, "", 1},
        {{"demo/"}, 0, "", 1},
        {{"demo\\"}, 0, "", 1},
        {{"demo/."}, 0, "", 1},
        {{"demo/../demo"}, 0, "", 1},
        {{"./demo"}, 0, "", 1},
        {{"demo/a.exe"}, 0, "", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<std::string> argv{Binary()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        auto r = zwtest::Run(argv, false, t.path);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(Has(r.out, "Error opening"), !c.error.empty()) << r.out;
        if (!c.error.empty()) {
            EXPECT_TRUE(Has(r.out, "\nError opening " + c.error + "\nScanning : End of Scan\n")) << r.out;
        }
        EXPECT_TRUE(Has(r.out, zwtest::Report(c.scanned, 0))) << r.out;
    }
}

TEST(TypedPath, EveryExistingComponentIsTakenByItsDosName) {
    TempDir t;
    Bytes infected = zwtest::InfectedHost(zwtest::Decryptor{});
    Bytes clean = zwtest::BuildPe(zwtest::CleanProgram());
    zwtest::WriteFile(t / "probe_wsock32dir/PINBALL.EXE", infected);
    zwtest::WriteFile(t / "win98/Program Files/x.exe", clean);
    zwtest::WriteFile(t / "t/calc.exe", infected);
    zwtest::WriteFile(t / "t/CALC.EXE", clean);
    // Typed, 70 characters; by its DOS names well under the limit.
    std::string longDir = "A folder with a name far longer than any eight-three name/and another";
    zwtest::WriteFile(t / (longDir + "/deep.exe"), clean);
    // Typed, 105 characters: too long as typed, not by its DOS names.
    const std::string longerDir = longDir + "/yet another folder of a long name";
    zwtest::WriteFile(t / (longerDir + "/x.exe"), clean);
    struct Case {
        std::string word;
        std::string shown;  // the file's name on the screen
        int status;
    } cases[] = {
        // The alias holds no library tag: the program gets every test.
        {"probe_wsock32dir", "PROBE_~1\\PINBALL.EXE", 1},
        {"win98/Program Files", "WIN98\\PROGRA~1\\X.EXE", 0},
        {"win98\\Program Files\\", "WIN98\\PROGRA~1\\X.EXE", 0},
        // Typed by its host name, a file is that file, whatever its namesakes.
        {"t/calc.exe", "T\\CALC~1.EXE", 1},
        {"t/CALC.EXE", "T\\CALC.EXE", 0},
        {longDir, "AFOLDE~1\\ANDANO~1\\DEEP.EXE", 0},
        {longerDir, "AFOLDE~1\\ANDANO~1\\YETANO~1\\X.EXE", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The names a clean run shows are overwritten in place: a terminal
        // sees each of them drawn.
        auto r = zwtest::RunPty({Binary(), c.word}, 120, t.path);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(Has(r.out, c.shown)) << r.out;
        EXPECT_EQ(Has(r.out, "Found strain of W95.MTX !"), c.status == 1) << r.out;
        EXPECT_FALSE(Has(r.out, "Path too long")) << r.out;
    }
}

// On a disk image the drive is C: and every path starts at its root: a
// drive alone, a path without one, and a drive no image has.
TEST(TypedPath, OnADiskImageFromTheRootOfC) {
    TempDir t;
    zwtest::FatVolume fv;
    fv.type = zwtest::FAT16;
    fv.sectors = 16384;
    fv.root = {zwtest::FatFile("A.EXE", zwtest::MinimalPE()),
               zwtest::FatDir("T", {zwtest::FatFile("B.EXE", zwtest::MinimalPE()),
                                    zwtest::FatDir("SUB", {zwtest::FatFile("C.EXE", zwtest::MinimalPE())})})};
    const std::string img = t / "v.img";
    zwtest::WriteFile(img, zwtest::BuildFat(fv));
    struct Case {
        std::string word;
        int status;
        std::string error;  // the "Error opening" line's name; empty: none
        long scanned;
    } cases[] = {
        {"C:", 0, "", 3},
        {"C:\\", 0, "", 3},
        {"c:/", 0, "", 3},
        {"C:\\..", 0, "", 3},
        {"C:\\T", 0, "", 2},
        {"C:\\T\\", 0, "", 2},
        {"C:T", 0, "", 2},
        {"\\T", 0, "", 2},
        {"T", 0, "", 2},
        {"C:\\T\\SUB\\..", 0, "", 2},
        {"C:\\T\\*.EXE", 0, "", 2},
        {"C:\\T\\B.EXE", 0, "", 1},
        {"C:\\T\\B.EXE\\", 2, "C:\\T\\B.EXE\\", 0},
        {"C:\\NOSUCH", 2, "C:\\NOSUCH", 0},
        {"C:\\T\\*.XYZ", 2, "C:\\T\\*.XYZ", 0},
        {"D:", 2, "D:", 0},
        {"D:\\T", 2, "D:\\T", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto r = zwtest::Run({Binary(), "-i", img, c.word}, false, t.path);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(Has(r.out, "Error opening"), !c.error.empty()) << r.out;
        if (!c.error.empty()) {
            EXPECT_TRUE(Has(r.out, "\nScanning :\nError opening " + c.error + "\nScanning : End of Scan\n")) << r.out;
        }
        EXPECT_TRUE(Has(r.out, zwtest::Report(c.scanned, 0))) << r.out;
    }
}

}  // namespace
