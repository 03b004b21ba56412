// The reading half of the ZIP rewriter: the end records found and read,
// the central directory parsed, and each entry's local header and data
// descriptor checked against it, so that zip_write can copy every member
// it does not change as the bytes it finds, and refuse before writing
// anything an archive that does not hold together.
#include "platform/archive/zipedit.h"

#include <algorithm>
#include <numeric>

#include "platform/archive/zipformat.h"

using namespace zipformat;

namespace zipformat {

bool ReadAt(const ARCHIVE_SOURCE& source, uint64_t at, void* buf, size_t n) {
    if (at > uint64_t(INT64_MAX) || source.seek(source.self, int64_t(at), SEEK_SET) != int64_t(at)) return false;
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        int64_t got = source.read(source.self, p, n);
        if (got <= 0 || uint64_t(got) > n) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

size_t FindExtra(const uint8_t* p, size_t n, uint16_t tag) {
    size_t at = 0;
    while (at + 4 <= n) {
        size_t len = Get16(p + at + 2);
        if (at + 4 + len > n) return SIZE_MAX;
        if (Get16(p + at) == tag) return at;
        at += 4 + len;
    }
    return SIZE_MAX;
}

}  // namespace zipformat

const char* zip_error_name(ZIP_ERROR e) {
    switch (e) {
    case ZIP_ERROR::None: return "no error";
    case ZIP_ERROR::NoSeek: return "source cannot seek";
    case ZIP_ERROR::SourceFailed: return "read failed";
    case ZIP_ERROR::NoEnd: return "no end of central directory";
    case ZIP_ERROR::Truncated: return "truncated";
    case ZIP_ERROR::Damaged: return "damaged";
    case ZIP_ERROR::Overlap: return "overlapping members";
    case ZIP_ERROR::LocalMismatch: return "local header disagrees";
    case ZIP_ERROR::Descriptor: return "data descriptor disagrees";
    case ZIP_ERROR::Split: return "split archive";
    case ZIP_ERROR::Encrypted: return "encrypted";
    case ZIP_ERROR::Method: return "compression method not supported";
    case ZIP_ERROR::TooBig: return "central directory too big";
    case ZIP_ERROR::BadEdit: return "bad edit";
    case ZIP_ERROR::ContentFailed: return "new content failed";
    case ZIP_ERROR::SinkFailed: return "write failed";
    case ZIP_ERROR::Deflate: return "compression failed";
    }
    return "unknown";
}

namespace {

// The end record: the last signature in the file's tail whose comment
// runs exactly to the end of the file. Its position in *at, its bytes in
// z->end.
ZIP_ERROR FindEnd(ZIP_ARCHIVE* z, uint64_t* at) {
    if (z->length < kEndSize) return ZIP_ERROR::NoEnd;
    size_t tail = size_t(std::min<uint64_t>(z->length, kEndSize + kMaxComment));
    std::vector<uint8_t> buf(tail);
    if (!ReadAt(z->source, z->length - tail, buf.data(), tail)) return ZIP_ERROR::SourceFailed;
    for (size_t pos = tail - kEndSize + 1; pos-- > 0;) {
        if (Get32(&buf[pos]) == kEndSig && Get16(&buf[pos + kEndCommentLen]) == tail - pos - kEndSize) {
            z->end.assign(buf.begin() + ptrdiff_t(pos), buf.end());
            *at = z->length - tail + pos;
            return ZIP_ERROR::None;
        }
    }
    return ZIP_ERROR::NoEnd;
}

// The figures the end records give, the ZIP64 one's where it is there.
struct END_FIGURES {
    uint64_t disk = 0, cdDisk = 0, diskEntries = 0, entries = 0, cdSize = 0, cdOffset = 0;
    uint64_t directoryEnd = 0;        // where the central directory must end: the first end record
    uint64_t zip64Base = UINT64_MAX;  // the base the ZIP64 locator's offset implies
};

// The ZIP64 end record and its locator, when the locator sits just before
// the end record at endAt.
ZIP_ERROR ReadZip64End(ZIP_ARCHIVE* z, uint64_t endAt, END_FIGURES* f) {
    if (endAt < kZip64LocatorSize + kZip64EndSize) return ZIP_ERROR::None;
    uint8_t loc[kZip64LocatorSize];
    uint64_t locAt = endAt - kZip64LocatorSize;
    if (!ReadAt(z->source, locAt, loc, sizeof loc)) return ZIP_ERROR::SourceFailed;
    if (Get32(loc) != kZip64LocatorSig) return ZIP_ERROR::None;
    if (Get32(loc + kLocatorDisk) != 0 || Get32(loc + kLocatorDisks) > 1) return ZIP_ERROR::Split;
    uint64_t declared = Get64(loc + kLocatorOffset);
    // A record is one that starts with its signature and ends where the
    // locator starts.
    uint8_t head[kZip64EndSize];
    auto holds = [&](uint64_t at) {
        if (at > locAt - kZip64EndSize || !ReadAt(z->source, at, head, sizeof head)) return false;
        uint64_t size = Get64(head + kZ64Size);
        return Get32(head) == kZip64EndSig && size >= kZip64EndSize - 12 && size <= kZipMaxDirectory &&
               at + 12 + size == locAt;
    };
    // Where the locator says, or, when the archive's offsets count from its
    // own start, just before the locator.
    uint64_t at = declared;
    if (!holds(at)) {
        at = locAt - kZip64EndSize;
        if (at < declared || !holds(at)) return ZIP_ERROR::Damaged;
    }
    z->zip64End.resize(size_t(Get64(head + kZ64Size)) + 12);
    if (!ReadAt(z->source, at, z->zip64End.data(), z->zip64End.size())) return ZIP_ERROR::SourceFailed;
    const uint8_t* r = z->zip64End.data();
    f->disk = Get32(r + kZ64Disk);
    f->cdDisk = Get32(r + kZ64CdDisk);
    f->diskEntries = Get64(r + kZ64DiskEntries);
    f->entries = Get64(r + kZ64Entries);
    f->cdSize = Get64(r + kZ64CdSize);
    f->cdOffset = Get64(r + kZ64CdOffset);
    f->directoryEnd = at;
    f->zip64Base = at - declared;
    return ZIP_ERROR::None;
}

// One central entry at p (avail bytes left of the directory) into *e; its
// length in *used.
ZIP_ERROR ParseCentral(const uint8_t* p, size_t avail, uint64_t base, ZIP_ENTRY* e, size_t* used) {
    if (avail < kCentralSize || Get32(p) != kCentralSig) return ZIP_ERROR::Damaged;
    size_t nameLen = Get16(p + kCenNameLen), extraLen = Get16(p + kCenExtraLen);
    size_t len = kCentralSize + nameLen + extraLen + Get16(p + kCenCommentLen);
    if (len > avail) return ZIP_ERROR::Damaged;
    e->central.assign(p, p + len);
    e->name.assign(reinterpret_cast<const char*>(p + kCentralSize), nameLen);
    e->flags = Get16(p + kCenFlags);
    e->method = Get16(p + kCenMethod);
    e->crc = Get32(p + kCenCrc);
    e->size = Get32(p + kCenUsize);
    e->compressedSize = Get32(p + kCenCsize);
    uint64_t offset = Get32(p + kCenOffset), disk = Get16(p + kCenDisk);
    const uint8_t* extra = p + kCentralSize + nameLen;
    size_t z64 = FindExtra(extra, extraLen, kZip64Tag);
    if (z64 != SIZE_MAX) {
        e->zip64 = kCentralSize + nameLen + z64;
        const uint8_t* q = extra + z64 + 4;
        size_t left = Get16(extra + z64 + 2);
        for (uint64_t* v : {&e->size, &e->compressedSize, &offset}) {
            if (*v != kMax32) continue;
            if (left < 8) return ZIP_ERROR::Damaged;
            *v = Get64(q);
            q += 8;
            left -= 8;
        }
        if (disk == kMax16 && left >= 4) disk = Get32(q);
    }
    if (e->size == kMax32 || e->compressedSize == kMax32 || offset == kMax32) {
        if (z64 == SIZE_MAX) return ZIP_ERROR::Damaged;
    }
    if (disk != 0) return ZIP_ERROR::Split;
    if (e->flags & kFlagMaskedDirectory) return ZIP_ERROR::Encrypted;
    if (offset > UINT64_MAX - base) return ZIP_ERROR::Damaged;
    e->local = base + offset;
    *used = len;
    return ZIP_ERROR::None;
}

// The local header of e read and held against the central entry: the same
// name and method, and the same CRC and sizes unless they follow in a data
// descriptor. Sets e->data, localFlags and localZip64.
ZIP_ERROR CheckLocal(const ZIP_ARCHIVE* z, ZIP_ENTRY* e) {
    uint8_t h[kLocalSize];
    if (e->local > z->directory || z->directory - e->local < kLocalSize) return ZIP_ERROR::Damaged;
    if (!ReadAt(z->source, e->local, h, sizeof h)) return ZIP_ERROR::SourceFailed;
    if (Get32(h) != kLocalSig) return ZIP_ERROR::LocalMismatch;
    size_t nameLen = Get16(h + kLocNameLen), extraLen = Get16(h + kLocExtraLen);
    if (z->directory - e->local - kLocalSize < nameLen + extraLen) return ZIP_ERROR::Overlap;
    std::vector<uint8_t> rest(nameLen + extraLen);
    if (!ReadAt(z->source, e->local + kLocalSize, rest.data(), rest.size())) return ZIP_ERROR::SourceFailed;
    if (nameLen != e->name.size() || !std::equal(e->name.begin(), e->name.end(), rest.begin()))
        return ZIP_ERROR::LocalMismatch;
    if (Get16(h + kLocMethod) != e->method) return ZIP_ERROR::LocalMismatch;
    e->localFlags = Get16(h + kLocFlags);
    e->data = e->local + kLocalSize + nameLen + extraLen;
    uint64_t usize = Get32(h + kLocUsize), csize = Get32(h + kLocCsize);
    size_t z64 = FindExtra(rest.data() + nameLen, extraLen, kZip64Tag);
    e->localZip64 = z64 != SIZE_MAX;
    if (e->localZip64) {
        const uint8_t* q = rest.data() + nameLen + z64 + 4;
        size_t left = Get16(q - 2);
        for (uint64_t* v : {&usize, &csize}) {
            if (*v != kMax32 || left < 8) continue;
            *v = Get64(q);
            q += 8;
            left -= 8;
        }
    }
    if (!(e->localFlags & kFlagDescriptor) &&
        (Get32(h + kLocCrc) != e->crc || usize != e->size || csize != e->compressedSize))
        return ZIP_ERROR::LocalMismatch;
    return ZIP_ERROR::None;
}

// The data descriptor after e's data, before bound: with or without its
// signature, its sizes of four bytes or of eight (ZIP64). The one that
// gives the central entry's CRC and sizes sets e->end.
ZIP_ERROR CheckDescriptor(const ZIP_ARCHIVE* z, ZIP_ENTRY* e, uint64_t bound) {
    uint64_t at = e->data + e->compressedSize;
    uint8_t d[24] = {};
    size_t avail = size_t(std::min<uint64_t>(sizeof d, bound - at));
    if (!ReadAt(z->source, at, d, avail)) return ZIP_ERROR::SourceFailed;
    for (bool wide : {e->localZip64, !e->localZip64}) {
        for (bool sig : {true, false}) {
            size_t skip = sig ? 4 : 0, len = skip + (wide ? 20 : 12);
            if (len > avail || (sig && Get32(d) != kDescriptorSig)) continue;
            const uint8_t* q = d + skip;
            uint64_t csize = wide ? Get64(q + 4) : Get32(q + 4), usize = wide ? Get64(q + 12) : Get32(q + 8);
            if (Get32(q) == e->crc && csize == e->compressedSize && usize == e->size) {
                e->end = at + len;
                return ZIP_ERROR::None;
            }
        }
    }
    return ZIP_ERROR::Descriptor;
}

// Each entry's record inside the members' part of the file and clear of
// the next one in the file's order.
ZIP_ERROR CheckLayout(ZIP_ARCHIVE* z) {
    std::vector<size_t> order(z->entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return z->entries[a].local < z->entries[b].local; });
    for (size_t k = 0; k < order.size(); k++) {
        ZIP_ENTRY& e = z->entries[order[k]];
        z->errorEntry = int64_t(order[k]);
        uint64_t bound = k + 1 < order.size() ? z->entries[order[k + 1]].local : z->directory;
        if (bound <= e.local || e.data > bound || bound - e.data < e.compressedSize) return ZIP_ERROR::Overlap;
        e.end = e.data + e.compressedSize;
        if (e.localFlags & kFlagDescriptor) {
            ZIP_ERROR err = CheckDescriptor(z, &e, bound);
            if (err != ZIP_ERROR::None) return err;
        }
    }
    z->prefix = order.empty() ? z->directory : z->entries[order[0]].local;
    z->errorEntry = -1;
    return ZIP_ERROR::None;
}

ZIP_ERROR Open(ZIP_ARCHIVE* z) {
    uint64_t endAt = 0;
    ZIP_ERROR err = FindEnd(z, &endAt);
    if (err != ZIP_ERROR::None) return err;
    const uint8_t* r = z->end.data();
    END_FIGURES f;
    f.disk = Get16(r + kEndDisk);
    f.cdDisk = Get16(r + kEndCdDisk);
    f.diskEntries = Get16(r + kEndDiskEntries);
    f.entries = Get16(r + kEndEntries);
    f.cdSize = Get32(r + kEndCdSize);
    f.cdOffset = Get32(r + kEndCdOffset);
    f.directoryEnd = endAt;
    // What looks like a ZIP64 locator but leads nowhere is taken for the
    // stub's bytes when the end record sends no reader to it (a stub right
    // before the end record of an archive with no members).
    bool needs64 = f.disk == kMax16 || f.cdDisk == kMax16 || f.diskEntries == kMax16 || f.entries == kMax16 ||
                   f.cdSize == kMax32 || f.cdOffset == kMax32;
    END_FIGURES f64 = f;
    if ((err = ReadZip64End(z, endAt, &f64)) == ZIP_ERROR::None) {
        f = f64;
    } else if (needs64) {
        return err;
    } else {
        z->zip64End.clear();
    }
    if (f.disk != 0 || f.cdDisk != 0 || f.diskEntries != f.entries) return ZIP_ERROR::Split;
    if (f.cdSize > f.directoryEnd) return ZIP_ERROR::Truncated;
    z->directory = f.directoryEnd - f.cdSize;
    z->directorySize = f.cdSize;
    // Where the directory is against where the end record says it is: an
    // old self-extractor counts its offsets from the archive behind its stub.
    if (z->directory < f.cdOffset) return ZIP_ERROR::Truncated;
    z->base = z->directory - f.cdOffset;
    if (f.zip64Base != UINT64_MAX && f.zip64Base != z->base) return ZIP_ERROR::Damaged;
    if (f.cdSize > kZipMaxDirectory) return ZIP_ERROR::TooBig;
    if (f.entries > f.cdSize / kCentralSize) return ZIP_ERROR::Damaged;
    std::vector<uint8_t> dir(size_t(f.cdSize));
    if (!ReadAt(z->source, z->directory, dir.data(), dir.size())) return ZIP_ERROR::SourceFailed;
    if (dir.size() >= 4 && Get32(dir.data()) == kExtraDataSig) return ZIP_ERROR::Encrypted;
    z->entries.resize(size_t(f.entries));
    size_t at = 0;
    for (size_t i = 0; i < z->entries.size(); i++) {
        z->errorEntry = int64_t(i);
        size_t used = 0;
        if ((err = ParseCentral(dir.data() + at, dir.size() - at, z->base, &z->entries[i], &used)) != ZIP_ERROR::None)
            return err;
        at += used;
        if ((err = CheckLocal(z, &z->entries[i])) != ZIP_ERROR::None) return err;
    }
    z->errorEntry = -1;
    if (at != dir.size()) return ZIP_ERROR::Damaged;
    return CheckLayout(z);
}

}  // namespace

ZIP_ERROR zip_open(ZIP_ARCHIVE* z, const ARCHIVE_SOURCE& source, uint64_t length) {
    *z = ZIP_ARCHIVE{};
    z->source = source;
    z->length = length;
    if (!source.read || !source.seek) return ZIP_ERROR::NoSeek;
    ZIP_ERROR err = Open(z);
    if (err != ZIP_ERROR::None) z->entries.clear();
    return err;
}

std::vector<ZIP_LISTED> zip_list(const ZIP_ARCHIVE* z) {
    std::vector<ZIP_LISTED> out;
    out.reserve(z->entries.size());
    for (size_t i = 0; i < z->entries.size(); i++) {
        const ZIP_ENTRY& e = z->entries[i];
        out.push_back({i, e.name, e.method, e.compressedSize, e.size, e.crc, e.flags, e.local});
    }
    return out;
}
