// The archives the tests make: every kind read back through the archive
// reader with its names and bytes as given; the writers of our own (RAR 4
// and 5, LHA) held to independent readers as well; an archive nested in
// another; and the self-extractors, a program with an archive appended.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "tests/support/arcmake.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::ARC_KIND;
using zwtest::ARC_MADE;
using zwtest::ARC_MEMBER;
using zwtest::ARC_READ;
using zwtest::ARC_STATUS;
using zwtest::Bytes;

namespace {

using zwtest::Noise;
using zwtest::Text;

// The two members every kind holds: an infected program and a text in a
// folder, both under 8.3 upper-case names that even a plain ISO 9660 keeps.
const std::vector<ARC_MEMBER>& TwoMembers() {
    static const std::vector<ARC_MEMBER> members = {
        {"SETUP.EXE", zwtest::InfectedHost(zwtest::Decryptor{})},
        {"DOCS/README.TXT", Text("Read me first.\r\n")},
    };
    return members;
}

// The names of a read's regular members, in the order read.
std::vector<std::string> NamesOf(const std::vector<ARC_MEMBER>& members) {
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.path);
    return names;
}

// Expects the read to have ended cleanly with exactly the members given, in
// any order, each with its bytes.
void ExpectSameMembers(const ARC_READ& read, const std::vector<ARC_MEMBER>& want, const std::string& what) {
    EXPECT_EQ(read.error, ARCHIVE_ERROR::None) << what << ": " << archive_error_name(read.error) << " " << read.message;
    std::vector<std::string> gotNames = NamesOf(read.files), wantNames = NamesOf(want);
    std::sort(gotNames.begin(), gotNames.end());
    std::sort(wantNames.begin(), wantNames.end());
    EXPECT_EQ(gotNames, wantNames) << what;
    for (const auto& w : want) {
        auto it =
            std::find_if(read.files.begin(), read.files.end(), [&w](const ARC_MEMBER& f) { return f.path == w.path; });
        if (it == read.files.end()) continue;
        EXPECT_TRUE(it->bytes == w.bytes)
            << what << ": " << w.path << " read back " << it->bytes.size() << " bytes, not its " << w.bytes.size();
    }
}

// Makes an archive of the kind, skipping the test when a program it needs is
// missing and failing it when the making fails.
#define MAKE_OR_SKIP(made, expr)                                            \
    ARC_MADE made = (expr);                                                 \
    if ((made).status == ARC_STATUS::NoTool) GTEST_SKIP() << (made).reason; \
    ASSERT_EQ((made).status, ARC_STATUS::Made) << (made).reason;

struct KIND_ROW {
    ARC_KIND kind;
    ARCHIVE_FORMAT sniffed;  // what archive_sniff says of its first bytes
    const char* filters;     // the compression around it the reader names
    const char* method;      // libarchive's name of each member's format and method
    bool streams;            // whether it reads from a source that cannot seek
};

