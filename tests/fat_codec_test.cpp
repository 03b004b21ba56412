// The FAT layer on bytes alone, with no image and no mount: the entry
// codec of each FAT type, and the parsing of directory entries and long
// names.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fat/dirent.h"
#include "platform/fat/fattable.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Entry n read through the codec from a table's bytes.
uint32_t Get(const FAT_OPS& o, const Bytes& fat, uint64_t n) { return o.get(fat.data() + o.byteOf(n), n); }
void Set(const FAT_OPS& o, Bytes* fat, uint64_t n, uint32_t v) { o.set(fat->data() + o.byteOf(n), n, v); }

TEST(FatCodec, ReadsEachTypeAtItsPlace) {
    // FAT12 entries 2 = 0x123, 3 = 0x456 pack as 23 61 45; FAT16 and FAT32
    // are little-endian words, FAT32's top 4 bits not part of the value.
    struct Case {
        int type;
        Bytes fat;
        uint64_t n;
        uint32_t want;
    } cases[] = {
        {12, {0xF8, 0xFF, 0xFF, 0x23, 0x61, 0x45}, 2, 0x123},
        {12, {0xF8, 0xFF, 0xFF, 0x23, 0x61, 0x45}, 3, 0x456},
        {12, {0xF8, 0xFF, 0xFF, 0x23, 0x61, 0x45}, 1, 0xFFF},
        {16, {0xF8, 0xFF, 0xFF, 0xFF, 0x34, 0x12}, 2, 0x1234},
        {32, {0, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0xF2}, 2, 0x02345678},
    };
    for (const Case& c : cases) {
        const FAT_OPS& o = *fat_ops(c.type);
        EXPECT_EQ(Get(o, c.fat, c.n), c.want) << "FAT" << c.type << " entry " << c.n;
    }
    EXPECT_EQ(fat_ops(8), nullptr);
}

TEST(FatCodec, SettingAnEntryKeepsItsNeighboursAndFat32sTopBits) {
    // Every FAT12 entry of a table set in turn, odd and even: the others stay.
    const FAT_OPS& f12 = *fat_ops(12);
    Bytes fat(f12.bytes(10), 0);
    for (uint64_t n = 0; n < 10; ++n) Set(f12, &fat, n, static_cast<uint32_t>(0xA00 + n));
    for (uint64_t n = 0; n < 10; ++n) EXPECT_EQ(Get(f12, fat, n), 0xA00 + n) << n;
    Set(f12, &fat, 5, 0xFFFF);  // only 12 bits are the entry's
    EXPECT_EQ(Get(f12, fat, 5), 0xFFFu);
    EXPECT_EQ(Get(f12, fat, 4), 0xA04u);
    EXPECT_EQ(Get(f12, fat, 6), 0xA06u);

    const FAT_OPS& f32 = *fat_ops(32);
    Bytes w = {0x00, 0x00, 0x00, 0xA0};
    f32.set(w.data(), 0, 0xFFFFFFFF);
    EXPECT_EQ(w, (Bytes{0xFF, 0xFF, 0xFF, 0xAF})) << "the top 4 bits are kept";
    EXPECT_EQ(f32.get(w.data(), 0), 0x0FFFFFFFu);
}

TEST(FatCodec, AFat12EntryMayStraddleTwoSectors) {
    // In 512-byte sectors, entry 341 lies at byte 511: its low half in one
    // sector, its high half in the next. The table's bytes are the same
    // however they are cut, and the layout the straddling entry needs is
    // what the codec says.
    const FAT_OPS& o = *fat_ops(12);
    EXPECT_EQ(o.byteOf(341), 511u);
    EXPECT_EQ(o.byteOf(340), 510u);
    EXPECT_EQ(o.span, 2u);
    Bytes fat(1024, 0);
    Set(o, &fat, 340, 0xABC);
    Set(o, &fat, 341, 0x123);
    Set(o, &fat, 342, 0xDEF);
    EXPECT_EQ(fat[510], 0xBC);
    EXPECT_EQ(fat[511], 0x3A);
    EXPECT_EQ(fat[512], 0x12);
    EXPECT_EQ(Get(o, fat, 341), 0x123u);
    EXPECT_EQ(Get(o, fat, 342), 0xDEFu);
}

