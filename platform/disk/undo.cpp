#include "platform/disk/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/disk/blocksource.h"
#include "platform/disk/bytes.h"
#include "platform/disk/partition.h"
#include "platform/hash/sha256.h"
#include "platform/test/hooks.h"

using diskbytes::Le32;
using diskbytes::Le64;
using diskbytes::PutLe32;

namespace {

using Digest = std::array<uint8_t, kUndoHash>;

void PutLe64(uint8_t* p, uint64_t x) {
    PutLe32(p, static_cast<uint32_t>(x));
    PutLe32(p + 4, static_cast<uint32_t>(x >> 32));
}

Digest Sha(const uint8_t* p, size_t n) {
    SHA256_CTX c;
    sha256_init(&c);
    sha256_update(&c, p, n);
    Digest d;
    sha256_digest(&c, d.data());
    return d;
}

// Bytes of the sector s of a disk of size bytes.
uint32_t SectorLen(uint64_t s, uint64_t size) {
    return static_cast<uint32_t>(std::min<uint64_t>(kUndoSector, size - s * kUndoSector));
}

// Reads exactly n bytes at off of fd: 0 or a negative errno.
int ReadAll(int fd, uint8_t* p, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) return -EIO;
        done += static_cast<size_t>(r);
    }
    return 0;
}

// Writes exactly n bytes at off of fd: 0 or a negative errno.
int WriteAll(int fd, const uint8_t* p, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        if (hook_undo_fails()) return -ENOSPC;
        ssize_t r = pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) return -EIO;
        done += static_cast<size_t>(r);
    }
    return 0;
}

// Appends a record of kind for offset, with n bytes of payload at p (to be
// filled by the caller when p is null); where its payload starts in *rec.
size_t Record(std::vector<uint8_t>* rec, uint32_t kind, uint64_t offset, size_t n) {
    size_t at = rec->size();
    rec->resize(at + kUndoRecordHead + n + 4);
    PutLe32(&(*rec)[at], kind);
    PutLe32(&(*rec)[at + 4], static_cast<uint32_t>(n));
    PutLe64(&(*rec)[at + 8], offset);
    return at + kUndoRecordHead;
}

void Seal(std::vector<uint8_t>* rec, size_t payload) {
    const size_t head = payload - kUndoRecordHead;
    const size_t n = Le32(&(*rec)[head + 4]);
    PutLe32(&(*rec)[payload + n], part_crc32(&(*rec)[head], kUndoRecordHead + n));
}

int Fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return -1;
}

std::string Errno(int err) { return std::strerror(err < 0 ? -err : err); }

}  // namespace

int undo_begin(UNDO_LOG* log, const char* path, BLOCK_SOURCE& disk, const char* image, std::string* why) {
    undo_close(log);
    bool made = true;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) {
        int err = errno;
        return Fail(why, err == ELOOP ? "it is a symbolic link: name a new file" : "it cannot be made: " + Errno(err));
    }
    auto refuse = [&](const std::string& reason) {
        close(fd);
        if (made) unlink(path);
        return Fail(why, reason);
    };
    struct stat st, ds, is;
    if (fstat(fd, &st) != 0) return refuse("it cannot be read: " + Errno(errno));
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file: --restore must read it back");
    if ((fstat(disk.fd, &ds) == 0 && ds.st_dev == st.st_dev && ds.st_ino == st.st_ino) ||
        (image && stat(image, &is) == 0 && is.st_dev == st.st_dev && is.st_ino == st.st_ino))
        return refuse("it is the disk itself");
    if (st.st_size > 0) return refuse("it holds data already: name a new file");
    if (!made && fchmod(fd, 0600) != 0) return refuse("its mode cannot be set: " + Errno(errno));
    // The header: what a restore checks the disk against.
    uint8_t first[kUndoSector] = {};
    const size_t firstLen = static_cast<size_t>(std::min<uint64_t>(kUndoSector, disk.size));
    int rc = block_read(disk, first, firstLen, 0);
    if (rc < 0) return refuse("the disk's first sector cannot be read: " + Errno(rc));
    uint8_t h[kUndoHeader] = {};
    std::memcpy(h, kUndoMagic, sizeof kUndoMagic);
    PutLe32(h + 8, kUndoVersion);
    PutLe32(h + 12, kUndoSector);
    PutLe64(h + 16, disk.size);
    Digest d = Sha(first, firstLen);
    std::memcpy(h + 24, d.data(), d.size());
    PutLe32(h + 56, part_crc32(h, 56));
    if ((rc = WriteAll(fd, h, sizeof h, 0)) < 0) return refuse("it cannot be written: " + Errno(rc));
    if (fdatasync(fd) != 0) return refuse("it cannot be written: " + Errno(errno));
    // Its name lasts too: the folder is flushed when the file is new.
    if (made) {
        std::string dir = path;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    log->fd = fd;
    log->path = path;
    log->end = sizeof h;
    return 0;
}

