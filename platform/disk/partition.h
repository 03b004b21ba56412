// Partition tables: the MBR with its chain of extended boot records, and
// the GPT with its two headers and arrays, read into the list of the
// partitions that may hold a FAT volume. Pure: every byte comes through
// the reader given, which may be a disk or a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The disk being read: read(ctx, buf, len, off) reads exactly len bytes
// at off, 0 or a negative errno (a range past size fails).
struct DISK_READER {
    void* ctx;
    int (*read)(void* ctx, void* buf, size_t len, uint64_t off);
    uint64_t size;  // bytes
};

// A partition found in a table.
struct PART_FOUND {
    int partition;        // 0 for a bare volume; MBR: 1-4 a primary, 5... a logical one, in chain
                          // order; GPT: the entry's number in the table, from 1
    uint64_t off, room;   // where it starts and how long it is, in bytes
    bool active;          // MBR: the boot flag is set
    bool logical;         // MBR: in the extended partition
    bool fatOnly;         // a GPT basic-data partition: a letter only when it holds FAT
    std::string problem;  // why it cannot be read whatever it holds; "" when it may be
};

// Whether a sector (512 bytes) holds a table that looks like one: the
// signature, boot flags 0 or 80, at least one entry in use.
bool part_looks_like_mbr(const uint8_t* s);
// Whether an MBR is a GPT's protective one: an entry of type EE.
bool part_protective(const uint8_t* mbr);
// The FAT partitions of an MBR, primaries in table order, then the
// logical ones in chain order (the records read from disk). One past the
// end of the disk is kept with its problem, so that the drives after it
// keep their letters.
void part_read_mbr(const uint8_t* mbr, const DISK_READER& disk, std::vector<PART_FOUND>* out);
// The basic-data partitions of a GPT disk, in table order: true, or false
// with a reason naming the GPT when either header or array fails its
// checks (*out then empty).
bool part_read_gpt(const DISK_READER& disk, std::vector<PART_FOUND>* out, std::string* why);
// The partitions of one disk in the order DOS gives them letters: the
// first primary (the active one if any is), the logical ones, then the
// other primaries.
void part_letter_order(std::vector<PART_FOUND>* found);