TEST(FatCodec, EndsAndSizesPerType) {
    struct Case {
        int type;
        uint32_t eoc, mark, clean;
        uint64_t bytesOf3, byteOf2;
    } cases[] = {
        {12, 0xFF8, 0xFFF, 0, 5, 3},
        {16, 0xFFF8, 0xFFFF, 0x8000, 6, 4},
        {32, 0x0FFFFFF8, 0x0FFFFFFF, 0x08000000, 12, 8},
    };
    for (const Case& c : cases) {
        const FAT_OPS& o = *fat_ops(c.type);
        EXPECT_EQ(o.eoc, c.eoc) << c.type;
        EXPECT_EQ(o.eocMark, c.mark) << c.type;
        EXPECT_GE(o.eocMark, o.eoc) << c.type;
        EXPECT_EQ(o.cleanBit, c.clean) << c.type;
        EXPECT_EQ(o.bytes(3), c.bytesOf3) << c.type;
        EXPECT_EQ(o.byteOf(2), c.byteOf2) << c.type;
    }
}

// A 32-byte 8.3 entry.
Bytes Entry(const char* name11, uint8_t attr, uint16_t hi = 0, uint16_t lo = 0, uint32_t size = 0) {
    Bytes e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[11] = attr;
    e[20] = static_cast<uint8_t>(hi);
    e[21] = static_cast<uint8_t>(hi >> 8);
    e[26] = static_cast<uint8_t>(lo);
    e[27] = static_cast<uint8_t>(lo >> 8);
    for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    return e;
}

// A long-name entry: ordinal byte, checksum, up to 13 characters of text.
Bytes LongEntry(uint8_t ord, uint8_t sum, const std::string& text) {
    static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    Bytes e(32, 0xFF);
    e[0] = ord;
    e[11] = 0x0F;
    e[12] = 0;
    e[13] = sum;
    e[26] = e[27] = 0;
    for (size_t i = 0; i < 13; ++i) {
        uint16_t c = i < text.size() ? static_cast<uint8_t>(text[i]) : i == text.size() ? 0 : 0xFFFF;
        e[static_cast<size_t>(at[i])] = static_cast<uint8_t>(c);
        e[static_cast<size_t>(at[i]) + 1] = static_cast<uint8_t>(c >> 8);
    }
    return e;
}

TEST(DirEntry, NamesAsTheDriveShowsThem) {
    struct Case {
        const char* raw;
        const char* want;
    } cases[] = {
        {"README  TXT", "README.TXT"},
        {"NOEXT      ", "NOEXT"},
        {"\x05"
         "BC     EXE",
         "\xE5"
         "BC.EXE"},                     // 0x05 stands for a first byte of E5
        {"A/B\\C   X.Y", "A?B?C.X?Y"},  // separators and dots cannot stand in a path
        {"   X    EXE", "?  X.EXE"},    // a blank first byte
        {".          ", "."},
        {"..         ", ".."},
        {"AB\x01     TXT", "AB?.TXT"},
    };
    for (const Case& c : cases) EXPECT_EQ(dirent_name(Entry(c.raw, 0x20).data()), c.want) << c.raw;
}

TEST(DirEntry, ClusterHighWordOnlyOnFat32) {
    Bytes e = Entry("F       BIN", 0x20, 0x0012, 0x3456, 70000);
    EXPECT_EQ(dirent_cluster(e.data(), 32), 0x00123456u);
    EXPECT_EQ(dirent_cluster(e.data(), 16), 0x3456u);
    EXPECT_EQ(dirent_size(e.data()), 70000u);
    dirent_set_cluster(e.data(), 16, 0);
    EXPECT_EQ(dirent_cluster(e.data(), 32), 0x00120000u) << "FAT16 leaves the high word alone";
    dirent_set_cluster(e.data(), 32, 0);
    EXPECT_EQ(dirent_cluster(e.data(), 32), 0u);
}

TEST(DirEntry, LongNameChecksumIsTheOneMtoolsWrites) {
    // Read from the long-name entries mcopy wrote for these 8.3 names.
    struct Case {
        const char* name11;
        uint8_t sum;
    } cases[] = {{"ALONGF~1EXE", 0xEF}, {"TAKENN~1VXE", 0x2A}, {"README~1MAR", 0x9C}};
    for (const Case& c : cases)
        EXPECT_EQ(dirent_lfn_sum(reinterpret_cast<const uint8_t*>(c.name11)), c.sum) << c.name11;
}

