#include "platform/vm/vmdisk.h"

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/image.h"
#include "platform/vm/vmchain.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// How long the export may take to appear, and the daemon to end once told.
constexpr long kMountWaitMs = 10000;
constexpr long kStopWaitMs = 10000;
constexpr long kPollMs = 2;

// What the run has made, in fixed storage: the signal handlers' cleanup
// reads it, and may neither allocate nor take a lock.
struct Made {
    char dir[PATH_MAX];    // the private directory, "" for none
    char mount[PATH_MAX];  // the mount point in it
    char log[PATH_MAX];    // the daemon's standard error
    char state[PATH_MAX];  // the run's state file, "" for none
    int stateDir = -1;     // the directory the state file is in, opened
    bool dropDir = false;  // whether the directory goes with the last record
};
Made g_made;
volatile pid_t g_daemon = 0;

struct Driver {
    const char* name;  // as image_container names it
    const char* qemu;  // QEMU's block driver
};
const Driver kDrivers[] = {
    {"qcow2", "qcow2"}, {"VMDK", "vmdk"}, {"VDI", "vdi"}, {"dynamic VHD", "vpc"}, {"VHDX", "vhdx"},
};

const char* QemuDriver(const char* name) {
    for (const Driver& d : kDrivers)
        if (std::strcmp(d.name, name) == 0) return d.qemu;
    return nullptr;
}

void Copy(char (&to)[PATH_MAX], const std::string& from) {
    std::snprintf(to, sizeof to, "%s", from.c_str());
}

void SleepMs(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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

std::string TempBase() {
    const char* t = std::getenv("TMPDIR");
    return t && *t == '/' ? t : "/tmp";
}

// Where the runs of this user keep their state: root in /run/zapworm,
// anyone else in a directory of their own under $XDG_RUNTIME_DIR, else
// $TMPDIR (or /tmp).
std::string StateDir() {
    if (geteuid() == 0) return "/run/zapworm";
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') return std::string(xdg) + "/zapworm";
    return TempBase() + "/zapworm-mounts-" + std::to_string(geteuid());
}

// Why an opened directory is no private one of ours, or "" when it is:
// ours, and open to nobody else.
std::string NotPrivate(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != geteuid()) return "owned by another user";
    if (st.st_mode & 077) {
        char mode[64];
        std::snprintf(mode, sizeof mode, "open to other users: mode %04o", static_cast<unsigned>(st.st_mode & 07777));
        return mode;
    }
    return "";
}

// The directory at path opened without following a link, when it is a
// private one of ours; -1 else, with the reason in *why.
int OpenPrivate(const std::string& path, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP || errno == ENOTDIR ? "a symbolic link or no directory" : std::strerror(errno);
        return -1;
    }
    *why = NotPrivate(fd);
    if (why->empty()) return fd;
    close(fd);
    return -1;
}

// QEMU's option syntax: a comma inside a value is written twice.
std::string OptValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

// A path as /proc/self/mountinfo writes it: blanks and backslashes octal.
std::string MountinfoPath(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

bool ReadAll(const std::string& path, std::string* text, size_t limit = 1 << 20) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buf[4096];
    ssize_t n;
    while (text->size() < limit && (n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    close(fd);
    return true;
}

bool Mounted(const std::string& path) {
    std::string info;
    if (!ReadAll("/proc/self/mountinfo", &info, 16 << 20)) return false;
    const std::string want = MountinfoPath(path);
    // Each line: id parent major:minor root mountpoint ...
    for (size_t at = 0; at < info.size();) {
        size_t nl = info.find('\n', at);
        if (nl == std::string::npos) nl = info.size();
        size_t f = at;
        for (int field = 0; field < 4 && f < nl; ++field) {
            f = info.find(' ', f);
            if (f == std::string::npos || f >= nl) break;
            ++f;
        }
        size_t end = info.find(' ', f);
        if (f < nl && end != std::string::npos && end < nl && info.compare(f, end - f, want) == 0) return true;
        at = nl + 1;
    }
    return false;
}

// A program in $PATH, by our own search: its absence is what we report.
std::string FindInPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(at, colon - at);
        std::string file = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return file;
        at = colon + 1;
    }
    return "";
}

