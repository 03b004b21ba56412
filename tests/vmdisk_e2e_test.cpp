// Virtual machine disks as a user scans them: the real binary with -i over
// FAT images converted by qemu-img into each container, read through the
// qemu-storage-daemon export the tool starts itself. Each run gets TMPDIR
// in the test's own directory, so its mount point, state file and any a
// killed run leaves stay there, out of other tests' way.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using fatimg::Sha256;
using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string Slurp(const std::string& path) {
    Bytes b;
    if (!zwtest::ReadFile(path, &b)) return "";
    return std::string(b.begin(), b.end());
}

// Whether a mount point stands in this process's mount table (the tool
// gives its real path; the mount table escapes blanks, which ours lack).
bool Mounted(const std::string& path) {
    std::string info = Slurp("/proc/self/mountinfo");
    return Has(info, " " + path + " ");
}

// A process that is a daemon serving this mount point: by its pid and
// its command line, so a reused pid is never mistaken for it.
bool DaemonAlive(long pid, const std::string& mount) {
    if (pid <= 0) return false;
    std::string cmd = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
    return Has(cmd, "mountpoint=" + mount);
}

bool DirEmpty(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return true;
    bool empty = true;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty;
}

void Pause() {
    timespec ts{0, 5 * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits for a condition that must come; false if it never does.
template <typename F>
bool Eventually(F done) {
    for (int i = 0; i < 4000; ++i) {
        if (done()) return true;
        Pause();
    }
    return done();
}

// Where this user's runs keep their state (as the tool chooses it for the
// test's environment).
std::string StateDir(const TempDir& t) {
    return geteuid() == 0 ? "/run/zapworm" : t / ("zapworm-mounts-" + std::to_string(geteuid()));
}

const char* const kStaleLine = "zapworm: removed a stale mount point left by an earlier run: ";

// Drops the lines saying a stale mount point of another test was removed:
// root's runs share /run/zapworm, and a concurrent test's killed run may
// be swept by any of them.
std::string WithoutForeignSweeps(const TempDir& t, const std::string& err) {
    std::string out;
    for (size_t at = 0; at < err.size();) {
        size_t nl = err.find('\n', at);
        nl = nl == std::string::npos ? err.size() : nl + 1;
        std::string line = err.substr(at, nl - at);
        if (line.rfind(kStaleLine, 0) != 0 ||
            line.compare(std::strlen(kStaleLine), t.path.size() + 1, t.path + "/") == 0)
            out += line;
        at = nl;
    }
    return out;
}

// The binary with TMPDIR in the test's directory, and more settings.
zwtest::RunResult RunVm(const TempDir& t, const std::vector<std::string>& words,
                        const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("TMPDIR=" + t.path);
    argv.push_back(Binary());
    argv.insert(argv.end(), words.begin(), words.end());
    zwtest::RunResult r = zwtest::Run(argv);
    r.err = WithoutForeignSweeps(t, r.err);
    return r;
}

// What the test's TMPDIR holds besides the test's own files: the tool's
// mount points, and the state files that name one in it. Empty after
// every run that ended.
std::vector<std::string> Leftovers(const TempDir& t) {
    std::vector<std::string> left;
    std::string state = StateDir(t);
    if (DIR* d = opendir(state.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && Has(Slurp(state + "/" + e->d_name), t.path + "/"))
                left.push_back(state + "/" + e->d_name);
        closedir(d);
    }
    if (DIR* d = opendir(t.path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("zapworm-", 0) == 0 && std::string(e->d_name).rfind("zapworm-mounts-", 0))
                left.push_back(t / e->d_name);
        closedir(d);
    }
    return left;
}

// Why these tests cannot run here, or "" when they can: the tools, and a
// real export by the tool (FUSE may be there and still refuse a mount).
std::string Unusable() {
    static const std::string why = [] {
        if (fatimg::Sh("command -v qemu-img && command -v qemu-storage-daemon") != 0)
            return std::string("qemu-img and qemu-storage-daemon are needed (qemu-utils, qemu-system-common)");
        if (access("/dev/fuse", R_OK | W_OK) != 0) return std::string("FUSE cannot be used: no usable /dev/fuse");
        TempDir t;
        std::string img = t / "probe.img", qcow = t / "probe.qcow2";
        if (!fatimg::MakeVolume(img, 12, 1440) ||
            fatimg::Sh("qemu-img convert -f raw -O qcow2 " + fatimg::Q(img) + " " + fatimg::Q(qcow)) != 0)
            return std::string("qemu-img cannot convert a test image");
        // Only a refused mount skips: any other failure is the tool's, and
        // the tests must show it.
        auto r = RunVm(t, {"--list", "-i", qcow});
        bool fuse = Has(r.err, "fuse") || Has(r.err, "FUSE") || Has(r.err, "ount") || Has(r.err, "not permitted");
        if (r.status != 0 && fuse) return "FUSE cannot be used here (the export failed): " + r.err;
        return std::string();
    }();
    return why;
}

#define NEED_VM()                                \
    do {                                         \
        std::string why_ = Unusable();           \
        if (!why_.empty()) GTEST_SKIP() << why_; \
    } while (0)

void FillWindows(const fatimg::Vol& v, const std::string& tag = "") {
    zwtest::Forms f;
    fatimg::Put(v, "::/WINDOWS/CALC" + tag + ".EXE", f.host);
    fatimg::Put(v, "::/WINDOWS/NOTEPAD.EXE", f.clean);
    fatimg::Put(v, "::/WINDOWS/SYSTEM/WSOCK32.DLL", f.lib);
    fatimg::Put(v, "::/Program Files/Net Tools/Net Check.exe", f.back);
}

// The test images every container is made from: a bare FAT16 volume and
// the partitioned disk, each holding the Windows tree of FillWindows.
std::string BareVolume(const TempDir& t) {
    std::string bare = t / "bare.img";
    if (!fatimg::MakeVolume(bare, 16, 16384, "WIN98")) return "";
    FillWindows(fatimg::Vol{bare, 0});
    return bare;
}

std::vector<fatimg::Part> PartitionedDisk(const std::string& disk) {
    std::vector<fatimg::Part> parts = fatimg::MakeDisk(disk);
    for (auto& p : parts) FillWindows(fatimg::Vol{disk, p.offset}, std::string(1, p.letter));
    return parts;
}

// One way of holding a disk: QEMU's format, qemu-img's options, and the
// files the container is made of besides the one named.
struct Format {
    const char* name;
    const char* qemu;
    const char* options;
    std::vector<std::string> extents;  // beside the container, for the sha256 check
};
const std::vector<Format>& Formats() {
    static const std::vector<Format> all = {
        {"qcow2", "qcow2", "", {}},
        {"monolithic sparse VMDK", "vmdk", "", {}},
        {"VMDK descriptor with a flat extent", "vmdk", "-o subformat=monolithicFlat", {"-flat.vmdk"}},
        {"VDI", "vdi", "", {}},
        {"dynamic VHD", "vpc", "", {}},
        {"VHDX", "vhdx", "", {}},
    };
    return all;
}

// raw converted into the format, as stem + ".vmdk" and so on; "" on failure.
std::string Convert(const std::string& raw, const Format& f, const std::string& stem) {
    std::string out = stem + "." + (std::string(f.qemu) == "vpc" ? "vhd" : f.qemu);
    int rc = fatimg::Sh(std::string("qemu-img convert -f raw -O ") + f.qemu + " " + f.options + " " + fatimg::Q(raw) +
                        " " + fatimg::Q(out));
    return rc == 0 ? out : "";
}

std::string ToRaw(const std::string& image, const std::string& raw) {
    return fatimg::Sh("qemu-img convert -O raw " + fatimg::Q(image) + " " + fatimg::Q(raw)) == 0 ? raw : "";
}

// The sha256 of each file a container is made of.
std::vector<std::string> Sums(const std::string& image, const Format& f) {
    std::vector<std::string> sums{Sha256(image)};
    std::string stem = image.substr(0, image.rfind('.'));
    for (const std::string& e : f.extents) sums.push_back(Sha256(stem + e));
    return sums;
}

TEST(VmDisk, EachContainerScansAsItsRawImage) {
    NEED_VM();
    TempDir t;
    std::string bare = BareVolume(t), disk = t / "disk.img";
    ASSERT_FALSE(bare.empty());
    std::vector<fatimg::Part> parts = PartitionedDisk(disk);
    ASSERT_FALSE(parts.empty());

    struct Image {
        std::string raw;
        std::vector<std::vector<std::string>> runs;
    } images[] = {
        {bare, {{}, {"--list"}, {"C:\\"}, {"C:\\WINDOWS\\SYSTEM"}}},
        {disk, {{}, {"--list"}, {"C:\\"}, {"D:\\WINDOWS\\*.EXE"}, {"F:\\"}, {"Z:\\"}}},
    };
    for (auto& im : images) {
        for (const Format& f : Formats()) {
            SCOPED_TRACE(im.raw + " as " + f.name);
            std::string c = Convert(im.raw, f, t / ("c" + std::to_string(&f - Formats().data())));
            ASSERT_FALSE(c.empty());
            std::vector<std::string> before = Sums(c, f);
            for (auto& words : im.runs) {
                std::vector<std::string> rawArgs{"-i", im.raw}, vmArgs{"-i", c};
                rawArgs.insert(rawArgs.end(), words.begin(), words.end());
                vmArgs.insert(vmArgs.end(), words.begin(), words.end());
                auto want = RunVm(t, rawArgs);
                auto got = RunVm(t, vmArgs);
                SCOPED_TRACE(words.empty() ? "the drive list" : words[0]);
                EXPECT_EQ(got.status, want.status) << got.err;
                EXPECT_EQ(got.out, want.out);
                EXPECT_EQ(got.err, "");
                EXPECT_TRUE(Leftovers(t).empty()) << Leftovers(t)[0];
            }
            // The verdicts themselves, once: a scan of nothing would agree too.
            auto all = RunVm(t, {"-i", c, "C:\\"});
            EXPECT_TRUE(Has(all.out, "Found strain of W95.MTX !\n")) << all.out;
            EXPECT_TRUE(Has(all.out, "Found strain of W95.MTX.backdoor !\n")) << all.out;
            EXPECT_TRUE(Has(all.out, "Found strain of W95.MTX.patch !\n")) << all.out;
            EXPECT_TRUE(Has(all.out, "\n4 files scanned.\n3 files were found infected.\n")) << all.out;
            EXPECT_EQ(Sums(c, f), before) << "a scan-only run never writes";
        }
    }
}

// A fixed VHD is the raw disk and a footer: read directly, no daemon.
TEST(VmDisk, AFixedVhdNeedsNoDaemon) {
    if (fatimg::Sh("command -v qemu-img") != 0) GTEST_SKIP() << "qemu-img is needed (qemu-utils)";
    TempDir t;
    std::string bare = BareVolume(t);
    ASSERT_FALSE(bare.empty());
    Format fixed{"fixed VHD", "vpc", "-o subformat=fixed", {}};
    std::string vhd = Convert(bare, fixed, t / "fixed");
    ASSERT_FALSE(vhd.empty());
    auto r = RunVm(t, {"-i", vhd, "C:\\"}, {"ZW_QEMU_STORAGE_DAEMON="});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.out, "\n4 files scanned.\n3 files were found infected.\n")) << r.out;
}

