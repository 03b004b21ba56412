#include "platform/outputs.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// The folder a path lies in, as a path: "." for a bare name.
std::string Parent(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return p == ".." ? "../.." : ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// The last name of a path.
std::string Leaf(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Whether two files are one: the same inode, or the same block device
// under two device nodes.
bool Same(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
}

}  // namespace

std::string output_tree_of(const std::string& target) {
    std::string t = target;
    for (char& c : t)
        if (c == '\\') c = '/';
    const size_t slash = t.find_last_of('/', t.size() > 1 ? t.size() - 2 : 0);
    const bool wild = t.find_first_of("*?", slash == std::string::npos ? 0 : slash) != std::string::npos;
    if (wild) return Parent(t);
    // A path that names nothing has nothing scanned.
    struct stat st;
    if (stat(t.c_str(), &st) != 0) return "";
    return S_ISDIR(st.st_mode) ? t : Parent(t);
}

std::string output_only_name(const std::string& target) {
    std::string t = target;
    for (char& c : t)
        if (c == '\\') c = '/';
    struct stat st;
    if (t.find_first_of("*?") != std::string::npos || stat(t.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    const std::string leaf = Leaf(t);
    return leaf.find('~') == std::string::npos ? leaf : "";
}

namespace {

// Whether what stands at the output's name (each of the n looks at it) is
// a disk or a file the run reads: -1 with *why then.
int Against(const struct stat* named, int n, const OUTPUT_INPUTS& in, const std::string& path, std::string* why) {
    auto is = [&](const std::string& input) {
        struct stat read;
        if (stat(input.c_str(), &read) != 0) return false;
        for (int i = 0; i < n; ++i)
            if (Same(named[i], read)) return true;
        return false;
    };
    for (const std::string& disk : in.disks)
        if (is(disk)) {
            *why = disk == path ? "it is the disk itself" : "it is the disk " + disk + " itself";
            return -1;
        }
    for (const std::string& file : in.files)
        if (is(file)) {
            *why = "it is " + file + ", which the run reads";
            return -1;
        }
    return 0;
}

// The whole disk a block device is a partition of, by what the kernel
// tells of it; the device itself when it is none.
dev_t WholeDisk(dev_t dev) {
    char link[64], real[PATH_MAX];
    (void)std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));  // 36 bytes at most
    if (!realpath(link, real)) return dev;
    const std::string at = real;
    struct stat st;
    if (stat((at + "/partition").c_str(), &st) != 0) return dev;
    FILE* f = std::fopen((at.substr(0, at.rfind('/')) + "/dev").c_str(), "re");
    if (!f) return dev;
    unsigned ma = 0, mi = 0;
    const bool read = std::fscanf(f, "%u:%u", &ma, &mi) == 2;
    (void)std::fclose(f);  // read only: nothing to lose
    return read ? makedev(ma, mi) : dev;
}

// Whether a file system at dev (a folder's st_dev) lies on a block device
// of the run, or on a partition of one: -1 with *why then.
int OnDisk(dev_t dev, const OUTPUT_INPUTS& in, std::string* why) {
    for (const std::string& disk : in.disks) {
        struct stat ds;
        if (stat(disk.c_str(), &ds) != 0 || !S_ISBLK(ds.st_mode)) continue;
        if (dev == ds.st_rdev || WholeDisk(dev) == ds.st_rdev) {
            *why = "it lies on the disk " + disk + ", in a file system mounted from it";
            return -1;
        }
    }
    return 0;
}

// Whether the open folder fd, a file system on a disk of the run, or a
// folder above it is a tree the run walks, by "..": no name is trusted
// but leaf, the output's own name ("" for a folder), against a tree the
// walk takes one name in. Closes fd. -1 with *why then.
int Up(int fd, const OUTPUT_INPUTS& in, const std::string& leaf, std::string* why) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && OnDisk(st.st_dev, in, why) != 0) {
        close(fd);
        return -1;
    }
    std::vector<std::pair<struct stat, const std::string*>> trees;
    for (size_t i = 0; i < in.trees.size(); ++i) {
        const std::string& tree = in.trees[i];
        const std::string only = i < in.only.size() ? in.only[i] : "";
        if (!only.empty() && !leaf.empty() && strcasecmp(only.c_str(), leaf.c_str()) != 0) continue;
        struct stat ts;
        if (!tree.empty() && stat(tree.c_str(), &ts) == 0 && S_ISDIR(ts.st_mode)) trees.emplace_back(ts, &tree);
    }
    while (fd >= 0 && !trees.empty()) {
        if (fstat(fd, &st) != 0) break;
        for (const auto& [ts, name] : trees)
            if (st.st_dev == ts.st_dev && st.st_ino == ts.st_ino) {
                close(fd);
                *why = "it lies inside " + *name + ", which the run scans";
                return -1;
            }
        const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat us;
        const bool top = up < 0 || fstat(up, &us) != 0 || (us.st_dev == st.st_dev && us.st_ino == st.st_ino);
        close(fd);
        if (top) {
            if (up >= 0) close(up);
            return 0;
        }
        fd = up;
    }
    if (fd >= 0) close(fd);
    return 0;
}

}  // namespace

int output_check(const std::string& path, const OUTPUT_INPUTS& in, std::string* why) {
    // What stands at the name, and what a link there leads to.
    struct stat named[2];
    const bool link = lstat(path.c_str(), &named[0]) == 0;
    const bool led = stat(path.c_str(), &named[link ? 1 : 0]) == 0;
    if (Against(named, int{link} + int{led}, in, path, why) != 0) return -1;
    // The folder it lies in (itself, for a folder), or the deepest that
    // exists. One that cannot be reached cannot hold the output either:
    // the output's own open says why.
    const bool folder = led && S_ISDIR(named[link ? 1 : 0].st_mode);
    std::string start = folder ? path : Parent(path);
    int fd = -1;
    for (int i = 0; i < 4096 && (fd = open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0; ++i) {
        if (start == "/") break;
        start = Parent(start);
    }
    return Up(fd, in, folder ? "" : Leaf(path), why);
}

int output_check_open(int dir, int fd, const std::string& path, const OUTPUT_INPUTS& in, std::string* why) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && Against(&st, 1, in, path, why) != 0) return -1;
    return Up(dir < 0 ? -1 : fcntl(dir, F_DUPFD_CLOEXEC, 0), in, Leaf(path), why);
}