const KIND_ROW kKindRows[] = {
    {ARC_KIND::Zip, ARCHIVE_FORMAT::Zip, "", "ZIP 2.0 (deflation)", true},
    {ARC_KIND::ZipStored, ARCHIVE_FORMAT::Zip, "", "ZIP 1.0 (uncompressed)", true},
    {ARC_KIND::SevenZip, ARCHIVE_FORMAT::SevenZip, "", "7-Zip", false},
    {ARC_KIND::Cab, ARCHIVE_FORMAT::Cab, "", "CAB 1.3 (MSZIP)", true},
    {ARC_KIND::CabStored, ARCHIVE_FORMAT::Cab, "", "CAB 1.3 (NONE)", true},
    {ARC_KIND::Lha, ARCHIVE_FORMAT::Lha, "", "lha -lh0-", true},
    {ARC_KIND::Lha0, ARCHIVE_FORMAT::Lha, "", "lha -lh0-", true},
    {ARC_KIND::Lha2, ARCHIVE_FORMAT::Lha, "", "lha -lh0-", true},
    {ARC_KIND::Rar4, ARCHIVE_FORMAT::Rar, "", "RAR", true},
    {ARC_KIND::Rar5, ARCHIVE_FORMAT::Rar5, "", "RAR5", true},
    {ARC_KIND::Tar, ARCHIVE_FORMAT::Tar, "", "POSIX ustar format", true},
    {ARC_KIND::TarGz, ARCHIVE_FORMAT::Gzip, "gzip", "POSIX ustar format", true},
    {ARC_KIND::TarBz2, ARCHIVE_FORMAT::Bzip2, "bzip2", "POSIX ustar format", true},
    {ARC_KIND::TarXz, ARCHIVE_FORMAT::Xz, "xz", "POSIX ustar format", true},
    {ARC_KIND::TarZstd, ARCHIVE_FORMAT::Zstd, "zstd", "POSIX ustar format", true},
    {ARC_KIND::TarLz4, ARCHIVE_FORMAT::Lz4, "lz4", "POSIX ustar format", true},
    {ARC_KIND::Iso, ARCHIVE_FORMAT::Iso9660, "", "ISO9660", true},
    {ARC_KIND::IsoJoliet, ARCHIVE_FORMAT::Iso9660, "", "ISO9660", true},
    {ARC_KIND::IsoRockRidge, ARCHIVE_FORMAT::Iso9660, "", "ISO9660 with Rockridge extensions", true},
};

class EachKind : public ::testing::TestWithParam<KIND_ROW> {};

std::string RowName(const ::testing::TestParamInfo<KIND_ROW>& info) { return ArcKindName(info.param.kind); }

TEST(ArcMakeTable, EveryKindHasARow) {
    ASSERT_EQ(std::size(kKindRows), zwtest::AllArcKinds().size());
    for (size_t i = 0; i < std::size(kKindRows); ++i) EXPECT_EQ(kKindRows[i].kind, zwtest::AllArcKinds()[i]);
}

TEST_P(EachKind, ReadsBackWithItsNamesAndBytes) {
    const KIND_ROW& row = GetParam();
    MAKE_OR_SKIP(made, zwtest::MakeArchive(row.kind, TwoMembers()));
    Bytes head(made.bytes.begin(), made.bytes.begin() + std::min(made.bytes.size(), kArchiveSniffBytes));
    EXPECT_EQ(archive_sniff(head.data(), head.size()), row.sniffed);
    ARC_READ seeking = zwtest::ReadArchiveBack(made.bytes, true);
    ExpectSameMembers(seeking, TwoMembers(), "with a seek");
    EXPECT_EQ(seeking.filters, row.filters);
    for (const auto& method : seeking.methods) EXPECT_EQ(method, row.method);
    ARC_READ streaming = zwtest::ReadArchiveBack(made.bytes, false);
    if (row.streams)
        ExpectSameMembers(streaming, TwoMembers(), "as a stream");
    else
        EXPECT_EQ(streaming.error, ARCHIVE_ERROR::NeedsSeek);
}

TEST_P(EachKind, WritesTheFileItMakes) {
    const KIND_ROW& row = GetParam();
    zwtest::TempDir tmp;
    std::string path = tmp / (std::string("sub/") + ArcKindFileName(row.kind));
    MAKE_OR_SKIP(made, zwtest::MakeArchiveFile(row.kind, TwoMembers(), path));
    Bytes onDisk;
    ASSERT_TRUE(zwtest::ReadFile(path, &onDisk));
    EXPECT_TRUE(onDisk == made.bytes);
}

