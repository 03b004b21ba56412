// The scan inside archives and CD images, end to end: every format in every
// place the walk goes (a host folder, a FAT image, a qcow2 container of it,
// an archive inside another, a self-extractor), each form found and named;
// what cannot be read named with its reason; the limits; the report.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/arcmake.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::ARC_KIND;
using zwtest::ARC_MADE;
using zwtest::ARC_MEMBER;
using zwtest::ARC_STATUS;
using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;
using Words = std::vector<std::string>;

namespace {

zwtest::RunResult RunIn(const TempDir& t, const Words& words) {
    Words argv{Binary()};
    argv.insert(argv.end(), words.begin(), words.end());
    return zwtest::Run(argv, true, t.path);
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

using zwtest::Text;

// A file of the sources; $ZW_SOURCE_DIR wins.
std::string Source(const std::string& rel) {
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) return std::string(src) + "/" + rel;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../" + rel;
}

// One of each form, a clean program and a text: the members of every
// archive of the table. Names fit a plain ISO 9660 image.
std::vector<ARC_MEMBER> FormMembers(const zwtest::Forms& f) {
    return {{"SETUP.EXE", f.host},
            {"BACK.EXE", f.back},
            {"WINDOWS/SYSTEM/WSOCK32.DLL", f.lib},
            {"CLEAN.EXE", f.clean},
            {"README.TXT", Text("read me\n")}};
}

// What the screen says of those members inside the archive shown as At.
std::vector<std::string> FormLines(const std::string& at) {
    return {"Scanning : " + at + ">SETUP.EXE\nFound strain of W95.MTX !",
            "Scanning : " + at + ">BACK.EXE\nFound strain of W95.MTX.backdoor !",
            "Scanning : " + at + ">WINDOWS\\SYSTEM\\WSOCK32.DLL\nFound strain of W95.MTX.patch !"};
}

// The kinds whose makers are installed, each made once with the forms.
struct MADE_KIND {
    ARC_KIND kind;
    Bytes bytes;
};

std::vector<MADE_KIND> MadeKinds(const std::vector<ARC_MEMBER>& members, std::string* missing) {
    std::vector<MADE_KIND> out;
    for (ARC_KIND k : zwtest::AllArcKinds()) {
        ARC_MADE m = zwtest::MakeArchive(k, members);
        if (m.status == ARC_STATUS::NoTool) {
            *missing += std::string(zwtest::ArcKindName(k)) + ": " + m.reason + "; ";
            continue;
        }
        EXPECT_EQ(m.status, ARC_STATUS::Made) << zwtest::ArcKindName(k) << ": " << m.reason;
        if (m.status == ARC_STATUS::Made) out.push_back({k, m.bytes});
    }
    return out;
}

// The archive of the i-th kind, by a name that says nothing of its format:
// it is known by its content.
std::string Name(size_t i) { return "K" + std::to_string(i) + ".BIN"; }

// Expects every form found in every archive, shown under Prefix + name,
// nothing unread, and the count of programs scanned.
void ExpectEveryForm(const zwtest::RunResult& r, const std::vector<MADE_KIND>& kinds, const std::string& prefix,
                     const char* place) {
    EXPECT_EQ(r.status, 1) << place << "\n" << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "Error")) << place << "\n" << r.out;
    for (size_t i = 0; i < kinds.size(); i++)
        for (const std::string& line : FormLines(prefix + Name(i)))
            EXPECT_TRUE(Has(r.out, line)) << place << " " << zwtest::ArcKindName(kinds[i].kind) << ": " << line << "\n"
                                          << r.out;
    EXPECT_TRUE(Has(r.out, std::to_string(kinds.size() * 4) + " files scanned.")) << place << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, std::to_string(kinds.size() * 3) + " files were found infected.")) << place;
}

}  // namespace