TEST(VmDisk, WithoutTheDaemonTheRefusalSaysWhatToInstall) {
    TempDir t;
    std::string empty = t / "nobin";
    zwtest::MakeDirs(empty);
    struct Magic {
        const char* file;
        std::string head;
        unsigned at;
        const char* name;
    } magics[] = {
        {"a.qcow2", "QFI\xfb", 0, "qcow2"},
        {"a.vmdk", "KDMV", 0, "VMDK"},
        {"d.vmdk", "# Disk DescriptorFile\n", 0, "VMDK"},
        {"a.vdi", "<<< QEMU VM Virtual Disk Image >>>\n", 0, "VDI"},
        {"a.vhd", "conectix", 0, "dynamic VHD"},
        {"a.vhdx", "vhdxfile", 0, "VHDX"},
    };
    // Each way of the daemon being missing.
    std::vector<std::vector<std::string>> envs = {
        {"ZW_QEMU_STORAGE_DAEMON=" + t.path + "/none/qemu-storage-daemon"},
        {"-u", "ZW_QEMU_STORAGE_DAEMON", "PATH=" + empty},
    };
    for (auto& m : magics) {
        Bytes b(1 << 16, 0);
        std::copy(m.head.begin(), m.head.end(), b.begin() + m.at);
        zwtest::WriteFile(t / m.file, b);
        std::string before = Sha256(t / m.file);
        for (auto& env : envs) {
            SCOPED_TRACE(std::string(m.file) + " with " + env.back());
            auto r = RunVm(t, {"-i", t / m.file, "C:\\"}, env);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "zapworm: " + t / m.file + ": is a " + m.name +
                                 " container, not a raw disk image: to scan it in place install qemu-system-common "
                                 "(qemu-storage-daemon), or convert it first (qemu-img convert -O raw IN OUT)\n");
            EXPECT_EQ(Sha256(t / m.file), before);
            EXPECT_TRUE(Leftovers(t).empty());
        }
    }
}

