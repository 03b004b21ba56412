// The FAT image as a library: several open in one process at once, each
// with its own state; its notes and its clock given by the caller; the
// handles and directories of an image refused once they are stale.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/disk/blocksource.h"
#include "platform/dos.h"
#include "platform/fat/dir.h"
#include "platform/fat/fatbackend.h"
#include "platform/fat/image.h"
#include "tests/support/fatimages.h"

namespace {

using zwtest::Bytes;
using zwtest::TempDir;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
    return b;
}

// What the image said, one "kind who: why" a note.
struct Heard {
    std::vector<std::string> notes;
    static void Report(void* ctx, const FAT_NOTE& n) {
        static_cast<Heard*>(ctx)->notes.push_back(std::to_string(n.kind) + " " + n.who + ": " + n.why);
    }
    static void Clock(void*, uint16_t* date, uint16_t* time) {
        *date = 0x5A21;  // 2025-01-01
        *time = 0x6000;  // 12:00:00
    }
    FAT_ENV Env() {
        FAT_ENV e;
        e.now = Clock;
        e.report = Report;
        e.ctx = this;
        return e;
    }
};

int Open(FAT_IMAGE* img, const std::string& path, bool write, Heard* heard) {
    BLOCK_SOURCE src;
    std::string why;
    if (block_open(&src, path.c_str(), write, &why) != 0) return -1;
    return fat_image_open(img, std::move(src), heard->Env(), &why);
}

// A file of the root of the image's first volume, opened for reading
// through the library alone: its runs and size.
struct Opened {
    std::vector<FAT_RUN> runs;
    uint32_t size = 0;
};
int OpenRoot(FAT_IMAGE& img, const char* name, Opened* out) {
    FAT_VOLUME& v = img.vols[0];
    FAT_DIR d;
    int rc = fat_dir_open(v, {fat_root_cluster(v)}, &d);
    if (rc == 0) rc = fat_dir_load(v, d, img.dirEpoch);
    const FAT_ITEM* it = nullptr;
    if (rc == 0) rc = fat_dir_find(d, name, &it);
    if (rc < 0) return rc;
    uint64_t count;
    out->size = it->size;
    return fat_chain(v, it->cluster, v.g.clusters, &out->runs, &count);
}

TEST(FatImage, TwoImagesOpenAtOnceAreReadInTurn) {
    TempDir t;
    fatimg::Vol a{t / "a.img", 0}, b{t / "b.img", 0};
    const Bytes one = Pattern(70000, 1), two = Pattern(90000, 2);
    ASSERT_TRUE(fatimg::MakeVolume(a.image, 16, 16384, "FIRST"));
    ASSERT_TRUE(fatimg::MakeVolume(b.image, 32, 65536, "SECOND"));
    ASSERT_TRUE(fatimg::Put(a, "::/ONE.BIN", one));
    ASSERT_TRUE(fatimg::Put(b, "::/TWO.BIN", two));
    Heard heard;
    FAT_IMAGE ia, ib;
    ASSERT_EQ(Open(&ia, a.image, false, &heard), 0);
    ASSERT_EQ(Open(&ib, b.image, false, &heard), 0);
    EXPECT_STREQ(ia.info[0].type, "FAT16");
    EXPECT_STREQ(ib.info[0].type, "FAT32");
    EXPECT_STREQ(ia.info[0].label, "FIRST");
    EXPECT_STREQ(ib.info[0].label, "SECOND");
    Opened fa, fb;
    ASSERT_EQ(OpenRoot(ia, "ONE.BIN", &fa), 0);
    ASSERT_EQ(OpenRoot(ib, "TWO.BIN", &fb), 0);
    EXPECT_EQ(OpenRoot(ia, "TWO.BIN", &fb), -ENOENT) << "each image has its own files";
    ASSERT_EQ(OpenRoot(ib, "TWO.BIN", &fb), 0);
    // Pieces of each in turn, each FAT cache serving its own volume.
    Bytes gotA(one.size()), gotB(two.size());
    const size_t piece = 4099;
    for (size_t at = 0; at < std::max(one.size(), two.size()); at += piece) {
        if (at < one.size()) {
            const size_t n = std::min(piece, one.size() - at);
            ASSERT_EQ(fat_runs_read(ia.vols[0], fa.runs, gotA.data() + at, n, at), 0) << at;
        }
        if (at < two.size()) {
            const size_t n = std::min(piece, two.size() - at);
            ASSERT_EQ(fat_runs_read(ib.vols[0], fb.runs, gotB.data() + at, n, at), 0) << at;
        }
    }
    EXPECT_TRUE(gotA == one);
    EXPECT_TRUE(gotB == two);
    fat_image_close(&ia);
    // Closing one leaves the other as it was.
    Bytes again(two.size());
    ASSERT_EQ(fat_runs_read(ib.vols[0], fb.runs, again.data(), again.size(), 0), 0);
    EXPECT_TRUE(again == two);
    fat_image_close(&ib);
    EXPECT_TRUE(heard.notes.empty());
}

