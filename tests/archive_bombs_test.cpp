// Hostile archives: headers that choose a decoder's window or model far
// past what the program may hold, and archives built to cost memory or
// time in their directories and names. Each is read in a child process
// under an address-space limit, and must end with a reason (or be read),
// never a signal. The archives are made here: by hand, or by bsdtar with
// header bytes changed after.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/hash/crc32.h"
#include "tests/support/arcmake.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;

namespace {

bool HaveBsdtar() { return std::system("command -v bsdtar >/dev/null") == 0; }

// Every member of r read to its end; the last step's answer (0 at the
// end of the archive, -1 on an error).
int ReadAll(ARCHIVE_READER* r) {
    std::vector<uint8_t> buf(16384);
    ARCHIVE_MEMBER m;
    for (;;) {
        int rc = archive_reader_next(r, &m);
        if (rc != 1) return rc;
        int64_t got = 0;
        while ((got = archive_reader_read(r, buf.data(), buf.size())) > 0) {}
        if (got < 0) return -1;
    }
}

// What a read of an archive came to: how the child ended, and the reader's
// error and the most memory libarchive held for it.
struct OUTCOME {
    bool exited = false;  // ended by _exit, not by a signal
    int last = 0;         // 0 read to the end, -1 stopped with error
    ARCHIVE_ERROR error = ARCHIVE_ERROR::None;
    uint64_t peak = 0;  // the reader's memoryPeak
    long maxRssKiB = 0;
};

// Room in the child's address space past what it has mapped when it
// starts the read: four times the reader's default memory, so that the
// reader's bound and malloc's own overhead hold with margin, while a
// decoder left unbounded (a 256 MiB PPMd model, two 64 MiB RAR 5 windows,
// a 4 GiB LZMA dictionary) cannot get its memory and fails otherwise.
constexpr uint64_t kChildRoom = 4 * kArchiveMemory;
// Seconds of CPU time a child may spend before the kernel ends it: far past
// what any of these reads takes, there only so that a read that loops
// fails the test (by a signal) rather than leave it running.
constexpr rlim_t kChildCpuSeconds = 120;
// What a reader may hold past its limit: the blocks of libarchive's strings
// and member headers, never refused, made in the call that went past.
constexpr uint64_t kPastTheLimit = 256 * 1024;

// The child's mapped bytes now, from /proc/self/statm.
uint64_t MappedBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0;
    int got = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    return got == 1 ? uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Reads bytes through the reader in a child process under kChildRoom of
// address space past what it holds; the child writes its outcome back
// through a pipe.
OUTCOME ReadInChild(const Bytes& bytes, bool seekable, const ARCHIVE_LIMITS& limits, bool bounded = true) {
    OUTCOME o;
    int fds[2];
    if (pipe(fds) != 0) return o;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (bounded) {
            rlimit as{};
            as.rlim_cur = as.rlim_max = MappedBytes() + kChildRoom;
            setrlimit(RLIMIT_AS, &as);
        }
        rlimit cpu{kChildCpuSeconds, kChildCpuSeconds};
        setrlimit(RLIMIT_CPU, &cpu);
        zwtest::MEMORY_SOURCE m = zwtest::MemoryOf(bytes);
        ARCHIVE_READER r;
        OUTCOME c;
        c.exited = true;
        c.error = archive_reader_open(&r, zwtest::MemorySourceOf(&m, seekable), limits);
        c.last = c.error == ARCHIVE_ERROR::None ? ReadAll(&r) : -1;
        c.error = r.error;
        c.peak = r.memoryPeak;
        ssize_t put = write(fds[1], &c, sizeof c);
        _exit(put == ssize_t(sizeof c) ? 0 : 1);
    }
    close(fds[1]);
    OUTCOME c;
    bool got = read(fds[0], &c, sizeof c) == ssize_t(sizeof c);
    close(fds[0]);
    int status = 0;
    rusage use{};
    if (pid > 0 && wait4(pid, &status, 0, &use) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got) {
        o = c;
        o.maxRssKiB = use.ru_maxrss;
    }
    return o;
}

void Put16(Bytes* b, uint16_t v) {
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
}
void Put32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}
void Put64(Bytes* b, uint64_t v) {
    for (int i = 0; i < 8; i++) b->push_back(uint8_t(v >> (8 * i)));
}
void Set32(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = uint8_t(v >> (8 * i));
}
void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

