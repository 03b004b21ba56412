// A ZIP's members read straight from the drive's file: libarchive walks the
// headers, and the member in hand's bytes come from here, inflated only as
// far as they are read. libarchive inflates a deflated member 256 KiB at a
// time whatever is asked for, and most members are looked at for a few
// bytes of their head. Any member this path does not know to read (another
// method, an encrypted one, one whose entry does not match) is read by
// libarchive as before.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

#include "platform/archive/zipedit.h"
#include "platform/dos/drive.h"
#include "platform/dos/members.h"

namespace dosdrive {

struct ZipDirect {
    ZIP_ARCHIVE z;
    std::vector<size_t> byPlace;       // the entries in the order of their local headers: the reader's order
    const ZIP_ENTRY* entry = nullptr;  // the member in hand's, when this path reads it
    z_stream zs{};
    bool zsOpen = false;
    bool ended = false;  // the member's end was reached and checked
    uint64_t taken = 0;  // compressed bytes taken from the file
    uint64_t given = 0;  // bytes given out
    uint32_t crc = 0;
    uint8_t in[16384];
    ~ZipDirect() {
        if (zsOpen) inflateEnd(&zs);
    }
};

void ZipDirectFree::operator()(ZipDirect* d) const { delete d; }

namespace {

int64_t FdRead(void* self, void* buf, size_t n) {
    auto* s = static_cast<FD_SOURCE*>(self);
    int64_t got =
        s->drive ? g_drive->be.ops->pread(g_drive->be.self, s->fd, buf, n, s->pos) : ::pread(s->fd, buf, n, s->pos);
    if (got > 0) s->pos += got;
    return got;
}

int64_t FdSeek(void* self, int64_t offset, int whence) {
    auto* s = static_cast<FD_SOURCE*>(self);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
    if (base + offset < 0) return -1;
    s->pos = base + offset;
    return s->pos;
}

}  // namespace

ARCHIVE_SOURCE FdSourceOf(FD_SOURCE* s) {
    ARCHIVE_SOURCE src;
    src.self = s;
    src.read = FdRead;
    src.seek = FdSeek;
    return src;
}

namespace {

constexpr uint32_t kDirectEntries = 20000;
constexpr uint32_t kDirectDirectory = uint32_t{4} << 20;

void Fail(ArcSearch* s, ARCHIVE_ERROR e, const char* words) {
    if (s->reader.error == ARCHIVE_ERROR::None) {
        s->reader.error = e;
        s->reader.message = words;
    }
}

// Compressed bytes of the member in hand into d->in: the count, 0 at the
// member's end, -1 on a failed read.
int64_t Take(ArcSearch* s, ZipDirect* d, size_t most) {
    const ZIP_ENTRY& e = *d->entry;
    const uint64_t left = e.compressedSize - d->taken;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({left, most, sizeof d->in}));
    if (n == 0) return 0;
    Handle* h = HandleOf(s->source);
    if (!h) return -1;
    int64_t got = g_drive->be.ops->pread(g_drive->be.self, h->fd, d->in, n, static_cast<int64_t>(e.data + d->taken));
    if (got <= 0) return -1;
    d->taken += static_cast<uint64_t>(got);
    return got;
}

}  // namespace

void DirectOpen(ArcSearch* s) {
    Handle* h = s->parent < 0 && s->offset == 0 ? HandleOf(s->source) : nullptr;
    if (!h) return;
    std::unique_ptr<ZipDirect, ZipDirectFree> d(new (std::nothrow) ZipDirect);
    if (!d) return;
    FD_SOURCE f;
    f.fd = h->fd;
    f.drive = true;
    f.size = g_drive->be.ops->size(g_drive->be.self, h->fd);
    // Only a directory of modest size is held a second time beside
    // libarchive's: an end record at the very end (no comment) telling of
    // at most kDirectEntries entries in at most kDirectDirectory bytes.
    uint8_t end[22];
    if (f.size < 22 || g_drive->be.ops->pread(g_drive->be.self, h->fd, end, sizeof end, f.size - 22) != 22 ||
        std::memcmp(end, "PK\5\6", 4) != 0)
        return;
    const uint32_t entries = end[10] | (end[11] << 8);
    const uint32_t bytes = end[12] | (end[13] << 8) | (end[14] << 16) | (static_cast<uint32_t>(end[15]) << 24);
    if (entries > kDirectEntries || bytes > kDirectDirectory) return;
    const ARCHIVE_SOURCE src = FdSourceOf(&f);
    // What the rewriter cannot read and check, libarchive reads alone.
    if (f.size <= 0 || zip_open(&d->z, src, static_cast<uint64_t>(f.size)) != ZIP_ERROR::None) return;
    d->z.source = ARCHIVE_SOURCE{};
    d->byPlace.resize(d->z.entries.size());
    std::iota(d->byPlace.begin(), d->byPlace.end(), size_t{0});
    std::stable_sort(d->byPlace.begin(), d->byPlace.end(),
                     [&](size_t a, size_t b) { return d->z.entries[a].local < d->z.entries[b].local; });
    s->direct = std::move(d);
}

