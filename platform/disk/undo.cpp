#include "platform/disk/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/disk/bytes.h"
#include "platform/hash/crc32.h"
#include "platform/hash/sha256.h"
#include "platform/testhooks.h"

using diskbytes::Le32;
using diskbytes::PutLe32;
using diskbytes::PutLe64;

UNDO_DIGEST undo_sha(const void* p, size_t n) {
    SHA256_CTX c;
    sha256_init(&c);
    sha256_update(&c, p, n);
    UNDO_DIGEST d;
    sha256_digest(&c, d.data());
    return d;
}

int undo_read_all(int fd, void* p, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        // A short read goes round again for the rest; a signal only repeats the call, and end of
        // file before n bytes is an error.
        ssize_t r = pread(fd, static_cast<uint8_t*>(p) + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) return -EIO;
        done += static_cast<size_t>(r);
    }
    return 0;
}

int undo_write_all(int fd, const void* buf, size_t n, uint64_t off) {
    const auto* p = static_cast<const uint8_t*>(buf);
    hook_file_write(fd, p, n, off);
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) return -EIO;
        done += static_cast<size_t>(r);
    }
    hook_file_wrote();
    return 0;
}

namespace {

// Appends a record of kind for offset, with n bytes of payload at p (to be
// filled by the caller when p is null); where its payload starts in *rec.
size_t Record(std::vector<uint8_t>* rec, uint32_t kind, uint64_t offset, size_t n) {
    size_t at = rec->size();
    rec->resize(at + kUndoRecordHead + n + kUndoRecordCrc);
    PutLe32(&(*rec)[at + kUndoKindAt], kind);
    PutLe32(&(*rec)[at + kUndoLengthAt], static_cast<uint32_t>(n));
    PutLe64(&(*rec)[at + kUndoOffsetAt], offset);
    return at + kUndoRecordHead;
}

void Seal(std::vector<uint8_t>* rec, size_t payload) {
    const size_t head = payload - kUndoRecordHead;
    const size_t n = Le32(&(*rec)[head + kUndoLengthAt]);
    PutLe32(&(*rec)[payload + n], crc32_sum(&(*rec)[head], kUndoRecordHead + n));
}

int Fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return -1;
}

std::string Errno(int err) { return std::strerror(err < 0 ? -err : err); }

// Flushes what was written to fd: 0 or a negative errno.
int Sync(int fd) {
    if (fdatasync(fd) != 0) return -errno;
    hook_file_synced(fd);
    return 0;
}

}  // namespace

int undo_begin(UNDO_LOG* log, const char* path, int disk, uint64_t size, const char* image, std::string* why) {
    undo_close(log);
    // Made new, so that nobody else has it open or owns it: a file that is
    // there already, even empty, may be another user's, who could write
    // the records a restore puts onto the disk.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int err = errno;
        struct stat ls;
        const bool there = err == EEXIST && lstat(path, &ls) == 0;
        if (err == ELOOP || (there && S_ISLNK(ls.st_mode))) return Fail(why, "it is a symbolic link: name a new file");
        struct stat ds, is;
        if (there && ((fstat(disk, &ds) == 0 && ds.st_dev == ls.st_dev && ds.st_ino == ls.st_ino) ||
                      (image && stat(image, &is) == 0 && is.st_dev == ls.st_dev && is.st_ino == ls.st_ino)))
            return Fail(why, "it is the disk itself");
        if (there && !S_ISREG(ls.st_mode)) return Fail(why, "it is not a regular file: --restore must read it back");
        if (there && ls.st_size > 0) return Fail(why, "it holds data already: name a new file");
        return Fail(why, err == EEXIST ? "it is there already: name a new file" : "it cannot be made: " + Errno(err));
    }
    auto refuse = [&](const std::string& reason) {
        close(fd);
        unlink(path);
        return Fail(why, reason);
    };
    // The header: what a restore checks the disk against.
    uint8_t first[kUndoSector] = {};
    const size_t firstLen = static_cast<size_t>(std::min<uint64_t>(kUndoSector, size));
    int rc = undo_read_all(disk, first, firstLen, 0);
    if (rc < 0) return refuse("the disk's first sector cannot be read: " + Errno(rc));
    uint8_t h[kUndoHeader] = {};
    std::memcpy(h + kUndoMagicAt, kUndoMagic, sizeof kUndoMagic);
    PutLe32(h + kUndoVersionAt, kUndoVersion);
    PutLe32(h + kUndoSectorAt, kUndoSector);
    PutLe64(h + kUndoDiskSizeAt, size);
    UNDO_DIGEST d = undo_sha(first, firstLen);
    std::memcpy(h + kUndoFirstAt, d.data(), d.size());
    PutLe32(h + kUndoHeaderCrcAt, crc32_sum(h, kUndoHeaderCrcAt));
    if ((rc = hook_undo_fails() ? -ENOSPC : undo_write_all(fd, h, sizeof h, 0)) < 0)
        return refuse("it cannot be written: " + Errno(rc));
    if ((rc = Sync(fd)) < 0) return refuse("it cannot be written: " + Errno(rc));
    // Its name lasts too: the folder is flushed.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    log->fd = fd;
    log->path = path;
    log->disk = disk;
    log->size = size;
    log->end = log->room = sizeof h;
    return 0;
}