// A 7z archive of one member over one folder of one coder (its id and
// properties given), the packed stream garbage: a decoder is set up before
// it reads a byte. files is what the header claims of the member count.
Bytes SevenZip(const Bytes& coderId, const Bytes& props, uint64_t files = 1) {
    Bytes packed(64, 0x5A);
    Bytes h = {0x01,
               0x04,  // header, main streams
               0x06,
               0x00,
               0x01,
               0x09,
               uint8_t(packed.size()),
               0x00,  // pack info: one stream
               0x07,
               0x0B,
               0x01,
               0x00,  // unpack info: one folder, inline
               0x01,
               uint8_t(0x20 | coderId.size())};  // one coder, with properties
    Append(&h, coderId);
    h.push_back(uint8_t(props.size()));
    Append(&h, props);
    Append(&h, {0x0C, 0x7F, 0x00,  // unpacked 127 bytes
                0x08, 0x00,        // substreams: one per folder
                0x00,              // end of streams
                0x05});            // files
    if (files < 0x80) {
        h.push_back(uint8_t(files));
    } else {  // a 7z number of four bytes after its first
        h.push_back(0xF0);
        for (int i = 0; i < 4; i++) h.push_back(uint8_t(files >> (8 * i)));
    }
    Append(&h, {0x11, 0x05, 0x00, 'a', 0x00, 0x00, 0x00, 0x00, 0x00});  // names: "a"
    Bytes b = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
    Bytes start;
    Put64(&start, packed.size());
    Put64(&start, h.size());
    Put32(&start, crc32_sum(h.data(), h.size()));
    Put32(&b, crc32_sum(start.data(), start.size()));
    Append(&b, start);
    Append(&b, packed);
    Append(&b, h);
    return b;
}

Bytes LzmaProps(uint32_t dict) {
    Bytes p = {0x5D};
    Put32(&p, dict);
    return p;
}

// A ZIP of one member as a stream reads it (a local header and its data,
// then the end of an empty central directory), with this method and data;
// a stored member's CRC holds.
Bytes ZipLocal(uint16_t method, const Bytes& data, const std::string& name = "a") {
    Bytes b = {'P', 'K', 3, 4};
    Put16(&b, 63);
    Put16(&b, 0);
    Put16(&b, method);
    Put32(&b, 0);
    Put32(&b, method == 0 ? crc32_sum(data.data(), data.size()) : 0);
    Put32(&b, uint32_t(data.size()));
    Put32(&b, method == 0 ? uint32_t(data.size()) : 1000);
    Put16(&b, uint16_t(name.size()));
    Put16(&b, 0);
    b.insert(b.end(), name.begin(), name.end());
    Append(&b, data);
    Append(&b, {'P', 'K', 5, 6});  // the end of the directory, which a stream stops at
    b.resize(b.size() + 18, 0);
    return b;
}

// ZIP's LZMA: its version, the size of the properties, and LZMA's own.
Bytes ZipLzma(uint32_t dict) {
    Bytes d = {9, 20, 5, 0};
    Append(&d, LzmaProps(dict));
    d.resize(64, 0);
    return d;
}

// A RAR 4 archive of one member packed with method 0x33, whose data opens
// a PPMd block with the flags and model size given (in MiB less one).
Bytes Rar4Ppmd(uint8_t flags, uint8_t megabytesLess1) {
    Bytes b = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    Bytes main = {0x73, 0x00, 0x00, 13, 0, 0, 0, 0, 0, 0, 0};
    Put16(&b, uint16_t(crc32_sum(main.data(), main.size())));
    Append(&b, main);
    Bytes data = {uint8_t(0x80 | flags), megabytesLess1};
    data.resize(64, 0x11);
    std::string name = "a.txt";
    Bytes h = {0x74};
    Put16(&h, 0x8000);
    Put16(&h, uint16_t(32 + name.size()));
    Put32(&h, uint32_t(data.size()));
    Put32(&h, 100000);
    h.push_back(2);  // Windows
    Put32(&h, 0);
    Put32(&h, 0);
    h.push_back(29);
    h.push_back(0x33);
    Put16(&h, uint16_t(name.size()));
    Put32(&h, 0x20);
    h.insert(h.end(), name.begin(), name.end());
    Put16(&b, uint16_t(crc32_sum(h.data(), h.size())));
    Append(&b, h);
    Append(&b, data);
    return b;
}

// A file kept under tests/archives/ (none when it cannot be read).
Bytes Kept(const std::string& name) {
    std::string dir;
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) {
        dir = std::string(src) + "/tests/archives";
    } else {
        dir = __FILE__;
        dir = dir.substr(0, dir.rfind('/')) + "/archives";
    }
    Bytes b;
    if (!zwtest::ReadFile(dir + "/" + name, &b)) return {};
    return b;
}

// The kept RAR 5 file of one stored member, its member's compression
// information made method 1 with a window of 128 KiB << windowShift. The
// field is a two-byte number there, so it changes in place.
Bytes Rar5Window(unsigned windowShift) {
    Bytes b = Kept("rar5_stored.rar");
    if (b.size() < 0x48) return {};
    const size_t crcAt = 0x17, headAt = 0x1B, headEnd = 0x1B + 1 + 0x2C, compAt = 0x2B;
    if (b[compAt] != 0x80 || b[compAt + 1] != 0x00) return {};
    uint32_t comp = (1u << 7) | (windowShift << 10);
    b[compAt] = uint8_t(0x80 | (comp & 0x7F));
    b[compAt + 1] = uint8_t(comp >> 7);
    Set32(&b, crcAt, crc32_sum(b.data() + headAt, headEnd - headAt));
    return b;
}

