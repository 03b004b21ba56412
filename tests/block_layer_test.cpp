// The layers a block source stacks, each over a recording layer that logs
// what reaches it: what a dry run's copy-on-write and the undo journal pass
// down of a write, a read back, a flush and a commit, and in what order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/disk/cow.h"
#include "platform/disk/layer.h"
#include "platform/disk/undo.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::TempDir;

namespace {

// A disk in memory that logs each call reaching it, and where the undo
// file's records ended when the first write came.
struct RECORDER {
    Bytes disk;
    std::vector<std::string> events;
    const UNDO_LOG* log = nullptr;
    uint64_t undoEndAtFirstWrite = 0;
};

std::string At(size_t len, uint64_t off) { return std::to_string(len) + "@" + std::to_string(off); }

RECORDER& Rec(BLOCK_LAYER& l) { return *static_cast<RECORDER*>(l.self); }

int RecRead(BLOCK_LAYER& l, void* buf, size_t len, uint64_t off) {
    Rec(l).events.push_back("read " + At(len, off));
    std::memcpy(buf, Rec(l).disk.data() + off, len);
    return 0;
}
int RecWrite(BLOCK_LAYER& l, const void* buf, size_t len, uint64_t off) {
    RECORDER& r = Rec(l);
    if (r.log && r.undoEndAtFirstWrite == 0) r.undoEndAtFirstWrite = r.log->end;
    r.events.push_back("write " + At(len, off));
    std::memcpy(r.disk.data() + off, buf, len);
    return 0;
}
void RecChanging(BLOCK_LAYER& l, uint64_t off, size_t len) { Rec(l).events.push_back("changing " + At(len, off)); }
int RecFlush(BLOCK_LAYER& l) {
    Rec(l).events.push_back("flush");
    return 0;
}
int RecCommit(BLOCK_LAYER& l) {
    Rec(l).events.push_back("commit");
    return 0;
}
const BLOCK_LAYER_OPS kRecOps = {RecRead, RecWrite, RecChanging, RecFlush, RecCommit};

enum Top { kCow, kUndo, kUndoOff, kUndoFailed };

struct LAYER_CASE {
    const char* name;
    Top top;
    int writeRc;
    std::vector<std::string> onWrite;   // what reaches the disk of the write of 10 bytes at 700
    std::vector<std::string> onRead;    // of the read back of its sector
    std::vector<std::string> onCommit;  // of a flush, then a commit
};

TEST(BlockLayer, EachTopPassesDownWhatItMust) {
    const LAYER_CASE cases[] = {
        // A dry run: the copies below dropped, the rest of the sector read
        // from the disk; nothing ever written there.
        {"dry run", kCow, 0, {"changing 10@700", "read 512@512"}, {}, {}},
        // The journal holds the write until the commit, then writes the
        // whole sector and flushes.
        {"undo file", kUndo, 0, {"changing 10@700", "read 512@512"}, {}, {"write 512@512", "flush"}},
        // No undo file: every call goes below as it came.
        {"no undo file", kUndoOff, 0, {"write 10@700"}, {"read 512@512"}, {"flush", "commit"}},
        // The undo file failed: the write is refused, none reaches the disk.
        {"undo file failed", kUndoFailed, -EIO, {"changing 10@700"}, {"read 512@512"}, {}},
    };
    for (const LAYER_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        RECORDER rec;
        rec.disk.resize(4096);
        for (size_t i = 0; i < rec.disk.size(); ++i) rec.disk[i] = static_cast<uint8_t>(i * 13);
        const Bytes orig = rec.disk;
        zwtest::WriteFile(t / "d.img", rec.disk);
        BLOCK_LAYER bottom{&kRecOps, &rec, nullptr};
        COW_LAYER cow;
        cow.on = true;
        cow.size = rec.disk.size();
        UNDO_LOG log;
        int disk = open((t / "d.img").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(disk, 0);
        std::string why;
        if (c.top == kUndo || c.top == kUndoFailed) {
            ASSERT_EQ(undo_begin(&log, (t / "u.undo").c_str(), disk, rec.disk.size(), nullptr, &why), 0) << why;
        }
        if (c.top == kUndoFailed) log.failed = "No space left on device";
        rec.log = &log;
        BLOCK_LAYER top =
            c.top == kCow ? BLOCK_LAYER{&kCowLayerOps, &cow, &bottom} : BLOCK_LAYER{&kUndoLayerOps, &log, &bottom};

        const Bytes ten(10, 0xAB);
        EXPECT_EQ(layer_write(top, ten.data(), ten.size(), 700), c.writeRc);
        EXPECT_EQ(rec.events, c.onWrite);
        rec.events.clear();

        Bytes want(orig.begin() + 512, orig.begin() + 1024);
        if (c.writeRc == 0) std::copy(ten.begin(), ten.end(), want.begin() + (700 - 512));
        Bytes got(512);
        EXPECT_EQ(layer_read(top, got.data(), got.size(), 512), 0);
        EXPECT_EQ(got, want);
        EXPECT_EQ(rec.events, c.onRead);
        rec.events.clear();

        const int rc = layer_flush(top);
        EXPECT_EQ(rc == 0 ? layer_commit(top) : rc, c.top == kUndoFailed ? -EIO : 0);
        EXPECT_EQ(rec.events, c.onCommit);
        // The old bytes and the hashes reach the undo file before the
        // sector they keep reaches the disk.
        if (c.top == kUndo) { EXPECT_GT(rec.undoEndAtFirstWrite, kUndoHeader); }
        EXPECT_TRUE(c.top == kCow || c.writeRc != 0 ? rec.disk == orig
                                                    : std::equal(ten.begin(), ten.end(), rec.disk.begin() + 700));
        undo_close(&log);
        close(disk);
    }
}

}  // namespace
