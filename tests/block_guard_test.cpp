// The block source's two guards at the byte level: the copy-on-write layer
// of a dry run and the undo file, under writes that start and end inside
// sectors, span chunks, and reach a last sector shorter than 512 bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/disk/blocksource.h"
#include "platform/disk/restore.h"
#include "platform/disk/undo.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::TempDir;

namespace {

// A disk of n bytes (not a whole number of sectors), each byte its own.
Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

struct Write {
    uint64_t off;
    size_t len;
    uint8_t fill;
};
constexpr size_t kSize = 300000;
constexpr uint64_t kChunkEdge = kUndoChunkSectors * kUndoSector;
static_assert(kChunkEdge + 1000 < kSize, "the disk holds two chunks");
// Inside one sector; across a sector edge; over the edge of the undo
// file's chunks; the short last sector; the same bytes again; the first
// sector; up to the short one.
const Write kWrites[] = {
    {700, 10, 0xA1}, {1020, 9, 0xB2}, {kChunkEdge - 300, 900, 0xC3}, {kSize - 37, 37, 0xD4},
    {700, 10, 0xE5}, {0, 512, 0xF6},  {299000, 700, 0x17},
};

TEST(BlockGuard, ADryRunReadsBackItsWritesAndLeavesTheDisk) {
    TempDir t;
    const Bytes orig = Pattern(kSize);
    zwtest::WriteFile(t / "d.img", orig);
    BLOCK_SOURCE s;
    std::string why;
    ASSERT_EQ(block_open_held(&s, (t / "d.img").c_str(), true, &why), 0) << why;
    EXPECT_TRUE(s.rw);
    Bytes want = orig;
    for (const Write& w : kWrites) {
        Bytes b(w.len, w.fill);
        ASSERT_EQ(block_write(s, b.data(), b.size(), w.off), 0);
        std::copy(b.begin(), b.end(), want.begin() + static_cast<long>(w.off));
    }
    EXPECT_EQ(block_write(s, want.data(), 10, kSize - 5), -EIO) << "past the end";
    Bytes got(kSize);
    ASSERT_EQ(block_read(s, got.data(), got.size(), 0), 0);
    EXPECT_TRUE(got == want);
    // Pieces that begin and end inside held and unheld sectors alike.
    for (uint64_t off : {uint64_t{1}, uint64_t{511}, uint64_t{1019}, kChunkEdge - 4, uint64_t{kSize - 9}}) {
        Bytes part(9);
        ASSERT_EQ(block_read(s, part.data(), part.size(), off), 0);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + static_cast<long>(off))) << off;
    }
    EXPECT_EQ(block_flush(s), 0);
    block_close(&s);
    Bytes after;
    zwtest::ReadFile(t / "d.img", &after);
    EXPECT_TRUE(after == orig);
}

TEST(BlockGuard, AnUndoFileGivesBackEveryByte) {
    TempDir t;
    const Bytes orig = Pattern(kSize);
    zwtest::WriteFile(t / "d.img", orig);
    BLOCK_SOURCE s;
    std::string why;
    ASSERT_EQ(block_open(&s, (t / "d.img").c_str(), true, &why), 0) << why;
    ASSERT_EQ(undo_begin(&s.undo, (t / "undo").c_str(), s.fd, s.size, nullptr, &why), 0) << why;
    Bytes want = orig;
    for (const Write& w : kWrites) {
        Bytes b(w.len, w.fill);
        ASSERT_EQ(block_write(s, b.data(), b.size(), w.off), 0);
        std::copy(b.begin(), b.end(), want.begin() + static_cast<long>(w.off));
    }
    block_close(&s);
    Bytes now;
    zwtest::ReadFile(t / "d.img", &now);
    ASSERT_TRUE(now == want);
    ASSERT_EQ(block_open(&s, (t / "d.img").c_str(), true, &why), 0) << why;
    UNDO_RESTORED done;
    ASSERT_EQ(undo_restore((t / "undo").c_str(), s, false, &done, &why), 0) << why;
    block_close(&s);
    // The sectors the writes touched: 0-2, 511-513, 583-585 (the short one).
    EXPECT_EQ(done.putBack, 9);
    EXPECT_EQ(done.changedCount, 0);
    zwtest::ReadFile(t / "d.img", &now);
    EXPECT_TRUE(now == orig);
}

}  // namespace
