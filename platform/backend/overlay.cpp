// The dry run's layer over the host backend: a copy-on-write view in
// memory. A file opened for writing is copied in whole and written there;
// attribute and write-bit changes, renames and deletions (whiteouts) are
// kept by name, per directory, with directories known by device and inode,
// not by their descriptors. Everything is answered as the host would after
// those changes, and the host itself is only read: no open for writing, no
// chmod, no extended attribute set, no rename, no unlink.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/backend/backend.h"

namespace {

using Key = std::pair<uint64_t, uint64_t>;

// A file (or directory) the layer has taken over: all that the host would
// now answer for it.
struct OvFile {
    HostKind kind;
    FileId id;
    bool writable;
    int attr;            // the DOS attribute byte, -1 when none is kept
    bool links = false;  // other names (hard links)
    bool held = false;   // bytes in memory
    std::vector<uint8_t> bytes;
};

// A name in a directory: gone (a whiteout), or standing for a file of the layer.
struct OvName {
    bool gone = false;
    std::shared_ptr<OvFile> file;
};

// An open file of the layer; the host's own descriptors are below kFirstFd.
struct MemFd {
    bool used = false;
    bool write = false;
    std::shared_ptr<OvFile> file;
};
constexpr int kFirstFd = 1 << 28;

// The layer of the run: the one record the table's functions share.
struct OVERLAY {
    const Backend* below = &kHostBackend;
    std::map<Key, std::map<std::string, OvName>> dirs;
    std::unordered_map<DirRef, Key> keys;  // the identity of each open directory
    std::map<Key, int> dirAttr;            // attribute bytes set on directories
    std::vector<MemFd> fds;
};

OVERLAY* g_ov = nullptr;

OVERLAY& Ov() {
    if (!g_ov) g_ov = new OVERLAY;
    return *g_ov;
}

const Backend& Below() { return *Ov().below; }

// The identity of an open directory, asked once while it is open.
int DirKey(DirRef dir, Key* key) {
    auto& keys = Ov().keys;
    auto it = keys.find(dir);
    if (it != keys.end()) {
        *key = it->second;
        return 0;
    }
    struct stat st;
    if (fstat(static_cast<int>(dir), &st) != 0) return errno ? -errno : -EIO;
    *key = Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    keys.emplace(dir, *key);
    return 0;
}

// The layer's names of a directory; null when it has none there.
std::map<std::string, OvName>* Names(DirRef dir, bool make) {
    if (Ov().dirs.empty() && !make) return nullptr;
    Key key;
    if (DirKey(dir, &key) < 0) return nullptr;
    auto it = Ov().dirs.find(key);
    if (it != Ov().dirs.end()) return &it->second;
    return make ? &Ov().dirs[key] : nullptr;
}

// The layer's entry for a name: 1 with *out, 0 when the layer has none,
// -ENOENT for a whiteout.
int Find(DirRef dir, const char* name, std::shared_ptr<OvFile>* out) {
    auto* names = Names(dir, false);
    if (!names) return 0;
    auto it = names->find(name);
    if (it == names->end()) return 0;
    if (it->second.gone) return -ENOENT;
    *out = it->second.file;
    return 1;
}

// Takes a name over from the host, with all that the host says of it; the
// layer's own entry when it has one already.
int Touch(DirRef dir, const char* name, std::shared_ptr<OvFile>* out) {
    int rc = Find(dir, name, out);
    if (rc != 0) return rc < 0 ? rc : 0;
    auto f = std::make_shared<OvFile>();
    if ((rc = Below().stat(dir, name, &f->kind, &f->writable)) < 0) return rc;
    if (f->kind == HK_OTHER) return -EINVAL;
    if ((rc = Below().identify(dir, name, &f->id)) < 0) return rc;
    if (Below().get_dosattr(dir, name, &f->attr) < 0) f->attr = -1;
    if (f->kind == HK_FILE && Below().has_links) {
        rc = Below().has_links(dir, name);
        if (rc < 0) return rc;
        f->links = rc > 0;
    }
    auto* names = Names(dir, true);
    if (!names) return -EIO;
    (*names)[name] = OvName{false, f};
    *out = f;
    return 0;
}

// Reads a file's bytes from the host into the layer, once.
int Hold(DirRef dir, const char* name, OvFile& f) {
    if (f.held) return 0;
    int fd;
    int64_t size;
    bool writable;
    FileId id;
    int rc = Below().open_file(dir, name, OPEN_READ, &fd, &size, &writable, &id);
    if (rc < 0) return rc;
    if (id != f.id) {
        Below().close(fd);
        return -ENOENT;  // another file now bears the name
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    int64_t got = size ? Below().pread(fd, bytes.data(), bytes.size(), 0) : 0;
    Below().close(fd);
    if (got != size) return -EIO;
    f.bytes = std::move(bytes);
    f.held = true;
    return 0;
}

MemFd* M(int fd) {
    if (fd < kFirstFd || !g_ov) return nullptr;
    size_t i = static_cast<size_t>(fd - kFirstFd);
    return i < g_ov->fds.size() && g_ov->fds[i].used ? &g_ov->fds[i] : nullptr;
}

int NewFd(const std::shared_ptr<OvFile>& f, bool write) {
    auto& fds = Ov().fds;
    size_t i = 0;
    while (i < fds.size() && fds[i].used) ++i;
    if (i == fds.size()) fds.emplace_back();
    fds[i] = MemFd{true, write, f};
    return kFirstFd + static_cast<int>(i);
}

int OpenTop(char drive, bool absolute, DirRef* out) { return Below().open_top(drive, absolute, out); }

int OpenDir(DirRef parent, const char* name, DirRef* out) { return Below().open_dir(parent, name, out); }

void CloseDir(DirRef dir) {
    if (g_ov) g_ov->keys.erase(dir);
    Below().close_dir(dir);
}

int ListDir(DirRef dir, std::vector<HostEntry>* out) {
    int rc = Below().list_dir(dir, out);
    if (rc < 0) return rc;
    auto* names = Names(dir, false);
    if (!names) return 0;
    std::vector<HostEntry> kept;
    kept.reserve(out->size() + names->size());
    for (HostEntry& e : *out)
        if (!names->count(e.name)) kept.push_back(std::move(e));
    for (const auto& [name, n] : *names)
        if (!n.gone) kept.push_back(HostEntry{name, n.file->kind, n.file->id});
    *out = std::move(kept);
    return 0;
}

int Stat(DirRef dir, const char* name, HostKind* kind, bool* writable) {
    std::shared_ptr<OvFile> f;
    int rc = Find(dir, name, &f);
    if (rc < 0) return rc;
    if (rc == 0) return Below().stat(dir, name, kind, writable);
    *kind = f->kind;
    *writable = f->writable;
    return 0;
}

int GetDosAttr(DirRef dir, const char* name, int* attr) {
    std::shared_ptr<OvFile> f;
    int rc = Find(dir, name, &f);
    if (rc < 0) return rc;
    if (rc == 0) return Below().get_dosattr(dir, name, attr);
    *attr = f->attr;
    return 0;
}

int SetDosAttr(DirRef dir, const char* name, int attr) {
    std::shared_ptr<OvFile> f;
    int rc = Touch(dir, name, &f);
    if (rc < 0) return rc;
    if (f->links) return -EMLINK;
    f->attr = attr;
    if (f->kind == HK_DIR) Ov().dirAttr[Key{f->id.dev, f->id.ino}] = attr;
    return 0;
}

int SetWritable(DirRef dir, const char* name, bool writable) {
    std::shared_ptr<OvFile> f;
    int rc = Touch(dir, name, &f);
    if (rc < 0) return rc;
    if (f->links) return -EMLINK;
    f->writable = writable;
    return 0;
}

int OpenFile(DirRef dir, const char* name, OpenMode mode, int* fd, int64_t* size, bool* writable, FileId* id) {
    std::shared_ptr<OvFile> f;
    int rc = mode == OPEN_WRITE ? Touch(dir, name, &f) : Find(dir, name, &f);
    if (rc < 0) return rc;
    if (!f || (!f->held && mode != OPEN_WRITE)) {
        rc = Below().open_file(dir, name, mode, fd, size, writable, id);
        if (rc == 0 && f && mode != OPEN_PEEK) *writable = f->writable;
        return rc;
    }
    if (f->kind != HK_FILE) return -EINVAL;
    if (mode == OPEN_WRITE && f->links) return -EMLINK;
    if ((rc = Hold(dir, name, *f)) < 0) return rc;
    *fd = NewFd(f, mode == OPEN_WRITE);
    *size = static_cast<int64_t>(f->bytes.size());
    *writable = f->writable;
    *id = f->id;
    return 0;
}

int64_t Pread(int fd, void* buf, size_t count, int64_t offset) {
    MemFd* m = M(fd);
    if (!m) return Below().pread(fd, buf, count, offset);
    const auto& b = m->file->bytes;
    if (offset < 0) return -1;
    if (static_cast<uint64_t>(offset) >= b.size()) return 0;
    size_t n = std::min(count, b.size() - static_cast<size_t>(offset));
    std::copy(b.begin() + offset, b.begin() + offset + static_cast<int64_t>(n), static_cast<uint8_t*>(buf));
    return static_cast<int64_t>(n);
}

int64_t Pwrite(int fd, const void* buf, size_t count, int64_t offset) {
    MemFd* m = M(fd);
    if (!m || !m->write || offset < 0) return -1;  // nothing of the host is written
    auto& b = m->file->bytes;
    if (b.size() < static_cast<size_t>(offset) + count) b.resize(static_cast<size_t>(offset) + count);
    const auto* from = static_cast<const uint8_t*>(buf);
    std::copy(from, from + count, b.begin() + offset);
    return static_cast<int64_t>(count);
}

int64_t Size(int fd) {
    MemFd* m = M(fd);
    return m ? static_cast<int64_t>(m->file->bytes.size()) : Below().size(fd);
}

int Truncate(int fd, int64_t length) {
    MemFd* m = M(fd);
    if (!m || !m->write || length < 0) return -EBADF;
    m->file->bytes.resize(static_cast<size_t>(length));
    return 0;
}

int Sync(int fd) { return M(fd) ? 0 : -EBADF; }

int Close(int fd) {
    if (MemFd* m = M(fd)) {
        *m = MemFd{};
        return 0;
    }
    return Below().close(fd);
}

int Rename(DirRef fromDir, const char* from, DirRef toDir, const char* to) {
    std::shared_ptr<OvFile> f, there;
    int rc = Touch(fromDir, from, &f);
    if (rc < 0) return rc;
    if (f->kind != HK_FILE) return -EXDEV;  // the layer moves files only
    // Never over an existing entry, the layer's or the host's.
    rc = Find(toDir, to, &there);
    if (rc > 0) return -EEXIST;
    if (rc == 0) {
        FileId id;
        int found = Below().identify(toDir, to, &id);
        if (found != -ENOENT) return found < 0 ? found : -EEXIST;
    }
    if ((rc = Hold(fromDir, from, *f)) < 0) return rc;
    auto* dst = Names(toDir, true);
    auto* src = Names(fromDir, true);
    if (!dst || !src) return -EIO;
    (*dst)[to] = OvName{false, f};
    (*src)[from] = OvName{true, nullptr};
    return 0;
}

int Unlink(DirRef dir, const char* name) {
    std::shared_ptr<OvFile> f;
    int rc = Touch(dir, name, &f);
    if (rc < 0) return rc;
    if (f->kind == HK_DIR) return -EISDIR;
    if (!f->writable) return -EACCES;
    if (f->links) return -EMLINK;
    auto* names = Names(dir, true);
    if (!names) return -EIO;
    (*names)[name] = OvName{true, nullptr};
    return 0;
}

int Identify(DirRef dir, const char* name, FileId* id) {
    std::shared_ptr<OvFile> f;
    int rc = Find(dir, name, &f);
    if (rc < 0) return rc;
    if (rc == 0) return Below().identify(dir, name, id);
    *id = f->id;
    return 0;
}

int FdStat(int fd, int64_t* size, FileId* id) {
    MemFd* m = M(fd);
    if (!m) return Below().fd_stat(fd, size, id);
    *size = static_cast<int64_t>(m->file->bytes.size());
    *id = m->file->id;
    return 0;
}

int GetDirDosAttr(DirRef dir, int* attr) {
    if (g_ov && !g_ov->dirAttr.empty()) {
        Key key;
        if (DirKey(dir, &key) == 0) {
            auto it = g_ov->dirAttr.find(key);
            if (it != g_ov->dirAttr.end()) {
                *attr = it->second;
                return 0;
            }
        }
    }
    return Below().get_dir_dosattr(dir, attr);
}

int HasLinks(DirRef dir, const char* name) {
    std::shared_ptr<OvFile> f;
    int rc = Find(dir, name, &f);
    if (rc < 0) return rc;
    if (rc == 0) return Below().has_links(dir, name);
    if (f->kind != HK_FILE) return -EINVAL;
    return f->links ? 1 : 0;
}

}  // namespace

void overlay_reset() {
    delete g_ov;
    g_ov = new OVERLAY;
}

const Backend kOverlayBackend = {
    false,       0,        OpenTop, OpenDir,       CloseDir, ListDir,  Stat,    GetDosAttr, SetDosAttr,
    SetWritable, OpenFile, Pread,   Pwrite,        Size,     Truncate, Sync,    Close,      Rename,
    Unlink,      Identify, FdStat,  GetDirDosAttr, HasLinks, nullptr,  nullptr,
};
