// The dry run's layer over the host backend: a copy-on-write view in
// memory. A file opened for writing is copied in whole and written there;
// attribute and write-bit changes, renames and deletions (whiteouts) are
// kept by name, per directory, with directories known by device and inode,
// not by their descriptors. Everything is answered as the host would after
// those changes, and the host itself is only read: no open for writing, no
// chmod, no extended attribute set, no rename, no unlink. A temporary made
// beside a file and put in its place is the layer's alone.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
// The device of the files the layer makes itself: none of the host's.
constexpr uint64_t kMadeDev = ~uint64_t{0};

}  // namespace

// The layer: the record the table's functions share, given as their self.
struct OVERLAY {
    BACKEND below;
    std::map<Key, std::map<std::string, OvName>> dirs;
    std::unordered_map<DirRef, Key> keys;  // the identity of each open directory
    std::map<Key, int> dirAttr;            // attribute bytes set on directories
    std::vector<MemFd> fds;
    uint64_t made = 0;  // files the layer made (temporaries), numbered on kMadeDev
};

namespace {

OVERLAY& Ov(void* self) { return *static_cast<OVERLAY*>(self); }

// The identity of an open directory, asked once while it is open.
int DirKey(OVERLAY& ov, DirRef dir, Key* key) {
    auto& keys = ov.keys;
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
std::map<std::string, OvName>* Names(OVERLAY& ov, DirRef dir, bool make) {
    if (ov.dirs.empty() && !make) return nullptr;
    Key key;
    if (DirKey(ov, dir, &key) < 0) return nullptr;
    auto it = ov.dirs.find(key);
    if (it != ov.dirs.end()) return &it->second;
    return make ? &ov.dirs[key] : nullptr;
}

// The layer's entry for a name: 1 with *out, 0 when the layer has none,
// -ENOENT for a whiteout.
int Find(OVERLAY& ov, DirRef dir, const char* name, std::shared_ptr<OvFile>* out) {
    auto* names = Names(ov, dir, false);
    if (!names) return 0;
    auto it = names->find(name);
    if (it == names->end()) return 0;
    if (it->second.gone) return -ENOENT;
    *out = it->second.file;
    return 1;
}

// Takes a name over from the host, with all that the host says of it; the
// layer's own entry when it has one already.
int Touch(OVERLAY& ov, DirRef dir, const char* name, std::shared_ptr<OvFile>* out) {
    int rc = Find(ov, dir, name, out);
    if (rc != 0) return rc < 0 ? rc : 0;
    auto f = std::make_shared<OvFile>();
    if ((rc = ov.below.ops->stat(ov.below.self, dir, name, &f->kind, &f->writable)) < 0) return rc;
    if (f->kind == HK_OTHER) return -EINVAL;
    if ((rc = ov.below.ops->identify(ov.below.self, dir, name, &f->id)) < 0) return rc;
    if (ov.below.ops->get_dosattr(ov.below.self, dir, name, &f->attr) < 0) f->attr = -1;
    if (f->kind == HK_FILE && ov.below.ops->has_links) {
        rc = ov.below.ops->has_links(ov.below.self, dir, name);
        if (rc < 0) return rc;
        f->links = rc > 0;
    }
    auto* names = Names(ov, dir, true);
    if (!names) return -EIO;
    (*names)[name] = OvName{false, f};
    *out = f;
    return 0;
}

// Reads a file's bytes from the host into the layer, once.
int Hold(OVERLAY& ov, DirRef dir, const char* name, OvFile& f) {
    if (f.held) return 0;
    int fd;
    int64_t size;
    bool writable;
    FileId id;
    int rc = ov.below.ops->open_file(ov.below.self, dir, name, OPEN_READ, &fd, &size, &writable, &id);
    if (rc < 0) return rc;
    if (id != f.id) {
        ov.below.ops->close(ov.below.self, fd);
        return -ENOENT;  // another file now bears the name
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    int64_t got = size ? ov.below.ops->pread(ov.below.self, fd, bytes.data(), bytes.size(), 0) : 0;
    ov.below.ops->close(ov.below.self, fd);
    if (got != size) return -EIO;
    f.bytes = std::move(bytes);
    f.held = true;
    return 0;
}

MemFd* M(OVERLAY& ov, int fd) {
    if (fd < kFirstFd) return nullptr;
    size_t i = static_cast<size_t>(fd - kFirstFd);
    return i < ov.fds.size() && ov.fds[i].used ? &ov.fds[i] : nullptr;
}

int NewFd(OVERLAY& ov, const std::shared_ptr<OvFile>& f, bool write) {
    auto& fds = ov.fds;
    size_t i = 0;
    while (i < fds.size() && fds[i].used) ++i;
    if (i == fds.size()) fds.emplace_back();
    fds[i] = MemFd{true, write, f};
    return kFirstFd + static_cast<int>(i);
}

int OpenTop(void* self, char drive, bool absolute, DirRef* out) {
    OVERLAY& ov = Ov(self);
    return ov.below.ops->open_top(ov.below.self, drive, absolute, out);
}

int OpenDir(void* self, DirRef parent, const char* name, DirRef* out) {
    OVERLAY& ov = Ov(self);
    return ov.below.ops->open_dir(ov.below.self, parent, name, out);
}

void CloseDir(void* self, DirRef dir) {
    OVERLAY& ov = Ov(self);
    ov.keys.erase(dir);
    ov.below.ops->close_dir(ov.below.self, dir);
}

int ListDir(void* self, DirRef dir, std::vector<HostEntry>* out) {
    OVERLAY& ov = Ov(self);
    int rc = ov.below.ops->list_dir(ov.below.self, dir, out);
    if (rc < 0) return rc;
    auto* names = Names(ov, dir, false);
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

int Stat(void* self, DirRef dir, const char* name, HostKind* kind, bool* writable) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f;
    int rc = Find(ov, dir, name, &f);
    if (rc < 0) return rc;
    if (rc == 0) return ov.below.ops->stat(ov.below.self, dir, name, kind, writable);
    *kind = f->kind;
    *writable = f->writable;
    return 0;
}

int GetDosAttr(void* self, DirRef dir, const char* name, int* attr) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f;
    int rc = Find(ov, dir, name, &f);
    if (rc < 0) return rc;
    if (rc == 0) return ov.below.ops->get_dosattr(ov.below.self, dir, name, attr);
    *attr = f->attr;
    return 0;
}

int SetDosAttr(void* self, DirRef dir, const char* name, int attr) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f;
    int rc = Touch(ov, dir, name, &f);
    if (rc < 0) return rc;
    if (f->links) return -EMLINK;
    f->attr = attr;
    if (f->kind == HK_DIR) ov.dirAttr[Key{f->id.dev, f->id.ino}] = attr;
    return 0;
}

int SetWritable(void* self, DirRef dir, const char* name, bool writable) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f;
    int rc = Touch(ov, dir, name, &f);
    if (rc < 0) return rc;
    if (f->links) return -EMLINK;
    f->writable = writable;
    return 0;
}