// Two floppies open at once, each with a C:\F.BIN of bytes of its own.
void OpenTwo(const TempDir& t, Heard* heard, FAT_IMAGE* ia, FAT_IMAGE* ib) {
    fatimg::Vol a{t / "a.img", 0}, b{t / "b.img", 0};
    ASSERT_TRUE(fatimg::MakeVolume(a.image, 12, 1440));
    ASSERT_TRUE(fatimg::MakeVolume(b.image, 12, 1440));
    ASSERT_TRUE(fatimg::Put(a, "::/F.BIN", Pattern(3000, 1)));
    ASSERT_TRUE(fatimg::Put(b, "::/F.BIN", Pattern(3000, 2)));
    ASSERT_EQ(Open(ia, a.image, false, heard), 0);
    ASSERT_EQ(Open(ib, b.image, false, heard), 0);
}

TEST(FatImage, HandlesAndDirectoriesOfAnEarlierUseAreStale) {
    TempDir t;
    Heard heard;
    FAT_IMAGE ia, ib;
    OpenTwo(t, &heard, &ia, &ib);
    if (HasFatalFailure()) return;
    BACKEND be = fat_backend(&ia);
    DirRef top;
    ASSERT_EQ(be.ops->open_top(be.self, 'C', true, &top), 0);
    int fd, fd2;
    int64_t size;
    bool writable;
    FileId id;
    ASSERT_EQ(be.ops->open_file(be.self, top, "F.BIN", OPEN_READ, &fd, &size, &writable, &id), 0);
    uint8_t byte;
    EXPECT_EQ(be.ops->pread(be.self, fd, &byte, 1, 0), 1);
    be.ops->close(be.self, fd);
    EXPECT_EQ(be.ops->pread(be.self, fd, &byte, 1, 0), -EBADF) << "a closed handle";
    ASSERT_EQ(be.ops->open_file(be.self, top, "F.BIN", OPEN_READ, &fd2, &size, &writable, &id), 0);
    EXPECT_NE(fd2, fd) << "the slot is used again, under another generation";
    EXPECT_EQ(be.ops->pread(be.self, fd, &byte, 1, 0), -EBADF);
    EXPECT_EQ(be.ops->pread(be.self, fd2, &byte, 1, 0), 1);
    // Another image behind the backend: the first one's directory is not its.
    be = fat_backend(&ib);
    std::vector<HostEntry> list;
    EXPECT_EQ(be.ops->list_dir(be.self, top, &list), -ESTALE);
    DirRef topB;
    ASSERT_EQ(be.ops->open_top(be.self, 'C', true, &topB), 0);
    EXPECT_EQ(be.ops->list_dir(be.self, topB, &list), 0);
    // The first image closed and opened again: what came before is stale.
    be = fat_backend(&ia);
    EXPECT_EQ(be.ops->pread(be.self, fd2, &byte, 1, 0), 1);
    fat_image_close(&ia);
    ASSERT_EQ(Open(&ia, t / "a.img", false, &heard), 0);
    EXPECT_EQ(be.ops->pread(be.self, fd2, &byte, 1, 0), -EBADF);
    EXPECT_EQ(be.ops->list_dir(be.self, top, &list), -ESTALE);
    be.ops->close_dir(be.self, top);
    be.ops->close_dir(be.self, topB);
    fat_image_close(&ia);
    fat_image_close(&ib);
}

