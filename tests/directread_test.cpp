// Reads of a disk split between a direct file and the file that serves
// the rest: each piece must come from where the map says, and only there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "platform/disk/directread.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::TempDir;

namespace {

constexpr uint64_t kDisk = 64 * 1024;
constexpr uint64_t kDirectFile = 48 * 1024;  // the direct file's size: ranges past it come up short

// Served as mapped, the tail of the last one past the direct file's end.
const std::vector<IMAGE_EXTENT> kMap = {
    {4096, 4096, 40960, false},  // direct
    {8192, 4096, 0, true},       // zeros
    {12288, 4096, 1000, false},  // direct again, right after, elsewhere in the file
    // 16384..20480 not mapped
    {20480, 4096, 30000, false},
    {24576, 8192, 45056, false},  // 4096 bytes in the direct file, the rest short
    // 32768.. not mapped
};

struct Files {
    TempDir t;
    Bytes disk;  // what every read must give
    int direct = -1, fallback = -1;
    Files() {
        std::mt19937 rng(7);
        disk.resize(kDisk);
        for (auto& b : disk) b = static_cast<uint8_t>(rng());
        // The fallback holds the disk, but garbage wherever the direct
        // file or a zero range must serve; the direct file garbage but
        // where the map points.
        Bytes back = disk, front(kDirectFile, 0xDD);
        for (const IMAGE_EXTENT& e : kMap) {
            for (uint64_t i = 0; i < e.length; ++i) {
                if (e.zero) {
                    disk[e.start + i] = 0;
                    back[e.start + i] = 0xEE;
                } else if (e.host + i < kDirectFile) {
                    front[e.host + i] = disk[e.start + i];
                    back[e.start + i] = 0xEE;
                }
            }
        }
        zwtest::WriteFile(t / "back", back);
        zwtest::WriteFile(t / "front", front);
        fallback = open((t / "back").c_str(), O_RDONLY | O_CLOEXEC);
        direct = open((t / "front").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Files() {
        close(direct);
        close(fallback);
    }
};

TEST(DirectRead, EachPieceComesFromWhereTheMapSays) {
    Files f;
    ASSERT_GE(f.direct, 0);
    ASSERT_GE(f.fallback, 0);
    struct Case {
        const char* what;
        uint64_t off, len;
        bool anyFallback;  // whether the fallback must serve a piece
    } cases[] = {
        {"inside a direct range", 5000, 1000, false},
        {"a whole direct range", 4096, 4096, false},
        {"inside zeros", 8200, 100, false},
        {"direct, zeros, direct", 4000 + 96, 12288, false},
        {"before the first range", 0, 4096, true},
        {"unmapped into direct", 100, 5000, true},
        {"direct into unmapped", 14000, 4000, true},
        {"unmapped between two ranges, touching both", 16000, 5000, true},
        {"a direct range past the direct file's end", 24576, 8192, true},
        {"across that end", 28000, 1000, true},
        {"past the last range", 40000, 24576, true},
        {"the whole disk", 0, kDisk, true},
        {"one byte at the end of a range", 8191, 1, false},
        {"nothing", 9000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes got(c.len + 1, 0x55);
        IMAGE_READ_COUNTS counts{};
        ASSERT_EQ(direct_read(kMap, f.direct, f.fallback, got.data(), c.len, c.off, &counts), 0);
        EXPECT_EQ(got[c.len], 0x55) << "written past the buffer";
        got.pop_back();
        EXPECT_EQ(got, Bytes(f.disk.begin() + c.off, f.disk.begin() + c.off + c.len));
        EXPECT_EQ(counts.fallback > 0, c.anyFallback);
        EXPECT_EQ(counts.zeros > 0, c.len > 0 && c.off < 12288 && c.off + c.len > 8192);
    }
}

TEST(DirectRead, WithoutADirectFileOrAMapAllComesFromTheFallback) {
    Files f;
    // Nothing mapped: the fallback as it is.
    Bytes got(kDisk);
    ASSERT_EQ(direct_read({}, f.direct, f.fallback, got.data(), got.size(), 0), 0);
    Bytes back;
    ASSERT_TRUE(zwtest::ReadFile(f.t / "back", &back));
    EXPECT_EQ(got, back);
    // No direct file: its ranges from the fallback, zeros still zeros.
    ASSERT_EQ(direct_read(kMap, -1, f.fallback, got.data(), 8192, 4096), 0);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4096), Bytes(back.begin() + 4096, back.begin() + 8192));
    EXPECT_EQ(Bytes(got.begin() + 4096, got.begin() + 8192), Bytes(4096, 0));
}

TEST(DirectRead, AFallbackThatEndsShortIsAnError) {
    Files f;
    Bytes got(8192);
    EXPECT_EQ(direct_read(kMap, f.direct, f.fallback, got.data(), got.size(), kDisk - 4096), -EIO);
    EXPECT_EQ(direct_read(kMap, f.direct, -1, got.data(), 100, 17000), -EBADF);
}

TEST(DirectRead, OnlyASortedListOfDisjointRangesIsUsed) {
    struct Case {
        const char* what;
        std::vector<IMAGE_EXTENT> map;
        bool valid;
    } cases[] = {
        {"none", {}, true},
        {"the test's map", kMap, true},
        {"adjacent", {{0, 10, 0, false}, {10, 10, 100, false}}, true},
        {"unsorted", {{10, 10, 0, false}, {0, 10, 0, false}}, false},
        {"overlapping", {{0, 11, 0, false}, {10, 10, 0, false}}, false},
        {"an empty range", {{0, 0, 0, false}}, false},
        {"a range that wraps", {{UINT64_MAX - 5, 10, 0, false}}, false},
        {"a host range that wraps", {{0, 10, UINT64_MAX - 5, false}}, false},
        {"zeros ignore the host offset", {{0, 10, UINT64_MAX - 5, true}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(direct_map_valid(c.map), c.valid) << c.what;
    std::vector<IMAGE_EXTENT> many(kImageMaxExtents + 1);
    for (size_t i = 0; i < many.size(); ++i) many[i] = IMAGE_EXTENT{i * 512, 512, 0, true};
    EXPECT_FALSE(direct_map_valid(many)) << "more ranges than allowed";
    many.pop_back();
    EXPECT_TRUE(direct_map_valid(many));
}

}  // namespace
