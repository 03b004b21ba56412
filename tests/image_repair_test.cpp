// Repairs inside disk images: the real binary with -i ... /REPAIR over
// volumes built with mkfs.fat and mtools, checked with mtools and
// fsck.fat, and against the same repair of the same files on the host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/fat_builder.h"
#include "tests/support/fatimages.h"
#include "tests/support/imagemount.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using fatimg::Sha256;
using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// fsck.fat -n on a volume (a partition through a copy): clean means exit 0
// and nothing said but its version line and its summary line.
std::string FsckProblems(const fatimg::Vol& v, uint64_t bytes = 0) {
    std::string img = v.image;
    TempDir t;
    if (v.offset) {
        img = t / "part.img";
        fatimg::Sh("dd if=" + fatimg::Q(v.image) + " of=" + fatimg::Q(img) + " bs=512 skip=" +
                   std::to_string(v.offset / 512) + " count=" + std::to_string(bytes / 512) + " status=none");
    }
    std::string out;
    int rc = fatimg::Sh("fsck.fat -n " + fatimg::Q(img) + " 2>&1", &out);
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    if (rc == 0 && lines == 2 && out.rfind("fsck.fat ", 0) == 0) return "";
    return "fsck.fat exit " + std::to_string(rc) + ":\n" + out;
}

// The file names of a directory as mdir -a shows them (long names where
// there are), upper case.
std::set<std::string> Listed(const fatimg::Vol& v, const std::string& dir) {
    std::string out;
    fatimg::Sh("mdir -a -b -i " + fatimg::Q(v.Where()) + " " + fatimg::Q(dir), &out);
    std::set<std::string> names;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        std::string name = line.substr(line.rfind('/') + 1);
        if (!name.empty() && name != "." && name != "..") names.insert(Upper(name));
    }
    return names;
}

// The attribute letters mattrib shows for one file ("A", "ASHR" ...).
std::string Attrs(const fatimg::Vol& v, const std::string& dosPath) {
    std::string out;
    fatimg::Sh("mattrib -i " + fatimg::Q(v.Where()) + " " + fatimg::Q(dosPath), &out);
    std::string letters;
    for (char c : out.substr(0, out.find("::"))) {
        if (c != ' ') letters += c;
    }
    std::sort(letters.begin(), letters.end());
    return letters;
}

// One file of the tree the repair is run on.
struct Item {
    std::string name;  // as created; may be a long name
    Bytes bytes;
    uint8_t attr = FA_ARCH;
};

zwtest::Decryptor At(uint32_t start, uint8_t o1 = 0x35, uint8_t o2 = 0x2D, uint8_t o3 = 0x05) {
    zwtest::Decryptor d;
    d.start = start;
    d.ops[0] = o1;
    d.ops[1] = o2;
    d.ops[2] = o3;
    return d;
}

// Every form the repair meets: repairable hosts (decryptor at the start,
// the middle and the end of the window; every order of the three steps),
// unrepairable ones to quarantine (with and without a long name, and one
// whose quarantine name is taken by an earlier infected copy), components
// and the patched library, plain, read-only, hidden and system.
std::vector<Item> EveryForm() {
    std::vector<Item> items;
    struct H {
        const char* name;
        zwtest::Decryptor d;
    } hosts[] = {
        {"H0.EXE", At(0)},
        {"H500.EXE", At(500)},
        {"H947.EXE", At(947)},
        {"HSUBADD.EXE", At(200, 0x2D, 0x05, 0x35)},
        {"HADDXOR.EXE", At(300, 0x05, 0x35, 0x2D)},
        {"HXORXOR.EXE", At(400, 0x35, 0x35, 0x35)},
    };
    for (auto& h : hosts) items.push_back({h.name, zwtest::InfectedHost(h.d)});
    Bytes bad = zwtest::InfectedHost(At(100, 0x35, 0x90, 0x05));
    items.push_back({"BAD.EXE", bad});
    items.push_back({"Bad Long Name.exe", bad});
    items.push_back({"OLD.EXE", bad});
    items.push_back({"OLD.VXE", zwtest::InfectedHost(At(120, 0x35, 0x90, 0x05))});
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes clean = zwtest::BuildPe(prog);
    Bytes back = clean, drop = clean;
    zwtest::PlantSignature(back, prog, 0, 64);
    zwtest::PlantSignature(drop, prog, 1, 0);
    items.push_back({"CLEAN.EXE", clean});
    items.push_back({"HIDCLEAN.EXE", clean, FA_HIDDEN | FA_ARCH});
    items.push_back({"BACK.EXE", back});
    items.push_back({"Dropper Long.exe", drop});
    items.push_back({"BACKRO.EXE", back, FA_RDONLY | FA_ARCH});
    items.push_back({"BACKHS.EXE", back, FA_HIDDEN | FA_SYSTEM | FA_ARCH});
    items.push_back({"DROPRHS.EXE", drop, FA_RDONLY | FA_HIDDEN | FA_SYSTEM});
    Bytes lib = zwtest::BuildPe(zwtest::CleanProgram(0x1000, 0x400));
    zwtest::PlantTag(lib, 300);
    items.push_back({"SYSTEM/WSOCK32.DLL", lib});
    items.push_back({"ROLIB/WSOCK32.DLL", lib, FA_RDONLY | FA_ARCH});
    return items;
}

void PutAll(const fatimg::Vol& v, const std::vector<Item>& items) {
    for (auto& it : items) {
        ASSERT_TRUE(fatimg::Put(v, "::/T/" + it.name, it.bytes)) << it.name;
        std::string flags = std::string(it.attr & FA_RDONLY ? " +r" : "") + (it.attr & FA_HIDDEN ? " +h" : "") +
                            (it.attr & FA_SYSTEM ? " +s" : "") + (it.attr & FA_ARCH ? "" : " -a");
        if (!flags.empty()) { ASSERT_TRUE(fatimg::Mattrib(v, flags, "::/T/" + it.name)) << it.name; }
    }
}

// The same tree on the host, repaired there: the bytes each file must have.
struct HostRepair {
    TempDir t;
    zwtest::RunResult run;
    std::map<std::string, Bytes> files;  // upper-case relative path -> bytes
    std::map<std::string, int> attrs;    // and the attributes the drive shows
    explicit HostRepair(const std::vector<Item>& items) {
        for (auto& it : items) {
            zwtest::WriteFile(t / ("T/" + it.name), it.bytes);
            if (it.attr & (FA_HIDDEN | FA_SYSTEM)) zwtest::SetDosAttrib(t / ("T/" + it.name), it.attr);
            if (it.attr & FA_RDONLY) chmod((t / ("T/" + it.name)).c_str(), 0444);
        }
        run = zwtest::Run({Binary(), "T", "/REPAIR"}, false, t.path);
        std::string out;
        fatimg::Sh("cd " + fatimg::Q(t / "T") + " && find . -type f | sed 's|^./||'", &out);
        for (size_t at = 0; at < out.size();) {
            size_t nl = out.find('\n', at);
            std::string rel = out.substr(at, nl - at);
            at = nl == std::string::npos ? out.size() : nl + 1;
            if (rel.empty()) continue;
            Bytes b;
            zwtest::ReadFile(t / ("T/" + rel), &b);
            files[Upper(rel)] = b;
        }
    }
};

// The report of a run, with its drive's path prefix taken off, each file's
// verdict joined to its name, sorted: a volume's directory order is not
// the host's DOS-name order.
std::string Report(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        if (line.rfind("Scanning : ", 0) == 0 && line.size() > 11 + prefix.size() &&
            line.compare(11, prefix.size(), prefix) == 0)
            line = "Scanning : " + line.substr(11 + prefix.size());
        if (line.rfind("Found strain", 0) == 0 && !lines.empty())
            lines.back() += " / " + line;
        else
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string r;
    for (auto& l : lines) r += l + "\n";
    return r;
}