// Two drives over two images open at once, each its owner's: the DOS
// services act on the one mounted last, the one before has let go of its
// handles, and releasing it leaves the other in use.
TEST(FatImage, TheServicesActOnTheDriveMountedLast) {
    TempDir t;
    Heard heard;
    FAT_IMAGE ia, ib;
    OpenTwo(t, &heard, &ia, &ib);
    if (HasFatalFailure()) return;
    // The first byte of C:\F.BIN as the drive in use reads it; -1 for none.
    auto first = [] {
        int h = dos_open_read("C:\\F.BIN");
        uint8_t byte = 0;
        int got = h >= 0 ? dos_read(h, &byte, 1) : -1;
        if (h >= 0) dos_close(h);
        return got == 1 ? byte : -1;
    };
    DRIVE_PTR da = drive_mount(fat_backend(&ia));
    EXPECT_EQ(first(), 1);
    const int held = dos_open_read("C:\\F.BIN");
    ASSERT_GE(held, 5);
    DRIVE_PTR db = drive_mount(fat_backend(&ib));
    uint8_t byte;
    EXPECT_EQ(dos_read(held, &byte, 1), -1) << "the first drive's handle is nobody's";
    EXPECT_EQ(first(), 2);
    da.reset();
    EXPECT_EQ(first(), 2) << "a drive not in use goes alone";
    EXPECT_EQ(dos_getdrive(), 'C');
    db.reset();
    EXPECT_EQ(dos_getdrive(), 0) << "none in use";
    fat_image_close(&ia);
    fat_image_close(&ib);
}

TEST(FatImage, ARefusalIsANoteToTheCallerAndTheClockIsTheCallers) {
    TempDir t;
    fatimg::Vol v{t / "v.img", 0};
    ASSERT_TRUE(fatimg::MakeVolume(v.image, 16, 16384));
    ASSERT_TRUE(fatimg::Put(v, "::/F.BIN", Pattern(3000, 1)));
    fatimg::Vol dirty{t / "dirty.img", 0};
    ASSERT_TRUE(fatimg::MakeVolume(dirty.image, 16, 16384));
    ASSERT_TRUE(fatimg::Put(dirty, "::/F.BIN", Pattern(3000, 1)));
    fatimg::Patch(dirty.image, 37, {0x01});  // not cleanly shut down
    const std::string before = fatimg::Sha256(dirty.image);

    Heard heard;
    FAT_IMAGE img;
    ASSERT_EQ(Open(&img, dirty.image, true, &heard), 0);
    BACKEND be = fat_backend(&img);
    DirRef top;
    ASSERT_EQ(be.ops->open_top(be.self, 'C', true, &top), 0);
    EXPECT_EQ(be.ops->unlink(be.self, top, "F.BIN"), -EROFS);
    EXPECT_EQ(be.ops->unlink(be.self, top, "F.BIN"), -EROFS);
    EXPECT_TRUE(fat_image_write_refused(img));
    ASSERT_EQ(heard.notes.size(), 1u) << "said once";
    EXPECT_EQ(heard.notes[0], std::to_string(FAT_NOTE::kDriveRefused) +
                                  " C:: the volume is marked as not cleanly shut down; check it first (fsck.fat -a, "
                                  "or ScanDisk)");
    be.ops->close_dir(be.self, top);
    fat_image_close(&img);
    EXPECT_EQ(fatimg::Sha256(dirty.image), before);

    // A write stamps the entry with the caller's moment.
    heard.notes.clear();
    ASSERT_EQ(Open(&img, v.image, true, &heard), 0);
    be = fat_backend(&img);
    ASSERT_EQ(be.ops->open_top(be.self, 'C', true, &top), 0);
    int fd;
    int64_t size;
    bool writable;
    FileId id;
    ASSERT_EQ(be.ops->open_file(be.self, top, "F.BIN", OPEN_WRITE, &fd, &size, &writable, &id), 0);
    const uint8_t x = 'x';
    EXPECT_EQ(be.ops->pwrite(be.self, fd, &x, 1, 10), 1);
    be.ops->close(be.self, fd);
    be.ops->close_dir(be.self, top);
    fat_image_close(&img);
    EXPECT_TRUE(heard.notes.empty());
    // The entry is the first of the root: a FAT16 volume of mkfs.fat's
    // layout puts the root after the reserved sector and two FATs.
    Bytes boot = fatimg::ReadAt(v.image, 0, 512);
    const uint64_t root =
        (static_cast<uint64_t>(boot[14] | boot[15] << 8) + 2ull * static_cast<uint64_t>(boot[22] | boot[23] << 8)) *
        512;
    Bytes e = fatimg::ReadAt(v.image, root, 32);
    ASSERT_EQ(std::string(e.begin(), e.begin() + 11), "F       BIN");
    EXPECT_EQ(e[22] | e[23] << 8, 0x6000);
    EXPECT_EQ(e[24] | e[25] << 8, 0x5A21);
}

}  // namespace
