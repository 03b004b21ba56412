// Damaged and hostile FAT volumes: loops, chains out of range, directory
// cycles, cross-links, sizes the chain does not hold, broken boot sectors.
// Each must be refused at mount or fail its search or open cleanly, with
// its neighbours still read, no hang, and no read outside the volume.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/fatimages.h"
#include "tests/support/fuzz_image.h"
#include "tests/support/imagemount.h"
#include "tests/support/pe_builder.h"

using fatimg::Bytes;

namespace {

// Works from the highest byte down, so each step shifts the earlier bytes up: 00 02 at offset 11
// gives 2, then 2 << 8 | 0 = 512. n may be at most 4, and the caller must pass a buffer that holds
// all n bytes, since the index is not checked.
uint32_t Le(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}
// The casts drop the higher bits and leave the low byte first: 0xFF00 becomes 00 FF, the order in
// which it lies on the disk.
Bytes Le16(uint32_t v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes Le32(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
}

// Where things are in a FAT16 volume of the image, read from its boot sector.
struct Layout {
    std::string img;
    uint64_t off = 0, bytes = 0;
    uint32_t bps = 0, cs = 0, nfats = 0, fatBytes = 0;
    uint64_t fat = 0, root = 0, data = 0;
    // Takes the boot sector's numbers on trust, so build a Layout before that sector is damaged.
    // The resulting offsets count from the start of the image, not of the volume, and go straight
    // into ReadAt and Patch.
    explicit Layout(const std::string& path, uint64_t at) : img(path), off(at) {
        Bytes b = fatimg::ReadAt(img, off, 512);
        bps = Le(b, 11, 2);
        cs = bps * b[13];
        nfats = b[16];
        fatBytes = Le(b, 22, 2) * bps;
        fat = off + Le(b, 14, 2) * bps;
        // A FAT16 root directory is a fixed area right behind the last FAT copy, and cluster data
        // starts behind it. At 32 bytes an entry, a root of 512 entries would take 16384 bytes.
        root = fat + static_cast<uint64_t>(nfats) * fatBytes;
        data = root + Le(b, 17, 2) * 32;
        // The 16-bit sector count at 19 is used unless it is 0; then the 32-bit one at 32 counts.
        bytes = static_cast<uint64_t>(Le(b, 19, 2) ? Le(b, 19, 2) : Le(b, 32, 4)) * bps;
    }
    // The absolute offset of an 8.3 entry ("A       BIN") in a directory at dirOff.
    uint64_t Entry(uint64_t dirOff, const char* name11) const {
        // Reads one cluster or 4096 bytes, whichever is more, so with 1 KiB clusters the first 128
        // entries are searched. For a subdirectory that runs on into the clusters behind it, so
        // the name looked for should be in the directory's first cluster.
        Bytes d = fatimg::ReadAt(img, dirOff, cs > 4096 ? cs : 4096);
        for (size_t i = 0; i + 32 <= d.size(); i += 32)
            if (std::memcmp(d.data() + i, name11, 11) == 0) return dirOff + i;
        // 0 can stand for "not found" because an image starts with a boot sector or partition
        // table, not with a directory entry. Callers assert on it before they patch anything.
        return 0;
    }
    uint32_t Cluster(uint64_t entry) const { return Le(fatimg::ReadAt(img, entry + 26, 2), 0, 2); }
    // Cluster numbers start at 2, so cluster 2 lies at data itself and cluster 5 at data + 3 * cs.
    // c must not be below 2, or the unsigned subtraction wraps.
    uint64_t ClusterOff(uint32_t c) const { return data + static_cast<uint64_t>(c - 2) * cs; }
    void SetFat(uint32_t n, uint32_t v) const {
        // Every FAT copy gets the same value, so the damage under test is the chain itself and not
        // a difference between copies. Entries are two bytes each: cluster 5 is at byte 10 of a
        // copy.
        for (uint32_t k = 0; k < nfats; ++k) fatimg::Patch(img, fat + k * fatBytes + 2ull * n, Le16(v));
    }
};

// Every read of the image after the mount, checked against the volume.
uint64_t g_lo, g_hi;
// CheckRead is given just an offset and a length, so the bounds and the verdict are globals. Once
// set, the flag stays set until the next Mount, so one check at the end of a test covers all the
// reads before it.
bool g_outside;
void CheckRead(uint64_t offset, uint64_t length) {
    // g_hi is exclusive: in a volume from 100 to 200, a read of 10 bytes at 190 is inside, one of
    // 11 is not.
    if (offset < g_lo || offset + length > g_hi) g_outside = true;
}

// The tests with case tables call SetUp and TearDown themselves for each case, on top of the calls
// gtest makes. Both must therefore bear being repeated: SetUp builds the disk anew at the same
// path, and TearDown also runs when nothing is mounted.
class FatHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        img = tmp / "disk.img";
        auto parts = fatimg::MakeDisk(img);
        ASSERT_EQ(parts.size(), 4u);
        // Logical 5, a FAT16 volume in the middle of the disk: reads that
        // stray from it land in other partitions and are caught.
        vol = fatimg::Vol{img, parts[1].offset};
        // Layout and SetFat handle 16-bit FAT entries only, so another FAT type here would make
        // their offsets wrong.
        ASSERT_EQ(parts[1].fatBits, 16);
        for (const char* n : {"A.BIN", "B.BIN", "C.BIN"})
            ASSERT_TRUE(fatimg::Put(vol, std::string("::/") + n, Data(n[0])));
        ASSERT_TRUE(fatimg::Put(vol, "::/SUB/D.BIN", Data('D')));
        ASSERT_TRUE(fatimg::Mmd(vol, "::/SUB/INNER"));
    }
    void TearDown() override {
        // The hook and any armed fault go first, so that neither acts on the unmount that follows.
        fat_set_read_hook(nullptr);
        dos_fault_clear();
        image_unmount();
        dos_use_fake();
    }
    static Bytes Data(char c) { return Bytes(2500, static_cast<uint8_t>(c)); }  // 3 clusters of 1 KiB
    bool Mount(std::string* why) {
        if (image_mount(img.c_str(), false, why) != 0) return false;
        // The volume's bounds are known only once the image is mounted, so the hook is set last.
        // Reads made by the mount itself, which has the other partitions to look at too, are not
        // checked.
        for (auto& v : image_volumes())
            if (v.partition == 5) {
                g_lo = v.offset;
                g_hi = v.offset + v.bytes;
            }
        g_outside = false;
        fat_set_read_hook(CheckRead);
        return true;
    }
    static Bytes Content(const char* path) { return zwtest::DosContent(path); }
    static std::vector<std::string> Names(const char* mask) {
        std::vector<std::string> out;
        FIND_DATA ff;
        // The mask 0x37 includes the directory bit 0x10, so SUB is listed beside the files. Any
        // nonzero answer ends the loop, so a failed search and an empty directory both give an
        // empty list; tests that must tell them apart call dos_findfirst themselves.
        for (int rc = dos_findfirst(mask, &ff, 0x37); rc == 0; rc = dos_findnext(&ff)) out.push_back(ff.name);
        return out;
    }
    zwtest::TempDir tmp;
    std::string img;
    fatimg::Vol vol;
};

