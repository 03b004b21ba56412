// Finding the FAT volumes of an image: bare volumes, partition tables with
// logical drives, drive letters, and the images that are refused.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/media/holds.h"
#include "platform/test/fake.h"
#include "tests/support/fatimages.h"
#include "tests/support/imagemount.h"

using fatimg::Bytes;

namespace {

// Checks how a disk image becomes a list of lettered volumes. The tests build an image in a
// temporary directory, often overwrite a few bytes of its boot sector, partition table or GPT, and
// mount it through Mount, which turns the outcome into a string. They then compare image_volumes()
// with the layout that was written, and read files back through the DOS calls to show that a
// letter leads to the right bytes. The mounted image is state shared by the whole process, so
// damage has to be written before the mount that should see it, and the fixture unmounts after
// each test.
class FatProbe : public ::testing::Test {
  protected:
    // Googletest runs this also after a failed ASSERT has left the test body, so an image mounted
    // there does not stay mounted for the next test.
    void TearDown() override {
        image_unmount();
        dos_use_fake();
    }
    std::string Img(const std::string& name) { return tmp / name; }
    // Mounts and gives the refusal, "" when mounted.
    std::string Mount(const std::string& path) {
        // A refusal that comes without a reason gives "?", because "" already means mounted. A
        // test that expects "" therefore fails on a silent refusal too.
        std::string why;
        return image_mount(path.c_str(), false, &why) == 0 ? "" : (why.empty() ? "?" : why);
    }
    static Bytes Content(const char* path) { return zwtest::DosContent(path); }
    zwtest::TempDir tmp;
};

// Writes one file to each kind of volume, mounts the image, and compares the reported type, label,
// place and size with the case and with the image's own boot sector.
TEST_F(FatProbe, BareVolumesOfEachTypeAndSectorSizeAreDriveC) {
    // The size is in KiB, so 1440 is a floppy and 65536 is 64 MiB. The extra text holds further
    // mkfs.fat options, such as -S for the sector size and -s for the sectors per cluster.
    struct Case {
        int bits;
        unsigned kib;
        const char* extra;
        const char* label;
        const char* type;
    } cases[] = {
        {12, 1440, "", "FLOPPY", "FAT12"},
        {16, 65536, "", "VOL16", "FAT16"},
        {32, 131072, "", "VOL32", "FAT32"},
        {16, 65536, "-S 4096 -s 1", "BIGSEC", "FAT16"},
        {16, 300000, "-s 128", "CLUSTER64K", "FAT16"},  // as Windows NT formats FAT16 over 2 GiB
        {12, 1440, "--mbr=y", "SELFMBR", "FAT12"},      // a table entry pointing at the volume itself
        {16, 65536, "", "", "FAT16"},
    };
    for (auto& c : cases) {
        std::string img = Img("v.img");
        ASSERT_TRUE(fatimg::MakeVolume(img, c.bits, c.kib, c.label, c.extra)) << c.label;
        // 250000 bytes: on the floppy its chain runs past cluster 341,
        // whose 12-bit entry straddles two FAT sectors.
        Bytes data(250000);
        // The cast keeps the low byte of i * 7. As 7 is odd, 256 bytes in a row take 256 different
        // values before the pattern repeats.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        ASSERT_TRUE(fatimg::Put({img}, "::/DIR/DATA.BIN", data));
        ASSERT_EQ(Mount(img), "") << c.label;
        // The rounds do not unmount in between, so a count of one also shows that the volume of
        // the round before has left the list.
        ASSERT_EQ(image_volumes().size(), 1u);
        const IMAGE_VOLUME& v = image_volumes()[0];
        EXPECT_EQ(v.letter, 'C');
        EXPECT_STREQ(v.type, c.type) << c.label;
        EXPECT_STREQ(v.label, c.label);
        // Partition 0 stands for a volume that was not found through a partition table. That holds
        // for the --mbr=y case as well, whose boot sector also carries a table.
        EXPECT_EQ(v.partition, 0);
        EXPECT_EQ(v.offset, 0u);
        // The size the boot sector gives (mkfs.fat trims a volume of 64 KiB
        // clusters to fewer sectors than asked for).
        Bytes boot = fatimg::ReadAt(img, 0, 512);
        // The 16-bit sector count is at offset 19, low byte first. A floppy of 1440 KiB has 2880
        // sectors, which fits.
        uint64_t sectors = boot[19] | boot[20] << 8;
        // A zero in the 16-bit field sends the reader to the 32-bit count at offset 32: 65536 KiB
        // in sectors of 512 bytes are 131072 sectors, too many for 16 bits. The top byte is
        // widened before its shift, since a value of 128 or more would otherwise reach the sign
        // bit of an int.
        if (!sectors) sectors = boot[32] | boot[33] << 8 | boot[34] << 16 | static_cast<uint64_t>(boot[35]) << 24;
        // Offset 11 holds the bytes per sector. Multiplying by it, not by a fixed 512, keeps the
        // sum right for the volume with 4096-byte sectors.
        EXPECT_EQ(v.bytes, sectors * (boot[11] | boot[12] << 8)) << c.label;
        EXPECT_LE(v.bytes, c.kib * 1024ull) << c.label;
        // 1000 in place of 1024 allows the volume to be about 2.3 percent smaller than asked for,
        // which leaves room for the trimming but not for a wrong unit or a lost high byte.
        EXPECT_GT(v.bytes, c.kib * 1000ull) << c.label;
        EXPECT_EQ(Content("C:\\DIR\\DATA.BIN"), data) << c.label;
        EXPECT_EQ(Content("\\dir\\data.bin"), data) << c.label;  // no letter: C:
    }
}

// MakeDisk returns its parts in the order of their letters, so index i must name the same volume
// in both lists. The partition numbers need not rise with the letters.
TEST_F(FatProbe, PartitionedDiskGetsLettersInDosOrder) {
    std::string img = Img("disk.img");
    auto parts = fatimg::MakeDisk(img);
    ASSERT_EQ(parts.size(), 4u);
    // Each volume gets a file that holds its own label. If two letters were swapped, or an offset
    // were wrong, the text read back would not match.
    for (auto& p : parts)
        ASSERT_TRUE(fatimg::Put({img, p.offset}, "::/WHO.TXT", Bytes(p.label, p.label + std::strlen(p.label))));
    ASSERT_EQ(Mount(img), "");
    const auto& vols = image_volumes();
    ASSERT_EQ(vols.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        const fatimg::Part& p = parts[i];
        SCOPED_TRACE(p.label);
        EXPECT_EQ(vols[i].letter, p.letter);
        EXPECT_EQ(vols[i].partition, p.number);
        EXPECT_EQ(vols[i].offset, p.offset);
        EXPECT_EQ(vols[i].bytes, p.bytes);
        EXPECT_STREQ(vols[i].label, p.label);
        EXPECT_STREQ(vols[i].type, ("FAT" + std::to_string(p.fatBits)).c_str());
        std::string path = std::string(1, p.letter) + ":\\WHO.TXT";
        EXPECT_EQ(Content(path.c_str()), Bytes(p.label, p.label + std::strlen(p.label)));
    }
    FIND_DATA ff;
    // Four volumes take C: to F:, so G: is the first letter without one. The mask 0x37 admits
    // read-only, hidden, system, directory and archive entries, and leaves out volume labels
    // (0x08).
    EXPECT_EQ(dos_findfirst("G:\\*.*", &ff, 0x37), 1);  // no such drive
}

TEST_F(FatProbe, WithoutAnActivePartitionTheFirstPrimaryIsC) {
    std::string img = Img("disk.img");
    ASSERT_EQ(fatimg::MakeDisk(img).size(), 4u);
    // The table begins at byte 446 and its entries are 16 bytes long, so the third begins at 478.
    // Its first byte is the active flag.
    fatimg::Patch(img, 446 + 2 * 16, Bytes{0x00});  // primary 3 no longer active
    ASSERT_EQ(Mount(img), "");
    std::vector<int> order;
    for (auto& v : image_volumes()) order.push_back(v.partition);
    // Primary 1 now takes C:, the logical drives 5 and 6 follow, and the remaining primary comes
    // last. With the flag set the same disk gives 3, 5, 6, 1.
    EXPECT_EQ(order, (std::vector<int>{1, 5, 6, 3}));
}

TEST_F(FatProbe, APartitionPastTheEndOfTheImageKeepsItsLetter) {
    std::string img = Img("disk.img");
    ASSERT_EQ(fatimg::MakeDisk(img).size(), 4u);
    // Bytes 12 to 15 of an entry are its sector count, low byte first: 0x00013801 is 79873. One
    // sector less would end exactly with the image.
    fatimg::Patch(img, 446 + 2 * 16 + 12, Bytes{0x01, 0x38, 0x01, 0x00});  // primary 3 (C:): one sector past the end
    ASSERT_EQ(Mount(img), "");
    const auto& vols = image_volumes();
    // The mount succeeds and the damaged volume stays in the list with its problem noted. Were it
    // dropped, the volumes behind it would move up a letter and paths on them would change their
    // meaning.
    ASSERT_EQ(vols.size(), 4u);
    EXPECT_EQ(vols[0].partition, 3);
    EXPECT_EQ(vols[0].problem, "it extends past the end of the image");
    EXPECT_EQ(vols[1].letter, 'D');
    EXPECT_EQ(vols[1].problem, "");
    FIND_DATA ff;
    // A volume with a problem answers a search with -1, an error. D: answers 1, nothing found,
    // because it can be read but this test has put no file on it.
    EXPECT_EQ(dos_findfirst("C:\\*.*", &ff, 0x37), -1);
    EXPECT_EQ(dos_findfirst("D:\\*.*", &ff, 0x37), 1);
}

TEST_F(FatProbe, AnEbrChainThatLoopsEnds) {
    std::string img = Img("disk.img");
    ASSERT_EQ(fatimg::MakeDisk(img).size(), 4u);
    // The second EBR (at 38912 - 2048) links back to the first (the
    // extended partition's start, offset 0).
    const uint64_t ebr2 = (38912 - 2048) * 512ull;
    // This is the second entry of the record, the link to the next one: type 0x05 at byte 4, the
    // start at byte 8, the count 0x1000 at byte 12. The start counts from the beginning of the
    // extended partition, so 0 leads to the first record.
    fatimg::Patch(img, ebr2 + 446 + 16, Bytes{0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0});
    ASSERT_EQ(Mount(img), "");
    std::vector<int> order;
    for (auto& v : image_volumes()) order.push_back(v.partition);
    // The walk goes from 5 to 6 and back to the record of 5, where it has to stop. Each logical
    // drive is listed once, and primary 1 still gets its turn after the chain.
    EXPECT_EQ(order, (std::vector<int>{3, 5, 6, 1}));
    // A record that points at itself.
    const uint64_t ebr1 = 18432 * 512ull;
    // The first record is the start of the extended partition, so a link of 0 is a link to itself.
    // Nothing leads to the second record any more, and drive 6 drops out of the expected order.
    fatimg::Patch(img, ebr1 + 446 + 16, Bytes{0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0});
    // The table was changed while the image was mounted, so a new mount is needed to read it
    // again.
    ASSERT_EQ(Mount(img), "");
    order.clear();
    for (auto& v : image_volumes()) order.push_back(v.partition);
    EXPECT_EQ(order, (std::vector<int>{3, 5, 1}));
}

TEST_F(FatProbe, HiddenAndForeignPartitionsGetNoLetter) {
    std::string img = Img("disk.img");
    ASSERT_EQ(fatimg::MakeDisk(img).size(), 4u);
    // Byte 4 of an entry is the partition type. Nothing else changes, so the FAT volumes inside
    // stay intact and the type alone decides that they get no letter.
    fatimg::Patch(img, 446 + 2 * 16 + 4, Bytes{0x1C});  // primary 3: hidden FAT32
    fatimg::Patch(img, 446 + 4, Bytes{0x83});           // primary 1: Linux
    ASSERT_EQ(Mount(img), "");
    std::vector<int> order;
    for (auto& v : image_volumes()) order.push_back(v.partition);
    EXPECT_EQ(order, (std::vector<int>{5, 6}));
    EXPECT_EQ(image_volumes()[0].letter, 'C');  // no primary to take C:
}

// A GPT disk: letters for the basic-data partitions that hold FAT, in
// table order; one whose FAT boot sector fails the checks keeps its letter.
TEST_F(FatProbe, GptDiskGetsLettersForItsFatBasicDataPartitions) {
    // The two vectors run in the order of the letters and must have the same length, since the
    // loop below uses one index for both.
    struct Case {
        const char* what;
        bool breakThird;  // partition 3 holds a FAT volume whose jump is gone
        std::vector<int> partitions;
        std::vector<std::string> problems;
    } cases[] = {
        {"as made", false, {1, 4}, {"", ""}},
        {"a broken FAT volume in partition 3",
         true,
         {1, 3, 4},
         {"", "no jump instruction at the start of the boot sector", ""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = Img("gpt.img");
        auto parts = fatimg::MakeGptDisk(img);
        ASSERT_EQ(parts.size(), 2u);
        for (auto& p : parts)
            ASSERT_TRUE(fatimg::Put({img, p.offset}, "::/WHO.TXT", Bytes(p.label, p.label + std::strlen(p.label))));
        if (c.breakThird) {
            // The offset counts sectors of 512 bytes, so the volume begins 25 MiB into the disk,
            // and the size of 16384 is in KiB, or 16 MiB.
            ASSERT_EQ(fatimg::Sh("mkfs.fat --invariant -F 12 --offset=51200 " + fatimg::Q(img) + " 16384"), 0);
            // Clears the three bytes of the jump and leaves the rest of the boot sector as
            // mkfs.fat wrote it, so the partition can still be recognised as a FAT volume, though
            // a broken one.
            fatimg::Patch(img, 51200 * 512ull, Bytes{0, 0, 0});
        }
        ASSERT_EQ(Mount(img), "");
        const auto& vols = image_volumes();
        ASSERT_EQ(vols.size(), c.partitions.size());
        for (size_t i = 0; i < vols.size(); ++i) {
            // Letters run on without a gap: C: and D: for the disk as made, and C:, D: and E: when
            // the broken volume is counted.
            EXPECT_EQ(vols[i].letter, 'C' + static_cast<int>(i));
            EXPECT_EQ(vols[i].partition, c.partitions[i]);
            EXPECT_EQ(vols[i].problem, c.problems[i]);
        }
        // MakeGptDisk reports just the two sound volumes. The broken one falls between them, so
        // first and last are compared, which fits both cases.
        EXPECT_EQ(vols.front().offset, parts[0].offset);
        EXPECT_STREQ(vols.front().label, "GPTONE");
        EXPECT_EQ(vols.back().offset, parts[1].offset);
        EXPECT_EQ(vols.back().bytes, parts[1].bytes);
        std::string last = std::string(1, vols.back().letter) + ":\\WHO.TXT";
        EXPECT_EQ(Content(last.c_str()), Bytes({'G', 'P', 'T', 'F', 'O', 'U', 'R'}));
        EXPECT_EQ(Content("C:\\WHO.TXT"), Bytes({'G', 'P', 'T', 'O', 'N', 'E'}));
        image_unmount();
    }
}

// A GPT that fails any of its checks is refused, the reason naming the GPT;
// what no checksum catches (sizes, counts, places) is bounded too.
TEST_F(FatProbe, GptThatFailsItsChecksIsRefused) {
    // The disk is 64 MiB, or 131072 sectors, so its last sector is 131071. The case that grows it
    // to 65 MiB expects 133119 in the message instead.
    const uint64_t last = (64ull << 20) / 512 - 1;
    // The damage is a plain function pointer, so its lambdas cannot capture anything. That is why
    // the last sector is handed to them as an argument.
    struct Case {
        const char* what;
        void (*damage)(const std::string& img, uint64_t last);
        std::string reason;  // a part of the refusal
    } cases[] = {
        {"the primary header's CRC", [](const std::string& i, uint64_t) { fatimg::Flip(i, 512 + 16); },
         "its primary header fails its CRC32 check"},
        {"the primary array's CRC", [](const std::string& i, uint64_t) { fatimg::Patch(i, 1024 + 56, Bytes{'X'}); },
         "its primary partition array fails its CRC32 check"},
        {"the backup header's CRC", [](const std::string& i, uint64_t l) { fatimg::Flip(i, l * 512 + 16); },
         "its backup header fails its CRC32 check"},
        {"the backup array's CRC",
         [](const std::string& i, uint64_t l) { fatimg::Patch(i, (l - 32) * 512 + 56, Bytes{'X'}); },
         "its backup partition array fails its CRC32 check"},
        {"the disk grown: no backup at its last sector",
         [](const std::string& i, uint64_t) { fatimg::Sh("truncate -s 65M " + fatimg::Q(i)); },
         "not at the disk's last sector 133119"},
        {"no GPT header behind the protective MBR",
         [](const std::string& i, uint64_t) { fatimg::Patch(i, 512, Bytes(512, 0)); }, "no GPT header"},
        // Sealed with matching CRCs: only the bounds can catch these.
        {"four thousand million entries",
         [](const std::string& i, uint64_t) {
             // Offset 80 of the header is the number of entries. At 128 bytes each, this count
             // would call for an array of about 512 GiB, so it has to be refused before memory is
             // set aside for it.
             fatimg::Patch(i, 512 + 80, Bytes{0xFF, 0xFF, 0xFF, 0xFF});
             fatimg::ResealGpt(i);
         },
         "its primary header gives 4294967295 entries of 128 bytes"},
        {"entries of no size",
         [](const std::string& i, uint64_t l) {
             // Offset 84 is the size of an entry. Sector 1 holds the primary header and the last
             // sector the backup. Both get the same value, so a difference between them cannot be
             // the cause of the refusal.
             for (uint64_t at : {uint64_t{1}, l}) fatimg::Patch(i, at * 512 + 84, Bytes{0, 0, 0, 0});
             fatimg::ResealGpt(i);
         },
         "header gives entries of 0 bytes"},
        {"a header larger than its sector",
         [](const std::string& i, uint64_t) {
             // Offset 12 is the header's own size. The bytes give 0x1000, or 4096, while the
             // sector that holds the header has 512.
             fatimg::Patch(i, 512 + 12, Bytes{0x00, 0x10, 0, 0});
             fatimg::ResealGpt(i);
         },
         "header gives its size as 4096"},
        {"an array over the partitions",
         [](const std::string& i, uint64_t l) {
             // Offset 72 is the sector where the partition array starts, here moved to 0x0800, or
             // 2048, in both headers.
             for (uint64_t at : {uint64_t{1}, l}) fatimg::Patch(i, at * 512 + 72, Bytes{0x00, 0x08, 0, 0, 0, 0, 0, 0});
             fatimg::ResealGpt(i);
         },
         "partition array lies outside its place"},
        {"a partition past the usable sectors",
         [](const std::string& i, uint64_t l) {
             // The primary array begins at sector 2 and the backup array 32 sectors before the
             // last one, as 128 entries of 128 bytes fill 32 sectors. Offset 40 in the first entry
             // is the partition's last sector.
             for (uint64_t at : {uint64_t{2}, l - 32})
                 fatimg::Patch(i, at * 512 + 40, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
             fatimg::ResealGpt(i);
         },
         "partition 1 lies outside the usable sectors"},
        {"the headers differ",
         [](const std::string& i, uint64_t l) {
             // Just the backup is changed. After resealing, each header passes its own CRC, so the
             // fault shows when the two are compared with each other.
             fatimg::Patch(i, l * 512 + 48, Bytes{0x00, 0xF0});  // the backup's last usable sector
             fatimg::ResealGpt(i);
         },
         "its primary and backup headers differ"},
    };
    ASSERT_EQ(fatimg::MakeGptDisk(Img("made.img")).size(), 2u);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = Img("gpt.img");
        // Each case damages a fresh copy, so the damage of one does not reach the next. The sparse
        // copy leaves the empty stretches of the 64 MiB unwritten.
        ASSERT_EQ(fatimg::Sh("cp --sparse=always " + fatimg::Q(Img("made.img")) + " " + fatimg::Q(img)), 0);
        c.damage(img, last);
        std::string why = Mount(img);
        // An image that mounts gives an empty string, in which the reason cannot be found, so an
        // accepted GPT fails here as well.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(why.find("GPT"), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
}

// A fixed VHD is the raw disk followed by a footer of 512 bytes, so the volume still begins at
// offset 0 and needs no conversion.
TEST_F(FatProbe, FixedVhdIsReadAsRaw) {
    std::string img = Img("v.img");
    ASSERT_TRUE(fatimg::MakeVolume(img, 16, 65536, "VHD"));
    ASSERT_TRUE(fatimg::Put({img}, "::/A.TXT", Bytes{'h', 'i'}));
    Bytes footer(512, 0);
    std::memcpy(footer.data(), "conectix", 8);
    footer[63] = 2;  // fixed disk
    // 65536 KiB is where the volume ends, so the footer is written behind it and overwrites
    // nothing.
    fatimg::Patch(img, 65536 * 1024ull, footer);
    ASSERT_EQ(Mount(img), "");
    EXPECT_EQ(Content("C:\\A.TXT"), (Bytes{'h', 'i'}));
}

TEST_F(FatProbe, ContainersAndNonImagesAreRefusedWithAReason) {
    const std::string hint = "qemu-img convert -O raw IN OUT";
    // The signature is placed at the given offset of a 4096-byte file of zeros. Offset and length
    // together have to stay within those 4096 bytes, as memcpy does not check.
    struct Case {
        const char* what;
        size_t at;
        std::string bytes;
        std::string reason;  // a part of the reason
    } cases[] = {
        {"qcow2", 0, "QFI\xfb", "qcow2"},
        {"VMDK sparse", 0, "KDMV", "VMDK"},
        {"VMDK descriptor", 0, "# Disk DescriptorFile\nversion=1\n", "VMDK"},
        {"VDI text", 0, "<<< Oracle VM VirtualBox Disk Image >>>\n", "VDI"},
        {"VDI signature", 0x40, "\x7f\x10\xda\xbe", "VDI"},
        {"dynamic VHD", 0, "conectix", "VHD"},
        {"VHDX", 0, "vhdxfile", "VHDX"},
    };
    for (auto& c : cases) {
        Bytes b(4096, 0);
        std::memcpy(b.data() + c.at, c.bytes.data(), c.bytes.size());
        zwtest::WriteFile(Img("c.img"), b);
        std::string why = Mount(Img("c.img"));
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find(hint), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what;
    }
    zwtest::WriteFile(Img("zero.img"), Bytes(1 << 20, 0));
    EXPECT_EQ(Mount(Img("zero.img")), "holds no FAT volume and no partition table");
    // 100 bytes are less than one boot sector. Such a file must get the same plain refusal as a
    // long one with nothing in it.
    zwtest::WriteFile(Img("tiny.img"), Bytes(100, 0));
    EXPECT_EQ(Mount(Img("tiny.img")), "holds no FAT volume and no partition table");
    EXPECT_NE(Mount(Img("missing.img")), "");
    // The path is the temporary directory itself, which exists but is neither a file nor a device.
    EXPECT_EQ(Mount(tmp.path), "is neither a disk image nor a block device");
}

TEST_F(FatProbe, AFat32LayoutWithTooFewClustersIsAmbiguousAndRefused) {
    std::string img = Img("small32.img");
    ASSERT_TRUE(fatimg::MakeVolume(img, 32, 16384));
    // The number of clusters decides the FAT type: FAT16 covers 4085 to 65524, and FAT32 begins at
    // 65525. With 32232 clusters the count says FAT16 while the boot sector is laid out as FAT32,
    // so the mount refuses to choose.
    EXPECT_EQ(Mount(img), "volume: the type is ambiguous: a FAT32 layout with 32232 clusters, which makes it FAT16");
}

TEST_F(FatProbe, HoldsVolumeTellsBootSectorsAndTablesFromOtherFiles) {
    std::string f12 = Img("f.img"), disk = Img("disk.img");
    ASSERT_TRUE(fatimg::MakeVolume(f12, 12, 1440));
    ASSERT_EQ(fatimg::MakeDisk(disk).size(), 4u);
    Bytes mz(512, 0);
    mz[0] = 'M';
    mz[1] = 'Z';
    Bytes empty(512, 0);
    empty[510] = 0x55;
    empty[511] = 0xAA;
    Bytes qcow(512, 0);
    std::memcpy(qcow.data(), "QFI\xfb", 4);
    // holds: a volume or a table; disk: that or a container, the test of a file the walk and the shelf share.
    struct Case {
        const char* what;
        Bytes head;
        bool holds;
        bool disk;
    } cases[] = {
        {"a floppy", fatimg::ReadAt(f12, 0, 512), true, true},
        {"a partitioned disk", fatimg::ReadAt(disk, 0, 512), true, true},
        {"a container", qcow, false, true},
        {"a program", mz, false, false},
        {"an empty table", empty, false, false},
        {"too short", Bytes(fatimg::ReadAt(f12, 0, 100)), false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(image_holds_volume(c.head.data(), c.head.size()), c.holds) << c.what;
        EXPECT_EQ(image_holds_disk(c.head.data(), c.head.size()), c.disk) << c.what;
    }
}

// The FAT of an 8 GiB FAT32 volume alone is 8 MiB: mounting, listing and
// reading a file must not load it, nor anything else the volume's size.
// Measured in a child, whose peak starts at what it inherits.
TEST_F(FatProbe, AnEightGigabyteVolumeIsReadInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory and quarantine hide what the drive uses";
#endif
    std::string img = Img("big.img");
    // The size is in KiB: 8 << 20 of them are 8 GiB.
    ASSERT_TRUE(fatimg::MakeVolume(img, 32, 8u << 20));
    Bytes data(16 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i >> 12);
    ASSERT_TRUE(fatimg::Put({img}, "::/BIG/R.BIN", data));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A failed EXPECT in the child would be recorded in its own copy of the test state and lost,
    // so it reports through its exit code. _exit also skips the exit handlers and the stdio
    // buffers inherited from the parent.
    if (pid == 0) {
        long pages = 0, rss = 0;
        FILE* f = std::fopen("/proc/self/statm", "r");
        if (!f || std::fscanf(f, "%ld %ld", &pages, &rss) != 2) _exit(3);
        std::fclose(f);
        // The second field of statm is the resident size in pages. It includes what came over from
        // the parent, such as the 16 MiB of test data, and is subtracted from the peak below.
        const long startKiB = rss * (sysconf(_SC_PAGESIZE) / 1024);
        std::string why;
        if (image_mount(img.c_str(), false, &why) != 0) _exit(2);
        FIND_DATA ff;
        if (dos_findfirst("C:\\BIG\\*.*", &ff, 0x37) != 0) _exit(4);
        int h = dos_open_read("C:\\BIG\\R.BIN");
        if (h < 0) _exit(5);
        static uint8_t buf[65536];
        int64_t total = 0;
        int32_t n;
        while ((n = dos_read(h, buf, sizeof buf)) > 0) total += n;
        // The loop ends on 0 at the end of the file and on a negative result alike, so the total
        // is what tells a complete read from a failed one.
        if (total != static_cast<int64_t>(16 << 20)) _exit(6);
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        // Linux gives ru_maxrss in KiB, so the limit is 4 MiB. Holding the 8 MiB FAT or the 16 MiB
        // file in memory would pass it, while the 64 KiB buffer hardly counts.
        _exit(ru.ru_maxrss - startKiB < 4096 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A child killed by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: grew by 4 MiB or more; 2-6: could not mount, list or read";
}

}  // namespace
