// The driver, the console operations and the walk, run in this process on
// the fake drive.

#include <gtest/gtest.h>

#include <algorithm>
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

// Every tab here directly follows a newline; UsageScreen relies on that, so a tab added in
// mid-line would need real tab-stop arithmetic there.
const char* const kUsage =
    "\n\tUsage : ZAPWORM <Path> [/repair]\n\n\tThis utility detects and removes W95.MTX\n"
    "\tvirus in your system. Boot with a clean DOS bootable\n"
    "\tdisk and use this program to remove the viruses.\n\n";

// The usage text as the plain screen shows it: tabs as blanks to column 9.
std::string UsageScreen() {
    // Each tab becomes a fixed eight blanks. That equals a move to column 9 only because the tab
    // is met at column 1.
    std::string out;
    for (const char* p = kUsage; *p; ++p) {
        if (*p == '\t')
            out += "        ";
        else
            out += *p;
    }
    return out;
}

// Fixture for the tests that touch the drive: each one starts by switching to the fake drive, and
// ends by disarming faults, so that a fault that was armed but not reached cannot fire in a later
// test. Tests declared with plain TEST use only the command line or the console.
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
    // Help wins over a path and over /repair, wherever it stands among the words, and having no
    // words at all counts as asking for help.
    for (auto words : std::vector<std::vector<std::string>>{
             {}, {"/?"}, {"\\T", "/repair", "/?"}, {"/?", "\\T"}, {"--help"}, {"\\T", "-h"}}) {
        auto r = RunMain(words);
        EXPECT_EQ(r.status, 0);
        // The usage text opens with its own newline, so the last character of the banner is
        // dropped before the two are joined.
        EXPECT_EQ(r.screen, std::string(kBanner).substr(0, std::strlen(kBanner) - 1) + UsageScreen());
        // An empty list shows that the run stopped at the help text, even where \T was given as
        // well.
        EXPECT_TRUE(r.opened.empty());
    }
}

TEST_F(Fake, VersionIsOneLine) {
    auto r = RunMain({"--version"});
    EXPECT_EQ(r.status, 0);
    // No banner comes before the version. ZW_VERSION has to be a string literal, as it is joined
    // to its neighbours at compile time.
    EXPECT_EQ(r.screen, "ZAPWORM " ZW_VERSION "\n");
}

TEST_F(Fake, ScanMaskFromTheFirstWord) {
    // The masks depend on what exists: "\T\*.EXE" matches FILE.EXE and stays a pattern, while
    // "\T\*.XYZ" matches nothing and is taken as a directory name, getting "\*.*" added. In the
    // same way "\T\FILE.EXE" stays whole because it names a file.
    fake_write("/T/FILE.EXE", zwtest::MinimalPE());
    fake_write("/T/SUB/X.DLL", zwtest::MinimalPE());
    // With this file present, a first word that looks like the switch still resolves to a file
    // name.
    fake_write("/REPAIR", Bytes{1});
    // These two stand on either side of the limit. 75 characters plus the four of "\*.*" make 79,
    // or 80 with the terminator, which fits; 76 make 81 and do not. A backslash already at the end
    // is not doubled, so w75 with one still gives 79.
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
        // For a word that does not fit only the return value is checked, as the buffer then holds
        // no agreed result.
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
    // A.EXE was drawn on the progress line but "End of Scan" has overwritten it, so a clean file
    // leaves no trace. The count is 1 because README.TXT is not counted.
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning : End of Scan\n" + Report(1, 0) + kTail);
    auto rr = RunMain({"\\T", "/REPAIR"});
    EXPECT_EQ(rr.screen, std::string(kBanner) + "Scanning : End of Scan\n" + Report(1, 0, 0) + kTail);
}

TEST_F(Fake, FilesFirstThenEachSubdirectoryToTheBottom) {
    // The files are written out of order on purpose, so the expected order cannot come from the
    // order of creation. SUB1 is finished, DEEP included, before SUB2 is entered.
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
    // The pattern filters files only: SUB and X do not match *.DLL, yet both are entered.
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
    // The directories exist only through the files written below them, so their attributes can be
    // set only after those writes.
    ASSERT_EQ(dos_setattr("\\T\\HDIR", FA_HIDDEN), 0);
    ASSERT_EQ(dos_setattr("\\T\\SDIR", FA_SYSTEM), 0);
    auto r = RunMain({"\\T"});
    // Files are opened whether hidden or system. Among directories the hidden one is entered, but
    // the system one is left out with its contents.
    EXPECT_EQ(r.opened, (std::vector<std::string>{"\\T\\HID.EXE", "\\T\\SYS.EXE", "\\T\\HDIR\\IN.EXE"}));
}

