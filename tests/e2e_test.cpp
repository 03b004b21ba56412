// The real binary on real trees: whole transcripts, exit statuses, and what
// a terminal is sent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/screen.h"
#include "tests/support/testutil.h"

using zwtest::Binary;
using zwtest::Bytes;
using zwtest::kBanner;
using zwtest::kTail;
using zwtest::Report;
using zwtest::Shown;

using zwtest::RunPty;
using zwtest::TempDir;

namespace {

// Starts the scanner binary as a child process on temporary directory trees and checks its
// transcript, exit status and effect on the files. Each test builds its tree, runs the binary with
// captured output or on a pseudo-terminal, and compares the result with text put together from the
// banner, the report and the tail. Status 0 stands for a clean run, 1 for an infection found, and
// 2 for a scan left incomplete or output that could not be written. Repair changes the tree, so
// tests that compare runs depend on their order or work on separate copies.
std::string Clean(long scanned = 0) { return "Scanning : End of Scan\n" + Report(scanned, 0) + kTail; }

// Where each of the names first appears in raw terminal output; -1 if never.
std::vector<long> Positions(const std::string& out, const std::vector<std::string>& names) {
    std::vector<long> at;
    for (auto& n : names) {
        size_t p = out.find(n);
        // npos becomes an explicit -1, so callers can test for a missing name with a signed
        // comparison. Each result keeps the index of its name.
        at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
    }
    return at;
}

TEST(EndToEnd, UsageTextWithStatusZero) {
    // The second word list puts /? after a path and a switch: the usage text must still win over
    // scanning and repairing.
    for (auto words : std::vector<std::vector<std::string>>{{"/?"}, {"/tmp", "/REPAIR", "/?"}}) {
        std::vector<std::string> argv{Binary()};
        argv.insert(argv.end(), words.begin(), words.end());
        auto r = zwtest::Run(argv);
        EXPECT_EQ(r.status, 0);
        // The banner's last character is left out of the comparison, so the usage text may go on
        // in its own way from there.
        EXPECT_EQ(r.out.substr(0, std::string(kBanner).size() - 1),
                  std::string(kBanner).substr(0, std::string(kBanner).size() - 1));
        EXPECT_NE(r.out.find("        Usage : ZAPWORM <Path> [/repair]\n"), std::string::npos);
        EXPECT_EQ(r.out.find("Scanning"), std::string::npos);
        EXPECT_TRUE(r.err.empty());
    }
}

// Under a low limit on open descriptors the whole tree is still scanned:
// the drive keeps no more directories open than the limit leaves room for,
// and closes idle ones when an open runs short. The deepest path here holds
// nine open searches at once.
TEST(EndToEnd, LowDescriptorLimitStillScansTheWholeTree) {
    TempDir t;
    long files = 0;
    // Writing and counting happen together, so the expected total follows the tree: 1 + 4 * (1 + 6
    // * 2) = 53 files.
    auto pe = [&](const std::string& rel) {
        zwtest::WriteFile(t / rel, zwtest::MinimalPE());
        ++files;
    };
    pe("w/TOP.EXE");
    for (int d = 0; d < 4; ++d) {
        std::string dir = "w/D" + std::to_string(d);
        pe(dir + "/A.EXE");
        for (int n = 1; n <= 6; ++n) {
            // dir grows with each turn, so N1 to N6 lie inside one another and are not siblings.
            // The nine open searches are w, D0, N1 to N6 and L.
            dir += "/N" + std::to_string(n);
            pe(dir + "/B.EXE");
            pe(dir + "/L/C.EXE");
        }
    }
    for (int limit : {16, 32}) {
        // bash takes the first word after the script as $0 and the rest as $@. The limit is set in
        // the shell and inherited through exec, which also makes the status the binary's own.
        auto r = zwtest::Run(
            {"/bin/bash", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"", Binary(), t / "w"});
        EXPECT_EQ(r.status, 0) << limit << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("Error opening"), std::string::npos) << limit << "\n" << r.out;
        // The leading newline pins the whole number: without it, a count of 153 would also match
        // 53.
        EXPECT_NE(r.out.find("\n" + std::to_string(files) + " files scanned.\n"), std::string::npos) << limit << "\n"
                                                                                                     << r.out;
    }
}

