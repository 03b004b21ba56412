// The container layer's tools: child processes, private directories, the
// mount table (vmtools.h).
#include "platform/vm/vmtools.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vmtools {

using nlohmann::json;

void SleepMs(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int OpenTrusted(const std::string& path, std::string* real, std::string* why) {
    std::string shown;
    if (path.empty() || path[0] != '/') {
        *why = "not an absolute path";
        return -1;
    }
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t at = 1; fd >= 0;) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            *why = std::strerror(errno);
            break;
        }
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            *why = (shown.empty() ? "/" : shown) + " is owned by another user";
            break;
        }
        const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (shared && !(st.st_mode & S_ISVTX)) {
            *why = (shown.empty() ? "/" : shown) + " can be written by other users";
            break;
        }
        while (at < path.size() && path[at] == '/') ++at;
        if (at >= path.size()) {
            *real = shown.empty() ? "/" : shown;
            return fd;
        }
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end;
        if (part == ".") continue;
        if (part == "..") {
            *why = "a path through ..";
            break;
        }
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const char* what =
                errno == ELOOP || errno == ENOTDIR ? "a symbolic link or no directory" : std::strerror(errno);
            *why = shown;
            *why += "/" + part + ": " + what;
            break;
        }
        close(fd);
        fd = next;
        shown += "/" + part;
    }
    if (fd >= 0) close(fd);
    return -1;
}

std::string TempBase() {
    std::string real, why;
    const char* t = std::getenv("TMPDIR");
    if (t && *t == '/') {
        int fd = OpenTrusted(t, &real, &why);
        if (fd >= 0) {
            close(fd);
            return real;
        }
    }
    return "/tmp";
}

// Where the runs of this user keep their state: root in /run/zapworm,
// anyone else in a directory of their own under $XDG_RUNTIME_DIR, else
// $TMPDIR (or /tmp), each only where nobody else can change it.
std::string StateDir() {
    if (geteuid() == 0) return "/run/zapworm";
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string real, why;
    int fd = xdg && *xdg == '/' ? OpenTrusted(xdg, &real, &why) : -1;
    if (fd >= 0) {
        close(fd);
        return real + "/zapworm";
    }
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
        (void)std::snprintf(mode, sizeof mode, "open to other users: mode %04o",
                            static_cast<unsigned>(st.st_mode & 07777));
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
            (void)std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

bool ReadAll(const std::string& path, std::string* text, size_t limit) {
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
    (void)std::signal(SIGPIPE, SIG_DFL);  // the child's last steps before exec: nothing to tell
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
}

// Starts argv in a child whose standard output goes to out and standard
// error to err (-1: /dev/null), writing no file past fsize bytes; the
// child dies with us. Its pid, or -1.
pid_t Spawn(const std::vector<std::string>& words, int out, int err, rlim_t fsize) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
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
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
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

}  // namespace vmtools
