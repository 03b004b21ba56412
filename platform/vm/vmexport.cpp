// The export of a checked container: qemu-storage-daemon started on a
// private FUSE mount point, the run's state file beside it, and their end
// (vm_release), which the signal handlers call too.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/vm/vmdisk.h"
#include "platform/vm/vmtools.h"

using namespace vmtools;
using nlohmann::json;

namespace {

// Why a strict export is given up.
constexpr const char* kChangedSinceCheck =
    "a file it names changed after it was checked (QEMU opened another): not opened";

// Ends what the run has made so far (vm_release) and gives the reason: -1.
int Undo(std::string* why, const std::string& reason) {
    vm_release();
    return Fail(why, reason);
}

// What the run has made, in fixed storage: the signal handlers' cleanup
// reads it, and may neither allocate nor take a lock.
// The private directory is reached only through descriptors: its parent,
// a folder nobody else can change (OpenTrusted), and itself.
struct Made {
    char dir[PATH_MAX];       // the private directory, "" for none
    char mount[PATH_MAX];     // the mount point in it, as the daemon and the mount table name it
    char state[PATH_MAX];     // the run's state file, "" for none
    char leaf[NAME_MAX + 1];  // the private directory's name in its parent
    char pinned[64];          // the mount point through the directory's descriptor, for umount2
    int base = -1;            // the private directory's parent, opened
    int dirFd = -1;           // the private directory, opened
    int log = -1;             // the daemon's standard error, a file in it
    bool mountMade = false;   // whether the mount point file exists
    int stateDir = -1;        // the directory the state file is in, opened
    bool dropDir = false;     // whether the directory goes with the last record
};
Made g_made;
volatile pid_t g_daemon = 0;

// Copies from into to whole: false, and to left "", when it does not fit.
bool Copy(char (&to)[PATH_MAX], const std::string& from) {
    to[0] = 0;
    if (from.size() >= sizeof to) return false;
    std::memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

// Blocks the signals that end a run while the record of what exists is
// changed, so that the cleanup never sees half of it.
struct HoldSignals {
    sigset_t old;
    HoldSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~HoldSignals() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Records the run's daemon and mount point in its state file, in the state
// directory opened at the start.
void WriteState(pid_t daemon) {
    if (!g_made.state[0] || g_made.stateDir < 0) return;
    const char* slash = std::strrchr(g_made.state, '/');
    int fd = openat(g_made.stateDir, slash ? slash + 1 : g_made.state,
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        g_made.state[0] = 0;
        return;
    }
    std::string text = std::to_string(daemon) + "\n" + g_made.mount + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {}
    close(fd);
}

// Whether the daemon holds open only files the check looked at, its log,
// /dev/null and /dev/fuse: no file or device a name changed after the check
// could have led it to.
bool OnlyChecked(const VM_PLAN& plan) {
    struct stat logSt, nul, fuse;
    if (fstat(g_made.log, &logSt) != 0 || stat("/dev/null", &nul) != 0 || stat("/dev/fuse", &fuse) != 0) return false;
    const std::string fds = "/proc/" + std::to_string(g_daemon) + "/fd";
    int dir = open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dir >= 0 ? fdopendir(dir) : nullptr;
    if (!d) {
        if (dir >= 0) close(dir);
        return false;
    }
    bool ok = true;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(dir, e->d_name, &st, 0) != 0) continue;  // closed meanwhile
        if (S_ISBLK(st.st_mode)) ok = false;
        if (S_ISCHR(st.st_mode)) ok &= st.st_rdev == nul.st_rdev || st.st_rdev == fuse.st_rdev;
        if (!S_ISREG(st.st_mode) || (st.st_dev == logSt.st_dev && st.st_ino == logSt.st_ino)) continue;
        bool known = false;
        for (const auto& [dev, ino] : plan.files)
            known |= dev == static_cast<uint64_t>(st.st_dev) && ino == static_cast<uint64_t>(st.st_ino);
        ok &= known;
    }
    closedir(d);
    return ok;
}

}  // namespace

