// Hostile hosts: links out of the tree, special files, a file swapped for a
// link under the repair, names that carry terminal sequences, directories
// the user may not read, and files that change while the run looks at them.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/dos.h"
#include "platform/term/console.h"
#include "platform/test/fake.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/testutil.h"

using zwtest::Binary;
using zwtest::Bytes;
using zwtest::kBanner;
using zwtest::kTail;
using zwtest::Report;
using zwtest::Shown;
using zwtest::TempDir;

namespace {

Bytes Read(const std::string& path) {
    Bytes b;
    EXPECT_TRUE(zwtest::ReadFile(path, &b)) << path;
    return b;
}

bool IsLink(const std::string& path, const std::string& target) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n >= 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

// What a terminal makes of the bytes the tool sent to a pseudo-terminal,
// and every byte that is not the tool's own drawing.
struct Terminal {
    std::vector<std::string> seen;  // each state a row was in when the cursor left it
    std::string faults;             // empty when every byte is accounted for
};

std::string Trimmed(const std::string& row) {
    size_t end = row.find_last_not_of(' ');
    return end == std::string::npos ? "" : row.substr(0, end + 1);
}

Terminal Emulate(const std::string& raw) {
    // The line discipline turns each LF into CR LF: undo that first, so
    // that what remains is what the tool wrote.
    std::string s;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        s += raw[i];
    }
    Terminal t;
    std::vector<std::string> screen(1);
    size_t x = 1, y = 1;
    auto row = [&]() -> std::string& {
        if (screen.size() < y) screen.resize(y);
        return screen[y - 1];
    };
    auto leave = [&] { t.seen.push_back(Trimmed(row())); };
    auto fault = [&](size_t at, const std::string& what) { t.faults += what + " at " + std::to_string(at) + "; "; };
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            if (s.compare(i + 1, 1, "\n") != 0 && s.compare(i + 1, 2, "\x1b[") != 0) fault(i, "bare CR");
            leave();
            x = 1;
        } else if (c == '\n') {
            leave();
            ++y;
        } else if (c == 0x1b) {
            // The tool's own: CSI n A (up), CSI n G (column), CSI K (erase
            // to the end of the row), CSI ?25l and CSI ?25h (the cursor).
            if (s.compare(i, 6, "\x1b[?25l") == 0 || s.compare(i, 6, "\x1b[?25h") == 0) {
                i += 5;
                continue;
            }
            size_t d = i + 2;
            while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
            bool csi = i + 1 < s.size() && s[i + 1] == '[' && d < s.size();
            bool digits = d > i + 2;
            char fin = csi ? s[d] : 0;
            if (csi && digits && (fin == 'A' || fin == 'G')) {
                size_t n = std::stoul(s.substr(i + 2, d - i - 2));
                leave();
                if (fin == 'A')
                    y = n < y ? y - n : 1;
                else
                    x = n > 0 ? n : 1;
                i = d;
            } else if (csi && !digits && fin == 'K') {
                if (row().size() >= x) row().resize(x - 1);
                i = d;
            } else {
                fault(i, "escape sequence not the tool's own");
            }
        } else if (c < 0x20 || c == 0x7F) {
            fault(i, "control byte " + std::to_string(c));
        } else {
            std::string& r = row();
            if (r.size() < x) r.resize(x, ' ');
            r[x - 1] = static_cast<char>(c);
            ++x;
        }
    }
    for (y = 1; y <= screen.size(); ++y) leave();
    return t;
}

bool Seen(const Terminal& t, const std::string& row) {
    for (auto& s : t.seen)
        if (s == row) return true;
    return false;
}

bool SeenPart(const Terminal& t, const std::string& part) {
    for (auto& s : t.seen)
        if (s.find(part) != std::string::npos) return true;
    return false;
}

// ---- the whole run in this process, on the host drive, with a hook ------