// The daemon: ZW_QEMU_STORAGE_DAEMON names one (a build of one's own, or
// none at all for a test), else the one in $PATH.
std::string DaemonBinary() {
    if (const char* env = std::getenv("ZW_QEMU_STORAGE_DAEMON")) {
        struct stat st;
        return *env && stat(env, &st) == 0 && S_ISREG(st.st_mode) && access(env, X_OK) == 0 ? env : "";
    }
    return FindInPath("qemu-storage-daemon");
}

// FUSE as this user may use it: the device, and for anyone but root the
// setuid helper that mounts.
bool FuseUsable() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return false;
    return geteuid() == 0 || !FindInPath("fusermount3").empty();
}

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
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    }
    close(fd);
}

// Unmounts a FUSE mount whose daemon is gone: directly as root, by the
// mount point's name in its opened directory (dirFd) and without following
// a link; else by the helper (lazily, as a process may still hold the file
// open).
void Unmount(const std::string& path, int dirFd) {
    if (geteuid() == 0) {
        const std::string pinned = "/proc/self/fd/" + std::to_string(dirFd) + "/disk";
        umount2(pinned.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH);
        return;
    }
    std::string helper = FindInPath("fusermount3");
    if (helper.empty()) return;
    pid_t pid = fork();
    if (pid == 0) {
        int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
        }
        execl(helper.c_str(), "fusermount3", "-u", "-z", "--", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
}

// A line of a tool's output as it may stand in ours: control bytes blank.
std::string OneLine(std::string line) {
    line = line.substr(0, line.find('\n'));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return line;
}

// The first line of the daemon's complaint, without the option it quotes.
std::string Complaint(const std::string& log, const std::vector<std::string>& options) {
    std::string line = log.substr(0, log.find('\n'));
    size_t cut = 0;
    for (const std::string& o : options) {
        size_t at = line.find(o + ": ");
        if (at != std::string::npos) cut = std::max(cut, at + o.size() + 2);
    }
    if (cut == 0 && line.rfind("qemu-storage-daemon: ", 0) == 0) cut = 21;
    line = OneLine(line.substr(cut));
    return line.empty() ? "the daemon ended without saying why" : line;
}

// The first line of qemu-img's complaint, without the description of the
// node it was given.
std::string ImgComplaint(const std::string& err) {
    std::string line = err.substr(0, err.find('\n'));
    if (line.rfind("qemu-img: ", 0) == 0) line = line.substr(10);
    size_t at = line.find("}': ");
    if (line.rfind("Could not open 'json:", 0) == 0 && at != std::string::npos) line = line.substr(at + 4);
    line = OneLine(line);
    return line.empty() ? "qemu-img ended without saying why" : line;
}

int Fail(std::string* why, const std::string& reason) {
    vm_release();
    if (why) *why = reason;
    return -1;
}

// qemu-img: ZW_QEMU_IMG names one (or, set empty, none), else $PATH's.
std::string QemuImgBinary() {
    if (const char* env = std::getenv("ZW_QEMU_IMG")) {
        struct stat st;
        return *env && stat(env, &st) == 0 && S_ISREG(st.st_mode) && access(env, X_OK) == 0 ? env : "";
    }
    return FindInPath("qemu-img");
}

// In a forked child whose standard descriptors are set: execs argv with
// nothing else of ours. A pipe end held open by the child would keep the
// reader of our output waiting after we end; our ignored SIGPIPE and our
// blocked signals are not its to inherit. As root, the child gets a network
// of its own with nothing in it, so that no image can make QEMU connect
// anywhere. Returns only when exec failed.
void ExecClean(std::vector<char*>& argv) {
    close_range(3, ~0U, 0);
    if (geteuid() == 0 && unshare(CLONE_NEWNET) != 0) {
        dprintf(2, "%s: cannot enter a network namespace of its own: %s\n", argv[0], std::strerror(errno));
        _exit(126);
    }
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
}

// Starts argv in a child whose standard output goes to out and standard
// error to err (-1: /dev/null), writing no file past fsize bytes; the
// child dies with us. Its pid, or -1.
pid_t Spawn(const std::vector<std::string>& words, int out, int err, rlim_t fsize = RLIM_INFINITY) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul < 0) _exit(126);
    dup2(nul, 0);
    dup2(out >= 0 ? out : nul, 1);
    dup2(err >= 0 ? err : nul, 2);
    if (fsize != RLIM_INFINITY) {
        rlimit lim{fsize, fsize};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
    }
    ExecClean(argv);
    _exit(127);
}

