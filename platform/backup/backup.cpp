// The backup writer: the folder's checks, the copies and the manifest's
// lines, and the guard that keeps each change of the drive before it is
// made.
#include "platform/backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/backup/backupio.h"
#include "platform/hash/sha256.h"

using nlohmann::json;
using namespace backupio;

namespace {

// One file kept: its number in the manifest and its bytes as they stand.
struct Kept {
    long file;
    std::string sha;
};

// A change told before and not yet after.
struct Pending {
    long file;
    GuardAction action;
    std::string path, to;
};

// The backup of the run: the folder, the manifest, the files kept by identity.
struct BACKUP {
    int dir = -1;
    int manifest = -1;
    std::string path;
    long nextSeq = 1;
    long nextFile = 1;
    bool broken = false;  // a copy or line could not be written: nothing more is changed
    int error = 0;        // why
    std::map<std::pair<uint64_t, uint64_t>, Kept> files;
    std::map<long, Pending> pending;
    std::vector<std::string> roots;  // the trees of the run's targets: no change is kept outside them
};

// Null while no backup is open: Before then refuses with -EIO, and After and backup_close do
// nothing.
BACKUP* g_backup = nullptr;

const char* ActionName(GuardAction a) {
    switch (a) {
    case GUARD_WRITE: return "write";
    case GUARD_ATTR: return "attr";
    case GUARD_RENAME: return "rename";
    case GUARD_UNLINK: return "unlink";
    case GUARD_REPLACE: return "replace";
    }
    return "?";
}

// The absolute host path of name in the open directory dir.
std::string HostPath(DirRef dir, const char* name) {
    std::string p = FdPath(static_cast<int>(dir));
    if (p.empty()) return "";
    if (p.back() != '/') p += '/';
    return p + name;
}

// A folder by its identity.
struct Ident {
    dev_t dev;
    ino_t ino;
    bool operator==(const Ident& o) const { return dev == o.dev && ino == o.ino; }
};

// A scanned tree: its identity, its path, and where it lies on its file
// system (mount device and path from the file system's root; "" when that
// cannot be told).
struct TreeId {
    Ident id;
    std::string path, dev, phys;
};

// A mountinfo field, its octal escapes (\040 for a space) decoded.
std::string Unescape(const std::string& f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        auto octal = [&](size_t k) { return f[i + k] >= '0' && f[i + k] <= '7'; };
        if (f[i] == '\\' && i + 3 < f.size() && octal(1) && octal(2) && octal(3)) {
            out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += f[i];
    }
    return out;
}

// Where the open folder fd lies on its file system: the device of its
// mount and its path from the file system's own root, which no bind mount
// changes. false when it cannot be told.
bool OnDisk(int fd, std::string* dev, std::string* phys) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return false;
    const std::string path = FdPath(fd);
    if (path.empty()) return false;
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    char* line = nullptr;
    size_t cap = 0;
    bool found = false;
    while (!found && getline(&line, &cap, f) > 0) {
        std::string fields[5];
        const char* p = line;
        for (std::string& field : fields) {
            while (*p == ' ') ++p;
            while (*p && *p != ' ' && *p != '\n') field += *p++;
        }
        char* end = nullptr;
        if (std::strtoull(fields[0].c_str(), &end, 10) != sx.stx_mnt_id || *end) continue;
        const std::string root = Unescape(fields[3]), point = Unescape(fields[4]);
        if (!Within(path, point) || root.empty() || root[0] != '/') break;
        const std::string rest = point == "/" ? (path == "/" ? "" : path) : path.substr(point.size());
        *dev = fields[2];
        *phys = root == "/" ? (rest.empty() ? "/" : rest) : root + rest;
        found = true;
    }
    std::free(line);
    (void)std::fclose(f);
    return found;
}

