// The image fuzz invariants, replayed on every kept input that once broke
// them, on the seeds (which must also find what they hold, as the same
// tree on the host does), and on hand-made hostile images: the corruptions
// a disk from the field may carry.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/support/fuzz_image.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;

namespace {

// Runs disk images through zwtest::CheckImageInput, which mounts and scans an image and tells
// whether the fuzz invariants held. The images come from three places: files kept in the
// regression directory, the intact seeds, and copies of seeds with one piece of damage each. The
// seeds are also held to an outside measure, as the tree stored in them is scanned on the host and
// both results must agree. Verdicts are sorted before they are compared, since the order of a scan
// depends on the drive. Helpers that look up a seed or a directory entry throw when it is missing,
// which googletest reports as a failure.
std::string RegressionDir() {
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) return std::string(src) + "/tests/fuzz_regressions/image";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fuzz_regressions/image";
}

// The drive under test cannot read images at all: nothing here can be checked.
bool Unsupported(const zwtest::ImageScan& s) {
    // Being refused is not enough, since a damaged image is refused as well. The wording of the
    // refusal makes the difference, so this depends on that text.
    return !s.mounted && s.refusal.find("not supported") != std::string::npos;
}

// Works on its own copy of the list. Duplicates stay in, so a verdict reported twice does not
// equal one reported once.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

const zwtest::ImageSeed& Seed(const std::string& name) {
    // The seeds are built on the first call and kept until the program ends, so the returned
    // reference stays valid.
    static const std::vector<zwtest::ImageSeed> seeds = zwtest::ImageSeeds();
    for (const auto& s : seeds)
        if (s.name == name) return s;
    throw std::runtime_error("no seed " + name);
}

TEST(FuzzImageReplay, KeptInputsKeepTheInvariants) {
    std::string dir = RegressionDir();
    std::vector<std::string> names = zwtest::RegularFilesIn(dir);
    if (names.empty()) GTEST_SKIP() << "no kept image inputs in " << dir;
    for (const auto& name : names) {
        Bytes input;
        ASSERT_TRUE(zwtest::ReadFile(dir + "/" + name, &input)) << name;
        std::string why;
        // Does not stop at the first failure, so one run names each kept input that breaks an
        // invariant.
        EXPECT_TRUE(zwtest::CheckImageInput(input.data(), input.size(), &why)) << name << ": " << why;
    }
}

// The seed tree scanned on the host: the verdicts with the paths from the
// tree's root on ("WINDOWS\NOTEPAD.EXE: W95.MTX"), and the files scanned.
struct HostScan {
    // The count starts at -1 so that a scan that never printed its total differs from one that
    // scanned 0 files.
    std::vector<std::string> verdicts;
    long scanned = -1;
};

HostScan ScanSeedTreeOnHost() {
    zwtest::TempDir t;
    // The directory name is also the marker by which the paths are cut below, so the two have to
    // be changed together.
    std::string top = t / "SEEDTREE";
    zwtest::WriteImageSeedTree(top);
    // The host's files must be selected before the program runs, or it would look for the tree on
    // another drive.
    dos_use_host();
    zwtest::MainResult r = zwtest::RunMain({top});
    HostScan h;
    std::string file, text = r.screen;
    // Walks the captured screen line by line. A last line without a newline ends at the text's
    // size, which puts the next start beyond it and ends the loop.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(at, end - at);
        // Remembers the file named last, because the line that reports a find does not name one.
        // The prefix is 11 characters long.
        if (l.rfind("Scanning : ", 0) == 0) file = l.substr(11);
        if (l.rfind("Found strain of ", 0) == 0) {
            // Cuts off the path of the temporary directory, which changes from run to run. The
            // marker with its backslash has 9 characters. A path without it is kept whole.
            size_t cut = file.find("SEEDTREE\\");
            // The name lies between the 16-character prefix and " !". For W95.MTX the mark is
            // found at 23, and 23 - 16 gives the 7 characters of the name. Without the mark the
            // length becomes huge and the rest of the line is taken.
            h.verdicts.push_back((cut == std::string::npos ? file : file.substr(cut + 9)) + ": " +
                                 l.substr(16, l.find(" !") - 16));
        }
        // The closing text is 15 characters long, and the line must be longer so that a number can
        // stand in front of it.
        if (l.size() > 15 && l.compare(l.size() - 15, 15, " files scanned.") == 0) h.scanned = std::atol(l.c_str());
    }
    return h;
}

// Drops the three characters of "C:\" so that paths from an image can be compared with host paths,
// which begin at the root of the tree.
std::vector<std::string> WithoutDrive(const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.rfind("C:\\", 0) == 0 ? s.substr(3) : s);
    return Sorted(out);
}