int vm_export(const VM_PLAN& plan, bool write, VmNotify notify, std::string* raw, std::string* why) {
    std::string daemon = DaemonBinary();
    if (plan.layers.empty() || daemon.empty()) return Undo(why, "is no virtual machine container");
    const char* name = plan.name ? plan.name : "virtual machine";

    {
        HoldSignals hold;
        vm_release();
        // The state directory: made if need be, and used only when it is
        // a private one of ours; else said once, as a killed run's mount
        // point then stays.
        const std::string stateDir = StateDir();
        mkdir(stateDir.c_str(), 0700);
        std::string bad;
        int sfd = OpenPrivate(stateDir, &bad);
        if (sfd < 0 && notify) notify(VM_NOTE{VM_STATE_DIR_UNUSED, stateDir, bad});
        g_made.stateDir = sfd;
        g_made.dropDir = geteuid() != 0;
        std::string state = sfd >= 0 ? stateDir + "/" + std::to_string(getpid()) : "";
        // The private directory goes in a folder nobody else can change
        // ($TMPDIR only when it is one, else /tmp), reached by its path
        // without a link, so that the path the daemon gets stays ours.
        std::string baseDir, untrusted;
        g_made.base = OpenTrusted(TempBase(), &baseDir, &untrusted);
        if (g_made.base < 0) return Undo(why, "cannot make a mount point in " + TempBase() + ": " + untrusted);
        std::string tmpl = baseDir + (baseDir == "/" ? "" : "/") + "zapworm-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            return Undo(why, std::string("cannot make a mount point in ") + baseDir + ": " + std::strerror(errno));
        const std::string dir = buf.data();
        const std::string leaf = dir.substr(dir.rfind('/') + 1);
        // A path cut to fit would name another file: the run stops instead.
        if (!Copy(g_made.mount, dir + "/disk") || !Copy(g_made.state, state) || leaf.size() >= sizeof g_made.leaf) {
            unlinkat(g_made.base, leaf.c_str(), AT_REMOVEDIR);
            return Undo(why, "cannot make a mount point in " + baseDir + ": its path is too long");
        }
        std::memcpy(g_made.leaf, leaf.c_str(), leaf.size() + 1);
        Copy(g_made.dir, dir);
        g_made.dirFd = openat(g_made.base, g_made.leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (g_made.dirFd < 0 || !NotPrivate(g_made.dirFd).empty())
            return Undo(why, "cannot make a mount point in " + baseDir + ": its new folder is not the run's own");
        (void)std::snprintf(g_made.pinned, sizeof g_made.pinned, "/proc/self/fd/%d/disk", g_made.dirFd);
        WriteState(0);
        int fd = openat(g_made.dirFd, "disk", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Undo(why, std::string("cannot make a mount point: ") + std::strerror(errno));
        g_made.mountMade = true;
        close(fd);
        g_made.log = openat(g_made.dirFd, "qemu.log", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (g_made.log < 0) return Undo(why, std::string("cannot make the daemon's log: ") + std::strerror(errno));
    }

    json top = ChainNode(plan, 0, write);
    top["node-name"] = "disk";
    const std::vector<std::string> options = {
        top.dump(),
        "type=fuse,id=export,node-name=disk,mountpoint=" + OptValue(g_made.mount) +
            ",writable=" + (write ? "on" : "off"),
    };
    const std::vector<std::string> words = {daemon, "--blockdev", options[0], "--export", options[1]};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

#ifdef ZW_TEST_HOOKS
    // The run stops before the daemon starts, for a test to change a file.
    if (std::getenv("ZW_TEST_STOP_BEFORE_EXPORT")) (void)raise(SIGSTOP);
#endif
    {
        HoldSignals hold;
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) return Undo(why, std::string("cannot start qemu-storage-daemon: ") + std::strerror(errno));
        if (pid == 0) {
            // Its own session: a Ctrl-C on the terminal is ours to handle,
            // so a repair under way is finished before the export goes.
            setsid();
            // A run killed outright takes the daemon with it; the check
            // closes the window in which the parent died before this.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (nul < 0) _exit(126);
            dup2(nul, 0);
            dup2(g_made.log, 1);
            dup2(g_made.log, 2);
            ExecClean(argv);
            dprintf(2, "qemu-storage-daemon: cannot run %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        g_daemon = pid;
        WriteState(pid);
    }

    const long long deadline = NowMs() + kMountWaitMs;
    for (;;) {
        if (Mounted(g_made.mount)) break;
        int st = 0;
        pid_t r = waitpid(g_daemon, &st, WNOHANG);
        if (r == g_daemon || (r < 0 && errno == ECHILD)) {
            g_daemon = 0;
            std::string log(64 << 10, '\0');
            ssize_t got = pread(g_made.log, log.data(), log.size(), 0);
            log.resize(got > 0 ? static_cast<size_t>(got) : 0);
            if (log.find("Failed to get") != std::string::npos && log.find("lock") != std::string::npos)
                return Undo(why, "is in use by another program (a running virtual machine?): not scanned");
            std::string complaint = Complaint(log, options);
            if (write && complaint.find("read-only") != std::string::npos) {
                Undo(why, "QEMU opens this container read-only (" + complaint + ")");
                return -2;
            }
            return Undo(why, std::string("cannot be opened as a ") + name + " container: " + complaint);
        }
        if (NowMs() > deadline)
            return Undo(why, "qemu-storage-daemon did not export the container within " +
                                 std::to_string(kMountWaitMs / 1000) + " s: not scanned");
        SleepMs(kPollMs);
    }
    if (plan.strict && !OnlyChecked(plan)) return Undo(why, kChangedSinceCheck);
    *raw = g_made.mount;
    return 0;
}

void vm_release() {
    pid_t pid = g_daemon;
    if (pid > 0) {
        kill(pid, SIGTERM);
        int st;
        for (long waited = 0;; waited += kPollMs) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (waited >= kStopWaitMs) {
                kill(pid, SIGKILL);
                while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
                break;
            }
            timespec ts{0, kPollMs * 1000000L};
            nanosleep(&ts, nullptr);
        }
        g_daemon = 0;
    }
    // Each name goes through the descriptors of its directories, never by
    // a path another user could have changed.
    if (g_made.mountMade) {
        // A daemon that had to be killed left its mount: as root it can
        // go here; otherwise the next run's sweep finds it by the state.
        if (unlinkat(g_made.dirFd, "disk", 0) != 0 && errno == EBUSY) {
            umount2(g_made.pinned, UMOUNT_NOFOLLOW | MNT_DETACH);
            if (unlinkat(g_made.dirFd, "disk", 0) != 0 && errno == EBUSY) return;
        }
        g_made.mountMade = false;
    }
    g_made.mount[0] = 0;
    if (g_made.log >= 0) {
        close(g_made.log);
        unlinkat(g_made.dirFd, "qemu.log", 0);
    }
    g_made.log = -1;
    if (g_made.dirFd >= 0) close(g_made.dirFd);
    g_made.dirFd = -1;
    if (g_made.base >= 0 && g_made.dir[0]) unlinkat(g_made.base, g_made.leaf, AT_REMOVEDIR);
    g_made.dir[0] = 0;
    if (g_made.base >= 0) close(g_made.base);
    g_made.base = -1;
    if (g_made.state[0] && g_made.stateDir >= 0) {
        char* slash = std::strrchr(g_made.state, '/');
        unlinkat(g_made.stateDir, slash ? slash + 1 : g_made.state, 0);
        // A user's state directory goes with the last run's record: while
        // another run holds one, the rmdir fails and it stays. Root's in
        // /run stays, as another run may be about to write in it.
        if (slash && g_made.dropDir) {
            *slash = 0;
            rmdir(g_made.state);
        }
    }
    g_made.state[0] = 0;
    if (g_made.stateDir >= 0) close(g_made.stateDir);
    g_made.stateDir = -1;
}