// The folder a target's repair may change: the folder it names, or for a
// file or a pattern, the folder it is in; open, or -1.
int TreeOf(std::string target) {
    for (char& ch : target)
        if (ch == '\\') ch = '/';
    struct stat st;
    if (target.find_first_of("*?") == std::string::npos && stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t slash = target.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    return open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Which of the trees the open folder fd is, or lies below, by the identity
// of the folder and of each folder above it (so that no other name of a
// tree, by a link, a bind mount or another letter case, escapes): its
// index, or -1.
int TreeAbove(int fd, const std::vector<TreeId>& trees) {
    int at = openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
        struct stat st, up;
        if (fstat(at, &st) != 0) break;
        for (size_t i = 0; i < trees.size(); ++i)
            if (trees[i].id == Ident{st.st_dev, st.st_ino}) {
                close(at);
                return static_cast<int>(i);
            }
        int parent = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(at);
        at = parent;
        if (at < 0 || fstat(at, &up) != 0 || (up.st_dev == st.st_dev && up.st_ino == st.st_ino)) break;
    }
    if (at >= 0) close(at);
    // A bind mount of a folder of a tree: the folders above the mount are
    // not the tree's, but the file system's own path is below it.
    std::string dev, phys;
    if (OnDisk(fd, &dev, &phys))
        for (size_t i = 0; i < trees.size(); ++i)
            if (!trees[i].phys.empty() && trees[i].dev == dev && Within(phys, trees[i].phys))
                return static_cast<int>(i);
    return -1;
}

int WriteLine(const json& j, bool flush) {
    // dump() without indentation escapes line breaks inside strings, so each record is exactly one
    // line and the readers can split at the newline.
    int rc = WriteAll(g_backup->manifest, j.dump() + "\n");
    if (rc == 0 && flush && fdatasync(g_backup->manifest) != 0) rc = Fail();
    if (rc < 0) {
        // A failure here is lasting: Before refuses further changes once broken is set, and
        // backup_failed reports the positive errno kept beside it.
        g_backup->broken = true;
        g_backup->error = -rc;
    }
    return rc;
}

// Copies the open file fd into the folder as name, flushed with the folder.
int CopyInto(int fd, const std::string& name, const std::string& sha) {
    // Made new: the folder's numbers run beyond every copy it held.
    int out = openat(g_backup->dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return Fail();
    static thread_local char buf[1 << 16];
    int64_t at = 0;
    SHA256_CTX c;
    sha256_init(&c);
    int rc = 0;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            rc = Fail();
            break;
        }
        if (r == 0) break;
        sha256_update(&c, buf, static_cast<size_t>(r));
        if ((rc = WriteAll(out, std::string(buf, static_cast<size_t>(r)))) < 0) break;
        at += r;
    }
    if (rc == 0 && sha256_hex(&c) != sha) rc = -EAGAIN;  // the file changed while it was copied
    if (rc == 0 && fsync(out) != 0) rc = Fail();
    if (close(out) != 0 && rc == 0) rc = Fail();
    if (rc < 0) unlinkat(g_backup->dir, name.c_str(), 0);  // its number is given again
    if (rc == 0 && fsync(g_backup->dir) != 0) rc = Fail();
    return rc;
}

