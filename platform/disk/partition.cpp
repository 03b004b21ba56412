#include "platform/disk/partition.h"

#include <algorithm>
#include <cstring>

#include "platform/disk/bytes.h"
#include "platform/hash/crc32.h"

using diskbytes::Le32;
using diskbytes::Le64;

namespace {

// ---- the MBR and its extended boot records ----
constexpr uint64_t kMbrSector = 512;  // the unit of MBR and EBR LBAs
constexpr size_t kMbrTable = 446;     // four entries of 16 bytes
constexpr size_t kMbrEntrySize = 16;
constexpr size_t kPartBoot = 0, kPartType = 4, kPartLba = 8, kPartCount = 12;
constexpr uint8_t kBootActive = 0x80;
constexpr size_t kMbrSig = 510;  // 55 AA
constexpr uint8_t kTypeGptProtective = 0xEE;
constexpr int kMaxEbrLinks = 100;

// ---- the GPT ----
constexpr const char* kGptSig = "EFI PART";
constexpr size_t kGptSigLen = 8;
constexpr size_t kGptHeaderSize = 12, kGptHeaderCrc = 16, kGptMyLba = 24, kGptAltLba = 32, kGptFirstUsable = 40,
                 kGptLastUsable = 48, kGptDiskGuid = 56, kGptArrayLba = 72, kGptCount = 80, kGptEntrySize = 84,
                 kGptArrayCrc = 88;
constexpr uint32_t kGptMinHeader = 92;
constexpr size_t kGptGuidLen = 16;
constexpr size_t kGptEntryType = 0, kGptEntryFirst = 32, kGptEntryLast = 40;
// Microsoft basic data, EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, as stored.
constexpr uint8_t kBasicData[kGptGuidLen] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
// No GPT needs more: 128 entries of 128 bytes is the usual 16 KiB.
constexpr uint64_t kGptMaxArray = 1 << 20;

struct PartEntry {
    uint8_t boot, type;
    uint32_t lba, count;
};

// i runs from 0 to 3, so the entries fill bytes 446 to 509, right up to the signature. Entry 1
// starts at 462 and its LBA lies at 470.
PartEntry Entry(const uint8_t* sec, int i) {
    const uint8_t* p = sec + kMbrTable + kMbrEntrySize * static_cast<size_t>(i);
    return PartEntry{p[kPartBoot], p[kPartType], Le32(p + kPartLba), Le32(p + kPartCount)};
}

bool Signed(const uint8_t* s) { return s[kMbrSig] == 0x55 && s[kMbrSig + 1] == 0xAA; }
bool IsFatType(uint8_t t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0B || t == 0x0C || t == 0x0E; }
bool IsExtended(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }
// Either a zero type or a zero count makes an entry empty.
bool Used(const PartEntry& e) { return e.type != 0 && e.count != 0; }
bool PowerOfTwo(uint32_t x) { return x && !(x & (x - 1)); }

struct GptHeader {
    uint64_t firstUsable, lastUsable, arrayLba;
    uint32_t count, entrySize, arrayCrc;
    uint8_t guid[kGptGuidLen];
    std::vector<uint8_t> array;
};

// Reads the GPT header at lba (the other header at other) and its
// partition array, checking every field against the disk. "" when sound,
// else what is wrong with it.
std::string ReadGptHeader(const DISK_READER& disk, uint64_t lba, uint64_t other, uint32_t sec, uint64_t last,
                          GptHeader* h) {
    std::vector<uint8_t> b(sec);
    if (disk.read(disk.ctx, b.data(), sec, lba * sec) < 0) return "header cannot be read";
    if (std::memcmp(b.data(), kGptSig, kGptSigLen) != 0) return "header is missing";
    const uint32_t hsize = Le32(&b[kGptHeaderSize]);
    if (hsize < kGptMinHeader || hsize > sec) return "header gives its size as " + std::to_string(hsize);
    const uint32_t crc = Le32(&b[kGptHeaderCrc]);
    std::memset(&b[kGptHeaderCrc], 0, 4);
    if (crc32_sum(b.data(), hsize) != crc) return "header fails its CRC32 check";
    if (Le64(&b[kGptMyLba]) != lba) return "header does not lie where it says";
    if (Le64(&b[kGptAltLba]) != other)
        return lba == 1 ? "header places the backup header at sector " + std::to_string(Le64(&b[kGptAltLba])) +
                              ", not at the disk's last sector " + std::to_string(other) + " (sgdisk -e moves it there)"
                        : "header does not point back at the primary header";
    h->firstUsable = Le64(&b[kGptFirstUsable]);
    h->lastUsable = Le64(&b[kGptLastUsable]);
    std::memcpy(h->guid, &b[kGptDiskGuid], kGptGuidLen);
    h->arrayLba = Le64(&b[kGptArrayLba]);
    h->count = Le32(&b[kGptCount]);
    h->entrySize = Le32(&b[kGptEntrySize]);
    h->arrayCrc = Le32(&b[kGptArrayCrc]);
    if (h->firstUsable < 2 || h->firstUsable > h->lastUsable || h->lastUsable >= last)
        return "header's usable sectors lie outside the disk";
    if (h->entrySize < 128 || h->entrySize > 4096 || !PowerOfTwo(h->entrySize))
        return "header gives entries of " + std::to_string(h->entrySize) + " bytes";
    const uint64_t bytes = static_cast<uint64_t>(h->count) * h->entrySize;
    if (h->count == 0 || bytes > kGptMaxArray)
        return "header gives " + std::to_string(h->count) + " entries of " + std::to_string(h->entrySize) + " bytes";
    // The primary array lies between its header and the usable sectors,
    // the backup one between them and its header.
    const uint64_t secs = (bytes + sec - 1) / sec;
    const bool primary = lba == 1;
    if (primary ? h->arrayLba < 2 || secs > h->firstUsable || h->arrayLba > h->firstUsable - secs
                : h->arrayLba <= h->lastUsable || secs > last || h->arrayLba > last - secs)
        return "partition array lies outside its place";
    h->array.resize(static_cast<size_t>(bytes));
    if (disk.read(disk.ctx, h->array.data(), h->array.size(), h->arrayLba * sec) < 0)
        return "partition array cannot be read";
    if (crc32_sum(h->array.data(), h->array.size()) != h->arrayCrc) return "partition array fails its CRC32 check";
    return "";
}

}  // namespace

