// Handles: the open files, their read cache of two segments, and the file
// services by handle.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/dos/drive.h"
#include "platform/term/signals.h"
#include "platform/testhooks.h"

namespace dosdrive {

// Defined beside the handle services, which read it most, and which need
// nothing else of the drive's files.
DRIVE* g_drive = nullptr;

// Closes the kept descriptor, if any.
void DropKept() {
    if (g_drive->kept < 0) return;
    Handle& h = g_drive->handles[static_cast<size_t>(g_drive->kept)];
    g_drive->be.ops->close(g_drive->be.self, h.fd);
    h.fd = -1;
    h.node = nullptr;
    for (auto& sg : h.seg) sg.len = 0;
    g_drive->kept = -1;
}

namespace {

// The slot an open takes: the lowest free one.
size_t FreeSlot() {
    size_t i = 0;
    while (i < g_drive->handles.size() && g_drive->handles[i].used) ++i;
    return i;
}

}  // namespace

// Takes a handle slot.
int NewHandle(int fd, OpenMode mode, int64_t size, DirNode* node, long slot) {
    const bool write = mode == OPEN_WRITE;
    size_t i = FreeSlot();
    if (i == g_drive->handles.size()) {
        try {
            g_drive->handles.emplace_back();
        } catch (const std::bad_alloc&) {
            // Opened, and for writing the change begun, with no room for
            // its handle: undo both.
            g_drive->be.ops->close(g_drive->be.self, fd);
            if (write) sig_leave_change();
            return NoMemory();
        }
    }
    Handle& h = g_drive->handles[i];
    h.used = true;
    h.fd = fd;
    h.write = write;
    h.peek = mode == OPEN_PEEK;
    h.node = node;
    h.slot = slot;
    h.pos = 0;
    h.size = size;
    h.guard = -1;
    for (auto& sg : h.seg) sg.len = 0;
    return static_cast<int>(i) + kFirstHandle;
}

// The kept peek, taken by an open for reading of its own entry that would
// get its slot; -1 when there is none to take (it is then closed), 0 when
// the file is no regular one, as an open of it would fail.
int TakeKept(OpenMode mode, DirNode* n, long at) {
    if (g_drive->kept < 0) return -1;
    const size_t i = static_cast<size_t>(g_drive->kept);
    Handle& h = g_drive->handles[i];
    if (mode != OPEN_READ || h.node != n || h.slot != at || FreeSlot() != i) {
        DropKept();
        return -1;
    }
    int64_t size = 0;
    FileId id;
    if (int rc = g_drive->be.ops->fd_stat(g_drive->be.self, h.fd, &size, &id); rc < 0) {
        DropKept();
        errno = -rc;
        return 0;
    }
    g_drive->kept = -1;
    (*n->list)[at].id = id;
    h.used = true;
    h.peek = false;
    h.pos = 0;
    h.size = size;
    return static_cast<int>(i) + kFirstHandle;
}

namespace {

// Copies a header's few bytes without a call: most reads the header
// readers make are of 4 to 64 bytes.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 64) {
        std::memcpy(to, from, n);
    } else if (n >= 16) {
        for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

// A read that neither segment holds fills one: from the start of the file
// when it begins among the first kMinFill bytes (the headers), else from
// the cache line it begins in, through the line it ends in, and at least
// kMinFill bytes. Only what is asked for and its near neighbourhood is
// copied: most files are looked at for a few bytes of their head.
int64_t ReadMiss(Handle& h, uint8_t* buf, int64_t count, int64_t at, int64_t want) {
    const int64_t first = at < kMinFill ? 0 : at / kLine * kLine;
    int64_t last = std::max(first + kMinFill, (at + want + kLine - 1) / kLine * kLine);
    if (h.size >= 0) last = std::min(last, h.size);
    // A large read (the entry window) goes straight into the caller's
    // buffer: nothing near it is read again.
    if (want >= kDirect || last - first > kMaxSegment)
        return g_drive->be.ops->pread(g_drive->be.self, h.fd, buf, static_cast<size_t>(count), at);
    Segment& sg = h.seg[first == 0 ? 0 : 1];
    if (!sg.bytes) sg.bytes.reset(new uint8_t[kMaxSegment]);
    sg.len = 0;
    int64_t got =
        g_drive->be.ops->pread(g_drive->be.self, h.fd, sg.bytes.get(), static_cast<size_t>(last - first), first);
    if (got < 0) return -1;
    sg.start = first;
    sg.len = got;
    // A fill that came back short met the file's end: a peek, which had
    // not asked the length, knows it now, and reads of the head that ask
    // for more than the file holds are answered from the segment.
    if (h.size < 0 && got < last - first) h.size = first + got;
    if (at >= first + got) return 0;  // the file is shorter than it was, or than asked
    int64_t n = std::min(want, first + got - at);
    CopyBytes(buf, sg.bytes.get() + (at - first), static_cast<size_t>(n));
    return n;
}

// Reads count bytes at the position through the segments; -1 on an error.
// A length not yet known (after a peek) clips nothing: the file's end is
// where its reads come back short.
inline int64_t CachedRead(Handle& h, uint8_t* buf, int64_t count) {
    const int64_t at = h.pos;
    if (count <= 0 || (h.size >= 0 && at >= h.size)) return 0;
    const int64_t want = h.size >= 0 ? std::min(count, h.size - at) : count;
    for (const Segment& sg : h.seg) {
        const int64_t off = at - sg.start;
        if (off >= 0 && off + want <= sg.len) {
            CopyBytes(buf, sg.bytes.get() + off, static_cast<size_t>(want));
            return want;
        }
    }
    return ReadMiss(h, buf, count, at, want);
}

// Brings the segments in line with bytes written at offset.
void WroteThrough(Handle& h, int64_t offset, const void* buf, int64_t count) {
    for (auto& sg : h.seg) {
        int64_t from = std::max(offset, sg.start), to = std::min(offset + count, sg.start + sg.len);
        if (from < to)
            std::memcpy(sg.bytes.get() + (from - sg.start), static_cast<const uint8_t*>(buf) + (from - offset),
                        static_cast<size_t>(to - from));
    }
    h.size = std::max(h.size, offset + count);
}

// The length of a file opened by a peek, asked the first time it is needed.
bool KnowSize(Handle& h) {
    if (h.size < 0) h.size = g_drive->be.ops->size(g_drive->be.self, h.fd);
    return h.size >= 0;
}

inline Handle* H(int handle) {
    const size_t i = static_cast<size_t>(static_cast<long>(handle) - kFirstHandle);  // below the first: huge
    if (!g_drive || i >= g_drive->handles.size() || !g_drive->handles[i].used) return nullptr;
    return &g_drive->handles[i];
}

}  // namespace

Handle* HandleOf(int handle) { return H(handle); }

}  // namespace dosdrive

