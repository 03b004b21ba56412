// The write order. Every change is a sequence of full-sector writes with a
// flush between the steps, in the order that leaves a volume fsck.fat can
// bring to the old state or the new one wherever the run stops:
//
//   change     steps                                          a stop after a step leaves
//   ---------  ---------------------------------------------  --------------------------------
//   begin      1 checks (marks, FAT copies, cross-links)      nothing written
//              2 clean-shutdown bit cleared in every FAT[1]   a volume fsck.fat checks
//   overwrite  1 data                                         old entry over new data
//              2 flush, 3 entry (times, ARCHIVE)              the new file
//   shrink     1 entry (size, times, ARCHIVE)                 a chain longer than the size,
//              2 end of chain in FAT 0                          which fsck.fat cuts: the new file
//              3 frees in FAT 0, 4 the other copies, 5 FSInfo lost clusters, which fsck.fat frees
//   rename     1 long-name entries freed, last first          orphan long-name entries
//              2 the new 8.3 name                             the new name
//   delete     1 long-name entries, 2 the 8.3 entry           orphans, or a lost chain
//              3..6 the chain freed as shrink's 3..5
//   grow       1 data: the new bytes, new clusters whole      old file; free clusters written
//                (zero where nothing is written)
//              2 the new clusters chained, in FAT 0           lost clusters, which fsck.fat frees
//              3 the old last cluster linked to them, FAT 0   a chain longer than the size,
//              4 steps 2 and 3 in the other copies              which fsck.fat cuts: the old file
//              5 entry (size, first cluster, times, ARCHIVE)  the new file
//              6 FSInfo (free count, next free)               a count fsck.fat puts right
//   create     1 a new directory cluster zeroed, 2 its end    lost clusters
//                of chain in FAT 0, 3 linked to the           a directory one empty cluster
//                directory's last, 4 the other copies,          longer
//                5 FSInfo (only when no slot was free)
//              6 the entry after an end mark made one too     nothing a reader sees
//              7 the entry (size 0, no cluster)               the new file
//   replace    1 tmp's long-name entries, 2 tmp's entry       its chain lost; the old file whole
//              3 name's entry takes tmp's chain and size      the new file; the old chain lost
//              4..7 the old chain freed as delete's 3..6      lost clusters
//   end        1 flush, 2 clean-shutdown bit set again
//
// A replace frees tmp's entry before name takes its chain: the other way
// round, a stop between them would leave two entries sharing one chain,
// a cross-link fsck.fat could only settle by guessing.
//
// Each step below is marked where its writes are.

#include "platform/fat/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/fat/check.h"
#include "platform/fat/layout.h"
#include "platform/fat/writeparts.h"

using namespace fatlayout;

namespace {

std::string DriveName(const FAT_VOLUME& v) { return std::string(1, v.letter) + ":"; }

// Marks the volume as one this run will not change, said once.
int RefuseVolume(FAT_IMAGE& img, FAT_VOLUME& v, const std::string& why) {
    if (v.writeState != FAT_VOLUME::kRefused) {
        v.writeState = FAT_VOLUME::kRefused;
        fat_image_note(img, FAT_NOTE::kDriveRefused, DriveName(v), why);
    }
    return -EROFS;
}

// The clusters of runs from the k-th on.
std::vector<uint32_t> ClustersFrom(const std::vector<FAT_RUN>& runs, uint64_t k) {
    std::vector<uint32_t> out;
    for (const FAT_RUN& r : runs)
        for (uint32_t i = 0; i < r.count; ++i)
            if (r.index + i >= k) out.push_back(r.first + i);
    return out;
}

}  // namespace

