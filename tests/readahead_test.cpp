// The read-ahead under a block source, through io_uring and through its
// thread pool: whatever was hinted, a read gives what the disk holds; a
// write is read back as written while an older copy is held or still in
// flight; the bound holds; a read that comes up short is the caller's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/disk/blocksource.h"
#include "platform/fat/fatbackend.h"
#include "platform/fat/image.h"
#include "platform/test/fake.h"
#include "tests/support/fat_builder.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::TempDir;

namespace {

constexpr size_t kDisk = 1 << 20;

Bytes Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// The engine under test: io_uring (false) or the thread pool (true); the
// slow disk's delay set back at the end.
class ReadAhead : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { g_read_ahead_pool = GetParam(); }
    void TearDown() override {
        g_read_ahead_pool = false;
        g_read_ahead_eager = true;
        g_read_delay_us = -1;
    }
    // Opens path as a block source with a read-ahead of bytes; skips the
    // io_uring case where the kernel refuses a ring.
    void Open(BLOCK_SOURCE* s, const std::string& path, bool write, size_t bytes) {
        std::string why;
        ASSERT_EQ(block_open(s, path.c_str(), write, &why), 0) << why;
        block_read_ahead(s, bytes);
        ASSERT_TRUE(s->ra);
        EXPECT_FALSE(GetParam() && ra_stats(*s->ra).uring);
        if (!GetParam() && !ra_stats(*s->ra).uring) GTEST_SKIP() << "no io_uring here";
    }
};

TEST_P(ReadAhead, EveryReadGivesTheDiskWhateverWasHinted) {
    TempDir t;
    const Bytes disk = Random(kDisk, 3);
    zwtest::WriteFile(t / "disk", disk);
    BLOCK_SOURCE s;
    Open(&s, t / "disk", false, 80 * 1024);  // 18 blocks: hints are dropped and copies reused
    if (HasFatalFailure() || IsSkipped()) return;
    std::mt19937 rng(11);
    Bytes got;
    // Which hints the bound holds depends on which reads have ended, so on
    // the scheduler; what a hint held gives does not: its read is served.
    uint64_t kept = 0, served = 0;
    for (int round = 0; round < 400; ++round) {
        for (int h = 0; h < 3; ++h) block_hint(s, rng() % (kDisk + 8192), rng() % 6000);
        const uint64_t off = rng() % kDisk;
        const size_t len = 1 + rng() % std::min<uint64_t>(12000, kDisk - off);
        got.assign(len, 0xAA);
        ASSERT_EQ(block_read(s, got.data(), len, off), 0);
        ASSERT_EQ(0, std::memcmp(got.data(), disk.data() + off, len)) << "at " << off << " for " << len;
        // Reads where the hints point, as a walk would.
        if (round % 2) {
            const uint64_t at = rng() % (kDisk - 4096);
            const READ_AHEAD_STATS before = ra_stats(*s.ra);
            block_hint(s, at, 4096);
            // Held: each of its blocks was taken anew (one asked for before
            // may have been let go for another since).
            const uint64_t blocks = at % 4096 ? 2 : 1;
            const READ_AHEAD_STATS after = ra_stats(*s.ra);
            const bool held = after.dropped == before.dropped && after.hinted == before.hinted + blocks;
            got.assign(1024, 0);
            ASSERT_EQ(block_read(s, got.data(), 1024, at + 100), 0);
            ASSERT_EQ(0, std::memcmp(got.data(), disk.data() + at + 100, 1024));
            if (held) {
                ++kept;
                served += ra_stats(*s.ra).hits - before.hits;
            }
        }
    }
    EXPECT_EQ(served, kept);
    EXPECT_GT(ra_stats(*s.ra).dropped, 0u);
    EXPECT_LE(ra_stats(*s.ra).peakBytes, 80u * 1024);
    block_close(&s);
    // Hints the bound holds whole, however the reads are timed: each
    // read is served.
    Open(&s, t / "disk", false, 80 * 1024);
    for (uint64_t k = 0; k < 12; ++k) block_hint(s, k * 65536 + 300, 2000);
    for (uint64_t k = 0; k < 12; ++k) {
        got.assign(2000, 0);
        ASSERT_EQ(block_read(s, got.data(), got.size(), k * 65536 + 300), 0);
        ASSERT_EQ(0, std::memcmp(got.data(), disk.data() + k * 65536 + 300, got.size()));
    }
    EXPECT_EQ(ra_stats(*s.ra).hits, 12u);
    EXPECT_EQ(ra_stats(*s.ra).misses, 0u);
    EXPECT_EQ(ra_stats(*s.ra).dropped, 0u);
    block_close(&s);
}