long Before(const GUARD_CHANGE& c) {
    BACKUP* b = g_backup;
    if (!b || b->broken) return -EIO;
    int fd = c.fd;
    bool own = false;
    if (fd < 0) {
        fd = openat(static_cast<int>(c.dir), c.host, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return Fail();
        own = true;
    }
    struct stat st;
    long rc = fstat(fd, &st) == 0 ? 0 : Fail();
    if (rc == 0 && !S_ISREG(st.st_mode)) rc = -EINVAL;  // only files are changed, and kept
    // The backup's own files are never changed, whatever name of the
    // folder the scan met them by (a bind mount of a folder of the tree).
    auto ours = [&](DirRef d) {
        struct stat ds, bs;
        return fstat(static_cast<int>(d), &ds) == 0 && fstat(b->dir, &bs) == 0 && ds.st_dev == bs.st_dev &&
               ds.st_ino == bs.st_ino;
    };
    if (rc == 0 && (ours(c.dir) || (c.action == GUARD_RENAME && ours(c.toDir)))) rc = -EXDEV;
    const std::string path = HostPath(c.dir, c.host);
    if (rc == 0 && path.empty()) rc = -ENOENT;
    // A file the restore would not put back is not changed: one outside
    // the trees named (its folder moved away during the run).
    auto inRoots = [&](const std::string& p) {
        for (const std::string& root : b->roots)
            if (Within(p, root) && p != root) return true;
        return false;
    };
    if (rc == 0 && !inRoots(path)) rc = -EXDEV;
    const long seq = b->nextSeq;
    json line{{"seq", seq}, {"state", "before"}, {"action", ActionName(c.action)}};
    const auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    long file = 0;
    if (rc == 0) {
        auto it = b->files.find(key);
        if (it != b->files.end()) {
            file = it->second.file;
        } else {
            // The first change of this file: its bytes and metadata kept.
            file = b->nextFile;
            int64_t size = 0;
            std::string sha = HashFd(fd, &size);
            std::string copy = std::to_string(file) + ".bin";
            if (sha.empty()) rc = Fail();
            if (rc == 0) rc = CopyInto(fd, copy, sha);
            if (rc == 0) {
                char attr[64];
                ssize_t n = fgetxattr(fd, kAttrName, attr, sizeof attr);
                line["size"] = size;
                line["sha256_before"] = sha;
                line["mode"] = st.st_mode & 07777;
                line["uid"] = st.st_uid;
                line["gid"] = st.st_gid;
                line["mtime_ns"] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
                if (n >= 0)
                    line["dosattr"] = std::string(attr, static_cast<size_t>(n));
                else
                    line["dosattr"] = nullptr;
                line["copy"] = copy;
                b->files[key] = Kept{file, sha};
                b->nextFile++;
            }
        }
    }
    if (own) close(fd);
    if (rc < 0) {
        // The folder failed us, not the file: nothing more is changed.
        if (rc != -EINVAL && rc != -ENOENT && rc != -EAGAIN && rc != -ELOOP && rc != -EXDEV) {
            b->broken = true;
            b->error = static_cast<int>(-rc);
        }
        return rc;
    }
    line["file"] = file;
    PutPath(line, "host_path", path);
    line["dos_path"] = c.dosPath ? c.dosPath : "";
    std::string to;
    if (c.action == GUARD_RENAME) {
        to = HostPath(c.toDir, c.toHost);
        if (!inRoots(to)) return -EXDEV;
        PutPath(line, "host_path_to", to);
    }
    if ((rc = WriteLine(line, true)) < 0) return rc;
    b->nextSeq++;
    b->pending[seq] = Pending{file, c.action, path, to};
    return seq;
}

void After(long token, const GUARD_CHANGE& c, int rc) {
    BACKUP* b = g_backup;
    if (!b) return;
    auto pit = b->pending.find(token);
    if (pit == b->pending.end()) return;
    const Pending p = pit->second;
    b->pending.erase(pit);
    json line{{"seq", token}, {"file", p.file}, {"state", "after"}, {"ok", rc == 0}};
    auto kept = b->files.end();
    for (auto it = b->files.begin(); it != b->files.end(); ++it)
        if (it->second.file == p.file) kept = it;
    std::string sha = kept != b->files.end() ? kept->second.sha : "";
    std::string path = p.action == GUARD_RENAME && rc == 0 ? p.to : p.path;
    if (p.action == GUARD_WRITE && c.fd >= 0) {
        struct stat st;
        sha = HashFd(c.fd, nullptr);
        if (fstat(c.fd, &st) == 0) line["mode_after"] = st.st_mode & 07777;
    }
    if (p.action == GUARD_REPLACE && rc == 0) {
        // Another file now bears the name: its bytes are what a restore
        // finds there, and a later change of it is a change of this record.
        int fd = openat(static_cast<int>(c.dir), c.host, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            sha = HashFd(fd, nullptr);
            line["mode_after"] = st.st_mode & 07777;
            if (kept != b->files.end()) {
                const Kept k{kept->second.file, sha};
                b->files.erase(kept);
                kept =
                    b->files
                        .emplace(std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)), k)
                        .first;
            }
        } else {
            sha.clear();
        }
        if (fd >= 0) close(fd);
        if (sha.empty()) {
            // Left open in the manifest: the restore then takes whatever
            // bytes stand at the name for the new file's, and puts the old
            // ones back over them.
            if (kept != b->files.end()) b->files.erase(kept);
            return;
        }
    }
    if (p.action == GUARD_UNLINK && rc == 0) {
        line["sha256_after"] = nullptr;
        if (kept != b->files.end()) b->files.erase(kept);  // its identity may be given again
    } else {
        line["sha256_after"] = sha;
        if (kept != b->files.end()) kept->second.sha = sha;
    }
    PutPath(line, "host_path_after", path);
    WriteLine(line, false);
}

