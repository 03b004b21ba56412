#include "platform/disk/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/disk/blocksource.h"
#include "platform/disk/bytes.h"
#include "platform/disk/undo.h"
#include "platform/disk/undofile.h"
#include "platform/hash/crc32.h"

using diskbytes::Le32;
using diskbytes::Le64;

namespace {

// Returns -1 so that callers can end with one return statement; why may be null, and the reason is
// then lost.
int Fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return -1;
}

// Takes an errno value or its negative, as both forms occur below.
std::string Errno(int err) { return std::strerror(err < 0 ? -err : err); }

// A mode as ls and chmod write it: 0620.
std::string Octal(unsigned mode) {
    std::string out;
    for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
    return out;
}

// A saved sector of the undo file: its old bytes, and every content the
// repair meant it to hold.
struct SAVED {
    uint64_t sector;
    // Points into the file's buffer in undo_restore, so that buffer must not be resized or freed
    // while the list is in use.
    const uint8_t* old;
    uint32_t len;
    std::vector<UNDO_DIGEST> after;
};

// Adds "N" or "N-M" for the sectors first..last to the list.
void AddRange(std::string* list, uint64_t first, uint64_t last) {
    if (!list->empty()) *list += ", ";
    *list += std::to_string(first);
    if (last != first) *list += "-" + std::to_string(last);
}

}  // namespace

