// Partition tables read from a disk held in memory: the MBR and its chain
// of extended boot records, the GPT with its two headers and arrays, and
// the order DOS gives their letters. No image file, no mount.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/disk/partition.h"
#include "platform/hash/crc32.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low 32 bits of x, least significant byte first, whatever the machine's own byte
// order. The bits above them are dropped by the casts, and Put64 relies on this when it passes its
// whole value for the lower half.
void Put32(Bytes* b, size_t at, uint64_t x) {
    for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}
void Put64(Bytes* b, size_t at, uint64_t x) {
    Put32(b, at, x);
    Put32(b, at + 4, x >> 32);
}

// A disk of so many 512-byte sectors, all zero.
struct Disk {
    Bytes bytes;
    // The size never changes after this, and Entry does not check its sector against it, so a test
    // must give a disk large enough for every record it writes.
    explicit Disk(uint64_t sectors) : bytes(static_cast<size_t>(sectors * 512), 0) {}
    // MBR or EBR entry i of the record at sector lba.
    void Entry(uint64_t lba, int i, uint8_t boot, uint8_t type, uint32_t first, uint32_t count) {
        // The four 16-byte entries start at byte 446 of a record, so entry 1 of sector 100 starts
        // at 100 * 512 + 462. The CHS bytes of the entry stay as they were, zero on a new disk.
        const size_t p = static_cast<size_t>(lba * 512 + 446 + 16 * static_cast<uint64_t>(i));
        bytes[p] = boot;
        bytes[p + 4] = type;
        Put32(&bytes, p + 8, first);
        Put32(&bytes, p + 12, count);
        // Every call also signs the record, even for an all-zero entry. A test that wants a record
        // without its signature must clear it after its last Entry call there.
        bytes[static_cast<size_t>(lba * 512 + 510)] = 0x55;
        bytes[static_cast<size_t>(lba * 512 + 511)] = 0xAA;
    }
    // The reader keeps a bare pointer to this disk, so the disk must stay in place and outlive it.
    DISK_READER Reader() { return DISK_READER{this, Read, bytes.size()}; }
    static int Read(void* ctx, void* buf, size_t len, uint64_t off) {
        const Bytes& b = static_cast<Disk*>(ctx)->bytes;
        // The offset is tested first so that the subtraction cannot wrap round. A read that would
        // cross the end fails whole with -EIO and copies nothing.
        if (off > b.size() || len > b.size() - off) return -EIO;
        std::memcpy(buf, b.data() + off, len);
        return 0;
    }
};

// "number@sector+count" of each partition found, with "!" when it has a problem.
std::string Found(const std::vector<PART_FOUND>& f) {
    // Offsets and lengths are held in bytes and divided back to sectors here, so the expected
    // strings use the same numbers the tests put into the tables.
    std::string s;
    for (const PART_FOUND& p : f)
        s += (s.empty() ? "" : " ") + std::to_string(p.partition) + "@" + std::to_string(p.off / 512) + "+" +
             std::to_string(p.room / 512) + (p.problem.empty() ? "" : "!");
    return s;
}

// Sector 0 is handed over directly; the extended boot records further on are reached through the
// reader.
std::string ReadMbr(Disk& d) {
    std::vector<PART_FOUND> out;
    part_read_mbr(d.bytes.data(), d.Reader(), &out);
    return Found(out);
}

