// The clock of the writes to a FAT volume: what SOURCE_DATE_EPOCH may hold,
// the clamp to what a directory entry can store, and the dates a repair
// stamps when the value cannot be read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/dosclock.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

namespace {

// Tests the clock in three stages: text to 64-bit seconds, seconds to a date word and a time word,
// then a whole repair run on a disk image. Date and Time pack the expected words by hand, so the
// first two stages need no image. EntryStamp reads the raw directory entry back, independently of
// the drive code. The last test changes the process environment, so it restores the variable
// before it checks any result of the run.
uint16_t Date(int y, int m, int d) { return static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d); }
// Seconds are stored halved in five bits, so an odd second is lost: 23:59:59 and 23:59:58 both
// give 23 << 11 | 59 << 5 | 29.
uint16_t Time(int h, int m, int s) { return static_cast<uint16_t>(h << 11 | m << 5 | s / 2); }

TEST(DosClock, WhatSourceDateEpochMayHold) {
    struct Case {
        const char* text;
        // 1 for a number, 0 for unset or empty, -1 for text that is no whole number. Digits beyond
        // 64 bits still count as a number and saturate.
        int want;
        int64_t epoch;
    } cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"946684800", 1, 946684800},
        {"-5", 1, -5},
        {"0", 1, 0},
        {"99999999999", 1, 99999999999},
        {"99999999999999999999999", 1, INT64_MAX},
        {"-99999999999999999999999", 1, INT64_MIN},
        {"abc", -1, 0},
        {"12abc", -1, 0},
        {" 12", -1, 0},
        {"12 ", -1, 0},
        {"1.5", -1, 0},
        {"+5", -1, 0},
        {"-", -1, 0},
        {"0x10", -1, 0},
    };
    for (const Case& c : cases) {
        int64_t epoch = 0;
        EXPECT_EQ(dosclock_epoch(c.text, &epoch), c.want) << (c.text ? c.text : "(unset)");
        // The output is compared only after a 1; nothing is required of it after 0 or -1.
        if (c.want == 1) { EXPECT_EQ(epoch, c.epoch) << c.text; }
    }
}

// Date and time clamp together. One second before 1980 becomes midnight of 1980-01-01, not that
// date with 23:59:58 left over. The top year is 2107 because the year field has seven bits: 1980 +
// 127.
TEST(DosClock, AMomentDosCannotStoreIsClampedWhole) {
    struct Case {
        int64_t t;
        uint16_t date, time;
    } cases[] = {
        {946684800, Date(2000, 1, 1), Time(0, 0, 0)},
        {946684801, Date(2000, 1, 1), Time(0, 0, 0)},  // 2-second steps
        {315532800, Date(1980, 1, 1), Time(0, 0, 0)},  // the first moment
        {315532799, Date(1980, 1, 1), Time(0, 0, 0)},  // 1979-12-31 23:59:59
        {-5, Date(1980, 1, 1), Time(0, 0, 0)},
        {INT64_MIN, Date(1980, 1, 1), Time(0, 0, 0)},
        {4354819198, Date(2107, 12, 31), Time(23, 59, 58)},  // the last moment
        {4354819199, Date(2107, 12, 31), Time(23, 59, 58)},
        {4354819200, Date(2107, 12, 31), Time(23, 59, 58)},  // 2108-01-01
        {99999999999, Date(2107, 12, 31), Time(23, 59, 58)},
        {INT64_MAX, Date(2107, 12, 31), Time(23, 59, 58)},
    };
    for (const Case& c : cases) {
        uint16_t date = 0, time = 0;
        dosclock_stamp(c.t, true, &date, &time);
        EXPECT_EQ(date, c.date) << c.t;
        EXPECT_EQ(time, c.time) << c.t;
    }
}

// The date a FAT entry holds: write time at 22, write date at 24.
void EntryStamp(const std::string& img, const std::string& name11, uint16_t* date, uint16_t* time) {
    zwtest::Bytes boot = fatimg::ReadAt(img, 0, 512);
    auto le = [](const zwtest::Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
    // The root directory follows the reserved sectors (14) and the FATs (count at 16, sectors each
    // at 22), scaled by the bytes per sector (11). With 1 reserved sector and 2 FATs of 64, that
    // is sector 129. This holds for FAT12 and FAT16, whose root is a fixed area.
    uint64_t root = static_cast<uint64_t>(le(boot, 14) + boot[16] * le(boot, 22)) * le(boot, 11);
    zwtest::Bytes dir = fatimg::ReadAt(img, root, le(boot, 17) * 32);
    for (size_t i = 0; i + 32 <= dir.size(); i += 32)
        if (std::string(dir.begin() + i, dir.begin() + i + 11) == name11) {
            *time = static_cast<uint16_t>(le(dir, i + 22));
            *date = static_cast<uint16_t>(le(dir, i + 24));
            return;
        }
    // The outputs stay as the caller set them when no entry matches.
    ADD_FAILURE() << name11 << " not in the root";
}

// A repair stamps the pinned moment, clamped; a value that is no whole
// number is said once and the host's clock stamps instead.
TEST(DosClock, ARepairStampsThePinnedMomentOrSaysWhyNot) {
    struct Case {
        const char* sde;
        bool warned;
        uint16_t date;  // 0: today's, from the host clock
    } cases[] = {
        {"-5", false, Date(1980, 1, 1)},
        {"99999999999", false, Date(2107, 12, 31)},
        {"abc", true, 0},
    };
    for (const Case& c : cases) {
        zwtest::TempDir t;
        std::string img = t / "v.img";
        ASSERT_TRUE(fatimg::MakeVolume(img, 16, 16384, "V"));
        ASSERT_TRUE(fatimg::Put(fatimg::Vol{img, 0}, "::/GAME.EXE", zwtest::InfectedHost(zwtest::Decryptor{})));
        const char* old = std::getenv("SOURCE_DATE_EPOCH");
        // Copied because setenv may invalidate the pointer getenv returned; afterwards old only
        // tells whether the variable was set.
        std::string kept = old ? old : "";
        setenv("SOURCE_DATE_EPOCH", c.sde, 1);
        std::time_t before = std::time(nullptr);
        auto r = zwtest::Run({zwtest::Binary(), "-i", img, "C:\\", "/REPAIR"});
        std::time_t after = std::time(nullptr);
        if (old)
            setenv("SOURCE_DATE_EPOCH", kept.c_str(), 1);
        else
            unsetenv("SOURCE_DATE_EPOCH");
        EXPECT_EQ(r.status, 1) << c.sde << r.out << r.err;
        EXPECT_TRUE(zwtest::Has(r.out, "Found strain of W95.MTX !   Removed")) << r.out;
        const std::string warning =
            "zapworm: SOURCE_DATE_EPOCH is not a whole number of seconds: the dates written come from the host clock\n";
        // Comparing the whole of stderr also proves the warning appears no more than once.
        EXPECT_EQ(r.err, c.warned ? warning : "") << c.sde;
        uint16_t date = 0, time = 0;
        EntryStamp(img, "GAME    EXE", &date, &time);
        if (c.date) {
            EXPECT_EQ(date, c.date) << c.sde;
        } else {
            uint16_t d0, t0, d1, t1;
            dosclock_stamp(before, false, &d0, &t0);
            dosclock_stamp(after, false, &d1, &t1);
            // The run may cross midnight, so the day before it or the day after it is accepted.
            EXPECT_TRUE(date == d0 || date == d1) << c.sde << ": " << date;
        }
    }
}

}  // namespace
