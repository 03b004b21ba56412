// The archive reader: each format read back member by member, an archive
// read through a member of another, the damaged, truncated and encrypted,
// the limits, and what the first bytes of a file say of its format. The
// archives bsdtar and zip can write are made here; the others are small
// files kept under tests/archives/ (see its README).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/hash/crc32.h"
#include "tests/support/arcmake.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;

namespace {

std::string KeptDir() {
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) return std::string(src) + "/tests/archives";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/archives";
}

bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0;
}

struct MEMBER_READ {
    ARCHIVE_MEMBER header;
    Bytes data;
};

// Every member of an open reader and the regular ones' bytes, read in
// pieces of piece bytes; the last step's answer (0 at the end, -1 on an
// error) in *last.
std::vector<MEMBER_READ> ReadMembers(ARCHIVE_READER* r, int* last, size_t piece = 1000) {
    std::vector<MEMBER_READ> out;
    std::vector<uint8_t> buf(piece);
    for (;;) {
        MEMBER_READ m;
        int rc = archive_reader_next(r, &m.header);
        if (rc != 1) {
            *last = rc;
            return out;
        }
        int64_t got = 0;
        while ((got = archive_reader_read(r, buf.data(), buf.size())) > 0)
            m.data.insert(m.data.end(), buf.data(), buf.data() + got);
        out.push_back(m);
        if (got < 0) {
            *last = -1;
            return out;
        }
    }
}

// The whole of an archive in memory read through the reader: the regular
// members' bytes by path, and the reader's error at the end.
struct WHOLE_READ {
    ARCHIVE_ERROR error = ARCHIVE_ERROR::None;
    std::string message;
    int last = 0;
    std::map<std::string, Bytes> files;
    std::map<std::string, ARCHIVE_MEMBER> headers;
};

WHOLE_READ ReadWhole(const Bytes& bytes, bool seekable, const ARCHIVE_LIMITS& limits = {}) {
    WHOLE_READ w;
    zwtest::MEMORY_SOURCE m = zwtest::MemoryOf(bytes);
    ARCHIVE_READER r;
    w.error = archive_reader_open(&r, zwtest::MemorySourceOf(&m, seekable), limits);
    if (w.error != ARCHIVE_ERROR::None) {
        w.message = r.message;
        w.last = -1;
        return w;
    }
    for (auto& mr : ReadMembers(&r, &w.last)) {
        std::string path = mr.header.path;
        while (!path.empty() && path.back() == '/') path.pop_back();
        w.headers[path] = mr.header;
        if (mr.header.regular) w.files[path] = mr.data;
    }
    w.error = r.error;
    w.message = r.message;
    return w;
}

using zwtest::Noise;
using zwtest::Text;

// The tree every made archive holds: a short text, a member larger than
// the reader's piece of the source, and an empty file.
const std::map<std::string, Bytes>& Tree() {
    static const std::map<std::string, Bytes> tree = {
        {"a.txt", Text("a short text member\r\n")},
        {"dir/b.bin", Noise(150000, 7)},
        {"empty", {}},
    };
    return tree;
}

// Archives made at test time, one per row, over Tree().
class ArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto& [path, bytes] : Tree()) zwtest::WriteFile(tmp / ("src/" + path), bytes);
    }
    // Runs a shell command in the source tree; true when it succeeded.
    bool InTree(const std::string& cmd) { return std::system(("cd '" + tmp / "src" + "' && " + cmd).c_str()) == 0; }
    // The archive bsdtar writes with these options over the tree.
    Bytes Make(const std::string& options, const std::string& name) {
        std::string out = tmp / name;
        Bytes b;
        if (!InTree("bsdtar " + options + " -cf '" + out + "' a.txt dir empty") || !zwtest::ReadFile(out, &b))
            return {};
        return b;
    }
    Bytes Kept(const std::string& name) {
        Bytes b;
        EXPECT_TRUE(zwtest::ReadFile(KeptDir() + "/" + name, &b)) << name;
        return b;
    }
    zwtest::TempDir tmp;
};

struct MADE {
    const char* name;
    const char* options;
    ARCHIVE_FORMAT sniffed;
    const char* filters;
    bool needsSeek = false;  // its directory is at its end: a stream of it fails, saying so
};