namespace fatwrite {

int Flush(FAT_VOLUME& v) { return block_flush(*v.src); }

int WriteBytes(FAT_VOLUME& v, uint64_t rel, const uint8_t* buf, size_t len) {
    const uint32_t bps = v.g.bps;
    while (len > 0) {
        uint64_t first = rel / bps * bps;
        size_t n = static_cast<size_t>(std::min<uint64_t>(len, uint64_t{64} * 1024 - (rel - first)));
        uint64_t end = (rel + n + bps - 1) / bps * bps;
        std::vector<uint8_t> sec(static_cast<size_t>(end - first));
        int rc;
        // Whole sectors are replaced without being read first.
        if ((first != rel || end != rel + n) && (rc = fat_vol_read(v, sec.data(), sec.size(), first)) < 0) return rc;
        std::memcpy(sec.data() + (rel - first), buf, n);
        if ((rc = fat_vol_write(v, sec.data(), sec.size(), first)) < 0) return rc;
        rel += n;
        buf += n;
        len -= n;
    }
    return 0;
}

void Stamp(const FAT_IMAGE& img, uint8_t* e) {
    uint16_t date = 0, time = 0;
    if (img.env.now) img.env.now(img.env.ctx, &date, &time);
    PutLe16(e + kDirWrtTime, time);
    PutLe16(e + kDirWrtDate, date);
    PutLe16(e + kDirLastAccDate, date);
    e[kDirAttr] |= kAttrArchive;
}

int WriteFat(FAT_VOLUME& v, uint32_t copy, const std::vector<std::pair<uint32_t, uint32_t>>& edits) {
    if (edits.empty()) return 0;
    const uint32_t bps = v.g.bps;
    const FAT_OPS& o = *v.ops;
    std::map<uint32_t, std::vector<uint8_t>> secs;  // FAT sector -> its bytes
    auto sector = [&](uint32_t s, uint8_t** out) {
        auto it = secs.find(s);
        if (it == secs.end()) {
            std::vector<uint8_t> b(bps);
            int rc = fat_vol_read(v, b.data(), b.size(), fat_copy_off(v, copy) + static_cast<uint64_t>(s) * bps);
            if (rc < 0) return rc;
            it = secs.emplace(s, std::move(b)).first;
        }
        *out = it->second.data();
        return 0;
    };
    for (const auto& [n, value] : edits) {
        const uint64_t at = o.byteOf(n);
        const uint32_t within = static_cast<uint32_t>(at % bps);
        uint8_t* p;
        int rc = sector(static_cast<uint32_t>(at / bps), &p);
        if (rc < 0) return rc;
        if (within + o.span <= bps) {
            o.set(p + within, n, value);
            continue;
        }
        // A FAT12 entry across two sectors: set in a copy of its bytes.
        uint8_t* q;
        if ((rc = sector(static_cast<uint32_t>(at / bps + 1), &q)) < 0) return rc;
        const uint32_t head = bps - within;
        uint8_t span[4] = {};
        std::memcpy(span, p + within, head);
        std::memcpy(span + head, q, o.span - head);
        o.set(span, n, value);
        std::memcpy(p + within, span, head);
        std::memcpy(q, span + head, o.span - head);
    }
    for (auto it = secs.begin(); it != secs.end();) {
        auto end = it;
        std::vector<uint8_t> out;
        uint32_t first = it->first;
        while (end != secs.end() && end->first == first + (out.size() / bps)) {
            out.insert(out.end(), end->second.begin(), end->second.end());
            ++end;
        }
        int rc = fat_vol_write(v, out.data(), out.size(), fat_copy_off(v, copy) + static_cast<uint64_t>(first) * bps);
        if (copy == v.g.activeFat)
            for (auto k = it; k != end; ++k) fat_cache_forget(v, k->first);
        if (rc < 0) return rc;
        it = end;
    }
    return 0;
}

int ReadFsInfo(const FAT_VOLUME& v, std::vector<uint8_t>* s) {
    if (v.g.type != 32 || v.g.fsInfoSec == 0 || v.g.fsInfoSec >= v.g.rsvd) return 0;
    s->assign(v.g.bps, 0);
    int rc = fat_vol_read(v, s->data(), s->size(), static_cast<uint64_t>(v.g.fsInfoSec) * v.g.bps);
    if (rc < 0) return rc;
    const uint8_t* p = s->data();
    return Le32(p + kFsiLeadSig) == kFsiLeadSigValue && Le32(p + kFsiStrucSig) == kFsiStrucSigValue &&
           Le32(p + kFsiTrailSig) == kFsiTrailSigValue;
}

int AdjustFree(FAT_IMAGE& img, FAT_VOLUME& v, int64_t delta, uint32_t next) {
    if (v.g.type != 32 || (delta == 0 && next == 0)) return 0;
    std::vector<uint8_t> s;
    int rc = ReadFsInfo(v, &s);
    if (rc < 0) return rc;
    if (rc == 0) {
        if (!v.fsInfoWarned) fat_image_note(img, FAT_NOTE::kNoFsInfo, DriveName(v), "");
        v.fsInfoWarned = true;
        return 0;
    }
    const uint32_t free = Le32(&s[kFsiFreeCount]);
    if (free == kFsiUnknown && next == 0) return 0;
    if (free != kFsiUnknown) {
        const int64_t now = static_cast<int64_t>(free) + delta;
        PutLe32(&s[kFsiFreeCount], now < 0 ? kFsiUnknown : static_cast<uint32_t>(std::min<int64_t>(now, v.g.clusters)));
    }
    if (next != 0) PutLe32(&s[kFsiNxtFree], next);
    rc = fat_vol_write(v, s.data(), s.size(), static_cast<uint64_t>(v.g.fsInfoSec) * v.g.bps);  // FSInfo
    return rc < 0 ? rc : Flush(v);
}

int CutChain(FAT_IMAGE& img, FAT_VOLUME& v, const std::vector<FAT_RUN>& runs, uint64_t k) {
    std::vector<uint32_t> rest = ClustersFrom(runs, k > 0 ? k - 1 : 0);
    if (k > 0) {
        if (rest.size() <= 1) return 0;  // nothing past the new end
        // The end mark in FAT 0 first: the clusters it cuts off are then lost,
        // never freed while still part of the file.
        int rc = WriteFat(v, 0, {{rest[0], v.ops->eocMark}});  // end of chain, FAT 0
        if (rc == 0) rc = Flush(v);
        if (rc < 0) return rc;
    }
    std::vector<std::pair<uint32_t, uint32_t>> frees;
    for (size_t i = k > 0 ? 1 : 0; i < rest.size(); ++i) frees.emplace_back(rest[i], kFreeCluster);
    if (frees.empty()) return 0;
    int rc = WriteFat(v, 0, frees);  // frees, FAT 0
    if (rc == 0) rc = Flush(v);
    if (k > 0) frees.insert(frees.begin(), {rest[0], v.ops->eocMark});
    for (uint32_t c = 1; c < v.g.nfats && rc == 0; ++c) {
        rc = WriteFat(v, c, frees);  // the same, in the other copies
        if (rc == 0) rc = Flush(v);
    }
    if (rc == 0) rc = AdjustFree(img, v, static_cast<int64_t>(k > 0 ? frees.size() - 1 : frees.size()), 0);  // FSInfo
    return rc;
}

int DropLongName(FAT_VOLUME& v, const FAT_ITEM& it) {
    const uint32_t bps = v.g.bps;
    for (size_t i = it.lfnAt.size(); i > 0;) {
        uint64_t sec = (it.lfnAt[i - 1] - v.off) / bps * bps;
        std::vector<uint8_t> s(bps);
        int rc = fat_vol_read(v, s.data(), s.size(), sec);
        if (rc < 0) return rc;
        for (; i > 0 && (it.lfnAt[i - 1] - v.off) / bps * bps == sec; --i) {
            uint8_t* e = &s[(it.lfnAt[i - 1] - v.off) % bps];
            if (!dirent_is_lfn(e[kDirAttr])) return -ESTALE;
            e[kDirName] = kEntryFree;
        }
        if ((rc = fat_vol_write(v, s.data(), s.size(), sec)) < 0) return rc;  // long-name entries
    }
    return it.lfnAt.empty() ? 0 : Flush(v);
}

}  // namespace fatwrite

