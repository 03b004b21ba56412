#include "platform/vmdisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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

namespace {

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

std::string StateDir() { return TempBase() + "/zapworm-mounts-" + std::to_string(geteuid()); }

// A directory of ours that nobody else may change: not a link, ours, 0700.
bool Private(const std::string& dir) {
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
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

void WriteState(pid_t daemon) {
    if (!g_made.state[0]) return;
    int fd = open(g_made.state, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        g_made.state[0] = 0;
        return;
    }
    std::string text = std::to_string(daemon) + "\n" + g_made.mount + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    }
    close(fd);
}

// Unmounts a FUSE mount whose daemon is gone: directly as root, else by the
// helper (lazily, as a process may still hold the file open).
void Unmount(const std::string& path) {
    if (geteuid() == 0) {
        umount2(path.c_str(), MNT_DETACH);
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

// The first line of the daemon's complaint, without the option it quotes.
std::string Complaint(const std::string& log, const std::vector<std::string>& options) {
    std::string line = log.substr(0, log.find('\n'));
    size_t cut = 0;
    for (const std::string& o : options) {
        size_t at = line.find(o + ": ");
        if (at != std::string::npos) cut = std::max(cut, at + o.size() + 2);
    }
    if (cut == 0 && line.rfind("qemu-storage-daemon: ", 0) == 0) cut = 21;
    line = line.substr(cut);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return line.empty() ? "the daemon ended without saying why" : line;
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
// blocked signals are not its to inherit. Returns only when exec failed.
void ExecClean(std::vector<char*>& argv) {
    close_range(3, ~0U, 0);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
}

// Runs argv with its standard output handed to line, one line at a time
// (without its newline); line returns false to stop reading. The exit
// status, or -1 when it did not run or was stopped.
template <typename Line>
int RunLines(const std::vector<std::string>& words, Line line) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nul < 0) _exit(126);
        dup2(nul, 0);
        dup2(fds[1], 1);
        dup2(nul, 2);
        ExecClean(argv);
        _exit(127);
    }
    close(fds[1]);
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
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (stopped) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One extent of qemu-img map's JSON, one object a line.
struct MapEntry {
    uint64_t start = 0, length = 0, offset = 0;
    long depth = -1;
    bool zero = false, data = false, hasOffset = false, hasStart = false, hasLength = false;
};

// Parses the object on a line of the JSON map; false when the line holds
// none or one that does not read as an extent.
bool ParseMapLine(const std::string& text, MapEntry* e) {
    size_t at = text.find('{');
    if (at == std::string::npos) return false;
    *e = MapEntry{};
    ++at;
    auto blank = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
    };
    for (;;) {
        blank();
        if (at < text.size() && text[at] == '}') break;
        if (at >= text.size() || text[at] != '"') return false;
        size_t close = text.find('"', at + 1);
        if (close == std::string::npos) return false;
        std::string key = text.substr(at + 1, close - at - 1);
        at = close + 1;
        blank();
        if (at >= text.size() || text[at] != ':') return false;
        ++at;
        blank();
        if (at < text.size() && text[at] == '"') {  // a string: skipped, escapes too
            for (++at; at < text.size() && text[at] != '"'; ++at)
                if (text[at] == '\\') ++at;
            if (at >= text.size()) return false;
            ++at;
        } else if (text.compare(at, 4, "true") == 0 || text.compare(at, 5, "false") == 0) {
            bool v = text[at] == 't';
            at += v ? 4 : 5;
            if (key == "zero") e->zero = v;
            if (key == "data") e->data = v;
        } else if (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            errno = 0;
            char* endp = nullptr;
            unsigned long long v = std::strtoull(text.c_str() + at, &endp, 10);
            if (errno) return false;
            at = static_cast<size_t>(endp - text.c_str());
            if (key == "start") e->start = v, e->hasStart = true;
            if (key == "length") e->length = v, e->hasLength = true;
            if (key == "offset") e->offset = v, e->hasOffset = true;
            if (key == "depth") e->depth = v > 1000 ? 1000 : static_cast<long>(v);
        } else {
            return false;
        }
        blank();
        if (at < text.size() && text[at] == ',') ++at;
    }
    return e->hasStart && e->hasLength && e->depth >= 0;
}

// A range of qemu-img map's human output: it names the file each range
// lies in, which the JSON does not.
struct InFile {
    uint64_t start, length, offset;
};

}  // namespace