// A write over a copy the read-ahead holds, has in flight (a slow disk:
// the read is out while the write is made) or has yet to issue.
TEST_P(ReadAhead, AWriteIsReadBackAsWrittenOverAnOlderCopy) {
    enum When { kHeld, kInFlight, kWaiting };
    for (When when : {kHeld, kInFlight, kWaiting}) {
        SCOPED_TRACE(when);
        TempDir t;
        const Bytes disk = Random(kDisk, 5);
        zwtest::WriteFile(t / "disk", disk);
        g_read_delay_us = when == kInFlight ? 200000 : -1;
        BLOCK_SOURCE s;
        Open(&s, t / "disk", true, kReadAheadDefault);
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(s.rw);
        const uint64_t at = 40960;
        block_hint(s, at - 4096, 3 * 4096);
        if (when == kHeld) ra_settle(*s.ra);
        if (when == kInFlight) {
            // Another read waited for issues the hinted blocks with it.
            block_hint(s, 0, 512);
            Bytes head(512);
            ASSERT_EQ(block_read(s, head.data(), head.size(), 0), 0);
        }
        const Bytes now = Random(700, 9);
        ASSERT_EQ(block_write(s, now.data(), now.size(), at + 10), 0);
        Bytes got(4096 * 3);
        ASSERT_EQ(block_read(s, got.data(), got.size(), at - 4096), 0);
        Bytes want(disk.begin() + (at - 4096), disk.begin() + (at + 8192));
        std::memcpy(want.data() + 4096 + 10, now.data(), now.size());
        EXPECT_EQ(got, want);
        // Asked for again, it is read again, as the disk now holds it.
        block_hint(s, at, 4096);
        ra_settle(*s.ra);
        got.assign(4096, 0);
        ASSERT_EQ(block_read(s, got.data(), got.size(), at), 0);
        EXPECT_EQ(0, std::memcmp(got.data(), want.data() + 4096, 4096));
        EXPECT_GE(ra_stats(*s.ra).forgotten, 1u);
        block_close(&s);
    }
}

// The disk ends before the size the source was opened with: the read-ahead's
// read comes up short, and the read is the caller's, which fails.
TEST_P(ReadAhead, AShortReadIsNeverServed) {
    TempDir t;
    zwtest::WriteFile(t / "disk", Random(kDisk, 7));
    BLOCK_SOURCE s;
    Open(&s, t / "disk", false, kReadAheadDefault);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(truncate((t / "disk").c_str(), kDisk - 6000), 0);
    block_hint(s, kDisk - 16384, 16384);
    ra_settle(*s.ra);
    EXPECT_GE(ra_stats(*s.ra).failed, 1u);
    Bytes got(4096);
    EXPECT_EQ(block_read(s, got.data(), got.size(), kDisk - 4096), -EIO);
    block_close(&s);
}