int Reap(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs argv and takes its standard output (up to limit bytes) and the
// start of its standard error. The exit status; -1 when it did not run,
// or said more than limit.
int RunCapture(const std::vector<std::string>& words, size_t limit, std::string* out, std::string* err) {
    out->clear();
    err->clear();
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0) return -1;
    if (pipe2(e, O_CLOEXEC) != 0) {
        close(o[0]);
        close(o[1]);
        return -1;
    }
    pid_t pid = Spawn(words, o[1], e[1]);
    close(o[1]);
    close(e[1]);
    if (pid < 0) {
        close(o[0]);
        close(e[0]);
        return -1;
    }
    pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    bool over = false;
    char buf[65536];
    for (int open = 2; open > 0 && !over;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::string* to = i == 0 ? out : err;
            if (i == 1 && to->size() > 4096) continue;  // the start says it
            to->append(buf, static_cast<size_t>(n));
            if (out->size() > limit) over = true;
        }
    }
    if (over) kill(pid, SIGKILL);
    close(o[0]);
    close(e[0]);
    int rc = Reap(pid);
    return over ? -1 : rc;
}

// Runs argv with its standard output handed to line, one line at a time
// (without its newline); line returns false to stop reading. The exit
// status, or -1 when it did not run or was stopped.
template <typename Line>
int RunLines(const std::vector<std::string>& words, Line line) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = Spawn(words, fds[1], -1);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    std::string pending;
    char buf[65536];
    bool stopped = false;
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        for (size_t nl; !stopped && (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1)
            stopped = !line(pending.substr(at, nl - at));
        pending.erase(0, at);
        // A line no map has: not qemu-img's output.
        if (stopped || pending.size() > (1 << 20)) {
            stopped = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    if (!stopped && !pending.empty()) stopped = !line(pending);
    close(fds[0]);
    int rc = Reap(pid);
    return stopped ? -1 : rc;
}

// Whether QEMU's driver of this format takes a backing file at all.
bool HasBacking(const std::string& format) { return format == "qcow2" || format == "vmdk"; }

// The node QEMU opens for one checked layer and those below it, as JSON:
// each file by its checked path, each format named, and backing: null at
// the end, so that no name stored in an image is looked up again.
// Backing layers are read-only; the top is when !write.
json ChainNode(const VM_PLAN& plan, size_t from, bool write) {
    json node;
    for (size_t i = plan.layers.size(); i-- > from;) {
        const bool ro = i > 0 || !write;
        json layer = {{"driver", plan.layers[i].format},
                      {"file", {{"driver", "file"}, {"filename", plan.layers[i].file}, {"read-only", ro}}},
                      {"read-only", ro}};
        if (HasBacking(plan.layers[i].format)) layer["backing"] = i + 1 < plan.layers.size() ? node : json(nullptr);
        node = std::move(layer);
    }
    return node;
}

// The first bytes of a file, up to len.
std::string Head(const std::string& path, size_t len) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(len);
        ssize_t n = pread(fd, &text[0], len, 0);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return text;
}

// Whether the file is a VMDK text descriptor, by its first line.
bool IsDescriptor(const std::string& path) { return Head(path, 21) == "# Disk DescriptorFile"; }

// The mount point's directory of a state record: the form we make
// (TMP/zapworm-XXXXXX/disk), opened without following a link in its last
// step, and private. Its descriptor with its parent's in *parent, or -1.
int OpenMountDir(const std::string& mount, int* parent, std::string* base) {
    size_t slash = mount.rfind('/');
    if (slash == std::string::npos || slash == 0 || mount.compare(slash, std::string::npos, "/disk") != 0) return -1;
    const std::string dir = mount.substr(0, slash);
    size_t dslash = dir.rfind('/');
    if (dslash == std::string::npos || dir.compare(dslash + 1, 8, "zapworm-") != 0) return -1;
    *base = dir.substr(dslash + 1);
    *parent = open(dslash == 0 ? "/" : dir.substr(0, dslash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*parent < 0) return -1;
    int fd = openat(*parent, base->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && NotPrivate(fd).empty()) return fd;
    if (fd >= 0) close(fd);
    close(*parent);
    *parent = -1;
    return -1;
}

}  // namespace

