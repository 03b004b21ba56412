// What a root run trusts of the disks it is given and of the folders it
// works in: a folder of disks another user owns and changes during the
// run, an image in use elsewhere (a loop device, a mount, a FUSE server
// writing it), and a $TMPDIR another user can write. The real binary, end
// to end, as root.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/couser.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using fatimg::Q;
using fatimg::Sh;
using fatimg::Sha256;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

using Words = std::vector<std::string>;

// A floppy image holding an infected program, made at path.
bool InfectedFloppy(const std::string& path) {
    zwtest::Forms f;
    zwtest::MakeDirs(path.substr(0, path.rfind('/')));
    return fatimg::MakeVolume(path, 12, 1440) && fatimg::Put(fatimg::Vol{path, 0}, "::/GAMES/HOST.EXE", f.host);
}

// The names in a folder, a line each.
std::string Names(const std::string& dir) {
    std::string out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) out += std::string(e->d_name) + "\n";
        closedir(d);
    }
    return out;
}

bool VmUsable() {
    static const bool yes =
        Sh("command -v qemu-img && command -v qemu-storage-daemon") == 0 && access("/dev/fuse", R_OK | W_OK) == 0;
    return yes;
}

constexpr const char* kMoved = "is no longer the file listed in its folder: not opened\n";

std::string ReadText(const std::string& path) {
    Bytes b;
    zwtest::ReadFile(path, &b);
    return std::string(b.begin(), b.end());
}