void DirectMember(ArcSearch* s) {
    ZipDirect* d = s->direct.get();
    if (!d) return;
    if (d->zsOpen) inflateEnd(&d->zs);
    d->zsOpen = false;
    d->entry = nullptr;
    d->ended = false;
    d->taken = d->given = 0;
    d->crc = 0;
    const uint64_t ordinal = s->reader.members - 1;
    if (!s->member.regular || ordinal >= d->byPlace.size()) return;
    const ZIP_ENTRY& e = d->z.entries[d->byPlace[ordinal]];
    if (e.name != s->member.path || (e.flags & 1) != 0 || (e.method != 0 && e.method != 8) ||
        (s->member.size >= 0 && static_cast<uint64_t>(s->member.size) != e.size))
        return;
    if (e.method == 8) {
        d->zs = z_stream{};
        if (inflateInit2(&d->zs, -MAX_WBITS) != Z_OK) return;
        d->zsOpen = true;
    }
    d->entry = &e;
}

bool DirectReads(const ArcSearch* s) { return s->direct && s->direct->entry; }

int64_t DirectRead(ArcSearch* s, uint8_t* to, size_t n) {
    ZipDirect* d = s->direct.get();
    const ZIP_ENTRY& e = *d->entry;
    if (d->ended || n == 0) return 0;
    // As the reader counts its own: a member, and the archive, past their limits.
    const ARCHIVE_LIMITS& l = s->reader.limits;
    uint64_t room = std::min(l.memberBytes - std::min(l.memberBytes, s->reader.memberUnpacked),
                             l.archiveBytes - std::min(l.archiveBytes, s->reader.unpacked));
    n = static_cast<size_t>(std::min<uint64_t>(n, room + 1));
    size_t got = 0;
    if (e.method == 0) {
        int64_t k = Take(s, d, n);
        if (k < 0) {
            Fail(s, ARCHIVE_ERROR::SourceFailed, "the archive's source could not be read");
            return -1;
        }
        std::memcpy(to, d->in, static_cast<size_t>(k));
        got = static_cast<size_t>(k);
    } else {
        d->zs.next_out = to;
        d->zs.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
        while (d->zs.avail_out > 0) {
            if (d->zs.avail_in == 0) {
                int64_t k = Take(s, d, sizeof d->in);
                if (k < 0) {
                    Fail(s, ARCHIVE_ERROR::SourceFailed, "the archive's source could not be read");
                    return -1;
                }
                d->zs.next_in = d->in;
                d->zs.avail_in = static_cast<uInt>(k);
            }
            const uInt before = d->zs.avail_out;
            int rc = inflate(&d->zs, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) break;
            if (rc == Z_MEM_ERROR) {
                Fail(s, ARCHIVE_ERROR::NoMemory, "no memory to inflate the member");
                return -1;
            }
            if (rc != Z_OK && !(rc == Z_BUF_ERROR && d->zs.avail_in == 0 && d->taken < e.compressedSize)) {
                Fail(s, ARCHIVE_ERROR::Damaged, "the member's deflated data is damaged");
                return -1;
            }
            if (d->zs.avail_in == 0 && d->taken >= e.compressedSize && d->zs.avail_out == before) {
                Fail(s, ARCHIVE_ERROR::Truncated, "the member's deflated data ends early");
                return -1;
            }
        }
        got = n - d->zs.avail_out;
    }
    // zlib's own CRC-32, many bytes a step: the same sum as ZIP stores.
    d->crc = static_cast<uint32_t>(crc32(d->crc, to, static_cast<uInt>(got)));
    d->given += got;
    s->reader.memberUnpacked += got;
    s->reader.unpacked += got;
    if (s->reader.memberUnpacked > l.memberBytes) {
        Fail(s, ARCHIVE_ERROR::MemberTooBig, "a member unpacks to more bytes than allowed");
        return -1;
    }
    if (s->reader.unpacked > l.archiveBytes) {
        Fail(s, ARCHIVE_ERROR::ArchiveTooBig, "the archive unpacks to more bytes than allowed");
        return -1;
    }
    const bool atEnd = got == 0 || d->given >= e.size;
    if (atEnd) {
        // The whole member given out: it must be what its entry says.
        d->ended = true;
        if (d->given != e.size || d->crc != e.crc) {
            Fail(s, ARCHIVE_ERROR::Damaged, "the member's CRC-32 or size does not match its entry");
            return -1;
        }
    }
    return static_cast<int64_t>(got);
}

}  // namespace dosdrive
