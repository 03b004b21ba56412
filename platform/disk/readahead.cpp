#include "platform/disk/readahead.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/test/hooks.h"

#ifdef ZW_HAVE_URING
#include <liburing.h>
#endif

namespace {

constexpr unsigned kMaxRun = 32;  // blocks one read spans
constexpr unsigned kMaxGap = 4;   // blocks not asked for that one read may span, between two asked for
constexpr long kSlowSubmitUs = 1000;
constexpr long kFastReadUs = 100;  // a read that took less: the disk answers at once
constexpr unsigned kFastRun = 8;
constexpr uint32_t kChunkSlots = 64;            // blocks of copies allocated at once
constexpr uint64_t kProbeEvery = 64;            // a submit slower than this read inline
constexpr uint32_t kNoSlot = ~0u;               // a block of a read's span no hint asked for
constexpr size_t kMaxHint = size_t{64} * 1024;  // bytes one hint may ask for
constexpr size_t kKeepSpent = 64;               // copies kept after they served a read
constexpr uint64_t kTimeoutTag = ~0ull;         // the delay's timeouts, in the test build
static_assert(kReadAheadBlock % 512 == 0);
static_assert(kMaxRun * kReadAheadBlock >= kMaxHint);

// kWaiting: asked for, not yet issued; kFlight: its read is out; kHeld: the
// copy is good; kFailed: its read failed; kStale: dropped by a write while
// in flight, freed when its read ends.
enum SlotState : uint8_t { kFree, kWaiting, kFlight, kHeld, kFailed, kStale };

struct SLOT {
    uint64_t blk = 0;  // block number on the disk
    uint64_t seq = 0;  // order of the hint that asked for it
    uint32_t gen = 0;  // bumped at each reuse: queue entries of an older use are void
    SlotState state = kFree;
    bool used = false;           // served a read
    RA_FOLLOW follow = nullptr;  // for the head of a file: what to ask for once read
    const void* followCtx = nullptr;
    uint64_t followAt = 0;    // where the file begins on the disk, inside this block
    uint64_t followSize = 0;  // its bytes
};

// One read of up to kMaxRun consecutive blocks into their slots; the
// blocks of its span no hint asked for go to a scratch block.
struct REQ {
    uint64_t off = 0;
    size_t len = 0;
    uint32_t n = 0;
    std::array<uint32_t, kMaxRun> slot{};
    std::array<iovec, kMaxRun> iov{};
    ssize_t got = 0;
    bool busy = false;
    bool fast = false;      // the disk answered it at once
    long long delayUs = 0;  // the test build's slow disk: what the read waits first
#ifdef ZW_HAVE_URING
    __kernel_timespec delay{};
#endif
};

using ENTRY = std::pair<uint32_t, uint32_t>;  // slot, gen

// The requests handed to the pool's threads, or back: at most the queue
// depth, in place, so that a thread never allocates.
struct REQ_QUEUE {
    std::array<unsigned, kReadAheadDepth> at{};
    unsigned head = 0, count = 0;
    bool empty() const { return count == 0; }
    void push(unsigned idx) { at[(head + count++) % kReadAheadDepth] = idx; }
    unsigned pop() {
        const unsigned idx = at[head];
        head = (head + 1) % kReadAheadDepth;
        --count;
        return idx;
    }
};

// A block waiting to be read: in the order of the walk (the hint's seq, a
// file's follow-ups with its head's), then of the asking.
struct WAIT {
    uint64_t seq;
    uint64_t order;
    ENTRY e;
    bool operator<(const WAIT& o) const { return seq != o.seq ? seq < o.seq : order < o.order; }
};

}  // namespace