// A ustar header for a member of size bytes, of this name and type, with
// its checksum.
Bytes TarHeader(const std::string& name, char type, uint64_t size) {
    Bytes h(512, 0);
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 99));
    std::snprintf(reinterpret_cast<char*>(&h[100]), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(&h[108]), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(&h[116]), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(reinterpret_cast<char*>(&h[136]), 12, "%011o", 0);
    h[156] = uint8_t(type);
    std::memcpy(&h[257],
                "ustar\0"
                "00",
                8);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (uint8_t c : h) sum += c;
    std::snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
    return h;
}

// The body padded to whole 512-byte blocks.
void PutTarBody(Bytes* b, const Bytes& body) {
    Append(b, body);
    b->resize((b->size() + 511) / 512 * 512, 0);
}

// A pax record "len path=value\n", its length counting itself.
Bytes PaxRecord(const std::string& key, const std::string& value) {
    std::string tail = " " + key + "=" + value + "\n";
    size_t len = tail.size() + 1;
    while (std::to_string(len).size() + tail.size() != len) len++;
    std::string r = std::to_string(len) + tail;
    return Bytes(r.begin(), r.end());
}

// A tar of one empty member whose pax header gives it this path.
Bytes TarPaxPath(const std::string& path) {
    Bytes pax = PaxRecord("path", path);
    Bytes b = TarHeader("PaxHeader", 'x', pax.size());
    PutTarBody(&b, pax);
    Append(&b, TarHeader("short", '0', 0));
    b.resize(b.size() + 1024, 0);
    return b;
}

// A tar of count empty members.
Bytes TarOfMany(unsigned count) {
    Bytes b;
    for (unsigned i = 0; i < count; i++) Append(&b, TarHeader("f" + std::to_string(i), '0', 0));
    b.resize(b.size() + 1024, 0);
    return b;
}

// A stored ZIP of count empty members with its central directory, which
// libarchive holds in memory whole when it can seek.
Bytes ZipOfMany(unsigned count) {
    Bytes local, cd;
    for (unsigned i = 0; i < count; i++) {
        std::string name = "f" + std::to_string(i);
        uint32_t at = uint32_t(local.size());
        Append(&local, {'P', 'K', 3, 4});
        Put16(&local, 20);
        for (int k = 0; k < 4; k++) Put16(&local, 0);  // flags, method, time, date
        for (int k = 0; k < 3; k++) Put32(&local, 0);  // CRC, sizes
        Put16(&local, uint16_t(name.size()));
        Put16(&local, 0);
        local.insert(local.end(), name.begin(), name.end());
        Append(&cd, {'P', 'K', 1, 2});
        Put16(&cd, 20);
        Put16(&cd, 20);
        for (int k = 0; k < 4; k++) Put16(&cd, 0);
        for (int k = 0; k < 3; k++) Put32(&cd, 0);
        Put16(&cd, uint16_t(name.size()));
        for (int k = 0; k < 4; k++) Put16(&cd, 0);  // extra, comment, disk, internal attributes
        Put32(&cd, 0);
        Put32(&cd, at);
        cd.insert(cd.end(), name.begin(), name.end());
    }
    Bytes b = local;
    Append(&b, cd);
    Append(&b, {'P', 'K', 5, 6});
    Put16(&b, 0);
    Put16(&b, 0);
    Put16(&b, uint16_t(std::min(count, 0xFFFFu)));
    Put16(&b, uint16_t(std::min(count, 0xFFFFu)));
    Put32(&b, uint32_t(cd.size()));
    Put32(&b, uint32_t(local.size()));
    Put16(&b, 0);
    return b;
}