struct Layout {
    const char* what;
    int bits;
    unsigned kib;
    const char* extra;
};

// Not FAT12 with 4096-byte sectors: mtools and fsck.fat read such a volume
// differently from each other, so neither can check the other's work.
const Layout kLayouts[] = {
    {"FAT12", 12, 1440, ""},
    {"FAT16", 16, 16384, ""},
    {"FAT32", 32, 65536, ""},
    {"FAT16, 4096-byte sectors", 16, 65536, "-S 4096"},
    {"FAT32, 4096-byte sectors", 32, 300000, "-S 4096"},
    {"FAT16, 64 KiB clusters", 16, 300000, "-s 128"},
};

// Checks a repaired volume against the host's repair of the same tree.
void ExpectLikeHost(const fatimg::Vol& v, uint64_t bytes, const HostRepair& host, const zwtest::RunResult& r,
                    const std::string& drive) {
    EXPECT_EQ(r.status, host.run.status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Report(r.out, drive + "\\T\\"), Report(host.run.out, "T\\"));
    std::set<std::string> want, got = Listed(v, "::/T");
    for (auto& sub : {"SYSTEM", "ROLIB"})
        for (auto& n : Listed(v, std::string("::/T/") + sub)) got.insert(std::string(sub) + "/" + n);
    for (auto& [rel, b] : host.files) want.insert(rel);
    EXPECT_EQ(got, want) << "no long name may stay on a renamed file";
    for (auto& [rel, b] : host.files) {
        Bytes fat;
        EXPECT_TRUE(fatimg::Get(v, "::/T/" + rel, &fat)) << rel;
        EXPECT_TRUE(fat == b) << rel << ": " << fat.size() << " bytes, the host's repair " << b.size();
    }
    EXPECT_EQ(FsckProblems(v, bytes), "");
}

TEST(ImageRepair, EveryFormOnEveryLayoutIsRepairedAsOnTheHost) {
    std::vector<Item> items = EveryForm();
    HostRepair host(items);
    ASSERT_EQ(host.run.status, 1) << host.run.out;
    // What the host's repair must have done, so that parity means something.
    ASSERT_TRUE(host.files.count("BAD.VXE") && host.files.count("OLD.VXE") && host.files.count("OLD.VX0") &&
                !host.files.count("OLD.EXE"));
    ASSERT_FALSE(host.files.count("BACK.EXE"));
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.what);
        TempDir t;
        fatimg::Vol v{t / "v.img", 0};
        ASSERT_TRUE(fatimg::MakeVolume(v.image, l.bits, l.kib, "REPAIR", l.extra));
        PutAll(v, items);
        auto r = zwtest::Run({Binary(), "-i", v.image, "C:\\", "/REPAIR"});
        ExpectLikeHost(v, 0, host, r, "C:");
        // Changed files carry ARCHIVE and nothing else the repair cleared.
        EXPECT_EQ(Attrs(v, "::/T/BAD.VXE"), "A");
        EXPECT_EQ(Attrs(v, "::/T/H0.EXE"), "A");
        EXPECT_EQ(Attrs(v, "::/T/HIDCLEAN.EXE"), "AH");
        if (host.files.count("ROLIB/WSOCK32.DLL")) { EXPECT_EQ(Attrs(v, "::/T/ROLIB/WSOCK32.DLL"), "AR"); }
        // A second run finds nothing left to change and changes nothing.
        std::string before = Sha256(v.image);
        zwtest::Run({Binary(), "-i", v.image, "C:\\", "/REPAIR"});
        EXPECT_EQ(Sha256(v.image), before);
    }
}

TEST(ImageRepair, ALogicalDriveOfAPartitionedDisk) {
    std::vector<Item> items = EveryForm();
    HostRepair host(items);
    TempDir t;
    std::vector<fatimg::Part> parts = fatimg::MakeDisk(t / "disk.img");
    ASSERT_FALSE(parts.empty());
    for (const fatimg::Part& p : parts) {
        if (p.number < 5) continue;
        SCOPED_TRACE(p.letter);
        fatimg::Vol v{t / "disk.img", p.offset};
        PutAll(v, items);
        std::string drive = std::string(1, p.letter) + ":";
        auto r = zwtest::Run({Binary(), "-i", v.image, drive + "\\", "/REPAIR"});
        ExpectLikeHost(v, p.bytes, host, r, drive);
    }
    for (const fatimg::Part& p : parts) EXPECT_EQ(FsckProblems({t / "disk.img", p.offset}, p.bytes), "") << p.letter;
}

// One bad drive, not a bad disk: C: of a disk whose second partition fails
// the boot-sector checks is scanned and repaired as ever, and D: either
// fails its open or, with 64 KiB clusters (Windows NT's FAT16 over 2 GB),
// is repaired like any other.
TEST(ImageRepair, AHealthyCBesideABadD) {
    std::vector<Item> items = EveryForm();
    HostRepair host(items);
    // An NTFS boot sector: a jump, the NTFS name, 8 sectors per cluster,
    // no reserved sectors, the signature.
    Bytes ntfs(512, 0);
    const uint8_t head[] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' ', 0x00, 0x02, 0x08};
    std::copy(head, head + sizeof head, ntfs.begin());
    ntfs[21] = 0xF8;
    ntfs[510] = 0x55;
    ntfs[511] = 0xAA;
    struct Case {
        const char* what;
        const char* format;  // mkfs.fat options for D:, "" for none
        Bytes boot;          // then written over D:'s boot sector, when not empty
        size_t at;           // where in it
        bool readable;
    } cases[] = {
        {"no 55 AA: never formatted", "", {}, 0, false},
        {"an NTFS boot sector under type 06", "", ntfs, 0, false},
        {"clusters of 128 KiB", "-F 16 -s 16", {0x00, 0x10, 32}, 11, false},
        {"clusters of 64 KiB", "-F 16 -s 128", {}, 0, true},
    };
    const uint64_t cStart = 2048, cSectors = 32768, dStart = cStart + cSectors, dSectors = 600000;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        std::string img = t / "disk.img";
        ASSERT_EQ(
            fatimg::Sh("truncate -s " + std::to_string((dStart + dSectors) * 512) + " " + fatimg::Q(img) +
                       " && printf 'label: dos\\nunit: sectors\\n\\nstart=" + std::to_string(cStart) +
                       ", size=" + std::to_string(cSectors) + ", type=6, bootable\\nstart=" + std::to_string(dStart) +
                       ", size=" + std::to_string(dSectors) + ", type=6\\n' | sfdisk --no-reread --no-tell-kernel -q " +
                       fatimg::Q(img) + " && mkfs.fat --invariant -F 16 -n HEALTHY --offset=2048 -h 2048 " +
                       fatimg::Q(img) + " " + std::to_string(cSectors / 2)),
            0);
        if (*c.format) {
            ASSERT_EQ(fatimg::Sh("mkfs.fat --invariant " + std::string(c.format) +
                                 " -n DRIVED --offset=" + std::to_string(dStart) + " -h " + std::to_string(dStart) +
                                 " " + fatimg::Q(img) + " " + std::to_string(dSectors / 2)),
                      0);
        }
        fatimg::Vol cv{img, cStart * 512}, dv{img, dStart * 512};
        PutAll(cv, items);
        if (c.readable) PutAll(dv, items);
        if (!c.boot.empty()) fatimg::Patch(img, dv.offset + c.at, c.boot);

        auto r = zwtest::Run({Binary(), "-i", img, "C:\\", "/REPAIR"});
        ExpectLikeHost(cv, cSectors * 512, host, r, "C:");
        auto d = zwtest::Run({Binary(), "-i", img, "D:\\", "/REPAIR"});
        if (c.readable) {
            ExpectLikeHost(dv, dSectors * 512, host, d, "D:");
        } else {
            EXPECT_EQ(d.status, 2) << d.out << d.err;
            EXPECT_TRUE(Has(d.out, "\nError opening D:\\\n")) << d.out;
            EXPECT_TRUE(Has(d.out, "\n0 files scanned.\n")) << d.out;
        }
        EXPECT_EQ(FsckProblems(cv, cSectors * 512), "");
    }
}

