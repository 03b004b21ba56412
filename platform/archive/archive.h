// The reader of archives and CD images: ZIP, 7z, CAB (MSZIP, LZX), LHA,
// RAR 4 and 5, tar bare or under gzip, bzip2, xz, zstd or lz4, and ISO 9660
// (with Joliet and Rock Ridge), through libarchive. The caller owns the
// reader and gives it its bytes through a source (a host file, a DOS handle,
// or a member of another archive read through archive_member_source), and
// reads each member as a stream, in pieces. Errors come back as a reason and
// libarchive's own words; the caller says what they mean for the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct archive;

// A format the first bytes of a file show. The compressed streams are named
// by their filter: what they hold (most often a tar) is known once read.
enum class ARCHIVE_FORMAT : uint8_t {
    None,
    Zip,
    SevenZip,
    Cab,
    Lha,
    Rar,
    Rar5,
    Tar,
    Gzip,
    Bzip2,
    Xz,
    Zstd,
    Lz4,
    Iso9660
};

// The bytes of a file's head archive_sniff needs to tell every format: an
// ISO 9660 image says "CD001" at byte 32769, past the 32 KiB it leaves to
// the system. A shorter head tells all the others.
constexpr size_t kArchiveSniffBytes = 32769 + 5;

// The format these first bytes of a file show, by their content alone;
// None for none. Pure over the len bytes given.
ARCHIVE_FORMAT archive_sniff(const uint8_t* head, size_t len);
// The name of an archive or compressed format these first bytes show that
// the reader does not read (ARJ, ACE, ZOO, and the SZDD and KWAJ files of
// the DOS and Windows COMPRESS programs, "SETUP.EX_"), or null. Pure.
const char* archive_sniff_unread(const uint8_t* head, size_t len);
// The format's name as users know it ("ZIP", "7z", "ISO 9660"; "" for None).
const char* archive_format_name(ARCHIVE_FORMAT f);

// Why a read stopped short.
enum class ARCHIVE_ERROR : uint8_t {
    None,
    NotArchive,      // no format the reader knows
    Damaged,         // a header or the data does not hold together
    Truncated,       // the archive ends inside a header or a member
    Encrypted,       // the member (or the archive's headers) is encrypted
    Unsupported,     // a compression method or feature the reader lacks
    MemberTooBig,    // a member ran past ARCHIVE_LIMITS::memberBytes
    ArchiveTooBig,   // the members together ran past ARCHIVE_LIMITS::archiveBytes
    TooManyMembers,  // the archive has more than ARCHIVE_LIMITS::members
    SourceFailed,    // the source's own read or seek failed
    NeedsSeek,       // the format must seek (7z's directory is at its end) and the source cannot
    NoMemory,
    TooMuchMemory,  // the archive needs more memory than ARCHIVE_LIMITS::memory (a decoder's window, a model)
    Misuse,         // a call out of order (a read before a member, after the end)
};
// The reason's name, in lower case for a message ("damaged", "truncated").
const char* archive_error_name(ARCHIVE_ERROR e);

// Where an archive's bytes come from: a table of operations over the
// caller's object. read gives up to n bytes at the current place, 0 at the
// end, -1 on an error. seek (nullptr when the source is a stream) moves as
// lseek does and gives the new place or -1; with it the formats whose
// directory sits at the end (ZIP's, 7z's) read faster and surer.
struct ARCHIVE_SOURCE {
    void* self = nullptr;
    int64_t (*read)(void* self, void* buf, size_t n) = nullptr;
    int64_t (*seek)(void* self, int64_t offset, int whence) = nullptr;
};

// The memory one reader and libarchive under it may hold unless the caller
// says otherwise: a header chooses a decoder's window or model (up to 4 GiB
// for a 7z LZMA dictionary or a PPMd model), and the whole program must stay
// under 64 MiB. It takes in the usual 16 MiB LZMA dictionary of a 7z and
// an 8 MiB RAR 5 window (which libarchive holds twice), not 16 MiB ones
// of RAR 5, nor 32 MiB ones of either; the reader says TooMuchMemory.
constexpr uint64_t kArchiveMemory = uint64_t{32} << 20;

// The most an archive may make the reader do, set by the caller. Each is
// checked as the reader goes; the first one passed ends the read with its
// reason.
struct ARCHIVE_LIMITS {
    uint64_t memberBytes = UINT64_MAX;  // bytes unpacked from one member
    // Bytes unpacked from all members together, with the unread rest of
    // each member a skip unpacks (in a compressed stream or a 7z folder):
    // the reader reads it through at the next member, under both limits.
    uint64_t archiveBytes = UINT64_MAX;
    uint64_t members = UINT64_MAX;  // members of one archive
    // Bytes libarchive and its decoders may hold for this reader at once,
    // and for a reader opened over one of its members, which shares them.
    // A block past it is refused and the read ends with TooMuchMemory; the
    // blocks of libarchive's strings and member headers, which it cannot
    // do without, are counted but never refused, and the read ends after
    // the call that took it past.
    uint64_t memory = kArchiveMemory;
};