TEST_F(FatHostile, BrokenChainsFailTheirOpenAndSpareTheirNeighbours) {
    struct Case {
        const char* what;
        // Several cases count on A.BIN lying in clusters c, c + 1 and c + 2: pointing c + 1 back
        // at c gives c, c + 1, c and so on without end. The size cases break the match from both
        // sides: 3073 bytes need a fourth cluster, while 1 byte leaves two of the three unused.
        void (*damage)(const Layout& l, uint64_t a, uint32_t c);  // A.BIN's entry and first cluster
    } cases[] = {
        {"a chain that loops", [](const Layout& l, uint64_t, uint32_t c) { l.SetFat(c + 1, c); }},
        {"a chain that loops on itself", [](const Layout& l, uint64_t, uint32_t c) { l.SetFat(c, c); }},
        {"a free cluster in the chain", [](const Layout& l, uint64_t, uint32_t c) { l.SetFat(c + 1, 0); }},
        {"a bad cluster in the chain", [](const Layout& l, uint64_t, uint32_t c) { l.SetFat(c + 1, 0xFFF7); }},
        {"a reserved value in the chain", [](const Layout& l, uint64_t, uint32_t c) { l.SetFat(c, 1); }},
        {"a next cluster past the volume", [](const Layout& l, uint64_t, uint32_t c) { l.SetFat(c, 0xFFF0); }},
        {"a first cluster past the volume",
         [](const Layout& l, uint64_t a, uint32_t) { fatimg::Patch(l.img, a + 26, Le16(0xFF00)); }},
        {"a first cluster of 0 with a size",
         [](const Layout& l, uint64_t a, uint32_t) { fatimg::Patch(l.img, a + 26, Le16(0)); }},
        {"a size larger than the chain",
         [](const Layout& l, uint64_t a, uint32_t) { fatimg::Patch(l.img, a + 28, Le32(3 * 1024 + 1)); }},
        {"a size smaller than the chain",
         [](const Layout& l, uint64_t a, uint32_t) { fatimg::Patch(l.img, a + 28, Le32(1)); }},
        {"a size of 4 GiB - 1",
         [](const Layout& l, uint64_t a, uint32_t) { fatimg::Patch(l.img, a + 28, Le32(0xFFFFFFFF)); }},
    };
    for (auto& c : cases) {
        // A fresh disk for each case, so that damage does not add up from one to the next.
        SetUp();
        Layout l(img, vol.offset);
        uint64_t a = l.Entry(l.root, "A       BIN");
        ASSERT_NE(a, 0u);
        c.damage(l, a, l.Cluster(a));
        std::string why;
        ASSERT_TRUE(Mount(&why)) << c.what << ": " << why;
        // A.BIN is still listed, because its directory entry can be read; the damage has to show
        // at the open, not at a later read.
        EXPECT_EQ(Names("D:\\*.*"), (std::vector<std::string>{"A.BIN", "B.BIN", "C.BIN", "SUB"})) << c.what;
        EXPECT_LT(dos_open_read("D:\\A.BIN"), 0) << c.what;
        EXPECT_EQ(Content("D:\\B.BIN"), Data('B')) << c.what;
        EXPECT_EQ(Content("D:\\C.BIN"), Data('C')) << c.what;
        EXPECT_EQ(Content("D:\\SUB\\D.BIN"), Data('D')) << c.what;
        EXPECT_FALSE(g_outside) << c.what;
        TearDown();
    }
}

