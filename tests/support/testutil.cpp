#include "tests/support/testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/dos.h"

namespace zwtest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // A name that is a valid 8.3 name once upper-cased, so that the tool
    // shows the directory as Shown() does, not by an alias.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zwXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
    path = buf.data();
}

TempDir::~TempDir() { RemoveTree(path); }

LoopDevices::LoopDevices() : fd(open("/dev/loop-control", O_RDONLY | O_CLOEXEC)) {
    while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
}

LoopDevices::~LoopDevices() {
    if (fd >= 0) close(fd);
}

void MakeDirs(const std::string& p) {
    for (size_t i = 1; i <= p.size(); ++i)
        if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
}

void WriteFile(const std::string& p, const Bytes& bytes) {
    size_t cut = p.rfind('/');
    if (cut != std::string::npos && cut > 0) MakeDirs(p.substr(0, cut));
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + p);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

Bytes DosContent(const std::string& dosPath) {
    Bytes b;
    int h = dos_open_read(dosPath.c_str());
    if (h < 0) return b;
    uint8_t buf[4096];
    int32_t n;
    while ((n = dos_read(h, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
    dos_close(h);
    return b;
}

bool ReadFile(const std::string& p, Bytes* bytes) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return false;
    bytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

static int RemoveOne(const char* p, const struct stat*, int, struct FTW*) {
    chmod(p, 0700);
    return remove(p);
}

void RemoveTree(const std::string& p) {
    // Make every directory enterable first, so a test's locked one goes too.
    nftw(
        p.c_str(),
        [](const char* q, const struct stat* st, int, struct FTW*) {
            if (S_ISDIR(st->st_mode)) chmod(q, 0700);
            return 0;
        },
        64, FTW_PHYS);
    nftw(p.c_str(), RemoveOne, 64, FTW_DEPTH | FTW_PHYS);
}

void SetDosAttrib(const std::string& p, int attr) {
    char text[16];
    int len = std::snprintf(text, sizeof text, "0x%x", attr);
    if (setxattr(p.c_str(), "user.DOSATTRIB", text, static_cast<size_t>(len), 0) != 0)
        throw std::runtime_error("setxattr " + p);
}

RunResult Run(const std::vector<std::string>& argv, bool closeStdin, const std::string& cwd) {
    return RunInChild(argv, closeStdin, cwd, nullptr);
}

RunResult RunInChild(const std::vector<std::string>& argv, bool closeStdin, const std::string& cwd,
                     const std::function<bool()>& inChild) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // The read ends go first: with fd 0 closed in the test process one
        // of them may be fd 0 itself.
        close(out[0]);
        close(err[0]);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (out[1] > 2) close(out[1]);
        if (err[1] > 2) close(err[1]);
        if (closeStdin) {
            close(0);
        } else {
            int nul = open("/dev/null", O_RDONLY);
            if (nul > 0) {
                dup2(nul, 0);
                close(nul);
            }
        }
        if (inChild && !inChild()) _exit(125);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        unsetenv("TERM");
        ExecOrExit(argv);
    }
    close(out[1]);
    close(err[1]);
    RunResult r;
    // Read both pipes without letting either fill up.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (auto& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --open_fds;
            } else {
                (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

void ExecOrExit(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

std::string Shown(const std::string& word) {
    std::string s = word;
    for (auto& c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/')
            c = '\\';
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return s;
}

namespace {

std::string BinaryFrom(const char* var, const char* fallback) {
    const char* b = std::getenv(var);
    std::string path = b && *b ? b : fallback;
    // Absolute, so that a run in another working directory finds it too.
    char* real = realpath(path.c_str(), nullptr);
    if (real) {
        path = real;
        std::free(real);
    }
    return path;
}

}  // namespace

std::string Binary() { return BinaryFrom("ZW_BINARY", "build/zapworm"); }

std::vector<std::string> RegularFilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            struct stat st;
            if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
std::string TestBinary() {
    const char* b = std::getenv("ZW_TEST_BINARY");
    if (b && *b) return BinaryFrom("ZW_TEST_BINARY", b);
    std::string product = Binary();
    return product.substr(0, product.rfind('/') + 1) + "zapworm-test";
}

Bytes MinimalPE(size_t size) {
    Bytes b(size < 72 ? 72 : size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    b[60] = 64;
    b[64] = 'P';
    b[65] = 'E';
    return b;
}

Bytes DosOnly() {
    Bytes b(128, 0);
    b[0] = 'M';
    b[1] = 'Z';
    b[60] = 0x00;
    b[61] = 0x10;  // lfa_new = 4096, past the end
    return b;
}

}  // namespace zwtest

#include <pty.h>
#include <sys/ioctl.h>

namespace zwtest {

RunResult RunPty(const std::vector<std::string>& argv, int width, const std::string& cwd,
                 const std::string& progressMs) {
    // The product has no throttle setting: a run that asks for one is made
    // with the test build of the same program.
    std::vector<std::string> words = argv;
    if (!progressMs.empty() && !words.empty() && words[0] == Binary()) words[0] = TestBinary();
    int master = -1;
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(width);
    ws.ws_row = 24;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        setenv("TERM", "xterm", 1);
        if (progressMs.empty())
            unsetenv("ZW_PROGRESS_INTERVAL_MS");
        else
            setenv("ZW_PROGRESS_INTERVAL_MS", progressMs.c_str(), 1);
        ExecOrExit(words);
    }
    RunResult r;
    char buf[65536];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the child has gone
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto& c : b) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

}  // namespace zwtest
