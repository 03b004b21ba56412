// The writing half of the ZIP rewriter: the edits checked and each new
// content measured before the first byte goes out, then the stub, the
// members in the file's order (raw, or with a new header, or compressed
// again), the central directory with each entry's new offset, and the end
// records. The sink is written straight through, never sought.
#include "platform/archive/zipedit.h"

#include <zlib.h>

#include <algorithm>
#include <numeric>
#include <tuple>

#include "platform/archive/zipformat.h"
#include "platform/hash/crc32.h"

using namespace zipformat;

namespace {

// The piece read from a source and handed to the sink at a time.
constexpr size_t kPiece = size_t{64} * 1024;

struct WRITER {
    ZIP_SINK sink;
    uint64_t at = 0;  // bytes written so far: where the next one lands
    std::vector<uint8_t> in, out;
};

ZIP_ERROR Emit(WRITER* w, const void* p, size_t n) {
    if (n == 0) return ZIP_ERROR::None;
    if (w->sink.write(w->sink.self, p, n) != 0) return ZIP_ERROR::SinkFailed;
    w->at += n;
    return ZIP_ERROR::None;
}

// The source's bytes from..to, as they are.
ZIP_ERROR CopyRange(WRITER* w, const ARCHIVE_SOURCE& source, uint64_t from, uint64_t to) {
    while (from < to) {
        size_t n = size_t(std::min<uint64_t>(w->in.size(), to - from));
        if (!ReadAt(source, from, w->in.data(), n)) return ZIP_ERROR::SourceFailed;
        ZIP_ERROR err = Emit(w, w->in.data(), n);
        if (err != ZIP_ERROR::None) return err;
        from += n;
    }
    return ZIP_ERROR::None;
}

// What a new content comes to: its CRC-32 and sizes.
struct CONTENT {
    uint32_t crc = 0;
    uint64_t size = 0, compressedSize = 0;
};

// The zlib level a member's flags ask for (bits 1 and 2: normal, maximum,
// fast, super fast), so that the flags kept still say how it was packed.
int DeflateLevel(uint16_t flags) {
    static constexpr int kLevels[] = {Z_DEFAULT_COMPRESSION, Z_BEST_COMPRESSION, 2, Z_BEST_SPEED};
    return kLevels[(flags >> 1) & 3];
}

// Reads the content from its start in pieces, stored or through raw
// deflate, into *c; the packed bytes go to the sink when emit.
ZIP_ERROR Pack(WRITER* w, const ARCHIVE_SOURCE& content, uint16_t method, uint16_t flags, bool emit, CONTENT* c) {
    *c = CONTENT{};
    if (content.seek(content.self, 0, SEEK_SET) != 0) return ZIP_ERROR::ContentFailed;
    z_stream zs{};
    bool deflating = method == kMethodDeflate;
    if (deflating && deflateInit2(&zs, DeflateLevel(flags), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return ZIP_ERROR::Deflate;
    ZIP_ERROR err = ZIP_ERROR::None;
    for (bool last = false; !last && err == ZIP_ERROR::None;) {
        int64_t got = content.read(content.self, w->in.data(), w->in.size());
        if (got < 0 || uint64_t(got) > w->in.size()) {
            err = ZIP_ERROR::ContentFailed;
            break;
        }
        last = got == 0;
        c->crc = crc32_update(c->crc, w->in.data(), size_t(got));
        c->size += uint64_t(got);
        if (!deflating) {
            c->compressedSize += uint64_t(got);
            if (emit) err = Emit(w, w->in.data(), size_t(got));
            continue;
        }
        zs.next_in = w->in.data();
        zs.avail_in = uInt(got);
        do {
            zs.next_out = w->out.data();
            zs.avail_out = uInt(w->out.size());
            if (deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
                err = ZIP_ERROR::Deflate;
                break;
            }
            size_t made = w->out.size() - zs.avail_out;
            c->compressedSize += made;
            if (emit && (err = Emit(w, w->out.data(), made)) != ZIP_ERROR::None) break;
        } while (zs.avail_out == 0);
    }
    if (deflating) deflateEnd(&zs);
    return err;
}

// The extra field bytes with the field tagged tag put in its place as
// field (removed when field is empty), or appended when there was none.
std::vector<uint8_t> SpliceExtra(const std::vector<uint8_t>& extra, uint16_t tag, const std::vector<uint8_t>& field) {
    size_t at = FindExtra(extra.data(), extra.size(), tag);
    if (at == SIZE_MAX) {
        std::vector<uint8_t> out = extra;
        out.insert(out.end(), field.begin(), field.end());
        return out;
    }
    size_t after = at + 4 + Get16(&extra[at + 2]);
    std::vector<uint8_t> out(extra.begin(), extra.begin() + ptrdiff_t(at));
    out.insert(out.end(), field.begin(), field.end());
    out.insert(out.end(), extra.begin() + ptrdiff_t(after), extra.end());
    return out;
}

// A ZIP64 extra field holding these values, eight bytes each, and the
// disk's four when withDisk.
std::vector<uint8_t> Zip64Field(const std::vector<uint64_t>& values, bool withDisk) {
    std::vector<uint8_t> f(4 + 8 * values.size() + (withDisk ? 4 : 0));
    Put16(f.data(), kZip64Tag);
    Put16(f.data() + 2, uint16_t(f.size() - 4));
    for (size_t i = 0; i < values.size(); i++) Put64(f.data() + 4 + 8 * i, values[i]);
    return f;
}

// A header of fixed part head, name and extra (and comment), their lengths
// set at nameLenAt and the next two fields.
ZIP_ERROR Assemble(std::vector<uint8_t> head, size_t nameLenAt, const std::string& name,
                   const std::vector<uint8_t>& extra, const std::vector<uint8_t>& tail, std::vector<uint8_t>* out) {
    if (name.size() > kMax16 || extra.size() > kMax16) return ZIP_ERROR::BadEdit;
    Put16(&head[nameLenAt], uint16_t(name.size()));
    Put16(&head[nameLenAt + 2], uint16_t(extra.size()));
    *out = std::move(head);
    out->insert(out->end(), name.begin(), name.end());
    out->insert(out->end(), extra.begin(), extra.end());
    out->insert(out->end(), tail.begin(), tail.end());
    return ZIP_ERROR::None;
}

// The local header of e under name, with the new content's CRC and sizes
// when c (the data-descriptor flag then cleared). A new name drops the
// UTF-8 name field, which spoke for the old one.
ZIP_ERROR NewLocal(const ZIP_ARCHIVE* z, const ZIP_ENTRY& e, const std::string& name, const CONTENT* c,
                   std::vector<uint8_t>* out) {
    std::vector<uint8_t> raw(size_t(e.data - e.local));
    if (!ReadAt(z->source, e.local, raw.data(), raw.size())) return ZIP_ERROR::SourceFailed;
    std::vector<uint8_t> head(raw.begin(), raw.begin() + kLocalSize);
    std::vector<uint8_t> extra(raw.begin() + ptrdiff_t(kLocalSize + Get16(&raw[kLocNameLen])), raw.end());
    if (name != e.name) extra = SpliceExtra(extra, kUnicodePathTag, {});
    if (c) {
        Put16(&head[kLocFlags], uint16_t(Get16(&head[kLocFlags]) & ~kFlagDescriptor));
        Put32(&head[kLocCrc], c->crc);
        bool wide = e.localZip64 || c->size >= kMax32 || c->compressedSize >= kMax32;
        Put32(&head[kLocUsize], wide ? kMax32 : uint32_t(c->size));
        Put32(&head[kLocCsize], wide ? kMax32 : uint32_t(c->compressedSize));
        if (wide) {
            extra = SpliceExtra(extra, kZip64Tag, Zip64Field({c->size, c->compressedSize}, false));
            Put16(&head[kLocVersion], std::max(Get16(&head[kLocVersion]), kVersionZip64));
        }
    }
    return Assemble(std::move(head), kLocNameLen, name, extra, {}, out);
}

// The central entry of e under name, its local header now at offset (as
// stored), with the new content when c. The ZIP64 field is written again
// only where a value moves into it; else the offset is set where it was.
ZIP_ERROR NewCentral(const ZIP_ENTRY& e, const std::string& name, const CONTENT* c, uint64_t offset,
                     std::vector<uint8_t>* out) {
    const std::vector<uint8_t>& raw = e.central;
    size_t nameLen = Get16(&raw[kCenNameLen]), extraLen = Get16(&raw[kCenExtraLen]);
    std::vector<uint8_t> head(raw.begin(), raw.begin() + kCentralSize);
    auto extraAt = raw.begin() + ptrdiff_t(kCentralSize + nameLen);
    std::vector<uint8_t> extra(extraAt, extraAt + ptrdiff_t(extraLen)),
        comment(extraAt + ptrdiff_t(extraLen), raw.end());
    if (name != e.name) extra = SpliceExtra(extra, kUnicodePathTag, {});
    bool sizeIn64 = Get32(&head[kCenUsize]) == kMax32, csizeIn64 = Get32(&head[kCenCsize]) == kMax32;
    bool offsetIn64 = Get32(&head[kCenOffset]) == kMax32;
    if (!c && (offsetIn64 || offset < kMax32)) {
        if (!offsetIn64) {
            Put32(&head[kCenOffset], uint32_t(offset));
        } else {
            size_t at = FindExtra(extra.data(), extra.size(), kZip64Tag);
            size_t field = at + 4 + (sizeIn64 ? 8 : 0) + (csizeIn64 ? 8 : 0);
            if (at == SIZE_MAX || field + 8 > extra.size()) return ZIP_ERROR::Damaged;  // zip_open saw it there
            Put64(&extra[field], offset);
        }
        return Assemble(std::move(head), kCenNameLen, name, extra, comment, out);
    }
    uint64_t size = c ? c->size : e.size, csize = c ? c->compressedSize : e.compressedSize;
    if (c) {
        Put16(&head[kCenFlags], uint16_t(Get16(&head[kCenFlags]) & ~kFlagDescriptor));
        Put32(&head[kCenCrc], c->crc);
    }
    std::vector<uint64_t> values;
    bool grew = false;
    for (auto [in64, value, field] :
         {std::make_tuple(sizeIn64, size, kCenUsize), std::make_tuple(csizeIn64, csize, kCenCsize),
          std::make_tuple(offsetIn64, offset, kCenOffset)}) {
        bool wide = in64 || value >= kMax32;
        grew |= wide && !in64;
        if (wide) values.push_back(value);
        Put32(&head[field], wide ? kMax32 : uint32_t(value));
    }
    bool withDisk = Get16(&head[kCenDisk]) == kMax16;
    if (!values.empty() || withDisk || e.zip64 != SIZE_MAX)
        extra = SpliceExtra(extra, kZip64Tag, Zip64Field(values, withDisk));
    if (grew) Put16(&head[kCenVersion], std::max(Get16(&head[kCenVersion]), kVersionZip64));
    return Assemble(std::move(head), kCenNameLen, name, extra, comment, out);
}

// The edits hold: one per entry, a name for each rename, a source that
// seeks for each replacement and a member it can pack again.
ZIP_ERROR CheckEdits(ZIP_ARCHIVE* z, const std::vector<ZIP_EDIT>& edits) {
    if (!edits.empty() && edits.size() != z->entries.size()) return ZIP_ERROR::BadEdit;
    for (size_t i = 0; i < edits.size(); i++) {
        const ZIP_EDIT& d = edits[i];
        const ZIP_ENTRY& e = z->entries[i];
        z->errorEntry = int64_t(i);
        if (d.action == ZIP_ACTION::Rename && (d.name.empty() || d.name.size() > kMax16)) return ZIP_ERROR::BadEdit;
        if (d.action != ZIP_ACTION::Replace) continue;
        if (!d.content.read || !d.content.seek) return ZIP_ERROR::BadEdit;
        if ((e.flags | e.localFlags) & (kFlagEncrypted | kFlagStrong) || e.method == kMethodAes)
            return ZIP_ERROR::Encrypted;
        if (e.method != kMethodStore && e.method != kMethodDeflate) return ZIP_ERROR::Method;
    }
    z->errorEntry = -1;
    return ZIP_ERROR::None;
}

// The ZIP64 end record and its locator, then the end record, for count
// entries in a directory of size bytes at cdAt (as stored).
ZIP_ERROR WriteEnd(WRITER* w, const ZIP_ARCHIVE* z, uint64_t count, uint64_t cdAt, uint64_t size) {
    bool zip64 = !z->zip64End.empty() || count >= kMax16 || size >= kMax32 || cdAt >= kMax32;
    if (zip64) {
        std::vector<uint8_t> r = z->zip64End;
        if (r.empty()) {
            r.assign(kZip64EndSize, 0);
            Put32(r.data(), kZip64EndSig);
            Put64(&r[kZ64Size], kZip64EndSize - 12);
            Put16(&r[kZ64Version - 2], kVersionZip64);
            Put16(&r[kZ64Version], kVersionZip64);
        }
        Put64(&r[kZ64DiskEntries], count);
        Put64(&r[kZ64Entries], count);
        Put64(&r[kZ64CdSize], size);
        Put64(&r[kZ64CdOffset], cdAt);
        uint8_t loc[kZip64LocatorSize] = {};
        Put32(loc, kZip64LocatorSig);
        Put64(loc + kLocatorOffset, w->at - z->base);
        Put32(loc + kLocatorDisks, 1);
        ZIP_ERROR err = Emit(w, r.data(), r.size());
        if (err == ZIP_ERROR::None) err = Emit(w, loc, sizeof loc);
        if (err != ZIP_ERROR::None) return err;
    }
    // Each figure as it fits, or the mark that sends a reader to the ZIP64
    // record where the archive had the mark or the figure no longer fits.
    std::vector<uint8_t> e = z->end;
    auto set16 = [&](size_t at, uint64_t v) {
        Put16(&e[at], (zip64 && Get16(&e[at]) == kMax16) || v >= kMax16 ? kMax16 : uint16_t(v));
    };
    auto set32 = [&](size_t at, uint64_t v) {
        Put32(&e[at], (zip64 && Get32(&e[at]) == kMax32) || v >= kMax32 ? kMax32 : uint32_t(v));
    };
    set16(kEndDiskEntries, count);
    set16(kEndEntries, count);
    set32(kEndCdSize, size);
    set32(kEndCdOffset, cdAt);
    return Emit(w, e.data(), e.size());
}

ZIP_ERROR Write(ZIP_ARCHIVE* z, const std::vector<ZIP_EDIT>& edits, WRITER* w) {
    size_t n = z->entries.size();
    auto action = [&](size_t i) { return edits.empty() ? ZIP_ACTION::Keep : edits[i].action; };
    // Each new content measured and each new local header made first, so
    // that what they refuse is refused before anything is written.
    std::vector<CONTENT> content(n);
    std::vector<std::vector<uint8_t>> local(n);
    for (size_t i = 0; i < n; i++) {
        z->errorEntry = int64_t(i);
        const ZIP_ENTRY& e = z->entries[i];
        ZIP_ERROR err = ZIP_ERROR::None;
        if (action(i) == ZIP_ACTION::Rename) {
            err = NewLocal(z, e, edits[i].name, nullptr, &local[i]);
        } else if (action(i) == ZIP_ACTION::Replace) {
            err = Pack(w, edits[i].content, e.method, e.flags, false, &content[i]);
            if (err == ZIP_ERROR::None) err = NewLocal(z, e, e.name, &content[i], &local[i]);
        }
        if (err != ZIP_ERROR::None) return err;
    }
    z->errorEntry = -1;
    ZIP_ERROR err = CopyRange(w, z->source, 0, z->prefix);
    if (err != ZIP_ERROR::None) return err;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return z->entries[a].local < z->entries[b].local; });
    std::vector<uint64_t> offset(n);
    std::vector<uint8_t> header;
    for (size_t i : order) {
        const ZIP_ENTRY& e = z->entries[i];
        ZIP_ACTION a = action(i);
        if (a == ZIP_ACTION::Drop) continue;
        z->errorEntry = int64_t(i);
        offset[i] = w->at - z->base;
        if (a == ZIP_ACTION::Keep) {
            err = CopyRange(w, z->source, e.local, e.end);
        } else if (a == ZIP_ACTION::Rename) {
            err = Emit(w, local[i].data(), local[i].size());
            if (err == ZIP_ERROR::None) err = CopyRange(w, z->source, e.data, e.end);
        } else {
            err = Emit(w, local[i].data(), local[i].size());
            CONTENT again;
            if (err == ZIP_ERROR::None) err = Pack(w, edits[i].content, e.method, e.flags, true, &again);
            if (err == ZIP_ERROR::None && (again.crc != content[i].crc || again.size != content[i].size ||
                                           again.compressedSize != content[i].compressedSize))
                err = ZIP_ERROR::ContentFailed;
        }
        if (err != ZIP_ERROR::None) return err;
    }
    uint64_t cdAt = w->at, count = 0;
    for (size_t i = 0; i < n; i++) {
        ZIP_ACTION a = action(i);
        if (a == ZIP_ACTION::Drop) continue;
        z->errorEntry = int64_t(i);
        const std::string& name = a == ZIP_ACTION::Rename ? edits[i].name : z->entries[i].name;
        err = NewCentral(z->entries[i], name, a == ZIP_ACTION::Replace ? &content[i] : nullptr, offset[i], &header);
        if (err == ZIP_ERROR::None) err = Emit(w, header.data(), header.size());
        if (err != ZIP_ERROR::None) return err;
        count++;
    }
    z->errorEntry = -1;
    return WriteEnd(w, z, count, cdAt - z->base, w->at - cdAt);
}

}  // namespace

ZIP_ERROR zip_write(ZIP_ARCHIVE* z, const std::vector<ZIP_EDIT>& edits, const ZIP_SINK& sink) {
    if (!sink.write) return ZIP_ERROR::BadEdit;
    ZIP_ERROR err = CheckEdits(z, edits);
    if (err != ZIP_ERROR::None) return err;
    WRITER w;
    w.sink = sink;
    w.in.resize(kPiece);
    w.out.resize(kPiece);
    return Write(z, edits, &w);
}