// Each format, on a host folder, on a FAT image and in a qcow2 container
// of that image, in one run each.
TEST(ArchiveScan, EveryFormInEveryFormatIsFoundInEveryPlace) {
    TempDir t;
    zwtest::Forms f;
    std::string missing;
    const std::vector<MADE_KIND> kinds = MadeKinds(FormMembers(f), &missing);
    ASSERT_FALSE(kinds.empty()) << missing;
    if (!missing.empty()) std::fprintf(stderr, "kinds not made: %s\n", missing.c_str());

    ASSERT_TRUE(fatimg::MakeVolume(t / "disk.img", 16, 32768));
    for (size_t i = 0; i < kinds.size(); i++) {
        zwtest::WriteFile(t / ("host/" + Name(i)), kinds[i].bytes);
        ASSERT_TRUE(fatimg::Put(fatimg::Vol{t / "disk.img", 0}, "::/ARC/" + Name(i), kinds[i].bytes));
    }
    ExpectEveryForm(RunIn(t, {"host"}), kinds, "HOST\\", "host");
    ExpectEveryForm(RunIn(t, {"-i", "disk.img"}), kinds, "C:\\ARC\\", "FAT image");
    ASSERT_EQ(
        fatimg::Sh("qemu-img convert -f raw -O qcow2 " + fatimg::Q(t / "disk.img") + " " + fatimg::Q(t / "disk.qcow2")),
        0);
    ExpectEveryForm(RunIn(t, {"-i", "disk.qcow2"}), kinds, "C:\\ARC\\", "qcow2");
}

// Each format inside a ZIP, and a ZIP inside each format; and each
// format a self-extractor can carry behind a clean program.
TEST(ArchiveScan, ArchivesInsideArchivesAndBehindProgramsAreEntered) {
    TempDir t;
    zwtest::Forms f;
    const std::vector<ARC_MEMBER> members = FormMembers(f);
    std::vector<std::string> lines;
    size_t archives = 0;
    for (ARC_KIND k : zwtest::AllArcKinds()) {
        const std::string i = std::to_string(archives);
        ARC_MADE in = zwtest::MakeNested(ARC_KIND::Zip, {{"NOTE.TXT", Text("x")}}, "INNER/K.BIN", k, members);
        ARC_MADE out = zwtest::MakeNested(k, {{"NOTE.TXT", Text("x")}}, "INNER/Z.BIN", ARC_KIND::Zip, members);
        if (in.status == ARC_STATUS::NoTool || out.status == ARC_STATUS::NoTool) continue;
        ASSERT_EQ(in.status, ARC_STATUS::Made) << in.reason;
        ASSERT_EQ(out.status, ARC_STATUS::Made) << out.reason;
        zwtest::WriteFile(t / ("d/IN" + i + ".BIN"), in.bytes);
        zwtest::WriteFile(t / ("d/OUT" + i + ".BIN"), out.bytes);
        for (const std::string& l : FormLines("D\\IN" + i + ".BIN>INNER\\K.BIN")) lines.push_back(l);
        for (const std::string& l : FormLines("D\\OUT" + i + ".BIN>INNER\\Z.BIN")) lines.push_back(l);
        archives += 2;
    }
    for (ARC_KIND k : {ARC_KIND::Zip, ARC_KIND::ZipStored, ARC_KIND::SevenZip, ARC_KIND::Cab, ARC_KIND::Lha,
                       ARC_KIND::Rar4, ARC_KIND::Rar5}) {
        ARC_MADE sfx = zwtest::MakeSelfExtractor(f.clean, k, members);
        if (sfx.status == ARC_STATUS::NoTool) continue;
        ASSERT_EQ(sfx.status, ARC_STATUS::Made) << sfx.reason;
        const std::string name = "SFX" + std::to_string(archives) + ".EXE";
        zwtest::WriteFile(t / ("d/" + name), sfx.bytes);
        for (const std::string& l : FormLines("D\\" + name)) lines.push_back(l);
        archives++;
    }
    ASSERT_GT(archives, 0u);
    zwtest::RunResult r = RunIn(t, {"d"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "Error")) << r.out;
    for (const std::string& l : lines) EXPECT_TRUE(Has(r.out, l)) << l << "\n" << r.out;
    EXPECT_EQ(Count(r.out, "Found strain"), archives * 3) << r.out;
}