// Runs argv with its output in files of dir; when between is given, the
// run is expected to stop itself once (SIGSTOP), between is called while
// it is stopped, and the run goes on.
zwtest::RunResult RunStopped(const TempDir& t, const Words& argv, const std::function<void()>& between) {
    zwtest::RunResult r;
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((t / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open((t / "run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || err < 0 || nul < 0 || chdir(t.path.c_str()) != 0) _exit(126);
        dup2(nul, 0);
        dup2(out, 1);
        dup2(err, 2);
        zwtest::ExecOrExit(argv);
    }
    int st = 0;
    waitpid(pid, &st, WUNTRACED);
    bool stopped = WIFSTOPPED(st);
    if (stopped) {
        between();
        kill(pid, SIGCONT);
        waitpid(pid, &st, 0);
    }
    r.status = !stopped ? -2 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadText(t / "run.out");
    r.err = ReadText(t / "run.err");
    return r;
}

// ---- a folder of disks that changes under the run --------------------------

// The co-user's folder of disks: listed, then changed while the run works
// on its first disk. A file renamed over by a link to a root-only image, and
// a subfolder swapped for a link to a root-only folder, are never opened:
// each disk is opened by descriptor from the folders listed, and must be the
// file the listing saw.
TEST(DiskShelf, WhatIsSwappedAfterTheListingIsNeverOpened) {
    const zwtest::CoUser* co = zwtest::TheCoUser();
    if (!co) GTEST_SKIP() << "no co-user";
    TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    // Root's own: a folder nobody else may enter, with two infected images.
    zwtest::MakeDirs(t / "root");
    ASSERT_EQ(chmod((t / "root").c_str(), 0700), 0);
    ASSERT_TRUE(InfectedFloppy(t / "root/secret.img"));
    ASSERT_TRUE(InfectedFloppy(t / "root/box/b.img"));
    const std::string secret = Sha256(t / "root/secret.img"), rootB = Sha256(t / "root/box/b.img");
    // A container too, when QEMU's tools are here.
    const bool vm = VmUsable() &&
                    Sh("qemu-img convert -O qcow2 " + Q(t / "root/secret.img") + " " + Q(t / "root/secret.qcow2")) == 0;
    const std::string secretVm = vm ? Sha256(t / "root/secret.qcow2") : "";
    // Hers: the shelf.
    ASSERT_TRUE(InfectedFloppy(t / "shelf/a.img"));
    ASSERT_TRUE(InfectedFloppy(t / "shelf/zz.img"));
    ASSERT_TRUE(InfectedFloppy(t / "shelf/box/b.img"));
    if (vm) { ASSERT_EQ(Sh("cp " + Q(t / "root/secret.qcow2") + " " + Q(t / "shelf/zz.qcow2")), 0); }
    ASSERT_EQ(Sh("chown -R " + co->name + " " + Q(t / "shelf")), 0);

    // While the run works on a.img, she renames links over what was listed.
    auto swap = [&] {
        const std::string s = t / "shelf";
        auto linkOver = [&](const std::string& to, const std::string& name) {
            return symlink(to.c_str(), (s + "/new").c_str()) == 0 &&
                   rename((s + "/new").c_str(), (s + name).c_str()) == 0;
        };
        int rc = zwtest::AsCoUser([&] {
            bool ok = linkOver(t / "root/secret.img", "/zz.img") &&
                      rename((s + "/box").c_str(), (s + "/old").c_str()) == 0 &&
                      symlink((t / "root/box").c_str(), (s + "/box").c_str()) == 0 &&
                      (!vm || linkOver(t / "root/secret.qcow2", "/zz.qcow2"));
            return ok ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
    };
    auto r = RunStopped(
        t,
        {"/usr/bin/env", "TMPDIR=/tmp", "ZW_TEST_STOP_BEFORE_DISK=2", zwtest::TestBinary(), "-i", "shelf", "/REPAIR"},
        swap);
    ASSERT_NE(r.status, -2) << "the run did not stop before its second disk\n" << r.out << r.err;
    EXPECT_EQ(Sha256(t / "root/secret.img"), secret);
    EXPECT_EQ(Sha256(t / "root/box/b.img"), rootB);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Disk : shelf/a.img")) << r.out;
    EXPECT_TRUE(Has(r.err, "zapworm: shelf/zz.img: " + std::string(kMoved))) << r.err;
    EXPECT_TRUE(Has(r.err, "zapworm: shelf/box/b.img: " + std::string(kMoved))) << r.err;
    EXPECT_FALSE(Has(r.out, "Disk : shelf/zz.img")) << r.out;
    EXPECT_FALSE(Has(r.out, "Disk : shelf/box/b.img")) << r.out;
    if (vm) {
        EXPECT_EQ(Sha256(t / "root/secret.qcow2"), secretVm);
        EXPECT_TRUE(Has(r.err, "zapworm: shelf/zz.qcow2: " + std::string(kMoved))) << r.err;
    }
}

// A disk's file swapped for another regular file (another inode) between
// the listing and its turn is refused too; one left as listed is worked on.
TEST(DiskShelf, AFileReplacedByAnotherIsRefusedAndTheRestAreScanned) {
    TempDir t;
    ASSERT_TRUE(InfectedFloppy(t / "shelf/a.img"));
    ASSERT_TRUE(InfectedFloppy(t / "shelf/b.img"));
    ASSERT_TRUE(InfectedFloppy(t / "shelf/c.img"));
    ASSERT_TRUE(InfectedFloppy(t / "other.img"));
    const std::string other = Sha256(t / "other.img");
    auto r =
        RunStopped(t, {"/usr/bin/env", "ZW_TEST_STOP_BEFORE_DISK=2", zwtest::TestBinary(), "-i", "shelf", "/REPAIR"},
                   [&] { EXPECT_EQ(rename((t / "other.img").c_str(), (t / "shelf/b.img").c_str()), 0); });
    ASSERT_NE(r.status, -2) << r.out << r.err;
    EXPECT_EQ(Sha256(t / "shelf/b.img"), other);
    EXPECT_TRUE(Has(r.err, "zapworm: shelf/b.img: " + std::string(kMoved))) << r.err;
    EXPECT_TRUE(Has(r.out, "Disk : shelf/a.img")) << r.out;
    EXPECT_TRUE(Has(r.out, "Disk : shelf/c.img")) << r.out;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
}

// A VMDK descriptor's extents are opened by QEMU by their names: one swapped
// for a link to a root-only image after the check (while the run stands
// before starting the daemon) leaves the export given up, the image unread.
// (The extent, a raw volume itself, is one of the shelf's disks too.)
TEST(DiskShelf, AnExtentSwappedAfterItsCheckIsNeverOpened) {
    if (!VmUsable()) GTEST_SKIP() << "no qemu-img or FUSE";
    const zwtest::CoUser* co = zwtest::TheCoUser();
    if (!co) GTEST_SKIP() << "no co-user";
    TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    zwtest::MakeDirs(t / "root");
    ASSERT_EQ(chmod((t / "root").c_str(), 0700), 0);
    ASSERT_TRUE(InfectedFloppy(t / "root/secret.img"));
    const std::string secret = Sha256(t / "root/secret.img");
    ASSERT_TRUE(InfectedFloppy(t / "shelf/x.img"));
    ASSERT_EQ(Sh("cd " + Q(t / "shelf") +
                 " && qemu-img convert -O vmdk -o subformat=monolithicFlat x.img d.vmdk && rm x.img"),
              0);
    ASSERT_EQ(Sh("chown -R " + co->name + " " + Q(t / "shelf")), 0);
    auto swap = [&] {
        const std::string s = t / "shelf";
        EXPECT_EQ(zwtest::AsCoUser([&] {
                      return symlink((t / "root/secret.img").c_str(), (s + "/new").c_str()) == 0 &&
                                     rename((s + "/new").c_str(), (s + "/d-flat.vmdk").c_str()) == 0
                                 ? 0
                                 : 1;
                  }),
                  0);
    };
    auto r = RunStopped(
        t,
        {"/usr/bin/env", "TMPDIR=/tmp", "ZW_TEST_STOP_BEFORE_EXPORT=1", zwtest::TestBinary(), "-i", "shelf", "/REPAIR"},
        swap);
    ASSERT_NE(r.status, -2) << r.out << r.err;
    EXPECT_EQ(Sha256(t / "root/secret.img"), secret);
    EXPECT_TRUE(Has(r.err, "zapworm: shelf/d.vmdk: a file it names changed after it was checked")) << r.err;
    EXPECT_FALSE(Has(r.out, "Disk : shelf/d.vmdk")) << r.out;
}

// ---- a disk in use elsewhere ---------------------------------------------

// Runs fn when it goes out of scope: what a case set up is taken down on
// every way out of the test.
struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() {
        if (fn) fn();
    }
};

void EndHolder(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

zwtest::RunResult Zw(const Words& words) {
    Words argv{zwtest::Binary()};
    argv.insert(argv.end(), words.begin(), words.end());
    return zwtest::Run(argv);
}

// fusefat serving img read-write at mnt, with more FUSE options.
bool Fuse2Fat(const std::string& img, const std::string& mnt, const std::string& opts, std::function<void()>* down) {
    if (Sh("command -v fusefat") != 0 || Sh("fusefat -o rw+" + opts + " " + Q(img) + " " + Q(mnt)) != 0) return false;
    *down = [mnt] { Sh("fusermount3 -u " + Q(mnt) + " || umount " + Q(mnt)); };
    return true;
}

// A child that holds img open with flags until EndHolder: its pid once the
// file is open, -1 when it could not be.
pid_t HoldOpen(const std::string& img, int flags) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int fd = open(img.c_str(), flags | O_CLOEXEC);
        char c = fd >= 0 ? 'y' : 'n';
        if (write(p[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(p[1]);
    char c = 'n';
    bool ok = pid > 0 && read(p[0], &c, 1) == 1 && c == 'y';
    close(p[0]);
    if (pid > 0 && !ok) EndHolder(pid);
    return ok ? pid : -1;
}

// The way an image is held elsewhere: set up on the image (the line the
// repair's refusal must hold, "" when it cannot be had here), and taken
// down by what it leaves in *down.
struct Holder {
    const char* what;
    std::function<std::string(const std::string& img, const std::string& mnt, std::function<void()>* down)> up;
};

const Holder kHolders[] = {
    {"a loop device backed by it",
     [](const std::string& img, const std::string&, std::function<void()>* down) -> std::string {
         std::string dev;
         if (Sh("losetup --find --show " + Q(img), &dev) != 0 || dev.empty()) return "";
         dev = dev.substr(0, dev.find('\n'));
         *down = [dev] { Sh("losetup -d " + Q(dev)); };
         return "it is the backing file of " + dev + "; detach it first (losetup -d " + dev + ")";
     }},
    {"mounted through a loop device",
     [](const std::string& img, const std::string& mnt, std::function<void()>* down) -> std::string {
         if (Sh("mount -o loop " + Q(img) + " " + Q(mnt)) != 0) return "";
         *down = [mnt] { Sh("umount " + Q(mnt)); };
         return "it is mounted at " + mnt + "; unmount it first";
     }},
    {"a FUSE mount whose source is it",
     [](const std::string& img, const std::string& mnt, std::function<void()>* down) -> std::string {
         if (!Fuse2Fat(img, mnt, ",fsname=" + img, down)) return "";
         return "it is mounted at " + mnt + "; unmount it first";
     }},
    {"a FUSE server writing it, its mount naming nothing",
     [](const std::string& img, const std::string& mnt, std::function<void()>* down) -> std::string {
         if (!Fuse2Fat(img, mnt, "", down)) return "";
         return "another process has it open for writing (process ";
     }},
    {"a process holding it open for writing",
     [](const std::string& img, const std::string&, std::function<void()>* down) -> std::string {
         pid_t pid = HoldOpen(img, O_RDWR);
         if (pid < 0) return "";
         *down = [pid] { EndHolder(pid); };
         return "another process has it open for writing (process " + std::to_string(pid) + ", ";
     }},
};

// An image held elsewhere is refused for a repair, and for its dry run
// alike, before anything is written; it is still scanned.
TEST(DiskInUse, ARepairIsRefusedWhileTheImageIsHeldElsewhere) {
    zwtest::LoopDevices loops;
    int ran = 0;
    for (const Holder& h : kHolders) {
        SCOPED_TRACE(h.what);
        TempDir t;
        const std::string img = t / "disk.img", mnt = t / "mnt";
        ASSERT_TRUE(InfectedFloppy(img));
        zwtest::MakeDirs(mnt);
        const std::string before = Sha256(img);
        AtEnd end;
        const std::string line = h.up(img, mnt, &end.fn);
        if (line.empty()) continue;
        ++ran;
        auto rep = Zw({"-i", img, "/REPAIR"});
        auto dry = Zw({"-i", img, "/REPAIR", "--dry-run"});
        EXPECT_TRUE(Has(rep.err, "zapworm: " + img + ": not changed: " + line)) << rep.err;
        EXPECT_EQ(dry.err, rep.err);
        EXPECT_EQ(rep.status, 1) << rep.out;
        EXPECT_TRUE(Has(rep.out, "Found strain of W95.MTX !")) << rep.out;
        EXPECT_EQ(Sha256(img), before);
    }
    if (ran == 0) GTEST_SKIP() << "no loop device, mount or FUSE server could be had here";
}

// A container another process writes without QEMU's locks is only scanned.
TEST(DiskInUse, AContainerWrittenElsewhereIsOnlyScanned) {
    if (!VmUsable()) GTEST_SKIP() << "no qemu-img or FUSE";
    TempDir t;
    ASSERT_TRUE(InfectedFloppy(t / "disk.img"));
    const std::string vm = t / "disk.qcow2";
    ASSERT_EQ(Sh("qemu-img convert -O qcow2 " + Q(t / "disk.img") + " " + Q(vm)), 0);
    const std::string before = Sha256(vm);
    pid_t pid = HoldOpen(vm, O_RDWR);
    ASSERT_GT(pid, 0);
    AtEnd end{[pid] { EndHolder(pid); }};
    for (const Words& extra : {Words{}, Words{"--dry-run"}}) {
        Words words{"TMPDIR=/tmp", zwtest::Binary(), "-i", vm, "/REPAIR"};
        words.insert(words.end(), extra.begin(), extra.end());
        words.insert(words.begin(), "/usr/bin/env");
        auto r = zwtest::Run(words);
        EXPECT_TRUE(Has(r.err, "zapworm: " + vm + ": not changed: another process has it open for writing (process " +
                                   std::to_string(pid) + ", "))
            << r.err;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(Has(r.out, "Found strain of W95.MTX !")) << r.out;
        EXPECT_EQ(Sha256(vm), before);
    }
}

// Another process that only reads the image stops nothing.
TEST(DiskInUse, AReaderElsewhereLetsTheRepairGoOn) {
    TempDir t;
    const std::string img = t / "disk.img";
    ASSERT_TRUE(InfectedFloppy(img));
    const std::string before = Sha256(img);
    pid_t pid = HoldOpen(img, O_RDONLY);
    ASSERT_GT(pid, 0);
    AtEnd end{[pid] { EndHolder(pid); }};
    auto rep = Zw({"-i", img, "/REPAIR"});
    EXPECT_EQ(rep.err, "");
    EXPECT_TRUE(Has(rep.out, "Found strain of W95.MTX !   Removed")) << rep.out;
    EXPECT_NE(Sha256(img), before);
}

// ---- the temporary folder of a container's export -------------------------

// Where a root run makes a container's mount point, by $TMPDIR: a folder
// nobody else can write or rename (its own, or root's sticky one, all the
// way up), else /tmp. A daemon that records its words shows where.
TEST(VmTempFolder, RootMakesItsMountPointOnlyWhereNobodyElseCanChangeIt) {
    if (!VmUsable()) GTEST_SKIP() << "no qemu-img or FUSE";
    const zwtest::CoUser* co = zwtest::TheCoUser();
    if (!co) GTEST_SKIP() << "no co-user";
    TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    ASSERT_TRUE(InfectedFloppy(t / "disk.img"));
    ASSERT_EQ(Sh("qemu-img convert -O qcow2 " + Q(t / "disk.img") + " " + Q(t / "disk.qcow2")), 0);
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZW_DAEMON_WORDS\"\nexit 1\n";
    zwtest::WriteFile(t / "daemon", Bytes(script.begin(), script.end()));
    ASSERT_EQ(chmod((t / "daemon").c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::function<bool(const std::string& dir)> make;  // makes TMPDIR at dir
        bool used;                                         // whether the run may make its folder there
    };
    auto mk = [](const std::string& dir, mode_t mode) {
        return mkdir(dir.c_str(), mode) == 0 && chmod(dir.c_str(), mode) == 0;
    };
    const Case cases[] = {
        {"the co-user's folder", [&](const std::string& d) { return mk(d, 0755) && zwtest::GiveToCoUser(d); }, false},
        {"root's, open to all, not sticky", [&](const std::string& d) { return mk(d, 0777); }, false},
        {"root's, writable by its group", [&](const std::string& d) { return mk(d, 0770); }, false},
        {"a link to root's own",
         [&](const std::string& d) { return mk(d + ".real", 0700) && symlink((d + ".real").c_str(), d.c_str()) == 0; },
         false},
        {"root's own, in the co-user's folder",
         [&](const std::string& d) {
             return mk(d + ".hers", 0755) && zwtest::GiveToCoUser(d + ".hers") && mk(d + ".hers/tmp", 0700) &&
                    symlink((d + ".hers/tmp").c_str(), d.c_str()) == 0;
         },
         false},
        {"root's own", [&](const std::string& d) { return mk(d, 0700); }, true},
        {"root's sticky, open to all", [&](const std::string& d) { return mk(d, 01777); }, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = t / ("tmp" + std::to_string(++n));
        ASSERT_TRUE(c.make(dir));
        const std::string words = t / ("words" + std::to_string(n));
        auto r = zwtest::Run({"/usr/bin/env", "TMPDIR=" + dir, "ZW_DAEMON_WORDS=" + words,
                              "ZW_QEMU_STORAGE_DAEMON=" + (t / "daemon"), zwtest::Binary(), "-i", t / "disk.qcow2"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        const std::string said = ReadText(words);
        size_t at = said.find("mountpoint=");
        ASSERT_NE(at, std::string::npos) << said << r.err;
        const std::string mount = said.substr(at + 11, said.find(',', at) - at - 11);
        const std::string base = c.used ? dir + "/zapworm-" : "/tmp/zapworm-";
        EXPECT_EQ(mount.compare(0, base.size(), base), 0) << mount;
        EXPECT_EQ(mount.substr(mount.size() - 5), "/disk") << mount;
        struct stat st;
        EXPECT_NE(lstat(mount.substr(0, mount.size() - 5).c_str(), &st), 0) << "left behind: " << mount;
        if (!c.used) { EXPECT_FALSE(Has(Names(dir + "/."), "zapworm-")) << "made in " << dir; }
    }
}

}  // namespace
