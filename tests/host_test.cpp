// What only the host drive has: files past 2 GiB, file systems' extended
// attributes as other tools write them, and signals during a change.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "platform/backend/backend.h"
#include "platform/dos.h"
#include "platform/term/signals.h"
#include "platform/test/fake.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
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
    EXPECT_EQ(GetFileType(std::make_unique<RUN>().get(), Dos(p).c_str()), 3);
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
        {"0x22", FA_HIDDEN | FA_ARCH},
        {"0x6", FA_HIDDEN | FA_SYSTEM},
        {"0X4", FA_SYSTEM},
        {"0x20\n", FA_ARCH},
        {"junk", FA_ARCH},
        {"0x", FA_ARCH},
    };
    int i = 0;
    for (auto& c : cases) {
        std::string p = t / ("F" + std::to_string(i++) + ".EXE");
        zwtest::WriteFile(p, {1});
        ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", c.value, std::strlen(c.value), 0), 0);
        dos_use_host();
        EXPECT_EQ(dos_getattr(Dos(p).c_str()), c.attr) << c.value;
    }
    dos_use_fake();
}

// The byte kept beside a file says exactly what was set: a stale read-only
// bit would contradict the writable mode. A file that kept none is given
// one only when hidden or system must be kept.
TEST(HostDrive, SetAttributesLeavesExactlyTheRequestedByteBeside) {
    zwtest::TempDir t;
    struct Case {
        const char* before;  // null: no byte kept
        mode_t mode;
        uint8_t set;
        const char* after;  // null: still none
        bool writable;
    } cases[] = {
        {"0x27", 0444, FA_ARCH, "0x20", true},   {"0x21", 0444, FA_ARCH, "0x20", true},
        {"0x23", 0444, FA_ARCH, "0x20", true},   {nullptr, 0444, FA_ARCH, nullptr, true},
        {"0x20", 0644, FA_ARCH, "0x20", true},   {nullptr, 0644, FA_RDONLY | FA_HIDDEN, "0x3", false},
        {"0x20", 0644, FA_RDONLY, "0x1", false},
    };
    int i = 0;
    for (auto& c : cases) {
        std::string p = t / ("F" + std::to_string(i++) + ".EXE");
        std::string what = std::string(c.before ? c.before : "none") + " set " + std::to_string(c.set);
        zwtest::WriteFile(p, {1});
        if (c.before) { ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", c.before, std::strlen(c.before), 0), 0); }
        chmod(p.c_str(), c.mode);
        dos_use_host();
        ASSERT_EQ(dos_setattr(Dos(p).c_str(), c.set), 0) << what;
        char buf[16] = {};
        ssize_t len = getxattr(p.c_str(), "user.DOSATTRIB", buf, sizeof buf - 1);
        if (c.after) {
            EXPECT_STREQ(buf, c.after) << what;
        } else {
            EXPECT_LT(len, 0) << what << " holds " << buf;
        }
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & S_IWUSR) != 0, c.writable) << what;
        EXPECT_EQ(dos_getattr(Dos(p).c_str()), c.set) << what;
    }
    dos_use_fake();
}

