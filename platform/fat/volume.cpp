#include "platform/fat/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fat/layout.h"

namespace {

// One sector of the FAT copy read, through the cache; *out stays valid
// until the next call.
int FatSector(FAT_VOLUME& v, uint32_t sec, const uint8_t** out) {
    FAT_CACHE& c = v.cache;
    auto it = c.where.find(sec);
    if (it != c.where.end()) {
        c.used[it->second] = ++c.clock;
        *out = c.data.data() + it->second * c.secSize;
        return 0;
    }
    if (c.slots == 0) {
        c.secSize = v.g.bps;
        c.slots = std::max<size_t>(8, FAT_CACHE::kBytes / v.g.bps);
        c.data.assign(c.slots * c.secSize, 0);
        c.tag.assign(c.slots, 0);
        c.used.assign(c.slots, 0);
    }
    // The least recently used slot goes; a stamp of 0 means empty, so empty slots are taken first.
    size_t victim = 0;
    for (size_t i = 1; i < c.slots; ++i)
        if (c.used[i] < c.used[victim]) victim = i;
    if (c.used[victim]) c.where.erase(c.tag[victim]);
    // Emptied before the read: if that fails, nothing maps to the half-filled slot.
    c.used[victim] = 0;
    uint8_t* p = c.data.data() + victim * c.secSize;
    int rc = fat_vol_read(v, p, c.secSize, fat_copy_off(v, v.g.activeFat) + static_cast<uint64_t>(sec) * v.g.bps);
    if (rc < 0) return rc;
    c.tag[victim] = sec;
    c.used[victim] = ++c.clock;
    c.where[sec] = victim;
    *out = p;
    return 0;
}

}  // namespace

int fat_vol_read(const FAT_VOLUME& v, void* buf, size_t len, uint64_t rel) {
    // Written as a subtraction because rel + len could wrap. With 1000 bytes, rel 900 and len 200,
    // 200 > 100 gives -EIO.
    if (rel > v.g.bytes || len > v.g.bytes - rel) return -EIO;
    return block_read(*v.src, buf, len, v.off + rel);
}

int fat_vol_write(const FAT_VOLUME& v, const void* buf, size_t len, uint64_t rel) {
    if (rel > v.g.bytes || len > v.g.bytes - rel) return -EIO;
    return block_write(*v.src, buf, len, v.off + rel);
}

void fat_vol_hint(const FAT_VOLUME& v, uint64_t rel, size_t len) {
    if (!v.src->ra || rel >= v.g.bytes) return;
    block_hint(*v.src, v.off + rel, static_cast<size_t>(std::min<uint64_t>(len, v.g.bytes - rel)));
}

void fat_hint_entry(const FAT_VOLUME& v, uint32_t c) {
    if (!v.src->ra || !fat_in_range(v, c)) return;
    const uint64_t sec = v.ops->byteOf(c) / v.g.bps;
    if (v.cache.where.count(static_cast<uint32_t>(sec))) return;
    fat_vol_hint(v, fat_copy_off(v, v.g.activeFat) + sec * v.g.bps, v.g.bps);
}

uint64_t fat_copy_off(const FAT_VOLUME& v, uint32_t copy) {
    return v.g.fatOff + static_cast<uint64_t>(copy) * v.g.fatSz * v.g.bps;
}

bool fat_in_range(const FAT_VOLUME& v, uint32_t c) { return c >= fatlayout::kFirstCluster && c <= v.g.clusters + 1; }

// c must be at least 2, or the unsigned subtraction wraps.
uint64_t fat_cluster_off(const FAT_VOLUME& v, uint32_t c) {
    return v.g.dataOff + static_cast<uint64_t>(c - fatlayout::kFirstCluster) * v.g.cs;
}

uint32_t fat_root_cluster(const FAT_VOLUME& v) { return v.g.type == 32 ? v.g.rootClus : 0; }

