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
#include "platform/test/hooks.h"

using nlohmann::json;
using namespace backupio;

namespace {

// One change as the manifest tells it.
struct Step {
    long seq;
    std::string action;
    std::string to;  // where a rename takes the file
    bool done = false, ok = false;
    std::string pathAfter;
    std::optional<std::string> shaAfter;  // none: the file is gone
};

// One file kept: what it was, and what was done to it.
struct Record {
    long file = 0;
    std::string path, sha, copy;
    int64_t size = 0, mtimeNs = 0;
    unsigned mode = 0, uid = 0, gid = 0;
    std::optional<std::string> dosattr;
    std::vector<Step> steps;
};

// A tree the user named, open: every path a restore writes lies below one.
struct Tree {
    std::string path;
    int fd = -1;
};

// What the restore works with: the backup folder and the trees.
struct Ctx {
    int backupDir = -1;
    std::vector<Tree> trees;
};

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
        if (open->action == "write") w.places.back().sha.clear();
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

// The most a sequence or file number of a backup may be.
constexpr int64_t kMostNumber = 1000000000000;

// An integer field within [lo, hi].
bool Int(const json& j, const char* field, int64_t lo, int64_t hi, int64_t* out) {
    auto it = j.find(field);
    if (it == j.end()) return false;
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return false;
        *out = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
        *out = it->get<int64_t>();
    } else {
        return false;
    }
    return *out >= lo && *out <= hi;
}