int vm_direct_reads(const char* path, std::vector<IMAGE_EXTENT>* map) {
    map->clear();
    const char* name = vm_container(path);
    const char* driver = name ? QemuDriver(name) : nullptr;
    std::string img = QemuImgBinary();
    if (!driver || img.empty()) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat self;
    if (fd < 0) return -1;
    if (fstat(fd, &self) != 0 || !S_ISREG(self.st_mode)) {
        close(fd);
        return -1;
    }
    // Opened by its options, so that no part of the path reads as a
    // protocol or an option; -U as our daemon holds the image's lock.
    const std::string opts = std::string("driver=") + driver + ",file.driver=file,file.filename=" + OptValue(path);
    std::vector<std::string> words = {img, "map", "-U", "--image-opts", opts};

    // The ranges that lie in the container file itself, by the human map.
    // It ends at the first range it cannot place (a compressed cluster):
    // the ranges before stand.
    std::vector<InFile> mine;
    std::string lastName;
    bool lastMine = false;
    RunLines(words, [&](const std::string& text) {
        char* endp = nullptr;
        const char* p = text.c_str();
        uint64_t v[3];
        for (uint64_t& x : v) {
            while (*p == ' ') ++p;
            if (*p < '0' || *p > '9') return text.rfind("Offset", 0) == 0;  // the heading; else not a range
            errno = 0;
            x = std::strtoull(p, &endp, 0);
            if (errno || endp == p) return false;
            p = endp;
        }
        while (*p == ' ') ++p;
        std::string file = p;
        if (file != lastName) {
            struct stat st;
            lastName = file;
            lastMine = stat(file.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
        }
        if (lastMine) mine.push_back(InFile{v[0], v[1], v[2]});
        return mine.size() <= kImageMaxExtents;
    });
    if (mine.size() > kImageMaxExtents) {
        close(fd);
        return -1;
    }

    // The JSON map: what reads as zeros, and what is stored as it is in
    // the top image; the latter taken only where the human map puts it in
    // this very file at the same place.
    words.insert(words.begin() + 2, "--output=json");
    size_t in = 0;
    bool bad = false;
    int rc = RunLines(words, [&](const std::string& text) {
        if (text.find('{') == std::string::npos) return text.find_first_not_of("[] \t\r") == std::string::npos;
        MapEntry e;
        if (!ParseMapLine(text, &e)) return !(bad = true);
        if (e.length == 0 || e.start + e.length < e.start) return !(bad = true);
        if (e.zero) {
            map->push_back(IMAGE_EXTENT{e.start, e.length, 0, true});
        } else if (e.data && e.depth == 0 && e.hasOffset) {
            while (in < mine.size() && mine[in].start + mine[in].length <= e.start) ++in;
            if (in < mine.size() && mine[in].start <= e.start &&
                e.start + e.length <= mine[in].start + mine[in].length &&
                e.offset - mine[in].offset == e.start - mine[in].start)
                map->push_back(IMAGE_EXTENT{e.start, e.length, e.offset, false});
        }
        return map->size() <= kImageMaxExtents;
    });
    if (rc != 0 || bad || map->empty() || map->size() > kImageMaxExtents) {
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

int vm_export(const char* path, bool write, std::string* raw, std::string* why) {
    const char* name = vm_container(path);
    const char* driver = name ? QemuDriver(name) : nullptr;
    if (!driver) return Fail(why, "is no virtual machine container");
    std::string daemon = DaemonBinary();
    bool fuse = FuseUsable();
    if (daemon.empty() || !fuse) {
        std::string install = daemon.empty() && !fuse ? "qemu-system-common and fuse3"
                              : daemon.empty()        ? "qemu-system-common (qemu-storage-daemon)"
                                                      : "fuse3 (FUSE: /dev/fuse, fusermount3)";
        return Fail(why, std::string("is a ") + name + " container, not a raw disk image: to scan it in place install " +
                             install + ", or convert it first (qemu-img convert -O raw IN OUT)");
    }

    {
        HoldSignals hold;
        vm_release();
        std::string stateDir = StateDir();
        mkdir(stateDir.c_str(), 0700);
        std::string state = Private(stateDir) ? stateDir + "/" + std::to_string(getpid()) : "";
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

    const std::string ro = write ? "" : ",read-only=on";
    const std::vector<std::string> options = {
        "driver=file,node-name=file,filename=" + OptValue(path) + ro,
        std::string("driver=") + driver + ",node-name=disk,file=file" + ro,
        "type=fuse,id=export,node-name=disk,mountpoint=" + OptValue(g_made.mount) + ",writable=" + (write ? "on" : "off"),
    };
    const std::vector<std::string> words = {daemon, "--blockdev", options[0], "--blockdev", options[1],
                                            "--export", options[2]};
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
            return Fail(why, std::string("cannot be opened as a ") + name + " container: " + Complaint(log, options));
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
            umount2(g_made.mount, MNT_DETACH);
            if (unlink(g_made.mount) != 0 && errno == EBUSY) return;
        }
        g_made.mount[0] = 0;
    }
    if (g_made.log[0]) unlink(g_made.log);
    g_made.log[0] = 0;
    if (g_made.dir[0]) rmdir(g_made.dir);
    g_made.dir[0] = 0;
    if (g_made.state[0]) {
        unlink(g_made.state);
        // The state directory goes with the last run's record: while
        // another run holds one, the rmdir fails and it stays.
        char* slash = std::strrchr(g_made.state, '/');
        if (slash) {
            *slash = 0;
            rmdir(g_made.state);
        }
    }
    g_made.state[0] = 0;
}

void vm_sweep_stale() {
    const std::string stateDir = StateDir();
    if (!Private(stateDir)) return;
    DIR* d = opendir(stateDir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (*n && std::strspn(n, "0123456789") == std::strlen(n)) names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) {
        long owner = std::strtol(n.c_str(), nullptr, 10);
        if (owner <= 0 || owner == getpid()) continue;
        if (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) continue;  // still running
        const std::string state = stateDir + "/" + n;
        std::string text;
        ReadAll(state, &text, 2 * PATH_MAX);
        size_t nl = text.find('\n');
        long daemon = std::strtol(text.c_str(), nullptr, 10);
        std::string mount = nl == std::string::npos ? "" : text.substr(nl + 1);
        if (!mount.empty() && mount.back() == '\n') mount.pop_back();
        // Only a mount point of the form we make, in a directory of ours.
        size_t slash = mount.rfind('/');
        std::string dir = slash == std::string::npos ? "" : mount.substr(0, slash);
        size_t dslash = dir.rfind('/');
        bool ours = !dir.empty() && mount.substr(slash) == "/disk" && dslash != std::string::npos &&
                    dir.compare(dslash + 1, 8, "zapworm-") == 0 && Private(dir);
        if (!ours) {
            unlink(state.c_str());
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
        if (Mounted(mount)) Unmount(mount);
        bool removed = unlink(mount.c_str()) == 0;
        unlink((dir + "/qemu.log").c_str());
        removed = rmdir(dir.c_str()) == 0 || removed;
        if (Mounted(mount)) continue;  // still there: the state stays for another try
        unlink(state.c_str());
        if (removed) std::fprintf(stderr, "zapworm: removed a stale mount point left by an earlier run: %s\n", mount.c_str());
    }
}