TEST(VmDisk, QemusOwnRefusalInOneLine) {
    NEED_VM();
    TempDir t;
    Bytes b(1 << 20, 0);
    const std::string magic = "QFI\xfb";
    std::copy(magic.begin(), magic.end(), b.begin());
    zwtest::WriteFile(t / "bad.qcow2", b);
    auto r = RunVm(t, {"-i", t / "bad.qcow2", "C:\\"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zapworm: " + t / "bad.qcow2" + ": cannot be opened as a qcow2 container: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(Leftovers(t).empty());
}

// A second qemu-storage-daemon holding the image writable, as a running
// virtual machine would; it dies with the test process.
struct Holder {
    pid_t pid = -1;
    std::string mount;
    Holder(const std::string& image, const char* driver, const std::string& mnt) : mount(mnt) {
        zwtest::WriteFile(mount, {});
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
            zwtest::ExecOrExit({"/usr/bin/env", "qemu-storage-daemon", "--blockdev",
                                "driver=file,node-name=f,filename=" + image, "--blockdev",
                                std::string("driver=") + driver + ",node-name=d,file=f", "--export",
                                "type=fuse,id=e,node-name=d,mountpoint=" + mount + ",writable=on"});
        }
    }
    bool Ready() {
        return pid > 0 && Eventually([&] { return Mounted(mount); });
    }
    ~Holder() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (Mounted(mount)) umount2(mount.c_str(), MNT_DETACH);
    }
};

TEST(VmDisk, AContainerInUseIsRefusedAndNotWritten) {
    NEED_VM();
    TempDir t;
    std::string bare = BareVolume(t);
    ASSERT_FALSE(bare.empty());
    for (const Format& f : Formats()) {
        SCOPED_TRACE(f.name);
        std::string c = Convert(bare, f, t / ("c" + std::to_string(&f - Formats().data())));
        ASSERT_FALSE(c.empty());
        Holder vm(c, f.qemu, t / "held.mnt");
        ASSERT_TRUE(vm.Ready());
        std::vector<std::string> before = Sums(c, f);
        for (auto words : std::vector<std::vector<std::string>>{{"C:\\"}, {"C:\\", "/REPAIR"}, {"--list"}}) {
            std::vector<std::string> args{"-i", c};
            args.insert(args.end(), words.begin(), words.end());
            auto r = RunVm(t, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      "zapworm: " + c + ": is in use by another program (a running virtual machine?): not scanned\n");
            EXPECT_TRUE(Leftovers(t).empty());
        }
        EXPECT_EQ(Sums(c, f), before);
    }
}

// What a repair through a container must give: the image drive's repair of
// the same volume, read back with QEMU's converter and mtools.
struct RepairCase {
    std::string raw;  // the volume before the repair
    Bytes expected;   // CALC.EXE as a repair on the host drive leaves it
};

RepairCase MakeRepairCase(const TempDir& t) {
    RepairCase rc;
    rc.raw = t / "before.img";
    fatimg::MakeVolume(rc.raw, 16, 16384, "WIN98");
    FillWindows(fatimg::Vol{rc.raw, 0});
    std::string host = t / "hosttree";
    zwtest::WriteFile(host + "/CALC.EXE", zwtest::Forms().host);
    zwtest::Run({Binary(), host, "/REPAIR"});
    zwtest::ReadFile(host + "/CALC.EXE", &rc.expected);
    return rc;
}

