// The driver, the console operations and the walk, run in this process on
// the fake drive.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/screen.h"
#include "tests/support/testutil.h"
#include "walk/walk.h"

using zwtest::Bytes;
using zwtest::kBanner;
using zwtest::kTail;
using zwtest::Report;
using zwtest::RunMain;

namespace {

const char* const kUsage =
    "\n\tUsage : ZAPWORM <Path> [/repair]\n\n\tThis utility detects and removes W95.MTX\n"
    "\tvirus in your system. Boot with a clean DOS bootable\n"
    "\tdisk and use this program to remove the viruses.\n\n";

// The usage text as the plain screen shows it: tabs as blanks to column 9.
std::string UsageScreen() {
    std::string out;
    for (const char* p = kUsage; *p; ++p) {
        if (*p == '\t')
            out += "        ";
        else
            out += *p;
    }
    return out;
}

class Fake : public ::testing::Test {
  protected:
    void SetUp() override { dos_use_fake(); }
    void TearDown() override { dos_fault_clear(); }
};

TEST(ProcessCmdLine, RecognisesWholeSwitchesInAnyCase) {
    struct Case {
        const char* word;
        int16_t repair, help;
        const char* after;
    } cases[] = {
        {"/repair", 1, 0, "/REPAIR"},
        {"/Repair", 1, 0, "/REPAIR"},
        {"/REPAIR", 1, 0, "/REPAIR"},
        {"/REP", 0, 0, "/REP"},
        {"/REPAIRS", 0, 0, "/REPAIRS"},
        {"/?", 0, 1, "/?"},
        {"/echooff", 0, 0, "/ECHOOFF"},
        {"--help", 0, 1, "--HELP"},
        {"-h", 0, 1, "-H"},
        {"c:\\win\\é", 0, 0, "C:\\WIN\\é"},
        {"repair", 0, 0, "REPAIR"},
    };
    for (auto& c : cases) {
        auto Run = std::make_unique<RUN>();
        std::vector<char> w(c.word, c.word + std::strlen(c.word) + 1);
        ProcessCmdLine(Run.get(), w.data());
        EXPECT_EQ(Run->Repair, c.repair) << c.word;
        EXPECT_EQ(Run->ShowHelp, c.help) << c.word;
        EXPECT_STREQ(w.data(), c.after);
    }
}

TEST_F(Fake, UsageTextAndNothingElse) {
    for (auto words : std::vector<std::vector<std::string>>{
             {}, {"/?"}, {"\\T", "/repair", "/?"}, {"/?", "\\T"}, {"--help"}, {"\\T", "-h"}}) {
        auto r = RunMain(words);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.screen, std::string(kBanner).substr(0, std::strlen(kBanner) - 1) + UsageScreen());
        EXPECT_TRUE(r.opened.empty());
    }
}

