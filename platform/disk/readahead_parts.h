// The parts of the read-ahead (readahead.h), shared by its files: the
// planner (readahead.cpp: the copies, the hints, the reads served), the
// engines (readahead_engine.cpp: io_uring, or a pool of threads with
// pread) and the governor (readahead_governor.cpp: whether the disk is
// slow enough to read ahead, and memory that runs short). For them alone.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

#include "platform/disk/readahead.h"

#ifdef ZW_HAVE_URING
#include <liburing.h>
#endif

namespace ahead {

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

// What each copy costs besides its block (its slot, index and queue
// entries), counted against the bound.
constexpr size_t kSlotOverhead = 320;

}  // namespace ahead

// One per disk, its fields beside what they are about.
struct READ_AHEAD {  // NOLINT(clang-analyzer-optin.performance.Padding): one record a disk
    READ_AHEAD_DISK disk;
    std::vector<std::unique_ptr<uint8_t[]>> chunks;  // the copies, kChunkSlots blocks each, made when first used
    std::vector<ahead::SLOT> slots;
    std::vector<uint32_t> freeSlots;
    std::unordered_map<uint64_t, uint32_t> index;  // block -> slot
    // The blocks of the index counted by their low bits: a read none of
    // whose blocks is counted misses without a lookup.
    std::vector<uint32_t> seen;
    uint64_t seenMask = 0;
    std::set<ahead::WAIT> waiting;   // hints not yet issued, the walk's next first
    std::deque<ahead::ENTRY> held;   // copies by the end of their read
    std::deque<ahead::ENTRY> spent;  // copies that served a read
    std::array<ahead::REQ, kReadAheadDepth> reqs;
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
    ahead::REQ_QUEUE jobs, finished;
    bool stop = false;
    std::array<uint8_t, kReadAheadBlock> scratch;  // the bytes of a span's blocks nobody asked for
    // What the planner does at the end of each read (its Complete): the
    // engines hand it each read that ended.
    void (*complete)(READ_AHEAD& ra, unsigned idx, ssize_t got) = nullptr;
    bool async = false;  // submitting blocked (a file system without non-blocking reads): io_uring's workers read
};

namespace ahead {

inline uint8_t* Buf(READ_AHEAD& ra, uint32_t slot) {
    return ra.chunks[slot / kChunkSlots].get() + static_cast<size_t>(slot % kChunkSlots) * kReadAheadBlock;
}

inline bool Live(const READ_AHEAD& ra, ENTRY e, SlotState state) {
    return ra.slots[e.first].gen == e.second && ra.slots[e.first].state == state;
}

// The engines' (readahead_engine.cpp), which call nothing of the
// planner's or the governor's: the end of a read goes to ra.complete.
// Whether a read begun at t0 found a disk that answers at once. A test's
// emulated disk says so by its delay, whatever the machine's load makes
// of the clock.
bool AnsweredAtOnce(std::chrono::steady_clock::time_point t0);
// Reads r's range into its slots, as the disk's own reads do: the split
// source through its map, block by block, else one preadv and the rest
// block by block. Sets r.got to the bytes read (-errno on a failure).
void ReadRequest(const READ_AHEAD_DISK& d, REQ& r);
// Takes in the reads that have ended; with wait, waits for one first.
void Reap(READ_AHEAD& ra, bool wait);
// Issues one read of the waiting blocks run[0..n), in the disk's order,
// spanning at most kMaxRun blocks; a request must be free. Leaves it
// unsubmitted on the ring.
void Issue(READ_AHEAD& ra, const uint32_t* run, uint32_t n);
// Submits what was issued to the ring. Reads the ring ended within the
// submit, quickly, were answered at once (a page cache hit).
void Submit(READ_AHEAD& ra);
// Waits for every read still out, keeping none of it, and stops the ring and
// the threads. False when the ring would not say that its reads ended: their
// copies must then stay where they are.
bool Drain(READ_AHEAD& ra);

// The governor's (readahead_governor.cpp).
// Quiets the read-ahead, or wakes it. Awake, the kernel's own read-ahead
// is told off: it would turn each of ours into a longer read and make the
// reads that follow wait for it; quiet, the kernel reads ahead as it would.
void SetQuiet(READ_AHEAD& ra, bool quiet);
// Reads the block slot i was given at once, timed: a slow read ends the
// quiet. The copy is held (or failed) as a read ahead would leave it.
void Probe(READ_AHEAD& ra, uint32_t i);
// Memory ran short: the read-ahead gives back all it holds and turns off;
// every read goes to the disk from then on. Allocates nothing.
void GiveUp(READ_AHEAD& ra);
// A read-ahead begun, or about to end: among those whose memory an
// allocation that fails anywhere in their thread first takes back.
void Enlist(READ_AHEAD* ra);
void Unlist(READ_AHEAD* ra);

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

}  // namespace ahead