// What the folder holds, when it may be taken: nothing, or a backup of
// ours (its manifest and copies, the user's own, closed to others' writes,
// with no other name), whose numbers are then carried on. 0, or a negative
// errno: -ENOTEMPTY for other files, -EPERM for files not ours alone,
// -EPROTO for a backup of an older version.
int TakeFolder(BACKUP* b) {
    int dup = openat(b->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return Fail();
    DIR* d = fdopendir(dup);
    if (!d) {
        close(dup);
        return Fail();
    }
    int rc = 0;
    bool manifest = false, copies = false;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const bool isManifest = name == kManifest;
        char* end = nullptr;
        const long n = std::strtol(name.c_str(), &end, 10);
        const bool isCopy = name[0] >= '1' && name[0] <= '9' && std::string(end) == ".bin" && n > 0 && n < LONG_MAX;
        if (!isManifest && !isCopy) {
            rc = -ENOTEMPTY;
            continue;
        }
        struct stat st;
        if (fstatat(b->dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || (st.st_mode & 022) != 0 || st.st_nlink != 1) {
            if (rc == 0) rc = -EPERM;
            continue;
        }
        manifest |= isManifest;
        copies |= isCopy;
        if (isCopy) b->nextFile = std::max(b->nextFile, n + 1);
    }
    closedir(d);
    if (rc < 0) return rc;
    if (!manifest) return copies ? -ENOTEMPTY : 0;
    // The manifest, opened once: read, checked, and written at its end.
    b->manifest = openat(b->dir, kManifest, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (b->manifest < 0 || fstat(b->manifest, &st) != 0) return Fail();
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 || st.st_nlink != 1) return -EPERM;
    std::string text;
    char buf[1 << 16];
    for (off_t at = 0;;) {
        ssize_t r = pread(b->manifest, buf, sizeof buf, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Fail();
        if (r == 0) break;
        text.append(buf, static_cast<size_t>(r));
        at += r;
    }
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        json j =
            json::parse(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(end), nullptr, false);
        at = end + 1;
        if (first) {
            if (!j.is_object() || j.value("format", "") != kFormat) return -ENOTEMPTY;
            if (!j.contains("version") || j["version"] != kVersion) return -EPROTO;
            first = false;
            continue;
        }
        if (!j.is_object()) continue;
        if (j.contains("seq") && j["seq"].is_number_integer())
            b->nextSeq = std::max(b->nextSeq, j["seq"].get<long>() + 1);
        if (j.contains("file") && j["file"].is_number_integer())
            b->nextFile = std::max(b->nextFile, j["file"].get<long>() + 1);
    }
    return first ? -ENOTEMPTY : 0;
}

}  // namespace

const DRIVE_GUARD kBackupGuard = {Before, After};

