// Signals to the real binary on a pseudo-terminal: what the terminal is
// sent when a run is ended, stopped and continued.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/screen.h"
#include "tests/support/testutil.h"

using zwtest::Binary;
using zwtest::TempDir;

namespace {

const std::string kHide = "\x1b[?25l";
const std::string kShow = "\x1b[?25h";

// The binary on a pseudo-terminal (not its controlling one), in a process
// group of its own whose parent is this process, so that it may be stopped.
struct PtyChild {
    PtyChild(const std::vector<std::string>& argv, int width, const std::string& cwd) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(width);
        ws.ws_row = 24;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);  // SIGQUIT would dump core
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(slave, 1);
            dup2(nul, 2);
            close(master);
            close(slave);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            setenv("TERM", "xterm", 1);
            zwtest::ExecOrExit(argv);
        }
        close(slave);
    }
    ~PtyChild() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }
    // Reads until want has come (true), or the child's side is closed; with
    // ms, also until ms pass with nothing new.
    bool ReadUntil(const std::string& want, int ms = -1) {
        for (;;) {
            if (!want.empty() && out.find(want) != std::string::npos) return true;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
            char buf[65536];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return false;  // EIO once the child has gone
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads while waiting for the child to stop, however long it takes;
    // true when it has, false when it ended instead.
    bool ReadUntilStopped() {
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WUNTRACED | WNOHANG);
            if (r == pid && WIFSTOPPED(st)) {
                stopSignal = WSTOPSIG(st);
                ReadUntil("", 0);  // what it wrote before it stopped, all there by now
                return true;
            }
            if (r == pid) {
                reaped = true;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return false;
            }
            ReadUntil("", 10);
        }
    }
    // Reads to the end and answers the exit status, or 128 + the signal.
    int Finish() {
        ReadUntil("");
        if (!reaped) {
            int st = 0;
            waitpid(pid, &st, 0);
            reaped = true;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status;
    }
    // Holds the child's output (XOFF), so that its next write waits.
    void Hold() { (void)!write(master, "\x13", 1); }
    void Release() { (void)!write(master, "\x11", 1); }

    int master = -1;
    pid_t pid = -1;
    bool reaped = false;
    int status = -1;
    int stopSignal = 0;
    std::string out;
};

// A tree that takes a while to scan and draws a new name for every file.
void WriteBusyTree(const TempDir& t) {
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 150; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "T/DIRECTORY%02d/FILE%04d.EXE", d, f);
            zwtest::WriteFile(t / name, zwtest::Bytes{'M', 'Z'});
        }
}

TEST(SignalsOnATerminal, QuitShowsTheCursorLastAndEndsByTheSignal) {
    TempDir t;
    WriteBusyTree(t);
    PtyChild run({Binary(), "T"}, 80, t.path);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.ReadUntil(kHide)) << run.out;
    run.Hold();
    ASSERT_EQ(kill(run.pid, SIGQUIT), 0);
    run.Release();
    EXPECT_EQ(run.Finish(), 128 + SIGQUIT);
    EXPECT_EQ(run.out.find("End of Scan"), std::string::npos) << "ended before the end";
    ASSERT_GE(run.out.size(), kShow.size());
    EXPECT_EQ(run.out.substr(run.out.size() - kShow.size()), kShow) << "cursor shown last";
}

TEST(SignalsOnATerminal, StopShowsTheCursorAndContinueHidesItAndRedraws) {
    TempDir t;
    WriteBusyTree(t);
    auto plain = zwtest::Run({Binary(), "T"}, false, t.path);
    ASSERT_EQ(plain.status, 0);
    PtyChild run({Binary(), "T"}, 80, t.path);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.ReadUntil(kHide)) << run.out;
    run.Hold();
    ASSERT_EQ(kill(run.pid, SIGTSTP), 0);
    run.Release();
    ASSERT_TRUE(run.ReadUntilStopped()) << "status " << run.status;
    EXPECT_EQ(run.stopSignal, SIGTSTP);
    ASSERT_GE(run.out.size(), kShow.size());
    EXPECT_EQ(run.out.substr(run.out.size() - kShow.size()), kShow) << "cursor shown before the stop";
    size_t before = run.out.size();

    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.out.compare(before, kHide.size(), kHide), 0) << "hidden again first on continue";
    EXPECT_EQ(run.out.substr(run.out.size() - kShow.size()), kShow) << "and shown at the end";
    // The screen is whole, as if the run had never stopped.
    zwtest::TermScreen screen(80);
    screen.Feed(run.out);
    EXPECT_EQ(screen.faults, "");
    EXPECT_EQ(screen.Rows(), zwtest::WrappedRows(plain.out, 80));
}

}  // namespace
