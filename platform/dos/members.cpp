// Archives as searches of the drive: each over a file of the drive or a
// member of another archive, read through the archive reader, and the
// member in hand as a file for reading. A member's bytes are unpacked as
// far as they are read and kept: its head in memory, and once it runs past
// that, all of it in a temporary file that has no name, in a folder of the
// drive's own (0700, made on the first need and removed with the drive).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/archive/archive.h"
#include "platform/dos/drive.h"
#include "platform/dos/members.h"

namespace dosdrive {

void ArcSearchFree::operator()(ArcSearch* s) const { delete s; }

namespace {

ArcSearch* SlotOf(int i) {
    if (!g_drive || i < 0 || static_cast<size_t>(i) >= g_drive->arcs.size()) return nullptr;
    return g_drive->arcs[static_cast<size_t>(i)].get();
}

// The search a member handle stands for, when its member is still in hand.
ArcSearch* MemberOf(int handle) {
    ArcSearch* s = SlotOf(handle - kArcHandleBase);
    return s && s->open ? s : nullptr;
}

// The folder of the drive's spool files, made 0700 on the first need,
// inside $TMPDIR or /tmp: a folder of the run's own, where no one else can
// put or take a file. A parent that others may write and that lacks the
// sticky bit is refused: there one could swap the folder away.
int SpoolFolder() {
    if (g_drive->spoolDir >= 0) return g_drive->spoolDir;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) base = "/tmp";
    if (::stat(base.c_str(), &st) != 0 || ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))) {
        errno = EACCES;
        return -1;
    }
    std::string path = base + "/zapworm-spool-XXXXXX";
    if (!::mkdtemp(path.data())) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        if (fd >= 0) ::close(fd);
        ::rmdir(path.c_str());
        errno = EACCES;
        return -1;
    }
    g_drive->spoolDir = fd;
    g_drive->spoolPath = path;
    return fd;
}