TEST_F(Fake, VersionIsOneLine) {
    auto r = RunMain({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.screen, "ZAPWORM " ZW_VERSION "\n");
}

TEST_F(Fake, ScanMaskFromTheFirstWord) {
    fake_write("/T/FILE.EXE", zwtest::MinimalPE());
    fake_write("/T/SUB/X.DLL", zwtest::MinimalPE());
    fake_write("/REPAIR", Bytes{1});
    std::string w75(75, 'A'), w76(76, 'A');
    w75[0] = w76[0] = '\\';
    struct Case {
        std::string word;
        std::string mask;  // empty: does not fit
    } cases[] = {
        {"\\T", "\\T\\*.*"},
        {"\\t\\", "\\T\\*.*"},
        {"/t/sub/", "\\T\\SUB\\*.*"},
        {"/t/sub", "\\T\\SUB\\*.*"},
        {"\\t\\file.exe", "\\T\\FILE.EXE"},
        {"\\T\\*.EXE", "\\T\\*.EXE"},
        {"\\T\\*.XYZ", "\\T\\*.XYZ\\*.*"},
        {"\\T\\NOSUCH", "\\T\\NOSUCH\\*.*"},
        {"", "*.*"},
        {"T", "T\\*.*"},
        {"\\", "\\*.*"},
        {"/REPAIR", "\\REPAIR"},
        {w75, w75 + "\\*.*"},
        {w76, ""},
        {w75 + "\\", w75 + "\\*.*"},
        {w76 + "\\", ""},
        {std::string(80, 'A'), ""},
    };
    for (auto& c : cases) {
        char ScanPath[MAXPATH];
        int ok = BuildScanMask(c.word.c_str(), ScanPath);
        if (c.mask.empty()) {
            EXPECT_EQ(ok, 0) << c.word;
            continue;
        }
        EXPECT_EQ(ok, 1) << c.word;
        EXPECT_EQ(ScanPath, c.mask) << c.word;
    }
}

TEST_F(Fake, CleanTreeTranscript) {
    fake_write("/T/A.EXE", zwtest::MinimalPE());
    fake_write("/T/README.TXT", Bytes(10, 'x'));
    auto r = RunMain({"\\T"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning : End of Scan\n" + Report(1, 0) + kTail);
    auto rr = RunMain({"\\T", "/REPAIR"});
    EXPECT_EQ(rr.screen, std::string(kBanner) + "Scanning : End of Scan\n" + Report(1, 0, 0) + kTail);
}

TEST_F(Fake, FilesFirstThenEachSubdirectoryToTheBottom) {
    for (const char* p :
         {"/T/B.EXE", "/T/A.EXE", "/T/SUB1/C.EXE", "/T/SUB1/DEEP/D.EXE", "/T/SUB2/E.EXE", "/T/Z.EXE", "/T/SUB1/B.EXE"})
        fake_write(p, zwtest::MinimalPE());
    auto r = RunMain({"\\t"});
    EXPECT_EQ(r.opened, (std::vector<std::string>{"\\T\\A.EXE", "\\T\\B.EXE", "\\T\\Z.EXE", "\\T\\SUB1\\B.EXE",
                                                  "\\T\\SUB1\\C.EXE", "\\T\\SUB1\\DEEP\\D.EXE", "\\T\\SUB2\\E.EXE"}));
}

TEST_F(Fake, PatternSelectsMatchingFilesAtEveryLevel) {
    for (const char* p : {"/T/A.DLL", "/T/A.EXE", "/T/SUB/B.DLL", "/T/SUB/B.EXE", "/T/SUB/X/C.DLL"})
        fake_write(p, zwtest::MinimalPE());
    auto r = RunMain({"\\T\\*.DLL"});
    EXPECT_EQ(r.opened, (std::vector<std::string>{"\\T\\A.DLL", "\\T\\SUB\\B.DLL", "\\T\\SUB\\X\\C.DLL"}));
    // A mask naming one file selects it, and its namesakes below.
    auto one = RunMain({"\\T\\SUB\\B.EXE"});
    EXPECT_EQ(one.opened, (std::vector<std::string>{"\\T\\SUB\\B.EXE"}));
}

TEST_F(Fake, ASearchThatFailsLeavesTheMaskOfEveryOtherLevelAsTyped) {
    for (const char* p : {"/T/A.DLL", "/T/S1/B.DLL", "/T/S1/B.EXE", "/T/S1/X/C.EXE", "/T/S2/D.DLL", "/T/S2/D.EXE"})
        fake_write(p, zwtest::MinimalPE());
    // Each search of the walk fails in turn, the file pass's or the
    // directory pass's of any level: whatever follows still takes *.DLL.
    for (int nth = 1; nth <= 16; ++nth) {
        dos_fault(SVC_FIND, nth, false);
        auto r = RunMain({"\\T\\*.DLL"});
        dos_fault_clear();
        for (const std::string& name : r.opened)
            EXPECT_EQ(name.substr(name.size() - 4), ".DLL") << "search " << nth << ": " << r.screen;
    }
}

TEST_F(Fake, HiddenAndSystemEntries) {
    fake_write("/T/HID.EXE", zwtest::MinimalPE(), FA_HIDDEN | FA_ARCH);
    fake_write("/T/SYS.EXE", zwtest::MinimalPE(), FA_SYSTEM | FA_ARCH);
    fake_write("/T/HDIR/IN.EXE", zwtest::MinimalPE());
    fake_write("/T/SDIR/IN.EXE", zwtest::MinimalPE());
    ASSERT_EQ(dos_setattr("\\T\\HDIR", FA_HIDDEN), 0);
    ASSERT_EQ(dos_setattr("\\T\\SDIR", FA_SYSTEM), 0);
    auto r = RunMain({"\\T"});
    EXPECT_EQ(r.opened, (std::vector<std::string>{"\\T\\HID.EXE", "\\T\\SYS.EXE", "\\T\\HDIR\\IN.EXE"}));
}

TEST_F(Fake, SubdirectoryMaskOf67IsEnteredAnd68IsReported) {
    // "T\" + six 8-character directories make 56 characters; the last
    // directory name then decides: 7 characters give a mask of 67.
    std::string base = "/T";
    std::string dosBase = "T";
    for (int i = 0; i < 6; ++i) {
        base += "/DDDDDDD" + std::to_string(i);
        dosBase += "\\DDDDDDD" + std::to_string(i);
    }
    fake_write(base + "/SEVEN77/IN.EXE", zwtest::MinimalPE());
    fake_write(base + "/EIGHT888/IN.EXE", zwtest::MinimalPE());
    auto r = RunMain({"T"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.opened, std::vector<std::string>{dosBase + "\\SEVEN77\\IN.EXE"});
    EXPECT_NE(r.screen.find("\nPath too long, not scanned: " + dosBase + "\\EIGHT888\nScanning : "), std::string::npos)
        << r.screen;
}

TEST_F(Fake, OverlongFirstWordScansNothing) {
    std::string word = "\\" + std::string(79, 'A');
    auto r = RunMain({word});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning :\nPath too long, not scanned: " + word +
                            "\nScanning : End of Scan\n" + Report(0, 0) + kTail);
}

TEST_F(Fake, FileThatCannotBeOpenedIsReportedAndTheWalkGoesOn) {
    fake_write("/T/A.EXE", zwtest::MinimalPE());
    fake_write("/T/B.EXE", zwtest::MinimalPE());
    dos_fault(SVC_OPEN, 1, false);
    auto r = RunMain({"\\T"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.opened.size(), 2u);
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning : \\T\\A.EXE\nError opening \\T\\A.EXE\n" +
                            "Scanning : End of Scan\n" + Report(1, 0) + kTail);
}

TEST_F(Fake, UnreadableDirectoryIsReportedNotTakenForEmpty) {
    fake_write("/T/LOCKED/A.EXE", zwtest::MinimalPE());
    fake_write("/T/OPEN/B.EXE", zwtest::MinimalPE());
    fake_set_unreadable("/T/LOCKED", true);
    auto r = RunMain({"\\T"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.opened, std::vector<std::string>{"\\T\\OPEN\\B.EXE"});
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning :\nError opening \\T\\LOCKED\n" + "Scanning : End of Scan\n" +
                            Report(1, 0) + kTail);
}

TEST_F(Fake, NoHeapForALevelLeavesItOutAndSaysSo) {
    fake_write("/T/A.EXE", zwtest::MinimalPE());
    fake_write("/T/SUB/B.EXE", zwtest::MinimalPE());
    fake_write("/T/TWO/C.EXE", zwtest::MinimalPE());
    dos_fault(SVC_HEAP, 2, false);  // the first subdirectory's block
    auto r = RunMain({"\\T"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.opened, (std::vector<std::string>{"\\T\\A.EXE", "\\T\\TWO\\C.EXE"}));
    EXPECT_NE(r.screen.find("\nError : Insufficient memory\nScanning : "), std::string::npos) << r.screen;
}

// A directory too large for the memory at hand: that level is said to be
// left out, and the walk goes on with the next.
TEST_F(Fake, NoMemoryToListALevelLeavesItOutAndSaysSo) {
    fake_write("/T/A.EXE", zwtest::MinimalPE());
    fake_write("/T/SUB/B.EXE", zwtest::MinimalPE());
    fake_write("/T/TWO/C.EXE", zwtest::MinimalPE());
    dos_fault(SVC_LIST, 3, false);  // the root, T, then the first subdirectory
    auto r = RunMain({"\\T"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.opened, (std::vector<std::string>{"\\T\\A.EXE", "\\T\\TWO\\C.EXE"}));
    EXPECT_NE(r.screen.find("\nError : Insufficient memory\nScanning : "), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("Error opening"), std::string::npos) << r.screen;
}

TEST_F(Fake, PathThatNamesNothingIsReportedNotTakenForClean) {
    for (const char* word : {"\\NOWHERE", "C:\\WINDOWS", "nowhere/a.exe"}) {
        auto r = RunMain({word});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning :\nError opening " + zwtest::Shown(word) +
                                "\nScanning : End of Scan\n" + Report(0, 0) + kTail)
            << word;
    }
}

// ---- the progress line ----------------------------------------------------

TEST(ProgressLine, OverwritesInPlaceAndReopensBelowAMessage) {
    con_open_capture(CON_PLAIN, 80);
    auto Run = std::make_unique<RUN>();
    con_printf("\nScanning : ");
    Run->cy = con_wherey();
    std::string longName = "\\" + std::string(70, 'L');
    DisplayFileName(Run.get(), longName.c_str());
    DisplayFileName(Run.get(), "\\SHORT.EXE");
    DisplayError(Run.get(), "\\BAD.EXE", 1);
    EXPECT_EQ(Run->PrintScanning, 1);
    DisplayFileName(Run.get(), "\\NEXT.EXE");
    EXPECT_EQ(Run->PrintScanning, 0);
    DisplayVirName(Run.get(), "W95.MTX");
    con_printf("  Removed");
    DisplayFileName(Run.get(), "End of Scan");
    con_finish();
    EXPECT_EQ(con_take_captured(),
              "\nScanning : \\SHORT.EXE\nError opening \\BAD.EXE\nScanning : \\NEXT.EXE\n"
              "Found strain of W95.MTX !   Removed\nScanning : End of Scan\n");
}

TEST(ProgressLine, NameIsCutTo67ColumnsButErrorsShowItWhole) {
    con_open_capture(CON_PLAIN, 80);
    auto Run = std::make_unique<RUN>();
    con_printf("\nScanning : ");
    Run->cy = con_wherey();
    std::string name = "\\" + std::string(75, 'N');
    DisplayFileName(Run.get(), name.c_str());
    DisplayError(Run.get(), name.c_str(), 1);
    con_finish();
    EXPECT_EQ(con_take_captured(), "\nScanning : " + name.substr(0, 67) + "\nError opening " + name + "\n");
}

TEST(ProgressLine, TerminalDrawsEveryNameAtColumn12OfItsRow) {
    con_open_capture(CON_TERMINAL, 80);
    auto Run = std::make_unique<RUN>();
    con_printf("\nScanning : ");
    Run->cy = con_wherey();
    DisplayFileName(Run.get(), "\\A.EXE");
    DisplayFileName(Run.get(), "\\B.EXE");
    con_finish();
    std::string out = con_take_captured();
    size_t a = out.find("\\A.EXE"), b = out.find("\\B.EXE");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_EQ(out.find('\n', a), std::string::npos);  // both on the one row
}

// A terminal that draws the progress line only when it must ends with the
// same screen as one that draws every name: each line that stays on the
// screen (an error, a verdict and its outcome, a path too long, the end)
// first gets the name it belongs to. The names between them are skipped.
TEST_F(Fake, ThrottledProgressLineEndsWithTheSameScreen) {
    zwtest::Decryptor d;
    d.start = 300;
    auto tree = [&] {
        for (int i = 0; i < 40; ++i) fake_write("/T/C" + std::to_string(i) + ".EXE", zwtest::MinimalPE());
        fake_write("/T/M/HOST.EXE", zwtest::InfectedHost(d));
        for (int i = 0; i < 40; ++i) fake_write("/T/M/D" + std::to_string(i) + ".TXT", Bytes(64, 'x'));
        fake_write("/T/AAAAAAA1/AAAAAAA2/AAAAAAA3/AAAAAAA4/AAAAAAA5/AAAAAAA6/EIGHT888/IN.EXE", zwtest::MinimalPE());
        fake_write("/T/Z/LAST.EXE", zwtest::MinimalPE());
    };
    struct Case {
        std::vector<std::string> words;
        int width;
    };
    for (const Case& c : std::vector<Case>{{{"\\T"}, 80}, {{"\\T", "/REPAIR"}, 80}, {{"\\T"}, 30}}) {
        dos_use_fake();
        tree();
        dos_fault(SVC_OPEN, 7, false);
        auto plain = RunMain(c.words);
        ASSERT_NE(plain.screen.find("\nError opening "), std::string::npos) << plain.screen;
        ASSERT_NE(plain.screen.find("\nFound strain of W95.MTX !"), std::string::npos) << plain.screen;
        ASSERT_NE(plain.screen.find("\nPath too long"), std::string::npos) << plain.screen;
        std::vector<std::vector<std::string>> screens;
        std::vector<std::string> raws;
        for (long long ms : {0LL, 1000000000LL}) {
            dos_use_fake();
            tree();
            dos_fault(SVC_OPEN, 7, false);
            auto term = RunMain(c.words, CON_TERMINAL, c.width, ms);
            EXPECT_EQ(term.status, plain.status);
            zwtest::TermScreen screen(c.width);
            screen.Feed(term.screen);
            EXPECT_EQ(screen.faults, "") << ms;
            screens.push_back(screen.Rows());
            raws.push_back(term.screen);
        }
        EXPECT_EQ(screens[1], screens[0]) << raws[1];
        EXPECT_EQ(screens[0], zwtest::WrappedRows(plain.screen, c.width));
        // Drawn unthrottled, skipped throttled: a clean name in the middle.
        EXPECT_NE(raws[0].find("C17.EXE"), std::string::npos);
        EXPECT_EQ(raws[1].find("C17.EXE"), std::string::npos);
        EXPECT_LT(raws[1].size(), raws[0].size() / 2);
    }
}

TEST_F(Fake, OnATerminalLinesWrapAndTheProgressLineIsCut) {
    // The file's open fails: its whole name (69 characters) stands in the
    // error line; the infected host brings the hint at the end.
    const char* deep = "/T/AAAAAAA1/AAAAAAA2/AAAAAAA3/AAAAAAA4/AAAAAAA5/AAAAAAA6/LONGNAME.EXE";
    fake_write(deep, zwtest::MinimalPE());
    zwtest::Decryptor d;
    d.start = 300;
    fake_write("/T/ZZZ/HOST.EXE", zwtest::InfectedHost(d));
    dos_fault(SVC_OPEN, 1, false);
    auto plain = RunMain({"\\T"});
    std::string shown = "\\T\\AAAAAAA1\\AAAAAAA2\\AAAAAAA3\\AAAAAAA4\\AAAAAAA5\\AAAAAAA6\\LONGNAME.EXE";
    ASSERT_NE(plain.screen.find("\nError opening " + shown + "\n"), std::string::npos) << plain.screen;
    ASSERT_NE(plain.screen.find("\nYour system is infected please use /REPAIR to remove the virus.\n"),
              std::string::npos);
    for (int width : {40, 80, 30, 11}) {
        dos_fault(SVC_OPEN, 1, false);
        auto term = RunMain({"\\T"}, CON_TERMINAL, width);
        EXPECT_EQ(term.status, plain.status);
        zwtest::TermScreen screen(width);
        screen.Feed(term.screen);
        EXPECT_EQ(screen.faults, "") << width;
        EXPECT_EQ(screen.Rows(), zwtest::WrappedRows(plain.screen, width)) << width << "\n" << term.screen;
    }
}

}  // namespace