const MADE kMade[] = {
    {"t.zip", "--format zip", ARCHIVE_FORMAT::Zip, ""},
    {"s.zip", "--format zip --options zip:compression=store", ARCHIVE_FORMAT::Zip, ""},
    {"t.7z", "--format 7zip", ARCHIVE_FORMAT::SevenZip, "", true},
    {"t.tar", "--format ustar", ARCHIVE_FORMAT::Tar, ""},
    {"g.tar", "--format gnutar", ARCHIVE_FORMAT::Tar, ""},
    {"t.tar.gz", "--format ustar -z", ARCHIVE_FORMAT::Gzip, "gzip"},
    {"t.tar.bz2", "--format ustar -j", ARCHIVE_FORMAT::Bzip2, "bzip2"},
    {"t.tar.xz", "--format ustar -J", ARCHIVE_FORMAT::Xz, "xz"},
    {"t.tar.zst", "--format ustar --zstd", ARCHIVE_FORMAT::Zstd, "zstd"},
    {"t.tar.lz4", "--format ustar --lz4", ARCHIVE_FORMAT::Lz4, "lz4"},
    {"t.iso", "--format iso9660", ARCHIVE_FORMAT::Iso9660, ""},
    {"j.iso", "--format iso9660 --options !rockridge,joliet", ARCHIVE_FORMAT::Iso9660, ""},
};

TEST_F(ArchiveTest, EachMadeFormatReadsBackMemberByMember) {
    if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    for (const MADE& c : kMade) {
        Bytes bytes = Make(c.options, c.name);
        ASSERT_FALSE(bytes.empty()) << c.name;
        EXPECT_EQ(archive_sniff(bytes.data(), bytes.size()), c.sniffed) << c.name;
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? " seekable" : " stream"));
            WHOLE_READ w = ReadWhole(bytes, seekable);
            if (c.needsSeek && !seekable) {
                EXPECT_EQ(w.last, -1);
                EXPECT_EQ(w.error, ARCHIVE_ERROR::NeedsSeek) << w.message;
                continue;
            }
            EXPECT_EQ(w.error, ARCHIVE_ERROR::None) << w.message;
            EXPECT_EQ(w.last, 0);
            EXPECT_EQ(w.files, Tree());
            EXPECT_FALSE(w.headers["dir"].regular);
            EXPECT_FALSE(w.headers["a.txt"].encrypted);
            EXPECT_FALSE(w.headers["a.txt"].method.empty());
            EXPECT_EQ(w.headers["a.txt"].pathUtf8, "a.txt");
        }
        // The filters around the archive, as opened.
        Bytes copy = bytes;
        zwtest::MEMORY_SOURCE m = zwtest::MemoryOf(copy);
        ARCHIVE_READER r;
        ASSERT_EQ(archive_reader_open(&r, zwtest::MemorySourceOf(&m, false), {}), ARCHIVE_ERROR::None) << c.name;
        EXPECT_EQ(r.filters, c.filters) << c.name;
    }
}

// A kept member: its path, size and CRC-32.
struct KEPT_MEMBER {
    const char* path;
    size_t size;
    uint32_t crc;
};

struct KEPT {
    const char* file;
    ARCHIVE_FORMAT sniffed;
    const char* method;  // a word of the method libarchive names for the members
    std::vector<KEPT_MEMBER> members;
};