// One per disk, its fields beside what they are about.
struct READ_AHEAD {  // NOLINT(clang-analyzer-optin.performance.Padding): one record a disk
    READ_AHEAD_DISK disk;
    std::vector<std::unique_ptr<uint8_t[]>> chunks;  // the copies, kChunkSlots blocks each, made when first used
    std::vector<SLOT> slots;
    std::vector<uint32_t> freeSlots;
    std::unordered_map<uint64_t, uint32_t> index;  // block -> slot
    // The blocks of the index counted by their low bits: a read none of
    // whose blocks is counted misses without a lookup.
    std::vector<uint32_t> seen;
    uint64_t seenMask = 0;
    std::set<WAIT> waiting;   // hints not yet issued, the walk's next first
    std::deque<ENTRY> held;   // copies by the end of their read
    std::deque<ENTRY> spent;  // copies that served a read
    std::array<REQ, kReadAheadDepth> reqs;
    unsigned inFlight = 0;
    uint64_t seq = 0;
    uint64_t order = 0;
    bool ending = false;     // ra_end: no more follows
    uint64_t followSeq = 0;  // while a follow runs: its head's seq, which its hints take
    uint64_t lastTaken = 0;  // the latest hint a read was served from
    size_t inUse = 0;        // slots not free
    READ_AHEAD_STATS st{};
    bool uring = false;      // the ring is up
    bool wantUring = false;  // to be tried at the first read issued
    // A disk that answers at once (a warm page cache) gains nothing from
    // reads ahead, and pays for them: from the start, and after kFastRun
    // fast reads in a row, only one hint in kProbeEvery is taken (the first
    // of them at once), until a read is slow.
    unsigned fastRun = 0;
    bool quiet = true;  // until a read is slow: a run starts by probing
    uint64_t probe = 0;
    bool admit = false;                                   // ra_admit's answer, for the hints up to its next call
    std::array<unsigned, kReadAheadDepth> unsubmitted{};  // requests issued since the last submit
    unsigned unsubmittedCount = 0;
    // Memory ran short: the copies and the bookkeeping were given up, and
    // every read goes to the disk from then on.
    bool off = false;
    unsigned depth = 0;  // calls of the read-ahead under way (a follow calls in again)
    std::thread::id owner;
    READ_AHEAD* prevLive = nullptr;  // the read-aheads alive, for the allocator's handler
    READ_AHEAD* nextLive = nullptr;
#ifdef ZW_HAVE_URING
    io_uring ring{};
#endif
    // The thread pool.
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable work, done;
    REQ_QUEUE jobs, finished;
    bool stop = false;
    std::array<uint8_t, kReadAheadBlock> scratch;  // the bytes of a span's blocks nobody asked for
    bool async = false;  // submitting blocked (a file system without non-blocking reads): io_uring's workers read
};

