// The DOS drive: its mount over a backend (the host's tree, memory, a FAT
// image) and the file services by path: opens, attributes, renames and
// deletions, a new file made beside another and put in its place, each
// acting only on the file the drive knows by that name.
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/dos/drive.h"
#include "platform/term/signals.h"
#include "platform/testhooks.h"

namespace dosdrive {

namespace {

// A map node made ahead of a change, so that recording the change in an
// index cannot fail for want of memory once the host has made it.
template <class Map>
typename Map::node_type MakeNode(typename Map::key_type key, typename Map::mapped_type value) {
    Map tmp;
    tmp.emplace(std::move(key), std::move(value));
    return tmp.extract(tmp.begin());
}

// Whether the name still stands for the file the drive knows by it, and
// not for one put in its place since. errno is ENOENT when it does not.
bool SameFile(DirNode* n, long at) {
    FileId id;
    int rc = g_drive->be.ops->identify(g_drive->be.self, n->ref, (*n->list)[at].host.c_str(), &id);
    if (rc < 0) {
        errno = -rc;
        return false;
    }
    if (id != (*n->list)[at].id) {
        errno = ENOENT;
        return false;
    }
    return true;
}

int OpenFile(const char* path, OpenMode mode) try {
    const bool write = mode == OPEN_WRITE;
    hook_opened(path, write);
    if (hook_faulted(SVC_OPEN)) return -1;
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    const Entry& e = (*n->list)[at];
    if (e.kind != HK_FILE) return -1;
    int kept = TakeKept(mode, n, at);
    if (kept >= 0) return kept > 0 ? kept : -1;
    int fd = -1;
    int64_t size = 0;
    bool writable = false;
    FileId id;
    int rc = g_drive->be.ops->open_file(g_drive->be.self, n->ref, e.host.c_str(), mode, &fd, &size, &writable, &id);
    if (OutOfDescriptors(rc)) {
        n->pins++;
        bool dropped = DropIdle();
        n->pins--;
        if (dropped)
            rc = g_drive->be.ops->open_file(g_drive->be.self, n->ref, e.host.c_str(), mode, &fd, &size, &writable, &id);
    }
    if (rc < 0) return -1;
    // A file opened for reading is the one its name now stands for, the one
    // that is scanned, and what the logic may later change. One opened for
    // writing must still be that file: a file swapped in since is never
    // written. A peek leaves the name standing for the file it stood for.
    bool same = true;
    if (write)
        same = id == e.id;
    else if (mode == OPEN_READ)
        (*n->list)[at].id = id;
    // Decided on the file that was opened, not on a look at its name before:
    // DOS refuses to write a read-only file, even for root, and nothing of a
    // file of 2 GiB or more is ever written.
    if (write && (!same || !writable || size > kMax32)) {
        g_drive->be.ops->close(g_drive->be.self, fd);
        return -1;
    }
    long token = -1;
    if (write && g_drive->guard) {
        GUARD_CHANGE c{GUARD_WRITE, path, n->ref, e.host.c_str()};
        c.fd = fd;
        token = g_drive->guard->before(c);
        if (token < 0) {
            g_drive->be.ops->close(g_drive->be.self, fd);
            errno = static_cast<int>(-token);
            return -1;
        }
    }
    if (write) sig_enter_change();
    int handle = NewHandle(fd, mode, size, n, at);
    if (handle >= kFirstHandle) g_drive->handles[static_cast<size_t>(handle - kFirstHandle)].guard = token;
    return handle;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

}  // namespace

}  // namespace dosdrive

using namespace dosdrive;

namespace {

// Closes what the drive in use holds open (its handles, ending the changes
// under way, its kept peek and directories), and leaves the DOS services
// without a drive. Its handles and searches are then nobody's.
void LetGo() {
    DRIVE* d = g_drive;
    EndArchives();
    DropKept();
    for (auto& h : d->handles)
        if (h.used) {
            d->be.ops->close(d->be.self, h.fd);
            if (h.write) sig_leave_change();
        }
    d->handles.clear();
    ClearCache();
    g_drive = nullptr;
}

}  // namespace

DRIVE_PTR drive_mount(BACKEND backend) {
    if (g_drive) LetGo();
    DRIVE_PTR d(new DRIVE);
    d->be = backend;
    d->maxNodes = NodeBudget();
    g_drive = d.get();
    return d;
}

// A drive not in use let go of everything when the next was mounted.
void drive_release(DRIVE* drive) {
    if (!drive) return;
    if (drive == g_drive) LetGo();
    delete drive;
}

void drive_set_guard(const DRIVE_GUARD* guard) {
    if (g_drive) g_drive->guard = guard;
}

namespace {

// Asks the guard, if any, before a change by path: its token, -1 without a
// guard, or -2 with errno set when the guard refuses.
long GuardBefore(const GUARD_CHANGE& c) {
    if (!g_drive->guard) return -1;
    long token = g_drive->guard->before(c);
    if (token >= 0) return token;
    errno = static_cast<int>(-token);
    return -2;
}

void GuardAfter(long token, const GUARD_CHANGE& c, int rc) {
    if (token >= 0 && g_drive->guard) g_drive->guard->after(token, c, rc);
}

}  // namespace

// ---- file services by path ------------------------------------------------

// Every service that looks a path up, lists a directory or keeps a name
// may run out of memory: it then fails as it would for any other reason,
// with errno ENOMEM, and leaves the drive as it was.

int dos_open_read(const char* path) { return OpenFile(path, OPEN_READ); }
int dos_open_peek(const char* path) { return OpenFile(path, OPEN_PEEK); }
int dos_open_rw(const char* path) { return OpenFile(path, OPEN_WRITE); }

int dos_getattr(const char* path) try {
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    Listing& list = *n->list;
    HostKind kind;
    bool writable = true;
    if (g_drive->be.ops->stat(g_drive->be.self, n->ref, list[at].host.c_str(), &kind, &writable) < 0) return -1;
    int attr = -1;
    if (g_drive->be.ops->get_dosattr(g_drive->be.self, n->ref, list[at].host.c_str(), &attr) < 0) attr = -1;
    int result;
    if (kind == HK_DIR)
        result = FA_DIREC | (attr < 0 ? 0 : attr & (FA_HIDDEN | FA_SYSTEM | FA_ARCH));
    else
        result = attr < 0 ? FA_ARCH : attr & (FA_HIDDEN | FA_SYSTEM | FA_ARCH);
    if (!writable) result |= FA_RDONLY;
    return result;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

int dos_haslinks(const char* path) try {
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    if ((*n->list)[at].kind != HK_FILE) return -1;
    if (!g_drive->be.ops->has_links) return 0;
    int rc = g_drive->be.ops->has_links(g_drive->be.self, n->ref, (*n->list)[at].host.c_str());
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return rc;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

int dos_hostname(const char* path, char* out, size_t size) try {
    DirNode* n;
    long at;
    if (size == 0 || !ResolveEntry(path, &n, &at)) return -1;
    std::string name = ChildKey(*n->key, (*n->list)[at].host);
    if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    if (name.size() >= size) return -1;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return 0;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

int dos_longname(const char* path, char* out, size_t size) try {
    DirNode* n;
    long at;
    if (size == 0 || !g_drive->be.ops->long_name || !ResolveEntry(path, &n, &at)) return -1;
    std::string name;
    int rc = g_drive->be.ops->long_name(g_drive->be.self, n->ref, (*n->list)[at].host.c_str(), &name);
    if (rc < 0 || name.empty() || name.size() >= size) return -1;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return 0;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

static_assert(DOS_LOWER_BASE == kNameLowerBase && DOS_LOWER_EXT == kNameLowerExt);

int dos_namecase(const char* path) try {
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    if (!g_drive->be.ops->name_case) return 0;
    int lower = 0;
    if (g_drive->be.ops->name_case(g_drive->be.self, n->ref, (*n->list)[at].host.c_str(), &lower) < 0) return -1;
    return lower & (DOS_LOWER_BASE | DOS_LOWER_EXT);
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

int dos_setattr(const char* path, uint8_t attr) try {
    if (hook_faulted(SVC_SETATTR)) return -1;
    DropKept();
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    if (!SameFile(n, at)) return -1;
    std::string host = (*n->list)[at].host;
    const bool writable = (attr & FA_RDONLY) == 0;
    // A byte kept beside the entry says exactly what was asked, read-only
    // bit included, so it never contradicts the mode set with it. Without
    // one, none is made unless hidden or system must be kept.
    int old = -1;
    if (g_drive->be.ops->get_dosattr(g_drive->be.self, n->ref, host.c_str(), &old) < 0) old = -1;
    const bool keep = old >= 0 || (attr & (FA_HIDDEN | FA_SYSTEM)) != 0;
    const int byte = (attr & (FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH)) | (old >= 0 ? old & FA_DIREC : 0);
    const GUARD_CHANGE change{GUARD_ATTR, path, n->ref, host.c_str()};
    const long token = GuardBefore(change);
    if (token == -2) return -1;
    sig_enter_change();
    // Write permission goes on before the byte is written and comes off
    // after: a user's extended attribute is set only while writable.
    int rc = 0;
    if (writable) rc = g_drive->be.ops->set_writable(g_drive->be.self, n->ref, host.c_str(), true);
    if (rc == 0 && keep) rc = g_drive->be.ops->set_dosattr(g_drive->be.self, n->ref, host.c_str(), byte);
    if (rc == 0 && !writable) rc = g_drive->be.ops->set_writable(g_drive->be.self, n->ref, host.c_str(), false);
    (*n->list)[at].hs = -1;
    hook_changed();
    GuardAfter(token, change, rc);
    sig_leave_change();
    return rc < 0 ? -1 : 0;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

int dos_unlink(const char* path) try {
    if (hook_faulted(SVC_UNLINK)) return -1;
    DropKept();
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    if (!SameFile(n, at)) return -1;
    const std::string& host = (*n->list)[at].host;
    HostKind kind;
    bool writable = false;
    if (g_drive->be.ops->stat(g_drive->be.self, n->ref, host.c_str(), &kind, &writable) < 0) return -1;
    if (kind != HK_FILE || !writable) return -1;  // DOS refuses a read-only file
    const GUARD_CHANGE change{GUARD_UNLINK, path, n->ref, host.c_str()};
    const long token = GuardBefore(change);
    if (token == -2) return -1;
    sig_enter_change();
    int rc = g_drive->be.ops->unlink(g_drive->be.self, n->ref, host.c_str());
    hook_changed();
    GuardAfter(token, change, rc);
    if (rc == 0) {
        Unname(*n->list, static_cast<size_t>(at));
        (*n->list)[at].gone = true;
    }
    sig_leave_change();
    return rc < 0 ? -1 : 0;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

int dos_rename(const char* from, const char* to) try {
    if (hook_faulted(SVC_RENAME)) return -1;
    DropKept();
    DirNode* fromDir;
    long at;
    if (!ResolveEntry(from, &fromDir, &at)) return -1;
    if (!SameFile(fromDir, at)) return -1;
    if ((*fromDir->list)[at].kind != HK_FILE) return -1;
    std::string dirPart, last;
    SplitLast(to, &dirPart, &last);
    if (last.empty() || last == "." || last == "..") return -1;
    DirNode* toDir;
    {
        Pin pin(fromDir);
        toDir = ResolveDir(dirPart);
    }
    if (!toDir || EnsureListed(toDir) < 0) return -1;
    Listing& src = *fromDir->list;
    Listing& dst = *toDir->list;
    std::string newHost = dosnames::UpperAscii(last);
    if (FindEntry(dst, newHost) != -1) {  // never replaces
        errno = EEXIST;
        return -1;
    }
    // Everything the listings need is made before the host changes, so that
    // they cannot be left behind it for want of memory.
    const size_t i = static_cast<size_t>(at);
    // A volume stores the name it is given ("?" included, for the stored
    // bytes it stands for); a host name may need an alias.
    std::string newDos = g_drive->be.ops->stored_names ? newHost : NewDosName(dst, newHost);
    const bool sameDir = toDir == fromDir;
    const size_t slot = sameDir ? i : dst.slots.size();
    auto dosNode = MakeNode<std::map<std::string, size_t>>(newDos, slot);
    auto hostNode = MakeNode<std::map<std::string, size_t>>(newHost, slot);
    std::map<size_t, Listed>::node_type listedNode;
    Entry moved;
    if (sameDir) {
        if (i < src.sorted && !src[i].named)
            listedNode = MakeNode<std::map<size_t, Listed>>(i, Listed{src[i].host, src[i].dos});
    } else {
        moved = src[i];
        if (dst.slots.size() == dst.slots.capacity()) dst.slots.reserve(dst.slots.size() * 2 + 8);
    }
    GUARD_CHANGE change{GUARD_RENAME, from, fromDir->ref, src[i].host.c_str()};
    change.toDir = toDir->ref;
    change.toHost = newHost.c_str();
    const long token = GuardBefore(change);
    if (token == -2) return -1;
    sig_enter_change();
    int rc = g_drive->be.ops->rename(g_drive->be.self, fromDir->ref, src[i].host.c_str(), toDir->ref, newHost.c_str());
    hook_changed();
    GuardAfter(token, change, rc);
    if (rc == 0) {
        Unname(src, i);
        if (sameDir) {
            // The entry keeps its slot, under its new name.
            if (listedNode) src.listedAs.insert(std::move(listedNode));
            Entry& e = src[i];
            e.host = std::move(newHost);
            SetDos(e, newDos);
            e.named = true;
            e.hs = -1;
        } else {
            src[i].gone = true;
            moved.host = std::move(newHost);
            SetDos(moved, newDos);
            moved.named = true;
            moved.hs = -1;
            dst.slots.push_back(std::move(moved));
        }
        dst.dosNamed.insert(std::move(dosNode));
        dst.hostNamed.insert(std::move(hostNode));
    }
    sig_leave_change();
    if (rc < 0) errno = -rc;
    return rc < 0 ? -1 : 0;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

namespace {

// The stem the backend makes a temporary's name from: an 8.3 name, which a
// FAT volume can store as it stands.
constexpr const char* kTempStem = "ZWNEW.TMP";
// Names made that the listing shows already (another letter case of a host
// name), each removed again, before the drive gives up.
constexpr int kTempTries = 8;

}  // namespace

int dos_create_beside(const char* path, char* out) try {
    if (hook_faulted(SVC_OPEN)) return -1;
    DropKept();
    if (!g_drive->be.ops->create_temp) {
        errno = ENOTSUP;
        return -1;
    }
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    if ((*n->list)[at].kind != HK_FILE) {
        errno = EISDIR;
        return -1;
    }
    std::string dirPart, last;
    SplitLast(path, &dirPart, &last);
    if (dirPart.size() + kDosLen + 1 > static_cast<size_t>(MAXPATH)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Listing& list = *n->list;
    // Room for the new slot first: once the file is there, recording it
    // makes only what is made below, and a failure there removes it again.
    if (list.slots.size() == list.slots.capacity()) list.slots.reserve(list.slots.size() * 2 + 8);
    const BACKEND& be = g_drive->be;
    std::string host;
    int fd = -1;
    auto drop = [&]() {
        be.ops->close(be.self, fd);
        be.ops->unlink(be.self, n->ref, host.c_str());
        hook_changed();
    };
    for (int tries = 0;; ++tries) {
        int rc = be.ops->create_temp(be.self, n->ref, kTempStem, &host, &fd);
        if (OutOfDescriptors(rc)) {
            n->pins++;
            bool dropped = DropIdle();
            n->pins--;
            if (dropped) rc = be.ops->create_temp(be.self, n->ref, kTempStem, &host, &fd);
        }
        if (rc < 0) {
            errno = -rc;
            return -1;
        }
        hook_changed();
        bool taken;
        try {
            taken = FindEntry(list, host) != -1;
        } catch (...) {
            drop();
            throw;
        }
        if (!taken) break;
        drop();
        if (tries + 1 == kTempTries) {
            errno = EEXIST;
            return -1;
        }
    }
    try {
        Entry e{};
        int64_t size = 0;
        if (int rc = be.ops->fd_stat(be.self, fd, &size, &e.id); rc < 0) {
            drop();
            errno = -rc;
            return -1;
        }
        const std::string dos = be.ops->stored_names ? dosnames::UpperAscii(host) : NewDosName(list, host);
        const size_t slot = list.slots.size();
        auto dosNode = MakeNode<std::map<std::string, size_t>>(dos, slot);
        auto hostNode = MakeNode<std::map<std::string, size_t>>(host, slot);
        std::string shown = dirPart + dos;
        e.host = host;
        SetDos(e, dos);
        e.kind = HK_FILE;
        e.hs = -1;
        e.gone = false;
        e.named = true;
        // A new slot at the end: a search under way does not meet it, one
        // opened from now on meets it last.
        list.slots.push_back(std::move(e));
        list.dosNamed.insert(std::move(dosNode));
        list.hostNamed.insert(std::move(hostNode));
        sig_enter_change();
        const int handle = NewHandle(fd, OPEN_WRITE, 0, n, static_cast<long>(slot));
        if (handle < 0) {
            // NewHandle closed the file and ended the change.
            be.ops->unlink(be.self, n->ref, host.c_str());
            Unname(list, slot);
            list[slot].gone = true;
            return NoMemory();
        }
        std::memcpy(out, shown.c_str(), shown.size() + 1);
        return handle;
    } catch (...) {
        drop();
        throw;
    }
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

int dos_replace(const char* tmp, const char* path) try {
    if (hook_faulted(SVC_RENAME)) return -1;
    DropKept();
    const BACKEND& be = g_drive->be;
    if (!be.ops->replace) {
        errno = ENOTSUP;
        return -1;
    }
    DirNode *tn, *n;
    long ta, at;
    if (!ResolveEntry(tmp, &tn, &ta)) return -1;
    {
        Pin pin(tn);
        if (!ResolveEntry(path, &n, &at)) return -1;
    }
    if (n != tn) {
        errno = EXDEV;
        return -1;
    }
    Listing& list = *n->list;
    if (list[at].kind != HK_FILE || list[ta].kind != HK_FILE) {
        errno = list[at].kind == HK_DIR || list[ta].kind == HK_DIR ? EISDIR : EINVAL;
        return -1;
    }
    if (ta == at) {
        errno = EINVAL;
        return -1;
    }
    // The new file's writes must all be in it: closed, by its one handle.
    for (const Handle& h : g_drive->handles)
        if (h.used && h.node == n && (h.slot == ta || (h.slot == at && h.write))) {
            errno = EBUSY;
            return -1;
        }
    if (!SameFile(n, at) || !SameFile(n, ta)) return -1;
    const char* host = list[at].host.c_str();
    HostKind kind;
    bool writable = false;
    if (int rc = be.ops->stat(be.self, n->ref, host, &kind, &writable); rc < 0) {
        errno = -rc;
        return -1;
    }
    if (!writable) {  // DOS refuses to write a read-only file, even for root
        errno = EACCES;
        return -1;
    }
    // A file with other names would keep its old bytes under them.
    if (be.ops->has_links) {
        int rc = be.ops->has_links(be.self, n->ref, host);
        if (rc != 0) {
            errno = rc > 0 ? EMLINK : -rc;
            return -1;
        }
    }
    GUARD_CHANGE change{GUARD_REPLACE, path, n->ref, host};
    change.toDir = n->ref;
    change.toHost = list[ta].host.c_str();
    const long token = GuardBefore(change);
    if (token == -2) return -1;
    sig_enter_change();
    int rc = be.ops->replace(be.self, n->ref, list[ta].host.c_str(), host);
    hook_changed();
    GuardAfter(token, change, rc);
    if (rc == 0) {
        // path keeps its slot and its names, and now stands for the new file.
        list[at].id = list[ta].id;
        list[at].hs = -1;
        Unname(list, static_cast<size_t>(ta));
        list[ta].gone = true;
    }
    sig_leave_change();
    if (rc < 0) errno = -rc;
    return rc < 0 ? -1 : 0;
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

char dos_getdrive() { return g_drive ? g_drive->be.ops->default_drive : 0; }

// ---- heap -----------------------------------------------------------------

void* dos_calloc(size_t count, size_t size) {
    if (hook_faulted(SVC_HEAP)) return nullptr;
    return std::calloc(count, size);
}

void dos_free(void* block) { std::free(block); }
