// Disk images as a user scans them: the real binary with -i over images
// built at test time with mkfs.fat, sfdisk and mtools.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using fatimg::Sha256;
using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

// A bare FAT16 volume laid out like a small Windows tree.
std::string WindowsVolume(const TempDir& t, int fatBits = 16, const std::string& extra = "") {
    // An empty return means the volume could not be made, so callers assert on it before using the
    // path. The copies that follow are not checked here; a failed one shows up as a wrong file
    // count in the test.
    std::string img = t / "win.img";
    // The FAT type of a volume follows from its number of clusters, and FAT32 needs at least 65525
    // of them, so it gets four times the size used for the smaller types.
    if (!fatimg::MakeVolume(img, fatBits, fatBits == 32 ? 65536 : 16384, "WIN98", extra)) return "";
    fatimg::Vol v{img, 0};
    zwtest::Forms f;
    // The counts expected by callers rest on this set: four files, of which only NOTEPAD.EXE is
    // clean, which gives 4 scanned and 3 infected.
    fatimg::Put(v, "::/WINDOWS/CALC.EXE", f.host);
    fatimg::Put(v, "::/WINDOWS/NOTEPAD.EXE", f.clean);
    fatimg::Put(v, "::/WINDOWS/SYSTEM/WSOCK32.DLL", f.lib);
    // Both the directories and the file have names that do not fit 8.3, so this file can only be
    // reported through its short aliases, PROGRA~1, NETTOO~1 and NETCHE~1.EXE.
    fatimg::Put(v, "::/Program Files/Net Tools/Net Check.exe", f.back);
    return img;
}

TEST(ImageScan, TheSwitchInEverySpellingAndPlace) {
    TempDir t;
    std::string img = WindowsVolume(t);
    ASSERT_FALSE(img.empty());
    // The image option is given short, long and joined with "=", before and after the path, and
    // once behind another switch. The position must not matter, because the outputs are compared
    // as whole texts below.
    std::vector<std::vector<std::string>> spellings = {
        {"-i", img, "C:\\"},
        {"--image", img, "C:\\"},
        {"--image=" + img, "C:\\"},
        {"C:\\", "-i", img},
        {"C:\\", "/ECHOOFF", "--image=" + img},
    };
    // Holds the output of the first spelling. The first pass compares it with itself; each later
    // pass must then match it byte for byte.
    std::string first;
    for (auto& words : spellings) {
        SCOPED_TRACE(words[0] + " " + words[1]);
        std::vector<std::string> argv{Binary()};
        argv.insert(argv.end(), words.begin(), words.end());
        auto r = zwtest::Run(argv);
        // Across these tests status 0 goes with a clean scan or a listing, 1 with a strain found,
        // and 2 with a path or image that could not be scanned.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Has(r.out, "Scanning : C:\\WINDOWS\\CALC.EXE\nFound strain of W95.MTX !\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "Scanning : C:\\PROGRA~1\\NETTOO~1\\NETCHE~1.EXE\nFound strain of W95.MTX.backdoor !\n"))
            << r.out;
        EXPECT_TRUE(Has(r.out, "Scanning : C:\\WINDOWS\\SYSTEM\\WSOCK32.DLL\nFound strain of W95.MTX.patch !\n"))
            << r.out;
        EXPECT_TRUE(Has(r.out, "\n4 files scanned.\n3 files were found infected.\n")) << r.out;
        if (first.empty()) first = r.out;
        EXPECT_EQ(r.out, first);
    }
}