TEST(Mbr, PrimariesAndTheChainOfLogicals) {
    struct Case {
        const char* what;
        void (*build)(Disk*);
        const char* want;
    } cases[] = {
        {"FAT primaries only; a Linux one and an empty slot are left out",
         [](Disk* d) {
             d->Entry(0, 0, 0x00, 0x06, 10, 20);
             d->Entry(0, 1, 0x00, 0x83, 30, 20);
             // Slot 2 is never written, yet this partition is still number 4: a primary's number
             // comes from its slot, not from how many were found before it.
             d->Entry(0, 3, 0x80, 0x0C, 50, 20);
         },
         "1@10+20 4@50+20"},
        {"logicals relative to their own record, links relative to the extended partition",
         [](Disk* d) {
             d->Entry(0, 0, 0x00, 0x06, 10, 20);
             d->Entry(0, 1, 0x00, 0x0F, 100, 100);
             d->Entry(100, 0, 0, 0x06, 2, 10);   // logical 5 at 102
             d->Entry(100, 1, 0, 0x05, 50, 40);  // next record at 150
             d->Entry(150, 0, 0, 0x83, 2, 10);   // logical 6, not FAT: counted, not kept
             // The link counts from the extended partition at 100, so it leads to 170; counted
             // from its own record it would lead to 220. The logical below counts from its own
             // record: 170 + 3 = 173.
             d->Entry(150, 1, 0, 0x05, 70, 20);  // next record at 170
             d->Entry(170, 0, 0, 0x0E, 3, 10);   // logical 7 at 173
         },
         "1@10+20 5@102+10 7@173+10"},
        {"a chain that loops ends where it comes round",
         [](Disk* d) {
             d->Entry(0, 0, 0x00, 0x05, 100, 100);
             d->Entry(100, 0, 0, 0x06, 2, 10);
             d->Entry(100, 1, 0, 0x05, 50, 40);
             d->Entry(150, 0, 0, 0x06, 2, 10);
             // A link of 0 is 100 + 0, the record already read. Without a stop there, partitions 5
             // and 6 would be found again and again.
             d->Entry(150, 1, 0, 0x05, 0, 40);  // back to the first record
         },
         "5@102+10 6@152+10"},
        {"a record without its signature ends the chain",
         [](Disk* d) {
             d->Entry(0, 0, 0x00, 0x05, 100, 100);
             d->Entry(100, 0, 0, 0x06, 2, 10);
             d->Entry(100, 1, 0, 0x05, 50, 40);
             d->Entry(150, 0, 0, 0x06, 2, 10);
             // This must follow the Entry calls for sector 150, since each of them writes the
             // signature. The logical in that record is otherwise good, so its absence from the
             // result shows that the record was refused.
             d->bytes[150 * 512 + 510] = 0;
         },
         "5@102+10"},
        {"a partition past the end of the disk is kept, with its problem",
         [](Disk* d) {
             d->Entry(0, 0, 0x00, 0x06, 10, 20);
             // The disk built below has 256 sectors, so a partition at 300 starts beyond it.
             d->Entry(0, 1, 0x00, 0x06, 300, 20);
         },
         "1@10+20 2@300+20!"},
        {"a next record past the end of the disk is not read",
         [](Disk* d) {
             d->Entry(0, 0, 0x00, 0x0F, 100, 100);
             d->Entry(100, 0, 0, 0x06, 2, 10);
             // The link leads to sector 100 + 5000 = 5100, far past the disk's 256. Logical 5,
             // found before it, must survive.
             d->Entry(100, 1, 0, 0x05, 5000, 40);
         },
         "5@102+10"},
    };
    for (const Case& c : cases) {
        Disk d(256);
        c.build(&d);
        EXPECT_TRUE(part_looks_like_mbr(d.bytes.data())) << c.what;
        EXPECT_EQ(ReadMbr(d), c.want) << c.what;
    }
}

TEST(Mbr, WhatLooksLikeATable) {
    Disk d(1);
    EXPECT_FALSE(part_looks_like_mbr(d.bytes.data())) << "no signature";
    // With type 0 this adds nothing but the signature, which leaves the lack of a used entry as
    // the one reason to refuse.
    d.Entry(0, 0, 0x00, 0x00, 0, 0);
    EXPECT_FALSE(part_looks_like_mbr(d.bytes.data())) << "no entry in use";
    d.Entry(0, 1, 0x00, 0x06, 1, 1);
    EXPECT_TRUE(part_looks_like_mbr(d.bytes.data()));
    EXPECT_FALSE(part_protective(d.bytes.data()));
    // Entry 1 is still good, so a single bad boot flag is enough to refuse the whole record.
    d.Entry(0, 2, 0x01, 0x06, 1, 1);
    EXPECT_FALSE(part_looks_like_mbr(d.bytes.data())) << "a boot flag other than 0 or 80";
    // Overwriting the same slot removes the bad flag as well. The FAT entry in slot 1 remains, so
    // the EE entry need not be the first or the only one.
    d.Entry(0, 2, 0x00, 0xEE, 1, 1);
    EXPECT_TRUE(part_protective(d.bytes.data()));
}

TEST(Mbr, LettersGoToTheActivePrimaryThenLogicalsThenTheRest) {
    // The list is taken by value, so the sort works on a copy, and the result is the partition
    // numbers run together.
    auto order = [](std::vector<PART_FOUND> f) {
        part_letter_order(&f);
        std::string s;
        for (const PART_FOUND& p : f) s += std::to_string(p.partition);
        return s;
    };
    auto p = [](int n, bool active, bool logical) { return PART_FOUND{n, 0, 0, active, logical, false, ""}; };
    // With no active primary the first one, 1, leads; logical 5 comes next and the remaining
    // primary 2 last. In the next case active 3 takes the lead and 1 falls behind the logicals.
    EXPECT_EQ(order({p(1, false, false), p(2, false, false), p(5, false, true)}), "152");
    EXPECT_EQ(order({p(1, false, false), p(3, true, false), p(5, false, true), p(6, false, true)}), "3561");
    EXPECT_EQ(order({p(5, false, true), p(6, false, true)}), "56");
}