int fat_entry(FAT_VOLUME& v, uint32_t n, uint32_t* out) {
    const FAT_OPS& o = *v.ops;
    const uint64_t at = o.byteOf(n);
    const uint32_t within = static_cast<uint32_t>(at % v.g.bps);
    const uint8_t* s;
    int rc = FatSector(v, static_cast<uint32_t>(at / v.g.bps), &s);
    if (rc < 0) return rc;
    // With 512-byte sectors, FAT12 entry 341 starts at byte 341 + 170 = 511, so its second byte
    // lies in the next sector.
    if (within + o.span <= v.g.bps) {
        *out = o.get(s + within, n);
        return 0;
    }
    // A FAT12 entry across two sectors.
    uint8_t span[4] = {};
    const uint32_t head = v.g.bps - within;
    // Copied out first, as the next FatSector call may reuse the slot s points into.
    std::memcpy(span, s + within, head);
    if ((rc = FatSector(v, static_cast<uint32_t>(at / v.g.bps + 1), &s)) < 0) return rc;
    std::memcpy(span + head, s, o.span - head);
    *out = o.get(span, n);
    return 0;
}

void fat_cache_forget(FAT_VOLUME& v, uint32_t sec) {
    auto w = v.cache.where.find(sec);
    if (w == v.cache.where.end()) return;
    v.cache.used[w->second] = 0;
    v.cache.where.erase(w);
}

// Clusters 5, 6, 7, 20 become the runs {5, 3, 0} and {20, 1, 3}: first cluster, length, index in
// the file. On an error, runs and count keep the part already walked.
int fat_chain(FAT_VOLUME& v, uint32_t first, uint64_t limit, std::vector<FAT_RUN>* runs, uint64_t* count) {
    runs->clear();
    *count = 0;
    if (!fat_in_range(v, first)) return -EIO;
    uint32_t c = first;
    for (;;) {
        // Stops a chain that loops back on itself; one of exactly limit clusters still passes.
        if (*count >= limit) return -EIO;
        if (!runs->empty() && runs->back().first + runs->back().count == c) {
            runs->back().count++;
        } else {
            runs->push_back(FAT_RUN{c, 1, *count});
        }
        ++*count;
        uint32_t next;
        int rc = fat_entry(v, c, &next);
        if (rc < 0) return rc;
        // Tested before the range, since end marks lie outside it.
        if (next >= v.ops->eoc) return 0;
        if (!fat_in_range(v, next)) return -EIO;
        c = next;
    }
}

int fat_find_free(FAT_VOLUME& v, uint32_t from, uint64_t want, std::vector<uint32_t>* out) {
    out->clear();
    if (!fat_in_range(v, from)) from = fatlayout::kFirstCluster;
    const uint32_t last = v.g.clusters + 1;
    uint32_t c = from;
    for (uint32_t seen = 0; seen < v.g.clusters && out->size() < want; ++seen) {
        uint32_t e;
        int rc = fat_entry(v, c, &e);
        if (rc < 0) return rc;
        if (e == fatlayout::kFreeCluster) out->push_back(c);
        c = c == last ? fatlayout::kFirstCluster : c + 1;
    }
    return 0;
}

bool fat_run_at(const FAT_VOLUME& v, const std::vector<FAT_RUN>& runs, uint64_t pos, const FAT_RUN** run,
                uint64_t* within) {
    const uint64_t ci = pos / v.g.cs;
    // Finds the first run that starts after ci; the one before it is the only candidate.
    auto it = std::upper_bound(runs.begin(), runs.end(), ci, [](uint64_t x, const FAT_RUN& r) { return x < r.index; });
    if (it == runs.begin()) return false;
    const FAT_RUN& r = *--it;
    if (ci >= r.index + r.count) return false;
    *run = &r;
    *within = pos - r.index * v.g.cs;
    return true;
}

// Knows nothing of the file's size: the caller must clip len, or the slack of the last cluster is
// read too.
int fat_runs_read(const FAT_VOLUME& v, const std::vector<FAT_RUN>& runs, uint8_t* buf, size_t len, uint64_t pos) {
    while (len > 0) {
        const FAT_RUN* r;
        uint64_t within;  // bytes into the run
        if (!fat_run_at(v, runs, pos, &r, &within)) return -EIO;
        uint64_t room = static_cast<uint64_t>(r->count) * v.g.cs - within;
        size_t n = static_cast<size_t>(std::min<uint64_t>(room, len));
        int rc = fat_vol_read(v, buf, n, fat_cluster_off(v, r->first) + within);
        if (rc < 0) return rc;
        buf += n;
        len -= n;
        pos += n;
    }
    return 0;
}