TEST_F(Fake, SubdirectoryMaskOf67IsEnteredAnd68IsReported) {
    // "T\" + six 8-character directories make 56 characters; the last
    // directory name then decides: 7 characters give a mask of 67.
    std::string base = "/T";
    std::string dosBase = "T";
    // Seven D's and a digit give eight characters. With its backslash each level adds nine, and 2
    // + 6 * 9 = 56 counts the closing backslash too.
    for (int i = 0; i < 6; ++i) {
        base += "/DDDDDDD" + std::to_string(i);
        dosBase += "\\DDDDDDD" + std::to_string(i);
    }
    fake_write(base + "/SEVEN77/IN.EXE", zwtest::MinimalPE());
    fake_write(base + "/EIGHT888/IN.EXE", zwtest::MinimalPE());
    auto r = RunMain({"T"});
    // One directory left out is enough for status 2, even though its neighbour was scanned: 56 + 8
    // + 4 = 68 is one over the limit.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.opened, std::vector<std::string>{dosBase + "\\SEVEN77\\IN.EXE"});
    EXPECT_NE(r.screen.find("\nPath too long, not scanned: " + dosBase + "\\EIGHT888\nScanning : "), std::string::npos)
        << r.screen;
}

TEST_F(Fake, OverlongFirstWordScansNothing) {
    // The word is 80 characters long, so BuildScanMask has no room for it and the walk never
    // starts. The report still follows, with zero counts.
    std::string word = "\\" + std::string(79, 'A');
    auto r = RunMain({word});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning :\nPath too long, not scanned: " + word +
                            "\nScanning : End of Scan\n" + Report(0, 0) + kTail);
}

TEST_F(Fake, FileThatCannotBeOpenedIsReportedAndTheWalkGoesOn) {
    fake_write("/T/A.EXE", zwtest::MinimalPE());
    fake_write("/T/B.EXE", zwtest::MinimalPE());
    // The fault strikes the first open, that of A.EXE, and no later one, so B.EXE opens and is the
    // one file counted.
    dos_fault(SVC_OPEN, 1, false);
    auto r = RunMain({"\\T"});
    EXPECT_EQ(r.status, 2);
    // The list records attempts, so the failed open of A.EXE is in it too.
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
    // No file was opened before LOCKED was reached, so the progress line is still without a name
    // when the error closes it. The error names the directory itself, without the mask.
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning :\nError opening \\T\\LOCKED\n" + "Scanning : End of Scan\n" +
                            Report(1, 0) + kTail);
}

TEST_F(Fake, NoHeapForALevelLeavesItOutAndSaysSo) {
    fake_write("/T/A.EXE", zwtest::MinimalPE());
    fake_write("/T/SUB/B.EXE", zwtest::MinimalPE());
    fake_write("/T/TWO/C.EXE", zwtest::MinimalPE());
    // The first block goes to \T itself, so the second request is the one for SUB. TWO comes after
    // it and gets its memory, which shows that one failed level does not end the walk.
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
    // Running out of memory while listing must not be mistaken for an unreadable directory, which
    // would be reported with this text.
    EXPECT_EQ(r.screen.find("Error opening"), std::string::npos) << r.screen;
}

