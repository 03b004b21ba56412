// New files on a FAT volume and one put in another's place: a temporary
// file made in a directory (a free slot, the fixed root full, a directory
// grown by a cluster), written past its end, then put in an archive's
// place. Each result is checked by the usual Linux tools (fsck.fat, mtools),
// a kill after any write of the sequence is repaired by fsck.fat to the old
// file or the new one, a dry run writes nothing and an undo file gives the
// image back byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/disk/blocksource.h"
#include "platform/disk/restore.h"
#include "platform/fat/dir.h"
#include "platform/fat/fatbackend.h"
#include "platform/fat/image.h"
#include "platform/test/fake.h"
#include "tests/support/fatimages.h"

namespace {

using zwtest::Bytes;
using zwtest::TempDir;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed + i / 509);
    return b;
}

void Clock(void*, uint16_t* date, uint16_t* time) {
    *date = 0x5A21;  // 2025-01-01
    *time = 0x6000;  // 12:00:00
}

// The volume sizes of each FAT type, in KiB.
unsigned KibOf(int bits) { return bits == 32 ? 65536 : bits == 16 ? 16384 : 1440; }

// fsck.fat -n finds nothing: exit 0 and only its version and summary lines
// (some problems exit 0 with a message).
std::string FsckProblems(const std::string& img) {
    std::string out;
    int rc = fatimg::Sh("fsck.fat -n " + fatimg::Q(img) + " 2>&1", &out);
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    if (rc == 0 && lines == 2 && out.rfind("fsck.fat ", 0) == 0) return "";
    return "fsck.fat exit " + std::to_string(rc) + ":\n" + out;
}

// An image opened through the library, its first volume's top directory open.
struct Session {
    FAT_IMAGE img;
    BACKEND be;
    DirRef top = 0;
    int Open(const std::string& path, bool write) {
        BLOCK_SOURCE src;
        std::string why;
        if (block_open(&src, path.c_str(), write, &why) != 0) return -1;
        return OpenOver(std::move(src));
    }
    int OpenOver(BLOCK_SOURCE src) {
        FAT_ENV env;
        env.now = Clock;
        std::string why;
        if (fat_image_open(&img, std::move(src), env, &why) != 0) return -1;
        be = fat_backend(&img);
        return be.ops->open_top(be.self, 'C', true, &top);
    }
    // A directory below the top.
    int Sub(const char* name, DirRef* out) { return be.ops->open_dir(be.self, top, name, out); }
    void Close() {
        if (top) be.ops->close_dir(be.self, top);
        top = 0;
        fat_image_close(&img);
    }
    ~Session() { Close(); }
};

// A temporary file made in dir, written with data in pieces of piece bytes
// (each a write past its end), synced and closed, then put in the place
// of name: the first error on the way, 0 when all went.
int CreateWriteReplace(BACKEND be, DirRef dir, const Bytes& data, size_t piece, const char* name,
                       std::string* tmp = nullptr) {
    std::string made;
    int fd;
    int rc = be.ops->create_temp(be.self, dir, "ZWNEW.TMP", &made, &fd);
    if (rc < 0) return rc;
    if (tmp) *tmp = made;
    for (size_t at = 0; at < data.size() && rc >= 0; at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        int64_t put = be.ops->pwrite(be.self, fd, data.data() + at, n, static_cast<int64_t>(at));
        rc = put == static_cast<int64_t>(n) ? 0 : put < 0 ? static_cast<int>(put) : -EIO;
    }
    if (rc == 0) rc = be.ops->sync(be.self, fd);
    int closed = be.ops->close(be.self, fd);
    if (rc == 0) rc = closed;
    if (rc == 0) rc = be.ops->replace(be.self, dir, made.c_str(), name);
    return rc;
}

// The clusters of a file of the root, read through the library.
std::vector<uint32_t> ClustersOf(const std::string& img, const char* name) {
    Session s;
    std::vector<uint32_t> out;
    if (s.Open(img, false) != 0) return out;
    FAT_VOLUME& v = s.img.vols[0];
    FAT_DIR d;
    const FAT_ITEM* it = nullptr;
    if (fat_dir_open(v, {fat_root_cluster(v)}, &d) != 0 || fat_dir_load(v, d, s.img.dirEpoch) != 0 ||
        fat_dir_find(d, name, &it) != 0)
        return out;
    std::vector<FAT_RUN> runs;
    uint64_t count;
    if (it->cluster == 0 || fat_chain(v, it->cluster, v.g.clusters, &runs, &count) != 0) return out;
    for (const FAT_RUN& r : runs)
        for (uint32_t i = 0; i < r.count; ++i) out.push_back(r.first + i);
    return out;
}

