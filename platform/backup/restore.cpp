// The restore of a backup folder: every file the manifest names put back
// as it was, the last change first, each step safe against a kill.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/backup/backup.h"
#include "platform/backup/backupio.h"
#include "platform/backup/manifest.h"
#include "platform/testhooks.h"

using nlohmann::json;
using namespace backupio;

namespace {

// Opens the folder a path is in, from the tree it lies in, each component
// without following a link: its descriptor (and *name its last component),
// or a negative errno; -ELOOP with *link the path of a folder that is a
// symbolic link.
int OpenParent(const Ctx& ctx, const std::string& path, std::string* name, std::string* link = nullptr) {
    const Tree* tree = nullptr;
    for (const Tree& t : ctx.trees)
        if (Within(path, t.path) && path != t.path && (!tree || t.path.size() > tree->path.size())) tree = &t;
    if (!tree) return -EXDEV;
    size_t slash = path.rfind('/');
    *name = path.substr(slash + 1);
    int fd = openat(tree->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail();
    size_t at = tree->path == "/" ? 1 : tree->path.size() + 1;
    while (at < slash) {
        size_t end = path.find('/', at);
        std::string comp = path.substr(at, end - at);
        at = end + 1;
        int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        struct stat st;
        if (next < 0 && (err == ELOOP || err == ENOTDIR) && fstatat(fd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            if (link) *link = path.substr(0, end);
            err = ELOOP;
        }
        close(fd);
        if (next < 0) return -err;
        fd = next;
    }
    return fd;
}

// What stands at a path: absent, a regular file with its hash, or
// something else (a folder, a link, one that cannot be read).
enum Kind { ABSENT, FILE_THERE, OTHER };
struct Look {
    Kind kind = OTHER;
    std::string sha;
    std::string what;  // for some OTHER: what stands there, as a restore says it
};

Look LookAt(const Ctx& ctx, const std::string& path) {
    Look l;
    std::string name, link;
    int dir = OpenParent(ctx, path, &name, &link);
    if (dir < 0) {
        l.kind = dir == -ENOENT ? ABSENT : OTHER;
        if (!link.empty()) l.what = "a symbolic link stands in place of its folder " + link;
        return l;
    }
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    int err = errno;
    struct stat st;
    if (fd < 0 && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        l.what = "a symbolic link stands in its place";
    close(dir);
    if (fd < 0) {
        l.kind = err == ENOENT ? ABSENT : OTHER;
        return l;
    }
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        l.sha = HashFd(fd, nullptr);
        l.kind = l.sha.empty() ? OTHER : FILE_THERE;
    } else if (S_ISDIR(st.st_mode)) {
        l.what = "a folder stands in its place";
    }
    close(fd);
    return l;
}

// What a restore says of what stands where a file would go.
std::string Stands(const Look& l) { return l.what.empty() ? "another file stands in its place" : l.what; }

int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    if (syscall(SYS_renameat2, fromDir, from, toDir, to, 1u /* RENAME_NOREPLACE */) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return Fail();
    if (linkat(fromDir, from, toDir, to, 0) != 0) return Fail();
    return unlinkat(fromDir, from, 0) == 0 ? 0 : Fail();
}

// Gives the open file its owner, DOS attribute, mode and time as recorded.
// Only the permission bits of the mode: a manifest may be read from any
// medium, and a setuid, setgid or sticky bit given to a file whose bytes
// and owner it names would be root's to anyone who wrote it.
int SetMeta(int fd, const Record& r) {
    if (fchown(fd, r.uid, r.gid) != 0) return Fail();
    if (r.dosattr) {
        if (fsetxattr(fd, kAttrName, r.dosattr->data(), r.dosattr->size(), 0) != 0 && errno != ENOTSUP) return Fail();
    } else if (fremovexattr(fd, kAttrName) != 0 && errno != ENODATA && errno != ENOTSUP) {
        return Fail();
    }
    if (fchmod(fd, static_cast<mode_t>(r.mode & 0777)) != 0) return Fail();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(r.mtimeNs / 1000000000);
    times[1].tv_nsec = static_cast<long>(r.mtimeNs % 1000000000);
    return futimens(fd, times) == 0 ? 0 : Fail();
}

int SetMetaAt(const Ctx& ctx, const Record& r) {
    std::string name;
    int dir = OpenParent(ctx, r.path, &name);
    if (dir < 0) return dir;
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    int rc = fd < 0 ? Fail() : SetMeta(fd, r);
    if (fd >= 0) close(fd);
    close(dir);
    return rc;
}

// The kept copy of a file, open: a regular file with one name (never a
// link, a pipe or another name of a file elsewhere), or -1.
int OpenCopy(const Ctx& ctx, const Record& r) {
    int fd = openat(ctx.backupDir, r.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    return fd;
}

// The temporary a restore writes a file's bytes to, in the file's folder.
std::string TempName(const Record& r) { return ".zapworm-restore-" + std::to_string(r.file) + ".tmp"; }

// Removes a temporary a killed restore left: only a regular file of ours.
void DropTemp(int dir, const std::string& temp) {
    struct stat st;
    if (fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_nlink == 1)
        unlinkat(dir, temp.c_str(), 0);
}

// Writes the kept copy to a temporary beside the file, flushed, with its
// metadata, and renames it into place: over what stands there when
// replace, else only where nothing does. 0 or a negative errno.
int PutBack(const Ctx& ctx, const Record& r, bool replace) {
    std::string name;
    int dir = OpenParent(ctx, r.path, &name);
    if (dir < 0) return dir;
    const std::string temp = TempName(r);
    DropTemp(dir, temp);
    int rc = 0;
    int in = OpenCopy(ctx, r);
    int out = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) rc = Fail();
    char buf[1 << 16];
    while (rc == 0) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = Fail();
        if (n <= 0) break;
        rc = WriteAll(out, std::string(buf, static_cast<size_t>(n)));
    }
    if (rc == 0 && fsync(out) != 0) rc = Fail();
    if (rc == 0) rc = SetMeta(out, r);
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (rc == 0) {
        if (replace)
            rc = renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? 0 : Fail();
        else
            rc = RenameNoReplace(dir, temp.c_str(), dir, name.c_str());
    }
    if (rc < 0 && out >= 0) unlinkat(dir, temp.c_str(), 0);
    if (rc == 0) fsync(dir);
    close(dir);
    return rc;
}

// Where the file may be now and what it may hold: the place the last
// finished change left it, and, when the last change was cut short, where
// that change may have taken it. An empty sha stands for any bytes (a write
// under way); gone, that the file may no longer be.
struct Place {
    std::string path, sha;
};
struct Whereabouts {
    std::vector<Place> places;
    bool gone = false;
};

Whereabouts Where(const Record& r) {
    std::string path = r.path, sha = r.sha;
    bool present = true;
    const Step* open = nullptr;
    for (const Step& s : r.steps) {
        if (!s.done) {
            open = &s;
            continue;
        }
        if (!s.ok) continue;
        open = nullptr;
        path = s.pathAfter;
        present = s.shaAfter.has_value();
        if (present) sha = *s.shaAfter;
    }
    Whereabouts w;
    if (!present) {
        w.gone = true;
        return w;
    }
    w.places.push_back(Place{path, sha});
    if (open) {
        // A write cut short leaves any bytes at the name; a replace, the
        // old file or the new one.
        if (open->action == "write" || open->action == "replace") w.places.back().sha.clear();
        if (open->action == "rename") w.places.push_back(Place{open->to, sha});
        if (open->action == "unlink") w.gone = true;
    }
    return w;
}

// Puts one file back; "" when done, else why it was left alone. *already
// tells whether it was as before already.
std::string RestoreOne(const Ctx& ctx, const Record& r, bool* already) {
    *already = false;
    // The copy must be the bytes the file had.
    int in = OpenCopy(ctx, r);
    std::string copySha = in >= 0 ? HashFd(in, nullptr) : "";
    if (in >= 0) close(in);
    if (copySha != r.sha) return "its kept copy " + r.copy + " is missing or damaged";
    {
        // A killed restore's temporary goes first.
        std::string name;
        int dir = OpenParent(ctx, r.path, &name);
        if (dir >= 0) {
            DropTemp(dir, TempName(r));
            close(dir);
        }
    }
    const Look orig = LookAt(ctx, r.path);
    if (orig.kind == FILE_THERE && orig.sha == r.sha) {
        *already = true;
        int rc = SetMetaAt(ctx, r);
        return rc == 0 ? "" : std::string("its attributes cannot be set: ") + std::strerror(-rc);
    }
    const Whereabouts w = Where(r);
    const Place* found = nullptr;
    for (const Place& p : w.places) {
        Look l = p.path == r.path ? orig : LookAt(ctx, p.path);
        if (l.kind == FILE_THERE && (p.sha.empty() || l.sha == p.sha)) {
            found = &p;
            break;
        }
    }
    if (found && found->path != r.path) {
        if (orig.kind != ABSENT) return Stands(orig);
        // Renamed back, never over anything; then its bytes, if they changed.
        std::string fromName, toName;
        int from = OpenParent(ctx, found->path, &fromName);
        if (from < 0) return std::string("its folder cannot be opened: ") + std::strerror(-from);
        int to = OpenParent(ctx, r.path, &toName);
        int rc = to < 0 ? to : RenameNoReplace(from, fromName.c_str(), to, toName.c_str());
        if (to >= 0) {
            fsync(to);
            close(to);
        }
        close(from);
        if (rc < 0) return std::string("it cannot be renamed back: ") + std::strerror(-rc);
        Look now = LookAt(ctx, r.path);
        rc = now.kind == FILE_THERE && now.sha == r.sha ? SetMetaAt(ctx, r) : PutBack(ctx, r, true);
        return rc == 0 ? "" : std::string("it cannot be written back: ") + std::strerror(-rc);
    }
    if (found) {
        int rc = PutBack(ctx, r, true);
        return rc == 0 ? "" : std::string("it cannot be written back: ") + std::strerror(-rc);
    }
    if (w.gone && orig.kind == ABSENT) {
        int rc = PutBack(ctx, r, false);
        return rc == 0 ? "" : std::string("it cannot be made again: ") + std::strerror(-rc);
    }
    if (orig.kind != ABSENT && w.gone) return Stands(orig);
    const Place& last = w.places.front();
    Look l = last.path == r.path ? orig : LookAt(ctx, last.path);
    if (l.kind == ABSENT) return "it is no longer at " + last.path;
    if (l.kind == OTHER && !l.what.empty()) return l.what;
    return "it was changed after the repair (" + last.path + ")";
}

}  // namespace

int backup_restore(const char* dir, const std::vector<std::string>& trees, RESTORE_RESULT* result, std::string* why) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot be opened: ") + std::strerror(errno);
        return -1;
    }
    // The manifest says which host paths get which bytes, owner and mode:
    // only a folder and a manifest no other user could have written are
    // believed, as the backup made them (0700 and 0600, the user's own).
    struct stat st {
    }, mst{};
    int mfd = openat(fd, kManifest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int merr = errno;
    const bool dirOurs = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
    const bool manifestOurs = mfd < 0 || (fstat(mfd, &mst) == 0 && S_ISREG(mst.st_mode) && mst.st_uid == geteuid() &&
                                          (mst.st_mode & 022) == 0);
    if (!dirOurs || !manifestOurs) {
        *why = std::string(dirOurs ? "its manifest" : "the folder") +
               " could have been written by another user (it is not yours alone): it is not put back";
        if (mfd >= 0) close(mfd);
        close(fd);
        return -1;
    }
    if (mfd < 0) {
        *why = std::string("no manifest can be read: ") + std::strerror(merr);
        close(fd);
        return -1;
    }
    // The trees the user named, open: each path is reached from one.
    Ctx ctx;
    ctx.backupDir = fd;
    auto done = [&](int rc) {
        for (const Tree& t : ctx.trees) close(t.fd);
        close(fd);
        return rc;
    };
    for (const std::string& t : trees) {
        Tree tree;
        tree.fd = open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (tree.fd < 0) {
            *why = "the tree " + t + " cannot be opened: " + std::strerror(errno);
            close(mfd);
            return done(-1);
        }
        tree.path = FdPath(tree.fd);
        ctx.trees.push_back(tree);
        if (tree.path.empty()) {
            *why = "the tree " + t + " has no path";
            close(mfd);
            return done(-1);
        }
    }
    std::map<long, Record> files;
    // The manifest as checked above, read from the same descriptor.
    if (ReadManifest(ctx, mfd, &files, why) != 0) return done(-1);
    // The file changed last is put back first: a name one file took from
    // another (a quarantine name freed by a deletion) is free again first.
    std::vector<const Record*> order;
    order.reserve(files.size());
    for (const auto& [file, r] : files) order.push_back(&r);
    std::sort(order.begin(), order.end(),
              [](const Record* a, const Record* b) { return a->steps.back().seq > b->steps.back().seq; });
    for (const Record* r : order) {
        bool already = false;
        std::string problem = RestoreOne(ctx, *r, &already);
        if (!problem.empty())
            result->problems.push_back(r->path + ": left alone: " + problem);
        else if (already)
            result->already++;
        else
            result->restored++;
        hook_restored();
    }
    return done(0);
}