bool part_looks_like_mbr(const uint8_t* s) {
    if (!Signed(s)) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        PartEntry e = Entry(s, i);
        // The signature alone proves little, as a FAT boot sector ends with the same two bytes and
        // has other content where the table would be.
        if (e.boot != 0 && e.boot != kBootActive) return false;
        any = any || Used(e);
    }
    return any;
}

bool part_protective(const uint8_t* mbr) {
    for (int i = 0; i < 4; ++i)
        if (Entry(mbr, i).type == kTypeGptProtective) return true;
    return false;
}

void part_read_mbr(const uint8_t* mbr, const DISK_READER& disk, std::vector<PART_FOUND>* out) {
    const uint64_t sectors = disk.size / kMbrSector;
    auto add = [&](int num, uint64_t lba, uint32_t count, bool active, bool logical) {
        PART_FOUND f{num, lba * kMbrSector, static_cast<uint64_t>(count) * kMbrSector, active, logical, false, ""};
        // lba is 64 bits wide here, so the sum cannot wrap. A partition ending exactly at the last
        // sector passes.
        if (lba + count > sectors) f.problem = "it extends past the end of the image";
        out->push_back(std::move(f));
    };
    int ext = -1;
    for (int i = 0; i < 4; ++i) {
        PartEntry e = Entry(mbr, i);
        if (!Used(e)) continue;
        // The number is the place in the table, so entries of other types leave gaps in the
        // numbering.
        if (IsFatType(e.type)) add(i + 1, e.lba, e.count, e.boot == kBootActive, false);
        // Only the first extended partition is followed.
        if (IsExtended(e.type) && ext < 0) ext = i;
    }
    if (ext < 0) return;
    // The chain of extended boot records: each logical lies relative to its
    // own record, each next record relative to the extended partition.
    const uint64_t base = Entry(mbr, ext).lba;
    std::vector<uint64_t> seen;
    // With base 10000, a first entry at 63 puts the logical partition at 10063. A second entry at
    // 5000 puts the next record at 15000, whose own 63 then means 15063.
    uint64_t at = base;
    int num = 5;
    uint8_t ebr[kMbrSector];
    for (int link = 0; link < kMaxEbrLinks; ++link) {
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) break;  // a loop
        seen.push_back(at);
        if (at >= sectors || disk.read(disk.ctx, ebr, sizeof ebr, at * kMbrSector) < 0) break;
        if (!Signed(ebr)) break;
        PartEntry e = Entry(ebr, 0);
        if (Used(e) && !IsExtended(e.type)) {
            if (IsFatType(e.type)) add(num, at + e.lba, e.count, false, true);
            // A logical partition of another type still uses up a number, while an empty first
            // entry does not.
            ++num;
        }
        PartEntry next = Entry(ebr, 1);
        if (!Used(next) || !IsExtended(next.type)) break;
        at = base + next.lba;
    }
}