// One member, as its header tells it.
struct ARCHIVE_MEMBER {
    std::string path;      // as stored (the archive's own character set)
    std::string pathUtf8;  // libarchive's UTF-8 form of it ("" when it has none)
    int64_t size = -1;     // bytes once unpacked; -1 when the header does not say
    std::string method;    // libarchive's name of the format and method ("ZIP 2.0 (deflation)", "lha -lh5-")
    bool regular = false;  // a regular file (not a folder, link or device)
    bool encrypted = false;
};

struct ARCHIVE_READER;
// Frees libarchive's state, what it gives back counted off the reader's
// memory (and the outer readers'), whether by archive_reader_close or as
// the reader goes out of scope.
struct ARCHIVE_HANDLE_END {
    ARCHIVE_READER* reader = nullptr;
    void operator()(struct archive* a) const;
};

// A reader, the caller's. Fixed in size once open: libarchive's own
// buffers aside, no buffer here grows with a member or the archive.
struct ARCHIVE_READER {
    std::unique_ptr<struct archive, ARCHIVE_HANDLE_END> handle;
    ARCHIVE_SOURCE source;
    ARCHIVE_LIMITS limits;
    std::vector<uint8_t> buffer;                // the source's bytes on their way to libarchive, one fixed size
    std::string filters;                        // the compression around the archive ("gzip"; "" for none)
    uint64_t members = 0;                       // members seen so far
    uint64_t unpacked = 0;                      // bytes read from all members
    uint64_t memberUnpacked = 0;                // bytes read from the current member
    bool inMember = false;                      // a member is open to read
    bool memberEncrypted = false;               // the open member is encrypted
    bool sourceFailed = false;                  // the source's read or seek failed
    uint64_t memoryHeld = 0;                    // bytes libarchive holds for this reader and the readers inside it
    uint64_t memoryPeak = 0;                    // the most memoryHeld has been since the reader opened
    bool memoryRefused = false;                 // a block was refused for the memory limit
    ARCHIVE_READER* outer = nullptr;            // the reader whose member this one reads, which shares its memory
    ARCHIVE_ERROR error = ARCHIVE_ERROR::None;  // sticky: once set, every call fails with it
    std::string message;                        // libarchive's words for it ("" for none)
};

// Opens r over source, with limits: reads the first bytes and settles the
// format. None when open; otherwise the reason (message in r->message).
// The source must outlive the reader.
ARCHIVE_ERROR archive_reader_open(ARCHIVE_READER* r, const ARCHIVE_SOURCE& source, const ARCHIVE_LIMITS& limits);
// The same, reading the archive only as the format its first bytes show
// (archive_sniff): so that an archive stored inside another, near its end,
// is never read in the outer one's place. A compressed stream (Gzip, ...)
// is read as a tar or as a file compressed whole.
ARCHIVE_ERROR archive_reader_open_as(ARCHIVE_READER* r, const ARCHIVE_SOURCE& source, const ARCHIVE_LIMITS& limits,
                                     ARCHIVE_FORMAT expect);
// The next member's header into *m: 1 for a member, 0 at the end of the
// archive, -1 on an error (r->error, r->message). The unread rest of the
// member before is skipped, or read through where skipping it unpacks it
// (see ARCHIVE_LIMITS::archiveBytes).
int archive_reader_next(ARCHIVE_READER* r, ARCHIVE_MEMBER* m);
// Up to n bytes of the current member's data into buf: the count, 0 at
// the member's end, -1 on an error (r->error, r->message).
int64_t archive_reader_read(ARCHIVE_READER* r, void* buf, size_t n);
// The format of the archive open on r, as its reader settled it (a
// self-extracting program's attached archive included); None before open.
ARCHIVE_FORMAT archive_reader_format(ARCHIVE_READER* r);
// Ends the read and frees libarchive's state; r may be opened again.
void archive_reader_close(ARCHIVE_READER* r);
// The memory r may still take before its limit, or that of a reader around
// it: the limit to give a reader opened over r's member through a source
// of the caller's own, which archive_member_source's readers share by
// themselves.
uint64_t archive_reader_memory_left(const ARCHIVE_READER* r);
// The current member's data as a source, to open an archive inside it.
// Valid while r stays on that member; it cannot seek.
ARCHIVE_SOURCE archive_member_source(ARCHIVE_READER* r);