// ---- the cut itself, at the drive ----------------------------------------

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// Set-length and delete where the FAT is most easily got wrong: a FAT12
// entry across two sectors, a cut within the last cluster, a cut to
// nothing, a file of one cluster. On a 1.44 MB floppy clusters are 512
// bytes and the data of a file copied onto an empty volume starts at
// cluster 2, so a filler of 339 clusters puts the next file at 341.
TEST(ImageRepair, CutsAndDeletesLeaveACleanVolume) {
    struct Case {
        const char* what;
        int bits;
        size_t size;  // of the file
        long cutTo;   // -1: delete it
    } cases[] = {
        {"the new end of chain straddles two FAT sectors", 12, 3 * 512, 100},
        {"a cut within the last cluster frees nothing", 12, 3 * 512, 3 * 512 - 300},
        {"a cut to nothing frees the whole chain", 12, 3 * 512, 0},
        {"a file of exactly one cluster is deleted", 12, 512, -1},
        {"FAT16: a cut of several clusters", 16, 20000, 5000},
        {"FAT32: a cut of several clusters", 32, 20000, 4097},
        {"FAT32: a delete", 32, 9000, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        fatimg::Vol v{t / "v.img", 0};
        ASSERT_TRUE(fatimg::MakeVolume(v.image, c.bits, c.bits == 32 ? 65536 : c.bits == 16 ? 16384 : 1440));
        if (c.bits == 12) { ASSERT_TRUE(fatimg::Put(v, "::/FILLER.BIN", Pattern(339 * 512, 1))); }
        Bytes data = Pattern(c.size, 2);
        ASSERT_TRUE(fatimg::Put(v, "::/F.BIN", data));
        ASSERT_TRUE(fatimg::Put(v, "::/AFTER.BIN", Pattern(700, 3)));
        std::string why;
        ASSERT_EQ(image_mount(v.image.c_str(), true, &why), 0) << why;
        if (c.cutTo < 0) {
            EXPECT_EQ(dos_unlink("C:\\F.BIN"), 0);
        } else {
            int h = dos_open_rw("C:\\F.BIN");
            ASSERT_GE(h, 5);
            EXPECT_EQ(dos_chsize(h, static_cast<int32_t>(c.cutTo)), 0);
            EXPECT_EQ(dos_chsize(h, static_cast<int32_t>(c.size)), -1) << "never grows";
            EXPECT_EQ(dos_close(h), 0);
        }
        image_unmount();
        EXPECT_EQ(FsckProblems(v), "");
        Bytes got;
        if (c.cutTo < 0) {
            EXPECT_FALSE(fatimg::Get(v, "::/F.BIN", &got));
        } else {
            ASSERT_TRUE(fatimg::Get(v, "::/F.BIN", &got));
            EXPECT_TRUE(got == Bytes(data.begin(), data.begin() + c.cutTo));
        }
        ASSERT_TRUE(fatimg::Get(v, "::/AFTER.BIN", &got));
        EXPECT_TRUE(got == Pattern(700, 3));
    }
}

// The FAT12 entry of cluster 341 lies across FAT sectors 0 and 1. A cut
// that ends the chain there writes both halves, and the drive reads the
// entry again from both: a half kept from before the write would lead the
// delete that follows, in the same mount, into another file's clusters.
TEST(ImageRepair, AFat12EntryAcrossTwoSectorsReadsBackAsWritten) {
    TempDir t;
    fatimg::Vol v{t / "v.img", 0};
    ASSERT_TRUE(fatimg::MakeVolume(v.image, 12, 1440));
    ASSERT_TRUE(fatimg::Put(v, "::/FILLER.BIN", Pattern(339 * 512, 1)));
    const Bytes data = Pattern(4 * 512, 2);  // clusters 341 to 344
    ASSERT_TRUE(fatimg::Put(v, "::/F.BIN", data));
    const Bytes other = Pattern(40 * 512, 3);  // 345 to 384
    ASSERT_TRUE(fatimg::Put(v, "::/G.BIN", other));
    ASSERT_EQ(fatimg::ReadAt(v.image, 512 + 511, 2), (Bytes{0x6F, 0x15})) << "341 -> 342 across the sectors";
    const Bytes head(data.begin(), data.begin() + 300);
    std::string why;
    ASSERT_EQ(image_mount(v.image.c_str(), true, &why), 0) << why;
    ASSERT_EQ(zwtest::DosContent("C:\\F.BIN"), data);  // both sectors held now
    int h = dos_open_rw("C:\\F.BIN");
    ASSERT_GE(h, 5);
    EXPECT_EQ(dos_chsize(h, 300), 0);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(zwtest::DosContent("C:\\F.BIN"), head);
    EXPECT_EQ(dos_unlink("C:\\F.BIN"), 0);
    image_unmount();
    EXPECT_EQ(fatimg::ReadAt(v.image, 512 + 511, 2), (Bytes{0x0F, 0x00})) << "341 is free";
    EXPECT_EQ(FsckProblems(v), "");
    Bytes got;
    ASSERT_TRUE(fatimg::Get(v, "::/G.BIN", &got));
    EXPECT_TRUE(got == other);
}

TEST(ImageRepair, RenameKeepsTheEntryAndRefusesATakenName) {
    TempDir t;
    fatimg::Vol v{t / "v.img", 0};
    ASSERT_TRUE(fatimg::MakeVolume(v.image, 16, 16384));
    ASSERT_TRUE(fatimg::Put(v, "::/a long name that spans three entries.exe", Pattern(3000, 1)));
    ASSERT_TRUE(fatimg::Put(v, "::/Taken Name.vxe", Pattern(10, 2)));
    ASSERT_TRUE(fatimg::Put(v, "::/PLAIN.EXE", Pattern(10, 3)));
    ASSERT_TRUE(fatimg::Mattrib(v, "+h -a", "::/PLAIN.EXE"));
    std::string why;
    ASSERT_EQ(image_mount(v.image.c_str(), true, &why), 0) << why;
    // A long name, in any case, is a name taken.
    EXPECT_EQ(dos_rename("C:\\PLAIN.EXE", "C:\\TAKEN NAME.VXE"), -1);
    EXPECT_EQ(dos_rename("C:\\PLAIN.EXE", "C:\\TAKENN~1.VXE"), -1);
    EXPECT_EQ(dos_rename("C:\\ALONGN~1.EXE", "C:\\ALONGN~1.VXE"), 0);
    EXPECT_EQ(dos_rename("C:\\PLAIN.EXE", "C:\\PLAIN.VXE"), 0);
    image_unmount();
    EXPECT_EQ(FsckProblems(v), "");
    EXPECT_EQ(Listed(v, "::/"), (std::set<std::string>{"ALONGN~1.VXE", "PLAIN.VXE", "TAKEN NAME.VXE"}));
    EXPECT_EQ(Attrs(v, "::/PLAIN.VXE"), "H") << "a rename sets no ARCHIVE";
    Bytes got;
    ASSERT_TRUE(fatimg::Get(v, "::/ALONGN~1.VXE", &got));
    EXPECT_TRUE(got == Pattern(3000, 1));
}

// Quarantine renames never take another file, on the host and on a volume
// alike: a taken name passes on to the next of the series, and a file that
// already bears a quarantine name is scanned as itself.
TEST(ImageRepair, QuarantineRenamesTakeNoOtherFile) {
    const Bytes a = zwtest::InfectedHost(At(100, 0x35, 0x90, 0x05));
    const Bytes b = zwtest::InfectedHost(At(120, 0x35, 0x90, 0x05));
    struct Case {
        const char* what;
        std::vector<Item> before;  // in directory order, which is also name order
        std::vector<std::string> lines;
        std::map<std::string, Bytes> after;
    } cases[] = {
        {"two programs with one quarantine name",
         {{"DUP.AXE", a}, {"DUP.EXE", b}},
         {"DUP.AXE\nFound strain of W95.MTX !   Renamed to DUP.VXE\n",
          "DUP.EXE\nFound strain of W95.MTX !   Renamed to DUP.VX0\n"},
         {{"DUP.VXE", a}, {"DUP.VX0", b}}},
        {"an infected file bears the quarantine name",
         {{"ZAP.EXE", a}, {"ZAP.VXE", b}},
         {"ZAP.EXE\nFound strain of W95.MTX !   Renamed to ZAP.VX0\n",
          "ZAP.VXE\nFound strain of W95.MTX !   Already quarantined\n"},
         {{"ZAP.VX0", a}, {"ZAP.VXE", b}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostRepair host(c.before);
        TempDir t;
        fatimg::Vol v{t / "v.img", 0};
        ASSERT_TRUE(fatimg::MakeVolume(v.image, 16, 16384));
        PutAll(v, c.before);
        auto r = zwtest::Run({Binary(), "-i", v.image, "C:\\T", "/REPAIR"});
        for (const auto* run : {&host.run, &r}) {
            EXPECT_EQ(run->status, 1) << run->out << run->err;
            for (auto& l : c.lines) EXPECT_TRUE(Has(run->out, "\\T\\" + l) || Has(run->out, "T\\" + l)) << run->out;
            EXPECT_TRUE(Has(run->out, "\n2 files scanned.\n2 files were found infected.\n")) << run->out;
        }
        std::map<std::string, Bytes> fat;
        for (auto& n : Listed(v, "::/T")) EXPECT_TRUE(fatimg::Get(v, "::/T/" + n, &fat[n])) << n;
        EXPECT_EQ(host.files, c.after);
        EXPECT_EQ(fat, c.after);
        EXPECT_EQ(FsckProblems(v), "");
    }
}

// A hostile disk places a long name whose checksum is that of the
// quarantine name just before a program's entry: once renamed in place, the
// program would show again under its old long name. The rename frees every
// long-name entry just before the 8.3 entry, so no reader finds one.
TEST(ImageRepair, ARenameBringsBackNoOldLongName) {
    const Bytes bad = zwtest::InfectedHost(At(100, 0x35, 0x90, 0x05));
    zwtest::FatVolume fv;
    fv.type = zwtest::FAT16;
    fv.sectors = 16384;
    // Built as PINBALL.VXE with its long name, then its 8.3 name made PINBALL.EXE.
    fv.root = {zwtest::FatFile("CLEAN.TXT", Bytes(10, 1)),
               zwtest::Named(zwtest::FatFile("PINBALL.VXE", bad), "pinball.exe")};
    Bytes image = zwtest::BuildFat(fv);
    const std::string vxe = zwtest::FatShortName("PINBALL.VXE"), exe = zwtest::FatShortName("PINBALL.EXE");
    size_t at = 0;
    for (size_t i = 0; i + 32 <= image.size() && !at; i += 32)
        if (std::memcmp(&image[i], vxe.data(), 11) == 0 && image[i + 11] != 0x0F) at = i;
    ASSERT_NE(at, 0u);
    std::memcpy(&image[at], exe.data(), 11);
    TempDir t;
    fatimg::Vol v{t / "v.img", 0};
    zwtest::WriteFile(v.image, image);
    ASSERT_EQ(Listed(v, "::/"), (std::set<std::string>{"CLEAN.TXT", "PINBALL.EXE"})) << "the long name is no one's yet";

    auto r = zwtest::Run({Binary(), "-i", v.image, "C:\\", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Scanning : C:\\PINBALL.EXE\nFound strain of W95.MTX !   Renamed to PINBALL.VXE\n"))
        << r.out;
    EXPECT_EQ(Listed(v, "::/"), (std::set<std::string>{"CLEAN.TXT", "PINBALL.VXE"}));
    EXPECT_EQ(FsckProblems(v), "");
    Bytes got;
    ASSERT_TRUE(fatimg::Get(v, "::/PINBALL.VXE", &got));
    EXPECT_TRUE(got == bad);
    std::string why;
    ASSERT_EQ(image_mount(v.image.c_str(), false, &why), 0) << why;
    char longName[260];
    EXPECT_EQ(dos_longname("C:\\PINBALL.VXE", longName, sizeof longName), -1) << longName;
    image_unmount();
}

// A long name is a name taken, though no 8.3 name shows it: the rename
// passes on to the next of the series, and the file bearing it stays.
TEST(ImageRepair, ALongNameHoldingTheQuarantineNameIsPassedOver) {
    const Bytes bad = zwtest::InfectedHost(At(100, 0x35, 0x90, 0x05));
    zwtest::FatVolume fv;
    fv.type = zwtest::FAT16;
    fv.sectors = 16384;
    fv.root = {zwtest::FatFile("PINBALL.EXE", bad),
               zwtest::Named(zwtest::FatFile("OTHER.TXT", Bytes(10, 7)), "pinball.vxe")};
    TempDir t;
    fatimg::Vol v{t / "v.img", 0};
    zwtest::WriteFile(v.image, zwtest::BuildFat(fv));
    auto r = zwtest::Run({Binary(), "-i", v.image, "C:\\", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Scanning : C:\\PINBALL.EXE\nFound strain of W95.MTX !   Renamed to PINBALL.VX0\n"))
        << r.out;
    EXPECT_EQ(Listed(v, "::/"), (std::set<std::string>{"PINBALL.VX0", "PINBALL.VXE"}));
    Bytes got;
    EXPECT_TRUE(fatimg::Get(v, "::/PINBALL.VX0", &got) && got == bad);
    EXPECT_TRUE(fatimg::Get(v, "::/OTHER.TXT", &got) && got == Bytes(10, 7));
    EXPECT_EQ(FsckProblems(v), "");
}

// ---- stops at every write ------------------------------------------------

// One plan of changes: the tree before, and what each file may be after a
// stop and fsck.fat -a: a set of allowed contents per name (empty: gone).
struct Plan {
    const char* what;
    std::vector<Item> items;
    // name -> the contents it may have afterwards; an empty Bytes is "absent"
    std::map<std::string, std::vector<Bytes>> allowed;
    // names one of which must hold this content (the file that moves)
    std::vector<std::pair<std::vector<std::string>, Bytes>> kept;
};

// What a repair of host may leave when stopped: the original, then as the
// logic writes it the section header (the lower of the two changed
// stretches), the patch (the higher), then the cut: the repaired file. The two
// halfway states are the logic's own, as on any drive; the drive adds none.
std::vector<Bytes> RepairStates(const Bytes& host, const Bytes& repaired) {
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i = 0; i < repaired.size(); ++i) {
        if (repaired[i] == host[i]) continue;
        if (runs.empty() || i > runs.back().second + 8)
            runs.push_back({i, i + 1});
        else
            runs.back().second = i + 1;
    }
    std::vector<Bytes> states{host};
    Bytes b = host;
    for (const auto& run : runs) {
        std::copy(repaired.begin() + run.first, repaired.begin() + run.second, b.begin() + run.first);
        states.push_back(b);
    }
    states.push_back(repaired);
    return states;
}

std::vector<Plan> Plans() {
    std::vector<Plan> plans;
    zwtest::Decryptor d = At(300);
    Bytes host = zwtest::InfectedHost(d);
    Bytes repaired = zwtest::RepairedHost(host, zwtest::InfectedImage(), d);
    Bytes bad = zwtest::InfectedHost(At(100, 0x35, 0x90, 0x05));
    Bytes bad2 = zwtest::InfectedHost(At(120, 0x35, 0x90, 0x05));
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes back = zwtest::BuildPe(prog);
    zwtest::PlantSignature(back, prog, 0, 64);
    Bytes clean = zwtest::BuildPe(zwtest::CleanProgram());
    const Bytes gone;
    plans.push_back({"repair",
                     {{"HOST.EXE", host}, {"CLEAN.EXE", clean}},
                     {{"HOST.EXE", RepairStates(host, repaired)}, {"CLEAN.EXE", {clean}}},
                     {}});
    plans.push_back({"quarantine with a long name",
                     {{"Long Bad Name.exe", bad}, {"CLEAN.EXE", clean}},
                     {{"CLEAN.EXE", {clean}}},
                     {{{"LONG BAD NAME.EXE", "LONGBA~1.EXE", "LONGBA~1.VXE"}, bad}}});
    plans.push_back({"a rename beside a quarantined copy",
                     {{"Old Game.exe", bad}, {"OLDGAM~1.VXE", bad2}},
                     {{"OLDGAM~1.VXE", {bad2}}},
                     {{{"OLD GAME.EXE", "OLDGAM~1.EXE", "OLDGAM~1.VX0"}, bad}}});
    plans.push_back({"delete of a component with a long name",
                     {{"Back Door Program.exe", back}, {"CLEAN.EXE", clean}},
                     {{"BACK DOOR PROGRAM.EXE", {back, gone}}, {"BACKDO~1.EXE", {back, gone}}, {"CLEAN.EXE", {clean}}},
                     {}});
    return plans;
}

// What a stopped run left, after fsck.fat -a on a copy: every file in an
// allowed state, the volume clean; "" when so.
std::string CheckStopped(const std::string& img, const Plan& p) {
    TempDir t;
    std::string copy = t / "copy.img";
    fatimg::Sh("cp " + fatimg::Q(img) + " " + fatimg::Q(copy));
    fatimg::Sh("fsck.fat -a " + fatimg::Q(copy) + " >/dev/null 2>&1");
    fatimg::Vol v{copy, 0};
    std::string problems = FsckProblems(v);
    std::set<std::string> names = Listed(v, "::/");
    for (auto& [name, states] : p.allowed) {
        Bytes b;
        bool present = names.count(name) > 0;
        if (present && !fatimg::Get(v, "::/" + name, &b)) problems += name + ": listed but unreadable\n";
        bool ok = false;
        for (auto& s : states) ok = ok || (s.empty() ? !present : present && b == s);
        if (!ok) problems += name + (present ? ": unexpected content\n" : ": gone\n");
    }
    for (auto& [where, content] : p.kept) {
        int holders = 0;
        for (auto& n : where) {
            Bytes b;
            if (names.count(n) && fatimg::Get(v, "::/" + n, &b) && b == content) ++holders;
        }
        if (holders != 1) problems += "the moving file is held by " + std::to_string(holders) + " names\n";
    }
    std::string all;
    for (auto& n : names) all += n + " ";
    return problems.empty() ? "" : problems + "names: " + all;
}

TEST(ImageRepair, AKillAfterAnyWriteLeavesTheOldFileOrTheNewOne) {
    for (int bits : {12, 16, 32}) {
        for (const Plan& p : Plans()) {
            SCOPED_TRACE(std::to_string(bits) + ": " + p.what);
            TempDir t;
            std::string fresh = t / "fresh.img";
            ASSERT_TRUE(fatimg::MakeVolume(fresh, bits, bits == 32 ? 65536 : bits == 16 ? 16384 : 1440));
            fatimg::Vol v{fresh, 0};
            for (auto& it : p.items) ASSERT_TRUE(fatimg::Put(v, "::/" + it.name, it.bytes));
            int k = 1;
            for (; k < 100; ++k) {
                std::string img = t / "run.img";
                fatimg::Sh("cp " + fatimg::Q(fresh) + " " + fatimg::Q(img));
                setenv("ZW_IMAGE_KILL_AFTER", std::to_string(k).c_str(), 1);
                auto r = zwtest::Run({zwtest::TestBinary(), "-i", img, "C:\\", "/REPAIR"});
                unsetenv("ZW_IMAGE_KILL_AFTER");
                EXPECT_EQ(CheckStopped(img, p), "") << "killed after write " << k;
                if (r.status != 128 + 9) {
                    // The whole plan ran: the last state is the new one, clean as it is.
                    EXPECT_EQ(r.status, 1) << r.out << r.err;
                    EXPECT_EQ(FsckProblems({img, 0}), "");
                    break;
                }
            }
            EXPECT_GT(k, 2) << "the plan made writes";
            EXPECT_LT(k, 100);
        }
    }
}

// A disk that fails a write, and every write after it: the change stops
// there, and what is on the disk is what a stop there leaves.
TEST(ImageRepair, AFailedWriteStopsTheChangeWhereAStopWould) {
    zwtest::Decryptor d = At(300);
    Bytes host = zwtest::InfectedHost(d);
    Bytes repaired = zwtest::RepairedHost(host, zwtest::InfectedImage(), d);
    Plan p{"repair at the drive", {{"HOST.EXE", host}}, {{"HOST.EXE", RepairStates(host, repaired)}}, {}};
    for (int bits : {12, 32}) {
        for (int n = 1; n < 40; ++n) {
            SCOPED_TRACE(std::to_string(bits) + ": write " + std::to_string(n));
            TempDir t;
            fatimg::Vol v{t / "v.img", 0};
            ASSERT_TRUE(fatimg::MakeVolume(v.image, bits, bits == 32 ? 65536 : 1440));
            ASSERT_TRUE(fatimg::Put(v, "::/HOST.EXE", host));
            std::string why;
            ASSERT_EQ(image_mount(v.image.c_str(), true, &why), 0) << why;
            dos_calls_reset();
            dos_fault(SVC_IMAGE_WRITE, n, true);
            // The repair's own sequence: the header, the patch (the changed
            // stretches from the first on), the cut.
            size_t cut = repaired.size();
            std::vector<Bytes> states = RepairStates(host, repaired);
            int h = dos_open_rw("C:\\HOST.EXE");
            bool ok = h >= 5;
            for (size_t s = 1; ok && s + 1 < states.size(); ++s) {
                size_t at = 0, end = cut;
                while (states[s][at] == states[s - 1][at]) ++at;
                while (states[s][end - 1] == states[s - 1][end - 1]) --end;
                ok = dos_lseek(h, static_cast<int32_t>(at), DOS_SEEK_SET) >= 0 &&
                     dos_write(h, states[s].data() + at, static_cast<uint32_t>(end - at)) ==
                         static_cast<int32_t>(end - at) &&
                     dos_commit(h) == 0;
            }
            ok = ok && dos_chsize(h, static_cast<int32_t>(cut)) == 0 && dos_commit(h) == 0;
            if (h >= 5) dos_close(h);
            image_unmount();
            long writes = dos_calls(SVC_IMAGE_WRITE);
            dos_fault_clear();
            EXPECT_EQ(CheckStopped(v.image, p), "");
            if (writes < n) {
                EXPECT_TRUE(ok) << "no write failed";
                break;
            }
        }
    }
}

// ---- refusals ------------------------------------------------------------

struct Volume16 {
    TempDir t;
    fatimg::Vol v;
    Bytes host = zwtest::InfectedHost(At(300));
    int bits;
    uint64_t fat0 = 0, fat1 = 0;  // byte offsets of the two FATs
    uint64_t data = 0;            // and of cluster 2
    uint32_t clusterBytes = 0;
    explicit Volume16(int fatBits = 16) : v{t / "v.img", 0}, bits(fatBits) {
        EXPECT_TRUE(fatimg::MakeVolume(v.image, bits, bits == 32 ? 65536 : 16384));
        EXPECT_TRUE(fatimg::Put(v, "::/WINDOWS/CALC.EXE", host));
        Bytes bs = fatimg::ReadAt(v.image, 0, 64);
        uint32_t bps = bs[11] | bs[12] << 8, rsvd = bs[14] | bs[15] << 8, roots = bs[17] | bs[18] << 8;
        uint32_t fatSz = bits == 32 ? zwtest::Get32(bs, 36) : static_cast<uint32_t>(bs[22] | bs[23] << 8);
        fat0 = static_cast<uint64_t>(rsvd) * bps;
        fat1 = fat0 + static_cast<uint64_t>(fatSz) * bps;
        data = fat1 + static_cast<uint64_t>(fatSz) * bps + roots * 32ull;
        clusterBytes = bps * bs[13];
    }
    uint64_t ClusterOff(uint32_t c) const { return data + static_cast<uint64_t>(c - 2) * clusterBytes; }
    // The clusters of a file, in chain order, as mshowfat gives them ("<5-7> <12>").
    std::vector<uint32_t> Clusters(const std::string& dosPath) const {
        std::string out;
        fatimg::Sh("mshowfat -i " + fatimg::Q(v.image) + " " + fatimg::Q(dosPath), &out);
        std::vector<uint32_t> cs;
        for (size_t lt = out.find('<'); lt != std::string::npos; lt = out.find('<', lt + 1)) {
            size_t gt = out.find('>', lt), dash = out.find('-', lt);
            uint32_t a = static_cast<uint32_t>(std::stoul(out.substr(lt + 1)));
            uint32_t b = dash < gt ? static_cast<uint32_t>(std::stoul(out.substr(dash + 1))) : a;
            for (uint32_t c = a; c <= b; ++c) cs.push_back(c);
        }
        EXPECT_FALSE(cs.empty()) << dosPath << ": " << out;
        return cs;
    }
    // Sets FAT entry n in both copies.
    void SetFat(uint32_t n, uint32_t value) const {
        for (uint64_t fat : {fat0, fat1}) {
            if (bits == 12) {
                Bytes w = fatimg::ReadAt(v.image, fat + n + n / 2, 2);
                uint32_t word = w[0] | w[1] << 8;
                word = n & 1 ? (word & 0x000F) | value << 4 : (word & 0xF000) | value;
                fatimg::Patch(v.image, fat + n + n / 2, {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)});
            } else {
                Bytes b(static_cast<size_t>(bits / 8));
                for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
                fatimg::Patch(v.image, fat + n * static_cast<uint64_t>(bits / 8), b);
            }
        }
    }
};

// Another file, OTHER.BIN, whose chain runs on into CALC.EXE's at its k-th
// cluster: freeing CALC.EXE's clusters would free OTHER.BIN's too.
void RunInto(Volume16& w, size_t k) {
    ASSERT_TRUE(fatimg::Put(w.v, "::/OTHER.BIN", Pattern(5000, 3)));
    w.SetFat(w.Clusters("::/OTHER.BIN").back(), w.Clusters("::/WINDOWS/CALC.EXE").at(k));
}

TEST(ImageRepair, WhatIsRefusedLeavesTheImageAsItWas) {
    const std::string check = "; check it first (fsck.fat -a, or ScanDisk)";
    const std::string crossLinked = "C: not changed: it holds cross-linked files (a cluster in two chains)" + check;
    struct Case {
        const char* what;
        int bits;
        void (*damage)(Volume16& w);
        std::string line;  // the one line on stderr, after "zapworm: "
    } cases[] = {
        {"FAT16 clean-shutdown bit clear", 16,
         [](Volume16& w) {
             fatimg::Patch(w.v.image, w.fat0 + 3, {0x7F});
             fatimg::Patch(w.v.image, w.fat1 + 3, {0x7F});
         },
         "C: not changed: the volume is marked as not cleanly shut down" + check},
        {"FAT32 hard-error bit clear", 32,
         [](Volume16& w) {
             fatimg::Patch(w.v.image, w.fat0 + 7, {0x0B});
             fatimg::Patch(w.v.image, w.fat1 + 7, {0x0B});
         },
         "C: not changed: the volume is marked as having had disk errors" + check},
        {"the boot sector's dirty byte", 16, [](Volume16& w) { fatimg::Patch(w.v.image, 37, {0x01}); },
         "C: not changed: the volume is marked as not cleanly shut down" + check},
        {"FAT copies that differ", 16,
         [](Volume16& w) {
             fatimg::Patch(w.v.image, w.fat1 + 2 * 300, {0x07, 0x00});
         },
         "C: not changed: its FAT copies differ" + check},
        {"FAT32 without mirroring", 32,
         [](Volume16& w) {
             fatimg::Patch(w.v.image, 40, {0x80, 0x00});
         },
         "C: not changed: its FATs are not mirrored (FAT32 ExtFlags: only FAT 0 is in use), which this tool does "
         "not write"},
        // The volume is not marked: only the FAT and the entries show it.
        {"FAT16, a chain that runs into the program's", 16, [](Volume16& w) { RunInto(w, 1); }, crossLinked},
        {"FAT12, a chain that runs into the program's", 12, [](Volume16& w) { RunInto(w, 2); }, crossLinked},
        {"FAT32, a chain that runs into the program's", 32, [](Volume16& w) { RunInto(w, 1); }, crossLinked},
        {"a chain that runs into the program's first cluster", 16, [](Volume16& w) { RunInto(w, 0); }, crossLinked},
        {"another entry that names the program's first cluster", 16,
         [](Volume16& w) {
             ASSERT_TRUE(fatimg::Put(w.v, "::/OTHER.BIN", Bytes(w.host.size(), 3)));
             uint64_t root = w.fat1 + (w.fat1 - w.fat0);
             Bytes dir = fatimg::ReadAt(w.v.image, root, 4096);
             size_t at = 0;
             while (at + 32 <= dir.size() && std::memcmp(&dir[at], "OTHER   BIN", 11) != 0) at += 32;
             ASSERT_LT(at + 32, dir.size());
             uint32_t first = w.Clusters("::/WINDOWS/CALC.EXE").front();
             fatimg::Patch(w.v.image, root + at + 26, {static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8)});
         },
         crossLinked},
        {"a directory elsewhere whose chain breaks before its end", 16,
         [](Volume16& w) {
             // GAMES's one cluster filled with deleted entries: its listing
             // goes on into a next cluster, which its chain calls free.
             ASSERT_TRUE(fatimg::Put(w.v, "::/GAMES/X.BIN", Bytes(100, 1)));
             uint32_t games = w.Clusters("::/GAMES").front();
             Bytes dir = fatimg::ReadAt(w.v.image, w.ClusterOff(games), w.clusterBytes);
             for (size_t at = 0; at < dir.size(); at += 32)
                 if (dir[at] == 0) dir[at] = 0xE5;
             fatimg::Patch(w.v.image, w.ClusterOff(games), dir);
             w.SetFat(games, 0);
         },
         "C: not changed: the cluster chain of a directory holds a free, bad or reserved cluster" + check},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume16 w(c.bits);
        c.damage(w);
        std::string before = Sha256(w.v.image);
        auto r = zwtest::Run({Binary(), "-i", w.v.image, "C:\\", "/REPAIR"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "zapworm: " + c.line + "\n");
        EXPECT_TRUE(Has(r.out, "Found strain of W95.MTX !\nUnable to open file..")) << r.out;
        EXPECT_EQ(Sha256(w.v.image), before);
    }
}

// More directories wait to be read than the check keeps in its list: those
// past its room are found again in its cluster map, and a cross-link in
// the last of them still refuses the repair; without it the repair runs.
TEST(ImageRepair, TheCrossLinkCheckReadsEveryDirectoryOfAWideTree) {
    std::vector<zwtest::FatNode> dirs;
    for (int i = 0; i < 4200; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "D%04d", i);
        dirs.push_back(zwtest::FatDir(name, {}));
    }
    dirs.back().children.push_back(zwtest::FatFile("X.BIN", Bytes(100, 1)));
    zwtest::FatVolume fv;
    fv.type = zwtest::FAT16;
    fv.sectors = 16384;
    fv.root = {zwtest::FatFile("HOST.EXE", zwtest::InfectedHost(At(0))), zwtest::FatDir("WIDE", dirs)};
    const Bytes clean = zwtest::BuildFat(fv);
    // X.BIN's entry, the only one named so, made to name HOST.EXE's first cluster.
    Bytes linked = clean;
    const std::string host11 = zwtest::FatShortName("HOST.EXE"), x11 = zwtest::FatShortName("X.BIN");
    size_t host = 0, x = 0;
    for (size_t at = 0; at + 32 <= linked.size(); at += 32) {
        if (std::memcmp(&linked[at], host11.data(), 11) == 0) host = at;
        if (std::memcmp(&linked[at], x11.data(), 11) == 0) x = at;
    }
    ASSERT_TRUE(host && x);
    linked[x + 26] = linked[host + 26];
    linked[x + 27] = linked[host + 27];
    TempDir t;
    struct Case {
        const char* what;
        const Bytes* image;
        const char* verdict;
        std::string err;
    } cases[] = {
        {"cross-linked", &linked, "Found strain of W95.MTX !\nUnable to open file..",
         "zapworm: C: not changed: it holds cross-linked files (a cluster in two chains); check it first (fsck.fat "
         "-a, or ScanDisk)\n"},
        {"sound", &clean, "Found strain of W95.MTX !   Removed", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = t / (std::string(c.what) + ".img");
        zwtest::WriteFile(img, *c.image);
        std::string before = Sha256(img);
        auto r = zwtest::Run({Binary(), "-i", img, "C:\\", "/REPAIR"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(Has(r.out, c.verdict)) << r.out;
        EXPECT_EQ(Sha256(img) == before, !c.err.empty());
    }
}

TEST(ImageRepair, AnImageInAnotherProcessUseIsNotChanged) {
    Volume16 w;
    std::string before = Sha256(w.v.image);
    int fd = open(w.v.image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 100;  // as a virtual machine locks single bytes of its disk
    fl.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    const std::string line = "zapworm: " + w.v.image +
                             ": not changed: another process has it open (a running virtual machine?); stop it first\n";
    auto r = zwtest::Run({Binary(), "-i", w.v.image, "C:\\", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, line);
    EXPECT_TRUE(Has(r.out, "Unable to open file..")) << r.out;
    // Nothing infected where it looks: the refusal alone fails the run.
    auto clean = zwtest::Run({Binary(), "-i", w.v.image, "C:\\NOSUCH", "/REPAIR"});
    EXPECT_EQ(clean.status, 2) << clean.out;
    EXPECT_EQ(clean.err, line);
    // A scan takes no lock and minds none.
    auto scan = zwtest::Run({Binary(), "-i", w.v.image, "C:\\"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.err, "");
    close(fd);
    EXPECT_EQ(Sha256(w.v.image), before);
}

TEST(ImageRepair, AnImageThatCannotBeOpenedForWritingIsScannedOnly) {
    Volume16 w;
    std::string before = Sha256(w.v.image);
    if (fatimg::Sh("chattr +i " + fatimg::Q(w.v.image)) != 0)
        GTEST_SKIP() << "chattr +i is not supported here: no way to make root's open for writing fail";
    auto r = zwtest::Run({Binary(), "-i", w.v.image, "C:\\", "/REPAIR"});
    fatimg::Sh("chattr -i " + fatimg::Q(w.v.image));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err,
              "zapworm: " + w.v.image + ": not changed: it cannot be opened for writing (Operation not permitted)\n");
    EXPECT_TRUE(Has(r.out, "Found strain of W95.MTX !\nUnable to open file..")) << r.out;
    EXPECT_EQ(Sha256(w.v.image), before);
}

// A chain that loops past the file's end cannot be read either, so the
// refusal is met at the drive: by a delete, which reads nothing first.
TEST(ImageRepair, AFileWhoseChainLoopsIsNotChanged) {
    Volume16 w;
    ASSERT_TRUE(fatimg::Put(w.v, "::/ONE.BIN", Pattern(4000, 1)));
    ASSERT_TRUE(fatimg::Put(w.v, "::/TWO.BIN", Pattern(4000, 2)));
    std::string why;
    ASSERT_EQ(image_mount(w.v.image.c_str(), false, &why), 0);
    FIND_DATA ff;
    ASSERT_EQ(dos_findfirst("C:\\ONE.BIN", &ff, 0x27), 0);
    dos_findclose(&ff);
    image_unmount();
    // ONE.BIN's last cluster points back at its first, in both copies.
    std::string out;
    fatimg::Sh("mshowfat -i " + fatimg::Q(w.v.image) + " ::/ONE.BIN", &out);
    size_t lt = out.find('<'), dash = out.find('-', lt), gt = out.find('>', lt);
    ASSERT_NE(gt, std::string::npos) << out;
    uint32_t first = static_cast<uint32_t>(std::stoul(out.substr(lt + 1))),
             last = static_cast<uint32_t>(
                 std::stoul(out.substr(dash == std::string::npos || dash > gt ? lt + 1 : dash + 1)));
    for (uint64_t fat : {w.fat0, w.fat1})
        fatimg::Patch(w.v.image, fat + 2 * last, {static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8)});
    std::string before = Sha256(w.v.image);
    ASSERT_EQ(image_mount(w.v.image.c_str(), true, &why), 0);
    EXPECT_EQ(dos_unlink("C:\\ONE.BIN"), -1);
    // The volume is refused as a whole: the sound file is left too.
    EXPECT_EQ(dos_unlink("C:\\TWO.BIN"), -1);
    image_unmount();
    EXPECT_EQ(Sha256(w.v.image), before);
}

// A block device is what a repair may be given too: a loop device over an
// image, where the machine lets one be attached.
TEST(ImageRepair, ABlockDeviceIsRepairedAsItsImage) {
    zwtest::LoopDevices loops;
    std::vector<Item> items = EveryForm();
    HostRepair host(items);
    TempDir t;
    fatimg::Vol v{t / "v.img", 0};
    ASSERT_TRUE(fatimg::MakeVolume(v.image, 16, 16384, "LOOP"));
    PutAll(v, items);
    std::string dev;
    if (fatimg::Sh("losetup -f --show " + fatimg::Q(v.image), &dev) != 0 || dev.rfind("/dev/", 0) != 0)
        GTEST_SKIP() << "no loop device can be attached here";
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    // Detached once only: a free device may be attached by a concurrent
    // test at once, and a second detach would take that test's away.
    struct Detach {
        std::string dev;
        void Now() {
            if (!dev.empty()) fatimg::Sh("losetup -d " + fatimg::Q(dev));
            dev.clear();
        }
        ~Detach() { Now(); }
    } detach{dev};
    auto r = zwtest::Run({Binary(), "-i", dev, "C:\\", "/REPAIR"});
    detach.Now();
    ExpectLikeHost(v, 0, host, r, "C:");
}

}  // namespace

namespace {

uint32_t Le(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// A repair changes what it means to: a file deleted before the run keeps
// its free entry and its clusters as they were, so an undelete tool can
// still bring it back.
TEST(ImageRepair, DeletedFilesStayRecoverable) {
    TempDir t;
    std::string img = t / "v.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 16, 16384, "V"));
    fatimg::Vol v{img, 0};
    Bytes lost(5000, 0x4C);
    ASSERT_TRUE(fatimg::Put(v, "::/OLDGAME.DAT", lost));
    ASSERT_TRUE(fatimg::Put(v, "::/GAME.EXE", zwtest::InfectedHost(zwtest::Decryptor{})));
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes back = zwtest::BuildPe(prog);
    zwtest::PlantSignature(back, prog, 0, 0);
    ASSERT_TRUE(fatimg::Put(v, "::/BACK.EXE", back));
    ASSERT_TRUE(fatimg::Mdel(v, "::/OLDGAME.DAT"));

    // Where the deleted entry and its clusters lie.
    Bytes boot = fatimg::ReadAt(img, 0, 512);
    uint32_t bps = Le(boot, 11, 2), spc = boot[13], rsvd = Le(boot, 14, 2), fats = boot[16], roots = Le(boot, 17, 2),
             fatsz = Le(boot, 22, 2);
    uint64_t root = static_cast<uint64_t>(rsvd + fats * fatsz) * bps;
    uint64_t data = root + roots * 32;
    Bytes dir = fatimg::ReadAt(img, root, roots * 32);
    long slot = -1;
    for (size_t i = 0; i < dir.size(); i += 32)
        if (dir[i] == 0xE5 && std::memcmp(&dir[i + 1], "LDGAME DAT", 10) == 0) slot = static_cast<long>(i);
    ASSERT_GE(slot, 0) << "the deleted entry";
    Bytes entry(dir.begin() + slot, dir.begin() + slot + 32);
    uint32_t first = Le(entry, 26, 2);
    uint64_t at = data + static_cast<uint64_t>(first - 2) * spc * bps;
    Bytes clusters = fatimg::ReadAt(img, at, lost.size());
    ASSERT_EQ(clusters, lost);

    auto r = zwtest::Run({Binary(), "-i", img, "C:\\", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Found strain of W95.MTX !   Removed")) << r.out;
    EXPECT_TRUE(Has(r.out, "Found strain of W95.MTX.backdoor !   Deleted")) << r.out;
    EXPECT_EQ(fatimg::ReadAt(img, root + static_cast<uint64_t>(slot), 32), entry);
    EXPECT_EQ(fatimg::ReadAt(img, at, lost.size()), lost);
    EXPECT_EQ(FsckProblems(v), "");
}

}  // namespace

// Read-only programs on a disk, with --repair-read-only: each repaired one
// keeps its attribute byte, with the archive mark a write leaves; the one
// that cannot be repaired is quarantined as without the option. A dry run
// says the same and writes nothing, and an undo file gives the disk back.
TEST(ImageRepair, ReadOnlyProgramsAreRepairedPreviewedAndUndone) {
    TempDir t;
    zwtest::Forms f;
    const Bytes repaired = zwtest::RepairedHost(f.host, zwtest::InfectedImage(), zwtest::Decryptor{});
    fatimg::Vol v{t / "v.img", 0};
    ASSERT_TRUE(fatimg::MakeVolume(v.image, 16, 16384, "CDCOPY"));
    ASSERT_TRUE(fatimg::Put(v, "::/CD/SETUP.EXE", f.host));
    ASSERT_TRUE(fatimg::Put(v, "::/CD/PLAIN.EXE", f.host));
    ASSERT_TRUE(fatimg::Put(v, "::/CD/BAD.EXE", zwtest::InfectedHost(At(960))));
    ASSERT_TRUE(fatimg::Mattrib(v, "+r +h +s +a", "::/CD/SETUP.EXE"));
    ASSERT_TRUE(fatimg::Mattrib(v, "+r -a", "::/CD/PLAIN.EXE"));
    ASSERT_TRUE(fatimg::Mattrib(v, "+r", "::/CD/BAD.EXE"));
    const std::string before = Sha256(v.image);
    const std::string dry = t / "dry.img", undone = t / "undone.img";
    fatimg::Sh("cp " + fatimg::Q(v.image) + " " + fatimg::Q(dry) + " && cp " + fatimg::Q(v.image) + " " +
               fatimg::Q(undone));

    auto r = zwtest::Run({Binary(), "-i", v.image, "/REPAIR", "--repair-read-only"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Has(r.out, "Scanning : C:\\CD\\SETUP.EXE\nFound strain of W95.MTX !   Removed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : C:\\CD\\PLAIN.EXE\nFound strain of W95.MTX !   Removed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : C:\\CD\\BAD.EXE\nFound strain of W95.MTX !   Renamed to BAD.VXE\n")) << r.out;
    for (const char* p : {"::/CD/SETUP.EXE", "::/CD/PLAIN.EXE"}) {
        Bytes now;
        EXPECT_TRUE(fatimg::Get(v, p, &now) && now == repaired) << p;
    }
    EXPECT_EQ(Attrs(v, "::/CD/SETUP.EXE"), "AHRS");
    EXPECT_EQ(Attrs(v, "::/CD/PLAIN.EXE"), "AR");
    EXPECT_EQ(Attrs(v, "::/CD/BAD.VXE"), "A");
    EXPECT_EQ(FsckProblems(v), "");

    auto preview = zwtest::Run({Binary(), "-i", dry, "/REPAIR", "--repair-read-only", "--dry-run"});
    EXPECT_EQ(preview.status, r.status);
    std::string said = preview.out;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"  Would be removed", "  Removed"},
                                   {"  Would be renamed to", "  Renamed to"}})
        for (size_t at; (at = said.find(from)) != std::string::npos;) said.replace(at, from.size(), to);
    auto lines = [](const std::string& screen) {
        size_t from = screen.find("Scanning"), to = screen.find("Scanning : End of Scan");
        return from == std::string::npos || to == std::string::npos ? screen : screen.substr(from, to - from);
    };
    EXPECT_EQ(lines(said), lines(r.out));
    EXPECT_EQ(Sha256(dry), before);

    auto kept = zwtest::Run({Binary(), "-i", undone, "/REPAIR", "--repair-read-only", "--undo", t / "undo"});
    EXPECT_EQ(kept.status, 1) << kept.out << kept.err;
    EXPECT_EQ(Sha256(undone), Sha256(v.image));
    auto back = zwtest::Run({Binary(), "--restore", t / "undo", "-i", undone});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(Sha256(undone), before);
}