// A path no archive may hold, or the same path twice, is refused by every
// kind rather than stored some other way.
TEST_P(EachKind, RefusesPathsItCannotStore) {
    const KIND_ROW& row = GetParam();
    const std::vector<std::vector<ARC_MEMBER>> bad = {
        {{"", Text("x")}},
        {{"/ABS.TXT", Text("x")}},
        {{"A//B.TXT", Text("x")}},
        {{"../UP.TXT", Text("x")}},
        {{"A/./B.TXT", Text("x")}},
        {{"DIR/", Text("x")}},
        {{"A.TXT", Text("x")}, {"A.TXT", Text("y")}},
    };
    for (const auto& members : bad) {
        ARC_MADE made = zwtest::MakeArchive(row.kind, members);
        EXPECT_EQ(made.status, ARC_STATUS::Failed) << members[0].path;
        EXPECT_FALSE(made.reason.empty());
        EXPECT_TRUE(made.bytes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(ArcMake, EachKind, ::testing::ValuesIn(kKindRows), RowName);

// Whether a CD image has a Joliet volume descriptor: a supplementary one
// (type 2) from sector 17 on, its escape sequence at byte 88 naming UCS-2.
bool HasJoliet(const Bytes& iso) {
    for (size_t sector = 17; (sector + 1) * 2048 <= iso.size(); ++sector) {
        const uint8_t* d = iso.data() + sector * 2048;
        if (std::memcmp(d + 1, "CD001", 5) != 0 || d[0] == 255) break;
        if (d[0] == 2 && d[88] == '%' && d[89] == '/') return true;
    }
    return false;
}

// The three CD images: Joliet's and Rock Ridge's keep long, mixed-case names
// and spaces; the plain one makes 8.3 upper-case names of them, its members'
// bytes untouched. Only the Joliet image has a Joliet volume descriptor.
TEST(ArcMakeIso, EachKeepsTheNamesItsExtensionAllows) {
    struct ROW {
        ARC_KIND kind;
        bool joliet;     // has a Joliet volume descriptor
        bool longNames;  // the names come back as given
    };
    const std::vector<ARC_MEMBER> members = {
        {"Program Files/Setup Wizard/setup.exe", zwtest::BuildPe(zwtest::CleanProgram())},
        {"read me first.txt", Text("Read me first.\r\n")},
    };
    for (ROW row : {ROW{ARC_KIND::IsoJoliet, true, true}, ROW{ARC_KIND::IsoRockRidge, false, true},
                    ROW{ARC_KIND::Iso, false, false}}) {
        MAKE_OR_SKIP(made, zwtest::MakeArchive(row.kind, members));
        EXPECT_EQ(HasJoliet(made.bytes), row.joliet) << ArcKindName(row.kind);
        ARC_READ read = zwtest::ReadArchiveBack(made.bytes, true);
        if (row.longNames) {
            ExpectSameMembers(read, members, ArcKindName(row.kind));
            continue;
        }
        ASSERT_EQ(read.files.size(), members.size());
        for (const auto& f : read.files) {
            for (char c : f.path) EXPECT_FALSE(std::islower(uint8_t(c)) || c == ' ') << f.path;
            EXPECT_TRUE(f.bytes == members[0].bytes || f.bytes == members[1].bytes) << f.path;
        }
    }
}

// Without the programs a kind needs, the kind says which one is missing; the
// writers of our own need none.
TEST(ArcMakeTools, AMissingProgramIsSaidNotWorkedAround) {
    zwtest::TempDir empty;
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", empty.path.c_str(), 1);
    struct ROW {
        ARC_KIND kind;
        const char* program;  // "" for a kind of our own
    };
    const ROW rows[] = {
        {ARC_KIND::Zip, "bsdtar"}, {ARC_KIND::SevenZip, "bsdtar"}, {ARC_KIND::TarXz, "bsdtar"},
        {ARC_KIND::Iso, "bsdtar"}, {ARC_KIND::Cab, "gcab"},        {ARC_KIND::CabStored, "gcab"},
        {ARC_KIND::Rar4, ""},      {ARC_KIND::Rar5, ""},           {ARC_KIND::Lha, ""},
        {ARC_KIND::Lha0, ""},      {ARC_KIND::Lha2, ""},
    };
    for (const ROW& r : rows) {
        ARC_MADE made = zwtest::MakeArchive(r.kind, TwoMembers());
        if (*r.program) {
            EXPECT_EQ(made.status, ARC_STATUS::NoTool) << ArcKindName(r.kind);
            EXPECT_TRUE(zwtest::Has(made.reason, r.program)) << made.reason;
            EXPECT_TRUE(made.bytes.empty());
        } else {
            EXPECT_EQ(made.status, ARC_STATUS::Made) << ArcKindName(r.kind) << ": " << made.reason;
        }
    }
    ARC_MADE sfx = zwtest::MakeSelfExtractor(zwtest::MinimalPE(), ARC_KIND::ZipStored, TwoMembers());
    EXPECT_EQ(sfx.status, ARC_STATUS::NoTool);
    EXPECT_TRUE(zwtest::Has(sfx.reason, "zip")) << sfx.reason;
    setenv("PATH", saved.c_str(), 1);
}

// The member sets the writers of our own are held to: the two members; an
// empty member, one deep in folders and one past 64 KiB; and a name of 222
// bytes, with which a level 2 LHA header comes to 256 bytes and needs its
// padding byte.
struct MEMBER_SET {
    const char* what;
    std::vector<ARC_MEMBER> members;
    bool level0Fits = true;  // a level 0 LHA header holds its paths (221 bytes at most)
};

const std::vector<MEMBER_SET>& OwnSets() {
    static const std::vector<MEMBER_SET> sets = {
        {"two members", TwoMembers()},
        {"empty, deep and large",
         {{"EMPTY.DAT", {}},
          {"A/B/C/DEEP.BIN", Noise(70000, 3)},
          {"A/B/NOTE.TXT", Text("note")},
          {"Mixed Case.txt", Text("kept as given")}}},
        {"a header of 256 bytes", {{std::string(218, 'N') + ".TXT", Text("padded")}}, false},
    };
    return sets;
}

// Each member's bytes as an independent reader gives them: lines of the
// path, a tab and the bytes in hex.
std::vector<ARC_MEMBER> ParseListing(const std::string& out) {
    std::vector<ARC_MEMBER> members;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        ARC_MEMBER m{line.substr(0, tab), {}};
        for (size_t i = tab + 1; i + 1 < line.size(); i += 2)
            m.bytes.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
        members.push_back(std::move(m));
    }
    return members;
}

// A RAR archive's regular members through the rarfile module, which reads
// stored members itself and checks the CRCs of headers and data.
constexpr const char* kRarfileLister = R"(
import sys, rarfile
with rarfile.RarFile(sys.argv[1]) as rf:
    for info in rf.infolist():
        if not info.isdir():
            sys.stdout.write(info.filename + "\t" + rf.read(info).hex() + "\n")
)";

// Debian's python3, which finds the module python3-rarfile installs.
constexpr const char* kPython = "/usr/bin/python3";

// The regular files under dir, each by its path below dir.
std::vector<ARC_MEMBER> FilesUnder(const std::string& dir) {
    std::vector<ARC_MEMBER> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        ARC_MEMBER m{std::filesystem::relative(e.path(), dir).generic_string(), {}};
        zwtest::ReadFile(e.path().string(), &m.bytes);
        files.push_back(std::move(m));
    }
    return files;
}