TEST_F(FatHostile, CrossLinkedFilesAreBothRead) {
    Layout l(img, vol.offset);
    uint64_t a = l.Entry(l.root, "A       BIN"), b = l.Entry(l.root, "B       BIN");
    // Both files are 2500 bytes, so A's chain fits B's size as well and B.BIN reads as A's bytes.
    // B's own clusters are left with no entry pointing at them.
    fatimg::Patch(img, b + 26, Le16(l.Cluster(a)));
    std::string why;
    ASSERT_TRUE(Mount(&why)) << why;
    EXPECT_EQ(Content("D:\\A.BIN"), Data('A'));
    EXPECT_EQ(Content("D:\\B.BIN"), Data('A'));
    EXPECT_FALSE(g_outside);
}

TEST_F(FatHostile, DirectoriesThatLeadInCirclesOrNowhereAreNotEntered) {
    struct Case {
        const char* what;
        void (*damage)(const Layout& l, uint64_t sub, uint64_t inner);
        int rc;  // what a search inside INNER answers
    } cases[] = {
        {"a subdirectory that is its own parent",
         [](const Layout& l, uint64_t sub, uint64_t inner) { fatimg::Patch(l.img, inner + 26, Le16(l.Cluster(sub))); },
         -1},
        {"a subdirectory whose chain loops",
         [](const Layout& l, uint64_t, uint64_t inner) { l.SetFat(l.Cluster(inner), l.Cluster(inner)); }, -1},
        {"a subdirectory past the volume",
         [](const Layout& l, uint64_t, uint64_t inner) { fatimg::Patch(l.img, inner + 26, Le16(0xFF00)); }, -1},
        {"a subdirectory at cluster 0 (the root's number)",
         [](const Layout& l, uint64_t, uint64_t inner) { fatimg::Patch(l.img, inner + 26, Le16(0)); }, -1},
    };
    for (auto& c : cases) {
        SetUp();
        Layout l(img, vol.offset);
        uint64_t sub = l.Entry(l.root, "SUB        ");
        // INNER's entry lies in SUB's data, so SUB's first cluster has to be turned into an offset
        // before the search.
        uint64_t inner = l.Entry(l.ClusterOff(l.Cluster(sub)), "INNER      ");
        ASSERT_TRUE(sub && inner) << c.what;
        c.damage(l, sub, inner);
        std::string why;
        ASSERT_TRUE(Mount(&why)) << c.what << ": " << why;
        FIND_DATA ff;
        EXPECT_EQ(dos_findfirst("D:\\SUB\\INNER\\*.*", &ff, 0x37), c.rc) << c.what;
        // If INNER is given SUB's cluster, it holds an INNER of its own, and a path like this
        // would resolve at any depth. The search must stop at the first INNER.
        EXPECT_EQ(dos_findfirst("D:\\SUB\\INNER\\INNER\\INNER\\*.*", &ff, 0x37), c.rc) << c.what;
        EXPECT_EQ(Names("D:\\SUB\\*.*"), (std::vector<std::string>{"D.BIN", "INNER"})) << c.what;
        EXPECT_EQ(Content("D:\\SUB\\D.BIN"), Data('D')) << c.what;
        EXPECT_FALSE(g_outside) << c.what;
        TearDown();
    }
}