// The clusters of the root directory's chain (none for a fixed root).
size_t RootClusters(const std::string& img) {
    Session s;
    if (s.Open(img, false) != 0) return 0;
    FAT_VOLUME& v = s.img.vols[0];
    std::vector<FAT_RUN> runs;
    uint64_t count = 0;
    if (fat_root_cluster(v) == 0 || fat_chain(v, fat_root_cluster(v), v.g.clusters, &runs, &count) != 0) return 0;
    return static_cast<size_t>(count);
}

// Those of the clusters whose FAT entry is not free.
std::vector<uint32_t> NotFree(const std::string& img, const std::vector<uint32_t>& clusters) {
    Session s;
    std::vector<uint32_t> out;
    if (s.Open(img, false) != 0) return clusters;
    for (uint32_t c : clusters) {
        uint32_t e = 1;
        if (fat_entry(s.img.vols[0], c, &e) != 0 || e != 0) out.push_back(c);
    }
    return out;
}

// The volume's cluster size and free clusters, as the library reads them.
void Geometry(const std::string& img, uint32_t* cs, uint64_t* free) {
    Session s;
    *cs = 0;
    *free = 0;
    if (s.Open(img, false) != 0) return;
    FAT_VOLUME& v = s.img.vols[0];
    std::vector<uint32_t> all;
    if (fat_find_free(v, 2, v.g.clusters, &all) != 0) return;
    *cs = v.g.cs;
    *free = all.size();
}

// A fresh volume holding OLD.ZIP (with a long name, hidden) and KEEP.BIN.
struct Volume {
    TempDir t;
    std::string img = t / "v.img";
    fatimg::Vol v{img, 0};
    Bytes old = Pattern(7000, 1), keep = Pattern(5000, 2);
    uint32_t cs = 0;
    uint64_t free = 0;
    explicit Volume(int bits) {
        EXPECT_TRUE(fatimg::MakeVolume(img, bits, KibOf(bits)));
        EXPECT_TRUE(fatimg::Put(v, "::/Old Archive.zip", old));
        EXPECT_TRUE(fatimg::Put(v, "::/KEEP.BIN", keep));
        EXPECT_TRUE(fatimg::Mattrib(v, "+h", "::/Old Archive.zip"));
        Geometry(img, &cs, &free);
    }
    // What must hold whatever else happened: KEEP.BIN whole, no temp left.
    std::string Others() const {
        Bytes b;
        std::string problems;
        if (!fatimg::Get(v, "::/KEEP.BIN", &b) || b != keep) problems += "KEEP.BIN changed\n";
        const std::string dir = fatimg::Mdir(v, "::/");
        if (dir.find("ZWNEW") != std::string::npos) problems += "a temporary file is left:\n" + dir;
        return problems;
    }
};

TEST(FatCreate, ANewFileWrittenPastItsEndTakesAnArchivesPlace) {
    struct Case {
        const char* what;
        size_t bytes;  // in clusters of the volume, plus extra bytes
        size_t clusters, extra;
        size_t piece;  // bytes a write; 0: all at once
    };
    const Case cases[] = {
        {"one byte", 0, 0, 1, 0},
        {"one cluster", 0, 1, 0, 0},
        {"many clusters at once", 0, 37, 100, 0},
        {"many clusters, written in pieces across cluster ends", 0, 23, 777, 1000},
        {"empty", 0, 0, 0, 0},
    };
    for (int bits : {12, 16, 32}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(bits) + ": " + c.what);
            Volume vol(bits);
            ASSERT_GT(vol.cs, 0u);
            const Bytes data = Pattern(c.clusters * vol.cs + c.extra, 9);
            const std::vector<uint32_t> oldClusters = ClustersOf(vol.img, "OLDARC~1.ZIP");
            ASSERT_FALSE(oldClusters.empty());
            {
                Session s;
                ASSERT_EQ(s.Open(vol.img, true), 0);
                std::string tmp;
                ASSERT_EQ(
                    CreateWriteReplace(s.be, s.top, data, c.piece ? c.piece : data.size() + 1, "OLDARC~1.ZIP", &tmp),
                    0);
                EXPECT_EQ(tmp, "ZWNEW.TMP");
                // Read back through the same image: the name gives the new bytes.
                int fd;
                int64_t size;
                bool writable;
                FileId id;
                ASSERT_EQ(s.be.ops->open_file(s.be.self, s.top, "OLDARC~1.ZIP", OPEN_READ, &fd, &size, &writable, &id),
                          0);
                EXPECT_EQ(size, static_cast<int64_t>(data.size()));
                Bytes back(data.size());
                if (!back.empty()) {
                    EXPECT_EQ(s.be.ops->pread(s.be.self, fd, back.data(), back.size(), 0),
                              static_cast<int64_t>(back.size()));
                }
                EXPECT_TRUE(back == data);
                s.be.ops->close(s.be.self, fd);
                int attr = -1;
                ASSERT_EQ(s.be.ops->get_dosattr(s.be.self, s.top, "OLDARC~1.ZIP", &attr), 0);
                EXPECT_EQ(attr, 0x22) << "hidden kept, archive set as a write sets it";
            }
            EXPECT_EQ(FsckProblems(vol.img), "");
            Bytes got;
            ASSERT_TRUE(fatimg::Get(vol.v, "::/Old Archive.zip", &got)) << "the long name is kept";
            EXPECT_TRUE(got == data);
            EXPECT_EQ(vol.Others(), "");
            EXPECT_EQ(NotFree(vol.img, oldClusters), std::vector<uint32_t>{}) << "the old file's clusters are free";
        }
    }
}

