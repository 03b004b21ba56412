// The ZIP rewriter: archives that zip and bsdtar write (deflate, stored,
// with a comment, without extra fields, with data descriptors, streamed,
// ZIP64, self-extracting) each kept whole, with a member dropped, renamed
// and replaced by shorter content, the result checked by unzip and zipinfo
// and against the bytes of the input; and damaged archives and bad edits
// refused with their reason before anything is written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/archive/zipedit.h"
#include "platform/hash/crc32.h"
#include "tests/support/fuzz_zipedit.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;

namespace {

bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0;
}

// Bytes in memory as a source that seeks; second, when set, is what the
// reads give from the second pass over it on (a content that changes).
struct MEMORY_SOURCE {
    const Bytes* bytes = nullptr;
    size_t at = 0;
    const Bytes* second = nullptr;
    int starts = 0;
};

int64_t MemoryRead(void* self, void* buf, size_t n) {
    auto* m = static_cast<MEMORY_SOURCE*>(self);
    const Bytes& b = m->second && m->starts > 1 ? *m->second : *m->bytes;
    size_t take = m->at < b.size() ? std::min(n, b.size() - m->at) : 0;
    if (take) std::memcpy(buf, b.data() + m->at, take);
    m->at += take;
    return int64_t(take);
}

int64_t MemorySeek(void* self, int64_t offset, int whence) {
    auto* m = static_cast<MEMORY_SOURCE*>(self);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->at) : int64_t(m->bytes->size());
    int64_t to = base + offset;
    if (to < 0 || to > int64_t(m->bytes->size())) return -1;
    if (to == 0) m->starts++;
    m->at = size_t(to);
    return to;
}

ARCHIVE_SOURCE SourceOf(MEMORY_SOURCE* m, bool seekable = true) {
    ARCHIVE_SOURCE s;
    s.self = m;
    s.read = MemoryRead;
    s.seek = seekable ? MemorySeek : nullptr;
    return s;
}

// A sink into memory; fails once it holds failAt bytes.
struct MEMORY_SINK {
    Bytes bytes;
    size_t failAt = SIZE_MAX;
};

int SinkWrite(void* self, const void* buf, size_t n) {
    auto* s = static_cast<MEMORY_SINK*>(self);
    if (s->bytes.size() + n > s->failAt) return -1;
    const auto* p = static_cast<const uint8_t*>(buf);
    s->bytes.insert(s->bytes.end(), p, p + n);
    return 0;
}

ZIP_SINK SinkOf(MEMORY_SINK* s) {
    ZIP_SINK k;
    k.self = s;
    k.write = SinkWrite;
    return k;
}

using zwtest::Noise;
using zwtest::Text;

// A program-like member: a header, then text that compresses, then noise.
Bytes Program() {
    Bytes b = Text("MZ");
    for (int i = 0; i < 3000; i++) {
        std::string line = "line " + std::to_string(i) + " of the program\r\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    Bytes n = Noise(40000, 3);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

// The tree every archive holds, in the order given to the tools.
const std::vector<std::pair<std::string, Bytes>>& Tree() {
    static const std::vector<std::pair<std::string, Bytes>> tree = {
        {"a.txt", Text("a short text member\r\n")},
        {"dir/b.bin", Noise(150000, 7)},
        {"prog.exe", Program()},
        {"empty", {}},
    };
    return tree;
}

// A tool found on the PATH, run with its arguments.
zwtest::RunResult Tool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/env");
    return zwtest::Run(argv);
}

struct MAKER {
    const char* what;
    const char* command;            // run in the tree; writes ../out.zip
    bool shortStub = false;         // an old stub: unzip warns of the bytes before the archive
    const char* prog = "prog.exe";  // the name prog.exe is stored under
    bool descriptors = false;       // its members are followed by data descriptors
};

// The tree's files as arguments.
constexpr const char* kFiles = "a.txt dir/b.bin prog.exe empty";

const MAKER kMakers[] = {
    {"deflate", "zip -q ../out.zip %s"},
    {"stored", "zip -q -0 ../out.zip %s"},
    {"comment", "echo 'the archive comment' | zip -q -z ../out.zip %s"},
    {"no extra fields", "zip -q -X ../out.zip %s"},
    {"data descriptors", "zip -q -fd ../out.zip %s", false, "prog.exe", true},
    {"streamed to a pipe", "zip -q - %s | cat > ../out.zip", false, "prog.exe", true},
    {"a member from stdin, streamed", "cat prog.exe | zip -q - a.txt dir/b.bin - empty | cat > ../out.zip", false, "-",
     true},
    {"zip64", "zip -q -fz ../out.zip %s"},
    {"self-extractor",
     "zip -q ../in.zip %s && printf 'MZ a stub of a self-extractor' > ../out.zip && "
     "cat ../in.zip >> ../out.zip && zip -q -A ../out.zip"},
    {"old self-extractor",
     "zip -q ../in.zip %s && printf 'MZ an older stub' > ../out.zip && "
     "cat ../in.zip >> ../out.zip",
     true},
    {"bsdtar", "bsdtar --format zip -cf ../out.zip %s", false, "prog.exe", true},
    {"bsdtar stored", "bsdtar --format zip --options zip:compression=store -cf ../out.zip %s", false, "prog.exe", true},
    {"bsdtar zip64", "bsdtar --format zip --options zip:zip64 -cf ../out.zip %s", false, "prog.exe", true},
};

class ZipEditTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto& [path, bytes] : Tree()) zwtest::WriteFile(tmp / ("src/" + path), bytes);
    }
    bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
    Bytes Make(const MAKER& m) {
        std::vector<char> cmd(1024);
        std::snprintf(cmd.data(), cmd.size(), m.command, kFiles);
        std::remove((tmp / "out.zip").c_str());
        std::remove((tmp / "in.zip").c_str());
        Bytes b;
        if (!Shell("cd '" + tmp / "src" + "' && " + cmd.data()) || !zwtest::ReadFile(tmp / "out.zip", &b)) return {};
        return b;
    }
    zwtest::TempDir tmp;
};

