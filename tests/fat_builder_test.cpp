// The FAT images the tests and fuzz seeds are built on, held against two
// independent readers: fsck.fat must call each clean, and mtools must list
// every name and give back every file's bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fat_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::FatDir;
using zwtest::FatFile;
using zwtest::FatNode;
using zwtest::FatVolume;

namespace {

std::string Tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

Bytes Filler(size_t size, uint32_t seed) {
    Bytes b(size);
    for (auto& c : b) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// A tree that reaches the builder's edges: long names of 12, 13, 14 and 26
// characters, deleted entries with and without one, every attribute, an
// empty file, a directory of several clusters, nesting.
std::vector<FatNode> EdgeTree(size_t bigFile) {
    std::vector<FatNode> many;
    for (int i = 0; i < 40; ++i) many.push_back(FatFile("F" + std::to_string(i) + ".DAT", Filler(100 + i, i)));
    FatNode gone = FatFile("GONE.EXE", Filler(3000, 7));
    gone.deleted = true;
    FatNode goneLong = zwtest::Named(FatFile("OLDSET~1.EXE", Filler(10, 8)), "Old Setup Program.exe");
    goneLong.deleted = true;
    return {
        FatFile("COMMAND.COM", Filler(bigFile, 1), zwtest::kFatArchive | zwtest::kFatReadOnly),
        FatFile("IO.SYS", Filler(40000, 2), zwtest::kFatHidden | zwtest::kFatSystem | zwtest::kFatReadOnly),
        FatFile("EMPTY.TXT", {}),
        gone,
        zwtest::Named(FatFile("TWELVE~1.TXT", Filler(512, 3)), "twelve chars"),
        FatDir("WINDOWS",
               {zwtest::Named(FatFile("THIRTE~1.EXE", Filler(1024, 4)), "thirteen char"),
                zwtest::Named(FatFile("FOURTE~1.EXE", Filler(1025, 5)), "fourteen chars"), goneLong,
                FatDir("SYSTEM", {FatFile("WSOCK32.DLL", Filler(9000, 6)),
                                  zwtest::Named(FatFile("TWENTY~1.DLL", Filler(77, 9)), "Twenty-six characters long")}),
                FatDir("MANY", many)}),
        zwtest::Named(FatDir("PROGRA~1", {FatFile("README", Filler(5, 10))}), "Program Files"),
    };
}

// The 8.3 name as mdir prints it: base to eight columns, a blank, the extension.
std::string MdirName(const std::string& name) {
    size_t dot = name.rfind('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (ext.empty()) return base;
    return base + std::string(8 - base.size(), ' ') + " " + ext;
}

class ImageCheck {
  public:
    ImageCheck(const std::string& image, const std::string& mtoolsImage) : image_(image), mt_(mtoolsImage) {}

    void FsckClean() const {
        zwtest::RunResult r = zwtest::Run({Tool("fsck.fat"), "-n", image_});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Some complaints leave the status 0: a clean volume says the
        // version and the summary, and nothing else.
        size_t lines = 0;
        for (char c : r.out) lines += c == '\n';
        EXPECT_EQ(lines, 2u) << r.out;
        EXPECT_NE(r.out.find(" files, "), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "") << r.err;
    }

    // Every live name listed in its directory, no deleted one, every file's
    // bytes as written.
    void Tree(const std::vector<FatNode>& kids, const std::string& dir) const {
        zwtest::RunResult r = zwtest::Run({Tool("mdir"), "-a", "-i", mt_, "::" + dir});
        ASSERT_EQ(r.status, 0) << dir << ": " << r.err;
        for (const FatNode& k : kids) {
            bool listed = r.out.find(MdirName(k.name)) != std::string::npos;
            EXPECT_EQ(listed, !k.deleted) << dir << k.name << " in\n" << r.out;
            if (!k.longName.empty()) {
                bool longListed = r.out.find(k.longName) != std::string::npos;
                EXPECT_EQ(longListed, !k.deleted) << dir << k.longName << " in\n" << r.out;
            }
            if (k.deleted) continue;
            if (k.directory) {
                Tree(k.children, dir + k.name + "/");
            } else {
                zwtest::TempDir t;
                std::string out = t / "out";
                zwtest::RunResult c = zwtest::Run({Tool("mcopy"), "-n", "-i", mt_, "::" + dir + k.name, out});
                Bytes got;
                ASSERT_EQ(c.status, 0) << dir << k.name << ": " << c.err;
                ASSERT_TRUE(zwtest::ReadFile(out, &got)) << dir << k.name;
                EXPECT_TRUE(got == k.bytes) << dir << k.name << ": " << got.size() << " bytes, not " << k.bytes.size();
            }
        }
    }

    void Label(const std::string& label) const {
        zwtest::RunResult r = zwtest::Run({Tool("mdir"), "-i", mt_, "::/"});
        std::string says = label.empty() ? "has no label" : "is " + label;
        EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    }

  private:
    std::string image_, mt_;
};

bool ToolsPresent() { return !Tool("fsck.fat").empty() && !Tool("mdir").empty() && !Tool("mcopy").empty(); }

TEST(FatBuilder, VolumesAreCleanAndReadBack) {
    if (!ToolsPresent()) GTEST_SKIP() << "fsck.fat or mtools not installed (dosfstools, mtools)";
    struct Case {
        const char* what;
        zwtest::FatType type;
        uint32_t sectors;
        const char* label;
        size_t bigFile;  // a file long enough to cross the sector-straddling FAT12 entries
    } cases[] = {
        {"FAT12 floppy", zwtest::FAT12, 2880, "FLOPPY", 300000},
        {"FAT12 without label", zwtest::FAT12, 1024, "", 100000},
        {"FAT16, one sector a cluster", zwtest::FAT16, 8192, "VOL16", 300000},
        {"FAT16, two sectors a cluster", zwtest::FAT16, 80000, "BIG16", 2000000},
        {"FAT32", zwtest::FAT32, 70000, "VOL32", 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FatVolume v;
        v.type = c.type;
        v.sectors = c.sectors;
        v.label = c.label;
        v.root = EdgeTree(c.bigFile);
        zwtest::TempDir t;
        std::string path = t / "vol.img";
        zwtest::WriteFile(path, zwtest::BuildFat(v));
        ImageCheck check(path, path);
        check.FsckClean();
        check.Label(c.label);
        check.Tree(v.root, "/");
    }
}

// On a disk the partition is found where the table says, and the volume
// in it is the same clean volume.
TEST(FatBuilder, PartitionedDiskHoldsTheVolume) {
    if (!ToolsPresent()) GTEST_SKIP() << "fsck.fat or mtools not installed (dosfstools, mtools)";
    for (zwtest::FatType type : {zwtest::FAT12, zwtest::FAT16}) {
        SCOPED_TRACE(type);
        FatVolume v;
        v.type = type;
        v.sectors = type == zwtest::FAT12 ? 2048 : 8192;
        v.label = "PART1";
        v.root = EdgeTree(200000);
        Bytes disk = zwtest::WrapInMbr(zwtest::BuildFat(v));
        ASSERT_EQ(disk.size(), (2048u + v.sectors) * 512u);
        EXPECT_EQ(zwtest::Get32(disk, 446 + 8), 2048u);
        EXPECT_EQ(zwtest::Get32(disk, 446 + 12), v.sectors);
        EXPECT_EQ(disk[446 + 4], 0x06);
        EXPECT_EQ(zwtest::Get32(disk, 2048 * 512 + 28), 2048u) << "hidden sectors";
        zwtest::TempDir t;
        std::string path = t / "disk.img", part = t / "part.img";
        zwtest::WriteFile(path, disk);
        // fsck.fat reads no partition table: check a copy of the partition.
        zwtest::WriteFile(part, Bytes(disk.begin() + 2048 * 512, disk.end()));
        ImageCheck check(part, path + "@@1M");
        check.FsckClean();
        check.Label("PART1");
        check.Tree(v.root, "/");
    }
}

TEST(FatBuilder, LongNameChecksum) {
    // The value mtools gives its own LONGFI~1.EXE.
    EXPECT_EQ(zwtest::LfnChecksum("LONGFI~1EXE"), 0x82);
    EXPECT_EQ(zwtest::FatShortName("A.B"), "A       B  ");
    EXPECT_EQ(zwtest::FatShortName("README"), "README     ");
    EXPECT_EQ(zwtest::FatShortName("\xE5X.TXT"), "\x05X      TXT");
}

TEST(FatBuilder, RefusesWhatCannotBeBuilt) {
    struct Case {
        const char* what;
        zwtest::FatType type;
        uint32_t sectors;
        size_t fileBytes;
    } cases[] = {
        {"FAT16 too small for 4085 clusters", zwtest::FAT16, 4000, 0},
        {"FAT32 too small for 65525 clusters", zwtest::FAT32, 60000, 0},
        {"a file larger than the volume", zwtest::FAT12, 1024, 600000},
    };
    for (const Case& c : cases) {
        FatVolume v;
        v.type = c.type;
        v.sectors = c.sectors;
        if (c.fileBytes) v.root.push_back(FatFile("BIG.DAT", Bytes(c.fileBytes, 1)));
        EXPECT_THROW(zwtest::BuildFat(v), std::invalid_argument) << c.what;
    }
}

}  // namespace