bool RarfileThere() { return zwtest::Run({kPython, "-c", "import rarfile"}).status == 0; }

class OwnWriter : public ::testing::TestWithParam<ARC_KIND> {};

TEST_P(OwnWriter, ReadsBackThroughTheReader) {
    for (const MEMBER_SET& set : OwnSets()) {
        ARC_MADE made = zwtest::MakeArchive(GetParam(), set.members);
        if (GetParam() == ARC_KIND::Lha0 && !set.level0Fits) {
            EXPECT_EQ(made.status, ARC_STATUS::Failed) << set.what;
            continue;
        }
        ASSERT_EQ(made.status, ARC_STATUS::Made) << set.what << ": " << made.reason;
        ExpectSameMembers(zwtest::ReadArchiveBack(made.bytes, false), set.members, set.what);
        // The long name's level 2 header: 256 bytes and its padding byte.
        if (GetParam() == ARC_KIND::Lha2 && !set.level0Fits) { EXPECT_EQ(made.bytes[0] | made.bytes[1] << 8, 257); }
    }
}

TEST_P(OwnWriter, ReadsBackThroughAnIndependentReader) {
    ARC_KIND kind = GetParam();
    bool rar = kind == ARC_KIND::Rar4 || kind == ARC_KIND::Rar5;
    if (rar && !RarfileThere()) GTEST_SKIP() << "python3's rarfile module (python3-rarfile) is not installed";
    if (!rar && !zwtest::HaveProgram("lha")) GTEST_SKIP() << "lha (lhasa) is not installed";
    for (const MEMBER_SET& set : OwnSets()) {
        if (kind == ARC_KIND::Lha0 && !set.level0Fits) continue;
        zwtest::TempDir tmp;
        std::string file = tmp / ArcKindFileName(kind);
        ARC_MADE made = zwtest::MakeArchiveFile(kind, set.members, file);
        ASSERT_EQ(made.status, ARC_STATUS::Made) << set.what << ": " << made.reason;
        std::vector<ARC_MEMBER> got, wanted = set.members;
        if (rar) {
            zwtest::RunResult r = zwtest::Run({kPython, "-c", kRarfileLister, file});
            ASSERT_EQ(r.status, 0) << set.what << ": " << r.err;
            got = ParseListing(r.out);
        } else {
            // lha t checks every member's CRC-16, lha x unpacks them again.
            zwtest::RunResult t = zwtest::Run({"/usr/bin/env", "lha", "tq", file});
            EXPECT_EQ(t.status, 0) << set.what << ": " << t.out << t.err;
            std::string out = tmp / "out";
            zwtest::RunResult x = zwtest::Run({"/usr/bin/env", "lha", "xqw=" + out, file});
            ASSERT_EQ(x.status, 0) << set.what << ": " << x.out << x.err;
            got = FilesUnder(out);
            // lhasa shows a name made on MS-DOS that is all upper case in lower
            // case, as DOS names are read on Unix.
            for (auto& want : wanted)
                if (std::none_of(want.path.begin(), want.path.end(), ::islower))
                    std::transform(want.path.begin(), want.path.end(), want.path.begin(), ::tolower);
        }
        ARC_READ read;
        read.files = got;
        ExpectSameMembers(read, wanted, set.what);
    }
}