// A directory too large for the memory the run may have: that level is
// said to be left out, the rest of the tree is still scanned, and the run
// ends with its report and status 2, never an abort.
TEST(EndToEnd, LowMemoryLimitLeavesOutALevelAndScansTheRest) {
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test, so under the sanitizer none of the 40000 files is created.
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit a low address-space limit";
#endif
    TempDir t;
    // This program lies beside the large directory. It is the one file the report counts, which
    // proves the scan went on after BIG was given up.
    zwtest::WriteFile(t / "w/OK/A.EXE", zwtest::MinimalPE());
    zwtest::MakeDirs(t / "w/BIG");
    for (int i = 0; i < 40000; ++i) {
        char name[96];
        // The name starts with a slash because it is joined straight onto t.path. At 56 characters
        // and a terminating null it fits the 96 bytes.
        std::snprintf(name, sizeof name, "/w/BIG/a long name that gets an alias, number %06d.txt", i);
        zwtest::WriteFile(t.path + name, Bytes{});
    }
    // bash counts ulimit -v in units of 1024 bytes, so the process gets a little under 8 MiB of
    // address space, its own code and libraries included.
    auto r = zwtest::Run({"/bin/bash", "-c", "ulimit -v 8000 && exec \"$0\" \"$@\"", Binary(), "w"}, false, t.path);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("\nError : Insufficient memory\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1 files scanned.\n0 files were found infected.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(EndToEnd, CleanTreeWithEveryNameOnTheProgressLine) {
    TempDir t;
    zwtest::WriteFile(t / "win/A.EXE", zwtest::MinimalPE());
    zwtest::WriteFile(t / "win/b.dll", zwtest::MinimalPE());
    zwtest::WriteFile(t / "win/DOSPROG.EXE", zwtest::DosOnly());
    zwtest::WriteFile(t / "win/SHORT.EXE", Bytes{'M', 'Z', 1, 2});
    zwtest::WriteFile(t / "win/EMPTY.EXE", Bytes{});
    zwtest::WriteFile(t / "win/Program Files/App/app.exe", zwtest::MinimalPE());
    zwtest::WriteFile(t / "win/SYSTEM/Z.TXT", Bytes(100, 'z'));
    auto r = zwtest::Run({Binary(), t / "win"});
    EXPECT_EQ(r.status, 0);
    // Three of the seven files count as scanned: A.EXE, b.dll and app.exe, the ones with a PE
    // image. The captured transcript names no clean file, so the names need the terminal run
    // below.
    EXPECT_EQ(r.out, std::string(kBanner) + Clean(3));

    auto pty = RunPty({Binary(), t / "win"});
    EXPECT_EQ(pty.status, 0);
    std::string w = Shown(t / "win");
    // The expected names are DOS aliases in upper case, in listing order and not in the order of
    // creation. PROGRA~1 would sort before SHORT.EXE, yet comes after it because subdirectories
    // wait until the files are done.
    auto at = Positions(pty.out, {w + "\\A.EXE", w + "\\B.DLL", w + "\\DOSPROG.EXE", w + "\\EMPTY.EXE",
                                  w + "\\SHORT.EXE", w + "\\PROGRA~1\\APP\\APP.EXE", w + "\\SYSTEM\\Z.TXT"});
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i], 0) << i;
        if (i > 0) { EXPECT_LT(at[i - 1], at[i]) << "files first, then each subdirectory"; }
    }
    // The cursor is hidden while scanning and shown again at the end.
    EXPECT_NE(pty.out.find("\x1b[?25l"), std::string::npos);
    // The sequence is six bytes long, so its last occurrence at size - 6 means that nothing
    // follows it.
    EXPECT_EQ(pty.out.rfind("\x1b[?25h"), pty.out.size() - 6) << "cursor shown last";
}