// A CD image named as a disk is its drive D:, read-only; an archive in a
// folder of disks is scanned as its members beside the disks.
TEST(ArchiveScan, ACdImageIsADiskAndAShelfTakesArchivesToo) {
    TempDir t;
    zwtest::Forms f;
    ARC_MADE iso = zwtest::MakeArchiveFile(ARC_KIND::IsoRockRidge, FormMembers(f), t / "shelf/cd.iso");
    if (iso.status == ARC_STATUS::NoTool) GTEST_SKIP() << iso.reason;
    ASSERT_EQ(iso.status, ARC_STATUS::Made) << iso.reason;
    ARC_MADE zip = zwtest::MakeArchiveFile(ARC_KIND::Zip, FormMembers(f), t / "shelf/game.zip");
    ASSERT_EQ(zip.status, ARC_STATUS::Made) << zip.reason;
    zwtest::WriteFile(t / "shelf/note.txt", Text("no disk\n"));

    zwtest::RunResult cd = RunIn(t, {"-i", "shelf/cd.iso", "/REPAIR"});
    EXPECT_EQ(cd.status, 1) << cd.out << cd.err;
    EXPECT_TRUE(Has(cd.out,
                    "Scanning : D:\\SETUP.EXE\nFound strain of W95.MTX !   Not changed: inside an ISO 9660 "
                    "CD image"))
        << cd.out;
    EXPECT_TRUE(Has(cd.out, "Scanning : D:\\WINDOWS\\SYSTEM\\WSOCK32.DLL\nFound strain of W95.MTX.patch !")) << cd.out;
    EXPECT_TRUE(Has(cd.out, "0 files were cleaned.")) << cd.out;
    Bytes now;
    ASSERT_TRUE(zwtest::ReadFile(t / "shelf/cd.iso", &now));
    EXPECT_EQ(now, iso.bytes);

    // A folder of the CD given as the target, and a drive the disk has not.
    zwtest::RunResult under = RunIn(t, {"-i", "shelf/cd.iso", "D:\\WINDOWS"});
    EXPECT_EQ(Count(under.out, "Found strain"), 1u) << under.out;
    zwtest::RunResult other = RunIn(t, {"-i", "shelf/cd.iso", "C:\\"});
    EXPECT_EQ(other.status, 2) << other.out;
    EXPECT_TRUE(Has(other.out, "Error opening C:\\")) << other.out;

    zwtest::RunResult shelf = RunIn(t, {"-i", "shelf"});
    EXPECT_EQ(shelf.status, 1) << shelf.out << shelf.err;
    EXPECT_TRUE(Has(shelf.out, "Disk : shelf/cd.iso\nScanning : D:\\BACK.EXE")) << shelf.out;
    for (const std::string& l : FormLines("shelf/game.zip")) EXPECT_TRUE(Has(shelf.out, l)) << l << "\n" << shelf.out;
    EXPECT_TRUE(Has(shelf.out, "1 files were passed over")) << shelf.out;
}