// A stored ZIP of one member with a central directory, whose end records
// (a ZIP64 one and its locator, and the classic one) claim 2^32 entries.
Bytes ZipClaimingEntries() {
    std::string name = "a.txt";
    Bytes data = {'h', 'i'};
    uint32_t crc = crc32_sum(data.data(), data.size());
    Bytes b = {'P', 'K', 3, 4};
    Put16(&b, 20);
    Put16(&b, 0);
    Put16(&b, 0);
    Put32(&b, 0);
    Put32(&b, crc);
    Put32(&b, 2);
    Put32(&b, 2);
    Put16(&b, uint16_t(name.size()));
    Put16(&b, 0);
    b.insert(b.end(), name.begin(), name.end());
    Append(&b, data);
    uint64_t cdAt = b.size();
    Bytes cd = {'P', 'K', 1, 2};
    Put16(&cd, 20);
    Put16(&cd, 20);
    Put16(&cd, 0);
    Put16(&cd, 0);
    Put32(&cd, 0);
    Put32(&cd, crc);
    Put32(&cd, 2);
    Put32(&cd, 2);
    Put16(&cd, uint16_t(name.size()));
    Put16(&cd, 0);
    Put16(&cd, 0);
    Put16(&cd, 0);
    Put16(&cd, 0);
    Put32(&cd, 0);
    Put32(&cd, 0);
    cd.insert(cd.end(), name.begin(), name.end());
    Append(&b, cd);
    uint64_t z64At = b.size();
    Bytes z = {'P', 'K', 6, 6};
    Put64(&z, 44);
    Put16(&z, 45);
    Put16(&z, 45);
    Put32(&z, 0);
    Put32(&z, 0);
    Put64(&z, uint64_t{1} << 32);
    Put64(&z, uint64_t{1} << 32);
    Put64(&z, cd.size());
    Put64(&z, cdAt);
    Append(&b, z);
    Bytes loc = {'P', 'K', 6, 7};
    Put32(&loc, 0);
    Put64(&loc, z64At);
    Put32(&loc, 1);
    Append(&b, loc);
    Bytes end = {'P', 'K', 5, 6};
    Put16(&end, 0);
    Put16(&end, 0);
    Put16(&end, 0xFFFF);
    Put16(&end, 0xFFFF);
    Put32(&end, 0xFFFFFFFF);
    Put32(&end, 0xFFFFFFFF);
    Put16(&end, 0);
    Append(&b, end);
    return b;
}

// Archives bsdtar writes, over a small tree, for their headers to be
// changed after.
class ArchiveBombsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zwtest::WriteFile(tmp / "src/a.txt", Bytes(3000, 'a'));
        zwtest::WriteFile(tmp / "src/d/e/b.txt", Bytes(100, 'b'));
    }
    Bytes Bsdtar(const std::string& options, const std::string& name) {
        std::string out = tmp / name;
        Bytes b;
        std::string cmd = "cd '" + tmp / "src" + "' && bsdtar " + options + " -cf '" + out + "' a.txt d";
        if (std::system(cmd.c_str()) != 0 || !zwtest::ReadFile(out, &b)) return {};
        return b;
    }
    zwtest::TempDir tmp;
};

// An xz stream's first block made to declare an LZMA2 dictionary of this
// code (40: 4 GiB less one), its header's CRC made good again.
Bytes XzDictionary(Bytes b, uint8_t code) {
    if (b.size() < 32) return {};
    size_t at = 12, size = (size_t(b[at]) + 1) * 4;
    uint8_t flags = b[at + 1];
    if ((flags & 0x03) != 0 || (flags & 0xC0) != 0 || b[at + 2] != 0x21 || b[at + 3] != 0x01) return {};
    b[at + 4] = code;
    Set32(&b, at + size - 4, crc32_sum(b.data() + at, size - 4));
    return b;
}

// A zstd frame's window made 2^windowLog bytes (the frame must not be a
// single segment, which bsdtar's stream is not).
Bytes ZstdWindow(Bytes b, unsigned windowLog) {
    if (b.size() < 6 || (b[4] & 0x20) != 0) return {};
    b[5] = uint8_t((windowLog - 10) << 3);
    return b;
}

// An ISO image whose first subdirectory's record points back at the root.
Bytes IsoLoop(Bytes b) {
    const size_t pvd = 16 * 2048;
    if (b.size() < pvd + 2048) return {};
    uint32_t root = uint32_t(b[pvd + 156 + 2]) | uint32_t(b[pvd + 156 + 3]) << 8 | uint32_t(b[pvd + 156 + 4]) << 16 |
                    uint32_t(b[pvd + 156 + 5]) << 24;
    size_t at = size_t(root) * 2048;
    for (size_t p = at; p < at + 2048 && p < b.size() && b[p] != 0; p += b[p]) {
        bool dir = (b[p + 25] & 2) != 0;
        bool self = b[p + 32] == 1 && (b[p + 33] == 0 || b[p + 33] == 1);
        if (!dir || self) continue;
        Set32(&b, p + 2, root);
        for (int i = 0; i < 4; i++) b[p + 6 + i] = uint8_t(root >> (24 - 8 * i));
        return b;
    }
    return {};
}

// An ISO image whose path table claims nearly 4 GiB.
Bytes IsoHugePathTable(Bytes b) {
    const size_t pvd = 16 * 2048;
    if (b.size() < pvd + 2048) return {};
    Set32(&b, pvd + 132, 0xFFFFFF00);
    for (int i = 0; i < 4; i++) b[pvd + 136 + i] = uint8_t(0xFFFFFF00u >> (24 - 8 * i));
    return b;
}

struct BOMB {
    const char* kind;
    const char* how;
    Bytes bytes;
    bool seekable;
    ARCHIVE_ERROR expected;  // None: read to the end
};