std::function<void(const std::string& path, bool write)> g_onOpen;
void OnOpen(const char* path, bool write) {
    if (g_onOpen) g_onOpen(path, write);
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

zwtest::MainResult RunHooked(const std::vector<std::string>& words,
                             std::function<void(const std::string&, bool)> onOpen) {
    dos_use_host();
    g_onOpen = std::move(onOpen);
    dos_set_open_hook(OnOpen);
    con_open_capture(CON_PLAIN, 80);
    zwtest::MainResult r;
    const RUN_PLAN Plan = zwtest::DosPlan(words);
    RUN Run{};
    RunSetUp(&Run, Plan);
    r.status = RunPlan(&Run, Plan);
    con_finish();
    r.screen = con_take_captured();
    dos_set_open_hook(nullptr);
    g_onOpen = nullptr;
    dos_use_fake();
    return r;
}

zwtest::Decryptor At(uint32_t start) {
    zwtest::Decryptor d;
    d.start = start;
    return d;
}

// ---- links ----------------------------------------------------------------

TEST(HostileTree, RepairNeverFollowsALinkOutOfTheTree) {
    TempDir t, outside;
    zwtest::WriteFile(outside / "INF.EXE", zwtest::InfectedHost(At(100)));
    zwtest::WriteFile(outside / "dir/INF2.EXE", zwtest::InfectedHost(At(300)));
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes back = zwtest::BuildPe(prog);
    zwtest::PlantSignature(back, prog, 0, 10);
    zwtest::WriteFile(outside / "dir/BACK.EXE", back);
    const Bytes inf = Read(outside / "INF.EXE"), inf2 = Read(outside / "dir/INF2.EXE");

    zwtest::WriteFile(t / "T/REAL.EXE", zwtest::MinimalPE());
    zwtest::WriteFile(t / "T/SUB/INNER.EXE", zwtest::MinimalPE());
    struct Link {
        std::string at, target;
    } links[] = {
        {t / "T/LINK.EXE", outside / "INF.EXE"},
        {t / "T/Link To Host.exe", outside / "INF.EXE"},
        {t / "T/LINKDIR", outside / "dir"},
        {t / "T/SUB/LOOP", ".."},
        {t / "T/SUB/SELF", "."},
    };
    for (auto& l : links) ASSERT_EQ(symlink(l.target.c_str(), l.at.c_str()), 0) << l.at;

    auto plain = zwtest::Run({Binary(), "T", "/REPAIR"}, true, t.path);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, std::string(kBanner) + "Scanning : End of Scan\n" + Report(2, 0, 0) + kTail);

    auto pty = zwtest::RunPty({Binary(), "T", "/REPAIR"}, 120, t.path);
    EXPECT_EQ(pty.status, 0);
    Terminal term = Emulate(pty.out);
    EXPECT_EQ(term.faults, "");
    EXPECT_TRUE(Seen(term, "Scanning : T\\SUB\\INNER.EXE"));
    for (const char* name : {"LINK", "LOOP", "SELF", "INF", "BACK", "Found strain"})
        EXPECT_FALSE(SeenPart(term, name)) << name << "\n" << pty.out;

    // Typed as the path, a linked directory names nothing either, and says so.
    auto typed = zwtest::Run({Binary(), "T/LINKDIR", "/REPAIR"}, true, t.path);
    EXPECT_EQ(typed.status, 2);
    EXPECT_EQ(typed.out, std::string(kBanner) + "Scanning :\nError opening T\\LINKDIR\nScanning : End of Scan\n" +
                             Report(0, 0, 0) + kTail);

    EXPECT_EQ(Read(outside / "INF.EXE"), inf);
    EXPECT_EQ(Read(outside / "dir/INF2.EXE"), inf2);
    EXPECT_EQ(Read(outside / "dir/BACK.EXE"), back);
    for (auto& l : links) EXPECT_TRUE(IsLink(l.at, l.target)) << l.at << " is no longer the same link";
}

// ---- special files --------------------------------------------------------

class SpecialFile : public ::testing::TestWithParam<const char*> {};

TEST_P(SpecialFile, IsNotListedAndTheRunDoesNotBlock) {
    std::string kind = GetParam();
    TempDir t;
    zwtest::WriteFile(t / "T/REAL.EXE", zwtest::MinimalPE());
    std::string special = t / "T/SPECIAL.EXE";
    int sock = -1;
    if (kind == "fifo") {
        ASSERT_EQ(mkfifo(special.c_str(), 0666), 0);
    } else if (kind == "socket") {
        sock = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        ASSERT_LT(special.size(), sizeof sa.sun_path);
        std::memcpy(sa.sun_path, special.c_str(), special.size() + 1);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(sock, 1), 0);  // a connect would wait, an open fails
    } else if (mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
    }

    auto pty = zwtest::RunPty({Binary(), "T", "/REPAIR"}, 80, t.path);
    EXPECT_EQ(pty.status, 0);
    Terminal term = Emulate(pty.out);
    EXPECT_EQ(term.faults, "");
    EXPECT_TRUE(Seen(term, "1 files scanned."));
    EXPECT_FALSE(SeenPart(term, "SPECIAL")) << pty.out;
    auto plain = zwtest::Run({Binary(), "T", "/REPAIR"}, true, t.path);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, std::string(kBanner) + "Scanning : End of Scan\n" + Report(1, 0, 0) + kTail);
    // Named on its own it is nothing: no file, no directory.
    auto direct = zwtest::Run({Binary(), "T/SPECIAL.EXE", "/REPAIR"}, true, t.path);
    EXPECT_EQ(direct.status, 2);
    EXPECT_EQ(direct.out, std::string(kBanner) + "Scanning :\nError opening T\\SPECIAL.EXE\nScanning : End of Scan\n" +
                              Report(0, 0, 0) + kTail);
    if (sock >= 0) close(sock);
    struct stat st;
    EXPECT_EQ(lstat(special.c_str(), &st), 0) << "still there";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFile, ::testing::Values("fifo", "socket", "device"));