// The sockets library's rule is the member's path: the archive's own name
// counts for nothing, and a library elsewhere is no patched one.
TEST(ArchiveScan, TheLibraryRuleIsTheMembersPath) {
    TempDir t;
    zwtest::Forms f;
    ARC_MADE m = zwtest::MakeArchive(ARC_KIND::Zip, {{"LIB.DLL", f.lib}, {"SYSTEM/WSOCK32.DLL", f.lib}});
    ASSERT_EQ(m.status, ARC_STATUS::Made) << m.reason;
    zwtest::WriteFile(t / "d/WSOCK32.ZIP", m.bytes);
    zwtest::RunResult r = RunIn(t, {"d"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : D\\WSOCK32.ZIP>SYSTEM\\WSOCK32.DLL\nFound strain of W95.MTX.patch !")) << r.out;
    EXPECT_EQ(Count(r.out, "Found strain"), 1u) << r.out;
    EXPECT_TRUE(Has(r.out, "2 files scanned.")) << r.out;
}

// Whatever cannot be read is named with its reason and is an error, never
// a clean file: damaged, truncated, encrypted, a format no reader here
// reads.
TEST(ArchiveScan, WhatCannotBeReadIsNamedWithItsReason) {
    TempDir t;
    zwtest::Forms f;
    // Only clean members: an error must make the status 2 by itself.
    const std::vector<ARC_MEMBER> clean = {{"CLEAN.EXE", f.clean}, {"MORE.EXE", f.clean}};
    ARC_MADE zip = zwtest::MakeArchive(ARC_KIND::Zip, clean);
    ARC_MADE tgz = zwtest::MakeArchive(ARC_KIND::TarGz, clean);
    ARC_MADE sevenz = zwtest::MakeArchive(ARC_KIND::SevenZip, clean);
    ASSERT_EQ(zip.status, ARC_STATUS::Made);
    ASSERT_EQ(tgz.status, ARC_STATUS::Made);
    ASSERT_EQ(sevenz.status, ARC_STATUS::Made);
    auto cut = [](Bytes b, double part) {
        b.resize(static_cast<size_t>(static_cast<double>(b.size()) * part));
        return b;
    };
    Bytes flipped = zip.bytes;
    for (size_t i = 60; i < 400 && i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
    zwtest::WriteFile(t / "clear.exe", f.clean);
    ASSERT_EQ(fatimg::Sh("cd " + fatimg::Q(t.path) + " && zip -q -P secret enc.zip clear.exe"), 0);
    Bytes enc;
    ASSERT_TRUE(zwtest::ReadFile(t / "enc.zip", &enc));
    // A stored library read to its tail, one byte of its middle changed:
    // only its CRC-32 tells.
    ARC_MADE stored = zwtest::MakeArchive(ARC_KIND::ZipStored, {{"A/WSOCK32.DLL", f.lib}});
    ASSERT_EQ(stored.status, ARC_STATUS::Made);
    Bytes bitrot = stored.bytes;
    bitrot[bitrot.size() / 2] ^= 0x01;
    Bytes szdd = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', 0, 0, 0, 0, 0};
    Bytes arj = {0x60, 0xEA, 0x20, 0x00, 0, 0, 0, 0};
    struct ROW {
        const char* what;
        Bytes bytes;
        const char* line;  // the start of its line
    } rows[] = {
        {"a ZIP cut short", cut(zip.bytes, 0.6), "Error reading D\\A.BIN"},
        {"a ZIP with bytes changed", flipped, "Error reading D\\A.BIN"},
        {"a tar.gz cut short", cut(tgz.bytes, 0.5), "Error reading D\\A.BIN"},
        {"a 7z cut short", cut(sevenz.bytes, 0.7), "Error reading D\\A.BIN"},
        {"a stored member whose CRC-32 fails", bitrot, "Error reading D\\A.BIN>A\\WSOCK32.DLL: damaged"},
        {"an encrypted member", enc, "Error reading D\\A.BIN>CLEAR.EXE: encrypted"},
        {"a compressed setup file", szdd, "Error reading D\\A.BIN: unsupported format (SZDD)"},
        {"an ARJ archive", arj, "Error reading D\\A.BIN: unsupported format (ARJ)"},
    };
    for (const ROW& row : rows) {
        zwtest::RemoveTree(t / "d");
        zwtest::WriteFile(t / "d/A.BIN", row.bytes);
        zwtest::RunResult r = RunIn(t, {"d", "--report", "r.jsonl"});
        EXPECT_EQ(r.status, 2) << row.what << "\n" << r.out;
        EXPECT_TRUE(Has(r.out, std::string("\n") + row.line)) << row.what << "\n" << r.out;
        std::string report;
        ASSERT_EQ(fatimg::Sh("cat " + fatimg::Q(t / "r.jsonl"), &report), 0);
        EXPECT_TRUE(Has(report, "\"what\":\"Error reading\"")) << row.what << "\n" << report;
        EXPECT_TRUE(Has(report, "\"reason\":")) << row.what << "\n" << report;
        EXPECT_TRUE(Has(report, "\"status\":2")) << row.what << "\n" << report;
    }
}

// A bomb of each kind ends at its limit, named and counted as an error, and
// the limit moves with its option.
TEST(ArchiveScan, EachLimitStopsItsBombAndItsOptionMovesIt) {
    TempDir t;
    zwtest::Forms f;
    // A patched library is read to its tail: it is unpacked whole.
    const Bytes& lib = f.lib;
    std::vector<ARC_MEMBER> many;
    for (int i = 0; i < 20; i++) many.push_back({"P" + std::to_string(i) + ".EXE", f.clean});
    // Ten ZIPs each inside the next, the innermost holding an infected program.
    ARC_MADE deep = zwtest::MakeArchive(ARC_KIND::Zip, {{"SETUP.EXE", f.host}});
    ASSERT_EQ(deep.status, ARC_STATUS::Made);
    for (int level = 1; level < 10; level++) {
        deep = zwtest::MakeArchive(ARC_KIND::Zip, {{"L" + std::to_string(level) + ".ZIP", deep.bytes}});
        ASSERT_EQ(deep.status, ARC_STATUS::Made);
    }
    // A tar member whose header says 600 MiB: refused before a byte is read.
    ARC_MADE huge = zwtest::MakeArchive(ARC_KIND::Tar, {{"HUGE.EXE", f.host}});
    ASSERT_EQ(huge.status, ARC_STATUS::Made);
    std::snprintf(reinterpret_cast<char*>(huge.bytes.data()) + 124, 12, "%011o", 600u << 20);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : huge.bytes[i];
    std::snprintf(reinterpret_cast<char*>(huge.bytes.data()) + 148, 8, "%06o", sum);
    // A 7z packed at its highest level: a 64 MiB dictionary to unpack.
    zwtest::WriteFile(t / "in/SETUP.EXE", f.host);
    ASSERT_EQ(fatimg::Sh("cd " + fatimg::Q(t / "in") +
                         " && bsdtar --format 7zip --options 7zip:compression-level=9 -cf ../dict.7z SETUP.EXE"),
              0);
    Bytes dict;
    ASSERT_TRUE(zwtest::ReadFile(t / "dict.7z", &dict));
    ARC_MADE wide = zwtest::MakeArchive(ARC_KIND::Zip, many);
    ARC_MADE two = zwtest::MakeArchive(ARC_KIND::Zip, {{"A/WSOCK32.DLL", lib}, {"B/WSOCK32.DLL", lib}});
    ASSERT_EQ(wide.status, ARC_STATUS::Made);
    ASSERT_EQ(two.status, ARC_STATUS::Made);
    struct ROW {
        const char* what;
        Bytes bytes;
        Words options;
        int status;
        const char* line;
    } rows[] = {
        {"a member past --max-member",
         huge.bytes,
         {},
         2,
         "Error reading D\\A.BIN>HUGE.EXE: member too big (see --max-member)"},
        {"deep nesting",
         deep.bytes,
         {},
         2,
         "D\\A.BIN>L9.ZIP>L8.ZIP>L7.ZIP>L6.ZIP>L5.ZIP>L4.ZIP>L3.ZIP>L2.ZIP: nested too deep (see --max-depth)"},
        {"deep nesting, deeper allowed", deep.bytes, {"--max-depth", "10"}, 1, "1 files were found infected."},
        {"a dictionary past --max-memory",
         dict,
         {},
         2,
         "Error reading D\\A.BIN>SETUP.EXE: too much memory (see --max-memory)"},
        {"a dictionary, more memory allowed", dict, {"--max-memory", "100M"}, 1, "1 files were found infected."},
        {"many members",
         wide.bytes,
         {"--max-members", "10"},
         2,
         "Error reading D\\A.BIN: too many members (see --max-members)"},
        {"many members, more allowed", wide.bytes, {"--max-members", "20"}, 0, "20 files scanned."},
        {"more unpacked than allowed",
         two.bytes,
         {"--max-unpacked", std::to_string(lib.size() + lib.size() / 2)},
         1,
         "Error reading D\\A.BIN>B\\WSOCK32.DLL: archive too big (see --max-unpacked)"},
    };
    for (const ROW& row : rows) {
        zwtest::RemoveTree(t / "d");
        zwtest::WriteFile(t / "d/A.BIN", row.bytes);
        Words words = {"d"};
        words.insert(words.end(), row.options.begin(), row.options.end());
        zwtest::RunResult r = RunIn(t, words);
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.out, row.line)) << row.what << "\n" << r.out;
    }
}

// A member's file record says where it lies: the archives, the member as
// stored, its method and size; and nothing in it is changed.
TEST(ArchiveScan, TheReportGivesTheChainOfArchivesAndTheMember) {
    TempDir t;
    zwtest::Forms f;
    ARC_MADE m = zwtest::MakeNested(ARC_KIND::Zip, {}, "inner.tgz", ARC_KIND::TarGz, {{"Setup.exe", f.host}});
    ASSERT_EQ(m.status, ARC_STATUS::Made) << m.reason;
    zwtest::WriteFile(t / "d/game.zip", m.bytes);
    zwtest::RunResult r = RunIn(t, {"d", "/REPAIR", "--report", "r.jsonl"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r.out,
                    "Scanning : D\\GAME.ZIP>INNER.TGZ>SETUP.EXE\nFound strain of W95.MTX !   Not changed: "
                    "inside a tar archive"))
        << r.out;
    std::string report;
    ASSERT_EQ(fatimg::Sh("cat " + fatimg::Q(t / "r.jsonl"), &report), 0);
    for (const char* part :
         {"\"path\":\"D\\\\GAME.ZIP>INNER.TGZ>SETUP.EXE\"", "\"name\":\"d/game.zip>inner.tgz>Setup.exe\"",
          "\"chain\":[\"d/game.zip\",\"inner.tgz\"]", "\"formats\":[\"ZIP\",\"tar\"]", "\"member\":\"Setup.exe\"",
          "\"action\":\"not changed\"", "\"reason\":\"inside a tar archive\""})
        EXPECT_TRUE(Has(report, part)) << part << "\n" << report;
    EXPECT_TRUE(Has(report, "\"size\":" + std::to_string(f.host.size()))) << report;
    EXPECT_EQ(fatimg::Sh("python3 " + fatimg::Q(Source("tests/validate_report.py")) + " " +
                         fatimg::Q(Source("doc/report.schema.json")) + " " + fatimg::Q(t / "r.jsonl")),
              0);
    Bytes now;
    ASSERT_TRUE(zwtest::ReadFile(t / "d/game.zip", &now));
    EXPECT_EQ(now, m.bytes);
}