int undo_hold(UNDO_LOG& log, const void* buf, size_t len, uint64_t off, uint64_t size, CowBelow below, void* ctx) {
    int rc = cow_write(log.held, buf, len, off, size, below, ctx);
    if (rc < 0 || len == 0) return rc;
    for (uint64_t s = off / kUndoSector; s <= (off + len - 1) / kUndoSector; ++s) log.dirty.insert(s);
    return 0;
}

void undo_step(UNDO_LOG& log) {
    if (log.dirty.empty()) return;
    UNDO_STEP step;
    step.sectors.assign(log.dirty.begin(), log.dirty.end());
    std::sort(step.sectors.begin(), step.sectors.end());
    step.bytes.reserve(step.sectors.size());
    for (uint64_t s : step.sectors) step.bytes.push_back(log.held.held.at(s));
    log.stepBytes += step.sectors.size() * kUndoSector;
    log.steps.push_back(std::move(step));
    log.dirty.clear();
}

void undo_clear(UNDO_LOG& log) {
    log.held.held.clear();
    log.dirty.clear();
    log.steps.clear();
    log.stepBytes = 0;
}

int undo_seal(UNDO_LOG& log, int fd, uint64_t size) {
    if (!log.failed.empty()) return -EIO;
    undo_step(log);
    if (log.steps.empty()) return 0;
    std::vector<uint8_t> rec;
    auto fail = [&](int rc) {
        log.failed = Errno(rc);
        return rc;
    };
    // The old bytes of each run of chunks not saved yet, read from the disk
    // before any held sector reaches it: a chunk of many sectors saved at
    // once spares the records of the writes near it.
    std::vector<uint64_t> fresh;
    for (const UNDO_STEP& step : log.steps)
        for (uint64_t s : step.sectors)
            if (!log.saved.count(s / kUndoChunkSectors)) fresh.push_back(s / kUndoChunkSectors);
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    for (size_t i = 0; i < fresh.size();) {
        size_t j = i;
        while (j + 1 < fresh.size() && fresh[j + 1] == fresh[j] + 1) ++j;
        const uint64_t at = fresh[i] * kUndoChunkSectors * kUndoSector;
        const uint64_t to = std::min((fresh[j] + 1) * kUndoChunkSectors * kUndoSector, size);
        size_t p = Record(&rec, kUndoOld, at, static_cast<size_t>(to - at));
        int rc = undo_read_all(fd, &rec[p], static_cast<size_t>(to - at), at);
        if (rc < 0) return fail(rc);
        Seal(&rec, p);
        i = j + 1;
    }
    // What each run of a step's sectors is to hold once the step is written.
    for (const UNDO_STEP& step : log.steps) {
        const std::vector<uint64_t>& sectors = step.sectors;
        for (size_t i = 0; i < sectors.size();) {
            size_t j = i;
            while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + 1) ++j;
            size_t p = Record(&rec, kUndoNew, sectors[i] * kUndoSector, (j - i + 1) * kUndoHash);
            for (size_t k = i; k <= j; ++k) {
                UNDO_DIGEST d = undo_sha(step.bytes[k].data(), undo_sector_len(sectors[k], size));
                std::memcpy(&rec[p + (k - i) * kUndoHash], d.data(), kUndoHash);
            }
            Seal(&rec, p);
            i = j + 1;
        }
    }
    // The file is made longer ahead, in zeros: a record then lands in
    // room already there, and its flush writes data alone.
    int rc = 0;
    if (log.end + rec.size() > log.room) {
        const uint64_t room = std::max(log.room + kUndoRoomStep, log.end + rec.size());
        static const std::vector<uint8_t> zeros(1 << 20);
        for (uint64_t at = std::max(log.room, log.end); at < room && rc == 0; at += zeros.size())
            rc = undo_write_all(log.fd, zeros.data(), static_cast<size_t>(std::min<uint64_t>(zeros.size(), room - at)),
                                at);
        if (rc < 0) return fail(rc);
        log.room = room;
    }
    rc = hook_undo_fails() ? -ENOSPC : undo_write_all(log.fd, rec.data(), rec.size(), log.end);
    if (rc == 0) rc = Sync(log.fd);
    if (rc < 0) return fail(rc);
    log.end += rec.size();
    for (uint64_t c : fresh) log.saved.insert(c);
    return 0;
}