TEST(EndToEnd, PathsAsAUserTypesThem) {
    TempDir t;
    zwtest::WriteFile(t / "win98/Program Files/x.exe", zwtest::MinimalPE());
    // Every existing component comes by its DOS name, the typed ones too.
    struct Case {
        const char* word;
        const char* shown;
    } cases[] = {
        {"win98/", "WIN98\\PROGRA~1\\X.EXE"},
        {"WIN98", "WIN98\\PROGRA~1\\X.EXE"},
        {"win98\\Program Files", "WIN98\\PROGRA~1\\X.EXE"},
        {"win98/PROGRA~1/", "WIN98\\PROGRA~1\\X.EXE"},
    };
    for (auto& c : cases) {
        // The child starts in t.path, so each word is resolved as a relative path, whatever its
        // case, alias or trailing slash.
        auto pty = RunPty({Binary(), c.word}, 120, t.path);
        EXPECT_EQ(pty.status, 0) << c.word;
        EXPECT_NE(pty.out.find(c.shown), std::string::npos) << c.word << "\n" << pty.out;
    }
    auto slash = RunPty({Binary(), "win98/"}, 120, t.path);
    EXPECT_NE(slash.out.find("WIN98\\PROGRA~1\\X.EXE"), std::string::npos) << "trailing / counts as the backslash";
    // The pattern is two backslashes in a row, which would show if the typed slash were kept and a
    // separator added as well.
    EXPECT_EQ(slash.out.find("WIN98\\\\"), std::string::npos);
}

TEST(EndToEnd, HiddenAndSystemEntries) {
    TempDir t;
    zwtest::WriteFile(t / "w/HID.EXE", zwtest::MinimalPE());
    // 0x22 is hidden (0x02) plus archive (0x20); 0x24 below is system (0x04) plus archive. On a
    // file neither attribute keeps it from being scanned.
    zwtest::SetDosAttrib(t / "w/HID.EXE", 0x22);
    zwtest::WriteFile(t / "w/SYS.EXE", zwtest::MinimalPE());
    zwtest::SetDosAttrib(t / "w/SYS.EXE", 0x24);
    zwtest::WriteFile(t / "w/HDIR/IN1.EXE", zwtest::MinimalPE());
    zwtest::SetDosAttrib(t / "w/HDIR", 0x02);
    zwtest::WriteFile(t / "w/SDIR/IN2.EXE", zwtest::MinimalPE());
    // On directories the two attributes differ: the hidden HDIR is entered, the system SDIR is
    // passed over with all it holds.
    zwtest::SetDosAttrib(t / "w/SDIR", 0x04);
    auto pty = RunPty({Binary(), t / "w"});
    EXPECT_EQ(pty.status, 0);
    for (const char* n : {"HID.EXE", "SYS.EXE", "IN1.EXE"}) EXPECT_NE(pty.out.find(n), std::string::npos) << n;
    EXPECT_EQ(pty.out.find("IN2.EXE"), std::string::npos) << "a system directory is not entered";
}