using namespace fatwrite;

int fat_write_begin(FAT_IMAGE& img, FAT_VOLUME& v) {
    if (v.writeState == FAT_VOLUME::kReady) return 0;
    if (v.writeState == FAT_VOLUME::kRefused) return -EROFS;
    // Said at open for the whole image; a source opened for reading is never written.
    if (!img.src.refusal.empty() || !img.src.rw) {
        v.writeState = FAT_VOLUME::kRefused;
        return -EROFS;
    }
    // Step 1: the checks.
    std::string why = fat_why_not_write(v);
    if (!why.empty()) return RefuseVolume(img, v, why);
    // Step 2: the mark, in every copy.
    if (v.ops->cleanBit) {
        uint32_t f1;
        int rc = fat_entry(v, kCleanEntry, &f1);
        if (rc == 0) {
            v.marked = true;
            for (uint32_t c = 0; c < v.g.nfats && rc == 0; ++c)
                rc = WriteFat(v, c, {{kCleanEntry, f1 & ~v.ops->cleanBit}});
            if (rc == 0) rc = Flush(v);
        }
        if (rc < 0) return RefuseVolume(img, v, std::string("it cannot be written: ") + std::strerror(-rc));
    }
    v.writeState = FAT_VOLUME::kReady;
    return 0;
}