int undo_restore(const char* path, BLOCK_SOURCE& disk, bool partial, UNDO_RESTORED* out, std::string* why) {
    *out = UNDO_RESTORED{};
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(why, std::string(path) + ": cannot be opened: " + Errno(errno));
    struct stat st;
    std::vector<uint8_t> f;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = -errno;
    } else if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        f.resize(static_cast<size_t>(st.st_size));
        rc = undo_read_all(fd, f.data(), f.size(), 0);
    }
    close(fd);
    if (rc < 0) return Fail(why, std::string(path) + ": cannot be read: " + Errno(rc));
    if (!S_ISREG(st.st_mode)) return Fail(why, std::string(path) + ": is not a regular file");
    const std::string name = path;
    // The file says which bytes go where on the disk: only one that no
    // other user could have written is believed.
    if (st.st_uid != geteuid())
        return Fail(why, "not restored: " + name + " is not this user's own (its owner is uid " +
                             std::to_string(st.st_uid) + "): another user could have written it");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Fail(why, "not restored: other users can write " + name + " (mode " + Octal(st.st_mode & 07777) +
                             "): an undo file is made 0600");
    if (f.size() < kUndoHeader || std::memcmp(&f[kUndoMagicAt], kUndoMagic, sizeof kUndoMagic) != 0)
        return Fail(why, name + ": is not an undo file of this tool");
    if (crc32_sum(f.data(), kUndoHeaderCrcAt) != Le32(&f[kUndoHeaderCrcAt]))
        return Fail(why, name + ": its header is damaged");
    if (Le32(&f[kUndoVersionAt]) != kUndoVersion)
        return Fail(why, name + ": is of format " + std::to_string(Le32(&f[kUndoVersionAt])) +
                             ", which this version cannot read");
    if (Le32(&f[kUndoSectorAt]) != kUndoSector)
        return Fail(why, name + ": is of " + std::to_string(Le32(&f[kUndoSectorAt])) +
                             "-byte sectors, which this version cannot read");
    const uint64_t size = Le64(&f[kUndoDiskSizeAt]);
    if (size != disk.size)
        return Fail(why, "not restored: " + name + " was made on a disk of " + std::to_string(size) +
                             " bytes; this one holds " + std::to_string(disk.size));
    // The records, each checked before anything is written.
    std::vector<SAVED> saved;
    std::unordered_map<uint64_t, size_t> index;
    // Whether every byte from at on is zero: the room past the last record.
    auto zeros = [&](size_t at) {
        return std::all_of(f.begin() + static_cast<long>(std::min(at, f.size())), f.end(),
                           [](uint8_t b) { return b == 0; });
    };
    // Whether a record of a known kind that checks starts anywhere from at
    // on. A record that does not check is the end a cut tore (its write
    // never came whole) only when nothing readable follows it; the scan
    // gives up, and the file counts as damaged, past a bound of work.
    auto recordAfter = [&](size_t from) {
        uint64_t work = 0;
        for (size_t p = from; p + kUndoRecordHead + kUndoRecordCrc <= f.size(); ++p) {
            const uint32_t kind = Le32(&f[p + kUndoKindAt]);
            if (kind != kUndoOld && kind != kUndoNew) continue;
            const uint64_t n = Le32(&f[p + kUndoLengthAt]);
            if (n == 0 || kUndoRecordHead + n + kUndoRecordCrc > f.size() - p) continue;
            if ((work += n) > 16 * static_cast<uint64_t>(f.size())) return true;
            const size_t crcAt = p + kUndoRecordHead + static_cast<size_t>(n);
            if (crc32_sum(&f[p], kUndoRecordHead + static_cast<size_t>(n)) == Le32(&f[crcAt])) return true;
        }
        return false;
    };
    auto damaged = [&](size_t at) {
        return Fail(why, name + ": the record at byte " + std::to_string(at) + " is damaged: nothing was restored");
    };
    for (size_t at = kUndoHeader; at < f.size();) {
        const size_t left = f.size() - at;
        const uint32_t kind = left >= 4 ? Le32(&f[at + kUndoKindAt]) : 0;
        if (kind == 0 && zeros(at)) break;  // the end of the records
        const uint64_t n = left >= kUndoRecordHead ? Le32(&f[at + kUndoLengthAt]) : 0;
        const bool whole = left >= kUndoRecordHead && kUndoRecordHead + n + kUndoRecordCrc <= left;
        const size_t end = whole ? at + kUndoRecordHead + static_cast<size_t>(n) + kUndoRecordCrc : f.size();
        if (!whole || crc32_sum(&f[at], kUndoRecordHead + static_cast<size_t>(n)) != Le32(&f[end - kUndoRecordCrc])) {
            if (!recordAfter(at + 1) && zeros(end)) break;  // the last one, torn
            return damaged(at);
        }
        if (kind != kUndoOld && kind != kUndoNew)
            return Fail(why, name + ": the record at byte " + std::to_string(at) +
                                 " is of a kind this version does not know: nothing was restored");
        const uint64_t off = Le64(&f[at + kUndoOffsetAt]);
        const bool sane =
            off % kUndoSector == 0 && off < size && n > 0 &&
            (kind == kUndoOld ? n <= size - off && (n % kUndoSector == 0 || off + n == size)
                              : n % kUndoHash == 0 && n / kUndoHash <= (size - off + kUndoSector - 1) / kUndoSector);
        if (!sane) return damaged(at);
        const uint8_t* p = &f[at + kUndoRecordHead];
        const uint64_t first = off / kUndoSector;
        if (kind == kUndoOld) {
            for (uint64_t i = 0; i * kUndoSector < n; ++i) {
                const uint64_t s = first + i;
                if (index.count(s)) continue;  // the first old bytes are the ones
                index[s] = saved.size();
                saved.push_back({s, p + i * kUndoSector, undo_sector_len(s, size), {}});
            }
        } else {
            for (uint64_t i = 0; i < n / kUndoHash; ++i) {
                auto it = index.find(first + i);
                if (it == index.end())
                    return Fail(why, name + ": the record at byte " + std::to_string(at) +
                                         " names a sector it never saved: nothing was restored");
                UNDO_DIGEST d;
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
    UNDO_DIGEST now = undo_sha(sec, firstLen);
    bool same = std::memcmp(now.data(), &f[kUndoFirstAt], kUndoHash) == 0;
    if (!same && index.count(0)) {
        const SAVED& z = saved[index[0]];
        same = std::find(z.after.begin(), z.after.end(), now) != z.after.end();
    }
    if (!same)
        return Fail(why, "not restored: it is not the disk " + name +
                             " was made on (its first sector is neither as it was nor as the repair left it)");
    // Every sector is looked at before any is written: one changed since
    // means the disk is no longer what the repair left, and putting back
    // the others over it could mix two states of the volume (a file copied
    // on since would cross the files given back). A restore killed midway
    // finds those it put back as they were, and goes on with the rest.
    std::vector<uint64_t> changed;
    std::vector<const SAVED*> back;
    for (const SAVED& s : saved) {
        if ((rc = block_read(disk, sec, s.len, s.sector * kUndoSector)) < 0)
            return Fail(why, "not restored: sector " + std::to_string(s.sector) + " cannot be read: " + Errno(rc) +
                                 ": nothing was written");
        // A sector saved with its chunk and never written, left as it was.
        if (std::memcmp(sec, s.old, s.len) == 0) {
            if (!s.after.empty()) ++out->already;
            continue;
        }
        UNDO_DIGEST d = undo_sha(sec, s.len);
        if (std::find(s.after.begin(), s.after.end(), d) == s.after.end()) {
            changed.push_back(s.sector);
            continue;
        }
        back.push_back(&s);
    }
    std::sort(changed.begin(), changed.end());
    out->changedCount = static_cast<long>(changed.size());
    for (size_t i = 0; i < changed.size();) {
        size_t j = i;
        while (j + 1 < changed.size() && changed[j + 1] == changed[j] + 1) ++j;
        AddRange(&out->changed, changed[i], changed[j]);
        i = j + 1;
    }
    if (!changed.empty() && !partial) {
        out->already = 0;
        out->refused = true;
        out->wouldPutBack = static_cast<long>(back.size());
        return Fail(why, "not restored: " + std::to_string(changed.size()) +
                             (changed.size() == 1 ? " sector" : " sectors") + " changed since the repair (" +
                             out->changed + "): nothing was written");
    }
    for (const SAVED* s : back) {
        if ((rc = block_write(disk, s->old, s->len, s->sector * kUndoSector)) < 0)
            return Fail(why, "sector " + std::to_string(s->sector) + " cannot be written: " + Errno(rc));
        ++out->putBack;
    }
    if ((rc = block_flush(disk)) < 0) return Fail(why, "what was put back cannot be flushed: " + Errno(rc));
    return 0;
}