int undo_before_write(UNDO_LOG& log, int fd, uint64_t size, const void* buf, size_t len, uint64_t off) {
    if (!log.failed.empty()) return -EIO;
    if (len == 0) return 0;
    const auto* in = static_cast<const uint8_t*>(buf);
    const uint64_t first = off / kUndoSector, last = (off + len - 1) / kUndoSector;
    std::vector<uint8_t> rec;
    auto fail = [&](int rc) {
        log.failed = Errno(rc);
        return rc;
    };
    // The old bytes of each run of sectors not saved yet.
    bool fresh = false;
    for (uint64_t s = first; s <= last;) {
        if (log.saved.count(s)) {
            ++s;
            continue;
        }
        uint64_t runEnd = s;
        while (runEnd <= last && !log.saved.count(runEnd)) ++runEnd;
        const uint64_t at = s * kUndoSector, to = std::min(runEnd * kUndoSector, size);
        size_t p = Record(&rec, kUndoOld, at, static_cast<size_t>(to - at));
        int rc = ReadAll(fd, &rec[p], static_cast<size_t>(to - at), at);
        if (rc < 0) return fail(rc);
        Seal(&rec, p);
        fresh = true;
        s = runEnd;
    }
    // What each touched sector is to hold.
    size_t p = Record(&rec, kUndoNew, first * kUndoSector, static_cast<size_t>(last - first + 1) * kUndoHash);
    for (uint64_t s = first; s <= last; ++s) {
        const uint64_t at = s * kUndoSector;
        const uint32_t n = SectorLen(s, size);
        const uint64_t from = std::max(at, off), to = std::min(at + n, off + len);
        Digest d;
        if (from == at && to == at + n) {
            d = Sha(in + (at - off), n);
        } else {
            uint8_t sec[kUndoSector];
            int rc = ReadAll(fd, sec, n, at);
            if (rc < 0) return fail(rc);
            std::memcpy(sec + (from - at), in + (from - off), static_cast<size_t>(to - from));
            d = Sha(sec, n);
        }
        std::memcpy(&rec[p + static_cast<size_t>(s - first) * kUndoHash], d.data(), kUndoHash);
    }
    Seal(&rec, p);
    int rc = WriteAll(log.fd, rec.data(), rec.size(), log.end);
    if (rc == 0 && fresh && fdatasync(log.fd) != 0) rc = -errno;
    if (rc < 0) return fail(rc);
    log.end += rec.size();
    for (uint64_t s = first; s <= last; ++s) log.saved.insert(s);
    return 0;
}

void undo_close(UNDO_LOG* log) {
    if (log->fd >= 0) close(log->fd);
    *log = UNDO_LOG{};
}

namespace {

// A saved sector of the undo file: its old bytes, and every content the
// repair meant it to hold.
struct SAVED {
    uint64_t sector;
    const uint8_t* old;
    uint32_t len;
    std::vector<Digest> after;
};

// Adds "N" or "N-M" for the sectors first..last to the list.
void AddRange(std::string* list, uint64_t first, uint64_t last) {
    if (!list->empty()) *list += ", ";
    *list += std::to_string(first);
    if (last != first) *list += "-" + std::to_string(last);
}

}  // namespace