TEST_F(ArchiveTest, EachKeptFormatReadsBackMemberByMember) {
    const KEPT cases[] = {
        {"cab_2.cab",
         ARCHIVE_FORMAT::Cab,
         "CAB",
         {{"empty", 0, 0},
          {"zero", 33000, 0x23b8cfb6},
          {"dir1/file1", 60, 0x0fde1daa},
          {"dir2/file2", 78, 0x82049b62}}},
        {"cab_3.cab",
         ARCHIVE_FORMAT::Cab,
         "CAB",
         {{"empty", 0, 0},
          {"zero", 33000, 0x23b8cfb6},
          {"dir1/file1", 60, 0x0fde1daa},
          {"dir2/file2", 78, 0x82049b62}}},
        {"cab_lzx_e8.cab", ARCHIVE_FORMAT::Cab, "CAB", {{"e8.bin", 30, 0xa51eaa9b}}},
        {"lha_header1.lzh", ARCHIVE_FORMAT::Lha, "lha", {{"file1", 60, 0x0fde1daa}, {"file2", 78, 0x82049b62}}},
        {"rar.rar", ARCHIVE_FORMAT::Rar, "RAR", {{"test.txt", 20, 0xbec8a242}, {"testdir/test.txt", 20, 0xbec8a242}}},
        {"rar5_stored.rar", ARCHIVE_FORMAT::Rar5, "RAR5", {{"helloworld.txt", 29, 0x95a043b4}}},
    };
    for (const KEPT& c : cases) {
        Bytes bytes = Kept(c.file);
        EXPECT_EQ(archive_sniff(bytes.data(), bytes.size()), c.sniffed) << c.file;
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.file) + (seekable ? " seekable" : " stream"));
            WHOLE_READ w = ReadWhole(bytes, seekable);
            EXPECT_EQ(w.error, ARCHIVE_ERROR::None) << w.message;
            EXPECT_EQ(w.last, 0);
            EXPECT_EQ(w.files.size(), c.members.size());
            for (const KEPT_MEMBER& k : c.members) {
                const Bytes& data = w.files[k.path];
                EXPECT_EQ(data.size(), k.size) << k.path;
                EXPECT_EQ(crc32_sum(data.data(), data.size()), k.crc) << k.path;
                EXPECT_NE(w.headers[k.path].method.find(c.method), std::string::npos) << w.headers[k.path].method;
            }
        }
    }
}

TEST_F(ArchiveTest, AZipInsideATarGzReadsThroughTheMember) {
    if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    ASSERT_FALSE(Make("--format zip", "inner.zip").empty());
    ASSERT_TRUE(std::system(("cd '" + tmp.path + "' && bsdtar -czf outer.tar.gz inner.zip").c_str()) == 0);
    Bytes outer;
    ASSERT_TRUE(zwtest::ReadFile(tmp / "outer.tar.gz", &outer));
    zwtest::MEMORY_SOURCE m = zwtest::MemoryOf(outer);
    ARCHIVE_READER r;
    ASSERT_EQ(archive_reader_open(&r, zwtest::MemorySourceOf(&m, true), {}), ARCHIVE_ERROR::None) << r.message;
    ARCHIVE_MEMBER member;
    ASSERT_EQ(archive_reader_next(&r, &member), 1) << r.message;
    EXPECT_EQ(member.path, "inner.zip");
    ARCHIVE_READER inner;
    ASSERT_EQ(archive_reader_open(&inner, archive_member_source(&r), {}), ARCHIVE_ERROR::None) << inner.message;
    int last = 1;
    std::map<std::string, Bytes> files;
    for (auto& mr : ReadMembers(&inner, &last))
        if (mr.header.regular) files[mr.header.path] = mr.data;
    EXPECT_EQ(last, 0) << inner.message;
    EXPECT_EQ(files, Tree());
    archive_reader_close(&inner);
    EXPECT_EQ(archive_reader_next(&r, &member), 0) << r.message;
}