// C.BIN's entry made a second name of SUB: whichever of the two is entered
// first is the directory's one way in, for the rest of the mount, however
// often it is listed or passed through; the other fails its search.
TEST_F(FatHostile, ADirectoryIsEnteredByOneEntryOnly) {
    Layout l(img, vol.offset);
    uint64_t sub = l.Entry(l.root, "SUB        "), c = l.Entry(l.root, "C       BIN");
    // Byte 11 holds the attributes, and 0x10 marks a directory. The size is set to 0 below, as FAT
    // directories have it, so that the shared cluster is the one thing wrong with the entry.
    fatimg::Patch(img, c + 11, {0x10});
    fatimg::Patch(img, c + 26, Le16(l.Cluster(sub)));
    fatimg::Patch(img, c + 28, Le32(0));
    const std::vector<std::string> inSub = {"D.BIN", "INNER"};
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {{"D:\\SUB", "D:\\C.BIN"}, {"D:\\C.BIN", "D:\\SUB"}};
    // The same damaged image serves both orders. The unmount at the end of each round makes the
    // next mount forget which entry came first.
    for (auto& k : cases) {
        SCOPED_TRACE(k.first);
        std::string why;
        ASSERT_TRUE(Mount(&why)) << why;
        const std::string first = k.first, second = k.second;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Names((first + "\\*.*").c_str()), inSub);
        EXPECT_EQ(Content((first + "\\D.BIN").c_str()), Data('D'));
        EXPECT_EQ(Names((first + "\\INNER\\*.*").c_str()), std::vector<std::string>{});
        FIND_DATA ff;
        // Cleared so that an old value cannot decide the check below. Running out of memory would
        // answer -1 as well, and must not pass for the refusal.
        errno = 0;
        EXPECT_EQ(dos_findfirst((second + "\\*.*").c_str(), &ff, 0x37), -1);
        EXPECT_NE(errno, ENOMEM);
        EXPECT_LT(dos_open_read((second + "\\D.BIN").c_str()), 0);
        EXPECT_EQ(Names((first + "\\*.*").c_str()), inSub);
        EXPECT_EQ(Content("D:\\B.BIN"), Data('B'));
        EXPECT_FALSE(g_outside);
        image_unmount();
    }
}