// The members of an archive as zipinfo lists them: name to method word
// ("stor", "defN").
std::map<std::string, std::string> ZipinfoMethods(const std::string& path) {
    std::map<std::string, std::string> out;
    zwtest::RunResult r = Tool({"zipinfo", path});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string perms, version, os, size, kind, method, date, time, name;
        if (!(w >> perms >> version >> os >> size >> kind >> method >> date >> time) || perms.size() != 10) continue;
        std::getline(w >> std::ws, name);
        out[name] = method.substr(0, 3);
    }
    return out;
}

std::vector<std::string> Names(const ZIP_ARCHIVE& z) {
    std::vector<std::string> out;
    for (const ZIP_LISTED& m : zip_list(&z)) out.push_back(m.name);
    return out;
}

Bytes Range(const Bytes& b, uint64_t from, uint64_t to) {
    return Bytes(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(to));
}

enum class EDIT_KIND { KeepAll, DropOne, RenameOne, ReplaceOne };

TEST_F(ZipEditTest, EachMadeArchiveKeptDroppedRenamedAndReplaced) {
    if (!HaveTool("zip") || !HaveTool("unzip") || !HaveTool("zipinfo") || !HaveTool("bsdtar"))
        GTEST_SKIP() << "zip, unzip or bsdtar is not installed";
    const Bytes repaired = Range(Program(), 0, 100000);  // shorter, and longer than a piece of the write
    for (const MAKER& maker : kMakers) {
        SCOPED_TRACE(maker.what);
        Bytes in = Make(maker);
        ASSERT_FALSE(in.empty()) << maker.command;
        zwtest::WriteFile(tmp / "in.zip", in);
        int inStatus = Tool({"unzip", "-tqq", tmp / "in.zip"}).status;
        EXPECT_EQ(inStatus, maker.shortStub ? 1 : 0);
        std::map<std::string, std::string> inMethods = ZipinfoMethods(tmp / "in.zip");
        MEMORY_SOURCE ms{&in};
        ZIP_ARCHIVE z;
        ASSERT_EQ(zip_open(&z, SourceOf(&ms), in.size()), ZIP_ERROR::None);
        std::vector<std::string> names = Names(z);
        ASSERT_EQ(names.size(), Tree().size());
        std::vector<ZIP_LISTED> listed = zip_list(&z);
        size_t prog = size_t(std::find(names.begin(), names.end(), maker.prog) - names.begin());
        size_t text = size_t(std::find(names.begin(), names.end(), "a.txt") - names.begin());
        ASSERT_LT(prog, names.size());
        ASSERT_LT(text, names.size());
        EXPECT_EQ(listed[prog].size, Program().size());
        EXPECT_EQ((z.entries[prog].localFlags & 8) != 0, maker.descriptors);
        // libarchive, reading it with seeks, gives the members in the
        // order of their local headers: the list sorted by where they start.
        std::vector<ZIP_LISTED> byPlace = listed;
        std::stable_sort(byPlace.begin(), byPlace.end(),
                         [](const ZIP_LISTED& a, const ZIP_LISTED& b) { return a.local < b.local; });
        MEMORY_SOURCE rs{&in};
        ARCHIVE_READER reader;
        ASSERT_EQ(archive_reader_open(&reader, SourceOf(&rs), {}), ARCHIVE_ERROR::None);
        ARCHIVE_MEMBER m;
        for (const ZIP_LISTED& l : byPlace) {
            ASSERT_EQ(archive_reader_next(&reader, &m), 1) << reader.message;
            EXPECT_EQ(m.path, l.name);
        }
        EXPECT_EQ(archive_reader_next(&reader, &m), 0);
        std::string why;
        EXPECT_TRUE(zwtest::CheckZipEditInput(in.data(), in.size(), &why)) << why;
        EXPECT_EQ(listed[text].crc, crc32_sum(Tree()[0].second.data(), Tree()[0].second.size()));

        for (EDIT_KIND kind : {EDIT_KIND::KeepAll, EDIT_KIND::DropOne, EDIT_KIND::RenameOne, EDIT_KIND::ReplaceOne}) {
            SCOPED_TRACE(int(kind));
            std::vector<ZIP_EDIT> edits(names.size());
            std::vector<std::string> want = names;
            MEMORY_SOURCE content{&repaired};
            if (kind == EDIT_KIND::DropOne) {
                edits[text].action = ZIP_ACTION::Drop;
                want.erase(want.begin() + ptrdiff_t(text));
            } else if (kind == EDIT_KIND::RenameOne) {
                edits[text].action = ZIP_ACTION::Rename;
                edits[text].name = "renamed/A LONGER NAME.TXT";
                want[text] = edits[text].name;
            } else if (kind == EDIT_KIND::ReplaceOne) {
                edits[prog].action = ZIP_ACTION::Replace;
                edits[prog].content = SourceOf(&content);
            }
            MEMORY_SINK sink;
            ASSERT_EQ(zip_write(&z, edits, SinkOf(&sink)), ZIP_ERROR::None);
            const Bytes& out = sink.bytes;
            if (kind == EDIT_KIND::KeepAll) { EXPECT_TRUE(out == in) << "a keep-all changed the bytes"; }
            std::string outPath = tmp / "edited.zip";
            zwtest::WriteFile(outPath, out);
            EXPECT_EQ(Tool({"unzip", "-tqq", outPath}).status, inStatus);
            std::string lines;
            for (const std::string& name : want) lines += name + "\n";
            EXPECT_EQ(Tool({"zipinfo", "-1", outPath}).out, lines);

            // The result read back by the rewriter itself: the stub as it
            // was, the names in their order, each untouched record the same bytes.
            MEMORY_SOURCE os{&out};
            ZIP_ARCHIVE back;
            ASSERT_EQ(zip_open(&back, SourceOf(&os), out.size()), ZIP_ERROR::None);
            EXPECT_EQ(Names(back), want);
            EXPECT_EQ(back.base, z.base);
            ASSERT_EQ(back.prefix, z.prefix);
            EXPECT_TRUE(Range(out, 0, back.prefix) == Range(in, 0, z.prefix));
            EXPECT_EQ(back.end.size(), z.end.size()) << "the comment kept";
            EXPECT_EQ(back.zip64End.empty(), z.zip64End.empty());
            std::map<std::string, std::string> outMethods = ZipinfoMethods(outPath);
            for (size_t i = 0, j = 0; i < names.size(); i++) {
                if (edits[i].action == ZIP_ACTION::Drop) continue;
                const ZIP_ENTRY& a = z.entries[i];
                const ZIP_ENTRY& b = back.entries[j++];
                EXPECT_EQ(outMethods[b.name], inMethods[a.name]) << b.name;
                if (edits[i].action == ZIP_ACTION::Keep) {
                    EXPECT_TRUE(Range(out, b.local, b.end) == Range(in, a.local, a.end)) << a.name;
                } else if (edits[i].action == ZIP_ACTION::Rename) {
                    EXPECT_TRUE(Range(out, b.data, b.end) == Range(in, a.data, a.end)) << a.name;
                }
            }
            for (size_t i = 0; i < want.size(); i++) {
                if (want[i].back() == '/') continue;
                zwtest::RunResult r = Tool({"unzip", "-p", outPath, want[i]});
                EXPECT_EQ(r.status, inStatus) << want[i];
                std::string orig = names[i];
                if (kind == EDIT_KIND::DropOne && i >= text) orig = names[i + 1];
                if (orig == maker.prog) orig = "prog.exe";
                Bytes expected;
                if (kind == EDIT_KIND::ReplaceOne && i == prog) {
                    expected = repaired;
                } else {
                    for (auto& [path, bytes] : Tree())
                        if (path == orig) expected = bytes;
                }
                EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == expected) << want[i];
            }
        }
    }
}