TEST(EndToEnd, LinksAndSpecialFilesAreNotListedAndNeverBlock) {
    // The link targets live in a second tree that is never passed to the scanner, so their names
    // can reach the output only if a link is followed.
    TempDir t, outside;
    zwtest::WriteFile(outside / "OUT.EXE", zwtest::MinimalPE());
    zwtest::WriteFile(outside / "dir/INOUT.EXE", zwtest::MinimalPE());
    zwtest::WriteFile(t / "w/REAL.EXE", zwtest::MinimalPE());
    ASSERT_EQ(symlink((outside / "OUT.EXE").c_str(), (t / "w/LINK.EXE").c_str()), 0);
    ASSERT_EQ(symlink((outside / "dir").c_str(), (t / "w/LINKDIR").c_str()), 0);
    // From w, \"..\" leads back to the directory that holds w, so following this link would come
    // round to w again.
    ASSERT_EQ(symlink("..", (t / "w/LOOP").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here: a scanner
    // that opened it would hang.
    ASSERT_EQ(mkfifo((t / "w/PIPE.EXE").c_str(), 0644), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (t / "w/SOCK.EXE").c_str());
    // bind is what creates the SOCK.EXE entry in the directory. The socket stays open until the
    // scan is over.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto pty = RunPty({Binary(), t / "w"});
    close(s);
    EXPECT_EQ(pty.status, 0);
    EXPECT_NE(pty.out.find("REAL.EXE"), std::string::npos);
    for (const char* n : {"LINK.EXE", "OUT.EXE", "LINKDIR", "INOUT.EXE", "LOOP", "PIPE.EXE", "SOCK.EXE"})
        EXPECT_EQ(pty.out.find(n), std::string::npos) << n;
    // Named directly, a link is not followed either.
    auto direct = zwtest::Run({Binary(), t / "w/LINK.EXE"});
    // The link's own name may be printed here; what must not appear is the name of its target.
    EXPECT_EQ(direct.out.find("OUT.EXE"), std::string::npos);
}

TEST(EndToEnd, SubdirectoryMaskLimitOf67) {
    TempDir t;
    // "T\" + six 8-character directories + a last one: 7 characters make a
    // mask of 67 (entered), 8 make 68 (reported).
    std::string rel = "T";
    // Each name is seven letters and a digit, so rel comes to 1 + 6 * 9 = 55 characters.
    // \"\\SEVEN77\" makes 63 and \"\\EIGHT888\" 64, and the mask adds 4 to each: 67 and 68.
    for (int i = 0; i < 6; ++i) rel += "/DDDDDDD" + std::to_string(i);
    zwtest::WriteFile(t / (rel + "/SEVEN77/IN.EXE"), zwtest::MinimalPE());
    zwtest::WriteFile(t / (rel + "/EIGHT888/IN.EXE"), zwtest::MinimalPE());
    auto r = zwtest::Run({Binary(), "T"}, false, t.path);
    // Nothing is infected, but a directory was left out, and that alone turns status 0 into 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, std::string(kBanner) + "Scanning :\nPath too long, not scanned: " + Shown(rel) + "\\EIGHT888\n" +
                         Clean(1));
    auto pty = RunPty({Binary(), "T"}, 80, t.path);
    // The whole path is 70 characters. Only its first 67 are looked for, since the progress line
    // is cut to fit the terminal.
    EXPECT_NE(pty.out.find(Shown(rel + "/SEVEN77/IN.EXE").substr(0, 67)), std::string::npos);
}

TEST(EndToEnd, ClosedStandardInputChangesNothing) {
    TempDir t;
    zwtest::WriteFile(t / "w/A.EXE", zwtest::MinimalPE());
    auto r = zwtest::Run({Binary(), t / "w"}, true);
    EXPECT_EQ(r.status, 0);
    // The transcript must be the usual one to the byte, so the scan may not depend on having an
    // input to read.
    EXPECT_EQ(r.out, std::string(kBanner) + Clean(1));
}

TEST(EndToEnd, OnATerminalLinesWrapAndTheProgressLineIsCut) {
    TempDir t;
    // A path too long to scan (a line of 94 characters), a name longer than
    // the progress line holds, and an infected host for the hint at the end.
    std::string rel = "T";
    for (int i = 0; i < 6; ++i) rel += "/DDDDDDD" + std::to_string(i);
    zwtest::WriteFile(t / (rel + "/EIGHT888/IN.EXE"), zwtest::MinimalPE());
    zwtest::Decryptor d;
    d.start = 300;
    zwtest::WriteFile(t / (rel + "/SEVEN77/HOST.EXE"), zwtest::InfectedHost(d));
    zwtest::WriteFile(t / "T/A_VERY_L.EXE", zwtest::MinimalPE());
    // The captured run is the reference: WrappedRows folds its text to each width, and the result
    // must equal the screen that the terminal output draws.
    auto plain = zwtest::Run({Binary(), "T"}, false, t.path);
    // A path was skipped as well, which alone would give 2; an infection found takes precedence.
    EXPECT_EQ(plain.status, 1);
    ASSERT_NE(plain.out.find("\nPath too long, not scanned: " + Shown(rel) + "\\EIGHT888\n"), std::string::npos);
    // Both long lines must be there, or the comparison below would test little wrapping. This one
    // has 63 characters: one row at 80 columns, two at 40, three at 30.
    ASSERT_NE(plain.out.find("\nYour system is infected please use /REPAIR to remove the virus.\n"), std::string::npos);
    for (int width : {40, 80, 30}) {
        auto pty = RunPty({Binary(), "T"}, width, t.path);
        EXPECT_EQ(pty.status, 1);
        zwtest::TermScreen screen(width);
        screen.Feed(pty.out);
        EXPECT_EQ(screen.faults, "") << width;
        EXPECT_EQ(screen.Rows(), zwtest::WrappedRows(plain.out, width)) << width;
        EXPECT_EQ(pty.out.rfind("\x1b[?25h"), pty.out.size() - 6) << "cursor shown last";
    }
}

}  // namespace