int undo_restore(const char* path, BLOCK_SOURCE& disk, UNDO_RESTORED* out, std::string* why) {
    *out = UNDO_RESTORED{};
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(why, std::string(path) + ": cannot be opened: " + Errno(errno));
    struct stat st;
    std::vector<uint8_t> f;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = -errno;
    } else if (S_ISREG(st.st_mode)) {
        f.resize(static_cast<size_t>(st.st_size));
        rc = ReadAll(fd, f.data(), f.size(), 0);
    }
    close(fd);
    if (rc < 0) return Fail(why, std::string(path) + ": cannot be read: " + Errno(rc));
    if (!S_ISREG(st.st_mode)) return Fail(why, std::string(path) + ": is not a regular file");
    const std::string name = path;
    if (f.size() < kUndoHeader || std::memcmp(f.data(), kUndoMagic, sizeof kUndoMagic) != 0)
        return Fail(why, name + ": is not an undo file of this tool");
    if (part_crc32(f.data(), 56) != Le32(&f[56])) return Fail(why, name + ": its header is damaged");
    if (Le32(&f[8]) != kUndoVersion)
        return Fail(why, name + ": is of format " + std::to_string(Le32(&f[8])) + ", which this version cannot read");
    if (Le32(&f[12]) != kUndoSector)
        return Fail(why, name + ": is of " + std::to_string(Le32(&f[12])) + "-byte sectors, which this version cannot read");
    const uint64_t size = Le64(&f[16]);
    if (size != disk.size)
        return Fail(why, "not restored: " + name + " was made on a disk of " + std::to_string(size) +
                             " bytes; this one holds " + std::to_string(disk.size));
    // The records, each checked before anything is written.
    std::vector<SAVED> saved;
    std::unordered_map<uint64_t, size_t> index;
    for (size_t at = kUndoHeader; at < f.size();) {
        const size_t left = f.size() - at;
        const uint64_t n = left >= kUndoRecordHead ? Le32(&f[at + 4]) : 0;
        if (left < kUndoRecordHead || kUndoRecordHead + n + 4 > left) break;  // torn: its write never came
        const size_t end = at + kUndoRecordHead + static_cast<size_t>(n) + 4;
        const uint32_t kind = Le32(&f[at]);
        const uint64_t off = Le64(&f[at + 8]);
        const bool sane = off % kUndoSector == 0 && off < size && n > 0 &&
                          (kind == kUndoOld ? n <= size - off && (n % kUndoSector == 0 || off + n == size)
                                            : kind == kUndoNew && n % kUndoHash == 0 &&
                                                  n / kUndoHash <= (size - off + kUndoSector - 1) / kUndoSector);
        if (!sane || part_crc32(&f[at], kUndoRecordHead + static_cast<size_t>(n)) != Le32(&f[end - 4])) {
            if (end == f.size()) break;  // the last one, torn
            return Fail(why, name + ": the record at byte " + std::to_string(at) +
                                 " is damaged: nothing was restored");
        }
        const uint8_t* p = &f[at + kUndoRecordHead];
        const uint64_t first = off / kUndoSector;
        if (kind == kUndoOld) {
            for (uint64_t i = 0; i * kUndoSector < n; ++i) {
                const uint64_t s = first + i;
                if (index.count(s)) continue;  // the first old bytes are the ones
                index[s] = saved.size();
                saved.push_back({s, p + i * kUndoSector, SectorLen(s, size), {}});
            }
        } else {
            for (uint64_t i = 0; i < n / kUndoHash; ++i) {
                auto it = index.find(first + i);
                if (it == index.end())
                    return Fail(why, name + ": the record at byte " + std::to_string(at) +
                                         " names a sector it never saved: nothing was restored");
                Digest d;
                std::memcpy(d.data(), p + i * kUndoHash, kUndoHash);
                saved[it->second].after.push_back(d);
            }
        }
        at = end;
    }
    // The first sector: as it was, or as the repair left it.
    uint8_t sec[kUndoSector];
    const uint32_t firstLen = static_cast<uint32_t>(std::min<uint64_t>(kUndoSector, size));
    if ((rc = block_read(disk, sec, firstLen, 0)) < 0)
        return Fail(why, "not restored: its first sector cannot be read: " + Errno(rc));
    Digest now = Sha(sec, firstLen);
    bool same = std::memcmp(now.data(), &f[24], kUndoHash) == 0;
    if (!same && index.count(0)) {
        const SAVED& z = saved[index[0]];
        same = std::find(z.after.begin(), z.after.end(), now) != z.after.end();
    }
    if (!same)
        return Fail(why, "not restored: it is not the disk " + name +
                             " was made on (its first sector is neither as it was nor as the repair left it)");
    // Each sector in turn: a restore killed midway finds those it put back
    // as they were, and goes on with the rest.
    std::vector<uint64_t> changed;
    for (const SAVED& s : saved) {
        if ((rc = block_read(disk, sec, s.len, s.sector * kUndoSector)) < 0)
            return Fail(why, "sector " + std::to_string(s.sector) + " cannot be read: " + Errno(rc));
        if (std::memcmp(sec, s.old, s.len) == 0) {
            ++out->already;
            continue;
        }
        Digest d = Sha(sec, s.len);
        if (std::find(s.after.begin(), s.after.end(), d) == s.after.end()) {
            changed.push_back(s.sector);
            continue;
        }
        if ((rc = block_write(disk, s.old, s.len, s.sector * kUndoSector)) < 0)
            return Fail(why, "sector " + std::to_string(s.sector) + " cannot be written: " + Errno(rc));
        ++out->putBack;
    }
    std::sort(changed.begin(), changed.end());
    out->changedCount = static_cast<long>(changed.size());
    for (size_t i = 0; i < changed.size();) {
        size_t j = i;
        while (j + 1 < changed.size() && changed[j + 1] == changed[j] + 1) ++j;
        AddRange(&out->changed, changed[i], changed[j]);
        i = j + 1;
    }
    if ((rc = block_flush(disk)) < 0) return Fail(why, "what was put back cannot be flushed: " + Errno(rc));
    return 0;
}
