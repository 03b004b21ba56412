#include "platform/disk/readahead_parts.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/testhooks.h"

namespace ahead {

// Whether a read begun at t0 found a disk that answers at once. A test's
// emulated disk says so by its delay, whatever the machine's load makes
// of the clock.
bool AnsweredAtOnce(std::chrono::steady_clock::time_point t0) {
    const int said = hook_read_speed();
    if (said >= 0) return said == 1;
    return std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(kFastReadUs);
}

namespace {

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

}  // namespace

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
            if (tag != kTimeoutTag) ra.complete(ra, static_cast<unsigned>(tag), res);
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
            ra.complete(ra, idx, ra.reqs[idx].got);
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

}  // namespace ahead