// The same on each drive of a partitioned disk: every volume's offsets
// are its own, and the others are left as they were.
TEST(FatCreate, EachDriveOfAPartitionedDiskTakesItsOwnNewFile) {
    TempDir t;
    const std::string disk = t / "disk.img";
    const std::vector<fatimg::Part> parts = fatimg::MakeDisk(disk);
    ASSERT_FALSE(parts.empty());
    for (const fatimg::Part& p : parts) ASSERT_TRUE(fatimg::Put({disk, p.offset}, "::/A.ZIP", Pattern(3000, p.letter)));
    for (const fatimg::Part& p : parts) {
        SCOPED_TRACE(std::string(1, p.letter) + ": FAT" + std::to_string(p.fatBits));
        const Bytes data = Pattern(20000, static_cast<uint8_t>(p.letter + 1));
        {
            FAT_IMAGE img;
            BLOCK_SOURCE src;
            std::string why;
            ASSERT_EQ(block_open(&src, disk.c_str(), true, &why), 0) << why;
            FAT_ENV env;
            env.now = Clock;
            ASSERT_EQ(fat_image_open(&img, std::move(src), env, &why), 0) << why;
            BACKEND be = fat_backend(&img);
            DirRef top;
            ASSERT_EQ(be.ops->open_top(be.self, p.letter, true, &top), 0);
            EXPECT_EQ(CreateWriteReplace(be, top, data, 7000, "A.ZIP"), 0);
            be.ops->close_dir(be.self, top);
            fat_image_close(&img);
        }
        const std::string part = t / "part.img";
        fatimg::Sh("dd if=" + fatimg::Q(disk) + " of=" + fatimg::Q(part) + " bs=512 skip=" +
                   std::to_string(p.offset / 512) + " count=" + std::to_string(p.bytes / 512) + " status=none");
        EXPECT_EQ(FsckProblems(part), "");
        Bytes got;
        ASSERT_TRUE(fatimg::Get({disk, p.offset}, "::/A.ZIP", &got));
        EXPECT_TRUE(got == data);
    }
    // Each drive holds its own new file, none another's.
    for (const fatimg::Part& p : parts) {
        Bytes got;
        ASSERT_TRUE(fatimg::Get({disk, p.offset}, "::/A.ZIP", &got));
        EXPECT_TRUE(got == Pattern(20000, static_cast<uint8_t>(p.letter + 1))) << p.letter;
    }
}

// Lengths set past the end: the file reads as zeros there, a gap left by a
// write past its end too; growing within the last cluster takes none.
TEST(FatCreate, ALengthSetPastTheEndReadsAsZeros) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        Volume vol(bits);
        const uint32_t cs = vol.cs;
        Bytes want;
        {
            Session s;
            ASSERT_EQ(s.Open(vol.img, true), 0);
            std::string name;
            int fd;
            ASSERT_EQ(s.be.ops->create_temp(s.be.self, s.top, "ZWNEW.TMP", &name, &fd), 0);
            const Bytes head = Pattern(10, 3), tail = Pattern(20, 4);
            ASSERT_EQ(s.be.ops->pwrite(s.be.self, fd, head.data(), head.size(), 0), 10);
            ASSERT_EQ(s.be.ops->truncate(s.be.self, fd, 100), 0);  // within the first cluster
            ASSERT_EQ(s.be.ops->truncate(s.be.self, fd, 3 * cs + 5), 0);
            ASSERT_EQ(s.be.ops->pwrite(s.be.self, fd, tail.data(), tail.size(), 5 * cs), 20);  // a gap before it
            EXPECT_EQ(s.be.ops->size(s.be.self, fd), 5 * cs + 20);
            want.assign(5 * cs + 20, 0);
            std::copy(head.begin(), head.end(), want.begin());
            std::copy(tail.begin(), tail.end(), want.begin() + 5 * cs);
            ASSERT_EQ(s.be.ops->close(s.be.self, fd), 0);
        }
        EXPECT_EQ(FsckProblems(vol.img), "");
        Bytes got;
        ASSERT_TRUE(fatimg::Get(vol.v, "::/ZWNEW.TMP", &got));
        EXPECT_TRUE(got == want);
    }
}