// A new spool file with no name, 0600: -1 when none can be made.
int NewSpool() {
    int dir = SpoolFolder();
    if (dir < 0) return -1;
    int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without unnamed files: a named one, made new in the
    // folder of our own and unlinked at once.
    std::string name = g_drive->spoolPath + "/spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

bool WriteAll(int fd, const uint8_t* p, int64_t n, int64_t at) {
    while (n > 0) {
        ssize_t put = ::pwrite(fd, p, static_cast<size_t>(n), at);
        if (put <= 0) return false;
        p += put;
        n -= put;
        at += put;
    }
    return true;
}

void Failed(ArcSearch* s, ARCHIVE_ERROR e, const char* words) {
    if (s->reader.error == ARCHIVE_ERROR::None) {
        s->reader.error = e;
        s->reader.message = words;
    }
}

// Unpacks the member in hand until upTo bytes of it are kept, or its end:
// false when the reader failed.
bool Pull(ArcSearch* s, int64_t upTo) {
    while (!s->ended && s->pulled < upTo) {
        if (!s->head) {
            s->head.reset(new (std::nothrow) uint8_t[kHeadKept]);
            s->piece.reset(new (std::nothrow) uint8_t[kPiece]);
            if (!s->head || !s->piece) {
                Failed(s, ARCHIVE_ERROR::NoMemory, "no memory for the member's bytes");
                return false;
            }
        }
        uint8_t* to = s->piece.get();
        size_t want = kPiece;
        if (s->pulled < kHeadKept) {
            to = s->head.get() + s->pulled;
            want = static_cast<size_t>(kHeadKept - s->pulled);
        }
        // Straight from a ZIP's file: no more than is asked for.
        const bool direct = DirectReads(s);
        if (direct) want = std::min(want, static_cast<size_t>(std::max<int64_t>(upTo - s->pulled, 4096)));
        int64_t got = direct ? DirectRead(s, to, want) : archive_reader_read(&s->reader, to, want);
        if (got < 0) return false;
        if (got == 0) {
            s->ended = true;
            break;
        }
        if (to == s->piece.get()) {
            // Past the head: every byte of the member goes to the spool.
            if (s->spool < 0) {
                s->spool = NewSpool();
                if (s->spool < 0 || !WriteAll(s->spool, s->head.get(), s->pulled, 0)) {
                    Failed(s, ARCHIVE_ERROR::SourceFailed, "the member could not be kept in a temporary file");
                    return false;
                }
            }
            if (!WriteAll(s->spool, to, got, s->pulled)) {
                Failed(s, ARCHIVE_ERROR::SourceFailed, "the member could not be kept in a temporary file");
                return false;
            }
        }
        s->pulled += got;
    }
    return s->reader.error == ARCHIVE_ERROR::None;
}

// Up to n of the member's bytes at offset at: the count, -1 on an error.
int64_t MemberPread(ArcSearch* s, void* buf, int64_t n, int64_t at) {
    if (n <= 0) return 0;
    if (s->written >= 0) {
        // A copy written to: its bytes are the spool's as they stand.
        if (at >= s->written) return 0;
        ssize_t got = ::pread(s->spool, buf, static_cast<size_t>(std::min(n, s->written - at)), at);
        return got < 0 ? -1 : got;
    }
    if (!Pull(s, at + n)) return -1;
    if (at >= s->pulled) return 0;
    n = std::min(n, s->pulled - at);
    if (s->spool < 0) {
        std::memcpy(buf, s->head.get() + at, static_cast<size_t>(n));
        return n;
    }
    ssize_t got = ::pread(s->spool, buf, static_cast<size_t>(n), at);
    return got < 0 ? -1 : got;
}

// The member's length: its header's, or what it unpacks to when that does
// not say. -1 on an error.
int64_t MemberLength(ArcSearch* s) {
    if (s->written >= 0) return s->written;
    if (s->member.size >= 0 && !s->writable) return s->member.size;
    if (!Pull(s, INT64_MAX)) return -1;
    return s->pulled;
}

// The archive's source: a file of the drive, read by its descriptor at a
// place of the search's own (an archive may run past 2 GiB), or a member
// of the search's parent.
int64_t SourceRead(void* self, void* buf, size_t n) {
    auto* s = static_cast<ArcSearch*>(self);
    int64_t got;
    if (s->parent >= 0) {
        ArcSearch* p = SlotOf(s->parent);
        got = p ? MemberPread(p, buf, static_cast<int64_t>(n), s->offset + s->sourcePos) : -1;
    } else {
        Handle* h = HandleOf(s->source);
        got = h ? g_drive->be.ops->pread(g_drive->be.self, h->fd, buf, n, s->offset + s->sourcePos) : -1;
    }
    if (got > 0) s->sourcePos += got;
    return got;
}

int64_t SourceSeek(void* self, int64_t offset, int whence) {
    auto* s = static_cast<ArcSearch*>(self);
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = s->sourcePos;
    } else if (whence == SEEK_END) {
        if (s->parent >= 0) {
            ArcSearch* p = SlotOf(s->parent);
            base = p ? MemberLength(p) : -1;
        } else {
            Handle* h = HandleOf(s->source);
            base = h ? g_drive->be.ops->size(g_drive->be.self, h->fd) : -1;
        }
        if (base < s->offset) return -1;
        base -= s->offset;
    }
    if (offset > INT64_MAX - base || base + offset < 0) return -1;
    s->sourcePos = base + offset;
    return s->sourcePos;
}

void CopyCut(char* out, size_t size, const std::string& from, bool* cut) {
    size_t n = std::min(from.size(), size - 1);
    std::memcpy(out, from.data(), n);
    out[n] = 0;
    if (cut && n < from.size()) *cut = true;
}

// Why the search failed, into the record.
int Answer(ArcSearch* s, ARC_FIND* f, bool member) {
    f->memberFailed = member;
    CopyCut(f->reason, sizeof f->reason, archive_error_name(s->reader.error), nullptr);
    CopyCut(f->message, sizeof f->message, s->reader.message, nullptr);
    return -1;
}

// The member's rest, when skipping it unpacks it (a compressed stream, a
// solid archive), counted as unpacked: the limit bounds the work, not just
// the bytes read.
bool CountSkipped(ArcSearch* s) {
    if (!s->onMember || !s->countSkips || s->member.size < 0) return true;
    const uint64_t rest = static_cast<uint64_t>(s->member.size) -
                          std::min<uint64_t>(s->reader.memberUnpacked, static_cast<uint64_t>(s->member.size));
    s->reader.unpacked += rest;
    if (s->reader.unpacked > s->reader.limits.archiveBytes) {
        Failed(s, ARCHIVE_ERROR::ArchiveTooBig, "the archive unpacks to more bytes than allowed");
        return false;
    }
    return true;
}

void DropMember(ArcSearch* s) {
    s->open = false;
    s->writable = false;
    s->written = -1;
    s->onMember = false;
    s->pulled = 0;
    s->ended = false;
    s->pos = 0;
    if (s->spool >= 0) {
        ::close(s->spool);
        s->spool = -1;
    }
}

