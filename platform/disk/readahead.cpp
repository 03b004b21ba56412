#include "platform/disk/readahead.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/disk/readahead_parts.h"
#include "platform/testhooks.h"

namespace ahead {
namespace {

void Release(READ_AHEAD& ra, uint32_t i) {
    SLOT& s = ra.slots[i];
    if (s.state != kStale) {
        auto it = ra.index.find(s.blk);
        if (it != ra.index.end() && it->second == i) {
            ra.index.erase(it);
            --ra.seen[(s.blk) & ra.seenMask];
        }
    }
    s.state = kFree;
    s.used = false;
    s.follow = nullptr;
    ++s.gen;
    ra.freeSlots.push_back(i);
    --ra.inUse;
}

// Drops the void entries of a queue once they outnumber the slots: those
// of a slot reused since, or no longer in one of the two states.
void Compact(READ_AHEAD& ra, std::deque<ENTRY>* q, SlotState state, SlotState other) {
    if (q->size() <= 2 * ra.slots.size()) return;
    std::deque<ENTRY> keep;
    for (ENTRY e : *q)
        if (Live(ra, e, state) || Live(ra, e, other)) keep.push_back(e);
    q->swap(keep);
}

// A free slot: the oldest copy that served its read (once a few are kept
// for reads again, so that the copies stay few and their pages warm), else
// a free one, else the oldest unread copy the reads have passed (its hint
// came before the latest one served), else the first such block still
// waiting. -1 when every slot is still wanted.
int TakeSlot(READ_AHEAD& ra) {
    while (!ra.spent.empty() && (ra.spent.size() > kKeepSpent || ra.freeSlots.empty())) {
        ENTRY e = ra.spent.front();
        ra.spent.pop_front();
        if (Live(ra, e, kHeld)) {
            Release(ra, e.first);
            break;
        }
    }
    if (ra.freeSlots.empty()) {
        while (!ra.held.empty()) {
            ENTRY e = ra.held.front();
            if (!Live(ra, e, kHeld) && !Live(ra, e, kFailed)) {
                ra.held.pop_front();
                continue;
            }
            if (ra.slots[e.first].seq >= ra.lastTaken) break;
            ra.held.pop_front();
            Release(ra, e.first);
            break;
        }
    }
    // Else the first waiting block the reads have passed.
    while (ra.freeSlots.empty() && !ra.waiting.empty()) {
        const WAIT w = *ra.waiting.begin();
        if (Live(ra, w.e, kWaiting) && w.seq >= ra.lastTaken) break;
        ra.waiting.erase(ra.waiting.begin());
        if (Live(ra, w.e, kWaiting)) Release(ra, w.e.first);
    }
    if (ra.freeSlots.empty()) return -1;
    uint32_t i = ra.freeSlots.back();
    std::unique_ptr<uint8_t[]>& chunk = ra.chunks[i / kChunkSlots];
    if (!chunk) {
        chunk.reset(new (std::nothrow) uint8_t[kChunkSlots * kReadAheadBlock]);
        if (!chunk) return -1;
    }
    ra.freeSlots.pop_back();
    ++ra.inUse;
    ra.st.peakBytes = std::max(ra.st.peakBytes, ra.inUse * kReadAheadBlock);
    return static_cast<int>(i);
}

// Hands the head of a file the held block in slot i holds to its follow.
// The bytes are copied first: the hints may reuse any slot.
void Follow(READ_AHEAD& ra, uint32_t i) {
    SLOT& s = ra.slots[i];
    const RA_FOLLOW fn = s.follow;
    s.follow = nullptr;
    const size_t within = static_cast<size_t>(s.followAt - s.blk * kReadAheadBlock);
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(kReadAheadBlock - within, ra.disk.size - std::min(ra.disk.size, s.followAt)));
    std::array<uint8_t, kReadAheadBlock> head;
    std::memcpy(head.data(), Buf(ra, i) + within, n);
    const uint64_t outer = ra.followSeq;
    const bool admitted = ra.admit;
    ra.followSeq = s.seq;
    ra.admit = false;  // taken while the disk is slow: a fast probe is not followed
    fn(ra, s.followCtx, head.data(), n, s.followAt, s.followSize);
    ra.followSeq = outer;
    ra.admit = admitted;
}

// The end of a request's read: its slots hold their copies, or failed, or
// (dropped by a write meanwhile) are freed.
void Complete(READ_AHEAD& ra, unsigned idx, ssize_t got) {
    REQ& r = ra.reqs[idx];
    // Out of flight first: what follows may run out of memory, and the
    // read-ahead must then know what is still out.
    r.busy = false;
    --ra.inFlight;
    if (r.fast) {
        if (++ra.fastRun >= kFastRun) SetQuiet(ra, true);
    } else {
        ra.fastRun = 0;
        SetQuiet(ra, false);
    }
    const bool ok = got >= 0 && static_cast<size_t>(got) == r.len;
    for (uint32_t k = 0; k < r.n; ++k) {
        const uint32_t i = r.slot[k];
        if (i == kNoSlot) continue;
        SLOT& s = ra.slots[i];
        if (s.state == kStale) {
            Release(ra, i);
            continue;
        }
        s.state = ok ? kHeld : kFailed;
        if (!ok) ++ra.st.failed;
        ra.held.push_back({i, s.gen});
    }
    Compact(ra, &ra.held, kHeld, kFailed);
    for (uint32_t k = 0; k < r.n && !ra.ending; ++k)
        if (r.slot[k] != kNoSlot && ra.slots[r.slot[k]].follow && ra.slots[r.slot[k]].state == kHeld)
            Follow(ra, r.slot[k]);
}

// Issues the waiting blocks: up to the queue depth, the walk's next first,
// each batch in the order of the disk, blocks that lie near as one read.
void Pump(READ_AHEAD& ra) {
    Reap(ra, false);
    bool issued = false;
    while (ra.inFlight < kReadAheadDepth && !ra.waiting.empty()) {
        const size_t room = kReadAheadDepth - ra.inFlight;
        std::vector<uint32_t> batch;
        std::vector<WAIT> taken;
        while (!ra.waiting.empty() && batch.size() < std::max<size_t>(room * 4, 128)) {
            WAIT w = *ra.waiting.begin();
            ra.waiting.erase(ra.waiting.begin());
            if (!Live(ra, w.e, kWaiting)) continue;
            batch.push_back(w.e.first);
            taken.push_back(w);
        }
        std::sort(batch.begin(), batch.end(),
                  [&ra](uint32_t a, uint32_t b) { return ra.slots[a].blk < ra.slots[b].blk; });
        size_t k = 0;
        while (k < batch.size() && ra.inFlight < kReadAheadDepth) {
            // One read spans the next blocks asked for while they lie near.
            uint32_t n = 1;
            const uint64_t from = ra.slots[batch[k]].blk;
            while (k + n < batch.size() && ra.slots[batch[k + n]].blk < from + kMaxRun &&
                   ra.slots[batch[k + n]].blk <= ra.slots[batch[k + n - 1]].blk + kMaxGap)
                ++n;
            Issue(ra, &batch[k], n);
            issued = true;
            k += n;
        }
        // What was not issued waits again, where it was.
        for (const WAIT& w : taken)
            if (Live(ra, w.e, kWaiting)) ra.waiting.insert(w);
    }
    if (issued) Submit(ra);
}

// Issues the waiting block in slot i at once, with the waiting blocks that
// follow it on the disk.
void Hurry(READ_AHEAD& ra, uint32_t i) {
    while (ra.inFlight >= kReadAheadDepth) Reap(ra, true);
    if (ra.slots[i].state != kWaiting) return;
    std::array<uint32_t, kMaxRun> run{};
    uint32_t n = 0;
    for (uint64_t b = ra.slots[i].blk; n < kMaxRun; ++b) {
        auto it = ra.index.find(b);
        if (it == ra.index.end() || ra.slots[it->second].state != kWaiting) break;
        run[n++] = it->second;
    }
    Issue(ra, run.data(), n);
    Submit(ra);
}

// The bookkeeping for n copies, made at once: nullptr when it cannot be had.
READ_AHEAD* Make(const READ_AHEAD_DISK& disk, size_t n) try {
    auto ra = std::make_unique<READ_AHEAD>();
    ra->chunks.resize((n + kChunkSlots - 1) / kChunkSlots);
    size_t seen = 64;
    while (seen < n) seen *= 2;
    ra->seen.assign(seen, 0);
    ra->seenMask = seen - 1;
    ra->disk = disk;
    ra->complete = Complete;
    ra->slots.resize(n);
    ra->freeSlots.reserve(n);
    for (size_t i = n; i > 0; --i) ra->freeSlots.push_back(static_cast<uint32_t>(i - 1));
    ra->index.reserve(n);
    return ra.release();
} catch (const std::bad_alloc&) { return nullptr; } catch (const std::length_error&) {
    return nullptr;
}

void Hint(READ_AHEAD& ra, uint64_t off, size_t len) {
    if (len == 0 || off >= ra.disk.size) return;
    if (ra.quiet && !ra.admit && !hook_read_ahead_eager()) {
        ++ra.st.quiet;
        return;
    }
    // A probe of a disk that answered at once is read here and now, its
    // first block alone: no ring or thread is started for a fast disk.
    const bool probe = ra.quiet && !hook_read_ahead_eager();
    len = static_cast<size_t>(std::min<uint64_t>({len, kMaxHint, ra.disk.size - off}));
    const uint64_t last = probe ? off / kReadAheadBlock : (off + len - 1) / kReadAheadBlock;
    for (uint64_t b = off / kReadAheadBlock; b <= last; ++b) {
        if (ra.index.count(b)) continue;
        ++ra.st.hinted;
        int i = TakeSlot(ra);
        if (i < 0) {
            ra.st.dropped += last - b + 1;
            break;
        }
        SLOT& s = ra.slots[static_cast<uint32_t>(i)];
        s.blk = b;
        s.seq = ra.followSeq ? ra.followSeq : ++ra.seq;
        s.state = kWaiting;
        s.used = false;
        ra.index[b] = static_cast<uint32_t>(i);
        ++ra.seen[(b)&ra.seenMask];
        if (probe) {
            Probe(ra, static_cast<uint32_t>(i));
            return;
        }
        ra.waiting.insert(WAIT{s.seq, ++ra.order, {static_cast<uint32_t>(i), s.gen}});
    }
    if (ra.waiting.size() > 2 * ra.slots.size())
        for (auto it = ra.waiting.begin(); it != ra.waiting.end();)
            it = Live(ra, it->e, kWaiting) ? std::next(it) : ra.waiting.erase(it);
}

void HintHead(READ_AHEAD& ra, uint64_t at, size_t len, uint64_t size, RA_FOLLOW follow, const void* ctx) {
    // Only a block read for this hint is followed: one held or asked for
    // already was (a directory that holds itself is followed once a read).
    const uint64_t b = at / kReadAheadBlock;
    const bool fresh = !ra.index.count(b);
    Hint(ra, at, len);
    auto it = ra.index.find(b);
    if (!fresh || it == ra.index.end()) return;
    SLOT& s = ra.slots[it->second];
    if (s.state != kWaiting && s.state != kHeld) return;
    s.follow = follow;
    s.followCtx = ctx;
    s.followAt = at;
    s.followSize = size;
    // A probe read here and found the disk slow: follow it now.
    if (s.state == kHeld && !ra.quiet) Follow(ra, it->second);
}

bool Take(READ_AHEAD& ra, void* buf, size_t len, uint64_t off) {
    if (len == 0 || ra.index.empty()) return false;
    const uint64_t first = off / kReadAheadBlock, last = (off + len - 1) / kReadAheadBlock;
    bool whole = last - first < ra.slots.size();
    for (uint64_t b = first; whole && b <= last; ++b) whole = ra.seen[(b)&ra.seenMask] != 0;
    if (!whole) {
        // Nothing of it was asked for: the common miss, kept cheap.
        ++ra.st.misses;
        if (ra.inFlight || !ra.waiting.empty()) Pump(ra);
        return false;
    }
    for (uint64_t b = first; whole && b <= last; ++b) whole = ra.index.count(b) != 0;
    for (uint64_t b = first; whole && b <= last; ++b) {
        auto it = ra.index.find(b);
        if (it == ra.index.end()) break;
        const uint32_t i = it->second;
        if (ra.slots[i].state == kWaiting) Hurry(ra, i);
        // Waiting, the queue is kept full as the other reads end.
        while (ra.slots[i].state == kFlight) {
            Reap(ra, true);
            Pump(ra);
        }
        // A failed read is not tried again from here: the caller reads.
        if (ra.slots[i].state == kFailed) Release(ra, i);
    }
    // The reads that ended meanwhile may have asked for more and reused a
    // copy already waited for: every block is looked up again.
    for (uint64_t b = first; whole && b <= last; ++b) {
        auto it = ra.index.find(b);
        whole = it != ra.index.end() && ra.slots[it->second].state == kHeld;
    }
    if (!whole) {
        ++ra.st.misses;
        Pump(ra);
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(buf);
    for (uint64_t b = first; b <= last; ++b) {
        const uint32_t i = ra.index.at(b);
        SLOT& s = ra.slots[i];
        const uint64_t from = std::max(off, b * kReadAheadBlock);
        const uint64_t to = std::min(off + len, (b + 1) * kReadAheadBlock);
        std::memcpy(out + (from - off), Buf(ra, i) + (from - b * kReadAheadBlock), static_cast<size_t>(to - from));
        ra.lastTaken = std::max(ra.lastTaken, s.seq);
        if (!s.used) ra.spent.push_back({i, s.gen});
        s.used = true;
    }
    Compact(ra, &ra.spent, kHeld, kHeld);
    ++ra.st.hits;
    Pump(ra);
    return true;
}

void Forget(READ_AHEAD& ra, uint64_t off, size_t len) {
    if (len == 0 || ra.index.empty()) return;
    const uint64_t first = off / kReadAheadBlock, last = (off + len - 1) / kReadAheadBlock;
    auto drop = [&ra](uint32_t i) {
        SLOT& s = ra.slots[i];
        ++ra.st.forgotten;
        if (s.state == kFlight) {
            ra.index.erase(s.blk);
            --ra.seen[(s.blk) & ra.seenMask];
            s.state = kStale;
        } else {
            Release(ra, i);
        }
    };
    if (last - first < ra.slots.size()) {
        for (uint64_t b = first; b <= last; ++b) {
            auto it = ra.index.find(b);
            if (it != ra.index.end()) drop(it->second);
        }
        return;
    }
    for (uint32_t i = 0; i < ra.slots.size(); ++i) {
        const SLOT& s = ra.slots[i];
        if (s.state != kFree && s.state != kStale && s.blk >= first && s.blk <= last) drop(i);
    }
}

void Settle(READ_AHEAD& ra) {
    for (;;) {
        Pump(ra);
        if (ra.inFlight == 0 && ra.waiting.empty()) return;
        if (ra.inFlight > 0) Reap(ra, true);
    }
}

}  // namespace
}  // namespace ahead

