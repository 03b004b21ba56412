// Archives of every format the reader knows, made at test time from a list
// of members: through bsdtar (ZIP, 7z, tar and its compressed forms, ISO
// 9660), gcab (CAB) and zip (a self-extractor's offsets), and through small
// writers of our own for the formats no free tool writes (RAR 4 and 5, LHA),
// each of those storing its members unpacked. Test-only code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "tests/support/testutil.h"

namespace zwtest {

// A kind of archive and how it packs its members.
enum class ARC_KIND : uint8_t {
    Zip,           // ZIP, deflated (bsdtar)
    ZipStored,     // ZIP, stored (bsdtar)
    SevenZip,      // 7z, LZMA (bsdtar)
    Cab,           // CAB, MSZIP (gcab)
    CabStored,     // CAB, stored (gcab)
    Lha,           // LHA, -lh0-, level 1 headers (our writer)
    Lha0,          // LHA, -lh0-, level 0 headers, the path in the name (our writer)
    Lha2,          // LHA, -lh0-, level 2 headers (our writer)
    Rar4,          // RAR 4, stored (-m0) (our writer)
    Rar5,          // RAR 5, stored (our writer)
    Tar,           // ustar (bsdtar)
    TarGz,         // ustar under gzip (bsdtar)
    TarBz2,        // ustar under bzip2 (bsdtar)
    TarXz,         // ustar under xz (bsdtar)
    TarZstd,       // ustar under zstd (bsdtar)
    TarLz4,        // ustar under lz4 (bsdtar)
    Iso,           // ISO 9660 level 1, neither Joliet nor Rock Ridge: names must be 8.3 upper case (bsdtar)
    IsoJoliet,     // ISO 9660 with Joliet names (bsdtar)
    IsoRockRidge,  // ISO 9660 with Rock Ridge names (bsdtar)
};

// Every kind, in the order above.
const std::vector<ARC_KIND>& AllArcKinds();
// The kind's short name, fit for a test's name ("Zip", "TarGz").
const char* ArcKindName(ARC_KIND kind);
// The name a file of the kind is usually given ("t.zip", "t.tar.gz").
const char* ArcKindFileName(ARC_KIND kind);

// One member to pack: its path with "/" between folders (the folders are
// implied; relative, no "." or ".." parts), and its bytes.
struct ARC_MEMBER {
    std::string path;
    Bytes bytes;
};

// Whether an archive was made. NoTool: a program the kind needs is not
// installed (the reason names it), so the caller skips; Failed: the members
// or a tool's run went wrong.
enum class ARC_STATUS : uint8_t { Made, NoTool, Failed };

struct ARC_MADE {
    ARC_STATUS status = ARC_STATUS::Failed;
    std::string reason;  // why not made ("" when made)
    Bytes bytes;         // the archive, when made
};

// An archive of the kind holding the members. A kind made by a program gets
// its input in a private temporary folder of its own, removed after.
ARC_MADE MakeArchive(ARC_KIND kind, const std::vector<ARC_MEMBER>& members);
// The same, written to a file as well (parents as needed).
ARC_MADE MakeArchiveFile(ARC_KIND kind, const std::vector<ARC_MEMBER>& members, const std::string& path);

// An archive of the outer kind holding the members given and, at innerPath,
// an archive of the inner kind holding innerMembers. Either making's NoTool
// or Failed comes back as it is.
ARC_MADE MakeNested(ARC_KIND outer, std::vector<ARC_MEMBER> members, const std::string& innerPath, ARC_KIND inner,
                    const std::vector<ARC_MEMBER>& innerMembers);

// A self-extractor as DOS installers were built: the program's bytes with an
// archive of the kind appended. For the ZIP kinds zip -A then moves the
// offsets of the central directory by the program's length, as an unpacker
// that finds the archive from the end expects; the other kinds are appended
// as they are. libarchive, given a seek, finds a ZIP behind any program
// and a CAB or LHA archive too (those also as a stream); RAR 4 and 5 only
// from 64 KiB on, at a multiple of 16 bytes; 7z only from 0x27000 on.
ARC_MADE MakeSelfExtractor(const Bytes& program, ARC_KIND kind, const std::vector<ARC_MEMBER>& members);

// A seed of the archive fuzz target: a name that says what it holds, and
// its bytes.
struct ARC_SEED {
    std::string name;
    Bytes bytes;
};
// Small archives for the fuzz target to start from: one of each kind (one
// ISO 9660 for the three, as the smallest is some 50 KiB), two nested in
// another, and three behind a program. A kind whose program is missing is
// left out.
std::vector<ARC_SEED> ArchiveSeeds();

// The writers of our own, pure over the members (no program run). Failed
// for a path they cannot store.
ARC_MADE MakeRar4(const std::vector<ARC_MEMBER>& members);
ARC_MADE MakeRar5(const std::vector<ARC_MEMBER>& members);
ARC_MADE MakeLha(const std::vector<ARC_MEMBER>& members, int level);

// CRC-16 as LHA sums its data and headers (reflected, polynomial A001, from 0).
uint16_t LhaCrc16(const uint8_t* p, size_t n);

// An archive read back whole through the archive reader: its regular
// members (path as libarchive gives it in UTF-8, else as stored, and bytes)
// and its folders, each in the order read, and where the read stopped.
struct ARC_READ {
    ARCHIVE_ERROR error = ARCHIVE_ERROR::None;
    std::string message;  // libarchive's words for the error
    std::string filters;  // the compression around it ("gzip"; "" for none)
    std::vector<ARC_MEMBER> files;
    std::vector<std::string> methods;  // each file's format and method as libarchive names them
    std::vector<std::string> folders;  // without their closing "/"
};
// Reads every member of the archive in bytes, from a source that can seek
// or from one that cannot.
ARC_READ ReadArchiveBack(const Bytes& bytes, bool seekable, ARCHIVE_FORMAT expect = ARCHIVE_FORMAT::None);
// The same over a source the caller gives (a member of another archive).
ARC_READ ReadArchiveBack(const ARCHIVE_SOURCE& source, ARCHIVE_FORMAT expect = ARCHIVE_FORMAT::None);

// Bytes held in memory as a source, with a seek (seekable) or as a stream.
struct MEMORY_SOURCE {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
};
inline MEMORY_SOURCE MemoryOf(const Bytes& b) { return MEMORY_SOURCE{b.data(), b.size(), 0}; }
ARCHIVE_SOURCE MemorySourceOf(MEMORY_SOURCE* m, bool seekable);

// Whether a program of that name is on $PATH.
bool HaveProgram(const std::string& name);

}  // namespace zwtest