// A SHA-256 field: 64 lower-case hex digits.
bool Sha(const json& j, const char* field, std::string* out) {
    auto it = j.find(field);
    if (it == j.end() || !it->is_string()) return false;
    const std::string& v = it->get_ref<const std::string&>();
    if (v.size() != 64 || v.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    *out = v;
    return true;
}

// The trees an opening line records: 1, or 0 when it records none, -1
// when one is no plain path.
int Roots(const json& head, std::vector<std::string>* roots) {
    const bool hex = !head.contains("roots") && head.contains("roots_hex");
    auto it = head.find(hex ? "roots_hex" : "roots");
    if (it == head.end() || !it->is_array() || it->empty()) return 0;
    for (const json& one : *it) {
        std::string path;
        if (GetPath(json{{hex ? "p_hex" : "p", one}}, "p", &path) != 1 || !PlainPath(path)) return -1;
        roots->push_back(path);
    }
    return 1;
}

// Reads the manifest into records by file number, every field checked and
// every path within the trees it records, each of them within a tree the
// user named; 0, or -1 with *why, and then nothing may be written.
int ReadManifest(const Ctx& ctx, int fd, std::map<long, Record>* files, std::string* why) {
    const std::string text = ReadToEnd(fd);
    std::vector<std::string> roots;
    std::map<int64_t, long> seqs;  // each change's number, and its file
    size_t at = 0;
    long line = 0;
    auto refuse = [&](const std::string& what) {
        *why = "its manifest is refused at line " + std::to_string(line) + ": " + what + ": nothing is put back";
        return -1;
    };
    // A path field: plain, and below a tree the manifest records.
    auto path = [&](const json& j, const char* field, bool needed, std::string* out) -> std::string {
        int got = GetPath(j, field, out);
        if (got < 0) return std::string(field) + " is no path";
        if (got == 0) return needed ? std::string(field) + " is missing" : "";
        if (!PlainPath(*out))
            return std::string(field) + " is no plain absolute path (a NUL, \".\", \"..\" or an empty name)";
        for (const std::string& root : roots)
            if (Within(*out, root) && *out != root) return "";
        return std::string(field) + " " + *out + " lies outside the trees the backup was made of";
    };
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const bool cut = end == std::string::npos;  // the last line of a killed run, unfinished
        if (cut) end = text.size();
        json j =
            json::parse(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(end), nullptr, false);
        at = end + 1;
        ++line;
        if (line == 1 && (!j.is_object() || j.value("format", "") != kFormat)) {
            *why = "is no backup of this tool (its manifest does not begin with one)";
            return -1;
        }
        if (j.is_discarded() && cut) break;
        if (!j.is_object()) {
            *why = "its manifest is damaged at line " + std::to_string(line);
            return -1;
        }
        try {
            if (!j.contains("seq")) {
                // The opening line of a run: the trees it was made of.
                if (j.value("format", "") != kFormat)
                    return refuse("a line that is neither a change nor a run's opening");
                std::vector<std::string> more;
                int got = j.contains("version") && j["version"] == kVersion ? Roots(j, &more) : 0;
                if (got == 0) {
                    *why =
                        "its manifest records no tree (a backup made by an older version of this tool): nothing is "
                        "put back";
                    return -1;
                }
                if (got < 0) return refuse("a tree it records is no plain absolute path");
                for (const std::string& root : more) {
                    bool named = false;
                    for (const Tree& t : ctx.trees) named |= Within(root, t.path);
                    if (!named)
                        return refuse("it is a backup of the tree " + root + ", which lies outside the trees named");
                    roots.push_back(root);
                }
                continue;
            }
            int64_t seq = 0, file = 0;
            if (!Int(j, "seq", 1, kMostNumber, &seq)) return refuse("seq is no number the backup gives");
            if (!Int(j, "file", 1, kMostNumber, &file)) return refuse("file is no number the backup gives");
            const std::string state = j.value("state", "");
            if (state == "before") {
                const std::string action = j.value("action", "");
                if (action != "write" && action != "attr" && action != "rename" && action != "unlink")
                    return refuse("action is none the backup gives");
                if (seqs.count(seq)) return refuse("seq " + std::to_string(seq) + " is given twice");
                Step s;
                s.seq = static_cast<long>(seq);
                s.action = action;
                std::string from, bad = path(j, "host_path", true, &from);
                if (bad.empty()) bad = path(j, "host_path_to", action == "rename", &s.to);
                if (!bad.empty()) return refuse(bad);
                Record& r = (*files)[static_cast<long>(file)];
                if (j.contains("copy")) {
                    // The file's first change: what it was.
                    int64_t size = 0, mode = 0, uid = 0, gid = 0, mtime = 0;
                    if (!r.copy.empty()) return refuse("file " + std::to_string(file) + " is given a copy twice");
                    if (j["copy"] != std::to_string(file) + ".bin")
                        return refuse("copy is not " + std::to_string(file) + ".bin");
                    if (!Sha(j, "sha256_before", &r.sha)) return refuse("sha256_before is no SHA-256");
                    if (!Int(j, "size", 0, INT64_MAX, &size)) return refuse("size is no size");
                    if (!Int(j, "mode", 0, 07777, &mode)) return refuse("mode is no mode");
                    if (!Int(j, "uid", 0, 0xFFFFFFFE, &uid)) return refuse("uid is no user");
                    if (!Int(j, "gid", 0, 0xFFFFFFFE, &gid)) return refuse("gid is no group");
                    if (!Int(j, "mtime_ns", INT64_MIN, INT64_MAX, &mtime)) return refuse("mtime_ns is no time");
                    const json& attr = j.at("dosattr");
                    if (!attr.is_null() && (!attr.is_string() || attr.get_ref<const std::string&>().size() > 64))
                        return refuse("dosattr is no attribute text");
                    r.file = static_cast<long>(file);
                    r.path = from;
                    r.copy = j["copy"].get<std::string>();
                    r.size = size;
                    r.mode = static_cast<unsigned>(mode);
                    r.uid = static_cast<unsigned>(uid);
                    r.gid = static_cast<unsigned>(gid);
                    r.mtimeNs = mtime;
                    if (attr.is_string()) r.dosattr = attr.get<std::string>();
                }
                seqs[seq] = static_cast<long>(file);
                r.steps.push_back(s);
            } else if (state == "after") {
                auto it = files->find(static_cast<long>(file));
                auto sit = seqs.find(seq);
                if (it == files->end() || sit == seqs.end() || sit->second != file)
                    return refuse("it ends a change the manifest does not begin");
                if (!j.contains("ok") || !j["ok"].is_boolean()) return refuse("ok is no yes or no");
                std::string after, bad = path(j, "host_path_after", true, &after);
                if (!bad.empty()) return refuse(bad);
                std::string sha;
                const bool gone = j.contains("sha256_after") && j["sha256_after"].is_null();
                if (!gone && !Sha(j, "sha256_after", &sha)) return refuse("sha256_after is no SHA-256");
                for (Step& s : it->second.steps)
                    if (s.seq == seq) {
                        if (s.done) return refuse("seq " + std::to_string(seq) + " is ended twice");
                        s.done = true;
                        s.ok = j["ok"].get<bool>();
                        s.pathAfter = after;
                        if (!gone) s.shaAfter = sha;
                    }
            } else {
                return refuse("state is none the backup gives");
            }
        } catch (const json::exception&) {
            *why = "its manifest is damaged at line " + std::to_string(line);
            return -1;
        }
    }
    for (auto& [file, r] : *files)
        if (r.copy.empty()) {
            *why = "its manifest names no copy for file " + std::to_string(file);
            return -1;
        }
    return 0;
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