int vm_check(const char* path, bool allowBacking, VM_PLAN* plan, std::string* why) {
    *plan = VM_PLAN{};
    const char* name = vm_container(path);
    const char* driver = name ? QemuDriver(name) : nullptr;
    if (!driver) return Fail(why, "is no virtual machine container");
    plan->name = name;
    std::string daemon = DaemonBinary();
    bool fuse = FuseUsable();
    std::string img = QemuImgBinary();
    if (daemon.empty() || !fuse || img.empty()) {
        std::string install = daemon.empty() && !fuse ? "qemu-system-common and fuse3"
                              : daemon.empty()        ? "qemu-system-common (qemu-storage-daemon)"
                              : !fuse                 ? "fuse3 (FUSE: /dev/fuse, fusermount3)"
                                                      : "qemu-utils (qemu-img, which checks the container first)";
        return Fail(why, std::string("is a ") + name + " container, not a raw disk image: to scan it in place install " +
                             install + ", or convert it first (qemu-img convert -O raw IN OUT)");
    }
    VM_FILE top = vm_lookup(path);
    if (top.kind != VM_REGULAR) return Fail(why, "is no virtual machine container");
    plan->descriptor = IsDescriptor(top.real);

    // One node at a time, each checked before the next is opened: qemu-img
    // itself would follow a backing name wherever it points.
    std::string described;
    std::string file = top.real, format = driver;
    for (;;) {
        if (format == "vmdk" && IsDescriptor(file)) {
            std::string text = Head(file, 1 << 20);
            text = text.substr(0, text.find('\0'));
            std::string refusal = vm_check_descriptor(text, file, vm_lookup);
            if (!refusal.empty()) return Fail(why, "not opened: " + refusal);
        }
        json node = {{"driver", format}, {"file", {{"driver", "file"}, {"filename", file}}}};
        if (HasBacking(format)) node["backing"] = nullptr;
        std::string out, err;
        int rc = RunCapture({img, "info", "-U", "--output=json", "json:" + node.dump()}, 4 << 20, &out, &err);
        if (rc != 0) {
            if (described.empty())
                return Fail(why, std::string("cannot be opened as a ") + name + " container: " + ImgComplaint(err));
            return Fail(why, "its backing file cannot be opened: " + OneLine(file) + ": " + ImgComplaint(err));
        }
        described += (described.empty() ? "[" : ",") + out;
        VM_CHAIN chain = vm_check_chain(described + "]", allowBacking, vm_lookup);
        if (!chain.refusal.empty()) return Fail(why, "not opened: " + chain.refusal);
        plan->layers = chain.layers;
        plan->noRewrite = chain.noRewrite;
        if (chain.next.empty()) break;
        file = chain.next;
        format = chain.nextFormat;
        if (format.empty()) {
            // No format stored with the name: known by its first bytes, as
            // QEMU would probe it, else raw.
            const char* c = vm_container(file.c_str());
            format = c ? QemuDriver(c) : "raw";
        }
    }
    return 0;
}

void vm_map_start(const VM_PLAN& plan, VM_MAP* run) {
    *run = VM_MAP{};
    std::string img = QemuImgBinary();
    if (plan.layers.empty() || plan.descriptor || img.empty()) return;
    int out = memfd_create("zapworm-map", MFD_CLOEXEC);
    if (out < 0) return;
    // -U as our daemon holds the image's lock. Its output stays in memory,
    // bounded: a map that says more than a map can hold is no map of ours.
    const std::vector<std::string> words = {img, "map", "-U", "--output=json", "json:" + ChainNode(plan, 0, false).dump()};
    pid_t pid = Spawn(words, out, -1, kMapOutputLimit);
    if (pid < 0) {
        close(out);
        return;
    }
    run->pid = pid;
    run->out = out;
}

void vm_map_stop(VM_MAP* run) {
    if (run->pid > 0) {
        kill(run->pid, SIGKILL);
        Reap(run->pid);
    }
    if (run->out >= 0) close(run->out);
    *run = VM_MAP{};
}