INSTANTIATE_TEST_SUITE_P(ArcMake, OwnWriter,
                         ::testing::Values(ARC_KIND::Rar4, ARC_KIND::Rar5, ARC_KIND::Lha, ARC_KIND::Lha0,
                                           ARC_KIND::Lha2),
                         [](const ::testing::TestParamInfo<ARC_KIND>& p) { return ArcKindName(p.param); });

// The cabinets gcab writes pass cabextract's own test of every member.
TEST(ArcMakeCab, CabextractFindsEveryMemberSound) {
    if (!zwtest::HaveProgram("cabextract")) GTEST_SKIP() << "cabextract is not installed";
    for (ARC_KIND kind : {ARC_KIND::Cab, ARC_KIND::CabStored}) {
        zwtest::TempDir tmp;
        std::string file = tmp / ArcKindFileName(kind);
        MAKE_OR_SKIP(made, zwtest::MakeArchiveFile(kind, TwoMembers(), file));
        zwtest::RunResult r = zwtest::Run({"/usr/bin/env", "cabextract", "-t", file});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(zwtest::Has(r.out, "All done, no errors")) << r.out;
        EXPECT_TRUE(zwtest::Has(r.out, "SETUP.EXE")) << r.out;
        EXPECT_TRUE(zwtest::Has(r.out, "README.TXT")) << r.out;
    }
}