// The names a temporary file is given: the stem, then its base with a
// number, cut to eight characters; never one taken as an 8.3 or long name.
TEST(FatCreate, ATakenNameIsPassedOverForTheNextNumber) {
    struct Case {
        const char* what;
        std::vector<std::string> taken;  // files made first, by mtools
        const char* stem;
        const char* want;
    };
    const Case cases[] = {
        {"free", {}, "ZWNEW.TMP", "ZWNEW.TMP"},
        {"taken twice", {"ZWNEW.TMP", "ZWNEW1.TMP"}, "ZWNEW.TMP", "ZWNEW2.TMP"},
        {"a long name takes it too", {"zwnew.tmp.old", "zwnew.tmp"}, "ZWNEW.TMP", "ZWNEW1.TMP"},
        {"a full base is cut for the number", {"ZWNEWSXY.TMP"}, "ZWNEWSXY.TMP", "ZWNEWSX1.TMP"},
        {"no extension", {"ZWNEW"}, "ZWNEW", "ZWNEW1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume vol(12);
        for (const std::string& n : c.taken) ASSERT_TRUE(fatimg::Put(vol.v, "::/" + n, Bytes{1}));
        Session s;
        ASSERT_EQ(s.Open(vol.img, true), 0);
        std::string name;
        int fd;
        ASSERT_EQ(s.be.ops->create_temp(s.be.self, s.top, c.stem, &name, &fd), 0);
        EXPECT_EQ(name, c.want);
        s.be.ops->close(s.be.self, fd);
    }
    Volume vol(12);
    Session s;
    ASSERT_EQ(s.Open(vol.img, true), 0);
    std::string name;
    int fd;
    EXPECT_EQ(s.be.ops->create_temp(s.be.self, s.top, "zwnew.tmp", &name, &fd), -EINVAL) << "no 8.3 name";
}

// More than the free clusters: refused before anything is written, the
// volume clean; exactly all of them: taken, the free count right at 0.
TEST(FatCreate, AWriteLargerThanTheFreeSpaceFailsCleanly) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        Volume vol(bits);
        ASSERT_GT(vol.free, 2u);
        {
            Session s;
            ASSERT_EQ(s.Open(vol.img, true), 0);
            std::string name;
            int fd;
            ASSERT_EQ(s.be.ops->create_temp(s.be.self, s.top, "ZWNEW.TMP", &name, &fd), 0);
            const Bytes big((vol.free + 1) * vol.cs, 0x5A);
            EXPECT_EQ(s.be.ops->pwrite(s.be.self, fd, big.data(), big.size(), 0), -ENOSPC);
            EXPECT_EQ(s.be.ops->truncate(s.be.self, fd, static_cast<int64_t>(big.size())), -ENOSPC);
            EXPECT_EQ(s.be.ops->size(s.be.self, fd), 0);
            ASSERT_EQ(s.be.ops->close(s.be.self, fd), 0);
        }
        EXPECT_EQ(FsckProblems(vol.img), "");
        EXPECT_EQ(vol.Others().find("KEEP.BIN"), std::string::npos);
        {
            // The first temporary file took a slot, no cluster: a second one
            // takes every free cluster there was.
            Session s;
            ASSERT_EQ(s.Open(vol.img, true), 0);
            std::string name;
            int fd;
            ASSERT_EQ(s.be.ops->create_temp(s.be.self, s.top, "ZWNEW.TMP", &name, &fd), 0);
            EXPECT_EQ(name, "ZWNEW1.TMP");
            const Bytes all(vol.free * vol.cs - 3, 0x77);
            EXPECT_EQ(s.be.ops->pwrite(s.be.self, fd, all.data(), all.size(), 0), static_cast<int64_t>(all.size()));
            const uint8_t one = 1;
            EXPECT_EQ(s.be.ops->pwrite(s.be.self, fd, &one, 1, static_cast<int64_t>(all.size() + 3)), -ENOSPC);
            ASSERT_EQ(s.be.ops->close(s.be.self, fd), 0);
        }
        EXPECT_EQ(FsckProblems(vol.img), "") << "the free count is 0, as FSInfo says";
        uint32_t cs;
        uint64_t free;
        Geometry(vol.img, &cs, &free);
        EXPECT_EQ(free, 0u);
    }
}