int Next(ArcSearch* s, ARC_FIND* f) {
    if (s->done) return 1;
    if (!CountSkipped(s)) {
        DropMember(s);
        return Answer(s, f, false);
    }
    DropMember(s);
    int rc = archive_reader_next(&s->reader, &s->member);
    if (rc < 0) return Answer(s, f, false);
    if (rc == 0) {
        // Read to its end: kept for the changes asked for, if any.
        s->done = true;
        return 1;
    }
    s->onMember = true;
    DirectMember(s);
    f->cut = false;
    std::string path = s->member.path;
    std::replace(path.begin(), path.end(), '/', '\\');
    CopyCut(f->path, sizeof f->path, path, &f->cut);
    CopyCut(f->pathUtf8, sizeof f->pathUtf8, s->member.pathUtf8, nullptr);
    CopyCut(f->method, sizeof f->method, s->member.method, nullptr);
    CopyCut(f->format, sizeof f->format, archive_format_name(archive_reader_format(&s->reader)), nullptr);
    f->size = s->member.size;
    f->kind = s->member.regular ? ARC_FILE : ARC_OTHER;
    if (!s->member.regular && !path.empty() && path.back() == '\\') f->kind = ARC_FOLDER;
    f->encrypted = s->member.encrypted;
    // A member whose header already says it passes the limit is not read
    // at all: skipping it could unpack it all the same.
    if (s->member.size >= 0 && static_cast<uint64_t>(s->member.size) > s->reader.limits.memberBytes) {
        Failed(s, ARCHIVE_ERROR::MemberTooBig, "a member unpacks to more bytes than allowed");
        return Answer(s, f, true);
    }
    return 0;
}

void EndSearch(ARC_FIND* f) {
    ArcSearch* s = SlotOf(f->search);
    if (s) {
        if (ArcSearch* p = SlotOf(s->parent)) {
            // What the archive inside unpacked counts against the one it is in.
            p->reader.unpacked += s->reader.unpacked;
            if (p->reader.unpacked > p->reader.limits.archiveBytes)
                Failed(p, ARCHIVE_ERROR::ArchiveTooBig, "the archive unpacks to more bytes than allowed");
        }
        g_drive->arcs[static_cast<size_t>(f->search)].reset();
    }
    f->search = -1;
}

// Up to n bytes at where of the file on handle, a member's or the drive's,
// its place left as it was.
int64_t ReadAt(int handle, void* buf, int64_t n, int64_t where) {
    if (handle >= kArcHandleBase) {
        ArcSearch* s = MemberOf(handle);
        return s ? MemberPread(s, buf, n, where) : -1;
    }
    // Through the handle's own cache, which holds the head a look at the
    // file has read already.
    Handle* h = HandleOf(handle);
    if (!h || where > kMax32) return -1;
    const int64_t pos = h->pos;
    h->pos = where;
    int64_t got = HandleRead(handle, buf, static_cast<uint32_t>(n));
    h->pos = pos;
    return got;
}

// The format the file on handle shows at offset: the head, and an ISO
// 9660 image's mark at 32769 only where the head is what such an image
// begins with, zeros or a boot record.
ARCHIVE_FORMAT Sniffed(int handle, int64_t offset) {
    uint8_t head[512];
    int64_t got = ReadAt(handle, head, sizeof head, offset);
    if (got <= 0) return ARCHIVE_FORMAT::None;
    ARCHIVE_FORMAT f = archive_sniff(head, static_cast<size_t>(got));
    if (f == ARCHIVE_FORMAT::None && got == static_cast<int64_t>(sizeof head) && offset == 0) {
        const bool zeros = std::all_of(head, head + 510, [](uint8_t b) { return b == 0; });
        const bool boot = head[510] == 0x55 && head[511] == 0xAA;
        uint8_t mark[5];
        if ((zeros || boot) && ReadAt(handle, mark, sizeof mark, 32769) == static_cast<int64_t>(sizeof mark) &&
            std::memcmp(mark, "CD001", 5) == 0)
            f = ARCHIVE_FORMAT::Iso9660;
    }
    return f;
}

}  // namespace

ArcSearch* ArcSlot(int i) { return SlotOf(i); }

bool IsMemberHandle(int handle) { return handle >= kArcHandleBase; }

void EndArchives() {
    // Inner searches first: each counts into the one it is in.
    for (size_t i = g_drive->arcs.size(); i-- > 0;) g_drive->arcs[i].reset();
    g_drive->arcs.clear();
    if (g_drive->spoolDir >= 0) {
        ::close(g_drive->spoolDir);
        ::rmdir(g_drive->spoolPath.c_str());
        g_drive->spoolDir = -1;
    }
}