// The walk over directories that each name the next one twice: each file
// is met once, and each second name is an error naming that path.
TEST(FatSharedDirectories, EachDirectoryIsWalkedOnce) {
    zwtest::TempDir tmp;
    struct Case {
        int levels;
        bool infected;
        // The case of 30 levels has errors and an infected file and expects 1, so an infection
        // outranks errors; errors alone give 2. Followed by every name, 30 levels would mean 2^30
        // paths to the one file.
        int status;
    } cases[] = {{30, true, 1}, {3, false, 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.levels);
        std::string img = tmp / ("shared" + std::to_string(c.levels) + ".img");
        zwtest::WriteFile(img,
                          zwtest::SharedDirectories(c.levels, c.infected ? zwtest::InfectedHost(zwtest::Decryptor{})
                                                                         : zwtest::BuildPe(zwtest::CleanProgram())));
        auto r = zwtest::Run({zwtest::Binary(), "-i", img, "C:\\"});
        EXPECT_EQ(r.status, c.status) << r.out;
        std::string errors, want, deepest = "C:";
        for (int k = 0; k < c.levels; ++k) deepest += "\\A";
        // Each "\A" is two characters after "C:", so for 3 levels the paths are C:\A\A\B, C:\A\B
        // and C:\B. The deepest comes first because the walk goes down through A and meets each B
        // on its way back.
        for (int k = c.levels - 1; k >= 0; --k) want += "Error opening " + deepest.substr(0, 2 + 2 * k) + "\\B\n";
        // Cuts out each error line with its newline. If the last line had none, npos + 1 wraps to
        // 0 and the huge length makes substr take the rest.
        for (size_t at = r.out.find("Error opening"); at != std::string::npos; at = r.out.find("Error opening", at + 1))
            errors += r.out.substr(at, r.out.find('\n', at) + 1 - at);
        EXPECT_EQ(errors, want);
        EXPECT_TRUE(zwtest::Has(
            r.out, "\n1 files scanned.\n" + std::string(c.infected ? "1" : "0") + " files were found infected.\n"))
            << r.out;
    }
    // The volume is cross-linked (two entries share each directory): a
    // repair is refused before anything is written.
    std::string img = tmp / "shared30.img";
    std::string before = fatimg::Sha256(img);
    auto r = zwtest::Run({zwtest::Binary(), "-i", img, "C:\\", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err,
              "zapworm: C: not changed: it holds cross-linked files (a cluster in two chains); check it first "
              "(fsck.fat -a, or ScanDisk)\n");
    EXPECT_TRUE(zwtest::Has(r.out, "Found strain of W95.MTX !\nUnable to open file..")) << r.out;
    EXPECT_EQ(fatimg::Sha256(img), before);
}

// A partition whose boot sector fails a check keeps its letter, says why in
// the listing and fails to open; the drives around it are read as ever.
TEST_F(FatHostile, ABootSectorThatFailsACheckLeavesItsDriveUnreadableWithTheReason) {
    struct Case {
        size_t at;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {510, {0x55, 0x00}, "no boot sector signature 55 AA"},
        {0, {0x00, 0x00, 0x00}, "no jump instruction at the start of the boot sector"},
        {3, {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '}, "an NTFS boot sector, not FAT"},
        {3, {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '}, "an exFAT boot sector, not FAT"},
        {11, Le16(768), "bytes per sector 768 is not 512, 1024, 2048 or 4096"},
        {11, Le16(256), "bytes per sector 256 is not 512, 1024, 2048 or 4096"},
        {13, {3}, "sectors per cluster 3 is not a power of 2"},
        {13, {0}, "sectors per cluster 0 is not a power of 2"},
        {11, {0x00, 0x10, 32}, "clusters of 131072 bytes exceed 64 KiB"},
        {14, Le16(0), "no reserved sectors"},
        {16, {0}, "no FAT copies"},
        {21, {0x12}, "media byte 12 is not F0 or F8-FF"},
        {32, Le32(16384), "both sector count fields are set"},
        {19, Le16(0), "the sector count is 0"},
        {17, Le16(0), "no root directory entries"},
        {22, Le16(1), "the FAT of 1 sectors holds fewer than 8176 entries"},
        // A volume larger than its partition: TotSec beyond the partition's size.
        {19, Le16(16385), "the volume (8389120 bytes) is larger than the space it is in (8388608 bytes)"},
    };
    // Some reasons hold worked values: 00 10 and 32 make 4096 * 32 = 131072 bytes a cluster, a FAT
    // of one 512-byte sector holds 256 entries, and 16385 sectors are 8389120 bytes, one sector
    // more than the partition's 16384.
    for (auto& c : cases) {
        SCOPED_TRACE(c.reason);
        SetUp();
        // With the 16-bit count at 0 the 32-bit field would be used instead, so both must be 0 for
        // the count to be missing.
        if (c.at == 19 && c.bytes == Le16(0)) fatimg::Patch(img, vol.offset + 32, Le32(0));
        fatimg::Patch(img, vol.offset + c.at, c.bytes);
        std::string why;
        ASSERT_TRUE(Mount(&why)) << why;
        std::vector<char> letters;
        for (auto& v : image_volumes()) letters.push_back(v.letter);
        EXPECT_EQ(letters, (std::vector<char>{'C', 'D', 'E', 'F'}));
        const IMAGE_VOLUME& d = image_volumes()[1];
        EXPECT_EQ(d.partition, 5);
        EXPECT_EQ(d.problem, c.reason);
        EXPECT_STREQ(d.type, "-");
        FIND_DATA ff;
        EXPECT_NE(dos_findfirst("D:\\*.*", &ff, 0x37), 0);
        EXPECT_LT(dos_open_read("D:\\A.BIN"), 0);
        // 1 means that nothing matched, as opposed to the -1 of a search that failed.
        EXPECT_EQ(dos_findfirst("E:\\*.*", &ff, 0x37), 1) << "E: is read, and empty";
        TearDown();
    }
    // Only a disk with no drive that can be read is refused, naming the
    // partition of the first letter.
    SetUp();
    for (uint64_t sector : {59392u, 20480u, 38912u, 2048u}) fatimg::Patch(img, sector * 512 + 510, {0, 0});
    std::string why;
    EXPECT_FALSE(Mount(&why));
    EXPECT_EQ(why, "partition 3: no boot sector signature 55 AA");
}

TEST(FatHostileFat32, RootAndVersionFieldsAreChecked) {
    zwtest::TempDir tmp;
    std::string img = tmp / "v.img";
    struct Case {
        size_t at;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {42, Le16(1), "volume: FAT32 version 1 is not 0"},
        {44, Le32(1), "volume: the root cluster 1 is outside 2.."},
        {44, Le32(0x0FFFFFF0), "volume: the root cluster 268435440 is outside 2.."},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(fatimg::MakeVolume(img, 32, 131072));
        fatimg::Patch(img, c.at, c.bytes);
        std::string why;
        EXPECT_EQ(image_mount(img.c_str(), false, &why), -1);
        // A test for a prefix: the message goes on with the highest cluster number, which depends
        // on the volume's size.
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
    }
    // The root directory is a cluster chain: one that loops is not listed.
    ASSERT_TRUE(fatimg::MakeVolume(img, 32, 131072));
    ASSERT_TRUE(fatimg::Put({img}, "::/SUB/F.TXT", Bytes{1}));
    Bytes b = fatimg::ReadAt(img, 0, 512);
    uint64_t fat = (b[14] | b[15] << 8) * 512ull;
    // FAT32 entries take four bytes, so cluster 2 is at byte 8 of the FAT, which starts behind the
    // reserved sectors counted at 14. The mount below still succeeds; the loop shows when the root
    // is searched.
    fatimg::Patch(img, fat + 4 * 2, Le32(2));  // cluster 2, the root, follows itself
    std::string why;
    ASSERT_EQ(image_mount(img.c_str(), false, &why), 0) << why;
    FIND_DATA ff;
    EXPECT_EQ(dos_findfirst("C:\\*.*", &ff, 0x37), -1);
    image_unmount();
    // This test has no fixture to put the fake back, so it does so itself.
    dos_use_fake();
}

TEST_F(FatHostile, AFailedImageReadFailsTheServiceCleanly) {
    std::string why;
    ASSERT_TRUE(Mount(&why)) << why;
    int h = dos_open_read("D:\\A.BIN");
    // DOS keeps handles 0 to 4 for the standard devices, so an opened file gets 5 or higher.
    ASSERT_GE(h, 5);
    uint8_t buf[100];
    // Armed after the open, so that it strikes the read. It hits once: the first dos_read fails
    // and the second, on the same handle, succeeds, so a failed read must leave the handle usable.
    dos_fault(SVC_IMAGE, 1, false);
    EXPECT_EQ(dos_read(h, buf, sizeof buf), -1);
    EXPECT_EQ(dos_read(h, buf, sizeof buf), 100);
    EXPECT_EQ(buf[0], 'A');
    dos_close(h);
    // A directory that cannot be read is a failed search, not an empty one.
    dos_fault(SVC_IMAGE, 1, true);
    FIND_DATA ff;
    EXPECT_EQ(dos_findfirst("D:\\SUB\\*.*", &ff, 0x37), -1);
    dos_fault_clear();
    EXPECT_EQ(Content("D:\\B.BIN"), Data('B'));
    // At mount: the refusal says so.
    image_unmount();
    // Armed with nothing mounted, so the first image read it can strike is one the new mount
    // makes.
    dos_fault(SVC_IMAGE, 1, false);
    EXPECT_EQ(image_mount(img.c_str(), false, &why), -1);
    EXPECT_EQ(why, "cannot be read: Input/output error");
}

}  // namespace