TEST(ImageScan, PathsOnTheImagesDrives) {
    TempDir t;
    // The returned parts carry the drive letter and byte offset of each FAT volume, so the test
    // fills the volumes without working out the partition layout itself.
    std::vector<fatimg::Part> parts = fatimg::MakeDisk(t / "disk.img");
    ASSERT_FALSE(parts.empty());
    zwtest::Forms f;
    for (auto& p : parts) {
        fatimg::Vol v{t / "disk.img", p.offset};
        // The drive letter goes into the file name, HOSTC.EXE on C: and HOSTD.EXE on D:, so a scan
        // that read the wrong partition would show the wrong name instead of passing by chance.
        std::string here = std::string(1, p.letter);
        fatimg::Put(v, "::/WINDOWS/HOST" + here + ".EXE", f.host);
        fatimg::Put(v, "::/WINDOWS/SYSTEM/CLEAN.DLL", f.clean);
    }
    std::string img = t / "disk.img";
    // Each drive holds one infected EXE and one clean DLL. A whole drive therefore counts 2,
    // "*.EXE" in WINDOWS counts 1, and the SYSTEM directory counts 1 with status 0. A path without
    // a drive must land on C:, and lower case and forward slashes must work as well.
    struct Case {
        std::string path;
        int status;
        std::vector<std::string> lines;  // each must stand in the output
        long scanned;
    } cases[] = {
        {"C:\\", 1, {"Scanning : C:\\WINDOWS\\HOSTC.EXE\nFound strain"}, 2},
        {"C:", 1, {"Scanning : C:\\WINDOWS\\HOSTC.EXE\nFound strain"}, 2},
        {"D:\\WINDOWS\\*.EXE", 1, {"Scanning : D:\\WINDOWS\\HOSTD.EXE\nFound strain"}, 1},
        {"e:/windows/system", 0, {"Scanning : End of Scan"}, 1},
        {"windows", 1, {"Scanning : C:\\WINDOWS\\HOSTC.EXE\nFound strain"}, 2},
        {"F:\\WINDOWS\\HOSTF.EXE", 1, {"Scanning : F:\\WINDOWS\\HOSTF.EXE\nFound strain"}, 1},
        {"Z:\\", 2, {"\nError opening Z:\\\n"}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = zwtest::Run({Binary(), "-i", img, c.path});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (auto& l : c.lines) EXPECT_TRUE(Has(r.out, l)) << l << "\n" << r.out;
        // The leading newline anchors the number: without it, an expected "2 files scanned." would
        // also match inside "12 files scanned."
        EXPECT_TRUE(Has(r.out, "\n" + std::to_string(c.scanned) + " files scanned.\n")) << r.out;
    }
}

TEST(ImageScan, WithoutAPathTheDrivesAreListed) {
    TempDir t;
    std::vector<fatimg::Part> parts = fatimg::MakeDisk(t / "disk.img");
    ASSERT_FALSE(parts.empty());
    auto r = zwtest::Run({Binary(), "--list", "-i", t / "disk.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> rows;
    // Cuts the output at each newline; nl is set in the loop condition and the next search starts
    // one past it. Text after the last newline would not become a row.
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        rows.push_back(r.out.substr(at, nl - at));
    // The extra row is the column heading. This is an assertion because the row comparisons below
    // depend on it.
    ASSERT_EQ(rows.size(), parts.size() + 1) << r.out;
    for (auto& p : parts) {
        std::string want = std::string(1, p.letter) + ":";
        bool seen = false;
        for (auto& row : rows) {
            // Comparing two characters, letter and colon, keeps the heading out: "Drive" starts
            // with "Dr", which is not "D:".
            if (row.compare(0, 2, want) != 0) continue;
            seen = true;
            EXPECT_TRUE(Has(row, "FAT" + std::to_string(p.fatBits))) << row;
            EXPECT_TRUE(Has(row, std::to_string(p.bytes))) << row;
            EXPECT_TRUE(Has(row, p.label)) << row;
            EXPECT_TRUE(Has(row, "partition " + std::to_string(p.number) + ", offset " + std::to_string(p.offset)))
                << row;
        }
        EXPECT_TRUE(seen) << want << "\n" << r.out;
    }
    // Letters come in order, one line each.
    for (size_t i = 2; i < rows.size(); ++i) EXPECT_LT(rows[i - 1][0], rows[i][0]) << r.out;
}

TEST(ImageScan, ADriveThatCannotBeReadIsListedWithItsReason) {
    TempDir t;
    std::vector<fatimg::Part> parts = fatimg::MakeDisk(t / "disk.img");
    ASSERT_FALSE(parts.empty());
    // Bytes 510 and 511 of a boot sector hold the signature 55 AA. Only these two are cleared, so
    // the partition table still describes the partition while its volume is no longer accepted.
    fatimg::Patch(t / "disk.img", parts[1].offset + 510, Bytes{0, 0});  // D:, logical 5
    auto r = zwtest::Run({Binary(), "--list", "-i", t / "disk.img"});
    // One unreadable volume must not fail the listing: the status stays 0 and the reason stands in
    // the drive's own row, not on the error stream.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Has(r.out, "\nC:     FAT32  ")) << r.out;
    // The drive keeps its letter, size and place, while type and label become "-". That E: is
    // still E: in the next check shows that the letters behind it do not move up.
    EXPECT_TRUE(Has(r.out, "\nD:     -      8388608         -            partition 5, offset " +
                               std::to_string(parts[1].offset) + "; cannot be read: no boot sector signature 55 AA\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "\nE:     FAT12  8388608         LOGIC6       partition 6, offset ")) << r.out;
}

// A GPT disk from sgdisk: its FAT basic-data partitions are C: and D:, in
// table order, listed, scanned and repaired; a FAT volume in a Linux
// partition and a blank basic-data partition get no letter.
TEST(ImageScan, GptDiskEndToEnd) {
    TempDir t;
    std::string img = t / "gpt.img";
    std::vector<fatimg::Part> parts = fatimg::MakeGptDisk(img);
    ASSERT_EQ(parts.size(), 2u);
    zwtest::Forms f;
    for (auto& p : parts) {
        fatimg::Vol v{img, p.offset};
        fatimg::Put(v, "::/WINDOWS/HOST" + std::string(1, p.letter) + ".EXE", f.host);
        fatimg::Put(v, "::/WINDOWS/SYSTEM/CLEAN.DLL", f.clean);
    }
    // C: starts at sector 2048 and is 32768 sectors long, so sector 34816 is the first one after
    // it. An infected file is put there so that any scan reaching this volume would give itself
    // away by the name LINUX.
    fatimg::Put(fatimg::Vol{img, 34816ull * 512}, "::/LINUX.EXE", f.host);

    auto list = zwtest::Run({Binary(), "-l", "-i", img});
    EXPECT_EQ(list.status, 0) << list.err;
    // Compared as a whole, so a row for the Linux or the blank partition would fail it. The
    // letters run on without a gap while the partition numbers go from 1 to 4.
    EXPECT_EQ(list.out,
              "Drive  Type   Size (bytes)    Label        Place\n"
              "C:     FAT16  16777216        GPTONE       partition 1, offset 1048576\n"
              "D:     FAT16  16777216        GPTFOUR      partition 4, offset 42991616\n");
    struct Case {
        std::string path;
        int status;
        std::string line;
    } cases[] = {
        {"C:\\", 1, "Scanning : C:\\WINDOWS\\HOSTC.EXE\nFound strain of W95.MTX !\n"},
        {"D:\\WINDOWS", 1, "Scanning : D:\\WINDOWS\\HOSTD.EXE\nFound strain of W95.MTX !\n"},
        {"E:\\", 2, "\nError opening E:\\\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = zwtest::Run({Binary(), "-i", img, c.path});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, c.line)) << r.out;
        EXPECT_FALSE(Has(r.out, "LINUX")) << r.out;
    }
    // A repair on D: changes nothing before D:, and leaves it clean.
    auto head = [&img] {
        std::string sum;
        // Sector 83968 times 512 is 42991616, the offset listed for D:. The sum thus covers
        // everything in front of it: the primary partition tables, C: and the Linux volume.
        fatimg::Sh("head -c " + std::to_string(83968ull * 512) + " " + fatimg::Q(img) + " | sha256sum", &sum);
        return sum;
    };
    std::string before = head();
    auto r = zwtest::Run({Binary(), "-i", img, "D:\\", "/REPAIR"});
    // A repair run reports status 1 even when it removes what it found; only the scan after it
    // returns 0.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "\n1 files were cleaned.\n")) << r.out;
    EXPECT_EQ(head(), before);
    auto again = zwtest::Run({Binary(), "-i", img, "D:\\"});
    EXPECT_EQ(again.status, 0) << again.out;
    std::string dump = t / "d.img", fsck;
    // fsck.fat needs a bare volume, so D: is copied out first: 32768 sectors of 512 bytes are the
    // 16777216 bytes shown in the listing.
    fatimg::Sh("dd if=" + fatimg::Q(img) + " of=" + fatimg::Q(dump) + " bs=512 skip=83968 count=32768 status=none");
    EXPECT_EQ(fatimg::Sh("fsck.fat -n " + fatimg::Q(dump) + " 2>&1", &fsck), 0) << fsck;
    // A sound volume gives two lines, the version and the summary of files and clusters. Each
    // complaint adds lines, so the count also catches remarks that leave the exit status at 0.
    EXPECT_EQ(std::count(fsck.begin(), fsck.end(), '\n'), 2) << fsck;
}

// Names as the directory stores them, its order, its attribute bytes.
TEST(ImageScan, TheDiskOwnDosView) {
    TempDir t;
    std::string img = t / "v.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 12, 1440, "FLOPPY"));
    fatimg::Vol v{img, 0};
    zwtest::Forms f;
    // Copied in this order: a directory search gives them back in it.
    fatimg::Put(v, "::/T/ZED.EXE", f.clean);
    // Stored with the short alias ALONGP~1.EXE, which is the name the scan must show; the long one
    // must not appear at all.
    fatimg::Put(v, "::/T/a long program name.exe", f.clean);
    fatimg::Put(v, "::/T/ALPHA.EXE", f.host);
    fatimg::Put(v, "::/T/HIDDEN.EXE", f.back);
    // Hidden, system and read-only attributes on a file do not keep it from being scanned: it is
    // one of the two infections counted below.
    fatimg::Mattrib(v, "+h +s +r", "::/T/HIDDEN.EXE");
    fatimg::Put(v, "::/T/SYSDIR/INSIDE.EXE", f.host);
    // The attribute is set after INSIDE.EXE has been copied in. On a directory, unlike on a file,
    // the system bit keeps the scan out.
    fatimg::Mattrib(v, "+s", "::/T/SYSDIR");
    fatimg::Put(v, "::/T/GONE.EXE", f.host);
    // Deleting on FAT only marks the directory entry and frees its clusters; entry and contents
    // remain on the disk. A reader that ignored the mark would find an infected file here.
    fatimg::Mdel(v, "::/T/GONE.EXE");

    auto pty = zwtest::RunPty({Binary(), "-i", img, "C:\\T"}, 120);
    EXPECT_EQ(pty.status, 1) << pty.out;
    size_t zed = pty.out.find("C:\\T\\ZED.EXE"), lfn = pty.out.find("C:\\T\\ALONGP~1.EXE"),
           alpha = pty.out.find("C:\\T\\ALPHA.EXE"), hid = pty.out.find("C:\\T\\HIDDEN.EXE");
    // These must be assertions ahead of the order checks: npos is the largest size_t, so a missing
    // HIDDEN.EXE would otherwise still pass as coming after ALPHA.EXE.
    ASSERT_NE(zed, std::string::npos) << pty.out;
    ASSERT_NE(lfn, std::string::npos) << pty.out;
    ASSERT_NE(alpha, std::string::npos) << pty.out;
    ASSERT_NE(hid, std::string::npos) << pty.out;
    // Sorted output would put ALONGP~1.EXE and ALPHA.EXE in front of ZED.EXE, so this order can
    // only come from the directory itself.
    EXPECT_LT(zed, lfn);
    EXPECT_LT(lfn, alpha);
    EXPECT_LT(alpha, hid);
    EXPECT_FALSE(Has(pty.out, "INSIDE")) << "a system directory is not entered";
    EXPECT_FALSE(Has(pty.out, "GONE")) << "a deleted entry is no file";
    EXPECT_FALSE(Has(pty.out, "a long program name"));
    auto r = zwtest::Run({Binary(), "-i", img, "C:\\T"});
    EXPECT_TRUE(Has(r.out, "Scanning : C:\\T\\ALPHA.EXE\nFound strain of W95.MTX !\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : C:\\T\\HIDDEN.EXE\nFound strain of W95.MTX.backdoor !\n")) << r.out;
    // The four are ZED, ALONGP~1, ALPHA and HIDDEN, the last two infected. INSIDE.EXE and GONE.EXE
    // would raise both numbers.
    EXPECT_TRUE(Has(r.out, "\n4 files scanned.\n2 files were found infected.\n")) << r.out;
}

// Hashes each image before and after a series of scans and a listing. The images cover the three
// FAT types, a volume with 4096-byte sectors and a partitioned disk, and each volume holds an
// infected file, so the scan has something it could have changed.
TEST(ImageScan, AScanNeverWritesToTheImage) {
    TempDir t;
    std::vector<std::string> images;
    for (int bits : {12, 16, 32}) {
        std::string dir = t / ("v" + std::to_string(bits));
        zwtest::MakeDirs(dir);
        std::string img = dir + "/img";
        ASSERT_TRUE(fatimg::MakeVolume(img, bits, bits == 32 ? 65536 : bits == 16 ? 16384 : 1440, "V"));
        fatimg::Put(fatimg::Vol{img, 0}, "::/WINDOWS/CALC.EXE", zwtest::Forms().host);
        images.push_back(img);
    }
    std::string big = t / "sec4096.img";
    ASSERT_TRUE(fatimg::MakeVolume(big, 16, 65536, "BIGSECT", "-S 4096"));
    fatimg::Put(fatimg::Vol{big, 0}, "::/WINDOWS/CALC.EXE", zwtest::Forms().host);
    images.push_back(big);
    std::vector<fatimg::Part> parts = fatimg::MakeDisk(t / "disk.img");
    ASSERT_FALSE(parts.empty());
    for (auto& p : parts)
        fatimg::Put(fatimg::Vol{t / "disk.img", p.offset}, "::/WINDOWS/CALC.EXE", zwtest::Forms().host);
    images.push_back(t / "disk.img");
    for (auto& img : images) {
        SCOPED_TRACE(img);
        std::string before = Sha256(img);
        for (const char* path : {"C:\\", "D:\\", "F:\\"}) {
            auto r = zwtest::Run({Binary(), "-i", img, path});
            EXPECT_TRUE(r.status == 1 || (r.status == 2 && Has(r.out, "Error opening"))) << r.out << r.err;
        }
        auto list = zwtest::Run({Binary(), "-l", "-i", img});
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(Sha256(img), before);
    }
}

TEST(ImageScan, WhatIsRefusedBeforeAnythingIsScanned) {
    TempDir t;
    // Returns the full path, so the case table below can create its files while it is being
    // filled.
    auto write = [&](const std::string& name, Bytes b) {
        zwtest::WriteFile(t / name, b);
        return t / name;
    };
    Bytes zeros(1 << 20, 0);
    // The container files are zeros apart from the magic bytes at the start, so recognition must
    // rest on those alone. Each copy takes an exact length and leaves out the literal's closing
    // NUL.
    Bytes qcow = zeros;
    const char q[] = "QFI\xfb";
    std::copy(q, q + 4, qcow.begin());
    Bytes vmdk = zeros;
    const char k[] = "KDMV";
    std::copy(k, k + 4, vmdk.begin());
    Bytes vhd = zeros;
    const char c[] = "conectix";
    std::copy(c, c + 8, vhd.begin());
    std::string small32 = t / "small32.img";
    // 16384 KiB hold at most 32768 clusters of 512 bytes, below the 65525 that FAT32 needs, so the
    // volume says FAT32 while its cluster count says otherwise.
    ASSERT_EQ(fatimg::Sh("mkfs.fat -C -F 32 " + fatimg::Q(small32) + " 16384 >/dev/null 2>&1"), 0);
    std::string gpt = t / "gpt.img";
    ASSERT_EQ(fatimg::MakeGptDisk(gpt).size(), 2u);
    // The GPT header lies in the second sector, and its own CRC32 is stored at byte 16 of it.
    // Changing that byte leaves the signature readable, so the disk is still known as GPT but its
    // checksum no longer agrees.
    fatimg::Flip(gpt, 512 + 16);
    struct Case {
        std::string image;
        std::string reason;  // part of the one line
    } cases[] = {
        {write("zeros.img", zeros), "holds no FAT volume and no partition table"},
        {write("a.qcow2", qcow), "qemu-img convert -O raw"},
        {write("a.vmdk", vmdk), "qemu-img convert -O raw"},
        {write("a.vhd", vhd), "qemu-img convert -O raw"},
        {small32, ""},
        {gpt, "holds a GPT that fails its checks: its primary header fails its CRC32 check"},
    };
    for (auto& cs : cases) {
        SCOPED_TRACE(cs.image);
        std::string before = Sha256(cs.image);
        // Without QEMU's daemon, so that a container is refused here too
        // (vmdisk_e2e_test reads real ones through it).
        auto r = zwtest::Run({"/usr/bin/env", "ZW_QEMU_STORAGE_DAEMON=", Binary(), "-i", cs.image, "C:\\"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "") << "nothing scanned, nothing shown";
        // Exactly one line, and the next check makes it start with the program name and the image
        // path: rfind with position 0 can only match at the very beginning.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("zapworm: " + cs.image + ": ", 0), 0u) << r.err;
        EXPECT_TRUE(Has(r.err, cs.reason)) << r.err;
        EXPECT_EQ(Sha256(cs.image), before);
    }
}

TEST(ImageScan, AnImageScannedAsAFileGetsAHint) {
    TempDir t;
    std::string img = WindowsVolume(t);
    ASSERT_FALSE(img.empty());
    // Named on its own, the image counts as no file scanned, and the hint gives its name in upper
    // case.
    auto r = zwtest::Run({Binary(), "win.img"}, false, t.path);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Has(r.out,
                    "\n0 files scanned.\n0 files were found infected.\n"
                    "WIN.IMG holds a disk image: scan inside it with -i\n"))
        << r.out;
    // A walk that meets it counts it: the single name is for a file named on its own.
    auto dir = zwtest::Run({Binary(), t.path});
    EXPECT_EQ(dir.status, 2) << dir.out;
    // The colon tells the two messages apart: the hint for a single file reads "holds a disk
    // image:", the summary of a walk "hold disk images:".
    EXPECT_FALSE(Has(dir.out, "holds a disk image:")) << dir.out;
    EXPECT_TRUE(Has(dir.out, "\n1 files hold disk images: scan inside them with -i\n")) << dir.out;
    // The counterpart: a file without any disk structure must not bring up the hint.
    zwtest::WriteFile(t / "plain.bin", Bytes(4096, 7));
    auto plain = zwtest::Run({Binary(), "plain.bin"}, false, t.path);
    EXPECT_FALSE(Has(plain.out, "holds a disk image")) << plain.out;
}

// Where the 11 name bytes of an entry of a bare FAT16 volume lie: in the
// root, or in the directory whose root entry is named dir11.
uint64_t NameAt(const std::string& img, const std::string& name11, const std::string& dir11 = "") {
    // Computes the layout from the boot sector instead of assuming it, so the result fits whatever
    // mkfs.fat chose. The return value 0 can mean "not found" because offset 0 is the boot sector
    // and never a directory entry.
    Bytes b = fatimg::ReadAt(img, 0, 512);
    // FAT stores its numbers with the low byte first.
    auto u16 = [&b](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
    const uint64_t bps = u16(11), cs = bps * b[13];
    // The root directory follows the reserved sectors and all copies of the FAT. For example, 1
    // reserved sector and 2 FATs of 64 sectors, at 512 bytes each, put it at 129 * 512 = 66048.
    const uint64_t root = (u16(14) + static_cast<uint64_t>(b[16]) * u16(22)) * bps;
    // A FAT16 root has a fixed number of 32-byte entries. With 512 of them it takes 16384 bytes,
    // so in the same example the data area starts at 82432.
    const uint64_t data = root + u16(17) * 32ull;
    auto find = [&img](uint64_t at, uint64_t len, const std::string& n) -> uint64_t {
        Bytes d = fatimg::ReadAt(img, at, static_cast<size_t>(len));
        // Steps from entry to entry and compares raw bytes, so names holding NUL or control bytes
        // are found too. The name passed in must have all 11 bytes, padded with spaces.
        for (size_t i = 0; i + 32 <= d.size(); i += 32)
            if (std::memcmp(d.data() + i, n.data(), 11) == 0) return at + i;
        return 0;
    };
    if (dir11.empty()) return find(root, data - root, name11);
    uint64_t e = find(root, data - root, dir11);
    if (e == 0) return 0;
    // Bytes 26 and 27 of an entry hold the number of the first cluster, which is the complete
    // number on FAT16.
    Bytes c = fatimg::ReadAt(img, e + 26, 2);
    // Clusters are numbered from 2, so cluster 2 lies at the start of the data area and cluster 5
    // three clusters further on. Only the directory's first cluster is searched, which is enough
    // for the few entries used here.
    return find(data + (static_cast<uint64_t>(c[0] | c[1] << 8) - 2) * cs, cs, name11);
}

// Stored 8.3 names no DOS path can hold (a control byte, NUL, a separator)
// and lower-case bytes: each entry is scanned under its name with "?" for
// each bad byte and repaired through it; a name two entries show alike is
// "Error opening" for each, never one of them taken for the other. Nothing
// is passed over without a word.
TEST(ImageScan, EveryStoredNameIsScannedOrReported) {
    TempDir t;
    std::string img = t / "names.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 16, 16384, "NAMES"));
    fatimg::Vol v{img, 0};
    zwtest::Forms f;
    zwtest::Decryptor high;
    high.start = 960;  // beyond the repair's reach: quarantined
    const Bytes unrepairable = zwtest::InfectedHost(high);
    struct Case {
        const char* put;    // the name mtools stores
        std::string dir11;  // its directory's stored name, "" for the root
        // Some literals below are split after an escape because a following letter such as B or D
        // would be read as another hex digit. The explicit length of 11 keeps the bytes after an
        // embedded NUL.
        std::string raw11;  // the bytes it then gets
        // Points into f or at unrepairable, so both must outlive the table.
        const Bytes* bytes;
        std::string scan;    // what a scan says of it
        std::string repair;  // what /REPAIR says of it
    } cases[] = {
        {"/ESC.EXE", "",
         std::string("A\x1b"
                     "B     EXE",
                     11),
         &f.host, "Scanning : C:\\A?B.EXE\nFound strain of W95.MTX !\n",
         "C:\\A?B.EXE\nFound strain of W95.MTX !   Removed\n"},
        {"/NULL.EXE", "", std::string("N\0UL    EXE", 11), &f.host,
         "Scanning : C:\\N?UL.EXE\nFound strain of W95.MTX !\n", "C:\\N?UL.EXE\nFound strain of W95.MTX !   Removed\n"},
        {"/SLASH.EXE", "", "S/ASH   EXE", &f.host, "Scanning : C:\\S?ASH.EXE\nFound strain of W95.MTX !\n",
         "C:\\S?ASH.EXE\nFound strain of W95.MTX !   Removed\n"},
        {"/BACK.EXE", "", "B\\SL    EXE", &f.back, "Scanning : C:\\B?SL.EXE\nFound strain of W95.MTX.backdoor !\n",
         "C:\\B?SL.EXE\nFound strain of W95.MTX.backdoor !   Deleted\n"},
        {"/LOWER.EXE", "", "lower   exe", &f.host, "Scanning : C:\\LOWER.EXE\nFound strain of W95.MTX !\n",
         "C:\\LOWER.EXE\nFound strain of W95.MTX !   Removed\n"},
        {"/QUAR.EXE", "",
         std::string("V\x1b"
                     "Q     EXE",
                     11),
         &unrepairable, "Scanning : C:\\V?Q.EXE\nFound strain of W95.MTX !\n",
         "C:\\V?Q.EXE\nFound strain of W95.MTX !   Renamed to V?Q.VXE\n"},
        {"/TWIN1.EXE", "",
         std::string("Q\x01"
                     "D     EXE",
                     11),
         &f.host, "\nError opening C:\\Q?D.EXE\n", "\nError opening C:\\Q?D.EXE\n"},
        {"/TWIN2.EXE", "",
         std::string("Q\x02"
                     "D     EXE",
                     11),
         &f.host, "\nError opening C:\\Q?D.EXE\n", "\nError opening C:\\Q?D.EXE\n"},
        {"/SUB/IN.EXE", "sub        ", "IN      EXE", &f.host,
         "Scanning : C:\\SUB\\IN.EXE\nFound strain of W95.MTX !\n",
         "C:\\SUB\\IN.EXE\nFound strain of W95.MTX !   Removed\n"},
        {"/CTL/IN2.EXE", std::string("D\x1bR        ", 11), "IN2     EXE", &f.host,
         "Scanning : C:\\D?R\\IN2.EXE\nFound strain of W95.MTX !\n",
         "C:\\D?R\\IN2.EXE\nFound strain of W95.MTX !   Removed\n"},
        {"/TD1/X.EXE",
         std::string("T\x01"
                     "D        ",
                     11),
         "X       EXE", &f.host, "\nError opening C:\\T?D\n", "\nError opening C:\\T?D\n"},
        {"/TD2/Y.EXE",
         std::string("T\x02"
                     "D        ",
                     11),
         "Y       EXE", &f.host, "\nError opening C:\\T?D\n", "\nError opening C:\\T?D\n"},
    };
    // The files go in under ordinary names first; the stored bytes are then patched directly into
    // the directory entries.
    for (const Case& c : cases) ASSERT_TRUE(fatimg::Put(v, std::string("::") + c.put, *c.bytes)) << c.put;
    // Turns the last part of a path into its stored form: "/ESC.EXE" becomes "ESC", five spaces
    // and "EXE". Each replacement is as long as what it replaces, so the length stays 11. A dot is
    // required, which is why directory names are passed with one added: "/SUB." gives "SUB" and
    // eight spaces.
    auto stored11 = [](const std::string& put) {
        std::string last = put.substr(put.rfind('/') + 1), n(11, ' ');
        size_t dot = last.find('.');
        n.replace(0, dot, last.substr(0, dot));
        n.replace(8, last.size() - dot - 1, last.substr(dot + 1));
        return n;
    };
    // File entries are patched while their directories still have the names mtools gave them,
    // because NameAt looks the directory up by that name.
    for (const Case& c : cases) {
        std::string put = c.put;
        std::string dirAsPut =
            put.find('/', 1) == std::string::npos ? "" : stored11(put.substr(0, put.find('/', 1)) + ".");
        uint64_t at = NameAt(img, stored11(put), dirAsPut.empty() ? "" : dirAsPut);
        // Stops before the patch: offset 0 would overwrite the boot sector.
        ASSERT_NE(at, 0u) << c.put;
        fatimg::Patch(img, at, Bytes(c.raw11.begin(), c.raw11.end()));
    }
    // Directories are renamed only now that the entries inside them have been patched.
    for (const Case& c : cases) {
        if (c.dir11.empty()) continue;
        std::string put = c.put;
        uint64_t at = NameAt(img, stored11(put.substr(0, put.find('/', 1)) + "."));
        if (at) fatimg::Patch(img, at, Bytes(c.dir11.begin(), c.dir11.end()));
    }

    auto scan = zwtest::Run({Binary(), "-i", img, "C:\\"});
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    for (const Case& c : cases) EXPECT_TRUE(Has(scan.out, c.scan)) << c.put << "\n" << scan.out;
    // Of the twelve files, the two named alike and the two in directories named alike cannot be
    // opened, which leaves eight, all infected.
    EXPECT_TRUE(Has(scan.out, "\n8 files scanned.\n8 files were found infected.\n")) << scan.out;
    // A raw escape byte in the output could start a terminal control sequence, so it must have
    // been replaced.
    EXPECT_EQ(scan.out.find('\x1b'), std::string::npos);
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(scan.out, "Error opening C:\\Q?D.EXE\n"), 2u) << scan.out;  // each of the two alike
    EXPECT_EQ(count(scan.out, "Error opening C:\\T?D\n"), 2u) << scan.out;

    auto repair = zwtest::Run({Binary(), "-i", img, "C:\\", "/REPAIR"});
    EXPECT_EQ(repair.status, 1) << repair.out << repair.err;
    for (const Case& c : cases) EXPECT_TRUE(Has(repair.out, c.repair)) << c.put << "\n" << repair.out;
    // The quarantine name keeps the stored byte the name shows as "?".
    EXPECT_NE(NameAt(img, std::string("V\x1b"
                                      "Q     VXE",
                                      11)),
              0u);
    // The backdoor program is deleted, not cleaned, so its stored name must be gone from the root.
    EXPECT_EQ(NameAt(img, std::string("B\\SL    EXE", 11)), 0u);

    // What is left: the quarantined program and the entries shown alike.
    auto after = zwtest::Run({Binary(), "-i", img, "C:\\"});
    EXPECT_TRUE(Has(after.out, "Scanning : C:\\V?Q.VXE\nFound strain of W95.MTX !\n")) << after.out;
    // Eight less the deleted backdoor are seven, and only the quarantined program is still
    // infected. The entries shown alike remain uncounted, as before.
    EXPECT_TRUE(Has(after.out, "\n7 files scanned.\n1 files were found infected.\n")) << after.out;
}

// A stored name holding a bidirectional control as UTF-8 bytes would make
// the terminal show another name ("A" and then "EXE.TXT" read backwards):
// each control is one "?", on a terminal and in plain text.
// A stored 8.3 name is read in its OEM code page: the bytes of a UTF-8
// bidirectional control there are three harmless characters of page 437,
// never the control, and '?' each where the locale cannot show them.
TEST(ImageScan, BidiControlsInStoredNamesAreShownAsQuestionMarks) {
    // Each raw11 is one letter, the three bytes of the control, "TXT", a space and "EXE": 11
    // bytes. In page 437 the bytes E2 80 AE are the characters Γ, Ç and «, and shown holds these
    // encoded in UTF-8.
    struct Case {
        std::string raw11, control, shown;
    } cases[] = {
        // U+202E right-to-left override
        {std::string("A\xe2\x80\xae"
                     "TXT ") +
             "EXE",
         "\xe2\x80\xae", "A\xce\x93\xc3\x87\xc2\xabTXT.EXE"},
        // U+2066 left-to-right isolate
        {std::string("A\xe2\x81\xa6"
                     "TXT ") +
             "EXE",
         "\xe2\x81\xa6", "A\xce\x93\xc3\xbc\xc2\xaaTXT.EXE"},
    };
    for (const Case& c : cases) {
        TempDir t;
        std::string img = t / "bidi.img";
        ASSERT_TRUE(fatimg::MakeVolume(img, 16, 16384, "BIDI"));
        zwtest::Forms f;
        ASSERT_TRUE(fatimg::Put(fatimg::Vol{img, 0}, "::/PLACE.EXE", f.host));
        uint64_t at = NameAt(img, "PLACE   EXE");
        ASSERT_NE(at, 0u);
        fatimg::Patch(img, at, Bytes(c.raw11.begin(), c.raw11.end()));
        for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
            SCOPED_TRACE(locale);
            // Wrapping one side in std::string compares the text; two plain char pointers would
            // compare addresses. The C locale can show none of the three characters, so each
            // becomes its own "?".
            std::string shown = locale == std::string("LC_ALL=C") ? "A???TXT.EXE" : c.shown;
            auto piped = zwtest::Run({"/usr/bin/env", locale, Binary(), "-i", img, "C:\\"});
            EXPECT_EQ(piped.status, 1) << piped.out;
            EXPECT_TRUE(Has(piped.out, "Scanning : C:\\" + shown + "\nFound strain of W95.MTX !\n")) << piped.out;
            EXPECT_FALSE(Has(piped.out, c.control)) << piped.out;
            // The same check on a terminal, where a control that got through would reorder the
            // name on screen.
            auto pty = zwtest::RunPty({"/usr/bin/env", locale, Binary(), "-i", img, "C:\\"});
            EXPECT_EQ(pty.status, 1) << pty.out;
            EXPECT_TRUE(Has(pty.out, "C:\\" + shown)) << pty.out;
            EXPECT_FALSE(Has(pty.out, c.control)) << pty.out;
        }
    }
}

}  // namespace
