/*
 * Fills a buffer by walking the requested bytes and a sorted list of ranges side by side, taking
 * each piece from the direct file, as zeros or from the fallback file. The walk relies on what
 * direct_map_valid checks: ranges in order, without overlap, none empty. A direct read that fails
 * or ends early is completed from the fallback, while an error of the fallback ends the whole read
 * and may leave the buffer partly filled.
 */
#include "platform/disk/directread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// As many bytes as the file gives at off, up to len; -errno on an error
// before any byte.
ssize_t ReadUpTo(int fd, uint8_t* buf, size_t len, uint64_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(fd, buf + done, len - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        // Bytes already read take precedence over the error. ReadExactly then asks again from the
        // failing offset and gets the errno if it persists.
        if (r < 0) return done ? static_cast<ssize_t>(done) : -errno;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

int ReadExactly(int fd, uint8_t* buf, size_t len, uint64_t off) {
    while (len > 0) {
        ssize_t r = ReadUpTo(fd, buf, len, off);
        if (r < 0) return static_cast<int>(r);
        if (r == 0) return -EIO;  // shorter than it said
        buf += r;
        len -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return 0;
}

}  // namespace

bool direct_map_valid(const std::vector<IMAGE_EXTENT>& map) {
    if (map.size() > kImageMaxExtents) return false;
    uint64_t end = 0;
    for (const IMAGE_EXTENT& e : map) {
        // Touching ranges pass: one may start exactly where the last ended. The sum is tested for
        // wrapping because end is taken from it.
        if (e.length == 0 || e.start < end || e.start + e.length < e.start) return false;
        if (!e.zero && e.host + e.length < e.host) return false;
        end = e.start + e.length;
    }
    return true;
}

int direct_read(const std::vector<IMAGE_EXTENT>& map, int direct, int fallback, void* buf, size_t len, uint64_t off,
                IMAGE_READ_COUNTS* counts) {
    return direct_read_span(map.data(), map.data() + map.size(), direct, fallback, buf, len, off, counts);
}

int direct_read_span(const IMAGE_EXTENT* begin, const IMAGE_EXTENT* mapEnd, int direct, int fallback, void* buf,
                     size_t len, uint64_t off, IMAGE_READ_COUNTS* counts) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    const uint64_t end = off + len;
    // The first range that ends after off.
    const IMAGE_EXTENT* it =
        std::upper_bound(begin, mapEnd, off, [](uint64_t at, const IMAGE_EXTENT& e) { return at < e.start; });
    // The search finds the first range starting after off, but the one before may still cover it.
    // With ranges 0-100 and 200-300, off 50 steps back to the first; off 150 stays on the second,
    // and the gap up to 200 comes from the fallback.
    if (it != begin && std::prev(it)->start + std::prev(it)->length > off) --it;
    uint64_t at = off;
    while (at < end) {
        uint8_t* p = out + (at - off);
        if (it == mapEnd || it->start > at) {
            const uint64_t stop = it == mapEnd ? end : std::min(end, it->start);
            if (counts) ++counts->fallback;
            if (int r = ReadExactly(fallback, p, static_cast<size_t>(stop - at), at)) return r;
            at = stop;
            continue;
        }
        const uint64_t stop = std::min(end, it->start + it->length);
        const size_t n = static_cast<size_t>(stop - at);
        if (it->zero) {
            std::memset(p, 0, n);
            if (counts) ++counts->zeros;
        } else {
            // No direct descriptor counts as a failed read. If 300 of 1000 bytes arrive, the other
            // 700 are read from the fallback at at + 300, and the piece is counted under both.
            ssize_t got = direct >= 0 ? ReadUpTo(direct, p, n, it->host + (at - it->start)) : -EBADF;
            size_t have = got > 0 ? static_cast<size_t>(got) : 0;
            if (have > 0 && counts) ++counts->direct;
            if (have < n) {
                if (counts) ++counts->fallback;
                if (int r = ReadExactly(fallback, p + have, n - have, at + have)) return r;
            }
        }
        at = stop;
        ++it;
    }
    return 0;
}