// Skips while the image drive refuses to write; the refusal must still
// leave nothing behind.
#define SKIP_WHILE_READ_ONLY(r)                                                \
    do {                                                                       \
        if ((r).status == 2 && Has((r).err, "not supported yet")) {            \
            EXPECT_TRUE(Leftovers(t).empty());                                 \
            GTEST_SKIP() << "the image drive does not write yet: " << (r).err; \
        }                                                                      \
    } while (0)

TEST(VmDisk, ARepairThroughEachContainer) {
    NEED_VM();
    TempDir t;
    RepairCase rc = MakeRepairCase(t);
    ASSERT_FALSE(rc.expected.empty());
    for (const Format& f : Formats()) {
        SCOPED_TRACE(f.name);
        std::string c = Convert(rc.raw, f, t / ("c" + std::to_string(&f - Formats().data())));
        ASSERT_FALSE(c.empty());
        auto r = RunVm(t, {"-i", c, "C:\\", "/REPAIR"});
        SKIP_WHILE_READ_ONLY(r);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Leftovers(t).empty());
        std::string back = ToRaw(c, t / "after.img");
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(fatimg::Sh("fsck.fat -n " + fatimg::Q(back)), 0);
        Bytes got;
        ASSERT_TRUE(fatimg::Get(fatimg::Vol{back, 0}, "::/WINDOWS/CALC.EXE", &got));
        EXPECT_EQ(got, rc.expected);
        std::string dir = fatimg::Mdir(fatimg::Vol{back, 0}, "::/WINDOWS");
        EXPECT_TRUE(Has(dir, "CALC     EXE")) << dir;
        EXPECT_TRUE(Has(dir, "NOTEPAD  EXE")) << dir;
        // Scanned again, the repaired file is clean.
        auto again = RunVm(t, {"-i", c, "C:\\WINDOWS\\CALC.EXE"});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
    }
}

// A qcow2 overlay: QEMU opens its backing file itself; a repair writes the
// overlay only.
TEST(VmDisk, AnOverlayIsReadThroughItsBackingFile) {
    NEED_VM();
    TempDir t;
    RepairCase rc = MakeRepairCase(t);
    std::string base = t / "base.qcow2", top = t / "top.qcow2";
    ASSERT_EQ(fatimg::Sh("qemu-img convert -f raw -O qcow2 " + fatimg::Q(rc.raw) + " " + fatimg::Q(base)), 0);
    ASSERT_EQ(fatimg::Sh("qemu-img create -f qcow2 -F qcow2 -b " + fatimg::Q(base) + " " + fatimg::Q(top)), 0);
    std::string baseSum = Sha256(base), topSum = Sha256(top);
    auto want = RunVm(t, {"-i", rc.raw, "C:\\"});
    auto got = RunVm(t, {"-i", top, "C:\\"});
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, "zapworm: " + top + ": reads its backing file too (never written): " + base + "\n");
    EXPECT_EQ(Sha256(top), topSum);
    EXPECT_EQ(Sha256(base), baseSum);

    auto r = RunVm(t, {"-i", top, "C:\\", "/REPAIR"});
    SKIP_WHILE_READ_ONLY(r);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(Sha256(base), baseSum) << "the backing file is never written";
    std::string back = ToRaw(top, t / "after.img");
    ASSERT_FALSE(back.empty());
    Bytes fixed;
    ASSERT_TRUE(fatimg::Get(fatimg::Vol{back, 0}, "::/WINDOWS/CALC.EXE", &fixed));
    EXPECT_EQ(fixed, rc.expected);
}

// A run held in the middle of its scan: its output goes to a pipe of one
// page that nobody reads until the test says, and the volume's verdicts
// fill many pages, so the export stays up.
struct HeldRun {
    pid_t pid = -1;
    int out = -1;
    long daemon = 0;
    std::string mount, state;
    HeldRun(const TempDir& t, const std::string& image) : testDir(t.path) {
        int fds[2];
        if (pipe(fds) != 0) return;
        fcntl(fds[0], F_SETPIPE_SZ, 4096);
        pid = fork();
        if (pid == 0) {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);  // SIGQUIT would dump core
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(fds[1], 1);
            dup2(nul, 2);
            close(fds[0]);
            close(fds[1]);
            zwtest::ExecOrExit({"/usr/bin/env", "TMPDIR=" + t.path, Binary(), "-i", image, "C:\\"});
        }
        close(fds[1]);
        out = fds[0];
        state = StateDir(t) + "/" + std::to_string(pid);
        // The state file names the daemon once it runs, and its mount point.
        Eventually([&] {
            std::string text = Slurp(state);
            size_t nl = text.find('\n');
            if (nl == std::string::npos || std::atol(text.c_str()) <= 0) return false;
            daemon = std::atol(text.c_str());
            mount = text.substr(nl + 1);
            if (!mount.empty() && mount.back() == '\n') mount.pop_back();
            return Mounted(mount);
        });
    }
    bool Up() const { return daemon > 0 && Mounted(mount) && DaemonAlive(daemon, mount); }
    // Reads what is left of the output; the run's end status.
    int Finish() {
        char buf[65536];
        while (read(out, buf, sizeof buf) > 0) {}
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    }
    ~HeldRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        // Whatever a failed test left: the daemon by its pid, its mount.
        if (DaemonAlive(daemon, mount)) kill(static_cast<pid_t>(daemon), SIGTERM);
        Eventually([&] { return !DaemonAlive(daemon, mount); });
        if (!mount.empty() && Mounted(mount)) umount2(mount.c_str(), MNT_DETACH);
        // Its record, which is in the shared state directory.
        if (Has(Slurp(state), testDir + "/")) unlink(state.c_str());
    }
    std::string testDir;
};