void fat_write_end(FAT_IMAGE& img, FAT_VOLUME& v) {
    if (!v.marked) return;
    uint32_t f1;
    int rc = Flush(v);  // step 1
    if (rc == 0) rc = fat_entry(v, kCleanEntry, &f1);
    for (uint32_t c = 0; c < v.g.nfats && rc == 0; ++c)
        rc = WriteFat(v, c, {{kCleanEntry, f1 | v.ops->cleanBit}});  // step 2
    if (rc == 0) rc = Flush(v);
    if (rc < 0) fat_image_note(img, FAT_NOTE::kStaysMarked, DriveName(v), std::strerror(-rc));
    v.marked = false;
}

int fat_chain_to_change(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& it, std::vector<FAT_RUN>* runs) {
    const uint64_t need = (static_cast<uint64_t>(it.size) + v.g.cs - 1) / v.g.cs;
    runs->clear();
    uint64_t count = 0;
    int rc = 0;
    if (need == 0) {
        if (it.cluster != 0) rc = -EIO;
    } else {
        rc = fat_chain(v, it.cluster, v.g.clusters, runs, &count);
        if (rc == 0 && count != need) rc = -EIO;
    }
    if (rc < 0)
        return RefuseVolume(img, v,
                            "the cluster chain of " + it.name +
                                " loops, holds a free, bad or reserved cluster, or does not match its size" +
                                kFatCheckFirst);
    return 0;
}

void fat_raw_name11(const FAT_VOLUME& v, const FAT_ITEM& it, uint8_t* out) {
    fat_vol_read(v, out, kNameLen, it.entry - v.off + kDirName);
}

int64_t fat_overwrite(FAT_IMAGE& img, FAT_FILE& f, const void* buf, size_t count, uint64_t offset) {
    FAT_VOLUME& v = img.vols[f.vol];
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint64_t pos = offset;
    size_t left = count;
    if (left > 0) f.dirty = true;
    while (left > 0) {
        const FAT_RUN* r;
        uint64_t within;
        if (!fat_run_at(v, f.runs, pos, &r, &within)) return -EIO;
        size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(r->count) * v.g.cs - within, left));
        int rc = WriteBytes(v, fat_cluster_off(v, r->first) + within, p, n);  // step 1: data
        if (rc < 0) return rc;
        p += n;
        pos += n;
        left -= n;
    }
    return static_cast<int64_t>(count);
}