// The host backend reads the write bit from the entry it acts on, so that
// a file swapped in after the drive looked at the name is judged as itself.
TEST(HostBackend, WriteBitIsReadFromTheEntryActedOn) {
    zwtest::TempDir t;
    HOST_FS fs;
    const BACKEND host = host_backend(&fs);
    zwtest::WriteFile(t / "RW.EXE", {1});
    zwtest::WriteFile(t / "RO.EXE", {2});
    chmod((t / "RO.EXE").c_str(), 0444);
    ASSERT_EQ(symlink("RW.EXE", (t / "LINK.EXE").c_str()), 0);
    zwtest::MakeDirs(t / "SUB");
    int dir = open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);

    struct Open {
        const char* name;
        bool writable;
    } opens[] = {{"RW.EXE", true}, {"RO.EXE", false}};
    for (auto& c : opens) {
        int fd = -1;
        int64_t size = 0;
        bool writable = !c.writable;
        FileId id;
        ASSERT_EQ(host.ops->open_file(host.self, dir, c.name, OPEN_READ, &fd, &size, &writable, &id), 0) << c.name;
        EXPECT_EQ(writable, c.writable) << c.name;
        EXPECT_EQ(size, 1) << c.name;
        // The identity of the opened file, as the entry's own stat gives it.
        struct stat st;
        ASSERT_EQ(stat((t / c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(id, (FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) << c.name;
        host.ops->close(host.self, fd);
    }

    struct Unlink {
        const char* name;
        int rc;
    } unlinks[] = {{"RO.EXE", -EACCES}, {"LINK.EXE", -EINVAL}, {"SUB", -EISDIR}, {"RW.EXE", 0}};
    for (auto& c : unlinks) {
        EXPECT_EQ(host.ops->unlink(host.self, dir, c.name), c.rc) << c.name;
        struct stat st;
        EXPECT_EQ(lstat((t / c.name).c_str(), &st) == 0, c.rc != 0) << c.name;
    }
    close(dir);
}

// A listing starts at the directory's first entry whether its reference
// was just opened or already read through, and on a reused descriptor.
TEST(HostBackend, EveryListingOfADirectoryHoldsAllItsEntries) {
    zwtest::TempDir t;
    HOST_FS fs;
    const BACKEND host = host_backend(&fs);
    for (const char* name : {"A.EXE", "B.DLL", "Long name.txt"})
        zwtest::WriteFile(t / ("SUB/" + std::string(name)), {1});
    zwtest::MakeDirs(t / "SUB/INNER");
    zwtest::WriteFile(t / "OTHER/C.EXE", {1});
    int top = open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    auto names = [&host](DirRef dir) {
        std::vector<HostEntry> raw;
        std::vector<std::string> out;
        if (host.ops->list_dir(host.self, dir, &raw) != 0) return std::vector<std::string>{"(failed)"};
        for (auto& e : raw) out.push_back(e.name + (e.kind == HK_DIR ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> sub{"A.EXE", "B.DLL", "INNER/", "Long name.txt"};
    DirRef dir = -1;
    ASSERT_EQ(host.ops->open_dir(host.self, top, "SUB", &dir), 0);
    EXPECT_EQ(names(dir), sub);
    EXPECT_EQ(names(dir), sub);  // read through once already
    host.ops->close_dir(host.self, dir);
    DirRef other = -1;
    ASSERT_EQ(host.ops->open_dir(host.self, top, "OTHER", &other), 0);
    EXPECT_EQ(names(other), std::vector<std::string>{"C.EXE"});
    host.ops->close_dir(host.self, other);
    close(top);
}

// Renames as where RENAME_NOREPLACE is missing: by a hard link, which never
// replaces, and only ever one name left.
struct NoRenameat2 {
    NoRenameat2() { g_host_no_renameat2 = true; }
    ~NoRenameat2() { g_host_no_renameat2 = false; }
};

nlink_t Links(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

TEST(HostBackend, RenameWithoutNoReplaceNeverReplaces) {
    NoRenameat2 forced;
    zwtest::TempDir t;
    HOST_FS fs;
    const BACKEND host = host_backend(&fs);
    zwtest::WriteFile(t / "A.EXE", {1});
    zwtest::WriteFile(t / "B.VXE", {2});
    int dir = open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(host.ops->rename(host.self, dir, "A.EXE", dir, "B.VXE"), -EEXIST);
    zwtest::Bytes b;
    ASSERT_TRUE(zwtest::ReadFile(t / "B.VXE", &b));
    EXPECT_EQ(b, zwtest::Bytes{2});
    EXPECT_EQ(Links(t / "A.EXE"), 1u);
    EXPECT_EQ(Links(t / "B.VXE"), 1u);

    EXPECT_EQ(host.ops->rename(host.self, dir, "A.EXE", dir, "A.VXE"), 0);
    EXPECT_EQ(Links(t / "A.EXE"), 0u);
    EXPECT_EQ(Links(t / "A.VXE"), 1u);
    ASSERT_TRUE(zwtest::ReadFile(t / "A.VXE", &b));
    EXPECT_EQ(b, zwtest::Bytes{1});
    EXPECT_EQ(host.ops->rename(host.self, dir, "MISSING", dir, "M.VXE"), -ENOENT);
    EXPECT_EQ(Links(t / "M.VXE"), 0u);
    close(dir);

    // Through the drive, as the quarantine does it.
    dos_use_host();
    EXPECT_EQ(dos_rename(Dos(t / "A.VXE").c_str(), Dos(t / "A.VIR").c_str()), 0);
    EXPECT_EQ(Links(t / "A.VIR"), 1u);
    EXPECT_EQ(Links(t / "A.VXE"), 0u);
    dos_use_fake();
}

// A file with other names is shared with them: a repair, a rename, an
// attribute change or a deletion through the tree's name would change the
// file outside it, or leave its data under the other name. It is left as it
// is and said so; a file of one name beside it is cleaned as usual.
TEST(HostDrive, FilesWithOtherLinksAreNeverChanged) {
    zwtest::TempDir t, outside;
    zwtest::Forms f;
    zwtest::Decryptor high;
    high.start = 960;  // beyond the repair's reach: it would be quarantined
    const zwtest::Bytes unrepairable = zwtest::InfectedHost(high);
    struct Case {
        const char* name;  // in the tree
        const char* verdict;
        const zwtest::Bytes* bytes;
        bool inside;  // the other link is in the tree too, else outside it
    } cases[] = {
        {"HOST.EXE", "W95.MTX", &f.host, false},          {"QUAR.EXE", "W95.MTX", &unrepairable, false},
        {"BACK.EXE", "W95.MTX.backdoor", &f.back, false}, {"WSOCK32.DLL", "W95.MTX.patch", &f.lib, false},
        {"TWIN.EXE", "W95.MTX.backdoor", &f.back, true},
    };
    std::vector<std::string> others, sums;
    std::vector<mode_t> modes;
    for (const Case& c : cases) {
        std::string other = c.inside ? t / (std::string("w/SUB/") + c.name) : outside / c.name;
        zwtest::WriteFile(other, *c.bytes);
        zwtest::MakeDirs(t / "w");
        ASSERT_EQ(link(other.c_str(), (t / (std::string("w/") + c.name)).c_str()), 0) << c.name;
        if (std::string(c.name) == "BACK.EXE") {
            ASSERT_EQ(chmod(other.c_str(), 0444), 0);  // a deletion would clear it first
        }
        others.push_back(other);
        sums.push_back(fatimg::Sha256(other));
        struct stat st;
        ASSERT_EQ(stat(other.c_str(), &st), 0);
        modes.push_back(st.st_mode);
    }
    zwtest::WriteFile(t / "w/SOLO.EXE", f.host);

    auto r = zwtest::Run({zwtest::Binary(), t / "w", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fatimg::Sha256(others[i]), sums[i]);
        EXPECT_EQ(fatimg::Sha256(t / (std::string("w/") + c.name)), sums[i]);
        EXPECT_TRUE(zwtest::Has(r.out, std::string(c.name) + "\nFound strain of " + c.verdict +
                                           " !   Not changed: the file has other links\n"))
            << r.out;
        struct stat st;
        ASSERT_EQ(stat(others[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(st.st_mode, modes[i]);
    }
    EXPECT_TRUE(zwtest::Has(r.out, "SOLO.EXE\nFound strain of W95.MTX !   Removed\n")) << r.out;
    EXPECT_FALSE(zwtest::Has(r.out, "VXE")) << r.out;

    // In the logic's own terms: no change, and the run counts it as not done.
    dos_use_host();
    std::string sub = t / "w/SUB/TWIN.EXE";
    EXPECT_EQ(dos_haslinks(Dos(sub).c_str()), 1);
    EXPECT_EQ(dos_haslinks(Dos(t / "w/SOLO.EXE").c_str()), 0);
    EXPECT_EQ(dos_haslinks(Dos(t / "w/MISSING.EXE").c_str()), -1);
    auto one = zwtest::ScanOne(Dos(sub), true);
    EXPECT_EQ(one.failed, 1);
    EXPECT_EQ(one.found, 1);
    EXPECT_TRUE(zwtest::Has(one.screen, "  Not changed: the file has other links")) << one.screen;
    dos_use_fake();
}

// Beneath the logic's own check, the backend never changes a file with
// other names, even when a link came between the check and the change.
TEST(HostBackend, AFileWithOtherLinksIsNeverWrittenChangedOrRemoved) {
    zwtest::TempDir t;
    HOST_FS fs;
    const BACKEND host = host_backend(&fs);
    zwtest::WriteFile(t / "A.EXE", {1, 2});
    ASSERT_EQ(link((t / "A.EXE").c_str(), (t / "B.EXE").c_str()), 0);
    zwtest::WriteFile(t / "C.EXE", {3});
    struct stat before, st;
    ASSERT_EQ(stat((t / "B.EXE").c_str(), &before), 0);
    int dir = open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int fd;
    int64_t size;
    bool writable;
    FileId id;
    EXPECT_EQ(host.ops->has_links(host.self, dir, "A.EXE"), 1);
    EXPECT_EQ(host.ops->has_links(host.self, dir, "C.EXE"), 0);
    EXPECT_EQ(host.ops->open_file(host.self, dir, "A.EXE", OPEN_WRITE, &fd, &size, &writable, &id), -EMLINK);
    EXPECT_EQ(host.ops->set_writable(host.self, dir, "A.EXE", false), -EMLINK);
    EXPECT_EQ(host.ops->set_dosattr(host.self, dir, "A.EXE", 0x20), -EMLINK);
    EXPECT_EQ(host.ops->unlink(host.self, dir, "A.EXE"), -EMLINK);
    EXPECT_EQ(Links(t / "B.EXE"), 2u);
    ASSERT_EQ(stat((t / "B.EXE").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, before.st_mode);
    // Reading is not changing: it is opened as any other.
    ASSERT_EQ(host.ops->open_file(host.self, dir, "A.EXE", OPEN_READ, &fd, &size, &writable, &id), 0);
    EXPECT_EQ(size, 2);
    host.ops->close(host.self, fd);
    // Once it has one name again, it is an ordinary file.
    ASSERT_EQ(unlink((t / "B.EXE").c_str()), 0);
    EXPECT_EQ(host.ops->unlink(host.self, dir, "A.EXE"), 0);
    close(dir);
}

// No hard link between file systems: refused, the file left where it was.
TEST(HostBackend, RenameWithoutNoReplaceRefusesWhereNoLinkCanBeMade) {
    NoRenameat2 forced;
    zwtest::TempDir t;
    HOST_FS fs;
    const BACKEND host = host_backend(&fs);
    char other[] = "/dev/shm/zwtest.XXXXXX";
    struct stat a, b;
    if (!mkdtemp(other)) GTEST_SKIP() << "no /dev/shm";
    std::string there(other);
    if (stat(t.path.c_str(), &a) != 0 || stat(other, &b) != 0 || a.st_dev == b.st_dev) {
        rmdir(other);
        GTEST_SKIP() << "one file system";
    }
    zwtest::WriteFile(t / "A.EXE", {1});
    int from = open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int to = open(other, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_LT(host.ops->rename(host.self, from, "A.EXE", to, "A.VXE"), 0);
    EXPECT_EQ(Links(t / "A.EXE"), 1u);
    EXPECT_EQ(Links(there + "/A.VXE"), 0u);
    close(from);
    close(to);
    unlink((there + "/A.VXE").c_str());
    rmdir(other);
}

// Descriptors the process holds open now.
std::vector<int> OpenFds() {
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// Descriptors that can still be opened below the limit.
int FreeFds() {
    std::vector<int> got;
    for (int fd; (fd = open("/", O_RDONLY | O_CLOEXEC)) >= 0;) got.push_back(fd);
    for (int fd : got) close(fd);
    return static_cast<int>(got.size());
}

// Under a low descriptor limit: the drive sizes its directory cache at mount
// to leave room for the files the logic opens, and when an open runs short
// all the same (the limit dropped after the mount), it closes the idle
// cached directories and tries again. Either way every file of a wide tree
// is reached. Run in a child, whose limit can go down freely.
TEST(HostDrive, DirectoryCacheKeepsWithinTheDescriptorLimit) {
    zwtest::TempDir t;
    long files = 0;
    for (int d = 0; d < 30; ++d) {
        std::string dir = "w/D" + std::to_string(d);
        zwtest::WriteFile(t / (dir + "/A.EXE"), zwtest::MinimalPE());
        zwtest::WriteFile(t / (dir + "/S/B.EXE"), zwtest::MinimalPE());
        files += 2;
    }
    const std::string report = "\n" + std::to_string(files) + " files scanned.\n";
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd : OpenFds())
            if (fd > 2) close(fd);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = 24;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
        dos_use_host();
        auto r = zwtest::RunMain({t / "w"});
        if (r.status != 0 || r.screen.find(report) == std::string::npos) _exit(11);
        // What the cache holds leaves the reserve free: 4 handles and a
        // margin of 3.
        if (FreeFds() < 7) _exit(12);

        rl.rlim_cur = 12;  // below what the cache was sized for
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(13);
        r = zwtest::RunMain({t / "w"});
        bool whole = r.screen.find(report) != std::string::npos;
        bool errors = r.screen.find("Error opening") != std::string::npos;
        _exit(r.status == 0 && whole && !errors ? 0 : 14);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10s: limit, 11: first walk, 12: reserve, 13: limit, 14: second walk";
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