TEST_F(Fake, PathThatNamesNothingIsReportedNotTakenForClean) {
    // An absolute path, one with a drive letter and a relative one with a forward slash. Status 2
    // keeps a mistyped path from looking like a clean scan of zero files.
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
    // The tree is built afresh for every run, because a run with /REPAIR may change the infected
    // host and the next run has to start from the same drive.
    auto tree = [&] {
        for (int i = 0; i < 40; ++i) fake_write("/T/C" + std::to_string(i) + ".EXE", zwtest::MinimalPE());
        fake_write("/T/M/HOST.EXE", zwtest::InfectedHost(d));
        for (int i = 0; i < 40; ++i) fake_write("/T/M/D" + std::to_string(i) + ".TXT", Bytes(64, 'x'));
        // The mask for EIGHT888 would have 3 + 6 * 9 + 8 + 4 = 69 characters, over the limit of
        // 67, which brings the "Path too long" line.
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
        // Files of \T come before its subdirectories, so the seventh open falls among the forty C
        // files and the error line has clean names on both sides.
        dos_fault(SVC_OPEN, 7, false);
        auto plain = RunMain(c.words);
        // These three guard the comparison below: without an error, a verdict and a path too long
        // on the plain screen, equal screens would prove little.
        ASSERT_NE(plain.screen.find("\nError opening "), std::string::npos) << plain.screen;
        ASSERT_NE(plain.screen.find("\nFound strain of W95.MTX !"), std::string::npos) << plain.screen;
        ASSERT_NE(plain.screen.find("\nPath too long"), std::string::npos) << plain.screen;
        std::vector<std::vector<std::string>> screens;
        std::vector<std::string> raws;
        // With 0 every name is drawn. The second value is so large that time alone never brings a
        // redraw, leaving only the names that a lasting line needs.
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
        // The plain run serves as the reference: its text, wrapped at the width, must give the
        // very rows that the terminal run leaves.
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
    // Its directory's mask has 56 + 4 = 60 characters, so the walk enters it, although the full
    // file name is longer than the 67 columns of the progress line.
    fake_write(deep, zwtest::MinimalPE());
    zwtest::Decryptor d;
    d.start = 300;
    fake_write("/T/ZZZ/HOST.EXE", zwtest::InfectedHost(d));
    // \T holds no files of its own and AAAAAAA1 comes before ZZZ, so the first open is that of
    // LONGNAME.EXE.
    dos_fault(SVC_OPEN, 1, false);
    auto plain = RunMain({"\\T"});
    std::string shown = "\\T\\AAAAAAA1\\AAAAAAA2\\AAAAAAA3\\AAAAAAA4\\AAAAAAA5\\AAAAAAA6\\LONGNAME.EXE";
    ASSERT_NE(plain.screen.find("\nError opening " + shown + "\n"), std::string::npos) << plain.screen;
    ASSERT_NE(plain.screen.find("\nYour system is infected please use /REPAIR to remove the virus.\n"),
              std::string::npos);
    // At 40 and 30 columns the long error line wraps. At 11 the heading "Scanning : " fills the
    // whole row and leaves no column for a name.
    for (int width : {40, 80, 30, 11}) {
        // The fault is used up by one run, so it is armed again for each width; otherwise the
        // error line would be missing from the later screens.
        dos_fault(SVC_OPEN, 1, false);
        auto term = RunMain({"\\T"}, CON_TERMINAL, width);
        EXPECT_EQ(term.status, plain.status);
        zwtest::TermScreen screen(width);
        screen.Feed(term.screen);
        EXPECT_EQ(screen.faults, "") << width;
        EXPECT_EQ(screen.Rows(), zwtest::WrappedRows(plain.screen, width)) << width << "\n" << term.screen;
    }
}

// The typed path's every kind, as the whole run takes it: scanned, or the
// one line that says why not. Names of 78 and 79 characters sit at the
// edge of the mask's room ("\*.*" after a directory's name).
TEST_F(Fake, TypedPathOfEveryKindIsScannedOrSaysWhyNot) {
    // A directory of 57 characters, and names below it of 75 to 80.
    std::string dir = "\\LL";
    for (int i = 0; i < 6; ++i) dir += "\\DDDDDDD" + std::to_string(i);
    ASSERT_EQ(dir.size(), 57u);
    const std::string e = dir + "\\" + std::string(8, 'E') + "\\";
    const std::string w78 = e + std::string(8, 'F') + ".EX", w79 = e + std::string(8, 'F') + ".EXE";
    const std::string d75 = e + std::string(8, 'G'), d76 = e + std::string(7, 'G') + ".D";
    const std::string d78 = e + std::string(8, 'G') + ".DI", w80 = e + std::string(8, 'F') + ".EXEX";
    ASSERT_EQ(w78.size(), 78u);
    ASSERT_EQ(d75.size(), 75u);
    ASSERT_EQ(d76.size(), 76u);
    auto Host = [](std::string s) {
        std::replace(s.begin(), s.end(), '\\', '/');
        return s;
    };
    // A fresh drive for each run, as each run of the program gets.
    auto Tree = [&] {
        dos_use_fake();
        fake_write("/T/A.EXE", zwtest::MinimalPE());
        fake_write("/T/SUB/B.EXE", zwtest::MinimalPE());
        fake_mkspecial("/T/PIPE");
        fake_write("/LOCKED/C.EXE", zwtest::MinimalPE());
        fake_set_unreadable("/LOCKED", true);
        fake_write("/L2/IN/D.EXE", zwtest::MinimalPE());
        fake_set_unreadable("/L2/IN", true);
        fake_write(Host(w78), zwtest::MinimalPE());
        fake_write(Host(w79), zwtest::MinimalPE());
        for (const std::string& d : {d75, d76, d78}) fake_write(Host(d) + "/H.EXE", zwtest::MinimalPE());
    };
    struct Case {
        std::string word;
        int status;
        long scanned;
        std::string line;  // what is said of the path or met on its walk; empty: nothing
    } cases[] = {
        {"\\T", 0, 2, ""},
        {"\\t\\", 0, 2, ""},
        {"\\T\\.", 0, 2, ""},
        {"\\T\\SUB\\..", 0, 2, ""},
        {"\\T\\A.EXE", 0, 1, ""},
        {"/t/a.exe", 0, 1, ""},
        {"\\T\\A.EXE\\", 2, 0, "Error opening \\T\\A.EXE\\"},
        {"\\T\\A.EXE\\X", 2, 0, "Error opening \\T\\A.EXE\\X"},
        {"\\T\\*.EXE", 0, 2, ""},
        {"\\T\\*.XYZ", 2, 0, "Error opening \\T\\*.XYZ"},
        {"\\T\\S*\\B.EXE", 2, 0, "Error opening \\T\\S*\\B.EXE"},
        {"\\T\\PIPE", 2, 0, "Error opening \\T\\PIPE"},
        {"\\T\\NOSUCH", 2, 0, "Error opening \\T\\NOSUCH"},
        {"\\NOSUCH\\A.EXE", 2, 0, "Error opening \\NOSUCH\\A.EXE"},
        {"\\T\\nosuch\\", 2, 0, "Error opening \\T\\NOSUCH\\"},
        {"\\LOCKED", 2, 0, "Error opening \\LOCKED"},
        {"\\LOCKED\\", 2, 0, "Error opening \\LOCKED"},
        {"\\LOCKED\\C.EXE", 2, 0, "Error opening \\LOCKED\\C.EXE"},
        {"\\L2\\IN", 2, 0, "Error opening \\L2\\IN"},
        {"\\L2\\IN\\D.EXE", 2, 0, "Error opening \\L2\\IN\\D.EXE"},
        {"C:", 2, 0, "Error opening C:"},
        {"C:\\", 2, 0, "Error opening C:\\"},
        // The whole drive: its every level that cannot be entered is said.
        {"", 2, 2, "Error opening L2\\IN\nPath too long, not scanned: " + e.substr(1, 65) + "\nError opening LOCKED"},
        {"\\", 2, 2,
         "Error opening \\L2\\IN\nPath too long, not scanned: " + e.substr(0, 66) + "\nError opening \\LOCKED"},
        // A file of 78 or 79 characters fits the mask; its directory is
        // too long for the walk.
        {w78, 2, 0, "Path too long, not scanned: " + w78},
        {w79, 2, 0, "Path too long, not scanned: " + w79},
        // A directory of 75 fits its mask, but not the walk; of 76 and
        // more, not the mask.
        {d75, 2, 0, "Path too long, not scanned: " + d75 + "\\*.*"},
        {d76, 2, 0, "Path too long, not scanned: " + d76},
        {d78, 2, 0, "Path too long, not scanned: " + d78},
        {e + "NNNNNNNN.NO", 2, 0, "Path too long, not scanned: " + e + "NNNNNNNN.NO"},
        {w80, 2, 0, "Path too long, not scanned: " + w80},
        {"\\" + std::string(100, 'Q'), 2, 0, "Path too long, not scanned: \\" + std::string(100, 'Q')},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.word);
        Tree();
        auto r = RunMain({c.word});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.screen, std::string(kBanner) + (c.line.empty() ? "" : "Scanning :\n" + c.line + "\n") +
                                "Scanning : End of Scan\n" + Report(c.scanned, 0) + kTail);
    }
    // No memory to list a directory while the path is resolved, for that
    // once or from then on: the path is said to be left out, whatever it
    // names, and nothing is scanned in its place.
    for (const bool fromThenOn : {true, false})
        for (const char* word :
             {"\\T", "\\T\\SUB\\", "\\T\\SUB\\B.EXE", "\\T\\*.EXE", "\\T\\NOSUCH", "", "\\LOCKED\\C.EXE"}) {
            SCOPED_TRACE(std::string(word) + (fromThenOn ? ", from then on" : ", once"));
            Tree();
            dos_fault(SVC_LIST, 1, fromThenOn);
            auto r = RunMain({word});
            dos_fault_clear();
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.screen, std::string(kBanner) +
                                    "Scanning :\nError : Insufficient memory\nScanning : End of Scan\n" + Report(0, 0) +
                                    kTail);
            EXPECT_TRUE(r.opened.empty());
        }
}

}  // namespace