int backup_open(const char* dir, const std::vector<std::string>& targets, std::string* why) {
    auto* b = new BACKUP;
    b->path = dir;
    int parent = -1;
    auto fail = [&](const std::string& what, int err) {
        *why = err ? what + std::strerror(err) : what;
        if (parent >= 0) close(parent);
        if (b->dir >= 0) close(b->dir);
        if (b->manifest >= 0) close(b->manifest);
        delete b;
        return -1;
    };
    // The trees the repair may change, by identity, and as the manifest
    // records them: the restore writes nowhere else.
    std::vector<TreeId> trees;
    for (const std::string& t : targets) {
        int fd = TreeOf(t);
        struct stat st;
        if (fd < 0) continue;  // the scan says it cannot be found; nothing there is changed
        const std::string path = FdPath(fd);
        if (fstat(fd, &st) == 0 && !path.empty()) {
            TreeId tree{Ident{st.st_dev, st.st_ino}, path, "", ""};
            if (!OnDisk(fd, &tree.dev, &tree.phys)) tree.phys.clear();
            trees.push_back(tree);
            if (std::find(b->roots.begin(), b->roots.end(), path) == b->roots.end()) b->roots.push_back(path);
        }
        close(fd);
        if (path.empty()) return fail("the folder of " + t + " has no path", 0);
    }
    // The folder is reached from its parent, as typed, and never by a link.
    std::string p = dir;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string up = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        up = p;
        last = ".";
    }
    parent = open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return fail("its folder cannot be found: ", errno);
    auto inside = [&](int fd) {
        int i = TreeAbove(fd, trees);
        if (i < 0) return false;
        *why = "lies inside " + trees[static_cast<size_t>(i)].path +
               ", which the repair changes: give a folder outside it";
        return true;
    };
    if (inside(parent)) return fail(*why, 0);
    if (mkdirat(parent, last.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("the backup cannot be written: ", errno);
    b->dir = openat(parent, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (b->dir < 0) {
        const int err = errno;
        struct stat st;
        if (fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return fail("is a symbolic link: give the folder itself", 0);
        if (err == ENOTDIR) return fail("is not a folder", 0);
        return fail("the backup cannot be written: ", err);
    }
    if (inside(b->dir)) return fail(*why, 0);
    struct stat st;
    if (fstat(b->dir, &st) != 0) return fail("the backup cannot be written: ", errno);
    if (st.st_uid != geteuid()) return fail("is not ours (another user owns it): give a folder of your own", 0);
    if (st.st_mode & 022) {
        char mode[8];
        (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(std::string("others may write it (mode ") + mode + "): give a folder only you can write", 0);
    }
    int rc = TakeFolder(b);
    if (rc == -ENOTEMPTY) return fail("holds other files: give an empty folder, or one a backup of this tool made", 0);
    if (rc == -EPERM)
        return fail(
            "holds files that are not yours alone (another owner, open to others' writes or with another "
            "name): give an empty folder",
            0);
    if (rc == -EPROTO) return fail("holds a backup of an older version of this tool: give an empty folder", 0);
    if (rc < 0) return fail("the backup cannot be written: ", -rc);
    if (b->manifest < 0)
        b->manifest = openat(b->dir, kManifest, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (b->manifest < 0) return fail("the backup cannot be written: ", errno);
    close(parent);
    parent = -1;
    // The opening line, flushed: a folder that cannot be written stops the
    // run here, before its first change.
    g_backup = b;
    json head{{"format", kFormat}, {"version", kVersion}, {"started", static_cast<int64_t>(time(nullptr))}};
    PutPaths(head, "roots", b->roots);
    if ((rc = WriteLine(head, true)) < 0 || fsync(b->dir) != 0) {
        g_backup = nullptr;
        return fail("the backup cannot be written: ", rc < 0 ? -rc : errno);
    }
    return 0;
}
bool backup_failed(std::string* why) {
    if (!g_backup || !g_backup->broken) return false;
    *why = std::string("the backup cannot be written: ") + std::strerror(g_backup->error) +
           "; no file was changed after that";
    return true;
}

void backup_close() {
    BACKUP* b = g_backup;
    if (!b) return;
    if (b->manifest >= 0) {
        // Brings to disk the lines After wrote without flushing.
        fdatasync(b->manifest);
        close(b->manifest);
    }
    if (b->dir >= 0) close(b->dir);
    g_backup = nullptr;
    delete b;
}