int OpenFile(void* self, DirRef dir, const char* name, OpenMode mode, int* fd, int64_t* size, bool* writable,
             FileId* id) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f;
    int rc = mode == OPEN_WRITE ? Touch(ov, dir, name, &f) : Find(ov, dir, name, &f);
    if (rc < 0) return rc;
    if (!f || (!f->held && mode != OPEN_WRITE)) {
        rc = ov.below.ops->open_file(ov.below.self, dir, name, mode, fd, size, writable, id);
        if (rc == 0 && f && mode != OPEN_PEEK) *writable = f->writable;
        return rc;
    }
    if (f->kind != HK_FILE) return -EINVAL;
    if (mode == OPEN_WRITE && f->links) return -EMLINK;
    if ((rc = Hold(ov, dir, name, *f)) < 0) return rc;
    *fd = NewFd(ov, f, mode == OPEN_WRITE);
    *size = static_cast<int64_t>(f->bytes.size());
    *writable = f->writable;
    *id = f->id;
    return 0;
}

int64_t Pread(void* self, int fd, void* buf, size_t count, int64_t offset) {
    OVERLAY& ov = Ov(self);
    MemFd* m = M(ov, fd);
    if (!m) return ov.below.ops->pread(ov.below.self, fd, buf, count, offset);
    const auto& b = m->file->bytes;
    if (offset < 0) return -1;
    if (static_cast<uint64_t>(offset) >= b.size()) return 0;
    size_t n = std::min(count, b.size() - static_cast<size_t>(offset));
    std::copy(b.begin() + offset, b.begin() + offset + static_cast<int64_t>(n), static_cast<uint8_t*>(buf));
    return static_cast<int64_t>(n);
}