// A container's split source: its reads ahead follow the map, as its own do.
TEST_P(ReadAhead, ASplitSourceReadsAheadThroughItsMap) {
    TempDir t;
    Bytes disk = Random(kDisk, 13);
    Bytes front(65536, 0xDD), back = disk;
    const std::vector<IMAGE_EXTENT> map = {{8192, 8192, 4096, false}, {20480, 4096, 0, true}};
    for (uint64_t i = 0; i < 8192; ++i) {
        front[4096 + i] = disk[8192 + i];
        back[8192 + i] = 0xEE;
    }
    for (uint64_t i = 0; i < 4096; ++i) disk[20480 + i] = 0;
    zwtest::WriteFile(t / "disk", back);
    zwtest::WriteFile(t / "front", front);
    BLOCK_SOURCE s;
    std::string why;
    ASSERT_EQ(block_open(&s, (t / "disk").c_str(), false, &why), 0) << why;
    block_split(&s, open((t / "front").c_str(), O_RDONLY | O_CLOEXEC), map);
    block_read_ahead(&s, kReadAheadDefault);
    ASSERT_TRUE(s.ra);
    block_hint(s, 0, 32768);
    ra_settle(*s.ra);
    Bytes got(32768);
    ASSERT_EQ(block_read(s, got.data(), got.size(), 0), 0);
    EXPECT_EQ(0, std::memcmp(got.data(), disk.data(), got.size()));
    EXPECT_EQ(ra_stats(*s.ra).hits, 1u);
    block_close(&s);
}

// A repair through the FAT drive: the listing reads the file's head ahead,
// the repair writes it, and the drive reads back what was written.
TEST_P(ReadAhead, ARepairedHeadIsReadBackAsWritten) {
    TempDir t;
    fatimg::Vol vol{t / "a.img", 0};
    ASSERT_TRUE(fatimg::MakeVolume(vol.image, 32, 65536, "RA"));
    const Bytes old = Random(20000, 17);
    ASSERT_TRUE(fatimg::Put(vol, "::/HOST.EXE", old));
    BLOCK_SOURCE src;
    Open(&src, vol.image, true, kReadAheadDefault);
    if (HasFatalFailure() || IsSkipped()) return;
    FAT_IMAGE img;
    FAT_ENV env;
    env.now = [](void*, uint16_t* d, uint16_t* tm) { *d = 0x5A21, *tm = 0; };
    std::string why;
    ASSERT_EQ(fat_image_open(&img, std::move(src), env, &why), 0) << why;
    BACKEND b = fat_backend(&img);
    DirRef root;
    ASSERT_EQ(b.ops->open_top(b.self, 'C', true, &root), 0);
    std::vector<HostEntry> list;
    ASSERT_EQ(b.ops->list_dir(b.self, root, &list), 0);
    ra_settle(*img.src.ra);  // the head's old copy is held
    int fd;
    int64_t size;
    bool writable;
    FileId id;
    const Bytes now = Random(600, 19);
    ASSERT_EQ(b.ops->open_file(b.self, root, "HOST.EXE", OPEN_WRITE, &fd, &size, &writable, &id), 0);
    ASSERT_EQ(b.ops->pwrite(b.self, fd, now.data(), now.size(), 100), static_cast<int64_t>(now.size()));
    ASSERT_EQ(b.ops->sync(b.self, fd), 0);
    b.ops->close(b.self, fd);
    ASSERT_EQ(b.ops->open_file(b.self, root, "HOST.EXE", OPEN_READ, &fd, &size, &writable, &id), 0);
    Bytes got(1024);
    ASSERT_EQ(b.ops->pread(b.self, fd, got.data(), got.size(), 0), 1024);
    b.ops->close(b.self, fd);
    Bytes want(old.begin(), old.begin() + 1024);
    std::memcpy(want.data() + 100, now.data(), now.size());
    EXPECT_EQ(got, want);
    EXPECT_GE(ra_stats(*img.src.ra).forgotten, 1u);
    b.ops->close_dir(b.self, root);
    fat_image_close(&img);
}