namespace {

// One file of each form, and a clean one, in one directory.
void WriteEachForm(const TempDir& t) {
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes clean = zwtest::BuildPe(prog);
    zwtest::WriteFile(t / "T/A.EXE", clean);
    // Both copies start from the clean program's bytes, so BACK.EXE and DROP.EXE differ from A.EXE
    // only by what is planted in them.
    Bytes back = clean, drop = clean;
    zwtest::PlantSignature(back, prog, 0, 64);
    zwtest::PlantSignature(drop, prog, 1, 0);
    zwtest::WriteFile(t / "T/BACK.EXE", back);
    zwtest::WriteFile(t / "T/DROP.EXE", drop);
    zwtest::Decryptor d;
    d.start = 300;
    zwtest::WriteFile(t / "T/HOST.EXE", zwtest::InfectedHost(d));
    Bytes lib = zwtest::BuildPe(zwtest::CleanProgram(0x1000, 0x400));
    // The library carries a tag instead of a signature and is reported as the patch form. With
    // A.EXE clean, a scan of this directory gives five files and four infected.
    zwtest::PlantTag(lib, 300);
    zwtest::WriteFile(t / "T/WSOCK32.DLL", lib);
}

// The tool's own throttle of the progress line, never redrawing until a
// line that stays, and every name drawn: the terminal ends with the same
// screen each way, the screen the plain text shows.
TEST(EndToEnd, ProgressLineAtAnyRateEndsWithTheSameScreen) {
    TempDir t;
    WriteEachForm(t);
    // Six directories, D0 to D5, get 50 files each. Every third file is plain filler and not a
    // program, so names with nothing to scan pass over the progress line too.
    for (int i = 0; i < 300; ++i)
        zwtest::WriteFile(t / ("T/D" + std::to_string(i / 50) + "/F" + std::to_string(i) + ".EXE"),
                          i % 3 ? zwtest::MinimalPE() : Bytes(100, 'd'));
    std::string rel = "T";
    for (int i = 0; i < 6; ++i) rel += "/DDDDDDD" + std::to_string(i);
    zwtest::WriteFile(t / (rel + "/EIGHT888/IN.EXE"), zwtest::MinimalPE());
    for (const char* repair : {"", "/REPAIR"}) {
        TempDir w;
        // cp puts T inside w.path, so the same relative argument works in every copy. Each run
        // needs a fresh one, because /REPAIR deletes and changes files and a second run would
        // print something else.
        ASSERT_EQ(zwtest::Run({"/bin/cp", "-a", t / "T", w.path}).status, 0);
        std::vector<std::string> argv{Binary(), "T"};
        if (*repair) argv.push_back(repair);
        auto plain = zwtest::Run(argv, false, w.path);
        ASSERT_NE(plain.out.find("\nPath too long"), std::string::npos) << plain.out;
        ASSERT_NE(plain.out.find("\nFound strain of W95.MTX.patch !"), std::string::npos) << plain.out;
        // \"0\" draws every name; the large value, over eleven days if taken as milliseconds,
        // outlasts any run; the empty one leaves the tool its own rate.
        for (const char* ms : {"0", "1000000000", ""}) {
            TempDir v;
            ASSERT_EQ(zwtest::Run({"/bin/cp", "-a", t / "T", v.path}).status, 0);
            auto pty = RunPty(argv, 80, v.path, ms);
            EXPECT_EQ(pty.status, plain.status) << repair << ms;
            zwtest::TermScreen screen(80);
            screen.Feed(pty.out);
            EXPECT_EQ(screen.faults, "") << repair << ms;
            EXPECT_EQ(screen.Rows(), zwtest::WrappedRows(plain.out, 80)) << repair << " interval " << ms;
            // A clean name amid others: drawn when every one is, else skipped.
            bool drawn = pty.out.find("F150.EXE") != std::string::npos;
            // F150.EXE is looked for only at the two extremes. At the tool's own rate, whether it
            // is drawn depends on how fast the scan runs.
            if (std::string(ms) == "0") {
                EXPECT_TRUE(drawn);
            } else if (std::string(ms) == "1000000000") {
                EXPECT_FALSE(drawn);
            }
        }
    }
}

TEST(EndToEnd, EachFormIsReportedAndCounted) {
    TempDir t;
    WriteEachForm(t);
    auto r = zwtest::Run({Binary(), "T"}, false, t.path);
    EXPECT_EQ(r.status, 1);
    // A.EXE is among the five files counted but has no line of its own: in captured output only
    // infected files leave a \"Scanning\" line.
    EXPECT_EQ(r.out, std::string(kBanner) +
                         "Scanning : T\\BACK.EXE\nFound strain of W95.MTX.backdoor !\n"
                         "Scanning : T\\DROP.EXE\nFound strain of W95.MTX.dropper !\n"
                         "Scanning : T\\HOST.EXE\nFound strain of W95.MTX !\n"
                         "Scanning : T\\WSOCK32.DLL\nFound strain of W95.MTX.patch !\n"
                         "Scanning : End of Scan\n" +
                         Report(5, 4) + "\nYour system is infected please use /REPAIR to remove the virus.\n" + kTail);
}

}  // namespace