// An archive as a member of another, read through the outer one's member
// without a copy. The outer archive is read as a stream (but 7z, which must
// seek): with a seek, a ZIP near the end of a stored archive is read in the
// outer one's place (AZipNearTheEndIsReadInsteadOfItsArchive). An inner 7z
// cannot be read so, as its directory is at its end.
struct NEST_ROW {
    ARC_KIND outer, inner;
    bool readable;  // whether the inner archive reads from the outer's member
};

const NEST_ROW kNestRows[] = {
    {ARC_KIND::Zip, ARC_KIND::Rar4, true},        {ARC_KIND::Rar4, ARC_KIND::Zip, true},
    {ARC_KIND::Rar5, ARC_KIND::Lha, true},        {ARC_KIND::Lha, ARC_KIND::TarGz, true},
    {ARC_KIND::SevenZip, ARC_KIND::Cab, true},    {ARC_KIND::Cab, ARC_KIND::Rar5, true},
    {ARC_KIND::Iso, ARC_KIND::Lha2, true},        {ARC_KIND::TarBz2, ARC_KIND::IsoJoliet, true},
    {ARC_KIND::ZipStored, ARC_KIND::TarXz, true}, {ARC_KIND::Lha0, ARC_KIND::ZipStored, true},
    {ARC_KIND::Tar, ARC_KIND::SevenZip, false},
};

class Nested : public ::testing::TestWithParam<NEST_ROW> {};

TEST_P(Nested, TheInnerArchiveReadsThroughTheOuterMember) {
    const NEST_ROW& row = GetParam();
    // A name even a plain ISO 9660 keeps as it is.
    std::string innerPath = "INNER/NESTED.ARC";
    MAKE_OR_SKIP(outer,
                 zwtest::MakeNested(row.outer, {{"OUTER.TXT", Text("beside")}}, innerPath, row.inner, TwoMembers()));
    bool seekable = row.outer == ARC_KIND::SevenZip;
    ARC_READ whole = zwtest::ReadArchiveBack(outer.bytes, seekable);
    EXPECT_EQ(whole.error, ARCHIVE_ERROR::None) << whole.message;
    std::vector<std::string> names = NamesOf(whole.files);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{innerPath, "OUTER.TXT"}));
    for (const auto& f : whole.files) EXPECT_TRUE(f.path != "OUTER.TXT" || f.bytes == Text("beside"));

    struct SOURCE {
        const Bytes* bytes;
        size_t at;
    } src{&outer.bytes, 0};
    ARCHIVE_SOURCE s;
    s.self = &src;
    if (seekable)
        s.seek = [](void* self, int64_t offset, int whence) -> int64_t {
            auto* m = static_cast<SOURCE*>(self);
            int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->at) : int64_t(m->bytes->size());
            if (base + offset < 0 || base + offset > int64_t(m->bytes->size())) return -1;
            m->at = size_t(base + offset);
            return base + offset;
        };
    s.read = [](void* self, void* buf, size_t n) -> int64_t {
        auto* m = static_cast<SOURCE*>(self);
        size_t take = std::min(n, m->bytes->size() - m->at);
        std::copy_n(m->bytes->data() + m->at, take, static_cast<uint8_t*>(buf));
        m->at += take;
        return int64_t(take);
    };
    ARCHIVE_READER r;
    ASSERT_EQ(archive_reader_open(&r, s, {}), ARCHIVE_ERROR::None) << r.message;
    ARCHIVE_MEMBER m;
    bool found = false;
    while (!found && archive_reader_next(&r, &m) == 1) found = m.path == innerPath;
    ASSERT_TRUE(found) << innerPath;
    ARC_READ read = zwtest::ReadArchiveBack(archive_member_source(&r));
    if (row.readable)
        ExpectSameMembers(read, TwoMembers(), "the inner archive");
    else
        EXPECT_EQ(read.error, ARCHIVE_ERROR::NeedsSeek);
    archive_reader_close(&r);
}

