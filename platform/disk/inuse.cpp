// Whether a disk is in use elsewhere: its loop devices, its mounts and the
// other processes that write it (inuse.h).
#include "platform/disk/inuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The disk as the kernel tells files apart.
struct Disk {
    bool blockDev = false;
    uint64_t dev = 0, ino = 0, rdev = 0;
};

bool Same(const struct stat& st, const Disk& d) {
    if (d.blockDev) return S_ISBLK(st.st_mode) && static_cast<uint64_t>(st.st_rdev) == d.rdev;
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == d.dev &&
           static_cast<uint64_t>(st.st_ino) == d.ino;
}

// A small file of /proc or /sys, whole up to limit bytes; false when it
// cannot be opened.
bool ReadSmall(int dirFd, const std::string& path, std::string* text, size_t limit = 4096) {
    int fd = openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    text->clear();
    char buf[4096];
    ssize_t n;
    while (text->size() < limit && (n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    close(fd);
    return true;
}

// Text another user chose, as it may stand in our line: printable ASCII,
// anything else "?".
std::string Shown(const std::string& s) {
    std::string out;
    for (char c : s) out += c >= 0x20 && c < 0x7F ? c : '?';
    return out;
}

// A path of the mount table, its blanks and backslashes written as \ooo.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool AllDigits(const char* s) { return *s && std::strspn(s, "0123456789") == std::strlen(s); }

// The loop devices backed by the disk ("loop0"): by the kernel's own record
// of their backing file's device and inode, else by the path it names now.
std::vector<std::string> LoopsOf(const Disk& d) {
    std::vector<std::string> loops;
    DIR* dir = opendir("/sys/block");
    if (!dir) return loops;
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, "loop", 4) != 0 || !AllDigits(e->d_name + 4)) continue;
        const std::string name = e->d_name;
        std::string backing;
        if (!ReadSmall(AT_FDCWD, "/sys/block/" + name + "/loop/backing_file", &backing)) continue;  // unbound
        bool hit = false;
        int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        loop_info64 info{};
        if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
            hit = d.blockDev ? info.lo_rdevice == d.rdev : info.lo_device == d.dev && info.lo_inode == d.ino;
        } else {
            if (!backing.empty() && backing.back() == '\n') backing.pop_back();
            struct stat st;
            hit = stat(backing.c_str(), &st) == 0 && Same(st, d);
        }
        if (fd >= 0) close(fd);
        if (hit) loops.push_back(name);
    }
    closedir(dir);
    return loops;
}

// Where the disk is mounted: the mount point of a mount whose source is
// the disk or one of its loop devices, or of a FUSE mount that names it in
// its options; "" for none.
std::string MountedAt(const Disk& d, const std::vector<std::string>& loops) {
    std::string table;
    if (!ReadSmall(AT_FDCWD, "/proc/self/mountinfo", &table, 16 << 20)) return "";
    for (size_t at = 0; at < table.size();) {
        size_t nl = table.find('\n', at);
        if (nl == std::string::npos) nl = table.size();
        std::vector<std::string> f;
        for (size_t p = at; p < nl;) {
            size_t sp = table.find(' ', p);
            if (sp == std::string::npos || sp > nl) sp = nl;
            f.push_back(table.substr(p, sp - p));
            p = sp + 1;
        }
        at = nl + 1;
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        size_t sep = 6;
        while (sep < f.size() && f[sep] != "-") ++sep;
        if (f.size() < 5 || sep + 2 >= f.size()) continue;
        std::vector<std::string> names = {Unescape(f[sep + 2])};
        if (sep + 3 < f.size() && f[sep + 1].compare(0, 4, "fuse") == 0) {
            const std::string& opts = f[sep + 3];
            for (size_t p = 0; p <= opts.size();) {
                size_t comma = opts.find(',', p);
                if (comma == std::string::npos) comma = opts.size();
                size_t eq = opts.find('=', p);
                if (eq != std::string::npos && eq < comma)
                    names.push_back(Unescape(opts.substr(eq + 1, comma - eq - 1)));
                p = comma + 1;
            }
        }
        for (const std::string& n : names) {
            bool hit = false;
            for (const std::string& l : loops) hit |= n == "/dev/" + l;
            struct stat st;
            if (!hit && !n.empty() && n[0] == '/') hit = stat(n.c_str(), &st) == 0 && Same(st, d);
            if (hit) return Shown(Unescape(f[4]));
        }
    }
    return "";
}

// Another process that holds the disk open for writing: "process PID,
// NAME"; "" for none. Each descriptor is known first by its fdinfo (the
// inode and the open flags, read without touching its file system), and
// only then looked at.
std::string Writer(const Disk& d) {
    DIR* proc = opendir("/proc");
    if (!proc) return "";
    const std::string self = std::to_string(getpid());
    std::string found;
    while (found.empty()) {
        dirent* e = readdir(proc);
        if (!e) break;
        if (!AllDigits(e->d_name) || self == e->d_name) continue;
        int pfd = openat(dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pfd < 0) continue;
        int fdDir = openat(pfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* fds = fdDir >= 0 ? fdopendir(fdDir) : nullptr;
        if (!fds && fdDir >= 0) close(fdDir);
        while (fds && found.empty()) {
            dirent* f = readdir(fds);
            if (!f) break;
            if (!AllDigits(f->d_name)) continue;
            std::string info;
            if (!ReadSmall(pfd, std::string("fdinfo/") + f->d_name, &info)) continue;
            size_t fl = info.find("flags:"), in = info.find("\nino:");
            if (fl == std::string::npos) continue;
            const unsigned long flags = std::strtoul(info.c_str() + fl + 6, nullptr, 8);
            if ((flags & O_ACCMODE) == O_RDONLY) continue;
            if (!d.blockDev && in != std::string::npos && std::strtoull(info.c_str() + in + 5, nullptr, 10) != d.ino)
                continue;
            struct stat st;
            if (fstatat(fdDir, f->d_name, &st, 0) != 0 || !Same(st, d)) continue;
            std::string comm;
            ReadSmall(pfd, "comm", &comm, 64);
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            found = std::string("process ") + e->d_name + (comm.empty() ? "" : ", " + Shown(comm));
        }
        if (fds) closedir(fds);
        close(pfd);
    }
    closedir(proc);
    return found;
}

}  // namespace

std::string disk_in_use(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return "";
    Disk d;
    d.blockDev = S_ISBLK(st.st_mode);
    d.dev = static_cast<uint64_t>(st.st_dev);
    d.ino = static_cast<uint64_t>(st.st_ino);
    d.rdev = static_cast<uint64_t>(st.st_rdev);
    const std::vector<std::string> loops = LoopsOf(d);
    const std::string at = MountedAt(d, loops);
    if (!at.empty()) return "it is mounted at " + at + "; unmount it first";
    if (!loops.empty())
        return "it is the backing file of /dev/" + loops[0] + "; detach it first (losetup -d /dev/" + loops[0] + ")";
    const std::string writer = Writer(d);
    if (!writer.empty()) return "another process has it open for writing (" + writer + "); stop it first";
    return "";
}