// Empty files F0, F1... in the directory dos ("::/SUB", "::" for the
// root), made in one call of mcopy.
bool FillDir(const Volume& vol, const std::string& dos, size_t count) {
    const std::string files = vol.t / "fill";
    std::string list;
    fatimg::Sh("rm -rf " + fatimg::Q(files) + " && mkdir -p " + fatimg::Q(files));
    for (size_t i = 0; i < count; ++i) {
        const std::string f = files + "/F" + std::to_string(i);
        fatimg::Sh(": > " + fatimg::Q(f));
        list += " " + fatimg::Q(f);
    }
    return fatimg::Sh("mcopy -i " + fatimg::Q(vol.img) + list + " " + fatimg::Q(dos + "/")) == 0;
}

// A directory with every slot taken: the fixed root of FAT12 and FAT16 has
// no room; a deleted entry is room; a subdirectory (and FAT32's root)
// grows by a cluster, zeroed, and the files in it stay as they were.
TEST(FatCreate, AFullDirectoryGrowsOrSaysNoRoom) {
    struct Case {
        int bits;
        const char* dir;  // "" for the root
        int want;         // what create_temp answers
    };
    const Case cases[] = {
        {12, "", -ENOSPC}, {16, "", -ENOSPC}, {32, "", 0}, {12, "SUB", 0}, {16, "SUB", 0}, {32, "SUB", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " " + (*c.dir ? c.dir : "root"));
        Volume vol(c.bits);
        const std::string dos = *c.dir ? std::string("::/") + c.dir : "::";
        size_t slots;
        if (*c.dir) {
            ASSERT_TRUE(fatimg::Mmd(vol.v, dos));
            slots = vol.cs / 32 - 2;  // "." and ".."
        } else {
            // The two files, a long name in two entries.
            slots = (c.bits == 32 ? vol.cs / 32 : c.bits == 12 ? 224 : 512) - 4;
        }
        ASSERT_TRUE(FillDir(vol, dos, slots));
        ASSERT_EQ(FsckProblems(vol.img), "");
        auto dirClusters = [&] { return *c.dir ? ClustersOf(vol.img, c.dir).size() : RootClusters(vol.img); };
        const size_t before = dirClusters();
        if (*c.dir || c.bits == 32) { ASSERT_EQ(before, 1u) << "every slot of its one cluster taken"; }
        const Bytes data = Pattern(3 * vol.cs + 11, 5);
        {
            Session s;
            ASSERT_EQ(s.Open(vol.img, true), 0);
            DirRef dir = s.top;
            if (*c.dir) { ASSERT_EQ(s.Sub(c.dir, &dir), 0); }
            std::string name;
            int fd = -1;
            ASSERT_EQ(s.be.ops->create_temp(s.be.self, dir, "ZWNEW.TMP", &name, &fd), c.want);
            if (c.want == 0) {
                ASSERT_EQ(s.be.ops->pwrite(s.be.self, fd, data.data(), data.size(), 0),
                          static_cast<int64_t>(data.size()));
                ASSERT_EQ(s.be.ops->close(s.be.self, fd), 0);
                std::vector<HostEntry> listed;
                ASSERT_EQ(s.be.ops->list_dir(s.be.self, dir, &listed), 0);
                EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                        [](const HostEntry& e) { return e.name == "ZWNEW.TMP"; }),
                          1);
            }
            if (dir != s.top) s.be.ops->close_dir(s.be.self, dir);
        }
        EXPECT_EQ(FsckProblems(vol.img), "");
        Bytes got;
        if (c.want == 0) {
            EXPECT_EQ(dirClusters(), 2u) << "the directory grew by one cluster";
            ASSERT_TRUE(fatimg::Get(vol.v, dos + "/ZWNEW.TMP", &got));
            EXPECT_TRUE(got == data);
            EXPECT_TRUE(fatimg::Get(vol.v, dos + "/F" + std::to_string(slots - 1), &got)) << "the last file stays";
            continue;
        }
        // A deleted entry of the full root is room for one.
        ASSERT_TRUE(fatimg::Mdel(vol.v, "::/F7"));
        {
            Session s;
            ASSERT_EQ(s.Open(vol.img, true), 0);
            std::string name;
            int fd;
            ASSERT_EQ(s.be.ops->create_temp(s.be.self, s.top, "ZWNEW.TMP", &name, &fd), 0);
            ASSERT_EQ(s.be.ops->pwrite(s.be.self, fd, data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
            ASSERT_EQ(s.be.ops->close(s.be.self, fd), 0);
        }
        EXPECT_EQ(FsckProblems(vol.img), "");
        ASSERT_TRUE(fatimg::Get(vol.v, "::/ZWNEW.TMP", &got));
        EXPECT_TRUE(got == data);
    }
}