void ExpectEnds(const BOMB& c, const ARCHIVE_LIMITS& limits = {}) {
    ASSERT_FALSE(c.bytes.empty()) << c.kind << ": not made (" << c.how << ")";
    OUTCOME o = ReadInChild(c.bytes, c.seekable, limits);
    ASSERT_TRUE(o.exited) << c.kind << ": the read ended by a signal (" << c.how << ")";
    if (std::getenv("ZW_BOMB_MEASURE")) {
        OUTCOME free =
            ReadInChild(c.bytes, c.seekable, ARCHIVE_LIMITS{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}, false);
        std::printf(
            "%-44s bounded: %-16s held %6llu KiB, maxrss %6ld KiB | unbounded: %-16s held %8llu KiB, "
            "maxrss %6ld KiB\n",
            c.kind, archive_error_name(o.error), static_cast<unsigned long long>(o.peak >> 10), o.maxRssKiB,
            free.exited ? archive_error_name(free.error) : "signal", static_cast<unsigned long long>(free.peak >> 10),
            free.maxRssKiB);
    }
    if (c.expected == ARCHIVE_ERROR::None) {
        EXPECT_EQ(o.last, 0) << c.kind << ": " << archive_error_name(o.error);
    } else {
        EXPECT_EQ(o.last, -1) << c.kind;
        EXPECT_EQ(o.error, c.expected) << c.kind << ": " << archive_error_name(o.error);
    }
    EXPECT_LE(o.peak, limits.memory + kPastTheLimit) << c.kind;
}

TEST(ArchiveBombs, AWindowOrModelPastTheLimitStopsTheRead) {
    const BOMB kBombs[] = {
        {"7z LZMA, 4 GiB dictionary", "by hand", SevenZip({3, 1, 1}, LzmaProps(0xFFFFFFFF)), true,
         ARCHIVE_ERROR::TooMuchMemory},
        {"7z LZMA, 64 MiB dictionary", "by hand", SevenZip({3, 1, 1}, LzmaProps(64u << 20)), true,
         ARCHIVE_ERROR::TooMuchMemory},
        {"7z LZMA2, 4 GiB dictionary", "by hand", SevenZip({0x21}, {40}), true, ARCHIVE_ERROR::TooMuchMemory},
        {"7z PPMd, 3.75 GiB model", "by hand", SevenZip({3, 4, 1}, {6, 0x00, 0x00, 0x00, 0xF0}), true,
         ARCHIVE_ERROR::TooMuchMemory},
        {"7z claiming 10^8 files", "by hand", SevenZip({3, 1, 1}, LzmaProps(1u << 16), 100000000), true,
         ARCHIVE_ERROR::TooMuchMemory},
        {"ZIP LZMA, 4 GiB dictionary", "by hand, a stream", ZipLocal(14, ZipLzma(0xFFFFFFFF)), false,
         ARCHIVE_ERROR::TooMuchMemory},
        {"ZIP PPMd, 256 MiB model", "by hand, a stream", ZipLocal(98, {0xF5, 0x0F, 0, 0, 0, 0, 0, 0}), false,
         ARCHIVE_ERROR::TooMuchMemory},
        {"RAR 4 PPMd, 256 MiB model", "by hand", Rar4Ppmd(0x25, 0xFF), false, ARCHIVE_ERROR::TooMuchMemory},
        {"RAR 5, 64 MiB window", "the kept stored file's method and window changed", Rar5Window(9), false,
         ARCHIVE_ERROR::TooMuchMemory},
        {"RAR 5, 16 MiB window", "the kept stored file's method and window changed", Rar5Window(7), false,
         ARCHIVE_ERROR::TooMuchMemory},
        {"RAR 5, 8 MiB window", "the kept stored file's method and window changed", Rar5Window(6), false,
         ARCHIVE_ERROR::Unsupported},
        {"7z LZMA, 16 MiB dictionary", "by hand", SevenZip({3, 1, 1}, LzmaProps(16u << 20)), true,
         ARCHIVE_ERROR::Damaged},
        {"CAB LZX (its window 2 MiB at most)", "kept", Kept("cab_3.cab"), false, ARCHIVE_ERROR::None},
        {"LHA -lh5-", "kept", Kept("lha_header1.lzh"), false, ARCHIVE_ERROR::None},
        {"RAR 4 LZSS", "kept", Kept("rar.rar"), false, ARCHIVE_ERROR::None},
    };
    for (const BOMB& c : kBombs) ExpectEnds(c);
}