void undo_close(UNDO_LOG* log) {
    // The zeros ahead of the last record go; a killed run leaves them,
    // and a restore reads them as the end.
    if (log->fd >= 0 && log->room > log->end && ftruncate(log->fd, static_cast<off_t>(log->end)) == 0) Sync(log->fd);
    if (log->fd >= 0) close(log->fd);
    *log = UNDO_LOG{};
}

namespace {

// Writes a run of a step's sectors at a time to the layer below, then
// flushes it: 0 or the first negative errno.
int WriteStep(BLOCK_LAYER& below, const UNDO_STEP& step, uint64_t size) {
    std::vector<uint8_t> run;
    for (size_t i = 0; i < step.sectors.size();) {
        size_t j = i;
        while (j + 1 < step.sectors.size() && step.sectors[j + 1] == step.sectors[j] + 1) ++j;
        run.clear();
        for (size_t k = i; k <= j; ++k)
            run.insert(run.end(), step.bytes[k].begin(),
                       step.bytes[k].begin() + undo_sector_len(step.sectors[k], size));
        int rc = layer_write(below, run.data(), run.size(), step.sectors[i] * kUndoSector);
        if (rc < 0) return rc;
        i = j + 1;
    }
    return layer_flush(below);
}

// The steps held, named in the file and flushed, then each written below
// and flushed in turn: 0 or the first negative errno (the file's reason in
// log.failed). None is held after.
int WriteHeld(BLOCK_LAYER& l) {
    UNDO_LOG& log = *static_cast<UNDO_LOG*>(l.self);
    int rc = undo_seal(log, log.disk, log.size);
    for (size_t i = 0; i < log.steps.size() && rc == 0; ++i) rc = WriteStep(*l.below, log.steps[i], log.size);
    undo_clear(log);
    return rc;
}

int UndoLayerRead(BLOCK_LAYER& l, void* buf, size_t len, uint64_t off) {
    const UNDO_LOG& log = *static_cast<const UNDO_LOG*>(l.self);
    if (log.fd < 0) return layer_read(*l.below, buf, len, off);
    return cow_read(log.held, buf, len, off, layer_read_below, l.below);
}

int UndoLayerWrite(BLOCK_LAYER& l, const void* buf, size_t len, uint64_t off) {
    UNDO_LOG& log = *static_cast<UNDO_LOG*>(l.self);
    if (log.fd < 0) return layer_write(*l.below, buf, len, off);
    // The write is held until a commit, when the file has named what it
    // holds; the copies below are stale from now on.
    layer_changing(*l.below, off, len);
    if (!log.failed.empty()) return -EIO;
    int rc = undo_hold(log, buf, len, off, log.size, layer_read_below, l.below);
    return rc == 0 && undo_holds_much(log) ? WriteHeld(l) : rc;
}

// A flush closes a step: its writes reach the disk, and are flushed there,
// before any of the next step's.
int UndoLayerFlush(BLOCK_LAYER& l) {
    UNDO_LOG& log = *static_cast<UNDO_LOG*>(l.self);
    if (log.fd < 0) return layer_flush(*l.below);
    if (!log.failed.empty()) return -EIO;
    undo_step(log);
    return undo_holds_much(log) ? WriteHeld(l) : 0;
}

int UndoLayerCommit(BLOCK_LAYER& l) {
    return static_cast<const UNDO_LOG*>(l.self)->fd < 0 ? layer_commit(*l.below) : WriteHeld(l);
}

}  // namespace

const BLOCK_LAYER_OPS kUndoLayerOps = {UndoLayerRead, UndoLayerWrite, layer_pass_changing, UndoLayerFlush,
                                       UndoLayerCommit};