// The items a walk of these entries gives: "NAME=longkey" each.
std::vector<std::string> Parse(const std::vector<Bytes>& entries) {
    LFN_STATE s;
    std::vector<std::string> got;
    uint64_t at = 1000;
    for (const Bytes& e : entries) {
        FAT_ITEM it;
        if (dirent_parse(&s, e.data(), at, 16, &it))
            got.push_back(it.name + "=" + it.longKey + "/" + std::to_string(it.lfnAt.size()));
        at += 32;
    }
    return got;
}

TEST(DirEntry, LongNamesAreTakenOnlyWhenWholeAndTheirsChecksum) {
    const char* n11 = "ALONGN~1EXE";
    const uint8_t sum = dirent_lfn_sum(reinterpret_cast<const uint8_t*>(n11));
    const Bytes e = Entry(n11, 0x20, 0, 5, 10);
    const Bytes second = LongEntry(0x42, sum, "ame.exe"), first = LongEntry(0x01, sum, "a long file n");
    struct Case {
        const char* what;
        std::vector<Bytes> entries;
        std::vector<std::string> want;
    } cases[] = {
        {"whole", {second, first, e}, {"ALONGN~1.EXE=A LONG FILE NAME.EXE/2"}},
        {"none", {e}, {"ALONGN~1.EXE=/0"}},
        {"wrong checksum", {LongEntry(0x41, static_cast<uint8_t>(sum + 1), "x"), e}, {"ALONGN~1.EXE=/0"}},
        {"a piece missing", {second, e}, {"ALONGN~1.EXE=/0"}},
        {"out of order", {first, second, e}, {"ALONGN~1.EXE=/0"}},
        {"a deleted entry between",
         {second,
          Entry("\xE5"
                "X      TXT",
                0x20),
          first, e},
         {"ALONGN~1.EXE=/0"}},
        {"the label and dots are not items",
         {Entry("MYDISK     ", 0x08), Entry(".          ", 0x10), Entry("..         ", 0x10), e},
         {"ALONGN~1.EXE=/0"}},
        {"a deleted entry is no item",
         {Entry("\xE5"
                "X      TXT",
                0x20)},
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Parse(c.entries), c.want) << c.what;
}

TEST(DirEntry, LabelEntry) {
    std::string label;
    EXPECT_TRUE(dirent_label(Entry("\x05"
                                   "DISK      ",
                                   0x08)
                                 .data(),
                             &label));
    EXPECT_EQ(label,
              "\xE5"
              "DISK");
    EXPECT_FALSE(dirent_label(Entry("FILE    TXT", 0x20).data(), &label));
    EXPECT_FALSE(dirent_label(LongEntry(0x41, 0, "x").data(), &label)) << "a long-name entry has the label bit too";
}

TEST(DirEntry, NewNamesKeepTheBadBytesTheyShowAsQuestionMarks) {
    struct Case {
        const char* name;
        const char* old11;
        bool ok;
        const char* want11;
    } cases[] = {
        {"HOST.VXE", "HOST    EXE", true, "HOST    VXE"},
        {"\xE5"
         "AB.VXE",
         "\x05"
         "AB     EXE",
         true,
         "\x05"
         "AB     VXE"},
        {"A?B.VXE",
         "A\x01"
         "B     EXE",
         true,
         "A\x01"
         "B     VXE"},
        {"A?B.VXE", "AXB     EXE", false, ""},  // no bad byte there to keep
        {"lower.vxe", "LOWER   EXE", false, ""},
        {"TOOLONGNAME.X", "X       EXE", false, ""},
        {"A.B.C", "X       EXE", false, ""},
        {"NOEXT.", "X       EXE", false, ""},
    };
    for (const Case& c : cases) {
        uint8_t out[11];
        const bool ok = dirent_new_name11(c.name, reinterpret_cast<const uint8_t*>(c.old11), out);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (ok && c.ok) { EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), c.want11) << c.name; }
    }
}

}  // namespace
