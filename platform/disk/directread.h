// Reads of a disk split between the file that serves all of it and a
// second file that holds some of its ranges as they are, so that those
// ranges skip the slow path (a container's FUSE export).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A range of the disk the block source may read without the file it
// mounts: from another descriptor at host, or as zeros.
struct IMAGE_EXTENT {
    uint64_t start;   // where it begins on the disk, in bytes
    uint64_t length;  // bytes
    uint64_t host;    // where the same bytes lie in the direct file (unused for zeros)
    bool zero;        // reads as zeros
};
constexpr size_t kImageMaxExtents = 1000000;

// How many pieces of the reads were served by the direct file, as zeros,
// and by the mounted file.
struct IMAGE_READ_COUNTS {
    uint64_t direct;
    uint64_t zeros;
    uint64_t fallback;
};

// Whether the list may be used: sorted, no overlap, no empty range, no
// range that wraps around, at most kImageMaxExtents ranges.
bool direct_map_valid(const std::vector<IMAGE_EXTENT>& map);

// Reads exactly len bytes of the disk at off: the map's ranges from direct
// (at their host offsets) or as zeros, the rest from fallback. A direct
// read that fails or comes up short is read from fallback instead. 0, or
// a negative errno of the fallback's read (-EIO for a short one). Counts
// each piece in *counts when given.
int direct_read(const std::vector<IMAGE_EXTENT>& map, int direct, int fallback, void* buf, size_t len, uint64_t off,
                IMAGE_READ_COUNTS* counts = nullptr);
// The same over the ranges [begin, end) of a list direct_map_valid takes.
int direct_read_span(const IMAGE_EXTENT* begin, const IMAGE_EXTENT* end, int direct, int fallback, void* buf,
                     size_t len, uint64_t off, IMAGE_READ_COUNTS* counts = nullptr);