// Each intact seed mounts as the one volume it is, and its scan finds what
// was put in it: what the same tree on the host gives, file for file.
TEST(FuzzImageReplay, SeedsFindWhatTheyHold) {
    HostScan host = ScanSeedTreeOnHost();
    // Ties the host scan to the verdicts recorded for one seed before it serves as the measure for
    // the others. Two empty lists could otherwise agree and prove nothing about the scan.
    ASSERT_EQ(Sorted(host.verdicts), WithoutDrive(Seed("fat12_bare").verdicts)) << "the host scan of the seed tree";
    for (const auto& s : zwtest::ImageSeeds()) {
        SCOPED_TRACE(s.name);
        std::string why;
        zwtest::ImageScan seen;
        ASSERT_TRUE(zwtest::CheckImageInput(s.image.data(), s.image.size(), &why, &seen)) << why;
        if (Unsupported(seen)) GTEST_SKIP() << "this build's drive reads no images: " << seen.refusal;
        ASSERT_TRUE(seen.mounted) << "an intact seed refused: " << seen.refusal;
        // The layout is read from the seed's name, so a new seed has to follow the same pattern:
        // _mbr, _gpt or neither, with fat16 in front for that type.
        bool mbr = s.name.find("_mbr") != std::string::npos, gpt = s.name.find("_gpt") != std::string::npos;
        ASSERT_EQ(seen.volumes.size(), 1u);
        const IMAGE_VOLUME& v = seen.volumes[0];
        EXPECT_EQ(v.letter, 'C');
        EXPECT_STREQ(v.type, s.name.rfind("fat16", 0) == 0 ? "FAT16" : "FAT12");
        EXPECT_EQ(v.partition, mbr || gpt ? 1 : 0);
        // The MBR seeds start their partition at sector 2048, which is 1 MiB. In the GPT seeds it
        // follows sectors 0 to 33: the protective MBR, the header and 32 sectors of entries.
        EXPECT_EQ(v.offset, mbr ? 2048u * 512 : gpt ? 34u * 512 : 0u);
        // A GPT also takes 33 sectors at the end of the disk, for the backup array and header. In
        // the other layouts the volume reaches the end of the image.
        EXPECT_EQ(v.bytes, s.image.size() - v.offset - (gpt ? 33u * 512 : 0u));
        EXPECT_STREQ(v.label, s.seedTree ? "WIN98" : "");
        EXPECT_EQ(Sorted(seen.verdicts), Sorted(s.verdicts)) << seen.screen;
        if (s.seedTree) {
            EXPECT_EQ(WithoutDrive(seen.verdicts), Sorted(host.verdicts)) << seen.screen;
            // Verdicts name just the files in which something was found. The count also shows a
            // file that was skipped or visited twice.
            EXPECT_EQ(seen.scanned, host.scanned) << seen.screen;
        }
    }
}

// ---- hostile images ---------------------------------------------------------

// The 32-byte directory entry with this 11-byte name.
size_t EntryOf(const Bytes& img, const char* name11) {
    // Searches the whole image in steps of 32, which finds entries wherever a directory lies, as
    // sectors are multiples of 32 bytes. Names are padded with spaces and have no dot, as in
    // "NOTEPAD EXE". Attribute 0x0F marks a piece of a long name and is passed over.
    for (size_t at = 0; at + 32 <= img.size(); at += 32)
        if (std::memcmp(&img[at], name11, 11) == 0 && img[at + 11] != 0x0F) return at;
    throw std::runtime_error(std::string("no entry ") + name11);
}

// Low byte first. Nothing checks the size, so the caller must know that both bytes exist.
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Sets FAT16 entry n in both copies of a bare volume.
void SetFat16(Bytes& img, uint32_t n, uint16_t value) {
    // Offset 14 holds the reserved sectors in front of the first FAT and offset 22 the sectors of
    // one FAT. Both count from the start of the image, with sectors of 512 bytes. The copies get
    // the same value, so the damage under test is the chain and not a difference between the FATs.
    size_t fat = Le16(img, 14) * 512u, size = Le16(img, 22) * 512u;
    zwtest::Put16(img, fat + 2 * n, value);
    zwtest::Put16(img, fat + size + 2 * n, value);
}

// Bytes 26 and 27 of an entry hold its first cluster, which is the whole number on FAT12 and
// FAT16.
uint16_t FirstCluster(const Bytes& img, const char* name11) { return Le16(img, EntryOf(img, name11) + 26); }

