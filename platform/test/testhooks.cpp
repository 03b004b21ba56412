// The test build's hooks (see hooks.h): the fault countdown, the call
// counters, the open hook, the image drive's read check and kill switch,
// the host's rename fallback and the progress-line interval. Only the
// test build of the platform compiles this file; the product has none of it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/test/fake.h"
#include "platform/testhooks.h"

namespace {

struct Fault {
    bool armed = false;
    int nth = 0;
    bool fromThenOn = false;
    long seen = 0;
};
Fault g_faults[SVC_COUNT];
Fault g_lost[SVC_COUNT];
long g_calls[SVC_COUNT];
DosOpenHook g_openHook = nullptr;
FatReadHook g_readHook = nullptr;

// ZW_IMAGE_KILL_AFTER, read once: the run ends by SIGKILL right after its
// k-th image write.
long KillAfter() {
    static const long k = [] {
        const char* v = std::getenv("ZW_IMAGE_KILL_AFTER");
        return v && *v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    return k;
}
long g_writes = 0;

}  // namespace

bool g_host_no_renameat2 = false;
long long g_read_delay_us = -1;
bool g_read_ahead_pool = false;
bool g_read_ahead_eager = true;

namespace {

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

}  // namespace

int hook_read_speed() { return g_read_delay_us < 0 ? -1 : g_read_delay_us == 0 ? 1 : 0; }

long long hook_read_delay_us() {
    if (g_read_delay_us >= 0) return g_read_delay_us;
    static const long long env = [] {
        const char* v = std::getenv("ZW_TEST_READ_DELAY_US");
        long long us = v && *v ? std::strtoll(v, nullptr, 10) : 0;
        return us > 0 ? us : 0;
    }();
    return env;
}

void hook_read_delay() {
    const long long us = hook_read_delay_us();
    if (us <= 0) return;
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

bool hook_read_ahead_pool() { return g_read_ahead_pool || EnvSet("ZW_TEST_READ_AHEAD_POOL"); }

bool hook_read_ahead_eager() {
    static const bool off = [] {
        const char* v = std::getenv("ZW_TEST_READ_AHEAD_EAGER");
        return v && *v == '0';
    }();
    return g_read_ahead_eager && !off;
}

void hook_read_ahead_summary(const char* line) {
    if (EnvSet("ZW_TEST_READ_AHEAD_STATS")) std::fprintf(stderr, "%s\n", line);
}

bool hook_faulted(DosService s) {
    ++g_calls[s];
    Fault& f = g_faults[s];
    if (!f.armed) return false;
    ++f.seen;
    if (f.seen == f.nth) return true;
    return f.fromThenOn && f.seen > f.nth;
}

bool hook_lost(DosService s) {
    Fault& f = g_lost[s];
    return f.armed && ++f.seen == f.nth;
}

namespace {

// ZW_TEST_SWAP_OPEN=DOSPATH with ZW_TEST_SWAP_AT=K: right before the K-th
// open of DOSPATH by path, the host file ZW_TEST_SWAP_FROM is renamed over
// ZW_TEST_SWAP_TO, once: another user's file put in the scanned one's place.
void SwapAt(const char* path) {
    static const char* want = std::getenv("ZW_TEST_SWAP_OPEN");
    if (!want || std::strcmp(path, want) != 0) return;
    static const long k = [] {
        const char* v = std::getenv("ZW_TEST_SWAP_AT");
        return v && *v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    static long seen = 0;
    const char* from = std::getenv("ZW_TEST_SWAP_FROM");
    const char* to = std::getenv("ZW_TEST_SWAP_TO");
    if (++seen == k && from && to && std::rename(from, to) != 0) std::perror("ZW_TEST_SWAP");
}

}  // namespace

void hook_opened(const char* path, bool write) {
    SwapAt(path);
    if (g_openHook) g_openHook(path, write);
}

void hook_image_read(uint64_t offset, uint64_t length) {
    if (g_readHook) g_readHook(offset, length);
    // ZW_TEST_READ_LOG=FILE: every read of a disk the drive makes, "offset
    // length" a line (the bench replays a scan's reads from it).
    static FILE* log = [] {
        const char* v = std::getenv("ZW_TEST_READ_LOG");
        return v && *v ? std::fopen(v, "we") : nullptr;
    }();
    if (log)
        std::fprintf(log, "%llu %llu\n", static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(length));
}

void hook_image_wrote() {
    if (KillAfter() > 0 && ++g_writes == KillAfter()) raise(SIGKILL);
}

namespace {

// Raises SIGKILL at the count's k-th call, k read once from the variable.
void KillAt(const char* variable, long* count) {
    const char* v = std::getenv(variable);
    long k = v && *v ? std::strtol(v, nullptr, 10) : 0L;
    if (k > 0 && ++*count == k) raise(SIGKILL);
}

long g_changes = 0, g_restored = 0;

}  // namespace

void hook_changed() { KillAt("ZW_CHANGE_KILL_AFTER", &g_changes); }

void hook_restored() { KillAt("ZW_RESTORE_KILL_AFTER", &g_restored); }

// ZW_UNDO_FAIL_AFTER, read once: the undo file's writes after its k-th
// fail (the header is its first).
bool hook_undo_fails() {
    static const long k = [] {
        const char* v = std::getenv("ZW_UNDO_FAIL_AFTER");
        return v && *v ? std::strtol(v, nullptr, 10) : -1L;
    }();
    static long n = 0;
    return k >= 0 && ++n > k;
}

namespace {

// A write made since its file's last flush: where, what it put there, and
// what was there before.
struct UNFLUSHED_WRITE {
    uint64_t off;
    std::vector<uint8_t> bytes, before;
};
// The writes a power cut may lose of one file: from its last flush on.
struct UNFLUSHED {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t sizeAtFlush = 0;
    std::vector<UNFLUSHED_WRITE> writes;
};
std::map<int, UNFLUSHED> g_unflushed;
long g_fileWrites = 0;

long PowerCutAfter() {
    static const long k = [] {
        const char* v = std::getenv("ZW_POWER_CUT_AFTER");
        return v && *v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    return k;
}

// Whether the cut keeps the i-th of n writes not flushed: ZW_POWER_CUT_DROP
// all (the default), last (the latest lost), odd (every other lost, the
// first among them) or none.
bool Kept(size_t i, size_t n) {
    const char* v = std::getenv("ZW_POWER_CUT_DROP");
    const std::string drop = v && *v ? v : "all";
    if (drop == "none") return true;
    if (drop == "last") return i + 1 != n;
    if (drop == "odd") return i % 2 == 1;
    return false;
}

// Each file as its last flush left it, with the writes since that the cut
// keeps; then the run ends.
[[noreturn]] void PowerCut() {
    for (auto& [fd, u] : g_unflushed) {
        for (auto w = u.writes.rbegin(); w != u.writes.rend(); ++w)
            if (pwrite(fd, w->before.data(), w->before.size(), static_cast<off_t>(w->off)) < 0) std::abort();
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, u.sizeAtFlush) != 0) std::abort();
        for (size_t i = 0; i < u.writes.size(); ++i) {
            const UNFLUSHED_WRITE& w = u.writes[i];
            if (Kept(i, u.writes.size()) && pwrite(fd, w.bytes.data(), w.bytes.size(), static_cast<off_t>(w.off)) < 0)
                std::abort();
        }
    }
    raise(SIGKILL);
    std::abort();
}

}  // namespace

void hook_file_write(int fd, const void* buf, size_t len, uint64_t off) {
    if (PowerCutAfter() <= 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    UNFLUSHED& u = g_unflushed[fd];
    if (u.writes.empty() || u.dev != st.st_dev || u.ino != st.st_ino)
        u = UNFLUSHED{st.st_dev, st.st_ino, st.st_size, {}};
    UNFLUSHED_WRITE w;
    w.off = off;
    w.bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    w.before.resize(len);
    ssize_t r = pread(fd, w.before.data(), len, static_cast<off_t>(off));
    w.before.resize(r > 0 ? static_cast<size_t>(r) : 0);  // past the end: cut off again by the truncation
    u.writes.push_back(std::move(w));
}

void hook_file_wrote() {
    if (PowerCutAfter() > 0 && ++g_fileWrites == PowerCutAfter()) PowerCut();
}

void hook_file_synced(int fd) { g_unflushed.erase(fd); }

bool hook_no_renameat2() { return g_host_no_renameat2; }

long long hook_progress_interval() {
    const char* env = std::getenv("ZW_PROGRESS_INTERVAL_MS");
    if (!env || !*env) return -1;
    char* end = nullptr;
    long long ms = std::strtoll(env, &end, 10);
    return *end == 0 && ms >= 0 ? ms : -1;
}

void dos_fault(DosService service, int nth, bool fromThenOn) { g_faults[service] = Fault{true, nth, fromThenOn, 0}; }

void dos_fault_clear() {
    for (auto& f : g_faults) f = Fault{};
    for (auto& f : g_lost) f = Fault{};
}

void dos_fault_lost(DosService service, int nth) { g_lost[service] = Fault{true, nth, false, 0}; }

long dos_calls(DosService service) { return g_calls[service]; }

void dos_calls_reset() {
    for (auto& c : g_calls) c = 0;
}

void dos_set_open_hook(DosOpenHook hook) { g_openHook = hook; }

void fat_set_read_hook(FatReadHook hook) { g_readHook = hook; }