using namespace ahead;  // NOLINT(google-build-using-namespace): the parts' own file

READ_AHEAD* ra_start(const READ_AHEAD_DISK& disk, size_t bytes, bool pool) {
    if (disk.fd < 0) return nullptr;
    // A bound whose bookkeeping cannot be had is halved until it can; none
    // at all, and every read goes to the disk.
    READ_AHEAD* ra = nullptr;
    for (size_t n = bytes / (kReadAheadBlock + kSlotOverhead); n > 0 && !ra; n /= 2) ra = Make(disk, n);
    if (!ra) return nullptr;
#ifdef ZW_HAVE_URING
    // A split source reads through its map, which the pool's threads follow.
    if (!pool && !disk.map && !hook_read_ahead_pool()) ra->wantUring = true;
#else
    (void)pool;
#endif
    ra->st.uring = ra->wantUring;
    Enlist(ra);
    return ra;
}

void ra_end(READ_AHEAD* ra) {
    if (!ra) return;
    ra->ending = true;
    Guarded(*ra, [ra] {
        while (ra->inFlight > 0) Reap(*ra, true);
    });
    Drain(*ra);
    Unlist(ra);
    const READ_AHEAD_STATS& s = ra->st;
    char line[256];
    (void)std::snprintf(line, sizeof line,  // cut to the line's size at worst: a test's summary
                        "read-ahead: %s, %llu blocks hinted, %llu dropped, %llu hints let go, %llu reads, %llu hits, "
                        "%llu misses, %llu forgotten, %llu failed, peak %zu KiB%s",
                        s.uring ? "io_uring" : "threads", static_cast<unsigned long long>(s.hinted),
                        static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.quiet),
                        static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.hits),
                        static_cast<unsigned long long>(s.misses), static_cast<unsigned long long>(s.forgotten),
                        static_cast<unsigned long long>(s.failed), s.peakBytes / 1024,
                        s.gaveUp ? ", gave its memory up" : "");
    hook_read_ahead_summary(line);
    delete ra;
}

void ra_hint(READ_AHEAD& ra, uint64_t off, size_t len) {
    Guarded(ra, [&] { Hint(ra, off, len); });
}

void ra_hint_head(READ_AHEAD& ra, uint64_t at, size_t len, uint64_t size, RA_FOLLOW follow, const void* ctx) {
    Guarded(ra, [&] { HintHead(ra, at, len, size, follow, ctx); });
}

bool ra_take(READ_AHEAD& ra, void* buf, size_t len, uint64_t off) {
    return Guarded(ra, [&] { return Take(ra, buf, len, off); });
}

void ra_forget(READ_AHEAD& ra, uint64_t off, size_t len) {
    Guarded(ra, [&] { Forget(ra, off, len); });
}

void ra_settle(READ_AHEAD& ra) {
    Guarded(ra, [&] { Settle(ra); });
}

READ_AHEAD_STATS ra_stats(const READ_AHEAD& ra) { return ra.st; }