// A disk that answers at once: from the start, and after a run of fast
// reads, most hints go, until a read is slow; the reads give the disk
// throughout.
TEST_P(ReadAhead, AFastDiskLetsMostHintsGo) {
    TempDir t;
    const Bytes disk = Random(9 * kDisk, 23);  // files 64 KiB apart: a read each
    zwtest::WriteFile(t / "disk", disk);
    g_read_ahead_eager = false;
    g_read_delay_us = 0;  // the emulated disk's speed is said by its delay, never timed
    BLOCK_SOURCE s;
    Open(&s, t / "disk", false, kReadAheadDefault);
    if (HasFatalFailure() || IsSkipped()) return;
    Bytes got(1024);
    auto walk = [&](uint64_t from, int files) {
        for (int k = 0; k < files; ++k)
            if (block_hint_wanted(s)) block_hint(s, from + k * 65536u, 1024);
        for (int k = 0; k < files; ++k) {
            ASSERT_EQ(block_read(s, got.data(), got.size(), from + k * 65536u), 0);
            ASSERT_EQ(0, std::memcmp(got.data(), disk.data() + from + k * 65536u, got.size()));
        }
    };
    walk(0, 40);
    EXPECT_EQ(ra_stats(*s.ra).quiet, 39u);  // the first was the probe
    // Slow: the next probe's read takes long, and the hints are taken.
    g_read_delay_us = 2000;
    walk(40 * 65536, 30);
    const READ_AHEAD_STATS slow = ra_stats(*s.ra);
    walk(70 * 65536, 20);
    EXPECT_EQ(ra_stats(*s.ra).quiet, slow.quiet);
    EXPECT_GE(ra_stats(*s.ra).hits, slow.hits + 19);
    // Fast again: after a run of fast reads, the hints go again.
    g_read_delay_us = 0;
    walk(0, 40);
    walk(80 * 65536, 40);
    EXPECT_GT(ra_stats(*s.ra).quiet, slow.quiet + 20);
    block_close(&s);
}

// An allocation elsewhere in the program fails while reads are in flight:
// the read-ahead waits for them, gives back its copies and turns off;
// every read and write after goes to the disk. With nothing left to give,
// the allocation fails.
TEST_P(ReadAhead, MemoryShortElsewhereTurnsItOff) {
    TempDir t;
    Bytes disk = Random(kDisk, 29);
    zwtest::WriteFile(t / "disk", disk);
    g_read_delay_us = 20000;  // the reads are still out when memory runs short
    BLOCK_SOURCE s;
    Open(&s, t / "disk", true, kReadAheadDefault);
    if (HasFatalFailure() || IsSkipped()) return;
    for (uint64_t k = 0; k < 40; ++k) block_hint(s, k * 16384, 8192);
    Bytes got(512);
    ASSERT_EQ(block_read(s, got.data(), got.size(), 0), 0);  // issues the others
    const std::new_handler handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    handler();  // as operator new calls it, from outside the read-ahead
    const READ_AHEAD_STATS off = ra_stats(*s.ra);
    EXPECT_TRUE(off.gaveUp);
    const Bytes now = Random(3000, 31);
    ASSERT_EQ(block_write(s, now.data(), now.size(), 16384 + 100), 0);
    std::memcpy(disk.data() + 16384 + 100, now.data(), now.size());
    block_hint(s, 0, 65536);
    for (uint64_t k = 0; k < 40; ++k) {
        got.assign(8192, 0);
        ASSERT_EQ(block_read(s, got.data(), got.size(), k * 16384), 0);
        ASSERT_EQ(0, std::memcmp(got.data(), disk.data() + k * 16384, got.size())) << k;
    }
    EXPECT_EQ(ra_stats(*s.ra).hits, off.hits);
    EXPECT_EQ(ra_stats(*s.ra).requests, off.requests);
    EXPECT_THROW(handler(), std::bad_alloc);
    block_close(&s);
    EXPECT_NE(std::get_new_handler(), handler) << "the handler outlived the read-ahead";
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadAhead, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Threads" : "IoUring"; });

}  // namespace