// A directory whose order is not the file's: the members listed, edited
// and written by their place in it, while the file keeps its own order,
// the one libarchive reads them in.
TEST_F(ZipEditTest, DirectoryOrderApartFromTheFilesOrder) {
    if (!HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "zip or unzip is not installed";
    Bytes in = Make({"plain", "zip -q ../out.zip %s"});
    ASSERT_FALSE(in.empty());
    MEMORY_SOURCE ms{&in};
    ZIP_ARCHIVE z;
    ASSERT_EQ(zip_open(&z, SourceOf(&ms), in.size()), ZIP_ERROR::None);
    Bytes reversed(in.begin(), in.begin() + ptrdiff_t(z.directory));
    for (size_t i = z.entries.size(); i-- > 0;)
        reversed.insert(reversed.end(), z.entries[i].central.begin(), z.entries[i].central.end());
    reversed.insert(reversed.end(), in.end() - ptrdiff_t(z.end.size()), in.end());
    ASSERT_EQ(reversed.size(), in.size());
    MEMORY_SOURCE rs{&reversed};
    ZIP_ARCHIVE r;
    ASSERT_EQ(zip_open(&r, SourceOf(&rs), reversed.size()), ZIP_ERROR::None);
    ASSERT_EQ(Names(r), (std::vector<std::string>{"empty", "prog.exe", "dir/b.bin", "a.txt"}));

    MEMORY_SOURCE ls{&reversed};
    ARCHIVE_READER reader;
    ASSERT_EQ(archive_reader_open(&reader, SourceOf(&ls), {}), ARCHIVE_ERROR::None);
    ARCHIVE_MEMBER m;
    for (const char* name : {"a.txt", "dir/b.bin", "prog.exe", "empty"}) {
        ASSERT_EQ(archive_reader_next(&reader, &m), 1) << reader.message;
        EXPECT_EQ(m.path, name);
    }

    const Bytes shorter = Text("MZ repaired");
    MEMORY_SOURCE content{&shorter};
    std::vector<ZIP_EDIT> edits(4);
    edits[0].action = ZIP_ACTION::Drop;                        // empty, last in the file
    edits[1] = {ZIP_ACTION::Replace, "", SourceOf(&content)};  // prog.exe
    edits[3] = {ZIP_ACTION::Rename, "A.TXT", {}};              // a.txt, first in the file
    MEMORY_SINK sink;
    ASSERT_EQ(zip_write(&r, edits, SinkOf(&sink)), ZIP_ERROR::None);
    MEMORY_SOURCE os{&sink.bytes};
    ZIP_ARCHIVE back;
    ASSERT_EQ(zip_open(&back, SourceOf(&os), sink.bytes.size()), ZIP_ERROR::None);
    ASSERT_EQ(Names(back), (std::vector<std::string>{"prog.exe", "dir/b.bin", "A.TXT"}));
    EXPECT_LT(back.entries[2].local, back.entries[1].local);
    EXPECT_LT(back.entries[1].local, back.entries[0].local);
    std::string path = tmp / "edited.zip";
    zwtest::WriteFile(path, sink.bytes);
    EXPECT_EQ(Tool({"unzip", "-tqq", path}).status, 0);
    EXPECT_EQ(Tool({"unzip", "-p", path, "prog.exe"}).out, "MZ repaired");
}

uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void Put32(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void Put16(Bytes* b, size_t at, uint16_t v) {
    (*b)[at] = uint8_t(v);
    (*b)[at + 1] = uint8_t(v >> 8);
}

// Where each central entry of a good archive starts in the file.
std::vector<size_t> CentralAt(const ZIP_ARCHIVE& z) {
    std::vector<size_t> at;
    size_t p = size_t(z.directory);
    for (const ZIP_ENTRY& e : z.entries) {
        at.push_back(p);
        p += e.central.size();
    }
    return at;
}

struct DAMAGE {
    const char* what;
    bool descriptors;  // made with data descriptors
    void (*damage)(Bytes* b, const ZIP_ARCHIVE& z);
    ZIP_ERROR error;
    int64_t entry;  // the entry the refusal names (-1: the archive)
};

// Central entry fields, and the end record's, as offsets.
constexpr size_t kCenFlags = 8, kCenCsize = 20, kCenName = 46, kCenOffset = 42;
constexpr size_t kEndDisk = 4, kEndDiskEntries = 8, kEndEntries = 10, kEndCdOffset = 16;
size_t EndAt(const Bytes& b, const ZIP_ARCHIVE& z) { return b.size() - z.end.size(); }

const DAMAGE kDamages[] = {
    {"cut short by its last bytes", false, [](Bytes* b, const ZIP_ARCHIVE&) { b->resize(b->size() - 5); },
     ZIP_ERROR::NoEnd, -1},
    {"cut short inside the directory", false, [](Bytes* b, const ZIP_ARCHIVE& z) { b->resize(z.directory + 10); },
     ZIP_ERROR::NoEnd, -1},
    {"cut short inside a member", false, [](Bytes* b, const ZIP_ARCHIVE& z) { b->resize(z.entries[1].data + 7); },
     ZIP_ERROR::NoEnd, -1},
    {"its head cut off", false, [](Bytes* b, const ZIP_ARCHIVE&) { b->erase(b->begin(), b->begin() + 40); },
     ZIP_ERROR::Truncated, -1},
    {"the directory's offset one less", false,
     [](Bytes* b, const ZIP_ARCHIVE& z) {
         size_t at = EndAt(*b, z) + kEndCdOffset;
         Put32(b, at, Get32(*b, at) - 1);
     },
     ZIP_ERROR::LocalMismatch, 0},
    {"an entry's offset one more", false,
     [](Bytes* b, const ZIP_ARCHIVE& z) {
         size_t at = CentralAt(z)[1] + kCenOffset;
         Put32(b, at, Get32(*b, at) + 1);
     },
     ZIP_ERROR::LocalMismatch, 1},
    {"an entry's offset past the directory", false,
     [](Bytes* b, const ZIP_ARCHIVE& z) { Put32(b, CentralAt(z)[2] + kCenOffset, uint32_t(z.directory + 100)); },
     ZIP_ERROR::Damaged, 2},
    {"an entry's name not its local header's", false,
     [](Bytes* b, const ZIP_ARCHIVE& z) { (*b)[CentralAt(z)[1] + kCenName] ^= 0x20; }, ZIP_ERROR::LocalMismatch, 1},
    {"an entry's compressed size not its local header's", false,
     [](Bytes* b, const ZIP_ARCHIVE& z) {
         size_t at = CentralAt(z)[2] + kCenCsize;
         Put32(b, at, Get32(*b, at) - 1);
     },
     ZIP_ERROR::LocalMismatch, 2},
    {"a member grown over the next, in both headers", false,
     [](Bytes* b, const ZIP_ARCHIVE& z) {
         uint32_t grown = uint32_t(z.entries[0].compressedSize + 1000);
         Put32(b, CentralAt(z)[0] + kCenCsize, grown);
         Put32(b, size_t(z.entries[0].local) + 18, grown);
     },
     ZIP_ERROR::Overlap, 0},
    {"a second disk", false, [](Bytes* b, const ZIP_ARCHIVE& z) { Put16(b, EndAt(*b, z) + kEndDisk, 1); },
     ZIP_ERROR::Split, -1},
    {"one entry more than the directory holds", false,
     [](Bytes* b, const ZIP_ARCHIVE& z) {
         Put16(b, EndAt(*b, z) + kEndEntries, uint16_t(z.entries.size() + 1));
         Put16(b, EndAt(*b, z) + kEndDiskEntries, uint16_t(z.entries.size() + 1));
     },
     ZIP_ERROR::Damaged, 4},
    {"a masked directory", false, [](Bytes* b, const ZIP_ARCHIVE& z) { (*b)[CentralAt(z)[3] + kCenFlags + 1] |= 0x20; },
     ZIP_ERROR::Encrypted, 3},
    {"a data descriptor's CRC not the entry's", true,
     [](Bytes* b, const ZIP_ARCHIVE& z) { (*b)[size_t(z.entries[2].end) - 12] ^= 1; }, ZIP_ERROR::Descriptor, 2},
    {"a data descriptor's size not the entry's", true,
     [](Bytes* b, const ZIP_ARCHIVE& z) { (*b)[size_t(z.entries[1].end) - 4] ^= 1; }, ZIP_ERROR::Descriptor, 1},
};

TEST_F(ZipEditTest, DamagedArchivesRefusedWithTheirReason) {
    if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
    Bytes plain = Make({"plain", "zip -q ../out.zip %s"});
    Bytes described = Make({"descriptors", "zip -q -fd ../out.zip %s"});
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(described.empty());
    for (const DAMAGE& d : kDamages) {
        SCOPED_TRACE(d.what);
        Bytes b = d.descriptors ? described : plain;
        MEMORY_SOURCE ms{&b};
        ZIP_ARCHIVE good;
        ASSERT_EQ(zip_open(&good, SourceOf(&ms), b.size()), ZIP_ERROR::None);
        ASSERT_EQ(good.entries.size(), 4u);
        d.damage(&b, good);
        ZIP_ARCHIVE z;
        EXPECT_EQ(zip_open(&z, SourceOf(&ms), b.size()), d.error);
        EXPECT_EQ(z.errorEntry, d.entry);
        EXPECT_TRUE(z.entries.empty());
    }
    // A source that cannot seek is refused before it is read.
    MEMORY_SOURCE ms{&plain};
    ZIP_ARCHIVE z;
    EXPECT_EQ(zip_open(&z, SourceOf(&ms, false), plain.size()), ZIP_ERROR::NoSeek);
    EXPECT_EQ(ms.at, 0u);
}

int64_t FailingRead(void*, void*, size_t) { return -1; }
int64_t NoSeekNeeded(void*, int64_t, int) { return 0; }

// Edits the archive cannot take, refused before the first byte goes to the
// sink; then faults part way, which end the write with their reason.
TEST_F(ZipEditTest, EditsRefusedBeforeAnythingIsWritten) {
    if (!HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "zip or unzip is not installed";
    Bytes plain = Make({"plain", "zip -q ../out.zip %s"});
    Bytes secret = Make({"encrypted", "zip -q -P secret ../out.zip %s"});
    Bytes bzip2 = Make({"bzip2", "zip -q -Z bzip2 ../out.zip %s"});
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(secret.empty());
    ASSERT_FALSE(bzip2.empty());
    const Bytes shorter = Text("MZ repaired");
    MEMORY_SOURCE content{&shorter};
    ARCHIVE_SOURCE failing;
    failing.read = FailingRead;
    failing.seek = NoSeekNeeded;
    struct CASE {
        const char* what;
        const Bytes* archive;
        size_t edits;       // edits given (4 for one per member)
        ZIP_ACTION action;  // for member 2 (prog.exe)
        std::string name;
        ARCHIVE_SOURCE source;
        ZIP_ERROR error;
    } cases[] = {
        {"fewer edits than members", &plain, 3, ZIP_ACTION::Keep, "", {}, ZIP_ERROR::BadEdit},
        {"an empty new name", &plain, 4, ZIP_ACTION::Rename, "", {}, ZIP_ERROR::BadEdit},
        {"a name too long", &plain, 4, ZIP_ACTION::Rename, std::string(70000, 'n'), {}, ZIP_ERROR::BadEdit},
        {"a replacement with no content", &plain, 4, ZIP_ACTION::Replace, "", {}, ZIP_ERROR::BadEdit},
        {"a content that cannot be read", &plain, 4, ZIP_ACTION::Replace, "", failing, ZIP_ERROR::ContentFailed},
        {"an encrypted member replaced", &secret, 4, ZIP_ACTION::Replace, "", SourceOf(&content), ZIP_ERROR::Encrypted},
        {"a bzip2 member replaced", &bzip2, 4, ZIP_ACTION::Replace, "", SourceOf(&content), ZIP_ERROR::Method},
        {"an encrypted member renamed", &secret, 4, ZIP_ACTION::Rename, "PROG.EXE", {}, ZIP_ERROR::None},
        {"a bzip2 member kept", &bzip2, 4, ZIP_ACTION::Keep, "", {}, ZIP_ERROR::None},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        MEMORY_SOURCE ms{c.archive};
        ZIP_ARCHIVE z;
        ASSERT_EQ(zip_open(&z, SourceOf(&ms), c.archive->size()), ZIP_ERROR::None);
        ASSERT_EQ(z.entries[2].name, "prog.exe");
        std::vector<ZIP_EDIT> edits(c.edits);
        if (c.edits > 2) edits[2] = {c.action, c.name, c.source};
        MEMORY_SINK sink;
        EXPECT_EQ(zip_write(&z, edits, SinkOf(&sink)), c.error);
        if (c.error != ZIP_ERROR::None) {
            EXPECT_TRUE(sink.bytes.empty());
            EXPECT_EQ(z.errorEntry, c.edits == 4 ? 2 : -1);
            continue;
        }
        std::string path = tmp / "edited.zip";
        zwtest::WriteFile(path, sink.bytes);
        EXPECT_EQ(Tool({"unzip", "-tqq", "-P", "secret", path}).status, 0);
    }

    // A content that gives other bytes the second time it is read, and a
    // sink that fails at each point of the write: each said, never None.
    MEMORY_SOURCE ms{&plain};
    ZIP_ARCHIVE z;
    ASSERT_EQ(zip_open(&z, SourceOf(&ms), plain.size()), ZIP_ERROR::None);
    const Bytes other = Text("MZ repaired otherwise");
    MEMORY_SOURCE changing{&shorter, 0, &other};
    std::vector<ZIP_EDIT> edits(4);
    edits[2] = {ZIP_ACTION::Replace, "", SourceOf(&changing)};
    MEMORY_SINK sink;
    EXPECT_EQ(zip_write(&z, edits, SinkOf(&sink)), ZIP_ERROR::ContentFailed);
    edits[2].content = SourceOf(&content);
    MEMORY_SINK whole;
    ASSERT_EQ(zip_write(&z, edits, SinkOf(&whole)), ZIP_ERROR::None);
    for (size_t failAt = 0; failAt < whole.bytes.size(); failAt += 997) {
        MEMORY_SINK broken{{}, failAt};
        EXPECT_EQ(zip_write(&z, edits, SinkOf(&broken)), ZIP_ERROR::SinkFailed) << failAt;
    }
}

// A file of stub zero bytes and then tail, none of the stub held.
struct STUBBED_SOURCE {
    uint64_t stub = 0;
    const Bytes* tail = nullptr;
    uint64_t at = 0;
};

int64_t StubbedRead(void* self, void* buf, size_t n) {
    auto* s = static_cast<STUBBED_SOURCE*>(self);
    uint64_t size = s->stub + s->tail->size();
    size_t take = size_t(std::min<uint64_t>(n, size - std::min(size, s->at)));
    auto* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < take;) {
        uint64_t at = s->at + i;
        if (at < s->stub) {
            size_t zeros = size_t(std::min<uint64_t>(take - i, s->stub - at));
            std::memset(p + i, 0, zeros);
            i += zeros;
        } else {
            size_t bytes = take - i;
            std::memcpy(p + i, s->tail->data() + (at - s->stub), bytes);
            i += bytes;
        }
    }
    s->at += take;
    return int64_t(take);
}

int64_t StubbedSeek(void* self, int64_t offset, int whence) {
    auto* s = static_cast<STUBBED_SOURCE*>(self);
    int64_t size = int64_t(s->stub + s->tail->size());
    int64_t to = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(s->at) : size) + offset;
    if (to < 0 || to > size) return -1;
    s->at = uint64_t(to);
    return to;
}

// A sink that keeps only what is written from stub bytes on.
struct TAIL_SINK {
    uint64_t stub = 0, at = 0;
    Bytes tail{};
};

int TailWrite(void* self, const void* buf, size_t n) {
    auto* s = static_cast<TAIL_SINK*>(self);
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t skip = size_t(std::min<uint64_t>(n, s->stub - std::min(s->stub, s->at)));
    s->tail.insert(s->tail.end(), p + skip, p + n);
    s->at += n;
    return 0;
}

// Members pushed past 4 GiB by a longer content before them: the offsets
// that no longer fit move into ZIP64 fields (the version needed raised to
// 4.5), a ZIP64 end record and locator are added, and unzip reads the
// result, a sparse file, whole.
TEST_F(ZipEditTest, OffsetsPastFourGiBMoveIntoZip64Fields) {
    if (!HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "zip or unzip is not installed";
    Bytes small = Make({"small", "zip -q -X -0 ../out.zip a.txt empty"});
    ASSERT_FALSE(small.empty());
    MEMORY_SOURCE ms{&small};
    ZIP_ARCHIVE z;
    ASSERT_EQ(zip_open(&z, SourceOf(&ms), small.size()), ZIP_ERROR::None);
    // The archive moved behind a stub that ends 400 bytes short of 4 GiB,
    // its offsets counted from the file's start: all of them still fit.
    const uint64_t stub = (uint64_t{1} << 32) - 400;
    for (size_t at : CentralAt(z)) Put32(&small, at + kCenOffset, uint32_t(Get32(small, at + kCenOffset) + stub));
    size_t end = small.size() - z.end.size();
    Put32(&small, end + kEndCdOffset, uint32_t(Get32(small, end + kEndCdOffset) + stub));
    STUBBED_SOURCE in{stub, &small};
    ARCHIVE_SOURCE source{&in, StubbedRead, StubbedSeek};
    ASSERT_EQ(zip_open(&z, source, stub + small.size()), ZIP_ERROR::None);
    ASSERT_EQ(z.prefix, stub);
    ASSERT_TRUE(z.zip64End.empty());
    const Bytes longer = Noise(3000, 11);
    MEMORY_SOURCE content{&longer};
    std::vector<ZIP_EDIT> edits(2);
    edits[0] = {ZIP_ACTION::Replace, "", SourceOf(&content)};
    TAIL_SINK sink{stub};
    ASSERT_EQ(zip_write(&z, edits, {&sink, TailWrite}), ZIP_ERROR::None);
    EXPECT_EQ(sink.at, stub + sink.tail.size());

    STUBBED_SOURCE out{stub, &sink.tail};
    ZIP_ARCHIVE back;
    ASSERT_EQ(zip_open(&back, {&out, StubbedRead, StubbedSeek}, stub + sink.tail.size()), ZIP_ERROR::None);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_FALSE(back.zip64End.empty());
    EXPECT_EQ(back.entries[0].zip64, SIZE_MAX) << "the first member still starts below 4 GiB";
    EXPECT_GT(back.entries[1].local, uint64_t{1} << 32);
    EXPECT_NE(back.entries[1].zip64, SIZE_MAX);
    EXPECT_EQ(Get32(back.entries[1].central, kCenOffset), 0xFFFFFFFFu);
    EXPECT_GE(back.entries[1].central[6], 45);

    std::string path = tmp / "big.zip";
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(stub)), 0);
    ASSERT_EQ(::pwrite(fd, sink.tail.data(), sink.tail.size(), off_t(stub)), ssize_t(sink.tail.size()));
    ::close(fd);
    EXPECT_EQ(Tool({"unzip", "-tqq", path}).status, 0);
    zwtest::RunResult r = Tool({"unzip", "-p", path, "a.txt"});
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == longer);

    // Dropped again below 4 GiB, the offset stays where the ZIP64 field
    // holds it.
    std::vector<ZIP_EDIT> drop(2);
    drop[0].action = ZIP_ACTION::Drop;
    TAIL_SINK again{stub};
    ASSERT_EQ(zip_write(&back, drop, {&again, TailWrite}), ZIP_ERROR::None);
    STUBBED_SOURCE dropped{stub, &again.tail};
    ZIP_ARCHIVE last;
    ASSERT_EQ(zip_open(&last, {&dropped, StubbedRead, StubbedSeek}, stub + again.tail.size()), ZIP_ERROR::None);
    ASSERT_EQ(Names(last), std::vector<std::string>{"empty"});
    EXPECT_EQ(last.entries[0].local, stub);
    EXPECT_EQ(Get32(last.entries[0].central, kCenOffset), 0xFFFFFFFFu);
}

std::string RegressionDir() {
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) return std::string(src) + "/tests/fuzz_regressions/zipedit";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fuzz_regressions/zipedit";
}

// The fuzz target's invariants on every kept input that once broke them.
TEST(FuzzZipEditReplay, KeptInputsKeepTheInvariants) {
    std::string dir = RegressionDir();
    std::vector<std::string> names = zwtest::RegularFilesIn(dir);
    if (names.empty()) GTEST_SKIP() << "no kept inputs in " << dir;
    for (const auto& name : names) {
        Bytes input;
        ASSERT_TRUE(zwtest::ReadFile(dir + "/" + name, &input)) << name;
        std::string why;
        EXPECT_TRUE(zwtest::CheckZipEditInput(input.data(), input.size(), &why)) << name << ": " << why;
    }
}

}  // namespace
