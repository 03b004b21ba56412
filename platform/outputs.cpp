#include "platform/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder a path lies in, as a path: "." for a bare name.
std::string Parent(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return p == ".." ? "../.." : ".";
    return slash == 0 ? "/" : p.substr(0, slash);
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

int output_check(const std::string& path, const OUTPUT_INPUTS& in, std::string* why) {
    // What stands at the name, and what a link there leads to.
    struct stat st, named[2];
    const bool stands[2] = {lstat(path.c_str(), &named[0]) == 0, stat(path.c_str(), &named[1]) == 0};
    auto is = [&](const std::string& input) {
        struct stat read;
        if (stat(input.c_str(), &read) != 0) return false;
        return (stands[0] && Same(named[0], read)) || (stands[1] && Same(named[1], read));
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
    std::vector<std::pair<struct stat, const std::string*>> trees;
    for (const std::string& tree : in.trees) {
        struct stat ts;
        if (!tree.empty() && stat(tree.c_str(), &ts) == 0 && S_ISDIR(ts.st_mode)) trees.emplace_back(ts, &tree);
    }
    if (trees.empty()) return 0;
    // The folder it lies in (itself, for a folder), or the deepest that
    // exists, and every folder above it, by "..": no name is trusted.
    std::string start = stands[1] && S_ISDIR(named[1].st_mode) ? path : Parent(path);
    int fd = -1;
    for (int i = 0; i < 4096 && (fd = open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0; ++i) {
        if (start == "/") break;
        start = Parent(start);
    }
    // A folder that cannot be reached cannot hold the output either: its
    // own open says why.
    while (fd >= 0) {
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
            break;
        }
        fd = up;
    }
    return 0;
}