// A GPT disk of 512-byte sectors: protective MBR, headers at 1 and the
// last sector, arrays of 128 entries of 128 bytes at 2 and before the
// backup header, usable sectors 34..last-34. Sealed: both CRCs of both.
struct Gpt {
    Disk d{512};
    static constexpr uint64_t kLast = 511;
    static constexpr uint8_t kBasic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                           0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    Gpt() {
        d.Entry(0, 0, 0, 0xEE, 1, static_cast<uint32_t>(kLast));
        Header(1, kLast, 2);
        Header(kLast, 1, kLast - 32);
    }
    void Header(uint64_t lba, uint64_t other, uint64_t array) {
        const size_t h = static_cast<size_t>(lba * 512);
        std::memcpy(&d.bytes[h], "EFI PART", 8);
        Put32(&d.bytes, h + 8, 0x00010000);
        Put32(&d.bytes, h + 12, 92);
        Put64(&d.bytes, h + 24, lba);
        Put64(&d.bytes, h + 32, other);
        Put64(&d.bytes, h + 40, 34);
        Put64(&d.bytes, h + 48, kLast - 33);
        for (int i = 0; i < 16; ++i) d.bytes[h + 56 + static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
        Put64(&d.bytes, h + 72, array);
        Put32(&d.bytes, h + 80, 128);
        Put32(&d.bytes, h + 84, 128);
    }
    // Entry i (from 0) of both arrays.
    void Part(int i, const uint8_t* type, uint64_t first, uint64_t last) {
        for (uint64_t array : {uint64_t{2}, kLast - 32}) {
            const size_t e = static_cast<size_t>(array * 512 + 128 * static_cast<uint64_t>(i));
            std::memcpy(&d.bytes[e], type, 16);
            d.bytes[e + 16] = 1;  // a partition GUID
            Put64(&d.bytes, e + 32, first);
            Put64(&d.bytes, e + 40, last);
        }
    }
    void Seal() {
        for (uint64_t lba : {uint64_t{1}, kLast}) {
            const size_t h = static_cast<size_t>(lba * 512);
            const uint64_t array = lba == 1 ? 2 : kLast - 32;
            Put32(&d.bytes, h + 88, crc32_sum(&d.bytes[static_cast<size_t>(array * 512)], 128 * 128));
            Put32(&d.bytes, h + 16, 0);
            Put32(&d.bytes, h + 16, crc32_sum(&d.bytes[h], 92));
        }
    }
};
// Before C++17, a static constexpr array whose address is taken, as when it is passed to Part,
// needs this definition outside the class to link.
constexpr uint8_t Gpt::kBasic[16];

TEST(Gpt, BasicDataPartitionsInTableOrder) {
    const uint8_t linuxData[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                   0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
    Gpt g;
    g.Part(0, Gpt::kBasic, 40, 99);
    g.Part(1, linuxData, 100, 199);
    g.Part(3, Gpt::kBasic, 200, 299);
    g.Seal();
    std::vector<PART_FOUND> out;
    std::string why;
    ASSERT_TRUE(part_read_gpt(g.d.Reader(), &out, &why)) << why;
    // The number is the entry's index plus one, so index 3 gives 4, and the skipped entry 1 and
    // empty entry 2 leave a gap.
    EXPECT_EQ(Found(out), "1@40+60 4@200+100");
    EXPECT_TRUE(out[0].fatOnly);
}

TEST(Gpt, AnyFailedCheckRefusesTheWholeTable) {
    struct Case {
        const char* what;
        void (*damage)(Gpt*);  // after the seal
        const char* want;      // the start of the reason
    } cases[] = {
        {"primary header CRC", [](Gpt* g) { g->d.bytes[512 + 16] ^= 0xFF; },
         "holds a GPT that fails its checks: its primary header fails its CRC32 check"},
        {"primary array CRC", [](Gpt* g) { g->d.bytes[2 * 512 + 20] ^= 0xFF; },
         "holds a GPT that fails its checks: its primary partition array fails its CRC32 check"},
        {"backup header CRC", [](Gpt* g) { g->d.bytes[Gpt::kLast * 512 + 16] ^= 0xFF; },
         "holds a GPT that fails its checks: its backup header fails its CRC32 check (at the disk's last sector)"},
        {"backup header missing", [](Gpt* g) { std::memset(&g->d.bytes[Gpt::kLast * 512], 0, 512); },
         "holds a GPT that fails its checks: its backup header is missing"},
        {"no header at all", [](Gpt* g) { std::memset(&g->d.bytes[512], 0, 512); },
         "holds a protective MBR (type EE) but no GPT header"},
    };
    for (const Case& c : cases) {
        Gpt g;
        g.Part(0, Gpt::kBasic, 40, 99);
        g.Seal();
        c.damage(&g);
        std::vector<PART_FOUND> out;
        std::string why;
        EXPECT_FALSE(part_read_gpt(g.d.Reader(), &out, &why)) << c.what;
        // Only the start is compared, since the reason may go on after it.
        EXPECT_EQ(why.substr(0, std::strlen(c.want)), c.want) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
    // Sealed, but a partition outside the usable sectors.
    Gpt g;
    // Sector 501 is beyond the last usable one, 478. Sealing afterwards makes every CRC match, so
    // the range check alone must refuse it.
    g.Part(0, Gpt::kBasic, 40, Gpt::kLast - 10);
    g.Seal();
    std::vector<PART_FOUND> out;
    std::string why;
    EXPECT_FALSE(part_read_gpt(g.d.Reader(), &out, &why));
    EXPECT_EQ(why,
              "holds a GPT that fails its checks: its partition 1 lies outside the usable sectors; repair it "
              "first (gdisk, sgdisk -v)");
}

TEST(Gpt, Crc32IsTheStandardOne) {
    const char* text = "123456789";
    EXPECT_EQ(crc32_sum(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(crc32_sum(nullptr, 0), 0u);
}

}  // namespace