TEST_F(ArchiveBombsTest, AFilterWindowPastTheLimitStopsTheRead) {
    if (!HaveBsdtar()) GTEST_SKIP() << "bsdtar is not installed";
    Bytes xz = Bsdtar("--format ustar -J", "t.tar.xz");
    Bytes zst = Bsdtar("--format ustar --zstd", "t.tar.zst");
    const BOMB kBombs[] = {
        {"tar.xz, 4 GiB dictionary", "bsdtar -J, the block header's dictionary changed", XzDictionary(xz, 40), false,
         ARCHIVE_ERROR::TooMuchMemory},
        {"tar.xz, 64 MiB dictionary", "bsdtar -J, the block header's dictionary changed", XzDictionary(xz, 28), false,
         ARCHIVE_ERROR::TooMuchMemory},
        {"tar.xz, 8 MiB dictionary", "bsdtar -J as written", xz, false, ARCHIVE_ERROR::None},
        {"tar.zst, 128 MiB window", "bsdtar --zstd, the frame's window changed", ZstdWindow(zst, 27), false,
         ARCHIVE_ERROR::TooMuchMemory},
        {"tar.zst, 2 GiB window", "bsdtar --zstd, the frame's window changed", ZstdWindow(zst, 31), false,
         ARCHIVE_ERROR::TooMuchMemory},
        {"tar.zst, 1 MiB window", "bsdtar --zstd, the frame's window changed", ZstdWindow(zst, 20), false,
         ARCHIVE_ERROR::None},
        {"tar.bz2, 900 KiB blocks", "bsdtar -j", Bsdtar("--format ustar -j", "t.tar.bz2"), false, ARCHIVE_ERROR::None},
        {"tar.lz4, 4 MiB blocks", "bsdtar --lz4 with lz4:block-size=7",
         Bsdtar("--format ustar --lz4 --options lz4:block-size=7", "t.tar.lz4"), false, ARCHIVE_ERROR::None},
    };
    for (const BOMB& c : kBombs) ExpectEnds(c);
}

TEST_F(ArchiveBombsTest, CostlyDirectoriesAndNamesEndOrRead) {
    if (!HaveBsdtar()) GTEST_SKIP() << "bsdtar is not installed";
    std::string deep;
    for (int i = 0; i < 20000; i++) deep += "d/";
    deep += "f";
    Bytes iso = Bsdtar("--format iso9660", "t.iso");
    const BOMB kBombs[] = {
        {"ZIP, a member name of 64 KiB", "by hand, a stream", ZipLocal(0, Bytes(1000, 'x'), std::string(65535, 'n')),
         false, ARCHIVE_ERROR::None},
        {"ZIP, 2^32 entries claimed", "by hand", ZipClaimingEntries(), true, ARCHIVE_ERROR::None},
        {"tar, 20000 members", "by hand", TarOfMany(20000), false, ARCHIVE_ERROR::None},
        {"ZIP, 60000 members", "by hand, its directory read whole", ZipOfMany(60000), true, ARCHIVE_ERROR::None},
        {"tar, a path 20000 folders deep", "by hand, a pax path", TarPaxPath(deep), false, ARCHIVE_ERROR::None},
        {"tar, a pax header under 1 MiB", "by hand", TarPaxPath(std::string(1000000, 'p')), false, ARCHIVE_ERROR::None},
        {"tar, a pax header over 1 MiB", "by hand", TarPaxPath(std::string(1100000, 'p')), false,
         ARCHIVE_ERROR::Damaged},
        {"ISO, a folder that holds the root", "bsdtar, a record pointed at the root", IsoLoop(iso), false,
         ARCHIVE_ERROR::Damaged},
        {"ISO, a path table of 4 GiB", "bsdtar, the table's size changed (libarchive reads no path table)",
         IsoHugePathTable(iso), false, ARCHIVE_ERROR::None},
    };
    for (const BOMB& c : kBombs) ExpectEnds(c);
}

// Members whose headers libarchive holds all at once (a ZIP's directory,
// read whole) meet the memory limit as a decoder's window does; a tar,
// whose headers it holds one at a time, reads within a small one.
TEST(ArchiveBombs, ManyMembersHeldAtOnceMeetTheLimit) {
    ARCHIVE_LIMITS small;
    small.memory = uint64_t{4} << 20;
    const BOMB kBombs[] = {
        {"ZIP, 60000 members in 4 MiB", "by hand", ZipOfMany(60000), true, ARCHIVE_ERROR::TooMuchMemory},
        {"tar, 20000 members in 4 MiB", "by hand", TarOfMany(20000), false, ARCHIVE_ERROR::None},
    };
    for (const BOMB& c : kBombs) ExpectEnds(c, small);
}