// Each archive cut short or with bytes changed ends with -1 and a reason,
// never with a quiet end. Only formats with a check over their data (the
// CRCs of ZIP, 7z, bzip2 and xz) are changed: tar and ISO 9660 have none,
// and libarchive does not check gzip's CRC nor a zstd frame without its
// optional sum, so a changed byte of a member that did not compress (which
// the deflate and zstd streams store as it is) is not seen in those.
TEST_F(ArchiveTest, DamagedAndTruncatedArchivesFailWithAReason) {
    if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    struct Case {
        const char* name;
        const char* options;
        bool flipped;
    } cases[] = {
        {"t.zip", "--format zip", true},  {"t.7z", "--format 7zip", true},
        {"t.tar.bz2", "-j", true},        {"t.tar.xz", "-J", true},
        {"t.zip", "--format zip", false}, {"s.zip", "--format zip --options zip:compression=store", false},
        {"t.7z", "--format 7zip", false}, {"t.tar", "--format ustar", false},
        {"t.tar.gz", "-z", false},        {"t.tar.bz2", "-j", false},
        {"t.tar.xz", "-J", false},        {"t.tar.zst", "--zstd", false},
        {"t.tar.lz4", "--lz4", false},    {"t.iso", "--format iso9660", false},
    };
    for (const Case& c : cases) {
        Bytes bytes = Make(c.options, c.name);
        ASSERT_FALSE(bytes.empty()) << c.name;
        // Inside dir/b.bin: where its bytes are seen as they are (tar, ISO
        // 9660, a stored ZIP), else the middle, which it takes most of.
        const Bytes& big = Tree().at("dir/b.bin");
        auto at = std::search(bytes.begin(), bytes.end(), big.begin(), big.begin() + 64);
        size_t inside = at != bytes.end() ? size_t(at - bytes.begin()) + 1000 : bytes.size() / 2;
        if (c.flipped) {
            for (size_t i = 0; i < 16; i++) bytes[inside + i] ^= 0x55;
        } else {
            bytes.resize(inside);
        }
        for (bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (c.flipped ? " flipped" : " cut") +
                         (seekable ? " seekable" : " stream"));
            WHOLE_READ w = ReadWhole(bytes, seekable);
            EXPECT_EQ(w.last, -1);
            // A 7z stream is refused before its damage is reached.
            if (!seekable && std::string(c.name) == "t.7z") {
                EXPECT_EQ(w.error, ARCHIVE_ERROR::NeedsSeek) << w.message;
                continue;
            }
            EXPECT_NE(w.error, ARCHIVE_ERROR::None);
            EXPECT_NE(w.error, ARCHIVE_ERROR::Misuse);
            EXPECT_FALSE(w.message.empty());
            if (!c.flipped) {
                EXPECT_TRUE(w.error == ARCHIVE_ERROR::Truncated || w.error == ARCHIVE_ERROR::Damaged)
                    << archive_error_name(w.error) << ": " << w.message;
            }
        }
    }
}

