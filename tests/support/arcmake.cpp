#include "tests/support/arcmake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/hash/crc32.h"
#include "tests/support/pe_builder.h"

namespace zwtest {

namespace {

struct KIND_INFO {
    ARC_KIND kind;
    const char* name;
    const char* fileName;
};

constexpr std::array<KIND_INFO, 19> kKinds = {{
    {ARC_KIND::Zip, "Zip", "t.zip"},
    {ARC_KIND::ZipStored, "ZipStored", "s.zip"},
    {ARC_KIND::SevenZip, "SevenZip", "t.7z"},
    {ARC_KIND::Cab, "Cab", "t.cab"},
    {ARC_KIND::CabStored, "CabStored", "s.cab"},
    {ARC_KIND::Lha, "Lha", "t.lzh"},
    {ARC_KIND::Lha0, "Lha0", "l0.lzh"},
    {ARC_KIND::Lha2, "Lha2", "l2.lzh"},
    {ARC_KIND::Rar4, "Rar4", "t.rar"},
    {ARC_KIND::Rar5, "Rar5", "t5.rar"},
    {ARC_KIND::Tar, "Tar", "t.tar"},
    {ARC_KIND::TarGz, "TarGz", "t.tar.gz"},
    {ARC_KIND::TarBz2, "TarBz2", "t.tar.bz2"},
    {ARC_KIND::TarXz, "TarXz", "t.tar.xz"},
    {ARC_KIND::TarZstd, "TarZstd", "t.tar.zst"},
    {ARC_KIND::TarLz4, "TarLz4", "t.tar.lz4"},
    {ARC_KIND::Iso, "Iso", "t.iso"},
    {ARC_KIND::IsoJoliet, "IsoJoliet", "j.iso"},
    {ARC_KIND::IsoRockRidge, "IsoRockRidge", "r.iso"},
}};

const KIND_INFO& InfoOf(ARC_KIND kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k;
    return kKinds[0];
}

ARC_MADE Failed(const std::string& why) { return {ARC_STATUS::Failed, why, {}}; }

ARC_MADE Made(Bytes bytes) { return {ARC_STATUS::Made, "", std::move(bytes)}; }

// The parts of a member's path between its "/"s; none when the path is not
// one a writer may store (empty, absolute, with an empty, "." or ".." part).
std::vector<std::string> PartsOf(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t cut = path.find('/', at);
        std::string part = path.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
        if (part.empty() || part == "." || part == "..") return {};
        parts.push_back(part);
        if (cut == std::string::npos) return parts;
        at = cut + 1;
    }
}

// Whether every member's path may be stored, and no two are the same.
std::string CheckPaths(const std::vector<ARC_MEMBER>& members) {
    std::set<std::string> seen;
    for (const auto& m : members) {
        if (PartsOf(m.path).empty()) return "a member's path cannot be stored: \"" + m.path + "\"";
        if (!seen.insert(m.path).second) return "two members have the path \"" + m.path + "\"";
    }
    return "";
}

// The folders the members' paths imply, each after its parent ("a", "a/b").
std::vector<std::string> FoldersOf(const std::vector<ARC_MEMBER>& members) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& m : members) {
        std::vector<std::string> parts = PartsOf(m.path);
        std::string folder;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            folder += (i ? "/" : "") + parts[i];
            if (seen.insert(folder).second) out.push_back(folder);
        }
    }
    return out;
}

void Append(Bytes& b, const void* p, size_t n) {
    const auto* u = static_cast<const uint8_t*>(p);
    b.insert(b.end(), u, u + n);
}
void Append(Bytes& b, const std::string& s) { Append(b, s.data(), s.size()); }
void Put8(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)); }
void PutLe16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void PutLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void SetLe16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// One moment for every member the writers of our own store: 15 June 1999,
// 12:00:00, as a DOS date and time (date in the high word) and as a Unix time.
constexpr uint32_t kDosStamp = ((1999u - 1980u) << 25 | 6u << 21 | 15u << 16) | (12u << 11);
constexpr uint32_t kUnixStamp = 929448000u;

constexpr uint32_t kDosArchive = 0x20;
constexpr uint32_t kDosFolder = 0x10;