// ---- a swap after the search ----------------------------------------------

TEST(HostileTree, FileSwappedForALinkWhenTheRepairOpensItStaysOutside) {
    TempDir t, outside;
    const Bytes mine = zwtest::InfectedHost(At(200)), theirs = zwtest::InfectedHost(At(400));
    zwtest::WriteFile(t / "T/HOST.EXE", mine);
    zwtest::WriteFile(outside / "VICTIM.EXE", theirs);
    bool swapped = false;
    auto r = RunHooked({t / "T", "/REPAIR"}, [&](const std::string& path, bool write) {
        if (!write || swapped || !EndsWith(path, "\\T\\HOST.EXE")) return;
        swapped = true;
        unlink((t / "T/HOST.EXE").c_str());
        if (symlink((outside / "VICTIM.EXE").c_str(), (t / "T/HOST.EXE").c_str()) != 0) ADD_FAILURE() << "symlink";
    });
    ASSERT_TRUE(swapped);
    EXPECT_EQ(Read(outside / "VICTIM.EXE"), theirs) << "written through the link";
    EXPECT_EQ(r.status, 1);
    // The open for writing refuses the link, and so does the quarantine
    // rename: the link is not the file that was scanned.
    std::string w = Shown(t / "T");
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning : " + w + "\\HOST.EXE\nFound strain of W95.MTX !\n" +
                            "Unable to open file..  Unable to rename\nScanning : End of Scan\n" + Report(1, 1, 0) +
                            kTail)
        << r.screen;
    struct stat st;
    EXPECT_NE(lstat((t / "T/HOST.VXE").c_str(), &st), 0);
    EXPECT_TRUE(IsLink(t / "T/HOST.EXE", outside / "VICTIM.EXE"));
}

// Another writer renames a different infected file over the scanned one
// just before the repair opens it: what bears the name now was never
// scanned, so it is neither repaired nor renamed.
TEST(HostileTree, FileSwappedBeforeTheRepairIsNeitherWrittenNorRenamed) {
    TempDir t;
    const Bytes mine = zwtest::InfectedHost(At(200)), theirs = zwtest::InfectedHost(At(400));
    zwtest::WriteFile(t / "T/HOST.EXE", mine);
    bool swapped = false;
    auto r = RunHooked({t / "T", "/REPAIR"}, [&](const std::string& path, bool write) {
        if (!write || swapped || !EndsWith(path, "\\T\\HOST.EXE")) return;
        swapped = true;
        zwtest::WriteFile(t / "T/NEW.TMP", theirs);
        if (rename((t / "T/NEW.TMP").c_str(), (t / "T/HOST.EXE").c_str()) != 0) ADD_FAILURE() << "rename";
    });
    ASSERT_TRUE(swapped);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.screen.find("Found strain of W95.MTX !\nUnable to open file..  Unable to rename\n"), std::string::npos)
        << r.screen;
    EXPECT_EQ(Read(t / "T/HOST.EXE"), theirs);
    struct stat st;
    EXPECT_NE(lstat((t / "T/HOST.VXE").c_str(), &st), 0);
}

// ---- crafted names --------------------------------------------------------