// An entry left past the end mark (as a careless writer may leave one) is
// made an end mark itself before the new entry takes the old end's place:
// it never comes to light as a file.
TEST(FatCreate, WhatLiesPastTheEndMarkStaysPastIt) {
    for (int bits : {12, 16}) {
        SCOPED_TRACE(bits);
        Volume vol(bits);
        uint64_t root = 0;
        {
            Session s;
            ASSERT_EQ(s.Open(vol.img, false), 0);
            root = s.img.vols[0].off + s.img.vols[0].g.rootOff;
        }
        // Slots 0-3: the long name, OLDARC~1.ZIP, KEEP.BIN; 4 the end; 5 a ghost.
        ASSERT_EQ(fatimg::ReadAt(vol.img, root + 4 * 32, 1), Bytes{0});
        Bytes ghost(32, 0);
        std::memcpy(ghost.data(), "GHOST   BIN", 11);
        ghost[11] = 0x20;
        ghost[26] = 2;  // cluster 2, which OLDARC~1.ZIP holds
        ghost[28] = 1;
        fatimg::Patch(vol.img, root + 5 * 32, ghost);
        {
            Session s;
            ASSERT_EQ(s.Open(vol.img, true), 0);
            std::string name;
            int fd;
            ASSERT_EQ(s.be.ops->create_temp(s.be.self, s.top, "ZWNEW.TMP", &name, &fd), 0);
            ASSERT_EQ(s.be.ops->close(s.be.self, fd), 0);
        }
        EXPECT_EQ(fatimg::ReadAt(vol.img, root + 5 * 32, 1), Bytes{0});
        const std::string dir = fatimg::Mdir(vol.v, "::/");
        EXPECT_NE(dir.find("ZWNEW"), std::string::npos) << dir;
        EXPECT_EQ(dir.find("GHOST"), std::string::npos) << dir;
        EXPECT_EQ(FsckProblems(vol.img), "");
    }
}

// A stop after any write of a create, a write of many clusters and a
// replace (the k-th write fails, and every one after it, as a kill there
// leaves the disk): fsck.fat -a brings the volume to a clean state in which
// the name holds the old file or the new one, whole, and KEEP.BIN is whole.
TEST(FatCreate, AStopAfterAnyWriteLeavesTheOldFileOrTheNewOne) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        Volume vol(bits);
        const Bytes data = Pattern(9 * vol.cs + 300, 7);
        const std::vector<uint32_t> oldClusters = ClustersOf(vol.img, "OLDARC~1.ZIP");
        int k = 1;
        bool sawOld = false, sawNew = false;
        for (; k < 200; ++k) {
            SCOPED_TRACE("stopped at write " + std::to_string(k));
            const std::string run = vol.t / "run.img";
            ASSERT_EQ(fatimg::Sh("cp " + fatimg::Q(vol.img) + " " + fatimg::Q(run)), 0);
            int rc;
            long writes;
            {
                Session s;
                ASSERT_EQ(s.Open(run, true), 0);
                dos_calls_reset();
                dos_fault(SVC_IMAGE_WRITE, k, true);
                rc = CreateWriteReplace(s.be, s.top, data, 2 * vol.cs + 1, "OLDARC~1.ZIP");
                s.Close();
                writes = dos_calls(SVC_IMAGE_WRITE);
                dos_fault_clear();
            }
            // What a stop leaves is only ever lost clusters or a chain longer
            // than its size: never two entries sharing a chain, nor a chain
            // running into a free cluster, which fsck.fat can only guess at.
            std::string found;
            fatimg::Sh("fsck.fat -n " + fatimg::Q(run) + " 2>&1", &found);
            EXPECT_EQ(found.find("share clusters"), std::string::npos) << found;
            EXPECT_EQ(found.find("free cluster"), std::string::npos) << found;
            fatimg::Sh("fsck.fat -a " + fatimg::Q(run));
            EXPECT_EQ(FsckProblems(run), "");
            fatimg::Vol rv{run, 0};
            Bytes got;
            ASSERT_TRUE(fatimg::Get(rv, "::/Old Archive.zip", &got));
            const bool isOld = got == vol.old, isNew = got == data;
            EXPECT_TRUE(isOld || isNew) << "the name holds " << got.size() << " bytes of neither";
            sawOld = sawOld || isOld;
            sawNew = sawNew || isNew;
            Bytes keep;
            EXPECT_TRUE(fatimg::Get(rv, "::/KEEP.BIN", &keep) && keep == vol.keep);
            if (writes < k) {
                // Nothing failed: the whole sequence ran, and its end is the new file, clean as it is.
                EXPECT_EQ(rc, 0);
                EXPECT_TRUE(isNew);
                break;
            }
        }
        EXPECT_TRUE(sawOld && sawNew);
        EXPECT_GT(k, 5) << "the sequence made writes";
        EXPECT_LT(k, 200);
    }
}