std::string Backslashed(std::string path) {
    for (auto& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace

const std::vector<ARC_KIND>& AllArcKinds() {
    static const std::vector<ARC_KIND> all = [] {
        std::vector<ARC_KIND> v;
        for (const auto& k : kKinds) v.push_back(k.kind);
        return v;
    }();
    return all;
}

const char* ArcKindName(ARC_KIND kind) { return InfoOf(kind).name; }
const char* ArcKindFileName(ARC_KIND kind) { return InfoOf(kind).fileName; }

uint16_t LhaCrc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ p[i]);
        for (int k = 0; k < 8; ++k) crc = uint16_t((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

namespace {

// The full path of a program on $PATH ("" when there is none).
std::string ProgramPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    for (;;) {
        size_t cut = dirs.find(':', at);
        std::string dir = dirs.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        if (cut == std::string::npos) return "";
        at = cut + 1;
    }
}

}  // namespace

bool HaveProgram(const std::string& name) { return !ProgramPath(name).empty(); }

namespace {

// The RAR 4 block header's check: the low half of the CRC-32 of the header
// from its type byte on.
void SealRar4Header(Bytes& b, size_t at) {
    uint32_t crc = crc32_sum(b.data() + at + 2, b.size() - at - 2);
    SetLe16(b, at, crc & 0xFFFF);
}

// A RAR 4 file header (a folder when data is null), then the data stored.
void PutRar4File(Bytes& b, const std::string& path, const Bytes* data) {
    size_t at = b.size();
    std::string name = Backslashed(path);
    uint32_t size = data ? uint32_t(data->size()) : 0;
    PutLe16(b, 0);  // the header's check, sealed below
    Put8(b, 0x74);  // a file
    // LHD_LONG_BLOCK: a data size follows; a folder's dictionary bits all set.
    PutLe16(b, 0x8000 | (data ? 0 : 0x00E0));
    PutLe16(b, uint32_t(32 + name.size()));
    PutLe32(b, size);  // packed
    PutLe32(b, size);  // unpacked
    Put8(b, 0);        // made on MS-DOS
    PutLe32(b, data ? crc32_sum(data->data(), data->size()) : 0);
    PutLe32(b, kDosStamp);
    Put8(b, 20);    // version 2.0 unpacks it
    Put8(b, 0x30);  // stored
    PutLe16(b, uint32_t(name.size()));
    PutLe32(b, data ? kDosArchive : kDosFolder);
    Append(b, name);
    SealRar4Header(b, at);
    if (data) Append(b, data->data(), data->size());
}

// RAR 5's variable-length number: seven bits a byte, low first, the top bit
// set on every byte but the last.
void PutVint(Bytes& b, uint64_t v) {
    while (v >= 0x80) {
        b.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    b.push_back(uint8_t(v));
}

// A RAR 5 block: CRC-32 of what follows it, the header's size, then the
// header (type, flags and the rest given), then the data.
void PutRar5Block(Bytes& b, const Bytes& header, const Bytes* data) {
    Bytes sized;
    PutVint(sized, header.size());
    sized.insert(sized.end(), header.begin(), header.end());
    PutLe32(b, crc32_sum(sized.data(), sized.size()));
    b.insert(b.end(), sized.begin(), sized.end());
    if (data) Append(b, data->data(), data->size());
}

// A RAR 5 file header (a folder when data is null), then the data stored.
void PutRar5File(Bytes& b, const std::string& path, const Bytes* data) {
    Bytes h;
    PutVint(h, 2);     // a file
    PutVint(h, 0x02);  // a data area follows: empty for a folder, but its size is always said
    PutVint(h, data ? data->size() : 0);
    // File flags: a folder (0x01), a Unix time (0x02), the data's CRC-32 (0x04).
    PutVint(h, data ? 0x06 : 0x03);
    PutVint(h, data ? data->size() : 0);
    PutVint(h, data ? kDosArchive : kDosFolder);
    PutLe32(h, kUnixStamp);
    if (data) PutLe32(h, crc32_sum(data->data(), data->size()));
    PutVint(h, 0);  // version 0, stored, not solid
    PutVint(h, 0);  // made on Windows
    PutVint(h, path.size());
    Append(h, path);
    PutRar5Block(b, h, data);
}

// An LHA header of level 0, 1 or 2 for a file stored with -lh0-, or for a
// folder (-lhd-) when data is null, then the data.
void PutLhaEntry(Bytes& b, const std::string& path, const Bytes* data, int level) {
    size_t cut = path.rfind('/');
    std::string base = data ? (cut == std::string::npos ? path : path.substr(cut + 1)) : "";
    // The folder a level 1 or 2 header names in its own extended header,
    // 0xFF after each part.
    std::string folder = data ? (cut == std::string::npos ? "" : path.substr(0, cut + 1)) : path + "/";
    for (auto& c : folder)
        if (c == '/') c = '\xFF';
    uint32_t size = data ? uint32_t(data->size()) : 0;
    uint16_t crc = data ? LhaCrc16(data->data(), data->size()) : 0;
    const char* method = data ? "-lh0-" : "-lhd-";

    // The extended headers of levels 1 and 2: each its type, its data and
    // the size of the next (0 after the last); the size before the first
    // sits in the base header.
    Bytes ext;
    auto putExt = [&ext](uint8_t type, const std::string& body) {
        PutLe16(ext, uint32_t(1 + body.size() + 2));  // its size: type, body and the next one's size
        Put8(ext, type);
        Append(ext, body);
    };
    if (level == 2) putExt(0x00, std::string(2, '\0'));  // the header's CRC-16, set below
    if (level == 2 && !base.empty()) putExt(0x01, base);
    if (!folder.empty() && level != 0) putExt(0x02, folder);
    PutLe16(ext, 0);
    // ext now runs: size of the first, first, size of the second, ... , 0.

    size_t at = b.size();
    if (level == 0 || level == 1) {
        std::string name = level == 0 ? Backslashed(path) : base;
        Put8(b, 0);  // the header's size, set below
        Put8(b, 0);  // its checksum, set below
        Append(b, method);
        // Level 1 counts the extended headers with the data.
        PutLe32(b, level == 1 ? uint32_t(size + ext.size() - 2) : size);
        PutLe32(b, size);
        PutLe32(b, kDosStamp);
        Put8(b, level == 0 ? kDosArchive : 0x20);
        Put8(b, uint32_t(level));
        Put8(b, uint32_t(name.size()));
        Append(b, name);
        PutLe16(b, crc);
        if (level == 1) {
            Put8(b, 'M');  // made on MS-DOS
            b.insert(b.end(), ext.begin(), ext.begin() + 2);
        }
        size_t baseSize = b.size() - at;
        b[at] = uint8_t(baseSize - 2);
        uint8_t sum = 0;
        for (size_t i = at + 2; i < b.size(); ++i) sum = uint8_t(sum + b[i]);
        b[at + 1] = sum;
        if (level == 1) b.insert(b.end(), ext.begin() + 2, ext.end());
    } else {
        PutLe16(b, 0);  // the whole header's size, set below
        Append(b, method);
        PutLe32(b, size);
        PutLe32(b, size);
        PutLe32(b, kUnixStamp);
        Put8(b, 0x20);
        Put8(b, 2);
        PutLe16(b, crc);
        Put8(b, 'M');
        b.insert(b.end(), ext.begin(), ext.end());
        // A header whose size is a multiple of 256 would begin with a zero
        // byte, the mark of the archive's end: a padding byte avoids it.
        if (((b.size() - at) & 0xFF) == 0) b.push_back(0);
        SetLe16(b, at, uint32_t(b.size() - at));
        // The header's CRC-16 sits in the first extended header, after its
        // type byte: 24 bytes of base, its size's 2 bytes and its type.
        size_t crcAt = at + 24 + 2 + 1;
        SetLe16(b, crcAt, LhaCrc16(b.data() + at, b.size() - at));
    }
    if (data) Append(b, data->data(), data->size());
}

// Runs a program found on $PATH in dir; "" when it ran and succeeded, else
// why not.
std::string RunIn(const std::string& dir, std::vector<std::string> argv) {
    std::string program = ProgramPath(argv[0]);
    if (program.empty()) return argv[0] + " is not installed";
    std::string shown = argv[0];
    argv[0] = program;
    RunResult r = Run(argv, false, dir);
    if (r.status != 0) return shown + " failed (status " + std::to_string(r.status) + "): " + r.err;
    return "";
}

// The bsdtar options that write the kind; none for a kind bsdtar does not
// write.
std::vector<std::string> BsdtarOptions(ARC_KIND kind) {
    switch (kind) {
    case ARC_KIND::Zip: return {"--format", "zip"};
    case ARC_KIND::ZipStored: return {"--format", "zip", "--options", "zip:compression=store"};
    case ARC_KIND::SevenZip: return {"--format", "7zip"};
    case ARC_KIND::Tar: return {"--format", "ustar"};
    case ARC_KIND::TarGz: return {"--format", "ustar", "-z"};
    case ARC_KIND::TarBz2: return {"--format", "ustar", "-j"};
    case ARC_KIND::TarXz: return {"--format", "ustar", "-J"};
    case ARC_KIND::TarZstd: return {"--format", "ustar", "--zstd"};
    case ARC_KIND::TarLz4: return {"--format", "ustar", "--lz4"};
    // Without the 300 KiB of zeros a CD image is padded with by default.
    case ARC_KIND::Iso: return {"--format", "iso9660", "--options", "iso-level=1,!rockridge,!joliet,!pad"};
    case ARC_KIND::IsoJoliet: return {"--format", "iso9660", "--options", "!rockridge,joliet,!pad"};
    case ARC_KIND::IsoRockRidge: return {"--format", "iso9660", "--options", "rockridge,!joliet,!pad"};
    default: return {};
    }
}

// The kinds a program writes: the members laid out as files in a private
// folder, the program run there, its output read back.
ARC_MADE MakeWithProgram(ARC_KIND kind, const std::vector<ARC_MEMBER>& members) {
    bool cab = kind == ARC_KIND::Cab || kind == ARC_KIND::CabStored;
    const char* program = cab ? "gcab" : "bsdtar";
    if (!HaveProgram(program)) return {ARC_STATUS::NoTool, std::string(program) + " is not installed", {}};
    if (members.empty()) return Failed("an archive made by a program needs a member");
    TempDir tmp;  // mkdtemp: a folder of its own, 0700
    std::string in = tmp / "in";
    std::string out = tmp / ArcKindFileName(kind);
    if (mkdir(in.c_str(), 0700) != 0) return Failed("cannot make " + in);
    for (const auto& m : members) WriteFile(in + "/" + m.path, m.bytes);
    std::vector<std::string> argv;
    if (cab) {
        argv = {program, "-c"};
        if (kind == ARC_KIND::Cab) argv.push_back("-z");
        argv.push_back(out);
        for (const auto& m : members) argv.push_back(m.path);
    } else {
        argv = {program};
        for (auto& o : BsdtarOptions(kind)) argv.push_back(o);
        argv.insert(argv.end(), {"-cf", out});
        // The top names, so that the folders are stored as folders.
        std::set<std::string> tops;
        for (const auto& m : members) tops.insert(PartsOf(m.path)[0]);
        argv.insert(argv.end(), tops.begin(), tops.end());
    }
    std::string why = RunIn(in, argv);
    if (!why.empty()) return Failed(why);
    Bytes bytes;
    if (!ReadFile(out, &bytes)) return Failed(std::string(program) + " wrote no " + ArcKindFileName(kind));
    return Made(std::move(bytes));
}

int64_t MemoryRead(void* self, void* buf, size_t n) {
    auto* m = static_cast<MEMORY_SOURCE*>(self);
    size_t take = std::min(n, m->size - m->at);
    if (take) std::memcpy(buf, m->data + m->at, take);
    m->at += take;
    return int64_t(take);
}

int64_t MemorySeek(void* self, int64_t offset, int whence) {
    auto* m = static_cast<MEMORY_SOURCE*>(self);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->at) : int64_t(m->size);
    int64_t to = base + offset;
    if (to < 0 || to > int64_t(m->size)) return -1;
    m->at = size_t(to);
    return to;
}

}  // namespace

ARCHIVE_SOURCE MemorySourceOf(MEMORY_SOURCE* m, bool seekable) {
    ARCHIVE_SOURCE s;
    s.self = m;
    s.read = MemoryRead;
    s.seek = seekable ? MemorySeek : nullptr;
    return s;
}

ARC_READ ReadArchiveBack(const ARCHIVE_SOURCE& source, ARCHIVE_FORMAT expect) {
    ARC_READ out;
    ARCHIVE_READER r;
    out.error = archive_reader_open_as(&r, source, {}, expect);
    if (out.error != ARCHIVE_ERROR::None) {
        out.message = r.message;
        return out;
    }
    std::vector<uint8_t> buf(16384);
    ARCHIVE_MEMBER m;
    while (archive_reader_next(&r, &m) == 1) {
        std::string path = m.pathUtf8.empty() ? m.path : m.pathUtf8;
        while (!path.empty() && path.back() == '/') path.pop_back();
        if (!m.regular) {
            out.folders.push_back(path);
            continue;
        }
        ARC_MEMBER f{path, {}};
        int64_t got = 0;
        while ((got = archive_reader_read(&r, buf.data(), buf.size())) > 0)
            f.bytes.insert(f.bytes.end(), buf.data(), buf.data() + got);
        out.files.push_back(std::move(f));
        out.methods.push_back(m.method);
        if (got < 0) break;
    }
    out.error = r.error;
    out.message = r.message;
    out.filters = r.filters;
    archive_reader_close(&r);
    return out;
}

ARC_READ ReadArchiveBack(const Bytes& bytes, bool seekable, ARCHIVE_FORMAT expect) {
    MEMORY_SOURCE m = MemoryOf(bytes);
    return ReadArchiveBack(MemorySourceOf(&m, seekable), expect);
}

ARC_MADE MakeRar4(const std::vector<ARC_MEMBER>& members) {
    std::string why = CheckPaths(members);
    if (!why.empty()) return Failed(why);
    Bytes b = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};  // the marker block
    size_t at = b.size();
    PutLe16(b, 0);
    Put8(b, 0x73);  // the archive header
    PutLe16(b, 0);
    PutLe16(b, 13);
    PutLe16(b, 0);  // reserved
    PutLe32(b, 0);
    SealRar4Header(b, at);
    for (const auto& f : FoldersOf(members)) PutRar4File(b, f, nullptr);
    for (const auto& m : members) {
        if (m.bytes.size() > UINT32_MAX) return Failed("a member too large for a 32-bit size");
        PutRar4File(b, m.path, &m.bytes);
    }
    at = b.size();
    PutLe16(b, 0);
    Put8(b, 0x7B);       // the end of the archive
    PutLe16(b, 0x4000);  // its flag: always set
    PutLe16(b, 7);
    SealRar4Header(b, at);
    return Made(std::move(b));
}

ARC_MADE MakeRar5(const std::vector<ARC_MEMBER>& members) {
    std::string why = CheckPaths(members);
    if (!why.empty()) return Failed(why);
    Bytes b = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
    PutRar5Block(b, {1, 0, 0}, nullptr);  // the main header: type, flags, archive flags
    for (const auto& f : FoldersOf(members)) PutRar5File(b, f, nullptr);
    for (const auto& m : members) PutRar5File(b, m.path, &m.bytes);
    PutRar5Block(b, {5, 0, 0}, nullptr);  // the end: type, flags, end flags
    return Made(std::move(b));
}

ARC_MADE MakeLha(const std::vector<ARC_MEMBER>& members, int level) {
    if (level < 0 || level > 2) return Failed("LHA headers have levels 0, 1 and 2");
    std::string why = CheckPaths(members);
    if (!why.empty()) return Failed(why);
    Bytes b;
    // Level 0 has no folder of its own: its names carry their path.
    if (level != 0)
        for (const auto& f : FoldersOf(members)) PutLhaEntry(b, f, nullptr, level);
    for (const auto& m : members) {
        if (m.bytes.size() > UINT32_MAX - 0x10000) return Failed("a member too large for a 32-bit size");
        // The longest names libarchive takes in each level's one-byte field.
        if (level == 0 && m.path.size() > 221) return Failed("a path too long for a level 0 header");
        if (level == 1 && PartsOf(m.path).back().size() > 230) return Failed("a name too long for a level 1 header");
        PutLhaEntry(b, m.path, &m.bytes, level);
    }
    b.push_back(0);  // the end of the archive
    return Made(std::move(b));
}

ARC_MADE MakeArchive(ARC_KIND kind, const std::vector<ARC_MEMBER>& members) {
    std::string why = CheckPaths(members);
    if (!why.empty()) return Failed(why);
    switch (kind) {
    case ARC_KIND::Rar4: return MakeRar4(members);
    case ARC_KIND::Rar5: return MakeRar5(members);
    case ARC_KIND::Lha: return MakeLha(members, 1);
    case ARC_KIND::Lha0: return MakeLha(members, 0);
    case ARC_KIND::Lha2: return MakeLha(members, 2);
    default: return MakeWithProgram(kind, members);
    }
}

ARC_MADE MakeArchiveFile(ARC_KIND kind, const std::vector<ARC_MEMBER>& members, const std::string& path) {
    ARC_MADE made = MakeArchive(kind, members);
    if (made.status == ARC_STATUS::Made) WriteFile(path, made.bytes);
    return made;
}

ARC_MADE MakeNested(ARC_KIND outer, std::vector<ARC_MEMBER> members, const std::string& innerPath, ARC_KIND inner,
                    const std::vector<ARC_MEMBER>& innerMembers) {
    ARC_MADE made = MakeArchive(inner, innerMembers);
    if (made.status != ARC_STATUS::Made) return made;
    members.push_back({innerPath, std::move(made.bytes)});
    return MakeArchive(outer, members);
}

ARC_MADE MakeSelfExtractor(const Bytes& program, ARC_KIND kind, const std::vector<ARC_MEMBER>& members) {
    bool zip = kind == ARC_KIND::Zip || kind == ARC_KIND::ZipStored;
    if (zip && !HaveProgram("zip")) return {ARC_STATUS::NoTool, "zip is not installed", {}};
    ARC_MADE made = MakeArchive(kind, members);
    if (made.status != ARC_STATUS::Made) return made;
    Bytes whole = program;
    whole.insert(whole.end(), made.bytes.begin(), made.bytes.end());
    if (!zip) return Made(std::move(whole));
    TempDir tmp;
    std::string file = tmp / "setup.exe";
    WriteFile(file, whole);
    std::string why = RunIn(tmp.path, {"zip", "-q", "-A", file});
    if (!why.empty()) return Failed(why);
    Bytes adjusted;
    if (!ReadFile(file, &adjusted)) return Failed("zip -A left no " + file);
    return Made(std::move(adjusted));
}

std::vector<ARC_SEED> ArchiveSeeds() {
    const std::vector<ARC_MEMBER> members = {
        {"SETUP.EXE", MinimalPE(1024)},
        {"DOCS/README.TXT", {'R', 'e', 'a', 'd', ' ', 'm', 'e', '.', '\r', '\n'}},
    };
    std::vector<ARC_SEED> seeds;
    auto add = [&seeds](const std::string& name, const ARC_MADE& made) {
        if (made.status == ARC_STATUS::Made) seeds.push_back({name, made.bytes});
    };
    for (ARC_KIND kind : AllArcKinds())
        if (kind != ARC_KIND::Iso && kind != ARC_KIND::IsoJoliet) add(ArcKindName(kind), MakeArchive(kind, members));
    struct NEST {
        ARC_KIND outer, inner;
    };
    for (NEST n : {NEST{ARC_KIND::Rar4, ARC_KIND::Zip}, NEST{ARC_KIND::TarGz, ARC_KIND::Lha}})
        add(std::string(ArcKindName(n.inner)) + "In" + ArcKindName(n.outer),
            MakeNested(n.outer, {{"README.TXT", members[1].bytes}}, "INNER/NESTED.ARC", n.inner, members));
    Bytes program = MinimalPE(2048);
    for (ARC_KIND kind : {ARC_KIND::Zip, ARC_KIND::Cab, ARC_KIND::Lha})
        add(std::string(ArcKindName(kind)) + "BehindAProgram", MakeSelfExtractor(program, kind, members));
    return seeds;
}

}  // namespace zwtest