int fat_stamp(FAT_IMAGE& img, FAT_FILE& f) {
    FAT_VOLUME& v = img.vols[f.vol];
    int rc = Flush(v);  // step 2: the data is on the disk before the entry says it was written
    if (rc == 0)
        rc = RewriteEntry(v, f.entry, f.name11, f.first, f.size, [&img](uint8_t* e) { Stamp(img, e); });  // step 3
    if (rc == 0) rc = Flush(v);
    if (rc == 0) f.dirty = false;
    ++img.dirEpoch;
    return rc;
}

int fat_shrink(FAT_IMAGE& img, FAT_FILE& f, uint64_t length) {
    FAT_VOLUME& v = img.vols[f.vol];
    const uint64_t k = (length + v.g.cs - 1) / v.g.cs;
    const uint32_t newSize = static_cast<uint32_t>(length);
    const uint32_t newFirst = k == 0 ? 0 : f.first;
    int rc = Flush(v);
    // Step 1: the entry (no first cluster when nothing is left). A stop
    // after it leaves a chain longer than the size, which fsck.fat
    // truncates to the size: the new file.
    if (rc == 0)
        rc = RewriteEntry(v, f.entry, f.name11, f.first, f.size, [&](uint8_t* e) {
            PutLe32(e + kDirFileSize, newSize);
            if (k == 0) dirent_set_cluster(e, v.g.type, 0);
            Stamp(img, e);
        });
    if (rc == 0) rc = Flush(v);
    ++img.dirEpoch;
    if (rc < 0) return rc;
    std::vector<FAT_RUN> runs = f.runs;
    f.size = newSize;
    f.first = newFirst;
    f.dirty = false;
    // What the file holds now; the clusters past it go next.
    std::vector<FAT_RUN> kept;
    for (const FAT_RUN& r : f.runs) {
        if (r.index >= k) break;
        kept.push_back(FAT_RUN{r.first, static_cast<uint32_t>(std::min<uint64_t>(r.count, k - r.index)), r.index});
    }
    f.runs = std::move(kept);
    return CutChain(img, v, runs, k);  // steps 2 to 5
}

int fat_rename(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& it, const uint8_t* old11, const uint8_t* new11) {
    int rc = fat_write_begin(img, v);
    if (rc < 0) return rc;
    const FAT_ITEM item = it;    // the listing goes stale with the first write
    rc = DropLongName(v, item);  // step 1
    ++img.dirEpoch;
    if (rc == 0)
        rc = RewriteEntry(v, item.entry, old11, item.cluster, item.size,
                          [new11](uint8_t* e) { std::memcpy(e + kDirName, new11, kNameLen); });  // step 2
    if (rc == 0) rc = Flush(v);
    return rc;
}

int fat_delete(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& it, const std::vector<FAT_RUN>& runs) {
    int rc = fat_write_begin(img, v);
    if (rc < 0) return rc;
    uint8_t old11[kNameLen] = {};
    fat_raw_name11(v, it, old11);
    const FAT_ITEM item = it;
    rc = DropLongName(v, item);  // step 1
    ++img.dirEpoch;
    if (rc == 0)
        rc = RewriteEntry(v, item.entry, old11, item.cluster, item.size,
                          [](uint8_t* e) { e[kDirName] = kEntryFree; });  // step 2
    if (rc == 0) rc = Flush(v);
    if (rc == 0) rc = CutChain(img, v, runs, 0);  // steps 3 to 6
    return rc;
}

int fat_set_attr(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& it, uint8_t attr) {
    int rc = fat_write_begin(img, v);
    if (rc < 0) return rc;
    uint8_t n11[kNameLen] = {};
    fat_raw_name11(v, it, n11);
    rc = RewriteEntry(v, it.entry, n11, it.cluster, it.size, [attr](uint8_t* e) { e[kDirAttr] = attr; });
    if (rc == 0) rc = Flush(v);
    ++img.dirEpoch;
    return rc;
}