// A reader over a member of another shares the other's memory: each of two
// xz streams of 8 MiB dictionaries reads alone within 12 MiB, the inner
// one opened while the outer holds its own does not, and the outer reads
// on; a reader over a source of the caller's own is given what the outer
// one has left (archive_reader_memory_left).
TEST_F(ArchiveBombsTest, AReaderInsideAMemberSharesTheOuterMemory) {
    if (!HaveBsdtar()) GTEST_SKIP() << "bsdtar is not installed";
    Bytes inner = Bsdtar("--format ustar -J", "inner.tar.xz");
    ASSERT_FALSE(inner.empty());
    zwtest::WriteFile(tmp / "src/inner.tar.xz", inner);
    std::string out = tmp / "outer.tar.xz";
    std::string cmd = "cd '" + tmp / "src" + "' && bsdtar --format ustar -J -cf '" + out + "' inner.tar.xz a.txt";
    Bytes outer;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(zwtest::ReadFile(out, &outer));

    ARCHIVE_LIMITS limits;
    limits.memory = uint64_t{12} << 20;
    for (const Bytes* alone : {&inner, &outer}) {
        zwtest::MEMORY_SOURCE m = zwtest::MemoryOf(*alone);
        ARCHIVE_READER r;
        ASSERT_EQ(archive_reader_open(&r, zwtest::MemorySourceOf(&m, false), limits), ARCHIVE_ERROR::None);
        EXPECT_EQ(ReadAll(&r), 0) << archive_error_name(r.error);
    }

    zwtest::MEMORY_SOURCE m = zwtest::MemoryOf(outer);
    ARCHIVE_READER r;
    ASSERT_EQ(archive_reader_open(&r, zwtest::MemorySourceOf(&m, false), limits), ARCHIVE_ERROR::None);
    ARCHIVE_MEMBER member;
    ASSERT_EQ(archive_reader_next(&r, &member), 1);
    ASSERT_EQ(member.path, "inner.tar.xz");
    {
        ARCHIVE_READER in;
        EXPECT_EQ(archive_reader_open(&in, archive_member_source(&r), limits), ARCHIVE_ERROR::TooMuchMemory);
        EXPECT_EQ(in.message, "the archive needs more memory than allowed");
    }
    EXPECT_EQ(r.error, ARCHIVE_ERROR::None);
    EXPECT_EQ(ReadAll(&r), 0) << archive_error_name(r.error);

    // A reader over a source of the caller's own shares nothing by itself:
    // given what the outer one has left, it fails the same.
    {
        zwtest::MEMORY_SOURCE fresh = zwtest::MemoryOf(outer);
        ARCHIVE_READER o;
        ASSERT_EQ(archive_reader_open(&o, zwtest::MemorySourceOf(&fresh, false), limits), ARCHIVE_ERROR::None);
        ASSERT_EQ(archive_reader_next(&o, &member), 1);
        EXPECT_EQ(archive_reader_memory_left(&o), limits.memory - o.memoryHeld);
        ARCHIVE_SOURCE own = archive_member_source(&o);
        own.read = [](void* self, void* buf, size_t n) {
            return archive_reader_read(static_cast<ARCHIVE_READER*>(self), buf, n);
        };
        ARCHIVE_LIMITS left;
        left.memory = archive_reader_memory_left(&o);
        ARCHIVE_READER in;
        EXPECT_EQ(archive_reader_open(&in, own, left), ARCHIVE_ERROR::TooMuchMemory);
        EXPECT_EQ(ReadAll(&o), 0) << archive_error_name(o.error);
    }

    // With room for both, the inner reader's memory is the outer's too
    // until it is closed, or goes out of scope unclosed.
    limits.memory = uint64_t{24} << 20;
    for (bool close : {true, false}) {
        zwtest::MEMORY_SOURCE again = zwtest::MemoryOf(outer);
        ASSERT_EQ(archive_reader_open(&r, zwtest::MemorySourceOf(&again, false), limits), ARCHIVE_ERROR::None);
        ASSERT_EQ(archive_reader_next(&r, &member), 1);
        uint64_t before = r.memoryHeld;
        {
            ARCHIVE_READER in;
            ASSERT_EQ(archive_reader_open(&in, archive_member_source(&r), limits), ARCHIVE_ERROR::None);
            EXPECT_EQ(ReadAll(&in), 0) << archive_error_name(in.error);
            EXPECT_GT(r.memoryHeld, before + (uint64_t{8} << 20)) << close;
            if (close) archive_reader_close(&in);
        }
        // What the outer reader unpacked for the inner one may have grown
        // its own blocks a little; the inner one's 8 MiB are given back.
        EXPECT_LT(r.memoryHeld, before + kPastTheLimit) << close;
        EXPECT_EQ(ReadAll(&r), 0) << archive_error_name(r.error);
    }
}

