// The reader of archives over libarchive: the formats enabled one by one
// (never all of them, which would link in readers of formats no Windows 9x
// disk holds, and their libraries), the caller's source behind libarchive's
// callbacks, libarchive's errors sorted into reasons, and what libarchive
// and its decoders allocate counted against the reader's memory limit.
#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The piece of the source handed to libarchive at a time.
constexpr size_t kSourceBuffer = size_t{64} * 1024;

bool StartsWith(const uint8_t* p, size_t len, const char* magic, size_t n) {
    return len >= n && std::memcmp(p, magic, n) == 0;
}

// A tar header's checksum holds: the sum of its 512 bytes with the
// checksum's own eight counted as spaces, written in octal. The old tar
// has no magic, so this is what tells it.
bool TarChecksumHolds(const uint8_t* h, size_t len) {
    if (len < 512 || h[0] == 0) return false;
    // The stored sum first, which almost no file that is no tar holds: its
    // eight bytes octal digits between spaces, ended by a NUL or a space.
    uint32_t stored = 0;
    size_t i = 148;
    while (i < 156 && h[i] == ' ') i++;
    size_t digits = 0;
    for (; i < 156 && h[i] >= '0' && h[i] <= '7'; i++, digits++) stored = stored * 8 + uint32_t(h[i] - '0');
    if (digits == 0) return false;
    for (; i < 156; i++)
        if (h[i] != ' ' && h[i] != 0) return false;
    uint32_t sum = 0;
    for (i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? uint32_t{' '} : h[i];
    return stored == sum;
}

// The reader whose call into libarchive runs on this thread, which the
// blocks libarchive and its decoders allocate are counted against (their
// static archives are linked with malloc and its kin renamed to the
// allocators below: platform/archive/count_allocations.sh).
thread_local ARCHIVE_READER* tUnder = nullptr;

// Makes r the reader allocations count against while it lives, and gives
// the one before back after: a reader inside a member calls the outer one.
struct UNDER_READER {
    ARCHIVE_READER* before;
    explicit UNDER_READER(ARCHIVE_READER* r) : before(tUnder) { tUnder = r; }
    ~UNDER_READER() { tUnder = before; }
    UNDER_READER(const UNDER_READER&) = delete;
    UNDER_READER& operator=(const UNDER_READER&) = delete;
};

// Whether n more bytes may be held under the running reader: a refusable
// block is refused when it would take the reader, or a reader around it,
// past its memory limit.
bool MayHold(size_t n, bool refusable) {
    ARCHIVE_READER* r = tUnder;
    if (!r || !refusable) return true;
    for (const ARCHIVE_READER* q = r; q; q = q->outer) {
        if (n > q->limits.memory || q->memoryHeld > q->limits.memory - n) {
            r->memoryRefused = true;
            errno = ENOMEM;
            return false;
        }
    }
    return true;
}

// Counts the block p (nullptr for none) as held under the running reader
// and the readers around it.
void Hold(void* p) {
    if (!p) return;
    size_t n = malloc_usable_size(p);
    for (ARCHIVE_READER* q = tUnder; q; q = q->outer) {
        q->memoryHeld += n;
        q->memoryPeak = std::max(q->memoryPeak, q->memoryHeld);
    }
}

// Counts the block p as given back.
void Release(void* p) {
    if (!p) return;
    size_t n = malloc_usable_size(p);
    for (ARCHIVE_READER* q = tUnder; q; q = q->outer) q->memoryHeld -= std::min<uint64_t>(n, q->memoryHeld);
}

// Whether the memory held for r, or for a reader around it, is past its
// limit, or a block was refused for it.
bool PastMemory(const ARCHIVE_READER* r) {
    if (r->memoryRefused) return true;
    for (const ARCHIVE_READER* q = r; q; q = q->outer)
        if (q->memoryHeld > q->limits.memory) return true;
    return false;
}

// The allocators libarchive, liblzma and libzstd call in place of malloc
// and its kin. Sizes are the C library's own (malloc_usable_size), so that
// a free counts back what its allocation counted.
void* Allocate(size_t n, bool refusable) {
    if (!MayHold(n, refusable)) return nullptr;
    void* p = std::malloc(n);  // NOLINT(cppcoreguidelines-no-malloc): libarchive frees it with free
    Hold(p);
    return p;
}

void* AllocateZeroed(size_t count, size_t size, bool refusable) {
    if (size && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!MayHold(count * size, refusable)) return nullptr;
    // None of nothing is one byte, as the C library gives it: a block to free.
    if (count == 0 || size == 0) count = size = 1;
    void* p = std::calloc(count, size);  // NOLINT(cppcoreguidelines-no-malloc): as above
    Hold(p);
    return p;
}

void* Reallocate(void* p, size_t n, bool refusable) {
    size_t before = p ? malloc_usable_size(p) : 0;
    if (n > before && !MayHold(n - before, refusable)) return nullptr;
    Release(p);
    // realloc(p, 0) frees p, as the C library's does.
    if (n == 0) {
        std::free(p);  // NOLINT(cppcoreguidelines-no-malloc): as above
        return nullptr;
    }
    void* q = std::realloc(p, n);  // NOLINT(cppcoreguidelines-no-malloc): as above
    // A failure leaves p as it was.
    if (!q) {
        Hold(p);
        return nullptr;
    }
    Hold(q);
    return q;
}

constexpr const char* kTooMuchMemory = "the archive needs more memory than allowed";

void SetError(ARCHIVE_READER* r, ARCHIVE_ERROR e, const std::string& message) {
    r->error = e;
    r->message = message;
}

// The reason for libarchive's last error on r, from its errno and words:
// libarchive has no codes finer than "the format is wrong". A failed read
// of a member its header calls encrypted is the encryption, whatever the
// words (a missing passphrase, a wrong one).
ARCHIVE_ERROR Classify(ARCHIVE_READER* r, bool opening) {
    struct archive* a = r->handle.get();
    const char* s = archive_error_string(a);
    std::string text = s ? s : "";
    auto has = [&](const char* w) { return text.find(w) != std::string::npos; };
    // zstd refuses a window past its own bound (128 MiB) in these words.
    if (PastMemory(r) || has("too much memory")) return ARCHIVE_ERROR::TooMuchMemory;
    if (r->sourceFailed) return ARCHIVE_ERROR::SourceFailed;
    if (archive_errno(a) == ENOMEM) return ARCHIVE_ERROR::NoMemory;
    if (opening && has("Unrecognized archive format")) return ARCHIVE_ERROR::NotArchive;
    if (has("does not support seeking")) return ARCHIVE_ERROR::NeedsSeek;
    if (r->memberEncrypted || has("ncrypt") || has("assphrase") || has("Decryption")) return ARCHIVE_ERROR::Encrypted;
    if (has("runcat") || has("remature") || has("nexpected end") || has("nexpected EOF"))
        return ARCHIVE_ERROR::Truncated;
    if (has("nsupported") || has("not supported") || has("Unknown compression")) return ARCHIVE_ERROR::Unsupported;
    return ARCHIVE_ERROR::Damaged;
}

// Sets r's error from libarchive's last one; opening, while the format is
// settled.
void Fail(ARCHIVE_READER* r, bool opening) {
    ARCHIVE_ERROR e = Classify(r, opening);
    // libarchive gives no words for some of its failures: the reason's name
    // stands in, so that an error never comes back without a message. Its
    // words for memory refused would say the machine ran out.
    const char* s = archive_error_string(r->handle.get());
    if (e == ARCHIVE_ERROR::TooMuchMemory) s = kTooMuchMemory;
    SetError(r, e, s && *s ? s : archive_error_name(e));
    r->inMember = false;
}

la_ssize_t SourceRead(struct archive* a, void* self, const void** out) {
    auto* r = static_cast<ARCHIVE_READER*>(self);
    int64_t got = r->source.read(r->source.self, r->buffer.data(), r->buffer.size());
    if (got < 0 || uint64_t(got) > r->buffer.size()) {
        r->sourceFailed = true;
        archive_set_error(a, EIO, "the archive's source could not be read");
        return -1;
    }
    *out = r->buffer.data();
    return la_ssize_t(got);
}

la_int64_t SourceSeek(struct archive* a, void* self, la_int64_t offset, int whence) {
    auto* r = static_cast<ARCHIVE_READER*>(self);
    int64_t at = r->source.seek(r->source.self, offset, whence);
    if (at < 0) {
        r->sourceFailed = true;
        archive_set_error(a, EIO, "the archive's source could not be positioned");
        return ARCHIVE_FATAL;
    }
    return at;
}

int64_t MemberSourceRead(void* self, void* buf, size_t n) {
    return archive_reader_read(static_cast<ARCHIVE_READER*>(self), buf, n);
}

// The formats and filters the reader knows, each enabled by name; with
// expect, only that format (a compressed stream: tar or a file compressed
// whole, under any filter). A reader left to bid among all of them may take
// an archive stored near the end of another (a ZIP's end record behind the
// last member of an LHA or RAR archive) for the whole, and never show the
// outer one's other members: what the first bytes show is what is read.
bool EnableFormats(struct archive* a, ARCHIVE_FORMAT expect) {
    using ENABLE = int (*)(struct archive*);
    const ENABLE filters[] = {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                              archive_read_support_filter_xz, archive_read_support_filter_zstd,
                              archive_read_support_filter_lz4};
    const struct {
        ARCHIVE_FORMAT format;
        ENABLE enable;
    } formats[] = {
        {ARCHIVE_FORMAT::Zip, archive_read_support_format_zip},
        {ARCHIVE_FORMAT::SevenZip, archive_read_support_format_7zip},
        {ARCHIVE_FORMAT::Cab, archive_read_support_format_cab},
        {ARCHIVE_FORMAT::Lha, archive_read_support_format_lha},
        {ARCHIVE_FORMAT::Rar, archive_read_support_format_rar},
        {ARCHIVE_FORMAT::Rar5, archive_read_support_format_rar5},
        {ARCHIVE_FORMAT::Tar, archive_read_support_format_tar},
        {ARCHIVE_FORMAT::Iso9660, archive_read_support_format_iso9660},
    };
    const bool stream = expect == ARCHIVE_FORMAT::Gzip || expect == ARCHIVE_FORMAT::Bzip2 ||
                        expect == ARCHIVE_FORMAT::Xz || expect == ARCHIVE_FORMAT::Zstd || expect == ARCHIVE_FORMAT::Lz4;
    // A filter that runs an outside program in place of its own code
    // answers ARCHIVE_WARN: that is not allowed here.
    for (const auto& f : formats) {
        const bool wanted =
            expect == ARCHIVE_FORMAT::None || f.format == expect || (stream && f.format == ARCHIVE_FORMAT::Tar);
        if (wanted && f.enable(a) != ARCHIVE_OK) return false;
    }
    if (expect == ARCHIVE_FORMAT::None || stream) {
        for (ENABLE f : filters)
            if (f(a) != ARCHIVE_OK) return false;
        if (archive_read_support_format_raw(a) != ARCHIVE_OK) return false;
    }
    return true;
}

// Whether libarchive, skipping the unread rest of r's member, would unpack
// it: a member of a compressed stream (a tar.gz), or of 7z's solid folders.
// A few kilobytes there can unpack to terabytes, which a skip would spend
// its time on uncounted; elsewhere a skip passes over the packed bytes.
bool SkipUnpacks(ARCHIVE_READER* r) {
    if (!r->filters.empty()) return true;
    return (archive_format(r->handle.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP;
}

// Ends r's read with TooMuchMemory when the call just made left it past its
// memory; true when it did.
bool StopPastMemory(ARCHIVE_READER* r) {
    if (!PastMemory(r)) return false;
    SetError(r, ARCHIVE_ERROR::TooMuchMemory, kTooMuchMemory);
    r->inMember = false;
    return true;
}

}  // namespace

// The allocators the renamed static archives call (count_allocations.sh):
// the _kept ones serve libarchive's string and entry code, which ends the
// program when an allocation fails, and so count without refusing.
extern "C" {
void* zw_archive_malloc(size_t n) { return Allocate(n, true); }
void* zw_archive_calloc(size_t count, size_t size) { return AllocateZeroed(count, size, true); }
void* zw_archive_realloc(void* p, size_t n) { return Reallocate(p, n, true); }
void* zw_archive_malloc_kept(size_t n) { return Allocate(n, false); }
void* zw_archive_calloc_kept(size_t count, size_t size) { return AllocateZeroed(count, size, false); }
void* zw_archive_realloc_kept(void* p, size_t n) { return Reallocate(p, n, false); }
void zw_archive_free(void* p) {
    Release(p);
    std::free(p);  // NOLINT(cppcoreguidelines-no-malloc): libarchive's blocks
}
char* zw_archive_strdup(const char* s) {
    size_t n = std::strlen(s) + 1;
    auto* p = static_cast<char*>(Allocate(n, false));
    if (p) std::memcpy(p, s, n);
    return p;
}
}

void ARCHIVE_HANDLE_END::operator()(struct archive* a) const {
    UNDER_READER under(reader);
    archive_read_free(a);
}

ARCHIVE_FORMAT archive_sniff(const uint8_t* h, size_t len) {
    if (StartsWith(h, len, "PK\3\4", 4) || StartsWith(h, len, "PK\5\6", 4) || StartsWith(h, len, "PK00PK\3\4", 8))
        return ARCHIVE_FORMAT::Zip;
    if (StartsWith(h, len, "7z\xBC\xAF\x27\x1C", 6)) return ARCHIVE_FORMAT::SevenZip;
    if (StartsWith(h, len, "MSCF\0\0\0\0", 8)) return ARCHIVE_FORMAT::Cab;
    if (StartsWith(h, len, "Rar!\x1A\x07\x01\x00", 8)) return ARCHIVE_FORMAT::Rar5;
    if (StartsWith(h, len, "Rar!\x1A\x07\x00", 7)) return ARCHIVE_FORMAT::Rar;
    // LHA: the method "-lh5-" (or "-lzs-", "-lhd-") at byte 2, after the
    // header's size and checksum.
    if (len >= 7 && h[2] == '-' && h[3] == 'l' && (h[4] == 'h' || h[4] == 'z') && h[6] == '-')
        return ARCHIVE_FORMAT::Lha;
    if (StartsWith(h, len, "\x1F\x8B", 2)) return ARCHIVE_FORMAT::Gzip;
    if (StartsWith(h, len, "BZh", 3) && len >= 4 && h[3] >= '1' && h[3] <= '9') return ARCHIVE_FORMAT::Bzip2;
    if (StartsWith(h, len,
                   "\xFD"
                   "7zXZ\0",
                   6))
        return ARCHIVE_FORMAT::Xz;
    if (StartsWith(h, len, "\x28\xB5\x2F\xFD", 4)) return ARCHIVE_FORMAT::Zstd;
    if (StartsWith(h, len, "\x04\x22\x4D\x18", 4)) return ARCHIVE_FORMAT::Lz4;
    if (len >= 512 && (std::memcmp(h + 257, "ustar", 5) == 0 || TarChecksumHolds(h, len))) return ARCHIVE_FORMAT::Tar;
    if (len >= kArchiveSniffBytes && std::memcmp(h + 32769, "CD001", 5) == 0) return ARCHIVE_FORMAT::Iso9660;
    return ARCHIVE_FORMAT::None;
}

const char* archive_sniff_unread(const uint8_t* h, size_t len) {
    // ARJ: the header id 60 EA and a basic header of at most 2600 bytes.
    if (len >= 4 && h[0] == 0x60 && h[1] == 0xEA && (h[2] | (h[3] << 8)) <= 2600) return "ARJ";
    if (len >= 14 && std::memcmp(h + 7, "**ACE**", 7) == 0) return "ACE";
    if (len >= 24 && h[20] == 0xDC && h[21] == 0xA7 && h[22] == 0xC4 && h[23] == 0xFD) return "ZOO";
    if (StartsWith(h, len, "SZDD\x88\xF0\x27\x33", 8)) return "SZDD";
    if (StartsWith(h, len, "KWAJ\x88\xF0\x27\xD1", 8)) return "KWAJ";
    return nullptr;
}

const char* archive_format_name(ARCHIVE_FORMAT f) {
    switch (f) {
    case ARCHIVE_FORMAT::None: return "";
    case ARCHIVE_FORMAT::Zip: return "ZIP";
    case ARCHIVE_FORMAT::SevenZip: return "7z";
    case ARCHIVE_FORMAT::Cab: return "CAB";
    case ARCHIVE_FORMAT::Lha: return "LHA";
    case ARCHIVE_FORMAT::Rar: return "RAR";
    case ARCHIVE_FORMAT::Rar5: return "RAR5";
    case ARCHIVE_FORMAT::Tar: return "tar";
    case ARCHIVE_FORMAT::Gzip: return "gzip";
    case ARCHIVE_FORMAT::Bzip2: return "bzip2";
    case ARCHIVE_FORMAT::Xz: return "xz";
    case ARCHIVE_FORMAT::Zstd: return "zstd";
    case ARCHIVE_FORMAT::Lz4: return "lz4";
    case ARCHIVE_FORMAT::Iso9660: return "ISO 9660";
    }
    return "";
}

const char* archive_error_name(ARCHIVE_ERROR e) {
    switch (e) {
    case ARCHIVE_ERROR::None: return "none";
    case ARCHIVE_ERROR::NotArchive: return "not an archive";
    case ARCHIVE_ERROR::Damaged: return "damaged";
    case ARCHIVE_ERROR::Truncated: return "truncated";
    case ARCHIVE_ERROR::Encrypted: return "encrypted";
    case ARCHIVE_ERROR::Unsupported: return "unsupported method";
    case ARCHIVE_ERROR::MemberTooBig: return "member too big";
    case ARCHIVE_ERROR::ArchiveTooBig: return "archive too big";
    case ARCHIVE_ERROR::TooManyMembers: return "too many members";
    case ARCHIVE_ERROR::SourceFailed: return "source failed";
    case ARCHIVE_ERROR::NeedsSeek: return "needs a seekable source";
    case ARCHIVE_ERROR::NoMemory: return "out of memory";
    case ARCHIVE_ERROR::TooMuchMemory: return "too much memory";
    case ARCHIVE_ERROR::Misuse: return "misuse";
    }
    return "";
}

ARCHIVE_ERROR archive_reader_open(ARCHIVE_READER* r, const ARCHIVE_SOURCE& source, const ARCHIVE_LIMITS& limits) {
    return archive_reader_open_as(r, source, limits, ARCHIVE_FORMAT::None);
}

ARCHIVE_ERROR archive_reader_open_as(ARCHIVE_READER* r, const ARCHIVE_SOURCE& source, const ARCHIVE_LIMITS& limits,
                                     ARCHIVE_FORMAT expect) {
    archive_reader_close(r);
    r->source = source;
    r->limits = limits;
    // A reader over another's member shares the other's memory.
    if (source.read == MemberSourceRead) r->outer = static_cast<ARCHIVE_READER*>(source.self);
    UNDER_READER under(r);
    r->handle.get_deleter().reader = r;
    if (!source.read) {
        SetError(r, ARCHIVE_ERROR::Misuse, "the source has no read");
        return r->error;
    }
    r->handle.reset(archive_read_new());
    if (!r->handle) {
        if (PastMemory(r))
            SetError(r, ARCHIVE_ERROR::TooMuchMemory, kTooMuchMemory);
        else
            SetError(r, ARCHIVE_ERROR::NoMemory, "");
        return r->error;
    }
    struct archive* a = r->handle.get();
    if (!EnableFormats(a, expect)) {
        Fail(r, false);
        return r->error;
    }
    r->buffer.assign(kSourceBuffer, 0);
    archive_read_set_read_callback(a, SourceRead);
    if (source.seek) archive_read_set_seek_callback(a, SourceSeek);
    archive_read_set_callback_data(a, r);
    if (archive_read_open1(a) != ARCHIVE_OK) {
        Fail(r, true);
        return r->error;
    }
    // The filters from the outside in; the last is the bare stream ("none").
    int count = archive_filter_count(a);
    for (int i = 0; i + 1 < count; i++) {
        const char* name = archive_filter_name(a, i);
        if (!r->filters.empty()) r->filters += ' ';
        r->filters += name ? name : "?";
    }
    if (StopPastMemory(r)) return r->error;
    return ARCHIVE_ERROR::None;
}

int archive_reader_next(ARCHIVE_READER* r, ARCHIVE_MEMBER* m) {
    if (r->error != ARCHIVE_ERROR::None) return -1;
    if (!r->handle) {
        SetError(r, ARCHIVE_ERROR::Misuse, "the reader is not open");
        return -1;
    }
    // The rest of a member that a skip would unpack is read here instead,
    // so that the limits count it. An encrypted one is left to libarchive,
    // which passes over it where it can.
    if (r->inMember && !r->memberEncrypted && SkipUnpacks(r)) {
        std::array<uint8_t, 16384> rest{};
        int64_t got = 0;
        while ((got = archive_reader_read(r, rest.data(), rest.size())) > 0) {}
        if (got < 0) return -1;
    }
    UNDER_READER under(r);
    struct archive* a = r->handle.get();
    struct archive_entry* e = nullptr;
    r->inMember = r->memberEncrypted = false;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return 0;
    // A warning (a name not in UTF-8, an odd field) still gives a member.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        Fail(r, false);
        return -1;
    }
    // A file compressed whole (a bare .gz) is read as one member. Without a
    // filter the raw format takes whatever no other one would: an archive
    // its own format refused, which is no archive to read.
    if (r->members == 0 && (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW &&
        archive_filter_count(a) <= 1) {
        SetError(r, ARCHIVE_ERROR::NotArchive, "no format the reader knows holds these bytes");
        return -1;
    }
    if (++r->members > r->limits.members) {
        SetError(r, ARCHIVE_ERROR::TooManyMembers, "the archive has more members than allowed");
        return -1;
    }
    const char* path = archive_entry_pathname(e);
    const char* utf8 = archive_entry_pathname_utf8(e);
    const char* method = archive_format_name(a);
    m->path = path ? path : "";
    m->pathUtf8 = utf8 ? utf8 : "";
    m->size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    m->method = method ? method : "";
    m->regular = archive_entry_filetype(e) == AE_IFREG;
    m->encrypted = archive_entry_is_encrypted(e) != 0;
    r->memberUnpacked = 0;
    r->memberEncrypted = m->encrypted;
    r->inMember = true;
    if (StopPastMemory(r)) return -1;
    return 1;
}

int64_t archive_reader_read(ARCHIVE_READER* r, void* buf, size_t n) {
    if (r->error != ARCHIVE_ERROR::None) return -1;
    if (!r->handle || !r->inMember) {
        SetError(r, ARCHIVE_ERROR::Misuse, "no member is open to read");
        return -1;
    }
    // Asked for no more than one byte past the tighter limit, so that
    // passing it unpacks little beyond.
    uint64_t room = std::min(r->limits.memberBytes - r->memberUnpacked, r->limits.archiveBytes - r->unpacked);
    if (room < n) n = size_t(room) + 1;
    UNDER_READER under(r);
    la_ssize_t got = archive_read_data(r->handle.get(), buf, n);
    if (got < 0) {
        Fail(r, false);
        return -1;
    }
    if (StopPastMemory(r)) return -1;
    r->memberUnpacked += uint64_t(got);
    r->unpacked += uint64_t(got);
    if (r->memberUnpacked > r->limits.memberBytes) {
        SetError(r, ARCHIVE_ERROR::MemberTooBig, "a member unpacks to more bytes than allowed");
        return -1;
    }
    if (r->unpacked > r->limits.archiveBytes) {
        SetError(r, ARCHIVE_ERROR::ArchiveTooBig, "the archive unpacks to more bytes than allowed");
        return -1;
    }
    return got;
}

ARCHIVE_FORMAT archive_reader_format(ARCHIVE_READER* r) {
    if (!r->handle) return ARCHIVE_FORMAT::None;
    switch (archive_format(r->handle.get()) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP: return ARCHIVE_FORMAT::Zip;
    case ARCHIVE_FORMAT_7ZIP: return ARCHIVE_FORMAT::SevenZip;
    case ARCHIVE_FORMAT_CAB: return ARCHIVE_FORMAT::Cab;
    case ARCHIVE_FORMAT_LHA: return ARCHIVE_FORMAT::Lha;
    case ARCHIVE_FORMAT_RAR: return ARCHIVE_FORMAT::Rar;
    case ARCHIVE_FORMAT_RAR_V5: return ARCHIVE_FORMAT::Rar5;
    case ARCHIVE_FORMAT_TAR: return ARCHIVE_FORMAT::Tar;
    case ARCHIVE_FORMAT_ISO9660: return ARCHIVE_FORMAT::Iso9660;
    case ARCHIVE_FORMAT_RAW:
        // A file compressed whole: named by its compression.
        switch (archive_filter_code(r->handle.get(), 0)) {
        case ARCHIVE_FILTER_GZIP: return ARCHIVE_FORMAT::Gzip;
        case ARCHIVE_FILTER_BZIP2: return ARCHIVE_FORMAT::Bzip2;
        case ARCHIVE_FILTER_XZ: return ARCHIVE_FORMAT::Xz;
        case ARCHIVE_FILTER_ZSTD: return ARCHIVE_FORMAT::Zstd;
        case ARCHIVE_FILTER_LZ4: return ARCHIVE_FORMAT::Lz4;
        default: return ARCHIVE_FORMAT::None;
        }
    default: return ARCHIVE_FORMAT::None;
    }
}

void archive_reader_close(ARCHIVE_READER* r) {
    r->handle.reset();
    r->memoryHeld = r->memoryPeak = 0;
    r->memoryRefused = false;
    r->outer = nullptr;
    r->buffer.clear();
    r->buffer.shrink_to_fit();
    r->filters.clear();
    r->members = r->unpacked = r->memberUnpacked = 0;
    r->inMember = r->memberEncrypted = r->sourceFailed = false;
    r->error = ARCHIVE_ERROR::None;
    r->message.clear();
}

uint64_t archive_reader_memory_left(const ARCHIVE_READER* r) {
    uint64_t left = UINT64_MAX;
    for (const ARCHIVE_READER* q = r; q; q = q->outer)
        left = std::min(left, q->limits.memory - std::min(q->limits.memory, q->memoryHeld));
    return left;
}

ARCHIVE_SOURCE archive_member_source(ARCHIVE_READER* r) {
    ARCHIVE_SOURCE s;
    s.self = r;
    s.read = MemberSourceRead;
    return s;
}