bool part_read_gpt(const DISK_READER& disk, std::vector<PART_FOUND>* out, std::string* why) {
    uint32_t sec = 0;
    // The sector size is not known beforehand. The header lies in sector 1, so its signature at
    // byte 512 or 4096 reveals the size. Room for three sectors keeps the MBR and the two headers
    // apart.
    for (uint32_t size : {512u, 4096u}) {
        uint8_t sig[kGptSigLen];
        if (disk.size >= 3ull * size && disk.read(disk.ctx, sig, sizeof sig, size) == 0 &&
            std::memcmp(sig, kGptSig, kGptSigLen) == 0) {
            sec = size;
            break;
        }
    }
    if (sec == 0) {
        *why = "holds a protective MBR (type EE) but no GPT header";
        return false;
    }
    // A partial sector at the end of the image is not counted.
    const uint64_t last = disk.size / sec - 1;
    GptHeader primary, backup;
    std::string bad = ReadGptHeader(disk, 1, last, sec, last, &primary);
    // The backup is read only once the primary is sound, so the reason names the first fault met.
    if (bad.empty()) {
        bad = ReadGptHeader(disk, last, 1, sec, last, &backup);
        if (!bad.empty()) bad = "backup " + bad + " (at the disk's last sector)";
    } else {
        bad = "primary " + bad;
    }
    // Each array already matched its own CRC, so comparing the two CRCs stands in for comparing
    // the arrays.
    if (bad.empty() &&
        (std::memcmp(primary.guid, backup.guid, kGptGuidLen) != 0 || primary.firstUsable != backup.firstUsable ||
         primary.lastUsable != backup.lastUsable || primary.count != backup.count ||
         primary.entrySize != backup.entrySize || primary.arrayCrc != backup.arrayCrc))
        bad = "primary and backup headers differ";
    for (uint32_t i = 0; bad.empty() && i < primary.count; ++i) {
        const uint8_t* e = &primary.array[static_cast<size_t>(i) * primary.entrySize];
        const uint8_t kUnused[kGptGuidLen] = {};
        if (std::memcmp(e + kGptEntryType, kUnused, kGptGuidLen) == 0) continue;
        const uint64_t first = Le64(e + kGptEntryFirst), end = Le64(e + kGptEntryLast);
        // Both ends are inclusive. This applies to every entry in use, whatever its type, and one
        // bad entry rejects the whole table.
        if (first < primary.firstUsable || end < first || end > primary.lastUsable) {
            bad = "partition " + std::to_string(i + 1) + " lies outside the usable sectors";
            break;
        }
        // Since the last sector is included, 2048 to 4095 makes 2048 sectors, or 1 MiB at 512
        // bytes each.
        if (std::memcmp(e + kGptEntryType, kBasicData, kGptGuidLen) == 0)
            out->push_back(
                PART_FOUND{static_cast<int>(i + 1), first * sec, (end - first + 1) * sec, false, false, true, ""});
    }
    if (bad.empty()) return true;
    // Partitions ahead of a bad entry were already added and must not reach the caller.
    out->clear();
    *why = "holds a GPT that fails its checks: its " + bad + "; repair it first (gdisk, sgdisk -v)";
    return false;
}

void part_letter_order(std::vector<PART_FOUND>* found) {
    std::vector<PART_FOUND> order;
    auto first = found->end();
    // Picks the first primary, then gives it up for the first active one. Primaries 1, 2 (active)
    // and 3 with logicals 5 and 6 come out as 2, 5, 6, 1, 3. GPT partitions are neither active nor
    // logical, so their order stays as it was.
    for (auto it = found->begin(); it != found->end(); ++it)
        if (!it->logical && (first == found->end() || (it->active && !first->active))) first = it;
    if (first != found->end()) order.push_back(*first);
    for (auto it = found->begin(); it != found->end(); ++it)
        if (it->logical) order.push_back(*it);
    for (auto it = found->begin(); it != found->end(); ++it)
        if (!it->logical && it != first) order.push_back(*it);
    *found = std::move(order);
}