// The same for a new file in a full subdirectory, which grows by a cluster
// first: every file of the directory is still there after any stop, and
// the new one, where it is, holds its bytes or none of them.
TEST(FatCreate, AStopWhileADirectoryGrowsLeavesItsFilesWhole) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        Volume vol(bits);
        ASSERT_TRUE(fatimg::Mmd(vol.v, "::/SUB"));
        const size_t slots = vol.cs / 32 - 2;
        ASSERT_TRUE(FillDir(vol, "::/SUB", slots));
        const Bytes data = Pattern(2 * vol.cs + 5, 6);
        int k = 1;
        for (; k < 100; ++k) {
            SCOPED_TRACE("stopped at write " + std::to_string(k));
            const std::string run = vol.t / "run.img";
            ASSERT_EQ(fatimg::Sh("cp " + fatimg::Q(vol.img) + " " + fatimg::Q(run)), 0);
            int rc = 0;
            long writes;
            {
                Session s;
                ASSERT_EQ(s.Open(run, true), 0);
                DirRef sub;
                ASSERT_EQ(s.Sub("SUB", &sub), 0);
                dos_calls_reset();
                dos_fault(SVC_IMAGE_WRITE, k, true);
                std::string name;
                int fd;
                rc = s.be.ops->create_temp(s.be.self, sub, "ZWNEW.TMP", &name, &fd);
                if (rc == 0) {
                    int64_t put = s.be.ops->pwrite(s.be.self, fd, data.data(), data.size(), 0);
                    rc = put < 0 ? static_cast<int>(put) : 0;
                    int closed = s.be.ops->close(s.be.self, fd);
                    if (rc == 0) rc = closed;
                }
                s.be.ops->close_dir(s.be.self, sub);
                s.Close();
                writes = dos_calls(SVC_IMAGE_WRITE);
                dos_fault_clear();
            }
            std::string found;
            fatimg::Sh("fsck.fat -n " + fatimg::Q(run) + " 2>&1", &found);
            EXPECT_EQ(found.find("share clusters"), std::string::npos) << found;
            EXPECT_EQ(found.find("free cluster"), std::string::npos) << found;
            fatimg::Sh("fsck.fat -a " + fatimg::Q(run));
            EXPECT_EQ(FsckProblems(run), "");
            fatimg::Vol rv{run, 0};
            const std::string dir = fatimg::Mdir(rv, "::/SUB");
            for (size_t i = 0; i < slots; ++i)
                EXPECT_NE(dir.find("F" + std::to_string(i) + " "), std::string::npos) << "F" << i << " lost:\n" << dir;
            Bytes got;
            if (fatimg::Get(rv, "::/SUB/ZWNEW.TMP", &got)) { EXPECT_TRUE(got.empty() || got == data) << got.size(); }
            if (writes < k) {
                EXPECT_EQ(rc, 0);
                EXPECT_TRUE(got == data);
                break;
            }
        }
        EXPECT_GT(k, 5);
        EXPECT_LT(k, 100);
    }
}