// What libarchive does with a ZIP stored near the end of a stored LHA or RAR
// archive: given a seek, its ZIP reader finds the inner archive's end record
// in the last 64 KiB and outbids the outer format, so that the inner ZIP's
// members are read in place of the outer archive's; as a stream the outer
// archive is read. A reader that must see every member of the outer archive
// cannot count on a seek to get them, unless it reads only the format the
// first bytes show: then the outer archive is read, seek or none.
TEST(ArcMakeNesting, AZipNearTheEndIsReadInsteadOfItsArchive) {
    for (ARC_KIND outerKind : {ARC_KIND::Lha, ARC_KIND::Lha0, ARC_KIND::Lha2, ARC_KIND::Rar4, ARC_KIND::Rar5}) {
        MAKE_OR_SKIP(inner, zwtest::MakeArchive(ARC_KIND::ZipStored, TwoMembers()));
        std::vector<ARC_MEMBER> outerMembers = {{"OUTER.TXT", Text("beside")}, {"INNER/NESTED.ZIP", inner.bytes}};
        ARC_MADE outer = zwtest::MakeArchive(outerKind, outerMembers);
        ASSERT_EQ(outer.status, ARC_STATUS::Made) << outer.reason;
        ExpectSameMembers(zwtest::ReadArchiveBack(outer.bytes, true), TwoMembers(), ArcKindName(outerKind));
        ExpectSameMembers(zwtest::ReadArchiveBack(outer.bytes, false), outerMembers, ArcKindName(outerKind));
        const ARCHIVE_FORMAT shown = archive_sniff(outer.bytes.data(), outer.bytes.size());
        ASSERT_NE(shown, ARCHIVE_FORMAT::None) << ArcKindName(outerKind);
        ExpectSameMembers(zwtest::ReadArchiveBack(outer.bytes, true, shown), outerMembers, ArcKindName(outerKind));
    }
}

INSTANTIATE_TEST_SUITE_P(ArcMake, Nested, ::testing::ValuesIn(kNestRows),
                         [](const ::testing::TestParamInfo<NEST_ROW>& p) {
                             return std::string(ArcKindName(p.param.inner)) + "In" + ArcKindName(p.param.outer);
                         });

// A program with an archive appended, and whether libarchive finds the
// archive behind it, with a seek and as a stream. ZIP is found from its end
// record, with a seek only; CAB and LHA are looked for behind any program;
// RAR 4 and 5 only from 64 KiB on, at a multiple of 16 bytes, as their own
// unpackers are that long; 7z only from 0x27000 on, and only with a seek.
struct SFX_ROW {
    ARC_KIND kind;
    uint32_t programBytes;  // the program's length (0: as built, 0x2400 bytes)
    bool found;             // libarchive reads the members from the whole file
    bool streamFound;       // and from a source that cannot seek
};

const SFX_ROW kSfxRows[] = {
    {ARC_KIND::Zip, 0, true, false},       {ARC_KIND::ZipStored, 0, true, false},
    {ARC_KIND::SevenZip, 0, false, false}, {ARC_KIND::SevenZip, 0x27000, true, false},
    {ARC_KIND::Cab, 0, true, true},        {ARC_KIND::CabStored, 0, true, true},
    {ARC_KIND::Lha, 0, true, true},        {ARC_KIND::Lha0, 0, true, true},
    {ARC_KIND::Lha2, 0, true, true},       {ARC_KIND::Rar4, 0, false, false},
    {ARC_KIND::Rar4, 0x10000, true, true}, {ARC_KIND::Rar4, 0x10008, false, false},
    {ARC_KIND::Rar4, 0x20000, true, true}, {ARC_KIND::Rar5, 0, false, false},
    {ARC_KIND::Rar5, 0x10000, true, true},
};

class SelfExtractor : public ::testing::TestWithParam<SFX_ROW> {};