// A directory whose name carries terminal sequences and control bytes, and
// files inside with such names; their 8.3 aliases as the tool gives them.
struct CraftedTree {
    std::string word = "\x1b[2J\x1b]0;x\x07\r\n\tZ\x01\x7f";  // the directory, typed as the path
    std::string alias = "__2J__~1";                           // and shown by its DOS name
    struct File {
        std::string host, alias;
    };
    std::vector<File> files = {
        {"\x1b[31mred.exe", "__31MR~1.EXE"}, {"\x1b]0;pwned\x07.exe", "__0_PW~1.EXE"},
        {"a\rb\nc.exe", "A_B_C~1.EXE"},  // the infected one
        {"tab\there.dll", "TAB_HE~1.DLL"},   {"sub\x1b[1A/x.exe", "SUB__1~1\\X.EXE"},
    };
    Bytes infected = zwtest::InfectedHost(At(321));
};

void WriteCrafted(const TempDir& t, const CraftedTree& c) {
    for (auto& f : c.files)
        zwtest::WriteFile(t / (c.word + "/" + f.host), f.host[0] == 'a' ? c.infected : zwtest::MinimalPE());
}

void ExpectNamesShownSafely(const Terminal& term, const CraftedTree& c, const std::string& raw) {
    EXPECT_EQ(term.faults, "") << raw;
    for (auto& f : c.files) EXPECT_TRUE(Seen(term, "Scanning : " + c.alias + "\\" + f.alias)) << f.alias << "\n" << raw;
}

TEST(CraftedNames, ShownAsQuestionMarksAndUnderscoresNeverAsSequences) {
    TempDir t;
    CraftedTree c;
    WriteCrafted(t, c);
    auto pty = zwtest::RunPty({Binary(), c.word, "/REPAIR"}, 120, t.path);
    EXPECT_EQ(pty.status, 1);
    Terminal term = Emulate(pty.out);
    ExpectNamesShownSafely(term, c, pty.out);
    EXPECT_TRUE(Seen(term, "Found strain of W95.MTX !   Removed")) << pty.out;
    EXPECT_EQ(Read(t / (c.word + "/a\rb\nc.exe")), zwtest::RepairedHost(c.infected, zwtest::InfectedImage(), At(321)));
}

TEST(CraftedNames, UnderScript) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1)";
    TempDir t;
    CraftedTree c;
    WriteCrafted(t, c);
    // Every name drawn, so that each can be found in the bytes. The shell
    // gets the word in single quotes; it holds none itself. The
    // outer shell hands script its input itself, whatever fd 0 is here.
    std::string cmd = "TERM=xterm ZW_PROGRESS_INTERVAL_MS=0 exec '" + zwtest::TestBinary() + "' '" + c.word + "'";
    auto r = zwtest::Run({"/bin/sh", "-c", "exec /usr/bin/script -qec \"$0\" /dev/null </dev/null", cmd}, true, t.path);
    EXPECT_EQ(r.status, 1);
    ExpectNamesShownSafely(Emulate(r.out), c, r.out);
}

// ---- unreadable directories -----------------------------------------------

// Runs argv in cwd as nobody when this process is root (else as itself),
// standard error joined to standard output.
zwtest::RunResult RunUnprivileged(const std::vector<std::string>& argv, const std::string& cwd) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        passwd* pw = getpwnam("nobody");
        if (!pw) return zwtest::RunResult{125, "", ""};
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (group* gr = getgrnam("nogroup")) gid = gr->gr_gid;
    }
    int fds[2];
    if (pipe(fds) != 0) return zwtest::RunResult{125, "", ""};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0 && nul != 0) dup2(nul, 0);
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(125);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        unsetenv("TERM");
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    zwtest::RunResult r;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TEST(HostileTree, UnreadableDirectoryIsAnErrorAndTheWalkGoesOn) {
    TempDir bin, t;
    std::string copy = bin / "zapworm";
    zwtest::WriteFile(copy, Read(Binary()));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    ASSERT_EQ(chmod(bin.path.c_str(), 0755), 0);
    zwtest::WriteFile(t / "T/A.EXE", zwtest::MinimalPE());
    zwtest::WriteFile(t / "T/LOCKED/IN.EXE", zwtest::MinimalPE());
    zwtest::WriteFile(t / "T/NEXT/B.EXE", zwtest::MinimalPE());
    for (const char* d : {"", "/T", "/T/NEXT"}) ASSERT_EQ(chmod((t.path + d).c_str(), 0755), 0);
    ASSERT_EQ(chmod((t / "T/A.EXE").c_str(), 0644), 0);
    ASSERT_EQ(chmod((t / "T/NEXT/B.EXE").c_str(), 0), 0);  // a file nobody may open
    ASSERT_EQ(chmod((t / "T/LOCKED").c_str(), 0), 0);

    struct Case {
        const char* word;
        std::string out;
    } cases[] = {
        {"T",
         "Scanning : T\\A.EXE\nError opening T\\LOCKED\nScanning : T\\NEXT\\B.EXE\n"
         "Error opening T\\NEXT\\B.EXE\nScanning : End of Scan\n" +
             Report(1, 0)},
        {"T/LOCKED", "Scanning :\nError opening T\\LOCKED\nScanning : End of Scan\n" + Report(0, 0)},
    };
    for (auto& c : cases) {
        auto r = RunUnprivileged({copy, c.word}, t.path);
        if (r.status == 125 || r.status == 126) GTEST_SKIP() << "cannot run as nobody in " << t.path;
        EXPECT_EQ(r.status, 2) << c.word;
        EXPECT_EQ(r.out, std::string(kBanner) + c.out + kTail) << c.word;
    }
}

