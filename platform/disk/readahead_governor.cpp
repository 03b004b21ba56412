#include "platform/disk/readahead_parts.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "platform/testhooks.h"

namespace ahead {

// Quiets the read-ahead, or wakes it. Awake, the kernel's own read-ahead
// is told off: it would turn each of ours into a longer read and make the
// reads that follow wait for it; quiet, the kernel reads ahead as it would.
void SetQuiet(READ_AHEAD& ra, bool quiet) {
    if (ra.quiet == quiet) return;
    ra.quiet = quiet;
    posix_fadvise(ra.disk.fd, 0, 0, quiet ? POSIX_FADV_NORMAL : POSIX_FADV_RANDOM);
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

namespace {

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

}  // namespace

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

}  // namespace ahead

using namespace ahead;  // NOLINT(google-build-using-namespace): the parts' own file

bool ra_admit(READ_AHEAD& ra) {
    if (ra.off) return false;
    ra.admit = !ra.quiet || hook_read_ahead_eager() || ra.probe++ % kProbeEvery == 0;
    if (!ra.admit) ++ra.st.quiet;
    return ra.admit;
}
