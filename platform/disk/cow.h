// The copy-on-write layer of a dry run: the sectors a repair writes are
// held in memory over a disk opened read-only, and each read is served
// from them where they were written, else from the disk below. Nothing it
// holds ever reaches the disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "platform/disk/layer.h"

constexpr uint64_t kCowSector = 512;

struct COW_LAYER {
    bool on = false;                                                     // a dry run: every write is held here
    uint64_t size = 0;                                                   // the disk's bytes
    std::unordered_map<uint64_t, std::array<uint8_t, kCowSector>> held;  // sector number -> its bytes
};

// Reads len bytes at off from the disk below: 0 or a negative errno.
using CowBelow = int (*)(void* ctx, void* buf, size_t len, uint64_t off);

// Reads len bytes at off through the layer: the held sectors' bytes where
// there are, the disk's elsewhere. 0 or the first negative errno below.
int cow_read(const COW_LAYER& c, void* buf, size_t len, uint64_t off, CowBelow below, void* ctx);
// Holds len bytes at off (within a disk of size bytes): a sector first
// written in part is read from below first. 0 or a negative errno, with
// nothing held of this write.
int cow_write(COW_LAYER& c, const void* buf, size_t len, uint64_t off, uint64_t size, CowBelow below, void* ctx);
// The layer of a dry run over the disk's (self: a COW_LAYER): reads
// through the held sectors, writes held; a flush or commit has nothing to
// send down.
extern const BLOCK_LAYER_OPS kCowLayerOps;