struct Hostile {
    const char* what;
    const char* seed;
    std::function<void(Bytes&)> change;
    bool sameVerdicts;  // when taken, the scan still finds what the seed holds
};

// Each change writes at raw offsets and may rely on an intact seed, as it gets a fresh copy. A
// false in the last column does not say that the verdicts must differ, just that they are not
// compared. The seed name must exist, or Seed throws.
const Hostile kHostile[] = {
    {"cut in half", "fat16_bare", [](Bytes& b) { b.resize(b.size() / 2); }, false},
    {"cut to the boot sector", "fat16_bare", [](Bytes& b) { b.resize(512); }, false},
    {"cut inside the boot sector", "fat12_bare", [](Bytes& b) { b.resize(100); }, false},
    {"empty", "fat12_bare", [](Bytes& b) { b.clear(); }, false},
    {"bytes per sector 0", "fat16_bare", [](Bytes& b) { zwtest::Put16(b, 11, 0); }, false},
    {"bytes per sector 4096", "fat16_bare", [](Bytes& b) { zwtest::Put16(b, 11, 4096); }, false},
    {"sectors per cluster 0", "fat16_bare", [](Bytes& b) { b[13] = 0; }, false},
    {"sectors per cluster 3", "fat16_bare", [](Bytes& b) { b[13] = 3; }, false},
    {"sectors per cluster 128", "fat12_bare", [](Bytes& b) { b[13] = 128; }, false},
    {"no FAT copy", "fat16_bare", [](Bytes& b) { b[16] = 0; }, false},
    {"no reserved sector", "fat16_bare", [](Bytes& b) { zwtest::Put16(b, 14, 0); }, false},
    {"FAT of no sectors", "fat16_bare", [](Bytes& b) { zwtest::Put16(b, 22, 0); }, false},
    {"root of 65535 entries", "fat16_bare", [](Bytes& b) { zwtest::Put16(b, 17, 0xFFFF); }, false},
    {"more sectors than the image", "fat16_bare", [](Bytes& b) { zwtest::Put16(b, 19, 0xFFFF); }, false},
    {"both sector counts", "fat16_bare", [](Bytes& b) { zwtest::Put32(b, 32, 0xFFFFFFFF); }, false},
    {"no 55 AA", "fat12_bare", [](Bytes& b) { b[510] = 0; }, false},
    {"a file's chain loops", "fat16_bare",
     [](Bytes& b) {
         // Points the entry after the first cluster back to the first. With c = 5 and the file
         // stored in a row, the chain runs 5, 6, 5, 6 and so on without an end mark.
         uint16_t c = FirstCluster(b, "NOTEPAD EXE");
         SetFat16(b, c + 1u, c);
     },
     false},
    {"a file's chain runs into a free cluster", "fat16_bare",
     [](Bytes& b) { SetFat16(b, FirstCluster(b, "NOTEPAD EXE"), 0); }, false},
    {"a file's chain runs into a bad cluster", "fat16_bare",
     [](Bytes& b) { SetFat16(b, FirstCluster(b, "NOTEPAD EXE"), 0xFFF7); }, false},
    {"a file's chain runs past the volume", "fat16_bare",
     [](Bytes& b) { SetFat16(b, FirstCluster(b, "NOTEPAD EXE"), 0xFFEF); }, false},
    {"a file starts past the volume", "fat16_bare",
     [](Bytes& b) { zwtest::Put16(b, EntryOf(b, "NOTEPAD EXE") + 26, 0xFFF0); }, false},
    {"a file starts at cluster 1", "fat16_bare", [](Bytes& b) { zwtest::Put16(b, EntryOf(b, "NOTEPAD EXE") + 26, 1); },
     false},
    {"a file longer than its chain", "fat16_bare",
     [](Bytes& b) { zwtest::Put32(b, EntryOf(b, "NOTEPAD EXE") + 28, 0x7FFFFFF0); }, false},
    {"a file of 4 GiB less one", "fat16_bare",
     [](Bytes& b) { zwtest::Put32(b, EntryOf(b, "NOTEPAD EXE") + 28, 0xFFFFFFFF); }, false},
    {"a directory that holds itself", "fat16_bare",
     [](Bytes& b) { zwtest::Put16(b, EntryOf(b, "SYSTEM     ") + 26, FirstCluster(b, "WINDOWS    ")); }, false},
    {"a directory that is the root", "fat16_bare",
     [](Bytes& b) { zwtest::Put16(b, EntryOf(b, "SYSTEM     ") + 26, 0); }, false},
    {"a directory whose chain loops", "fat16_bare",
     [](Bytes& b) {
         // The directory's first cluster names itself as the next, the shortest loop there is.
         uint16_t c = FirstCluster(b, "WINDOWS    ");
         SetFat16(b, c, c);
     },
     false},
    {"a file marked as a directory", "fat16_bare", [](Bytes& b) { b[EntryOf(b, "NOTEPAD EXE") + 11] = 0x10; }, false},
    {"the two FATs differ", "fat16_bare", [](Bytes& b) { b[Le16(b, 14) * 512u + Le16(b, 22) * 512u + 2 * 3] ^= 0x5A; },
     false},
    // What a volume from a running or crashed system holds, and what a
    // reader must pass over, change nothing that a read-only scan finds.
    {"the clean bit cleared", "fat16_bare",
     [](Bytes& b) {
         // Entry 1 of a FAT16 takes bytes 2 and 3, and its top bit says that the volume was shut
         // down cleanly. That is bit 7 of byte 3, cleared in both copies so that they stay equal.
         size_t fat = Le16(b, 14) * 512u, size = Le16(b, 22) * 512u;
         b[fat + 3] &= 0x7F;
         b[fat + size + 3] &= 0x7F;
     },
     true},
    {"a long name with a wrong checksum", "fat16_bare", [](Bytes& b) { b[EntryOf(b, "SOLITA~1EXE") - 32 + 13] ^= 1; },
     true},
    {"a label in the boot sector only", "fat12_bare", [](Bytes& b) { b[EntryOf(b, "WIN98      ")] = 0xE5; }, true},
    {"the partition starts past the image", "fat16_mbr", [](Bytes& b) { zwtest::Put32(b, 446 + 8, 0xFFFFFF00); },
     false},
    {"the partition runs past the image", "fat16_mbr", [](Bytes& b) { zwtest::Put32(b, 446 + 12, 0xFFFFFFFF); }, false},
    {"the partition starts at sector 0", "fat16_mbr", [](Bytes& b) { zwtest::Put32(b, 446 + 8, 0); }, false},
    {"an extended partition that holds itself", "fat16_mbr",
     [](Bytes& b) {
         // Entry 2: an extended partition at sector 1, whose EBR's own second
         // entry names the extended partition's start again.
         size_t e = 446 + 16;
         b[e + 4] = 0x05;
         zwtest::Put32(b, e + 8, 1);
         zwtest::Put32(b, e + 12, 100);
         // The record goes into sector 1, where the extended partition was just said to start.
         size_t ebr = 512;
         b[ebr + 446 + 4] = 0x06;
         // A logical drive's start counts from its own record: 1 + 2047 = 2048, the sector where
         // the seed's real volume begins. The drive thus overlaps the first partition.
         zwtest::Put32(b, ebr + 446 + 8, 2047);
         zwtest::Put32(b, ebr + 446 + 12, 10);
         b[ebr + 446 + 16 + 4] = 0x05;
         // A link counts from the start of the extended partition, so 0 leads back to this same
         // record.
         zwtest::Put32(b, ebr + 446 + 16 + 8, 0);
         zwtest::Put32(b, ebr + 446 + 16 + 12, 100);
         b[ebr + 510] = 0x55;
         b[ebr + 511] = 0xAA;
     },
     false},
    {"a GPT whose partition runs past the disk", "fat16_gpt", [](Bytes& b) { zwtest::Put32(b, 1024 + 44, 0x7FFFFFFF); },
     false},
    {"a GPT without its protective MBR", "fat16_gpt", [](Bytes& b) { b[446 + 4] = 0x0C; }, false},
    {"four partitions on one volume", "fat16_mbr",
     [](Bytes& b) {
         // Copies the 16 bytes of the first entry to 462, 478 and 494, so that four entries give
         // the same start and size.
         for (size_t i = 1; i < 4; ++i) std::copy(b.begin() + 446, b.begin() + 462, b.begin() + 446 + 16 * i);
     },
     false},
};

TEST(FuzzImageReplay, HostileImagesKeepTheInvariants) {
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.what);
        const zwtest::ImageSeed& seed = Seed(h.seed);
        // The seed is shared by the rows that name it, so the change is made to a copy.
        Bytes img = seed.image;
        h.change(img);
        std::string why;
        zwtest::ImageScan seen;
        EXPECT_TRUE(zwtest::CheckImageInput(img.data(), img.size(), &why, &seen)) << why;
        // A refusal is allowed here too. When the image is mounted, though, a row marked true must
        // give the same finds as the untouched seed.
        if (h.sameVerdicts && seen.mounted) { EXPECT_EQ(Sorted(seen.verdicts), Sorted(seed.verdicts)) << seen.screen; }
    }
}

}  // namespace