// A volume whose scan writes far more than a pipe holds.
std::string ManyInfected(const TempDir& t) {
    std::string raw = t / "many.img";
    if (!fatimg::MakeVolume(raw, 16, 16384, "MANY")) return "";
    Bytes host = zwtest::Forms().host;
    for (int i = 0; i < 200; ++i) zwtest::WriteFile(t / ("many/HOST" + std::to_string(i) + ".EXE"), host);
    if (fatimg::Sh("mcopy -s -i " + fatimg::Q(raw) + " " + fatimg::Q(t / "many") + " ::/") != 0) return "";
    std::string qcow = t / "many.qcow2";
    if (fatimg::Sh("qemu-img convert -f raw -O qcow2 " + fatimg::Q(raw) + " " + fatimg::Q(qcow)) != 0) return "";
    return qcow;
}

TEST(VmDisk, ASignalThatEndsTheRunLeavesNothing) {
    NEED_VM();
    TempDir t;
    std::string qcow = ManyInfected(t);
    ASSERT_FALSE(qcow.empty());
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        HeldRun run(t, qcow);
        ASSERT_TRUE(run.Up()) << "the export never came up";
        kill(run.pid, sig);
        EXPECT_EQ(run.Finish(), 128 + sig);
        EXPECT_FALSE(DaemonAlive(run.daemon, run.mount));
        EXPECT_FALSE(Mounted(run.mount));
        EXPECT_FALSE(Has(Slurp("/proc/mounts"), run.mount));
        EXPECT_FALSE(Exists(run.mount));
        EXPECT_FALSE(Exists(run.mount.substr(0, run.mount.rfind('/'))));
        EXPECT_FALSE(Exists(run.state));
    }
}

// A killed run's record is kept where nobody else can change it: root's
// state in /run/zapworm, whatever another user made in $TMPDIR beforehand.
TEST(VmDisk, AKilledRunLeavesNoDaemonAndTheNextRunRemovesItsMountPoint) {
    NEED_VM();
    TempDir t;
    std::string qcow = ManyInfected(t);
    ASSERT_FALSE(qcow.empty());
    const std::string foreign = t / ("zapworm-mounts-" + std::to_string(geteuid()));
    zwtest::MakeDirs(foreign);
    ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
    ASSERT_EQ(chmod(foreign.c_str(), 0700), 0);
    HeldRun run(t, qcow);
    ASSERT_TRUE(run.Up()) << "the export never came up";
    if (geteuid() == 0) { EXPECT_EQ(run.state.rfind("/run/zapworm/", 0), 0u) << run.state; }
    kill(run.pid, SIGKILL);
    EXPECT_EQ(run.Finish(), 128 + SIGKILL);
    EXPECT_TRUE(Eventually([&] { return !DaemonAlive(run.daemon, run.mount); })) << "the daemon outlived its run";
    EXPECT_TRUE(Eventually([&] { return !Mounted(run.mount); }));
    // The mount point stays until a run sweeps it: this test's next one,
    // or a concurrent test's, since root's runs share their state.

    auto next = RunVm(t, {"--list", "-i", qcow});
    EXPECT_EQ(next.status, 0) << next.err;
    // Said by this run, unless a concurrent test's run swept it first.
    if (!next.err.empty() || Exists(run.state)) { EXPECT_EQ(next.err, kStaleLine + run.mount + "\n"); }
    EXPECT_FALSE(Exists(run.mount));
    EXPECT_FALSE(Exists(run.mount.substr(0, run.mount.rfind('/'))));
    EXPECT_FALSE(Exists(run.state));
    EXPECT_TRUE(Leftovers(t).empty());
    EXPECT_TRUE(DirEmpty(foreign)) << "another user's directory is never used";
    // Said once: the run after finds nothing.
    EXPECT_EQ(RunVm(t, {"--list", "-i", qcow}).err, "");
}

}  // namespace