int vm_direct_reads(const VM_PLAN& plan, VM_MAP* run, std::vector<IMAGE_EXTENT>* map) {
    map->clear();
    if (run->pid <= 0) return -1;
    const int rc = Reap(run->pid);
    run->pid = -1;
    const int out = run->out;
    run->out = -1;
    int fd = rc == 0 ? open(plan.layers[0].file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat self;
    if (fd < 0 || fstat(fd, &self) != 0 || !S_ISREG(self.st_mode)) {
        if (fd >= 0) close(fd);
        close(out);
        return -1;
    }
    // Each line holds one range.
    bool bad = false;
    auto line = [&](const std::string& text) {
        size_t open = text.find('{'), close = text.rfind('}');
        if (open == std::string::npos || close == std::string::npos || close < open)
            return text.find_first_not_of("[] \t\r") == std::string::npos || !(bad = true);
        json e = json::parse(text.substr(open, close - open + 1), nullptr, false);
        auto num = [&](const char* key, uint64_t* v) {
            auto it = e.find(key);
            if (it == e.end() || !it->is_number_unsigned()) return false;
            *v = it->get<uint64_t>();
            return true;
        };
        auto flag = [&](const char* key) {
            auto it = e.find(key);
            return it != e.end() && it->is_boolean() && it->get<bool>();
        };
        uint64_t start = 0, length = 0, depth = 0, offset = 0;
        if (!e.is_object() || !num("start", &start) || !num("length", &length) || !num("depth", &depth) ||
            length == 0 || start + length < start)
            return !(bad = true);
        if (flag("zero"))
            map->push_back(IMAGE_EXTENT{start, length, 0, true});
        else if (flag("data") && depth == 0 && num("offset", &offset))
            map->push_back(IMAGE_EXTENT{start, length, offset, false});
        return map->size() <= kImageMaxExtents || !(bad = true);
    };
    std::string pending;
    char buf[65536];
    for (off_t at = 0; !bad;) {
        ssize_t n = pread(out, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        pending.append(buf, static_cast<size_t>(n));
        size_t from = 0;
        for (size_t nl; !bad && (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
            line(pending.substr(from, nl - from));
        pending.erase(0, from);
        if (pending.size() > (1 << 20)) bad = true;  // a line no map has
    }
    if (!bad && !pending.empty()) line(pending);
    close(out);
    if (bad || map->empty()) {
        map->clear();
        map->shrink_to_fit();
        close(fd);
        return -1;
    }
    return fd;
}

const char* vm_container(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    uint8_t head[512];
    const char* name = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, head, sizeof head, 0) == sizeof head)
        name = image_container(head, sizeof head);
    close(fd);
    return name;
}

int vm_export(const VM_PLAN& plan, bool write, std::string* raw, std::string* why) {
    std::string daemon = DaemonBinary();
    if (plan.layers.empty() || daemon.empty()) return Fail(why, "is no virtual machine container");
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
        if (sfd < 0)
            std::fprintf(stderr, "zapworm: %s: not used for this run's state (%s): a mount point left by a killed run "
                                 "will not be removed\n", stateDir.c_str(), bad.c_str());
        g_made.stateDir = sfd;
        g_made.dropDir = geteuid() != 0;
        std::string state = sfd >= 0 ? stateDir + "/" + std::to_string(getpid()) : "";
        std::string tmpl = TempBase() + "/zapworm-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            return Fail(why, std::string("cannot make a mount point in ") + TempBase() + ": " + std::strerror(errno));
        // The mount table names the mount point by its real path.
        char real[PATH_MAX];
        std::string dir = realpath(buf.data(), real) ? real : buf.data();
        Copy(g_made.dir, dir);
        Copy(g_made.mount, dir + "/disk");
        Copy(g_made.log, dir + "/qemu.log");
        Copy(g_made.state, state);
        WriteState(0);
        int fd = open(g_made.mount, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return Fail(why, std::string("cannot make a mount point: ") + std::strerror(errno));
        close(fd);
    }

    json top = ChainNode(plan, 0, write);
    top["node-name"] = "disk";
    const std::vector<std::string> options = {
        top.dump(),
        "type=fuse,id=export,node-name=disk,mountpoint=" + OptValue(g_made.mount) + ",writable=" + (write ? "on" : "off"),
    };
    const std::vector<std::string> words = {daemon, "--blockdev", options[0], "--export", options[1]};
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    {
        HoldSignals hold;
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) return Fail(why, std::string("cannot start qemu-storage-daemon: ") + std::strerror(errno));
        if (pid == 0) {
            // Its own session: a Ctrl-C on the terminal is ours to handle,
            // so a repair under way is finished before the export goes.
            setsid();
            // A run killed outright takes the daemon with it; the check
            // closes the window in which the parent died before this.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
            int log = open(g_made.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (nul < 0 || log < 0) _exit(126);
            dup2(nul, 0);
            dup2(log, 1);
            dup2(log, 2);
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
            std::string log;
            ReadAll(g_made.log, &log, 64 << 10);
            if (log.find("Failed to get") != std::string::npos && log.find("lock") != std::string::npos)
                return Fail(why, "is in use by another program (a running virtual machine?): not scanned");
            std::string complaint = Complaint(log, options);
            if (write && complaint.find("read-only") != std::string::npos) {
                Fail(why, "QEMU opens this container read-only (" + complaint + ")");
                return -2;
            }
            return Fail(why, std::string("cannot be opened as a ") + name + " container: " + complaint);
        }
        if (NowMs() > deadline)
            return Fail(why, "qemu-storage-daemon did not export the container within " +
                                 std::to_string(kMountWaitMs / 1000) + " s: not scanned");
        SleepMs(kPollMs);
    }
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
                while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            timespec ts{0, kPollMs * 1000000L};
            nanosleep(&ts, nullptr);
        }
        g_daemon = 0;
    }
    if (g_made.mount[0]) {
        // A daemon that had to be killed left its mount: as root it can
        // go here; otherwise the next run's sweep finds it by the state.
        if (unlink(g_made.mount) != 0 && errno == EBUSY) {
            umount2(g_made.mount, UMOUNT_NOFOLLOW | MNT_DETACH);
            if (unlink(g_made.mount) != 0 && errno == EBUSY) return;
        }
        g_made.mount[0] = 0;
    }
    if (g_made.log[0]) unlink(g_made.log);
    g_made.log[0] = 0;
    if (g_made.dir[0]) rmdir(g_made.dir);
    g_made.dir[0] = 0;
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

void vm_sweep_stale() {
    std::string bad;
    const int sfd = OpenPrivate(StateDir(), &bad);
    if (sfd < 0) return;
    std::vector<std::string> names;
    int listed = dup(sfd);
    DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!d) {
        if (listed >= 0) close(listed);
        close(sfd);
        return;
    }
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (*n && std::strspn(n, "0123456789") == std::strlen(n)) names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) {
        long owner = std::strtol(n.c_str(), nullptr, 10);
        if (owner <= 0 || owner == getpid()) continue;
        if (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) continue;  // still running
        std::string text;
        int fd = openat(sfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st;
            char buf[2 * PATH_MAX];
            ssize_t got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, buf, sizeof buf) : -1;
            if (got > 0) text.assign(buf, static_cast<size_t>(got));
            close(fd);
        }
        size_t nl = text.find('\n');
        long daemon = std::strtol(text.c_str(), nullptr, 10);
        std::string mount = nl == std::string::npos ? "" : text.substr(nl + 1);
        if (!mount.empty() && mount.back() == '\n') mount.pop_back();
        // Only a mount point of the form we make, in a directory of ours.
        int parent = -1;
        std::string base;
        int mdir = OpenMountDir(mount, &parent, &base);
        if (mdir < 0) {
            unlinkat(sfd, n.c_str(), 0);
            continue;
        }
        // A daemon that outlived its run, known by its own command line.
        std::string cmdline;
        if (daemon > 0 && ReadAll("/proc/" + std::to_string(daemon) + "/cmdline", &cmdline) &&
            cmdline.find("mountpoint=" + OptValue(mount) + ",") != std::string::npos) {
            kill(static_cast<pid_t>(daemon), SIGTERM);
            for (long waited = 0; kill(static_cast<pid_t>(daemon), 0) == 0; waited += kPollMs) {
                if (waited >= kStopWaitMs) kill(static_cast<pid_t>(daemon), SIGKILL);
                SleepMs(kPollMs);
            }
        }
        if (Mounted(mount)) Unmount(mount, mdir);
        bool removed = unlinkat(mdir, "disk", 0) == 0;
        unlinkat(mdir, "qemu.log", 0);
        removed = unlinkat(parent, base.c_str(), AT_REMOVEDIR) == 0 || removed;
        close(mdir);
        close(parent);
        if (Mounted(mount)) continue;  // still there: the state stays for another try
        unlinkat(sfd, n.c_str(), 0);
        if (removed) std::fprintf(stderr, "zapworm: removed a stale mount point left by an earlier run: %s\n", mount.c_str());
    }
    close(sfd);
}