namespace {

// Expected after the report once WSOCK32.DLL has really been deleted; when the deletion fails, the
// notice must be missing.
const char* const kWsockNotice =
    "**** IMPORTANT ******\n"
    "WSOCK32.DLL has been deleted from your system as it was\n"
    "patched by virus code. You will have to copy new WSOCK32.DLL\n"
    "from some clean system to your computers Windows System directory.\n";

// The text begins with a newline, which leaves a blank line between it and the notice before it.
const char* const kPayment =
    "\nZAPWORM is free software, kept up by volunteers.\n"
    "If it has cleaned your files, please consider a voluntary\n"
    "contribution to the ZAPWORM project. How to give is told at\n"
    "https://zapworm.example.org/contribute\n";

TEST(EndToEnd, RepairHandlesEveryFormAndASecondRunIsClean) {
    TempDir t;
    WriteEachForm(t);
    // The switch is typed in lower case here and in upper case elsewhere, so both spellings are
    // covered.
    auto r = zwtest::Run({Binary(), "T", "/repair"}, false, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) +
                         "Scanning : T\\BACK.EXE\nFound strain of W95.MTX.backdoor !   Deleted\n"
                         "Scanning : T\\DROP.EXE\nFound strain of W95.MTX.dropper !   Deleted\n"
                         "Scanning : T\\HOST.EXE\nFound strain of W95.MTX !   Removed\n"
                         "Scanning : T\\WSOCK32.DLL\nFound strain of W95.MTX.patch !   Deleted\n"
                         "Scanning : End of Scan\n" +
                         Report(5, 4, 1) + kWsockNotice + kPayment + kTail);
    auto again = zwtest::Run({Binary(), "T"}, false, t.path);
    EXPECT_EQ(again.status, 0);
    // Three of the five files were deleted, which leaves A.EXE and the repaired HOST.EXE: two
    // scanned, none infected.
    EXPECT_EQ(again.out, std::string(kBanner) + "Scanning : End of Scan\n" + Report(2, 0) + kTail);
}

TEST(EndToEnd, DemoTreeRepairQuarantinesWhatItCannotRepair) {
    TempDir t;
    zwtest::WriteDemoTree(t / "D");
    // A scan without the switch comes first and must leave the tree as it was, or the repair run
    // would not find its 10 files and 5 infections.
    auto scan = zwtest::Run({Binary(), "D"}, false, t.path);
    EXPECT_EQ(scan.status, 1);
    auto r = zwtest::Run({Binary(), "D", "/REPAIR"}, false, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Scanning : D\\GAMES\\PINBALL.EXE\nFound strain of W95.MTX !   Renamed to PINBALL.VXE\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Found strain of W95.MTX !   Removed\n"), std::string::npos);
    EXPECT_NE(r.out.find(Report(10, 5, 1) + kWsockNotice + kPayment), std::string::npos) << r.out;
    // A quarantined program is still infected, and a later scan says so.
    auto again = zwtest::Run({Binary(), "D"}, false, t.path);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("Scanning : D\\GAMES\\PINBALL.VXE\nFound strain of W95.MTX !\n"), std::string::npos)
        << again.out;
    // Three fewer files than the 10 before, and the one infection left is the renamed PINBALL.VXE.
    // Quarantine changes the name, not the content.
    EXPECT_NE(again.out.find(Report(7, 1)), std::string::npos) << again.out;
}