// A dry run's copy-on-write holds every write: the image is untouched,
// while the run itself reads the new file back. An undo file gives the
// image back byte for byte.
TEST(FatCreate, ADryRunWritesNothingAndAnUndoFileGivesTheImageBack) {
    for (int bits : {12, 32}) {
        SCOPED_TRACE(bits);
        Volume vol(bits);
        const Bytes data = Pattern(5 * vol.cs + 9, 8);
        const std::string before = fatimg::Sha256(vol.img);
        {
            BLOCK_SOURCE src;
            std::string why;
            ASSERT_EQ(block_open_held(&src, vol.img.c_str(), true, &why), 0) << why;
            Session s;
            ASSERT_EQ(s.OpenOver(std::move(src)), 0);
            ASSERT_EQ(CreateWriteReplace(s.be, s.top, data, data.size(), "OLDARC~1.ZIP"), 0);
            int fd;
            int64_t size;
            bool writable;
            FileId id;
            ASSERT_EQ(s.be.ops->open_file(s.be.self, s.top, "OLDARC~1.ZIP", OPEN_READ, &fd, &size, &writable, &id), 0);
            Bytes back(data.size());
            EXPECT_EQ(s.be.ops->pread(s.be.self, fd, back.data(), back.size(), 0), static_cast<int64_t>(back.size()));
            EXPECT_TRUE(back == data);
            s.be.ops->close(s.be.self, fd);
        }
        EXPECT_EQ(fatimg::Sha256(vol.img), before) << "the dry run wrote to the image";
        const std::string undo = vol.t / "undo";
        {
            BLOCK_SOURCE src;
            std::string why;
            ASSERT_EQ(block_open(&src, vol.img.c_str(), true, &why), 0) << why;
            ASSERT_EQ(undo_begin(&src.undo, undo.c_str(), src.fd, src.size, nullptr, &why), 0) << why;
            Session s;
            ASSERT_EQ(s.OpenOver(std::move(src)), 0);
            ASSERT_EQ(CreateWriteReplace(s.be, s.top, data, vol.cs, "OLDARC~1.ZIP"), 0);
        }
        Bytes got;
        ASSERT_TRUE(fatimg::Get(vol.v, "::/Old Archive.zip", &got));
        EXPECT_TRUE(got == data);
        EXPECT_EQ(FsckProblems(vol.img), "");
        BLOCK_SOURCE disk;
        std::string why;
        ASSERT_EQ(block_open(&disk, vol.img.c_str(), true, &why), 0) << why;
        UNDO_RESTORED done;
        ASSERT_EQ(undo_restore(undo.c_str(), disk, false, &done, &why), 0) << why;
        block_close(&disk);
        EXPECT_EQ(fatimg::Sha256(vol.img), before) << "the restore gave back another image";
    }
}

// Only a file made by create_temp grows: any other opened for writing
// keeps its length or is cut, as a repair needs.
TEST(FatCreate, OnlyANewFileGrows) {
    Volume vol(12);
    {
        Session s;
        ASSERT_EQ(s.Open(vol.img, true), 0);
        int fd;
        int64_t size;
        bool writable;
        FileId id;
        ASSERT_EQ(s.be.ops->open_file(s.be.self, s.top, "KEEP.BIN", OPEN_WRITE, &fd, &size, &writable, &id), 0);
        const uint8_t b = 1;
        EXPECT_EQ(s.be.ops->pwrite(s.be.self, fd, &b, 1, size), -EINVAL);
        EXPECT_EQ(s.be.ops->truncate(s.be.self, fd, size + 1), -EINVAL);
        EXPECT_EQ(s.be.ops->size(s.be.self, fd), size);
        ASSERT_EQ(s.be.ops->close(s.be.self, fd), 0);
    }
    EXPECT_EQ(vol.Others(), "");
}

// What replace refuses: a name that is no file, the same file twice, a
// file still open.
TEST(FatCreate, ReplaceRefusesWhatItCannotDoInOneStep) {
    Volume vol(16);
    ASSERT_TRUE(fatimg::Mmd(vol.v, "::/DIR"));
    Session s;
    ASSERT_EQ(s.Open(vol.img, true), 0);
    std::string tmp;
    int fd;
    ASSERT_EQ(s.be.ops->create_temp(s.be.self, s.top, "ZWNEW.TMP", &tmp, &fd), 0);
    EXPECT_EQ(s.be.ops->replace(s.be.self, s.top, tmp.c_str(), "KEEP.BIN"), -EBUSY) << "tmp still open";
    ASSERT_EQ(s.be.ops->close(s.be.self, fd), 0);
    EXPECT_EQ(s.be.ops->replace(s.be.self, s.top, tmp.c_str(), "NOSUCH.ZIP"), -ENOENT);
    EXPECT_EQ(s.be.ops->replace(s.be.self, s.top, tmp.c_str(), "DIR"), -EISDIR);
    EXPECT_EQ(s.be.ops->replace(s.be.self, s.top, tmp.c_str(), tmp.c_str()), -EINVAL);
    int64_t size;
    bool writable;
    FileId id;
    ASSERT_EQ(s.be.ops->open_file(s.be.self, s.top, "KEEP.BIN", OPEN_READ, &fd, &size, &writable, &id), 0);
    EXPECT_EQ(s.be.ops->replace(s.be.self, s.top, tmp.c_str(), "KEEP.BIN"), -EBUSY) << "name still open";
    s.be.ops->close(s.be.self, fd);
    s.Close();
    EXPECT_EQ(FsckProblems(vol.img), "");
    EXPECT_EQ(vol.Others().find("KEEP.BIN"), std::string::npos);
}

}  // namespace