TEST_P(SelfExtractor, TheAppendedArchiveIsFoundOrNot) {
    const SFX_ROW& row = GetParam();
    zwtest::PeImage image = zwtest::CleanProgram();
    image.fileSize = row.programBytes;
    Bytes program = zwtest::BuildPe(image);
    MAKE_OR_SKIP(sfx, zwtest::MakeSelfExtractor(program, row.kind, TwoMembers()));
    ASSERT_GT(sfx.bytes.size(), program.size());
    EXPECT_TRUE(std::equal(program.begin(), program.end(), sfx.bytes.begin()));
    for (bool seekable : {true, false}) {
        ARC_READ read = zwtest::ReadArchiveBack(sfx.bytes, seekable);
        if (seekable ? row.found : row.streamFound) {
            ExpectSameMembers(read, TwoMembers(), seekable ? "behind the program" : "behind the program, as a stream");
        } else {
            EXPECT_TRUE(read.files.empty());
            EXPECT_NE(read.error, ARCHIVE_ERROR::None);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ArcMake, SelfExtractor, ::testing::ValuesIn(kSfxRows),
                         [](const ::testing::TestParamInfo<SFX_ROW>& p) {
                             return ArcKindName(p.param.kind) + std::string(p.param.programBytes ? "After" : "") +
                                    (p.param.programBytes ? std::to_string(p.param.programBytes) : "");
                         });

// The fuzz target's seeds: small, and each a whole archive the reader reads
// to its end, so that the fuzzer starts from inputs that reach every format.
TEST(ArcMakeSeeds, EachIsSmallAndReadsToItsEnd) {
    if (!zwtest::HaveProgram("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    std::vector<zwtest::ARC_SEED> seeds = zwtest::ArchiveSeeds();
    EXPECT_GE(seeds.size(), 20u);
    for (const auto& seed : seeds) {
        bool iso = zwtest::Has(seed.name, "Iso");
        EXPECT_LE(seed.bytes.size(), iso ? 64u * 1024 : 8u * 1024) << seed.name;
        ARC_READ read = zwtest::ReadArchiveBack(seed.bytes, true);
        EXPECT_EQ(read.error, ARCHIVE_ERROR::None) << seed.name << ": " << read.message;
        EXPECT_EQ(read.files.size(), 2u) << seed.name;
    }
}

// zip -A moves a ZIP self-extractor's offsets past the program: unzip tests
// it clean, where the same archive merely appended has it warn of the
// program's bytes before the archive (status 1).
TEST(ArcMakeSfx, ZipOffsetsAreMovedPastTheProgram) {
    if (!zwtest::HaveProgram("unzip")) GTEST_SKIP() << "unzip is not installed";
    Bytes program = zwtest::BuildPe(zwtest::CleanProgram());
    for (ARC_KIND kind : {ARC_KIND::Zip, ARC_KIND::ZipStored}) {
        MAKE_OR_SKIP(sfx, zwtest::MakeSelfExtractor(program, kind, TwoMembers()));
        MAKE_OR_SKIP(bare, zwtest::MakeArchive(kind, TwoMembers()));
        Bytes appended = program;
        appended.insert(appended.end(), bare.bytes.begin(), bare.bytes.end());
        zwtest::TempDir tmp;
        zwtest::WriteFile(tmp / "setup.exe", sfx.bytes);
        zwtest::WriteFile(tmp / "appended.exe", appended);
        zwtest::RunResult adjusted = zwtest::Run({"/usr/bin/env", "unzip", "-tq", tmp / "setup.exe"});
        EXPECT_EQ(adjusted.status, 0) << ArcKindName(kind) << ": " << adjusted.out << adjusted.err;
        zwtest::RunResult raw = zwtest::Run({"/usr/bin/env", "unzip", "-tq", tmp / "appended.exe"});
        EXPECT_EQ(raw.status, 1) << ArcKindName(kind) << ": " << raw.out << raw.err;
        EXPECT_TRUE(zwtest::Has(raw.out + raw.err, "extra bytes")) << raw.out << raw.err;
    }
}

}  // namespace