int64_t MemberRead(int handle, void* buf, int64_t n) {
    ArcSearch* s = MemberOf(handle);
    if (!s) return -1;
    int64_t got = MemberPread(s, buf, n, s->pos);
    if (got > 0) s->pos += got;
    return got;
}

int64_t MemberSeek(int handle, int64_t offset, int whence) {
    ArcSearch* s = MemberOf(handle);
    if (!s) return -1;
    int64_t base = whence == DOS_SEEK_SET ? 0 : whence == DOS_SEEK_CUR ? s->pos : MemberLength(s);
    if (base < 0 || (whence != DOS_SEEK_SET && whence != DOS_SEEK_CUR && whence != DOS_SEEK_END)) return -1;
    int64_t to = base + offset;
    if (to < 0 || to > kMax32) return -1;
    s->pos = to;
    return to;
}

int64_t MemberTell(int handle) {
    ArcSearch* s = MemberOf(handle);
    return s ? s->pos : -1;
}

int64_t MemberSize(int handle) {
    ArcSearch* s = MemberOf(handle);
    return s ? MemberLength(s) : -1;
}

int64_t MemberWrite(int handle, const void* buf, int64_t n) {
    ArcSearch* s = MemberOf(handle);
    if (!s || !s->writable || n < 0 || s->pos + n > kMax32) return -1;
    if (s->written < 0) s->written = s->pulled;
    if (!WriteAll(s->spool, static_cast<const uint8_t*>(buf), n, s->pos)) return -1;
    s->pos += n;
    s->written = std::max(s->written, s->pos);
    return n;
}

int MemberChsize(int handle, int64_t length) {
    ArcSearch* s = MemberOf(handle);
    if (!s || !s->writable || length < 0 || ::ftruncate(s->spool, length) != 0) return -1;
    s->written = length;
    return 0;
}

int MemberCommit(int handle) {
    ArcSearch* s = MemberOf(handle);
    return s && s->writable ? 0 : -1;
}

int MemberClose(int handle) {
    ArcSearch* s = MemberOf(handle);
    if (!s) return -1;
    s->open = false;
    return 0;
}

}  // namespace dosdrive

using namespace dosdrive;

const char* dos_arc_format(int handle, int64_t offset) try {
    if (!g_drive || offset < 0) return nullptr;
    ARCHIVE_FORMAT f = Sniffed(handle, offset);
    return f == ARCHIVE_FORMAT::None ? nullptr : archive_format_name(f);
} catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
}

const char* dos_arc_unread(int handle) {
    if (!g_drive) return nullptr;
    uint8_t head[32];
    int64_t got = ReadAt(handle, head, sizeof head, 0);
    return got > 0 ? archive_sniff_unread(head, static_cast<size_t>(got)) : nullptr;
}

int dos_arc_first(int handle, int64_t offset, const ARC_LIMITS* limits, ARC_FIND* f) try {
    f->search = -1;
    f->memberFailed = false;
    f->reason[0] = f->message[0] = 0;
    if (!g_drive || (!IsMemberHandle(handle) && !HandleOf(handle)) || (IsMemberHandle(handle) && !MemberOf(handle))) {
        CopyCut(f->reason, sizeof f->reason, "source failed", nullptr);
        return -1;
    }
    size_t i = 0;
    while (i < g_drive->arcs.size() && g_drive->arcs[i]) ++i;
    if (i == g_drive->arcs.size()) g_drive->arcs.emplace_back();
    g_drive->arcs[i].reset(new ArcSearch);
    ArcSearch* s = g_drive->arcs[i].get();
    f->search = static_cast<int>(i);
    s->source = handle;
    s->offset = std::max<int64_t>(offset, 0);
    ARCHIVE_LIMITS l;
    l.memberBytes = limits->memberBytes;
    l.archiveBytes = limits->archiveBytes;
    l.members = limits->members;
    l.memory = limits->memoryBytes;
    if (IsMemberHandle(handle)) {
        s->parent = handle - kArcHandleBase;
        ArcSearch* p = SlotOf(s->parent);
        l.archiveBytes = p->reader.limits.archiveBytes - std::min(p->reader.limits.archiveBytes, p->reader.unpacked);
        l.memory = archive_reader_memory_left(&p->reader);
    }
    ARCHIVE_SOURCE src;
    src.self = s;
    src.read = SourceRead;
    src.seek = SourceSeek;
    if (archive_reader_open_as(&s->reader, src, l, Sniffed(handle, s->offset)) != ARCHIVE_ERROR::None) {
        Answer(s, f, false);
        EndSearch(f);
        return -1;
    }
    if (Sniffed(handle, s->offset) == ARCHIVE_FORMAT::Zip) DirectOpen(s);
    int rc = Next(s, f);
    const ARCHIVE_FORMAT format = archive_reader_format(&s->reader);
    s->countSkips = !s->reader.filters.empty() || format == ARCHIVE_FORMAT::SevenZip || format == ARCHIVE_FORMAT::Rar ||
                    format == ARCHIVE_FORMAT::Rar5 || format == ARCHIVE_FORMAT::Cab;
    if (rc != 0) EndSearch(f);
    return rc;
} catch (const std::bad_alloc&) {
    if (f->search >= 0) EndSearch(f);
    CopyCut(f->reason, sizeof f->reason, "out of memory", nullptr);
    errno = ENOMEM;
    return -1;
}

