// What only the host drive has: files past 2 GiB, file systems' extended
// attributes as other tools write them, and signals during a change.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/fake.h"
#include "platform/signals.h"
#include "tests/support/testutil.h"
#include "walk/walk.h"

namespace {

std::string Dos(const std::string& host) {
    std::string s = host;
    for (auto& c : s)
        if (c == '/') c = '\\';
    return s;
}

TEST(HostDrive, FileOf2GiBIsListedAndProbedButNeverOpenedForWriting) {
    zwtest::TempDir t;
    std::string p = t / "BIG.EXE";
    zwtest::WriteFile(p, zwtest::MinimalPE(128));
    ASSERT_EQ(truncate(p.c_str(), (1LL << 31) + 100), 0);  // sparse
    dos_use_host();
    EXPECT_EQ(GetFileType(Dos(p).c_str()), 3);
    int h = dos_open_read(Dos(p).c_str());
    ASSERT_GE(h, 5);
    EXPECT_EQ(dos_filelength(h), (1LL << 31) + 100);
    EXPECT_EQ(dos_lseek(h, 0, DOS_SEEK_END), -1);  // past what a position can hold
    dos_close(h);
    EXPECT_LT(dos_open_rw(Dos(p).c_str()), 0);
    dos_use_fake();
}

TEST(HostDrive, AttributeTextAsOtherToolsWriteIt) {
    zwtest::TempDir t;
    struct Case {
        const char* value;
        int attr;
    } cases[] = {
        {"0x22", FA_HIDDEN | FA_ARCH}, {"0x6", FA_HIDDEN | FA_SYSTEM}, {"0X4", FA_SYSTEM},
        {"0x20\n", FA_ARCH},           {"junk", FA_ARCH},              {"0x", FA_ARCH},
    };
    int i = 0;
    for (auto& c : cases) {
        std::string p = t / ("F" + std::to_string(i++) + ".EXE");
        zwtest::WriteFile(p, {1});
        ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", c.value, std::strlen(c.value), 0), 0);
        dos_use_host();
        EXPECT_EQ(dos_getattr(Dos(p).c_str()), c.attr) << c.value;
    }
    // Clearing to archive only keeps the other bits of the text as they were.
    std::string p = t / "KEEP.EXE";
    zwtest::WriteFile(p, {1});
    ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", "0x27", 4, 0), 0);
    chmod(p.c_str(), 0444);
    dos_use_host();
    ASSERT_EQ(dos_setattr(Dos(p).c_str(), FA_ARCH), 0);
    char buf[16] = {};
    ASSERT_GT(getxattr(p.c_str(), "user.DOSATTRIB", buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "0x21");
    struct stat st;
    stat(p.c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    dos_use_fake();
}

TEST(Signals, TerminationWaitsForTheChangeUnderWay) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);  // SIGQUIT would dump core
            close(fds[0]);
            sig_install();
            sig_enter_change();
            raise(sig);
            // Still here: the change completes first.
            if (write(fds[1], "done", 4) != 4) _exit(3);
            sig_leave_change();
            if (write(fds[1], "after", 5) != 5) _exit(3);  // never: the run ends here
            _exit(0);
        }
        close(fds[1]);
        std::string got;
        char buf[16];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_EQ(got, "done");
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), sig);

        pid = fork();
        if (pid == 0) {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
            sig_install();
            raise(sig);  // outside a change: at once
            _exit(0);
        }
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), sig);
    }
}

}  // namespace
