// Reads of a disk split between the file that serves all of it and a
// second file that holds some of its ranges as they are, so that those
// ranges skip the slow path (a container's FUSE export).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image.h"

// Whether the list may be used: sorted, no overlap, no empty range, no
// range that wraps around, at most kImageMaxExtents ranges.
bool direct_map_valid(const std::vector<IMAGE_EXTENT>& map);

// Reads exactly len bytes of the disk at off: the map's ranges from direct
// (at their host offsets) or as zeros, the rest from fallback. A direct
// read that fails or comes up short is read from fallback instead. 0, or
// a negative errno of the fallback's read (-EIO for a short one). Counts
// each piece in *counts when given.
int direct_read(const std::vector<IMAGE_EXTENT>& map, int direct, int fallback, void* buf, size_t len,
                uint64_t off, IMAGE_READ_COUNTS* counts = nullptr);
