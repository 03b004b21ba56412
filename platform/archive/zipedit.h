// The rewriter of ZIP archives: reads an archive's end record, central
// directory and local headers from a seekable source, checks that they hold
// together, and writes the archive again through a sink with members kept,
// dropped, renamed or given new content. Untouched members go across raw,
// byte for byte; only where each now starts changes. Pure over the caller's
// source and sink: the caller makes the temporary file, flushes and renames
// it, and discards it on any error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive/archive.h"

// Why an archive was refused or a write stopped. Every refusal that the
// archive itself or the edits cause comes from zip_open or before the first
// byte zip_write writes; only the sink, the replacement's source and zlib
// can fail part way.
enum class ZIP_ERROR : uint8_t {
    None,
    NoSeek,         // the source cannot seek
    SourceFailed,   // the source's read or seek failed, or gave less than its length
    NoEnd,          // no end-of-central-directory record in the last 64 KiB + 22 bytes
    Truncated,      // the directory the end record tells of starts before the file (its head cut off)
    Damaged,        // counts, sizes or offsets that do not hold together
    Overlap,        // two members share bytes, or one runs into the central directory
    LocalMismatch,  // a local header disagrees with its central entry (name, method, sizes)
    Descriptor,     // a member's data descriptor is missing or disagrees with its entry
    Split,          // a split or spanned archive (more than one disk)
    Encrypted,      // the central directory is encrypted, or a member to be replaced is
    Method,         // a member to be replaced is compressed with neither store nor deflate
    TooBig,         // the central directory is larger than kZipMaxDirectory
    BadEdit,        // an edit list of the wrong length, a new name empty or too long, no content
    ContentFailed,  // the new content's source failed, or gave other bytes the second time
    SinkFailed,     // the sink's write failed
    Deflate,        // zlib failed (out of memory)
};
// The reason's name, in lower case for a message ("damaged", "overlap").
const char* zip_error_name(ZIP_ERROR e);

// The largest central directory read: it is held in memory while the
// archive is open.
constexpr uint64_t kZipMaxDirectory = uint64_t{64} << 20;

// Where the written bytes go: write takes all n bytes and gives 0, or -1
// when it could not. Never sought: a pipe or an append-only file will do.
struct ZIP_SINK {
    void* self = nullptr;
    int (*write)(void* self, const void* buf, size_t n) = nullptr;
};

// One member as the central directory tells it, its layout checked
// against its local header. Offsets are positions in the file.
struct ZIP_ENTRY {
    std::vector<uint8_t> central;  // the central entry's bytes as stored (header, name, extra, comment)
    std::string name;              // the stored name
    uint16_t method = 0;
    uint16_t flags = 0;  // the central entry's general-purpose flags
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t local = 0;       // where its local header starts
    uint64_t data = 0;        // where its compressed bytes start
    uint64_t end = 0;         // where its record ends (after the data descriptor, if any)
    uint16_t localFlags = 0;  // the local header's flags
    bool localZip64 = false;  // the local header has a ZIP64 extra field
    size_t zip64 = SIZE_MAX;  // where the ZIP64 extra field starts in central (SIZE_MAX for none)
};

// An open archive, the caller's: what zip_open read, and the source it
// reads the members from when writing. The source must outlive it.
struct ZIP_ARCHIVE {
    ARCHIVE_SOURCE source;
    uint64_t length = 0;
    std::vector<ZIP_ENTRY> entries;  // in central-directory order
    uint64_t prefix = 0;             // bytes before the first local header (a self-extractor's stub), kept as they are
    uint64_t base = 0;       // what the stored offsets count from: 0, or the stub's length in an old self-extractor
    uint64_t directory = 0;  // where the central directory starts
    uint64_t directorySize = 0;
    std::vector<uint8_t> zip64End;  // the ZIP64 end record as stored (empty for none)
    std::vector<uint8_t> end;       // the end record as stored, with the archive comment
    int64_t errorEntry = -1;        // the entry a refusal is about (-1 for the archive as a whole)
};

// Reads and checks the archive of length bytes in source (which must seek)
// into *z. None when every entry holds together; else the reason, with the
// entry in z->errorEntry.
ZIP_ERROR zip_open(ZIP_ARCHIVE* z, const ARCHIVE_SOURCE& source, uint64_t length);

// One member, as zip_list gives it.
struct ZIP_LISTED {
    size_t index = 0;  // its place in the central directory: the edit's index
    std::string name;  // as stored (the archive's own character set)
    uint16_t method = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t flags = 0;
    uint64_t local = 0;  // where its local header starts in the file
};

// The members of an open archive in central-directory order (the order
// of the edits' indexes). libarchive, reading a ZIP it can seek, gives them
// in the order of their local headers in the file: sorted by local.
std::vector<ZIP_LISTED> zip_list(const ZIP_ARCHIVE* z);

enum class ZIP_ACTION : uint8_t {
    Keep,     // copied raw
    Drop,     // left out
    Rename,   // the same bytes under name (the UTF-8 name field, which spoke for the old one, dropped)
    Replace,  // content compressed again with the member's own method (store or deflate)
};

// What becomes of one member. A replaced member gets its new CRC-32 and
// sizes and keeps its name, times, extra fields (the ZIP64 one updated or
// added as its sizes need), comment, attributes and versions; its flags
// too, but for the data-descriptor bit, which is cleared: its sizes are
// known before its local header, so no descriptor follows its data. The
// content is read twice from its start (seek needed), in pieces: once for
// the CRC and sizes, once to write it.
struct ZIP_EDIT {
    ZIP_ACTION action = ZIP_ACTION::Keep;
    // Rename: the new stored name, in the archive's character set (UTF-8
    // when the member's flag bit 11 is set).
    std::string name;
    ARCHIVE_SOURCE content;  // Replace: the new uncompressed bytes
};

// Writes the archive z again through sink with one edit per entry (in
// central-directory order; none at all keeps every member): the stub, the
// members in the order of the file, the central directory in its own
// order, the ZIP64 end records when the archive had them or its sizes now
// need them, and the end record with the comment. Bytes between records
// that belong to none (a gap between two members) are left out. Every
// refusal of the edits, and every failure to read a new content the first
// time, comes before the first byte is written. Memory stays bounded: two
// fixed buffers of 64 KiB and zlib's state, beside the central directory
// z already holds and the new local headers of the members renamed or
// replaced (each at most 128 KiB). None when all of it was written.
ZIP_ERROR zip_write(ZIP_ARCHIVE* z, const std::vector<ZIP_EDIT>& edits, const ZIP_SINK& sink);