// ---- files that change under the scan -------------------------------------

TEST(ChangingFiles, FileDeletedBetweenTheSearchAndTheProbe) {
    TempDir t;
    for (const char* n : {"A.EXE", "B.EXE", "C.EXE"})
        zwtest::WriteFile(t / ("T/" + std::string(n)), zwtest::MinimalPE());
    auto r = RunHooked({t / "T"}, [&](const std::string& path, bool) {
        if (EndsWith(path, "\\B.EXE")) unlink((t / "T/B.EXE").c_str());
    });
    std::string w = Shown(t / "T");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.screen, std::string(kBanner) + "Scanning : " + w + "\\B.EXE\nError opening " + w +
                            "\\B.EXE\nScanning : End of Scan\n" + Report(2, 0) + kTail);
}

// The repair reads the file afresh when it opens it for writing; it may cut
// only where the pattern is within reach and the section that holds the
// body reaches the end of the file. A section that claims more than the
// file holds (here, a file cut short before the repair) keeps claiming it:
// the repair takes from it just the bytes it cuts.
TEST(ChangingFiles, HostGrownOrShrunkBeforeTheRepairIsRepairedOnlyIfItsChecksStillHold) {
    struct Case {
        const char* what;
        uint32_t start;  // the pattern's start position in the tail window
        int change;      // bytes appended (> 0) or cut off (< 0) before the write-open
        bool removed;
    } cases[] = {
        {"unchanged", 500, 0, true},
        {"grown by 100: the pattern leaves the window", 50, 100, false},
        {"grown by 100: the section no longer reaches the end", 500, 100, false},
        {"shrunk by 100: the pattern moves past 947", 900, -100, false},
        {"shrunk by 100: the section's data still reaches past the end", 500, -100, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const Bytes host = zwtest::InfectedHost(At(c.start));
        std::string file = t / "T/HOST.EXE";
        zwtest::WriteFile(file, host);
        Bytes changed = host;
        if (c.change > 0)
            changed.insert(changed.end(), static_cast<size_t>(c.change), 0x5A);
        else
            changed.resize(host.size() - static_cast<size_t>(-c.change));
        bool done = false;
        auto r = RunHooked({t / "T", "/REPAIR"}, [&](const std::string& path, bool write) {
            if (!write || done || !EndsWith(path, "\\HOST.EXE")) return;
            done = true;
            zwtest::WriteFile(file, changed);
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(r.status, 1);
        if (c.removed) {
            EXPECT_NE(r.screen.find("\nFound strain of W95.MTX !   Removed\n"), std::string::npos) << r.screen;
            Bytes want = zwtest::RepairedHost(host, zwtest::InfectedImage(), At(c.start));
            if (c.change < 0) {
                // Measured from the shorter end, the cut is that much smaller.
                size_t field = 128 + 248 + 2 * 40 + 16;
                zwtest::Put32(want, field, zwtest::Get32(want, field) + static_cast<uint32_t>(-c.change));
            }
            EXPECT_EQ(Read(file), want);
        } else {
            EXPECT_NE(r.screen.find("\nFound strain of W95.MTX !   Renamed to HOST.VXE\nScanning : End of Scan\n"),
                      std::string::npos)
                << r.screen;
            struct stat st;
            EXPECT_NE(stat(file.c_str(), &st), 0) << "kept its runnable name";
            Bytes now;
            EXPECT_TRUE(zwtest::ReadFile(t / "T/HOST.VXE", &now));
            EXPECT_EQ(now.size(), changed.size());
            EXPECT_TRUE(now == changed) << "the quarantined bytes are not the changed file's";
        }
    }
}

}  // namespace