int64_t Pwrite(void* self, int fd, const void* buf, size_t count, int64_t offset) {
    OVERLAY& ov = Ov(self);
    MemFd* m = M(ov, fd);
    if (!m || !m->write || offset < 0) return -1;  // nothing of the host is written
    auto& b = m->file->bytes;
    if (b.size() < static_cast<size_t>(offset) + count) b.resize(static_cast<size_t>(offset) + count);
    const auto* from = static_cast<const uint8_t*>(buf);
    std::copy(from, from + count, b.begin() + offset);
    return static_cast<int64_t>(count);
}

int64_t Size(void* self, int fd) {
    OVERLAY& ov = Ov(self);
    MemFd* m = M(ov, fd);
    return m ? static_cast<int64_t>(m->file->bytes.size()) : ov.below.ops->size(ov.below.self, fd);
}

int Truncate(void* self, int fd, int64_t length) {
    OVERLAY& ov = Ov(self);
    MemFd* m = M(ov, fd);
    if (!m || !m->write || length < 0) return -EBADF;
    m->file->bytes.resize(static_cast<size_t>(length));
    return 0;
}

int Sync(void* self, int fd) {
    OVERLAY& ov = Ov(self);
    return M(ov, fd) ? 0 : -EBADF;
}

int Close(void* self, int fd) {
    OVERLAY& ov = Ov(self);
    if (MemFd* m = M(ov, fd)) {
        *m = MemFd{};
        return 0;
    }
    return ov.below.ops->close(ov.below.self, fd);
}

int Rename(void* self, DirRef fromDir, const char* from, DirRef toDir, const char* to) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f, there;
    int rc = Touch(ov, fromDir, from, &f);
    if (rc < 0) return rc;
    if (f->kind != HK_FILE) return -EXDEV;  // the layer moves files only
    // Never over an existing entry, the layer's or the host's.
    rc = Find(ov, toDir, to, &there);
    if (rc > 0) return -EEXIST;
    if (rc == 0) {
        FileId id;
        int found = ov.below.ops->identify(ov.below.self, toDir, to, &id);
        if (found != -ENOENT) return found < 0 ? found : -EEXIST;
    }
    if ((rc = Hold(ov, fromDir, from, *f)) < 0) return rc;
    auto* dst = Names(ov, toDir, true);
    auto* src = Names(ov, fromDir, true);
    if (!dst || !src) return -EIO;
    (*dst)[to] = OvName{false, f};
    (*src)[from] = OvName{true, nullptr};
    return 0;
}

int Unlink(void* self, DirRef dir, const char* name) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f;
    int rc = Touch(ov, dir, name, &f);
    if (rc < 0) return rc;
    if (f->kind == HK_DIR) return -EISDIR;
    if (!f->writable) return -EACCES;
    if (f->links) return -EMLINK;
    auto* names = Names(ov, dir, true);
    if (!names) return -EIO;
    (*names)[name] = OvName{true, nullptr};
    return 0;
}

int Identify(void* self, DirRef dir, const char* name, FileId* id) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f;
    int rc = Find(ov, dir, name, &f);
    if (rc < 0) return rc;
    if (rc == 0) return ov.below.ops->identify(ov.below.self, dir, name, id);
    *id = f->id;
    return 0;
}

int FdStat(void* self, int fd, int64_t* size, FileId* id) {
    OVERLAY& ov = Ov(self);
    MemFd* m = M(ov, fd);
    if (!m) return ov.below.ops->fd_stat(ov.below.self, fd, size, id);
    *size = static_cast<int64_t>(m->file->bytes.size());
    *id = m->file->id;
    return 0;
}

int GetDirDosAttr(void* self, DirRef dir, int* attr) {
    OVERLAY& ov = Ov(self);
    if (!ov.dirAttr.empty()) {
        Key key;
        if (DirKey(ov, dir, &key) == 0) {
            auto it = ov.dirAttr.find(key);
            if (it != ov.dirAttr.end()) {
                *attr = it->second;
                return 0;
            }
        }
    }
    return ov.below.ops->get_dir_dosattr(ov.below.self, dir, attr);
}