namespace {

// Whether a read begun at t0 found a disk that answers at once. A test's
// emulated disk says so by its delay, whatever the machine's load makes
// of the clock.
bool AnsweredAtOnce(std::chrono::steady_clock::time_point t0) {
    const int said = hook_read_speed();
    if (said >= 0) return said == 1;
    return std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(kFastReadUs);
}

// What each copy costs besides its block (its slot, index and queue
// entries), counted against the bound.
constexpr size_t kSlotOverhead = 320;

uint8_t* Buf(READ_AHEAD& ra, uint32_t slot) {
    return ra.chunks[slot / kChunkSlots].get() + static_cast<size_t>(slot % kChunkSlots) * kReadAheadBlock;
}

bool Live(const READ_AHEAD& ra, ENTRY e, SlotState state) {
    return ra.slots[e.first].gen == e.second && ra.slots[e.first].state == state;
}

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

// Quiets the read-ahead, or wakes it. Awake, the kernel's own read-ahead
// is told off: it would turn each of ours into a longer read and make the
// reads that follow wait for it; quiet, the kernel reads ahead as it would.
void SetQuiet(READ_AHEAD& ra, bool quiet) {
    if (ra.quiet == quiet) return;
    ra.quiet = quiet;
    posix_fadvise(ra.disk.fd, 0, 0, quiet ? POSIX_FADV_NORMAL : POSIX_FADV_RANDOM);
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

// Reads r's range into its slots, as the disk's own reads do: the split
// source through its map, block by block, else one preadv and the rest
// block by block. Sets r.got to the bytes read (-errno on a failure).
void ReadRequest(const READ_AHEAD_DISK& d, REQ& r) {
    if (d.map) {
        uint64_t at = r.off;
        for (uint32_t k = 0; k < r.n; ++k) {
            int rc = direct_read_span(d.map, d.map + d.mapLen, d.direct, d.fd, r.iov[k].iov_base, r.iov[k].iov_len, at);
            if (rc < 0) {
                r.got = rc;
                return;
            }
            at += r.iov[k].iov_len;
        }
        r.got = static_cast<ssize_t>(r.len);
        return;
    }
    ssize_t got = preadv(d.fd, r.iov.data(), static_cast<int>(r.n), static_cast<off_t>(r.off));
    size_t have = got > 0 ? static_cast<size_t>(got) : 0;
    size_t base = 0;
    for (uint32_t k = 0; k < r.n && have < r.len; ++k) {
        const size_t end = base + r.iov[k].iov_len;
        while (have < end) {
            uint8_t* p = static_cast<uint8_t*>(r.iov[k].iov_base) + (have - base);
            ssize_t n = pread(d.fd, p, end - have, static_cast<off_t>(r.off + have));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                r.got = n < 0 ? -errno : static_cast<ssize_t>(have);
                return;
            }
            have += static_cast<size_t>(n);
        }
        base = end;
    }
    r.got = static_cast<ssize_t>(have);
}

void Worker(READ_AHEAD* ra) {
    for (;;) {
        unsigned idx;
        {
            std::unique_lock<std::mutex> lock(ra->mu);
            ra->work.wait(lock, [ra] { return ra->stop || !ra->jobs.empty(); });
            if (ra->jobs.empty()) return;
            idx = ra->jobs.pop();
        }
        const auto t0 = std::chrono::steady_clock::now();
        const long long delay = ra->reqs[idx].delayUs;
        if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ReadRequest(ra->disk, ra->reqs[idx]);
        ra->reqs[idx].fast = AnsweredAtOnce(t0);
        {
            std::lock_guard<std::mutex> lock(ra->mu);
            ra->finished.push(idx);
        }
        ra->done.notify_one();
    }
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

// Takes in the reads that have ended; with wait, waits for one first.
void Reap(READ_AHEAD& ra, bool wait) {
#ifdef ZW_HAVE_URING
    if (ra.uring) {
        io_uring_cqe* cqe = nullptr;
        if (wait) {
            int rc;
            do rc = io_uring_wait_cqe(&ra.ring, &cqe);
            while (rc == -EINTR);
            if (rc < 0) cqe = nullptr;
        }
        for (;;) {
            if (!cqe && io_uring_peek_cqe(&ra.ring, &cqe) != 0) break;
            const uint64_t tag = cqe->user_data;
            const int res = cqe->res;
            io_uring_cqe_seen(&ra.ring, cqe);
            cqe = nullptr;
            if (tag != kTimeoutTag) Complete(ra, static_cast<unsigned>(tag), res);
        }
        return;
    }
#endif
    REQ_QUEUE got;
    {
        std::unique_lock<std::mutex> lock(ra.mu);
        if (wait) ra.done.wait(lock, [&ra] { return !ra.finished.empty(); });
        std::swap(got, ra.finished);
    }
    try {
        while (!got.empty()) {
            const unsigned idx = got.pop();
            Complete(ra, idx, ra.reqs[idx].got);
        }
    } catch (...) {
        // Those not taken in yet are still ended reads, for the next reap.
        std::lock_guard<std::mutex> lock(ra.mu);
        while (!got.empty()) ra.finished.push(got.pop());
        throw;
    }
}

// Issues one read of the waiting blocks run[0..n), in the disk's order,
// spanning at most kMaxRun blocks; a request must be free. Leaves it
// unsubmitted on the ring.
void Issue(READ_AHEAD& ra, const uint32_t* run, uint32_t n) {
    unsigned idx = 0;
    while (ra.reqs[idx].busy) ++idx;
    REQ& r = ra.reqs[idx];
    r.busy = true;
    r.fast = false;
    r.delayUs = hook_read_delay_us();
    ra.unsubmitted[ra.unsubmittedCount++] = idx;
    const uint64_t first = ra.slots[run[0]].blk;
    r.n = static_cast<uint32_t>(ra.slots[run[n - 1]].blk - first + 1);
    r.off = first * kReadAheadBlock;
    r.len = static_cast<size_t>(std::min<uint64_t>(uint64_t{r.n} * kReadAheadBlock, ra.disk.size - r.off));
    size_t left = r.len;
    for (uint32_t k = 0, j = 0; k < r.n; ++k) {
        const size_t piece = std::min(left, kReadAheadBlock);
        left -= piece;
        if (j < n && ra.slots[run[j]].blk == first + k) {
            r.slot[k] = run[j];
            ra.slots[run[j]].state = kFlight;
            r.iov[k] = iovec{Buf(ra, run[j]), piece};
            ++j;
        } else {
            r.slot[k] = kNoSlot;
            r.iov[k] = iovec{ra.scratch.data(), piece};
        }
    }
#ifdef ZW_HAVE_URING
    if (ra.wantUring) {
        ra.wantUring = false;
        ra.uring = io_uring_queue_init(2 * kReadAheadDepth, &ra.ring, 0) == 0;
        ra.st.uring = ra.uring;
    }
#endif
    ++ra.inFlight;
    ++ra.st.requests;
#ifdef ZW_HAVE_URING
    if (ra.uring) {
        if (r.delayUs > 0) {
            io_uring_sqe* t = io_uring_get_sqe(&ra.ring);
            r.delay.tv_sec = r.delayUs / 1000000;
            r.delay.tv_nsec = (r.delayUs % 1000000) * 1000;
            io_uring_prep_timeout(t, &r.delay, 0, IORING_TIMEOUT_ETIME_SUCCESS);
            t->flags |= IOSQE_IO_LINK;
            t->user_data = kTimeoutTag;
        }
        io_uring_sqe* sqe = io_uring_get_sqe(&ra.ring);
        io_uring_prep_readv(sqe, ra.disk.fd, r.iov.data(), r.n, r.off);
        sqe->user_data = idx;
        if (ra.async) sqe->flags |= IOSQE_ASYNC;
        return;
    }
#endif
    {
        std::lock_guard<std::mutex> lock(ra.mu);
        if (ra.threads.size() < ra.inFlight) {
            try {
                ra.threads.emplace_back(Worker, &ra);
            } catch (...) {
                // No thread (or no memory for one) to be had: the threads
                // there are serve the queue, else the read is made here.
                if (ra.threads.empty()) {
                    ReadRequest(ra.disk, r);
                    ra.finished.push(idx);
                    return;
                }
            }
        }
        ra.jobs.push(idx);
    }
    ra.work.notify_one();
}

// Reads the block slot i was given at once, timed: a slow read ends the
// quiet. The copy is held (or failed) as a read ahead would leave it.
void Probe(READ_AHEAD& ra, uint32_t i) {
    SLOT& s = ra.slots[i];
    REQ r;
    r.off = s.blk * kReadAheadBlock;
    r.len = static_cast<size_t>(std::min<uint64_t>(kReadAheadBlock, ra.disk.size - r.off));
    r.n = 1;
    r.iov[0] = iovec{Buf(ra, i), r.len};
    const auto t0 = std::chrono::steady_clock::now();
    hook_read_delay();
    ReadRequest(ra.disk, r);
    if (!AnsweredAtOnce(t0)) {
        SetQuiet(ra, false);
        ra.fastRun = 0;
    }
    ++ra.st.requests;
    const bool ok = r.got >= 0 && static_cast<size_t>(r.got) == r.len;
    s.state = ok ? kHeld : kFailed;
    if (!ok) ++ra.st.failed;
    ra.held.push_back({i, s.gen});
}

// Submits what was issued to the ring. Reads the ring ended within the
// submit, quickly, were answered at once (a page cache hit).
void Submit(READ_AHEAD& ra) {
#ifdef ZW_HAVE_URING
    if (ra.uring && ra.unsubmittedCount > 0) {
        // Where the file system cannot read without blocking, the submit
        // itself reads (a FUSE file): from then on the ring's workers do.
        const auto t0 = std::chrono::steady_clock::now();
        io_uring_submit(&ra.ring);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (!ra.async && took > std::chrono::microseconds(kSlowSubmitUs)) ra.async = true;
        const size_t n = ra.unsubmittedCount;
        const int said = hook_read_speed();
        if (said >= 0 ? said == 1
                      : io_uring_cq_ready(&ra.ring) >= n && took < n * std::chrono::microseconds(kFastReadUs) / 4)
            for (unsigned k = 0; k < ra.unsubmittedCount; ++k) ra.reqs[ra.unsubmitted[k]].fast = true;
    }
#endif
    ra.unsubmittedCount = 0;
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

}  // namespace

namespace {

// Waits for every read still out, keeping none of it, and stops the ring and
// the threads. False when the ring would not say that its reads ended: their
// copies must then stay where they are.
bool Drain(READ_AHEAD& ra) {
    bool whole = true;
#ifdef ZW_HAVE_URING
    if (ra.uring) {
        io_uring_submit(&ra.ring);  // what was issued and not yet submitted
        ra.unsubmittedCount = 0;
        while (ra.inFlight > 0) {
            io_uring_cqe* cqe = nullptr;
            int rc;
            do rc = io_uring_wait_cqe(&ra.ring, &cqe);
            while (rc == -EINTR);
            if (rc < 0) {
                whole = false;
                break;
            }
            const uint64_t tag = cqe->user_data;
            io_uring_cqe_seen(&ra.ring, cqe);
            if (tag == kTimeoutTag) continue;
            ra.reqs[tag].busy = false;
            --ra.inFlight;
        }
        if (whole) {
            io_uring_queue_exit(&ra.ring);
            ra.uring = false;
        }
    }
#endif
    while (ra.inFlight > 0 && !ra.uring) {
        std::unique_lock<std::mutex> lock(ra.mu);
        ra.done.wait(lock, [&ra] { return !ra.finished.empty(); });
        while (!ra.finished.empty()) {
            ra.reqs[ra.finished.pop()].busy = false;
            --ra.inFlight;
        }
    }
    {
        std::lock_guard<std::mutex> lock(ra.mu);
        ra.stop = true;
    }
    ra.work.notify_all();
    for (std::thread& t : ra.threads) t.join();
    std::vector<std::thread>().swap(ra.threads);
    return whole;
}

// Memory ran short: the read-ahead gives back all it holds and turns off;
// every read goes to the disk from then on. Allocates nothing.
void GiveUp(READ_AHEAD& ra) {
    if (ra.off) return;
    ra.off = true;
    ra.st.gaveUp = true;
    const bool whole = Drain(ra);
    ra.index.clear();
    std::unordered_map<uint64_t, uint32_t>().swap(ra.index);
    ra.waiting.clear();
    ra.held.clear();
    ra.spent.clear();
    std::vector<uint32_t>().swap(ra.seen);
    std::vector<uint32_t>().swap(ra.freeSlots);
    std::vector<SLOT>().swap(ra.slots);
    if (whole) std::vector<std::unique_ptr<uint8_t[]>>().swap(ra.chunks);
    ra.inUse = 0;
}

// The read-aheads alive, so that an allocation that fails anywhere in the
// program first takes back the memory their copies hold.
std::mutex g_liveMu;
READ_AHEAD* g_live = nullptr;
std::new_handler g_before = nullptr;

// The allocator's handler while a read-ahead lives: an allocation of the
// read-ahead's own fails (it drops what it cannot hold, or turns off);
// one of the rest of the program turns every read-ahead of its thread off
// and is tried again.
void OnNoMemory() {
    bool freed = false;
    {
        std::lock_guard<std::mutex> lock(g_liveMu);
        const std::thread::id self = std::this_thread::get_id();
        bool inside = false;
        for (READ_AHEAD* ra = g_live; ra; ra = ra->nextLive) inside = inside || (ra->owner == self && ra->depth > 0);
        if (!inside)
            for (READ_AHEAD* ra = g_live; ra; ra = ra->nextLive)
                if (ra->owner == self && !ra->off) {
                    GiveUp(*ra);
                    freed = true;
                }
    }
    if (freed) return;
    if (g_before) {
        g_before();
        return;
    }
    throw std::bad_alloc();
}

void Enlist(READ_AHEAD* ra) {
    std::lock_guard<std::mutex> lock(g_liveMu);
    ra->owner = std::this_thread::get_id();
    if (!g_live) g_before = std::set_new_handler(OnNoMemory);
    ra->nextLive = g_live;
    if (g_live) g_live->prevLive = ra;
    g_live = ra;
}

void Unlist(READ_AHEAD* ra) {
    std::lock_guard<std::mutex> lock(g_liveMu);
    if (ra->prevLive)
        ra->prevLive->nextLive = ra->nextLive;
    else
        g_live = ra->nextLive;
    if (ra->nextLive) ra->nextLive->prevLive = ra->prevLive;
    if (!g_live) std::set_new_handler(g_before);
}

// Runs one call of the read-ahead; memory that runs short within it turns
// the read-ahead off (at the outermost call: a follow's hints are made
// within a read's end) and the call answers as one of a read-ahead that is
// off.
template <typename F>
auto Guarded(READ_AHEAD& ra, F fn) -> decltype(fn()) {
    if (ra.off) return decltype(fn())();
    ++ra.depth;
    try {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            --ra.depth;
            return;
        } else {
            auto got = fn();
            --ra.depth;
            return got;
        }
    } catch (const std::bad_alloc&) {
        if (--ra.depth > 0) throw;
    } catch (const std::length_error&) {
        if (--ra.depth > 0) throw;
    }
    GiveUp(ra);
    return decltype(fn())();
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
    ra->slots.resize(n);
    ra->freeSlots.reserve(n);
    for (size_t i = n; i > 0; --i) ra->freeSlots.push_back(static_cast<uint32_t>(i - 1));
    ra->index.reserve(n);
    return ra.release();
} catch (const std::bad_alloc&) { return nullptr; } catch (const std::length_error&) {
    return nullptr;
}

}  // namespace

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

bool ra_admit(READ_AHEAD& ra) {
    if (ra.off) return false;
    ra.admit = !ra.quiet || hook_read_ahead_eager() || ra.probe++ % kProbeEvery == 0;
    if (!ra.admit) ++ra.st.quiet;
    return ra.admit;
}

namespace {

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