using namespace dosdrive;

int drive_adopt_file(int fd, int64_t size) {
    if (!g_drive) {
        ::close(fd);
        return -1;
    }
    return NewHandle(fd, OPEN_READ, size, nullptr, -1);
}

// ---- file services by handle ----------------------------------------------

int32_t dosdrive::HandleRead(int handle, void* buf, uint32_t count) try {
    Handle* h = H(handle);
    if (!h || hook_faulted(SVC_READ)) return -1;
    if (count > kMax32) count = static_cast<uint32_t>(kMax32);
    int64_t got = CachedRead(*h, static_cast<uint8_t*>(buf), count);
    if (got < 0) return -1;
    h->pos += got;
    return static_cast<int32_t>(got);
} catch (const std::bad_alloc&) { return NoMemory(); } catch (const std::length_error&) {
    return NoMemory();
}

int32_t dosdrive::HandleWrite(int handle, const void* buf, uint32_t count) {
    Handle* h = H(handle);
    if (!h || !h->write || hook_faulted(SVC_WRITE)) return -1;
    if (h->pos + static_cast<int64_t>(count) > kMax32) return -1;
    if (hook_lost(SVC_WRITE)) {
        h->pos += count;
        return static_cast<int32_t>(count);
    }
    int64_t put = g_drive->be.ops->pwrite(g_drive->be.self, h->fd, buf, count, h->pos);
    hook_changed();
    if (put < 0) {
        for (auto& sg : h->seg) sg.len = 0;  // what reached the file is not known
        return -1;
    }
    WroteThrough(*h, h->pos, buf, put);
    h->pos += put;
    return static_cast<int32_t>(put);
}