TEST_F(ArchiveTest, EncryptedMembersSayEncrypted) {
    struct Case {
        const char* what;
        const char* encrypted;  // the encrypted member
        const char* plain;      // a member beside it that reads, "" for none
    } cases[] = {
        {"zip -P", "a.txt", ""},
        {"rar4_encrypted.rar", "b.txt", "a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes;
        if (std::string(c.what) == "zip -P") {
            if (!HaveTool("zip")) {
                ADD_FAILURE() << "zip is not installed: the encrypted ZIP row is not run";
                continue;
            }
            ASSERT_TRUE(InTree("zip -q -P secret '" + tmp / "e.zip" + "' a.txt"));
            ASSERT_TRUE(zwtest::ReadFile(tmp / "e.zip", &bytes));
        } else {
            bytes = Kept(c.what);
        }
        WHOLE_READ w = ReadWhole(bytes, false);
        EXPECT_EQ(w.last, -1);
        EXPECT_EQ(w.error, ARCHIVE_ERROR::Encrypted) << archive_error_name(w.error) << ": " << w.message;
        EXPECT_TRUE(w.headers[c.encrypted].encrypted);
        if (*c.plain) {
            EXPECT_FALSE(w.headers[c.plain].encrypted);
            EXPECT_EQ(w.files[c.plain].size(), 18u);
        }
    }
}

TEST_F(ArchiveTest, EachLimitStopsTheReadWithItsReason) {
    if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    Bytes bytes = Make("-z", "t.tar.gz");
    ASSERT_FALSE(bytes.empty());
    const uint64_t big = Tree().at("dir/b.bin").size(), all = big + Tree().at("a.txt").size();
    // The tree's members: a.txt, dir, dir/b.bin, empty.
    struct Case {
        ARCHIVE_LIMITS limits;
        ARCHIVE_ERROR error;
    } cases[] = {
        {{big - 1, UINT64_MAX, UINT64_MAX}, ARCHIVE_ERROR::MemberTooBig},
        {{big, UINT64_MAX, UINT64_MAX}, ARCHIVE_ERROR::None},
        {{UINT64_MAX, all - 1, UINT64_MAX}, ARCHIVE_ERROR::ArchiveTooBig},
        {{UINT64_MAX, all, UINT64_MAX}, ARCHIVE_ERROR::None},
        {{UINT64_MAX, UINT64_MAX, 3}, ARCHIVE_ERROR::TooManyMembers},
        {{UINT64_MAX, UINT64_MAX, 4}, ARCHIVE_ERROR::None},
        {{0, UINT64_MAX, UINT64_MAX}, ARCHIVE_ERROR::MemberTooBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(archive_error_name(c.error));
        WHOLE_READ w = ReadWhole(bytes, true, c.limits);
        EXPECT_EQ(w.error, c.error) << w.message;
        EXPECT_EQ(w.last, c.error == ARCHIVE_ERROR::None ? 0 : -1);
        if (c.error == ARCHIVE_ERROR::None) { EXPECT_EQ(w.files, Tree()); }
    }
}

TEST_F(ArchiveTest, WhatIsNoArchiveSniffsAsNoneAndDoesNotOpen) {
    Bytes mz = Text("MZ\x90");
    mz.resize(4096);
    Bytes tarHead(1024);  // an old tar header whose checksum is wrong
    std::memcpy(tarHead.data(), "name", 4);
    std::memcpy(tarHead.data() + 148, "0000000", 7);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"a program", mz},
        {"text", Text("just some words, not an archive at all\n")},
        {"noise", Noise(kArchiveSniffBytes, 3)},
        {"bad tar checksum", tarHead},
        {"PK alone", Text("PK")},
    };
    for (const auto& [what, bytes] : cases) {
        EXPECT_EQ(archive_sniff(bytes.data(), bytes.size()), ARCHIVE_FORMAT::None) << what;
        WHOLE_READ w = ReadWhole(bytes, true);
        EXPECT_EQ(w.error, ARCHIVE_ERROR::NotArchive)
            << what << ": " << archive_error_name(w.error) << " " << w.message;
    }
    // Zeros sniff as none, but are an empty tar to libarchive (its end
    // mark): opened, they read as an archive of no members.
    Bytes zeros(kArchiveSniffBytes);
    EXPECT_EQ(archive_sniff(zeros.data(), zeros.size()), ARCHIVE_FORMAT::None);
    WHOLE_READ w = ReadWhole(zeros, true);
    EXPECT_EQ(w.error, ARCHIVE_ERROR::None) << w.message;
    EXPECT_EQ(w.last, 0);
    EXPECT_TRUE(w.headers.empty());
}

TEST_F(ArchiveTest, AnIsoImageNeedsTheWholeSniffHead) {
    if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    Bytes iso = Make("--format iso9660", "t.iso");
    ASSERT_GE(iso.size(), kArchiveSniffBytes);
    EXPECT_EQ(archive_sniff(iso.data(), kArchiveSniffBytes), ARCHIVE_FORMAT::Iso9660);
    EXPECT_EQ(archive_sniff(iso.data(), kArchiveSniffBytes - 1), ARCHIVE_FORMAT::None);
}

TEST_F(ArchiveTest, CallsOutOfOrderAndAFailingSourceAreErrors) {
    ARCHIVE_READER r;
    ARCHIVE_MEMBER m;
    EXPECT_EQ(archive_reader_next(&r, &m), -1);
    EXPECT_EQ(r.error, ARCHIVE_ERROR::Misuse);
    ARCHIVE_SOURCE failing;
    failing.read = [](void*, void*, size_t) -> int64_t { return -1; };
    EXPECT_EQ(archive_reader_open(&r, failing, {}), ARCHIVE_ERROR::SourceFailed);
    if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    Bytes bytes = Make("--format ustar", "t.tar");
    zwtest::MEMORY_SOURCE ms = zwtest::MemoryOf(bytes);
    ASSERT_EQ(archive_reader_open(&r, zwtest::MemorySourceOf(&ms, false), {}), ARCHIVE_ERROR::None);
    uint8_t b[16];
    EXPECT_EQ(archive_reader_read(&r, b, sizeof b), -1);
    EXPECT_EQ(r.error, ARCHIVE_ERROR::Misuse);
    EXPECT_EQ(archive_reader_next(&r, &m), -1);  // the error stays
}

}  // namespace