int HasLinks(void* self, DirRef dir, const char* name) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> f;
    int rc = Find(ov, dir, name, &f);
    if (rc < 0) return rc;
    if (rc == 0) return ov.below.ops->has_links(ov.below.self, dir, name);
    if (f->kind != HK_FILE) return -EINVAL;
    return f->links ? 1 : 0;
}

// A new file of the layer alone, under a name neither the layer nor the
// host has: the first letters of stem's base and four hex digits, counted,
// with stem's extension, as the host would make it.
int CreateTemp(void* self, DirRef dir, const char* stem, std::string* name, int* fd) {
    OVERLAY& ov = Ov(self);
    const char* dot = std::strrchr(stem, '.');
    const size_t baseLen = dot ? static_cast<size_t>(dot - stem) : std::strlen(stem);
    for (unsigned n = 0; n < 0x10000; ++n) {
        char hex[8];
        (void)std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>((ov.made + n) & 0xFFFFu));
        std::string candidate = std::string(stem, std::min<size_t>(baseLen, 4)) + hex;
        if (dot) candidate.append(dot, std::min<size_t>(std::strlen(dot), 4));
        std::shared_ptr<OvFile> there;
        if (Find(ov, dir, candidate.c_str(), &there) != 0) continue;
        FileId id;
        int rc = ov.below.ops->identify(ov.below.self, dir, candidate.c_str(), &id);
        if (rc != -ENOENT) {
            if (rc == 0 || rc == -ELOOP) continue;
            return rc;
        }
        auto f = std::make_shared<OvFile>();
        f->kind = HK_FILE;
        f->id = FileId{kMadeDev, ++ov.made};
        f->writable = true;
        f->attr = -1;
        f->held = true;
        auto* names = Names(ov, dir, true);
        if (!names) return -EIO;
        (*names)[candidate] = OvName{false, f};
        *fd = NewFd(ov, f, true);
        *name = std::move(candidate);
        return 0;
    }
    return -EEXIST;
}

// The layer's own file tmp takes name's place, with its write bit and
// attribute byte; the host's file is left as it is, only no longer shown.
int Replace(void* self, DirRef dir, const char* tmp, const char* name) {
    OVERLAY& ov = Ov(self);
    std::shared_ptr<OvFile> made, old;
    int rc = Find(ov, dir, tmp, &made);
    if (rc <= 0) return rc < 0 ? rc : -ENOENT;
    if (made->id.dev != kMadeDev || made->kind != HK_FILE) return -EINVAL;
    if ((rc = Touch(ov, dir, name, &old)) < 0) return rc;
    if (old->kind == HK_DIR) return -EISDIR;
    if (old == made) return -EINVAL;
    if (old->links) return -EMLINK;
    if (!old->writable) return -EACCES;
    auto* names = Names(ov, dir, true);
    if (!names) return -EIO;
    made->writable = old->writable;
    made->attr = old->attr;
    (*names)[name] = OvName{false, made};
    names->erase(tmp);
    return 0;
}

// The table, its operations by name.
constexpr BACKEND_OPS OverlayOps() {
    BACKEND_OPS o{};
    o.stored_names = false;
    o.default_drive = 0;
    o.open_top = OpenTop;
    o.open_dir = OpenDir;
    o.close_dir = CloseDir;
    o.list_dir = ListDir;
    o.stat = Stat;
    o.get_dosattr = GetDosAttr;
    o.set_dosattr = SetDosAttr;
    o.set_writable = SetWritable;
    o.open_file = OpenFile;
    o.pread = Pread;
    o.pwrite = Pwrite;
    o.size = Size;
    o.truncate = Truncate;
    o.sync = Sync;
    o.close = Close;
    o.rename = Rename;
    o.unlink = Unlink;
    o.identify = Identify;
    o.fd_stat = FdStat;
    o.get_dir_dosattr = GetDirDosAttr;
    o.has_links = HasLinks;
    o.long_name = nullptr;
    o.name_case = nullptr;
    o.create_temp = CreateTemp;
    o.replace = Replace;
    return o;
}

constexpr BACKEND_OPS kOverlayOps = OverlayOps();

}  // namespace

OVERLAY* overlay_new(BACKEND below) {
    auto* ov = new OVERLAY;
    ov->below = below;
    return ov;
}

void overlay_free(OVERLAY* ov) { delete ov; }

BACKEND overlay_backend(OVERLAY* ov) { return BACKEND{&kOverlayOps, ov}; }