int32_t dosdrive::HandleSeek(int handle, int32_t offset, int whence) {
    Handle* h = H(handle);
    if (!h || hook_faulted(SVC_SEEK)) return -1;
    int64_t base;
    switch (whence) {
    case DOS_SEEK_SET: base = 0; break;
    case DOS_SEEK_CUR: base = h->pos; break;
    case DOS_SEEK_END:
        if (!KnowSize(*h)) return -1;
        base = h->size;
        break;
    default: return -1;
    }
    int64_t pos = base + offset;
    if (pos < 0 || pos > kMax32) return -1;
    h->pos = pos;
    return static_cast<int32_t>(pos);
}

int32_t dosdrive::HandleTell(int handle) {
    Handle* h = H(handle);
    if (!h || h->pos > kMax32) return -1;
    return static_cast<int32_t>(h->pos);
}

int64_t dosdrive::HandleLength(int handle) {
    Handle* h = H(handle);
    if (!h || hook_faulted(SVC_LENGTH)) return -1;
    // A file open for writing is asked each time: its length is what a
    // repair checks its work by.
    if (h->write)
        h->size = g_drive->be.ops->size(g_drive->be.self, h->fd);
    else if (!KnowSize(*h))
        return -1;
    return h->size;
}

int dosdrive::HandleChsize(int handle, int32_t length) {
    Handle* h = H(handle);
    if (!h || !h->write || length < 0 || hook_faulted(SVC_CHSIZE)) return -1;
    if (hook_lost(SVC_CHSIZE)) return 0;
    int rc = g_drive->be.ops->truncate(g_drive->be.self, h->fd, length);
    hook_changed();
    if (rc < 0) {
        for (auto& sg : h->seg) sg.len = 0;
        h->size = g_drive->be.ops->size(g_drive->be.self, h->fd);
        return -1;
    }
    h->size = length;
    // A change of length is rare; what is read after it comes from the file.
    for (auto& sg : h->seg) sg.len = 0;
    return 0;
}

int dosdrive::HandleCommit(int handle) {
    Handle* h = H(handle);
    if (!h || hook_faulted(SVC_COMMIT)) return -1;
    return g_drive->be.ops->sync(g_drive->be.self, h->fd) < 0 ? -1 : 0;
}

int dosdrive::HandleClose(int handle) {
    Handle* h = H(handle);
    if (!h) return -1;
    if (h->peek && h->node) {
        DropKept();
        g_drive->kept = handle - kFirstHandle;
        h->used = false;
        return 0;
    }
    if (h->write && h->guard >= 0 && g_drive->guard) {
        GUARD_CHANGE c{GUARD_WRITE, nullptr, -1, nullptr};
        c.fd = h->fd;
        g_drive->guard->after(h->guard, c, 0);
    }
    const int rc = g_drive->be.ops->close(g_drive->be.self, h->fd);
    bool wrote = h->write;
    h->used = false;
    h->fd = -1;
    if (wrote) sig_leave_change();
    return rc < 0 ? -1 : 0;
}

namespace {
// What the host knows of disk images, handed down once: the drive itself
// knows nothing of what a file holds.
bool (*HoldsImage)(const uint8_t* head, size_t len) = nullptr;
}  // namespace

void dos_set_image_test(bool (*holds)(const uint8_t* head, size_t len)) { HoldsImage = holds; }

int dos_holds_image(int handle) {
    Handle* h = H(handle);
    if (!h || !HoldsImage) return 0;
    uint8_t head[512];
    int64_t pos = h->pos;
    h->pos = 0;
    int64_t got = CachedRead(*h, head, sizeof head);
    h->pos = pos;
    if (got != static_cast<int64_t>(sizeof head)) return 0;
    return HoldsImage(head, sizeof head) ? 1 : 0;
}
