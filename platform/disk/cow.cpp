#include "platform/disk/cow.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/testhooks.h"

int cow_read(const COW_LAYER& c, void* buf, size_t len, uint64_t off, CowBelow below, void* ctx) {
    if (c.held.empty()) return below(ctx, buf, len, off);
    auto* out = static_cast<uint8_t*>(buf);
    const uint64_t end = off + len;
    uint64_t pos = off;
    // With sector 1 held, 1000 bytes at 100 become three pieces: 412 from below at 100, 512 from
    // the map, 76 from below at 1024.
    while (pos < end) {
        const uint64_t sec = pos / kCowSector;
        const uint64_t secEnd = std::min((sec + 1) * kCowSector, end);
        auto it = c.held.find(sec);
        if (it != c.held.end()) {
            std::memcpy(out + (pos - off), it->second.data() + pos % kCowSector, secEnd - pos);
            pos = secEnd;
            continue;
        }
        // A run of sectors never written: one read below.
        uint64_t runEnd = secEnd;
        while (runEnd < end && c.held.find(runEnd / kCowSector) == c.held.end())
            runEnd = std::min(runEnd + kCowSector, end);
        int rc = below(ctx, out + (pos - off), static_cast<size_t>(runEnd - pos), pos);
        if (rc < 0) return rc;
        pos = runEnd;
    }
    return 0;
}

int cow_write(COW_LAYER& c, const void* buf, size_t len, uint64_t off, uint64_t size, CowBelow below, void* ctx) {
    // At offset 0, a zero length would make off + len - 1 wrap to a huge last sector.
    if (len == 0) return 0;
    const auto* in = static_cast<const uint8_t*>(buf);
    const uint64_t first = off / kCowSector, last = (off + len - 1) / kCowSector;
    // The sectors as they will be, made in full before any is held.
    std::vector<std::array<uint8_t, kCowSector>> next(static_cast<size_t>(last - first + 1));
    for (uint64_t s = first; s <= last; ++s) {
        auto& sec = next[static_cast<size_t>(s - first)];
        const uint64_t at = s * kCowSector;
        const uint64_t from = std::max(at, off), to = std::min(at + kCowSector, off + len);
        // Old bytes are needed where the write leaves part of the sector alone. The sector's end
        // is cut to size: on a disk of 1300 bytes, a write over 1024 to 1300 covers all there is
        // of sector 2 and reads nothing.
        if (from > at || to < std::min(at + kCowSector, size)) {
            auto it = c.held.find(s);
            if (it != c.held.end()) {
                sec = it->second;
            } else {
                sec.fill(0);
                int rc = below(ctx, sec.data(), static_cast<size_t>(std::min(at + kCowSector, size) - at), at);
                if (rc < 0) return rc;
            }
        }
        std::memcpy(sec.data() + (from - at), in + (from - off), static_cast<size_t>(to - from));
    }
    for (uint64_t s = first; s <= last; ++s) c.held[s] = next[static_cast<size_t>(s - first)];
    return 0;
}

namespace {

int CowLayerRead(BLOCK_LAYER& l, void* buf, size_t len, uint64_t off) {
    return cow_read(*static_cast<COW_LAYER*>(l.self), buf, len, off, layer_read_below, l.below);
}

// The copies below of what is written are dropped first: a sector written
// in part is then filled from the disk itself.
int CowLayerWrite(BLOCK_LAYER& l, const void* buf, size_t len, uint64_t off) {
    COW_LAYER& c = *static_cast<COW_LAYER*>(l.self);
    layer_changing(*l.below, off, len);
    int rc = cow_write(c, buf, len, off, c.size, layer_read_below, l.below);
    if (rc < 0) return rc;
    hook_image_wrote();
    return 0;
}

int CowLayerDone(BLOCK_LAYER&) { return 0; }

}  // namespace

const BLOCK_LAYER_OPS kCowLayerOps = {CowLayerRead, CowLayerWrite, layer_pass_changing, CowLayerDone, CowLayerDone};