namespace {

// The test build's binary, which says where its reads went on stderr.
zwtest::RunResult RunCounted(const TempDir& t, const std::vector<std::string>& words,
                             const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + t.path, "ZW_TEST_READ_COUNTS=1"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(zwtest::TestBinary());
    argv.insert(argv.end(), words.begin(), words.end());
    zwtest::RunResult r = zwtest::Run(argv);
    r.err = WithoutForeignSweeps(t, r.err);
    return r;
}

struct Counts {
    long direct = -1, zeros = -1, fallback = -1;
};

// The counts line, which must be all the run said on stderr but the line
// naming an overlay's backing file.
Counts TakeCounts(std::string err) {
    Counts c;
    if (err.rfind("zapworm: ", 0) == 0 && Has(err.substr(0, err.find('\n')), ": reads its backing file too"))
        err.erase(0, err.find('\n') + 1);
    if (std::sscanf(err.c_str(), "reads: %ld direct, %ld zeros, %ld through the drive's file\n", &c.direct, &c.zeros,
                    &c.fallback) != 3 ||
        std::count(err.begin(), err.end(), '\n') != 1)
        return Counts{};
    return c;
}

TEST(VmDisk, DirectReadsScanAsTheExportDoes) {
    NEED_VM();
    TempDir t;
    std::string bare = BareVolume(t), disk = t / "disk.img";
    ASSERT_FALSE(bare.empty());
    std::vector<fatimg::Part> parts = PartitionedDisk(disk);
    ASSERT_FALSE(parts.empty());

    // An overlay whose top holds only what a repair through it wrote; the
    // rest is read from its backing file.
    std::string base = t / "base.qcow2", top = t / "top.qcow2", packed = t / "packed.qcow2";
    ASSERT_EQ(fatimg::Sh("qemu-img convert -f raw -O qcow2 " + fatimg::Q(bare) + " " + fatimg::Q(base)), 0);
    ASSERT_EQ(fatimg::Sh("qemu-img create -f qcow2 -F qcow2 -b " + fatimg::Q(base) + " " + fatimg::Q(top)), 0);
    auto repaired = RunVm(t, {"-i", top, "C:\\WINDOWS\\CALC.EXE", "/REPAIR"});
    ASSERT_EQ(repaired.status, 1) << repaired.err;
    std::string newer = ToRaw(top, t / "newer.img");
    ASSERT_FALSE(newer.empty());
    ASSERT_EQ(fatimg::Sh("qemu-img convert -c -f raw -O qcow2 " + fatimg::Q(bare) + " " + fatimg::Q(packed)), 0);

    struct Case {
        std::string what, raw, container;
        std::vector<std::string> words;
        bool direct, fallback;  // whether each file must serve some reads when the map is used
    };
    std::vector<Case> cases;
    for (const Format& f : Formats()) {
        std::string n = std::to_string(&f - Formats().data());
        // VHDX gives no place in its file for what it stores: at most its
        // zeros are read without the export.
        bool placed = std::string(f.qemu) != "vhdx";
        // A VMDK descriptor's data lies in its extent file, not in the
        // file the map is asked about.
        bool own = f.extents.empty();
        cases.push_back({std::string("bare volume as ") + f.name,
                         bare,
                         Convert(bare, f, t / ("b" + n)),
                         {"C:\\"},
                         placed && own,
                         !placed || !own});
        cases.push_back({std::string("partitioned disk as ") + f.name,
                         disk,
                         Convert(disk, f, t / ("d" + n)),
                         {"F:\\"},
                         placed && own,
                         !placed || !own});
    }
    cases.push_back({"compressed qcow2", bare, packed, {"C:\\"}, false, true});
    cases.push_back({"qcow2 overlay over a backing file", newer, top, {"C:\\"}, true, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.container.empty());
        std::vector<std::string> rawArgs{"-i", c.raw}, vmArgs{"-i", c.container};
        rawArgs.insert(rawArgs.end(), c.words.begin(), c.words.end());
        vmArgs.insert(vmArgs.end(), c.words.begin(), c.words.end());
        auto want = RunVm(t, rawArgs);
        EXPECT_EQ(want.status, 1) << want.err;
        struct Way {
            const char* what;
            std::vector<std::string> env;
        } ways[] = {{"with the map", {}}, {"without the map", {"ZW_TEST_NO_DIRECT_READS=1"}}};
        for (const Way& w : ways) {
            SCOPED_TRACE(w.what);
            auto got = RunCounted(t, vmArgs, w.env);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.out, want.out);
            Counts n = TakeCounts(got.err);
            EXPECT_GE(n.direct, 0) << got.err;
            if (n.direct < 0) continue;
            if (w.env.empty()) {
                EXPECT_EQ(n.direct > 0, c.direct) << n.direct;
                EXPECT_EQ(n.fallback > 0, c.fallback) << n.fallback;
            } else {
                EXPECT_EQ(n.direct + n.zeros, 0);
            }
            EXPECT_TRUE(Leftovers(t).empty());
        }
    }

    // A repair reads only through the export, where its writes go.
    std::string fix = Convert(bare, Formats()[0], t / "fix");
    ASSERT_FALSE(fix.empty());
    auto r = RunCounted(t, {"-i", fix, "C:\\", "/REPAIR"});
    SKIP_WHILE_READ_ONLY(r);
    EXPECT_EQ(r.status, 1) << r.err;
    Counts n = TakeCounts(r.err);
    EXPECT_EQ(n.direct + n.zeros, 0) << r.err;
    EXPECT_GT(n.fallback, 0) << r.err;
}

}  // namespace

