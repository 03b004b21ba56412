// The backup writer: the folder's checks, the copies and the manifest's
// lines, and the guard that keeps each change of the drive before it is
// made.
#include "platform/backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/backup/backupio.h"
#include "platform/hash/sha256.h"
#include "platform/outputs.h"

using nlohmann::json;
using namespace backupio;

namespace backupio {

std::string HashFd(int fd, int64_t* size) {
    SHA256_CTX c;
    sha256_init(&c);
    static thread_local char buf[1 << 16];
    int64_t at = 0;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return "";
        if (r == 0) break;
        sha256_update(&c, buf, static_cast<size_t>(r));
        at += r;
    }
    if (size) *size = at;
    return sha256_hex(&c);
}

std::string ReadToEnd(int fd) {
    std::string text;
    char buf[1 << 16];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(r));
    close(fd);
    return text;
}

int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? Fail() : -ENOSPC;
        done += static_cast<size_t>(w);
    }
    return 0;
}

void PutPath(json& j, const char* field, const std::string& path) {
    try {
        j[field] = path;
        (void)j[field].dump();
    } catch (const json::exception&) {
        static const char* const kHex = "0123456789abcdef";
        std::string hex;
        for (unsigned char ch : path) {
            hex += kHex[ch >> 4];
            hex += kHex[ch & 15];
        }
        j.erase(field);
        j[std::string(field) + "_hex"] = hex;
    }
}

std::string GetPath(const json& j, const char* field) {
    auto it = j.find(field);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
    it = j.find(std::string(field) + "_hex");
    if (it == j.end() || !it->is_string()) return "";
    const std::string hex = it->get<std::string>();
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

}  // namespace backupio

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
};

BACKUP* g_backup = nullptr;

const char* ActionName(GuardAction a) {
    switch (a) {
    case GUARD_WRITE: return "write";
    case GUARD_ATTR: return "attr";
    case GUARD_RENAME: return "rename";
    case GUARD_UNLINK: return "unlink";
    }
    return "?";
}

// The absolute host path of name in the open directory dir.
std::string HostPath(DirRef dir, const char* name) {
    char link[64], target[PATH_MAX];
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(dir));  // at most 25 bytes
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return "";
    std::string p(target, static_cast<size_t>(n));
    if (p.back() != '/') p += '/';
    return p + name;
}

// The path's deepest existing folder, by realpath, with what follows it.
std::string RealOrParent(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!realpath(parent.c_str(), buf)) return "";
    std::string r = buf;
    return (r == "/" ? r : r + "/") + last;
}

int WriteLine(const json& j, bool flush) {
    int rc = WriteAll(g_backup->manifest, j.dump() + "\n");
    if (rc == 0 && flush && fdatasync(g_backup->manifest) != 0) rc = Fail();
    if (rc < 0) {
        g_backup->broken = true;
        g_backup->error = -rc;
    }
    return rc;
}

// Copies the open file fd into the folder as name, flushed with the folder.
int CopyInto(int fd, const std::string& name, const std::string& sha) {
    int out = openat(g_backup->dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    const std::string path = HostPath(c.dir, c.host);
    if (rc == 0 && path.empty()) rc = -ENOENT;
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
        if (rc != -EINVAL && rc != -ENOENT && rc != -EAGAIN && rc != -ELOOP) {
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

// Whether the folder holds nothing, or a manifest of ours (whose numbers
// are then carried on): 0, or a negative errno / -EEXIST.
int TakeFolder(BACKUP* b) {
    int fd = openat(b->dir, kManifest, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return Fail();
        // No manifest: the folder must be empty.
        int dup = openat(b->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dup < 0) return Fail();
        DIR* d = fdopendir(dup);
        if (!d) {
            close(dup);
            return Fail();
        }
        int rc = 0;
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) rc = -ENOTEMPTY;
        closedir(d);
        return rc;
    }
    const std::string text = ReadToEnd(fd);
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        json j =
            json::parse(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(end), nullptr, false);
        at = end + 1;
        if (first) {
            if (!j.is_object() || j.value("format", "") != kFormat) return -EEXIST;
            first = false;
            continue;
        }
        if (!j.is_object()) continue;
        if (j.contains("seq") && j["seq"].is_number_integer())
            b->nextSeq = std::max(b->nextSeq, j["seq"].get<long>() + 1);
        if (j.contains("file") && j["file"].is_number_integer())
            b->nextFile = std::max(b->nextFile, j["file"].get<long>() + 1);
    }
    return first ? -EEXIST : 0;
}

}  // namespace

const DRIVE_GUARD kBackupGuard = {Before, After};

int backup_open(const char* dir, const std::vector<std::string>& targets, std::string* why) {
    const std::string real = RealOrParent(dir);
    if (real.empty()) {
        *why = std::string("its folder cannot be found: ") + std::strerror(errno);
        return -1;
    }
    // Outside every tree the repair may change, by device and inode.
    OUTPUT_INPUTS in;
    for (const std::string& t : targets) in.trees.push_back(output_tree_of(t));
    if (std::string inside; output_check(dir, in, &inside) != 0) {
        *why = inside + ": give a folder outside it";
        return -1;
    }
    auto* b = new BACKUP;
    b->path = dir;
    auto fail = [&](const std::string& what, int err) {
        *why = what + std::strerror(err);
        if (b->dir >= 0) close(b->dir);
        if (b->manifest >= 0) close(b->manifest);
        delete b;
        return -1;
    };
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return fail("the backup cannot be written: ", errno);
    b->dir = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (b->dir < 0) return fail("the backup cannot be written: ", errno == ELOOP ? ENOTDIR : errno);
    struct stat st;
    if (fstat(b->dir, &st) != 0) return fail("the backup cannot be written: ", errno);
    if (st.st_uid != geteuid()) {
        *why = "is not ours (another user owns it): give a folder of your own";
        close(b->dir);
        delete b;
        return -1;
    }
    int rc = TakeFolder(b);
    if (rc == -ENOTEMPTY || rc == -EEXIST) {
        *why = "holds other files: give an empty folder, or one a backup of this tool made";
        close(b->dir);
        delete b;
        return -1;
    }
    if (rc < 0) return fail("the backup cannot be written: ", -rc);
    b->manifest = openat(b->dir, kManifest, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (b->manifest < 0) return fail("the backup cannot be written: ", errno);
    // The opening line, flushed: a folder that cannot be written stops the
    // run here, before its first change.
    g_backup = b;
    json head{{"format", kFormat}, {"version", 1}, {"started", static_cast<int64_t>(time(nullptr))}};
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
        fdatasync(b->manifest);
        close(b->manifest);
    }
    if (b->dir >= 0) close(b->dir);
    g_backup = nullptr;
    delete b;
}
