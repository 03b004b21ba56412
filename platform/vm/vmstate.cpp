// The sweep of what killed runs left behind: their state files, read in
// the state directory, lead to their mount points, which are unmounted and
// removed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vm/vmdisk.h"
#include "platform/vm/vmtools.h"

using namespace vmtools;

namespace {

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

// The mount point's directory of a state record: the form we make
// (TMP/zapworm-XXXXXX/disk), in a folder OpenTrusted takes, opened without
// following a link, and private. Its descriptor with its parent's in *parent, or -1.
int OpenMountDir(const std::string& mount, int* parent, std::string* base) {
    size_t slash = mount.rfind('/');
    // NOLINTNEXTLINE(readability-suspicious-call-argument): the tail from slash on, as meant
    if (slash == std::string::npos || slash == 0 || mount.compare(slash, std::string::npos, "/disk") != 0) return -1;
    const std::string dir = mount.substr(0, slash);
    size_t dslash = dir.rfind('/');
    if (dslash == std::string::npos || dir.compare(dslash + 1, 8, "zapworm-") != 0) return -1;
    *base = dir.substr(dslash + 1);
    // Its parent only where nobody else could have changed the way to it.
    std::string real, why;
    *parent = OpenTrusted(dslash == 0 ? "/" : dir.substr(0, dslash), &real, &why);
    if (*parent < 0) return -1;
    int fd = openat(*parent, base->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && NotPrivate(fd).empty()) return fd;
    if (fd >= 0) close(fd);
    close(*parent);
    *parent = -1;
    return -1;
}

}  // namespace

void vm_sweep_stale(VmNotify notify) {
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
        if (removed && notify) notify(VM_NOTE{VM_STALE_REMOVED, mount, ""});
    }
    close(sfd);
}