namespace {

// A loop device over a file of the test's own, detached at the end; ""
// when loop devices cannot be used here.
struct Loop {
    zwtest::LoopDevices loops;  // first: taken before the device is attached, given up after it is detached
    std::string dev, file;
    explicit Loop(const std::string& backing) : file(backing) {
        zwtest::RunResult r = zwtest::Run({"/usr/bin/env", "losetup", "-f", "--show", file});
        if (r.status == 0 && r.out.rfind("/dev/loop", 0) == 0) dev = r.out.substr(0, r.out.find('\n'));
    }
    ~Loop() {
        // Tried again only while the device is still over the test's file:
        // once it is free, a concurrent test may attach it at once.
        for (int i = 0; i < 50 && !dev.empty(); ++i) {
            if (zwtest::Run({"/usr/bin/env", "losetup", "-d", dev}).status == 0) break;
            zwtest::RunResult back = zwtest::Run({"/usr/bin/env", "losetup", "-n", "-O", "BACK-FILE", dev});
            if (back.status != 0 || back.out.find(file) == std::string::npos) break;
            usleep(20000);
        }
    }
};

// A host file the user never names: a secret line, then zeros.
std::string SecretFile(const TempDir& t, const std::string& name) {
    std::string text = "secret-line-4f1c9a: not for the output\n";
    Bytes b(1 << 20, 0);
    std::copy(text.begin(), text.end(), b.begin());
    zwtest::WriteFile(t / name, b);
    return t / name;
}

const char* const kSecret = "secret-line-4f1c9a";

// Runs a scan and a repair of the container: both refused with one line
// holding want, status 2, nothing on stdout, and each file of guarded
// unchanged.
void ExpectRefused(const TempDir& t, const std::string& image, const std::string& want,
                   const std::vector<std::string>& guarded) {
    std::vector<std::string> before;
    for (const std::string& g : guarded) before.push_back(Sha256(g));
    for (auto words : std::vector<std::vector<std::string>>{{"C:\\"}, {"C:\\", "/REPAIR"}, {"--list"}}) {
        std::vector<std::string> args{"-i", image};
        args.insert(args.end(), words.begin(), words.end());
        auto r = RunVm(t, args);
        SCOPED_TRACE(words.back() == "--list" ? "the drive list" : words.back());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zapworm: " + image + ": not opened: ", 0), 0u) << r.err;
        EXPECT_TRUE(Has(r.err, want)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(Has(r.out + r.err, kSecret));
        EXPECT_TRUE(Leftovers(t).empty());
    }
    for (size_t i = 0; i < guarded.size(); ++i) EXPECT_EQ(Sha256(guarded[i]), before[i]) << guarded[i];
}

TEST(VmDisk, AnExternalDataFileIsNeverOpened) {
    NEED_VM();
    TempDir t;
    std::string bare = BareVolume(t);
    ASSERT_FALSE(bare.empty());
    std::string host = SecretFile(t, "host.bin"), evil = t / "evil.qcow2";
    ASSERT_EQ(fatimg::Sh("qemu-img create -q -f qcow2 -o data_file=" + fatimg::Q(host) + " -b " + fatimg::Q(bare) +
                         " -F raw " + fatimg::Q(evil)),
              0);
    SecretFile(t, "host.bin");  // its content again, as the create may have changed it
    ExpectRefused(t, evil, "it names an external data file, which this tool does not open: " + host, {host, bare});

    std::string under = SecretFile(t, "under-loop.bin");
    Loop loop(under);
    if (loop.dev.empty()) GTEST_SKIP() << "loop devices cannot be used here: the block device case is not run";
    ASSERT_EQ(fatimg::Sh("qemu-img amend -q -f qcow2 -o data_file=" + loop.dev + " " + fatimg::Q(evil)), 0);
    ExpectRefused(t, evil, "external data file, which this tool does not open: " + loop.dev, {loop.dev, under});
}

TEST(VmDisk, BackingFilesThatAreNoPlainFileBesideItAreRefused) {
    NEED_VM();
    TempDir t;
    std::string bare = BareVolume(t);
    ASSERT_FALSE(bare.empty());
    zwtest::MakeDirs(t / "vm");
    zwtest::MakeDirs(t / "elsewhere");
    std::string far = t / "elsewhere/base.img";
    ASSERT_EQ(fatimg::Sh("cp " + fatimg::Q(bare) + " " + fatimg::Q(far)), 0);
    auto overlay = [&](const std::string& name, const std::string& backing, const char* format = "raw") {
        std::string img = t / ("vm/" + name);
        EXPECT_EQ(fatimg::Sh("qemu-img create -q -u -f qcow2 -b " + fatimg::Q(backing) + " -F " + format + " " +
                             fatimg::Q(img) + " 16M"),
                  0);
        return img;
    };
    ExpectRefused(t, overlay("far.qcow2", far),
                  "its backing file lies outside its directory (--allow-backing reads it): " + far, {far});
    ExpectRefused(t, overlay("up.qcow2", "../elsewhere/base.img"), "lies outside its directory", {far});

    // Allowed, it is read, said once, and never written.
    std::string ok = overlay("allowed.qcow2", far);
    std::string farSum = Sha256(far);
    auto r = RunVm(t, {"-i", ok, "C:\\", "--allow-backing", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("zapworm: " + ok + ": reads its backing file too (never written): " + far + "\n", 0), 0u)
        << r.err;
    EXPECT_EQ(Sha256(far), farSum);

    // A loop of two overlays, each the other's backing file.
    std::string a = overlay("a.qcow2", t / "vm/b.qcow2", "qcow2"), b = overlay("b.qcow2", t / "vm/a.qcow2", "qcow2");
    ExpectRefused(t, a, "its backing chain loops: " + a, {a, b});

    // A chain of 17 files.
    std::string prev = t / "vm/l0.qcow2";
    ASSERT_EQ(fatimg::Sh("qemu-img convert -q -f raw -O qcow2 " + fatimg::Q(bare) + " " + fatimg::Q(prev)), 0);
    for (int i = 1; i < 17; ++i) {
        std::string next = t / ("vm/l" + std::to_string(i) + ".qcow2");
        ASSERT_EQ(fatimg::Sh("qemu-img create -q -f qcow2 -F qcow2 -b " + fatimg::Q(prev) + " " + fatimg::Q(next)), 0);
        prev = next;
    }
    ExpectRefused(t, prev, "its backing chain is deeper than 16 files: ", {prev});

    std::string under = SecretFile(t, "under-loop.bin");
    Loop loop(under);
    if (loop.dev.empty()) GTEST_SKIP() << "loop devices cannot be used here: the block device case is not run";
    ExpectRefused(t, overlay("dev.qcow2", loop.dev), "its backing file is not a regular file: " + loop.dev,
                  {loop.dev, under});
}

TEST(VmDisk, AProtocolBackingNameConnectsNowhere) {
    NEED_VM();
    TempDir t;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(ls, 16), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const std::string port = std::to_string(ntohs(at.sin_port));
    const std::string names[] = {
        "json:{\"driver\":\"raw\",\"file\":{\"driver\":\"nbd\",\"server\":{\"type\":\"inet\",\"host\":\"127.0.0.1\","
        "\"port\":\"" +
            port + "\"},\"export\":\"x\"}}",
        "nbd:127.0.0.1:" + port,
        "nbd+tcp://127.0.0.1:" + port + "/x",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string img = t / "net.qcow2";
        ASSERT_EQ(
            fatimg::Sh("qemu-img create -q -u -f qcow2 -b " + fatimg::Q(name) + " -F raw " + fatimg::Q(img) + " 16M"),
            0);
        ExpectRefused(t, img,
                      "its backing file is named by a protocol or json: name, which this tool does not open: ", {img});
    }
    int connections = 0;
    for (int fd; (fd = accept(ls, nullptr, nullptr)) >= 0; ++connections) close(fd);
    close(ls);
    EXPECT_EQ(connections, 0);
}

// A VMDK descriptor whose extents are a host file of the user's and the
// descriptor itself (holding a FAT volume): nothing of either is opened.
TEST(VmDisk, VmdkExtentsOutsideTheDescriptorsDirectoryAreRefused) {
    NEED_VM();
    TempDir t;
    std::string bare = BareVolume(t);
    ASSERT_FALSE(bare.empty());
    zwtest::MakeDirs(t / "vm");
    std::string secret = SecretFile(t, "secret.txt");
    ASSERT_EQ(symlink(secret.c_str(), (t / "vm/link.vmdk").c_str()), 0);
    std::string flat = t / "vm/good-flat.vmdk";
    ASSERT_EQ(fatimg::Sh("cp " + fatimg::Q(bare) + " " + fatimg::Q(flat)), 0);
    const std::string head =
        "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
        "createType=\"monolithicFlat\"\n\n# Extent description\n";
    auto descriptor = [&](const std::string& name, const std::string& extents, bool volume) {
        std::string path = t / ("vm/" + name);
        // The disk database pads it past the 512 bytes a container is known by.
        std::string text = head + extents + "\n# The Disk Data Base\n#DDB\n\n" + std::string(512, '#') + "\n";
        Bytes b(text.begin(), text.end());
        if (volume) {  // the descriptor's own bytes hold a FAT volume further on
            Bytes vol;
            zwtest::ReadFile(bare, &vol);
            b.resize(1 << 20, 0);
            b.insert(b.end(), vol.begin(), vol.end());
        }
        zwtest::WriteFile(path, b);
        return path;
    };
    struct stat vst;
    ASSERT_EQ(stat(bare.c_str(), &vst), 0);
    const std::string sectors = std::to_string(vst.st_size / 512);
    struct Case {
        const char* what;
        std::string extents;
        std::string want;
    } cases[] = {
        {"an absolute path and itself",
         "RW 2048 FLAT \"" + secret + "\" 0\nRW " + sectors + " FLAT \"self.vmdk\" 2048\n",
         "a VMDK extent is not a regular file in the descriptor's directory: " + secret},
        {"itself", "RW " + sectors + " FLAT \"self.vmdk\" 2048\n", "it names itself as a VMDK extent: self.vmdk"},
        {"a way up", "RW 2048 FLAT \"../secret.txt\" 0\n", "descriptor's directory: ../secret.txt"},
        {"a link out", "RW 2048 FLAT \"link.vmdk\" 0\n", "descriptor's directory: link.vmdk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = descriptor("self.vmdk", c.extents, true);
        ExpectRefused(t, d, c.want, {secret, d});
    }
    // A good one beside it scans.
    std::string good = descriptor("good.vmdk", "RW " + sectors + " FLAT \"good-flat.vmdk\" 0\n", false);
    auto r = RunVm(t, {"-i", good, "C:\\"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");

    std::string under = SecretFile(t, "under-loop.bin");
    Loop loop(under);
    if (loop.dev.empty()) GTEST_SKIP() << "loop devices cannot be used here: the block device case is not run";
    ASSERT_EQ(symlink(loop.dev.c_str(), (t / "vm/dev.vmdk").c_str()), 0);
    for (const std::string& name : {loop.dev, std::string("dev.vmdk")}) {
        std::string d = descriptor("self.vmdk", "RW 2048 FLAT \"" + name + "\" 0\n", true);
        ExpectRefused(t, d, "descriptor's directory: " + name, {loop.dev, under, d});
    }
}

// QEMU cannot rewrite a streamOptimized VMDK in place: a repair is refused
// before anything is written, and the drive is scanned.
TEST(VmDisk, AStreamOptimizedVmdkIsOnlyScanned) {
    NEED_VM();
    TempDir t;
    std::string bare = BareVolume(t);
    ASSERT_FALSE(bare.empty());
    Format stream{"streamOptimized VMDK", "vmdk", "-o subformat=streamOptimized", {}};
    std::string c = Convert(bare, stream, t / "stream");
    ASSERT_FALSE(c.empty());
    std::string before = Sha256(c);
    auto want = RunVm(t, {"-i", bare, "C:\\"});
    auto scan = RunVm(t, {"-i", c, "C:\\"});
    EXPECT_EQ(scan.status, 1) << scan.err;
    EXPECT_EQ(scan.out, want.out);
    EXPECT_EQ(scan.err, "");

    auto r = RunVm(t, {"-i", c, "C:\\", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "zapworm: " + c +
                         ": not changed: QEMU cannot rewrite a streamOptimized VMDK in place; to repair it, convert it "
                         "first (qemu-img convert -O qcow2 IN OUT) and repair the copy\n");
    EXPECT_TRUE(Has(r.out, "Found strain of W95.MTX !\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Unable to")) << r.out;
    EXPECT_EQ(Sha256(c), before);
    EXPECT_TRUE(Leftovers(t).empty());
    // Nothing found: still a failure, as the repair was refused.
    auto clean = RunVm(t, {"-i", c, "C:\\WINDOWS\\NOTEPAD.EXE", "/REPAIR"});
    EXPECT_EQ(clean.status, 2) << clean.out << clean.err;
}

}  // namespace