// ---- memory that runs short ---------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define ZW_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZW_TEST_ASAN 1
#endif
#endif

// A disk of many small programs, one infected, in a few folders.
Bytes ManyFilesDisk() {
    zwtest::FatVolume v;
    v.type = zwtest::FAT16;
    v.sectors = 40000;
    v.label = "MANY";
    for (int d = 0; d < 6; ++d) {
        std::vector<zwtest::FatNode> files;
        for (int f = 0; f < 150; ++f)
            files.push_back(zwtest::FatFile("F" + std::to_string(d * 1000 + f) + ".EXE", zwtest::MinimalPE(2048)));
        v.root.push_back(zwtest::FatDir("DIR" + std::to_string(d), std::move(files)));
    }
    v.root.push_back(zwtest::FatFile("HOST.EXE", zwtest::InfectedHost(zwtest::Decryptor{})));
    return zwtest::WrapInMbr(zwtest::BuildFat(v));
}

// The test build's scan of image, its address space bound to mib MiB
// (0: unbound), the read-ahead's summary on standard error.
zwtest::RunResult ScanBound(const std::string& image, unsigned mib, const std::string& readAhead, bool pool) {
    std::vector<std::string> argv{"/usr/bin/env",
                                  std::string("ZW_TEST_READ_AHEAD_POOL=") + (pool ? "1" : "0"),
                                  "ZW_TEST_READ_AHEAD_STATS=1",
                                  zwtest::TestBinary(),
                                  "-i",
                                  image,
                                  "--read-ahead",
                                  readAhead};
    return zwtest::RunInChild(argv, false, "", [mib] {
        if (mib == 0) return true;
        const rlimit lim{rlim_t{mib} << 20, rlim_t{mib} << 20};
        return setrlimit(RLIMIT_AS, &lim) == 0;
    });
}

// Under a bound on memory a little above what the scan needs without a
// read-ahead, a large read-ahead gives up what it cannot get: every file is
// scanned, the screen and the status are those of a run without the bound.
TEST(ReadAheadMemory, AShortageCostsTheScanNothing) {
#ifdef ZW_TEST_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any bound leaves";
#endif
    TempDir t;
    zwtest::WriteFile(t / "many.img", ManyFilesDisk());
    const zwtest::RunResult free = ScanBound(t / "many.img", 0, "0", false);
    ASSERT_EQ(free.status, 1) << free.err;
    ASSERT_TRUE(zwtest::Has(free.out, "901 files scanned.")) << free.out;
    // The least bound the scan runs in whole without a read-ahead.
    unsigned lo = 4, hi = 512;
    while (lo + 1 < hi) {
        const unsigned mid = (lo + hi) / 2;
        const zwtest::RunResult r = ScanBound(t / "many.img", mid, "0", false);
        (r.status == free.status && r.out == free.out ? hi : lo) = mid;
    }
    ASSERT_LT(hi, 512u) << "no bound lets the scan run";
    int gaveUp = 0;
    for (bool pool : {false, true})
        for (const char* ahead : {"1G", "20M", "8M"})
            for (unsigned extra : {2u, 4u, 16u}) {
                SCOPED_TRACE(std::string(pool ? "threads, " : "io_uring, ") + ahead + ", " + std::to_string(hi) + "+" +
                             std::to_string(extra) + " MiB");
                const zwtest::RunResult r = ScanBound(t / "many.img", hi + extra, ahead, pool);
                EXPECT_EQ(r.status, free.status) << r.err;
                EXPECT_EQ(r.out, free.out);
                // The read-ahead's summary line last; nothing else.
                const size_t summary = r.err.rfind("read-ahead: ");
                ASSERT_NE(summary, std::string::npos) << r.err;
                EXPECT_EQ(r.err.substr(0, summary), "");
                gaveUp += zwtest::Has(r.err.substr(summary), "gave its memory up");
            }
    EXPECT_GT(gaveUp, 0) << "no bound was tight enough to try the read-ahead";
}
