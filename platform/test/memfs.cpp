// The in-memory backend behind the fake drive: a tree of directories and
// files with the same kinds, permissions and attribute bytes as the host.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/test/fake.h"

namespace {

// Each directory owns its children through the map, and parent only points back up; it is null for
// the root. The same name stands here and as the map key, so a move has to change both, as Rename
// does.
struct Node {
    std::string name;
    HostKind kind = HK_FILE;
    Node* parent = nullptr;
    // Null for anything but a regular file. It is shared with each open descriptor, so the bytes
    // outlive the node when the name is deleted or replaced while the file is open.
    std::shared_ptr<std::vector<uint8_t>> data;
    bool writable = true;
    bool unreadable = false;
    // The DOS attribute byte, or -1 when the node keeps none.
    int dosattr = -1;
    uint64_t ino = 0;  // unique for the drive's life: what tells one file from its replacement
    // By name: a directory of 100,000 entries is looked into in log time,
    // and a lookup by a C string makes no copy of it (nothing the drive does
    // while changing a file may run out of memory).
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

// One slot of g_fds; the slot's index is the descriptor handed out. A slot with used false is free
// for the next OpenFile. The inode is copied from the node, so FdStat can still answer once the
// node is gone.
struct Fd {
    std::shared_ptr<std::vector<uint8_t>> data;
    bool used = false;
    uint64_t ino = 0;
};

// One tree in memory: the backend's object.
struct MEM_FS {
    std::vector<Fd> fds;
    int changes = 0;
    uint64_t nextIno = 1;
    unsigned nextTemp = 0;  // the count a temporary's name is made from
    std::unique_ptr<Node> root;
};

constexpr uint64_t kDev = 1;  // the one device of the fake

MEM_FS& Fs(void* self) { return *static_cast<MEM_FS*>(self); }

std::unique_ptr<Node> NewNode(MEM_FS& fs, const std::string& name, HostKind kind, Node* parent) {
    auto n = std::make_unique<Node>();
    n->name = name;
    n->kind = kind;
    n->parent = parent;
    n->ino = fs.nextIno++;
    return n;
}

// A DirRef is simply the node's address. It holds no share in the node, so it is good only while
// the node lives; dos_use_fake ends them all by replacing the tree.
Node* AsNode(DirRef ref) { return reinterpret_cast<Node*>(ref); }
DirRef AsRef(Node* n) { return reinterpret_cast<DirRef>(n); }

Node* Child(Node* dir, const char* name) {
    auto it = dir->children.find(name);
    return it == dir->children.end() ? nullptr : it->second.get();
}

// Empty parts are dropped, so "/a//b/" gives a and b, and both "" and "/" give nothing, which
// means the root. "." and ".." are not resolved here; they count as ordinary names.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// The node at a host path; with create, missing directories are made.
Node* Walk(MEM_FS& fs, const std::string& path, bool create, size_t dropLast = 0) {
    auto parts = Split(path);
    if (parts.size() < dropLast) return nullptr;
    parts.resize(parts.size() - dropLast);
    Node* n = fs.root.get();
    for (auto& p : parts) {
        Node* c = Child(n, p.c_str());
        if (!c) {
            if (!create) return nullptr;
            auto d = NewNode(fs, p, HK_DIR, n);
            c = d.get();
            n->children.emplace(p, std::move(d));
        }
        if (c->kind != HK_DIR) return nullptr;
        n = c;
    }
    return n;
}

std::string LastOf(const std::string& path) {
    auto parts = Split(path);
    return parts.empty() ? std::string() : parts.back();
}

int OpenTop(void* self, char drive, bool, DirRef* out) {
    if (drive) return -ENOENT;
    *out = AsRef(Fs(self).root.get());
    return 0;
}

int OpenDir(void*, DirRef parent, const char* name, DirRef* out) {
    Node* p = AsNode(parent);
    if (std::strcmp(name, "..") == 0) {
        *out = AsRef(p->parent ? p->parent : p);
        return 0;
    }
    Node* c = Child(p, name);
    if (!c) return -ENOENT;
    if (c->kind != HK_DIR) return c->kind == HK_OTHER ? -ELOOP : -ENOTDIR;
    *out = AsRef(c);
    return 0;
}

void CloseDir(void*, DirRef) {}

int ListDir(void*, DirRef dir, std::vector<HostEntry>* out) {
    Node* d = AsNode(dir);
    if (d->unreadable) return -EACCES;
    out->clear();
    for (auto& kv : d->children) {
        const Node& c = *kv.second;
        if (c.kind != HK_OTHER) out->push_back(HostEntry{c.name, c.kind, FileId{kDev, c.ino}});
    }
    return 0;
}

int Stat(void*, DirRef dir, const char* name, HostKind* kind, bool* writable) {
    Node* c = Child(AsNode(dir), name);
    if (!c) return -ENOENT;
    *kind = c->kind;
    *writable = c->writable;
    return 0;
}

int Identify(void*, DirRef dir, const char* name, FileId* id) {
    Node* c = Child(AsNode(dir), name);
    if (!c) return -ENOENT;
    if (c->kind == HK_OTHER) return -ELOOP;
    *id = FileId{kDev, c->ino};
    return 0;
}

int GetDosAttr(void*, DirRef dir, const char* name, int* attr) {
    Node* c = Child(AsNode(dir), name);
    if (!c) return -ENOENT;
    *attr = c->kind == HK_OTHER ? -1 : c->dosattr;
    return 0;
}

int GetDirDosAttr(void*, DirRef dir, int* attr) {
    *attr = AsNode(dir)->dosattr;
    return 0;
}

int SetDosAttr(void* self, DirRef dir, const char* name, int attr) {
    MEM_FS& fs = Fs(self);
    Node* c = Child(AsNode(dir), name);
    if (!c) return -ENOENT;
    if (c->kind == HK_OTHER) return -ELOOP;
    c->dosattr = attr;
    ++fs.changes;
    return 0;
}

int SetWritable(void* self, DirRef dir, const char* name, bool writable) {
    MEM_FS& fs = Fs(self);
    Node* c = Child(AsNode(dir), name);
    if (!c) return -ENOENT;
    if (c->kind == HK_OTHER) return -ELOOP;
    if (c->writable != writable) ++fs.changes;
    c->writable = writable;
    return 0;
}

int OpenFile(void* self, DirRef dir, const char* name, OpenMode, int* out, int64_t* size, bool* writable, FileId* id) {
    MEM_FS& fs = Fs(self);
    Node* c = Child(AsNode(dir), name);
    if (!c) return -ENOENT;
    if (c->kind == HK_OTHER) return -ELOOP;
    if (c->kind != HK_FILE) return -EISDIR;
    size_t i = 0;
    while (i < fs.fds.size() && fs.fds[i].used) ++i;
    if (i == fs.fds.size()) fs.fds.emplace_back();
    fs.fds[i] = Fd{c->data, true, c->ino};
    *out = static_cast<int>(i);
    *size = static_cast<int64_t>(c->data->size());
    *writable = c->writable;
    *id = FileId{kDev, c->ino};
    return 0;
}

Fd* F(MEM_FS& fs, int fd) {
    if (fd < 0 || fd >= static_cast<int>(fs.fds.size()) || !fs.fds[fd].used) return nullptr;
    return &fs.fds[fd];
}

int64_t Pread(void* self, int fd, void* buf, size_t count, int64_t offset) {
    MEM_FS& fs = Fs(self);
    Fd* f = F(fs, fd);
    if (!f) return -1;
    auto& v = *f->data;
    if (offset >= static_cast<int64_t>(v.size())) return 0;
    size_t n = std::min(count, v.size() - static_cast<size_t>(offset));
    std::memcpy(buf, v.data() + offset, n);
    return static_cast<int64_t>(n);
}

int64_t Pwrite(void* self, int fd, const void* buf, size_t count, int64_t offset) {
    MEM_FS& fs = Fs(self);
    Fd* f = F(fs, fd);
    if (!f) return -1;
    auto& v = *f->data;
    size_t end = static_cast<size_t>(offset) + count;
    if (v.size() < end) v.resize(end, 0);
    std::memcpy(v.data() + offset, buf, count);
    ++fs.changes;
    return static_cast<int64_t>(count);
}

int FdStat(void* self, int fd, int64_t* size, FileId* id) {
    MEM_FS& fs = Fs(self);
    Fd* f = F(fs, fd);
    if (!f) return -EBADF;
    *size = static_cast<int64_t>(f->data->size());
    *id = FileId{kDev, f->ino};
    return 0;
}

int64_t Size(void* self, int fd) {
    MEM_FS& fs = Fs(self);
    Fd* f = F(fs, fd);
    return f ? static_cast<int64_t>(f->data->size()) : -1;
}

int Truncate(void* self, int fd, int64_t length) {
    MEM_FS& fs = Fs(self);
    Fd* f = F(fs, fd);
    if (!f) return -EBADF;
    f->data->resize(static_cast<size_t>(length), 0);
    ++fs.changes;
    return 0;
}

int Sync(void* self, int fd) {
    MEM_FS& fs = Fs(self);
    return F(fs, fd) ? 0 : -EBADF;
}  // memory is the storage

int Close(void* self, int fd) {
    MEM_FS& fs = Fs(self);
    if (Fd* f = F(fs, fd)) *f = Fd{};
    return 0;
}

int Rename(void* self, DirRef fromDir, const char* from, DirRef toDir, const char* to) {
    MEM_FS& fs = Fs(self);
    Node* src = AsNode(fromDir);
    Node* dst = AsNode(toDir);
    if (Child(dst, to)) return -EEXIST;
    auto it = src->children.find(from);
    if (it == src->children.end()) return -ENOENT;
    // The new name's place and the new name are made first: once the node
    // moves, nothing is left that could fail.
    std::string newName = to;
    auto at = dst->children.emplace(to, nullptr).first;
    std::unique_ptr<Node> n = std::move(it->second);
    src->children.erase(it);
    n->name = std::move(newName);
    n->parent = dst;
    at->second = std::move(n);
    ++fs.changes;
    return 0;
}

int Unlink(void* self, DirRef dir, const char* name) {
    MEM_FS& fs = Fs(self);
    Node* d = AsNode(dir);
    auto it = d->children.find(name);
    if (it == d->children.end()) return -ENOENT;
    if (it->second->kind == HK_DIR) return -EISDIR;
    if (it->second->kind != HK_FILE) return -EINVAL;
    if (!it->second->writable) return -EACCES;
    d->children.erase(it);
    ++fs.changes;
    return 0;
}

// As the host makes a temporary: the first letters of stem's base and four
// hex digits, here counted, with stem's extension; a name taken is passed by.
int CreateTemp(void* self, DirRef dir, const char* stem, std::string* name, int* out) {
    MEM_FS& fs = Fs(self);
    Node* d = AsNode(dir);
    const char* dot = std::strrchr(stem, '.');
    const size_t baseLen = dot ? static_cast<size_t>(dot - stem) : std::strlen(stem);
    for (unsigned n = 0; n < 0x10000; ++n) {
        char hex[8];
        (void)std::snprintf(hex, sizeof hex, "%04X", (fs.nextTemp++) & 0xFFFFu);
        std::string candidate = std::string(stem, std::min<size_t>(baseLen, 4)) + hex;
        if (dot) candidate.append(dot, std::min<size_t>(std::strlen(dot), 4));
        if (Child(d, candidate.c_str())) continue;
        auto f = NewNode(fs, candidate, HK_FILE, d);
        f->data = std::make_shared<std::vector<uint8_t>>();
        f->writable = true;
        Node* made = f.get();
        d->children.emplace(candidate, std::move(f));
        int64_t size = 0;
        bool writable = false;
        FileId id;
        int rc = OpenFile(self, dir, candidate.c_str(), OPEN_WRITE, out, &size, &writable, &id);
        if (rc < 0) {
            d->children.erase(made->name);
            return rc;
        }
        *name = std::move(candidate);
        ++fs.changes;
        return 0;
    }
    return -EEXIST;
}

// The node of tmp takes the place of name's, with name's write bit and
// attribute byte; descriptors open on the old file keep its bytes, as on
// the host. Nothing here allocates: both names are there already.
int Replace(void* self, DirRef dir, const char* tmp, const char* name) {
    MEM_FS& fs = Fs(self);
    Node* d = AsNode(dir);
    auto from = d->children.find(tmp);
    auto to = d->children.find(name);
    if (from == d->children.end() || to == d->children.end()) return -ENOENT;
    if (to->second->kind == HK_DIR) return -EISDIR;
    if (to->second->kind != HK_FILE || from->second->kind != HK_FILE || from == to) return -EINVAL;
    if (!to->second->writable) return -EACCES;
    std::unique_ptr<Node> n = std::move(from->second);
    n->name.swap(to->second->name);
    n->writable = to->second->writable;
    n->dosattr = to->second->dosattr;
    to->second = std::move(n);
    d->children.erase(from);
    ++fs.changes;
    return 0;
}

// The table, its operations by name.
constexpr BACKEND_OPS MemOps() {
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
    o.has_links = nullptr;
    o.long_name = nullptr;
    o.name_case = nullptr;
    o.create_temp = CreateTemp;
    o.replace = Replace;
    return o;
}

constexpr BACKEND_OPS kMemOps = MemOps();

// The fake drive and its tree, which the test controls below reach: made
// by dos_use_fake, each one letting the one before go.
std::unique_ptr<MEM_FS> g_fakeFs;
DRIVE_PTR g_fakeDrive;

MEM_FS& Fake() { return *g_fakeFs; }

}  // namespace

void dos_use_fake() {
    auto fs = std::make_unique<MEM_FS>();
    fs->root = NewNode(*fs, "", HK_DIR, nullptr);
    // The drive before lets go of its handles through its own tree, which
    // therefore goes only after the new drive is in use.
    DRIVE_PTR drive = drive_mount(BACKEND{&kMemOps, fs.get()});
    g_fakeDrive = std::move(drive);
    g_fakeFs = std::move(fs);
}

void fake_mkdir(const std::string& hostPath) { Walk(Fake(), hostPath, true); }

void fake_write(const std::string& hostPath, const std::vector<uint8_t>& bytes, uint8_t attr) {
    Node* dir = Walk(Fake(), hostPath, true, 1);
    std::string name = LastOf(hostPath);
    if (!dir || name.empty()) return;
    Node* n = Child(dir, name.c_str());
    if (!n) {
        auto f = NewNode(Fake(), name, HK_FILE, dir);
        n = f.get();
        dir->children.emplace(name, std::move(f));
    }
    n->kind = HK_FILE;
    n->data = std::make_shared<std::vector<uint8_t>>(bytes);
    n->writable = (attr & FA_RDONLY) == 0;
    n->dosattr = (attr & (FA_HIDDEN | FA_SYSTEM)) ? (attr & (FA_HIDDEN | FA_SYSTEM | FA_ARCH)) : -1;
}

void fake_mkspecial(const std::string& hostPath) {
    Node* dir = Walk(Fake(), hostPath, true, 1);
    if (!dir) return;
    std::string name = LastOf(hostPath);
    dir->children[name] = NewNode(Fake(), name, HK_OTHER, dir);
}

bool fake_read(const std::string& hostPath, std::vector<uint8_t>* bytes) {
    Node* dir = Walk(Fake(), hostPath, false, 1);
    Node* n = dir ? Child(dir, LastOf(hostPath).c_str()) : nullptr;
    if (!n || n->kind != HK_FILE) return false;
    *bytes = *n->data;
    return true;
}

bool fake_exists(const std::string& hostPath) {
    Node* dir = Walk(Fake(), hostPath, false, 1);
    return dir && Child(dir, LastOf(hostPath).c_str());
}

std::vector<std::string> fake_list(const std::string& hostPath) {
    std::vector<std::string> names;
    if (Node* d = Walk(Fake(), hostPath, false))
        for (auto& kv : d->children) names.push_back(kv.first);
    std::sort(names.begin(), names.end());
    return names;
}

void fake_set_unreadable(const std::string& hostPath, bool unreadable) {
    if (Node* d = Walk(Fake(), hostPath, false)) d->unreadable = unreadable;
}

int fake_changes() { return Fake().changes; }

void fake_replace(const std::string& hostPath, const std::vector<uint8_t>& bytes) {
    Node* dir = Walk(Fake(), hostPath, true, 1);
    std::string name = LastOf(hostPath);
    if (!dir || name.empty()) return;
    auto f = NewNode(Fake(), name, HK_FILE, dir);
    f->data = std::make_shared<std::vector<uint8_t>>(bytes);
    dir->children[name] = std::move(f);  // a new file under the old name, as rename(2) over it leaves
}