int dos_arc_next(ARC_FIND* f) try {
    ArcSearch* s = SlotOf(f->search);
    if (!s) return 1;
    f->memberFailed = false;
    int rc = Next(s, f);
    if (rc < 0 || (rc == 1 && s->changes.empty())) EndSearch(f);
    return rc;
} catch (const std::bad_alloc&) {
    EndSearch(f);
    CopyCut(f->reason, sizeof f->reason, "out of memory", nullptr);
    errno = ENOMEM;
    return -1;
}

int dos_arc_check(ARC_FIND* f) {
    ArcSearch* s = SlotOf(f->search);
    if (!s || s->reader.error == ARCHIVE_ERROR::None) return 0;
    Answer(s, f, true);
    EndSearch(f);
    return -1;
}

int dos_arc_open(ARC_FIND* f) {
    ArcSearch* s = SlotOf(f->search);
    if (!s || !s->onMember || !s->member.regular || s->open || s->reader.error != ARCHIVE_ERROR::None) return -1;
    s->open = true;
    s->pos = 0;
    return kArcHandleBase + f->search;
}

int dos_arc_open_rw(ARC_FIND* f) {
    // A handle open for reading on the member becomes this one.
    ArcSearch* s = SlotOf(f->search);
    if (!s || !s->onMember || !s->member.regular || s->reader.error != ARCHIVE_ERROR::None) return -1;
    // The whole member, copied out to a spool file of its own.
    if (!Pull(s, INT64_MAX)) return -1;
    if (s->spool < 0) {
        s->spool = NewSpool();
        if (s->spool < 0 || !WriteAll(s->spool, s->head.get(), s->pulled, 0)) {
            Failed(s, ARCHIVE_ERROR::SourceFailed, "the member could not be kept in a temporary file");
            return -1;
        }
    }
    s->open = true;
    s->writable = true;
    s->written = s->pulled;
    s->pos = 0;
    return kArcHandleBase + f->search;
}

int dos_arc_writable(ARC_FIND* f) {
    ArcSearch* s = SlotOf(f->search);
    if (!s || s->parent >= 0 || archive_reader_format(&s->reader) != ARCHIVE_FORMAT::Zip) return 0;
    // A file of a drive's own directory (not one handed to it whole, as a
    // disk named on the command line), on a drive that can make files.
    Handle* h = HandleOf(s->source);
    const BACKEND_OPS* ops = g_drive->be.ops;
    return h && h->node && ops->create_temp && ops->replace ? 1 : 0;
}

int dos_arc_change(ARC_FIND* f, ARC_CHANGE change, const char* newName) try {
    ArcSearch* s = SlotOf(f->search);
    if (!s || !s->onMember || (change == ARC_REPLACE && (s->written < 0 || s->open)) ||
        (change == ARC_RENAME && (!newName || !*newName))) {
        errno = EINVAL;
        return -1;
    }
    ArcChange c;
    c.ordinal = s->reader.members - 1;
    c.name = s->member.path;
    c.change = change;
    if (change == ARC_RENAME) {
        c.newName = newName;
        std::replace(c.newName.begin(), c.newName.end(), '\\', '/');
    }
    s->changes.push_back(c);
    if (change == ARC_REPLACE) {
        // The copy goes with the change; the search makes a new spool for
        // the next member that needs one.
        s->changes.back().spool = s->spool;
        s->spool = -1;
        s->writable = false;
        s->written = -1;
        s->onMember = false;
    }
    return 0;
} catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
}

void dos_arc_close(ARC_FIND* f) { EndSearch(f); }