// A member left unread where skipping it unpacks it (a compressed stream,
// a 7z folder) is read through at the next member under the limits, so
// that a few kilobytes cannot make a skip unpack terabytes; where a skip
// passes over the packed bytes (ZIP, a bare tar) nothing is counted.
TEST_F(ArchiveBombsTest, ASkipThatUnpacksCountsAgainstTheLimits) {
    if (!HaveBsdtar()) GTEST_SKIP() << "bsdtar is not installed";
    zwtest::WriteFile(tmp / "src/big", Bytes(size_t{8} << 20, 0));
    struct SKIP {
        const char* name;
        const char* options;
        bool seekable;
        ARCHIVE_ERROR atNext;
    };
    const SKIP kSkips[] = {
        {"s.tar.gz", "--format ustar -z", false, ARCHIVE_ERROR::ArchiveTooBig},
        {"s.tar.zst", "--format ustar --zstd", false, ARCHIVE_ERROR::ArchiveTooBig},
        {"s.7z", "--format 7zip", true, ARCHIVE_ERROR::ArchiveTooBig},
        {"s.zip", "--format zip", true, ARCHIVE_ERROR::None},
        {"s.tar", "--format ustar", false, ARCHIVE_ERROR::None},
    };
    for (const SKIP& c : kSkips) {
        std::string out = tmp / c.name;
        std::string cmd = "cd '" + tmp / "src" + "' && bsdtar " + c.options + " -cf '" + out + "' big a.txt";
        Bytes b;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << c.name;
        ASSERT_TRUE(zwtest::ReadFile(out, &b)) << c.name;
        zwtest::MEMORY_SOURCE m = zwtest::MemoryOf(b);
        ARCHIVE_READER r;
        ARCHIVE_LIMITS limits;
        limits.archiveBytes = uint64_t{1} << 20;
        ASSERT_EQ(archive_reader_open(&r, zwtest::MemorySourceOf(&m, c.seekable), limits), ARCHIVE_ERROR::None)
            << c.name;
        ARCHIVE_MEMBER member;
        ASSERT_EQ(archive_reader_next(&r, &member), 1) << c.name;
        EXPECT_EQ(member.path, "big") << c.name;
        int rc = archive_reader_next(&r, &member);
        EXPECT_EQ(r.error, c.atNext) << c.name << ": " << archive_error_name(r.error);
        EXPECT_EQ(rc, c.atNext == ARCHIVE_ERROR::None ? 1 : -1) << c.name;
    }
}

struct REFUSED {
    const char* kind;
    Bytes bytes;
    bool seekable;
    ARCHIVE_ERROR unbounded;  // how the read ends with no memory limit
    uint64_t upTo;            // the limits tried, from none, in steps of
    uint64_t step;
};

// Each limit of c's, in turn: each block refused on the way, in
// libarchive's set up, its formats, its reads, ends the read with
// TooMuchMemory (or the read ends as it does unbounded), never a crash.
void ExpectEachLimitEndsCleanly(const REFUSED& c) {
    ASSERT_FALSE(c.bytes.empty()) << c.kind << ": not made";
    for (uint64_t limit = 0; limit <= c.upTo; limit += c.step) {
        ARCHIVE_LIMITS limits;
        limits.memory = limit;
        OUTCOME o = ReadInChild(c.bytes, c.seekable, limits);
        ASSERT_TRUE(o.exited) << c.kind << " within " << limit << ": a signal";
        if (o.error != ARCHIVE_ERROR::TooMuchMemory) {
            EXPECT_EQ(o.error, c.unbounded) << c.kind << " within " << limit << ": " << archive_error_name(o.error);
        }
        EXPECT_LE(o.peak, limit + kPastTheLimit) << c.kind << " within " << limit;
    }
    OUTCOME o = ReadInChild(c.bytes, c.seekable, ARCHIVE_LIMITS{});
    EXPECT_EQ(o.error, c.unbounded) << c.kind;
}

TEST(ArchiveBombs, EachBlockRefusedEndsTheReadCleanly) {
    const REFUSED kCases[] = {
        {"tar", TarOfMany(3), false, ARCHIVE_ERROR::None, 320 * 1024, 4096},
        {"ZIP", ZipOfMany(3), true, ARCHIVE_ERROR::None, 320 * 1024, 4096},
        {"ZIP stream", ZipOfMany(3), false, ARCHIVE_ERROR::None, 320 * 1024, 4096},
        {"7z LZMA", SevenZip({3, 1, 1}, LzmaProps(1u << 16)), true, ARCHIVE_ERROR::Damaged, 320 * 1024, 4096},
        {"RAR 4 PPMd, 1 MiB", Rar4Ppmd(0x25, 0x00), false, ARCHIVE_ERROR::Damaged, 1536 * 1024, 32 * 1024},
    };
    for (const REFUSED& c : kCases) ExpectEachLimitEndsCleanly(c);
}

TEST_F(ArchiveBombsTest, EachBlockRefusedInAMadeArchiveEndsTheReadCleanly) {
    if (!HaveBsdtar()) GTEST_SKIP() << "bsdtar is not installed";
    const uint64_t upTo = 9 << 20, step = 96 * 1024;
    const REFUSED kCases[] = {
        {"tar.gz", Bsdtar("--format ustar -z", "t.tar.gz"), false, ARCHIVE_ERROR::None, upTo, step},
        {"tar.xz", Bsdtar("--format ustar -J", "t.tar.xz"), false, ARCHIVE_ERROR::None, upTo, step},
        {"tar.zst", Bsdtar("--format ustar --zstd", "t.tar.zst"), false, ARCHIVE_ERROR::None, upTo, step},
        {"7z", Bsdtar("--format 7zip", "t.7z"), true, ARCHIVE_ERROR::None, upTo, step},
        {"ZIP", Bsdtar("--format zip", "t.zip"), true, ARCHIVE_ERROR::None, upTo, step},
        {"ISO 9660", Bsdtar("--format iso9660", "t.iso"), false, ARCHIVE_ERROR::None, upTo, step},
    };
    for (const REFUSED& c : kCases) ExpectEachLimitEndsCleanly(c);
}

}  // namespace