TEST(EndToEnd, ReadOnlyLibraryIsNotReportedDeleted) {
    TempDir t;
    Bytes lib = zwtest::BuildPe(zwtest::CleanProgram(0x1000, 0x400));
    zwtest::PlantTag(lib, 300);
    zwtest::WriteFile(t / "T/WSOCK32.DLL", lib);
    // Only the file is read-only, its directory stays writable. POSIX would let unlink remove it,
    // so the refusal has to come from the tool.
    chmod((t / "T/WSOCK32.DLL").c_str(), 0444);
    auto r = zwtest::Run({Binary(), "T", "/REPAIR"}, false, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Found strain of W95.MTX.patch !   Unable to delete\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("IMPORTANT"), std::string::npos);
    Bytes still;
    EXPECT_TRUE(zwtest::ReadFile(t / "T/WSOCK32.DLL", &still));
    // The bytes must match as well: a failed deletion may not leave the library partly changed.
    EXPECT_EQ(still, lib);
}

}  // namespace

namespace {

// Runs the binary with its standard output on fd (the caller's fd stays
// open); standard input and error on /dev/null. The exit status, or 128 +
// the signal.
int RunWithStdout(const std::vector<std::string>& argv, int fd, const std::string& cwd) {
    pid_t pid = fork();
    if (pid == 0) {
        // The redirections, the change of directory and the unset TERM are done after the fork, so
        // the test process keeps its own.
        dup2(fd, 1);
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 2);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process. 126 keeps this failure apart from the statuses the tests expect.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        unsetenv("TERM");
        // The child must end here. If it went on, it would run the rest of the tests as a second
        // test process.
        zwtest::ExecOrExit(argv);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal stays distinct from an ordinary status: SIGPIPE, 13 on Linux, would come
    // out as 141 and not as the expected 2.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A pipe nobody reads: every write to it fails with EPIPE.
struct ClosedPipe {
    ClosedPipe() {
        // The read end is closed before any fork, so no child inherits a reader that would keep
        // the pipe alive.
        if (pipe(fds) == 0) close(fds[0]);
    }
    ~ClosedPipe() { close(fds[1]); }
    // With -1 in both places a failed pipe() leaves no real descriptor behind, and the
    // destructor's close(-1) merely returns an error.
    int fds[2] = {-1, -1};
};

TEST(EndToEnd, OutputThatCannotBeWrittenIsAFailure) {
    TempDir t;
    zwtest::WriteFile(t / "C/A.EXE", zwtest::MinimalPE());
    // Every write to /dev/full fails with ENOSPC, as on a full disk, while opening it succeeds.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // The tree in C is clean, so the 2 in each case comes from the lost output alone. The version
    // and usage texts are held to the same rule.
    struct Case {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"C"}, 2},
        {{"C", "/REPAIR"}, 2},
        {{"--version"}, 2},
        {{"/?"}, 2},
    };
    for (auto& c : cases) {
        std::vector<std::string> argv{Binary()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(RunWithStdout(argv, full, t.path), c.status) << "/dev/full " << c.words[0];
        // A new pipe for each case; its write end is closed when the turn ends.
        ClosedPipe closed;
        EXPECT_EQ(RunWithStdout(argv, closed.fds[1], t.path), c.status) << "closed pipe " << c.words[0];
    }
    close(full);
}

TEST(EndToEnd, RepairGoesOnToTheEndWhenThePipeIsClosed) {
    TempDir t, want;
    WriteEachForm(t);
    WriteEachForm(want);
    // The same forms are repaired once with working output, and the resulting tree is the measure
    // for the run whose output is lost.
    auto done = zwtest::Run({Binary(), "T", "/REPAIR"}, false, want.path);
    ASSERT_EQ(done.status, 1);
    ClosedPipe closed;
    // Found infected stays status 1, whatever became of the output.
    EXPECT_EQ(RunWithStdout({Binary(), "T", "/REPAIR"}, closed.fds[1], t.path), 1);
    for (const char* name : {"A.EXE", "BACK.EXE", "DROP.EXE", "HOST.EXE", "WSOCK32.DLL"}) {
        Bytes got, expected;
        bool there = zwtest::ReadFile(t / (std::string("T/") + name), &got);
        // A file must be missing from both trees or present in both; the next check then compares
        // the contents, so a half-finished repair would show.
        EXPECT_EQ(there, zwtest::ReadFile(want / (std::string("T/") + name), &expected)) << name;
        EXPECT_TRUE(got == expected) << name;
    }
    // The first run's transcript went nowhere, so a second scan confirms that no infection is
    // left.
    auto again = zwtest::Run({Binary(), "T"}, false, t.path);
    EXPECT_EQ(again.status, 0) << again.out;
}

}  // namespace
