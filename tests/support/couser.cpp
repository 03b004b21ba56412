#include "tests/support/couser.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace zwtest {
namespace {

constexpr const char* kPrefix = "zwco";

// useradd and userdel take a lock on the user database; test processes
// running side by side meet it, so each is tried again a bounded number of
// times.
bool Tool(const std::vector<std::string>& argv) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        RunResult r = Run(argv);
        if (r.status == 0) return true;
        // 1 (useradd) and 10 (userdel): the database could not be locked.
        if (r.err.find("lock") == std::string::npos) return false;
        usleep(50 * 1000);
    }
    return false;
}

std::string Sbin(const char* tool) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        std::string p = std::string(dir) + tool;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Co-users left by test processes that were killed: their process is gone.
void SweepStale(const std::string& userdel) {
    std::ifstream in("/etc/passwd");
    std::string line;
    while (std::getline(in, line)) {
        std::string name = line.substr(0, line.find(':'));
        if (name.compare(0, std::strlen(kPrefix), kPrefix) != 0) continue;
        const char* digits = name.c_str() + std::strlen(kPrefix);
        char* end = nullptr;
        long pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != 0 || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) Tool({userdel, name});
    }
}

struct Made {
    CoUser user;
    pid_t owner = 0;  // the process that made it, the only one that removes it
    std::string userdel;
    ~Made() {
        if (getpid() == owner) Tool({userdel, user.name});
    }
};

std::unique_ptr<Made> g_made;
bool g_tried = false;

}  // namespace

const CoUser* TheCoUser() {
    if (g_tried) return g_made ? &g_made->user : nullptr;
    g_tried = true;
    if (geteuid() != 0) return nullptr;
    std::string useradd = Sbin("useradd"), userdel = Sbin("userdel");
    if (useradd.empty() || userdel.empty()) return nullptr;
    SweepStale(userdel);
    std::string name = kPrefix + std::to_string(getpid());
    if (!Tool({useradd, "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name}))
        return nullptr;
    passwd* pw = getpwnam(name.c_str());
    if (!pw) {
        Tool({userdel, name});
        return nullptr;
    }
    auto made = std::make_unique<Made>();
    made->user = CoUser{name, pw->pw_uid, pw->pw_gid};
    made->owner = getpid();
    made->userdel = userdel;
    g_made = std::move(made);
    return &g_made->user;
}

namespace {

bool BecomeCoUser() {
    const CoUser* u = TheCoUser();
    if (!u) return false;
    if (setgroups(0, nullptr) != 0 || setgid(u->gid) != 0 || setuid(u->uid) != 0) return false;
    umask(022);
    return true;
}

}  // namespace

int AsCoUser(const std::function<int()>& body) {
    if (!TheCoUser()) return 125;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) _exit(BecomeCoUser() ? body() : 125);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

RunResult RunAsCoUser(const std::vector<std::string>& argv, const std::string& cwd) {
    if (!TheCoUser()) return RunResult{125, "", "no co-user"};
    return RunInChild(argv, false, cwd, BecomeCoUser);
}

bool GiveToCoUser(const std::string& path) {
    const CoUser* u = TheCoUser();
    return u && lchown(path.c_str(), u->uid, u->gid) == 0;
}

}  // namespace zwtest
