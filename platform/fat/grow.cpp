// A file grown, a new file made, and one put in another's place: the
// grow, create and replace rows of the write order at the top of
// writer.cpp, each step marked where its writes are.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fat/layout.h"
#include "platform/fat/writeparts.h"
#include "platform/fat/writer.h"

using namespace fatlayout;
using namespace fatwrite;

namespace {

// The cluster after c, the search going round to cluster 2 past the last.
uint32_t AfterCluster(const FAT_VOLUME& v, uint32_t c) { return c >= v.g.clusters + 1 ? kFirstCluster : c + 1; }

// k free clusters for a change, in *out, searched from where the last
// search ended (at first FSInfo's hint, where it names a cluster of the
// volume): -ENOSPC when the volume has fewer. Nothing is written.
int FindFree(FAT_VOLUME& v, uint64_t k, std::vector<uint32_t>* out) {
    uint32_t from = v.nextFree;
    if (!fat_in_range(v, from)) {
        std::vector<uint8_t> s;
        int rc = ReadFsInfo(v, &s);
        if (rc < 0) return rc;
        from = rc == 1 ? Le32(&s[kFsiNxtFree]) : kFirstCluster;
    }
    int rc = fat_find_free(v, from, k, out);
    if (rc < 0) return rc;
    if (out->size() < k) return -ENOSPC;
    if (!out->empty()) v.nextFree = AfterCluster(v, out->back());
    return 0;
}

// The FAT entries that chain clusters in their order, the last ending the chain.
std::vector<std::pair<uint32_t, uint32_t>> ChainEdits(const FAT_VOLUME& v, const std::vector<uint32_t>& cl) {
    std::vector<std::pair<uint32_t, uint32_t>> edits;
    for (size_t i = 0; i < cl.size(); ++i) edits.emplace_back(cl[i], i + 1 < cl.size() ? cl[i + 1] : v.ops->eocMark);
    return edits;
}

// Links new clusters to a chain whose last cluster is last (0: the chain
// is new, its first cluster named by an entry written after): the new
// clusters chained in FAT 0, then the link to them in FAT 0, then both in
// each other copy, each step flushed. A stop before the link leaves them
// lost; after it, a chain longer than its entry's size, which fsck.fat
// cuts back.
int LinkNew(FAT_VOLUME& v, uint32_t last, const std::vector<uint32_t>& added) {
    std::vector<std::pair<uint32_t, uint32_t>> edits = ChainEdits(v, added);
    int rc = WriteFat(v, 0, edits);  // the new chain, FAT 0
    if (rc == 0) rc = Flush(v);
    if (last != 0) {
        if (rc == 0) rc = WriteFat(v, 0, {{last, added.front()}});  // the link, FAT 0
        if (rc == 0) rc = Flush(v);
        edits.emplace_back(last, added.front());
    }
    for (uint32_t c = 1; c < v.g.nfats && rc == 0; ++c) {
        rc = WriteFat(v, c, edits);  // the same, in the other copies
        if (rc == 0) rc = Flush(v);
    }
    return rc;
}

// The runs of clusters, in their order, the first at place index of the chain.
void AppendRuns(std::vector<FAT_RUN>* runs, const std::vector<uint32_t>& cl, uint64_t index) {
    for (uint32_t c : cl) {
        if (!runs->empty() && runs->back().first + runs->back().count == c &&
            runs->back().index + runs->back().count == index)
            runs->back().count++;
        else
            runs->push_back(FAT_RUN{c, 1, index});
        ++index;
    }
}

// Writes len bytes at pos of the stream a chain's runs make.
int WriteRuns(FAT_VOLUME& v, const std::vector<FAT_RUN>& runs, const uint8_t* p, size_t len, uint64_t pos) {
    while (len > 0) {
        const FAT_RUN* r;
        uint64_t within;
        if (!fat_run_at(v, runs, pos, &r, &within)) return -EIO;
        size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(r->count) * v.g.cs - within, len));
        int rc = WriteBytes(v, fat_cluster_off(v, r->first) + within, p, n);
        if (rc < 0) return rc;
        p += n;
        pos += n;
        len -= n;
    }
    return 0;
}

}  // namespace

int fat_extend(FAT_IMAGE& img, FAT_FILE& f, uint64_t newSize, const void* buf, size_t count, uint64_t offset) {
    FAT_VOLUME& v = img.vols[f.vol];
    const uint64_t cs = v.g.cs;
    if (newSize <= f.size || newSize > UINT32_MAX || offset + count > newSize) return -EINVAL;
    const uint64_t have = (f.size + cs - 1) / cs, need = (newSize + cs - 1) / cs;
    std::vector<uint32_t> added;
    int rc = FindFree(v, need - have, &added);
    if (rc < 0) return rc;
    std::vector<FAT_RUN> runs = f.runs;
    AppendRuns(&runs, added, have);
    f.dirty = true;
    // Step 1: the data. From the lower of the old end and the write's
    // start to the new end: the bytes written, zeros around them past the
    // old end; the new clusters whole, zero past the new end.
    const uint8_t* data = static_cast<const uint8_t*>(buf);
    const uint64_t lo = count > 0 ? std::min<uint64_t>(offset, f.size) : f.size;
    const uint64_t hi = need * cs;
    std::vector<uint8_t> piece;
    for (uint64_t at = lo; at < hi;) {
        // Up to 64 KiB a write, not across the old clusters' end.
        uint64_t to = std::min<uint64_t>(hi, at + uint64_t{64} * 1024);
        if (at < have * cs) to = std::min<uint64_t>(to, std::min<uint64_t>(have * cs, newSize));
        if (to <= at) {
            at = have * cs;  // the old clusters' slack past the new end stays as it is
            continue;
        }
        piece.assign(static_cast<size_t>(to - at), 0);
        const uint64_t from = std::max<uint64_t>(at, offset), until = std::min<uint64_t>(to, offset + count);
        if (from < until)
            std::memcpy(piece.data() + (from - at), data + (from - offset), static_cast<size_t>(until - from));
        if ((rc = WriteRuns(v, runs, piece.data(), piece.size(), at)) < 0) return rc;  // step 1: data
        at = to;
    }
    if ((rc = Flush(v)) < 0) return rc;
    // Steps 2 to 4: the new clusters chained, linked, mirrored.
    if (!added.empty()) {
        const uint32_t last = have > 0 ? f.runs.back().first + f.runs.back().count - 1 : 0;
        if ((rc = LinkNew(v, last, added)) < 0) return rc;
    }
    // Step 5: the entry. From here the file is the new one.
    const uint32_t first = have > 0 ? f.first : added.front();
    rc = RewriteEntry(v, f.entry, f.name11, f.first, f.size, [&](uint8_t* e) {
        PutLe32(e + kDirFileSize, static_cast<uint32_t>(newSize));
        dirent_set_cluster(e, v.g.type, first);
        Stamp(img, e);
    });
    if (rc == 0) rc = Flush(v);
    ++img.dirEpoch;
    if (rc < 0) return rc;
    f.size = static_cast<uint32_t>(newSize);
    f.first = first;
    f.runs = std::move(runs);
    f.dirty = false;
    // Step 6: FSInfo.
    return added.empty() ? 0 : AdjustFree(img, v, -static_cast<int64_t>(added.size()), v.nextFree);
}

int fat_create(FAT_IMAGE& img, FAT_VOLUME& v, FAT_DIR& d, const uint8_t* name11, uint64_t* entryAbs) {
    int rc = fat_write_begin(img, v);
    if (rc < 0) return rc;
    uint64_t slot = 0, after = 0;
    rc = fat_dir_free_slot(v, d, &slot, &after);
    if (rc == -ENOSPC && !d.runs.empty()) {
        // Every slot taken: one cluster more for the directory, unless it is
        // as large as a directory may be.
        uint64_t clusters = 0;
        for (const FAT_RUN& r : d.runs) clusters += r.count;
        if ((clusters + 1) * v.g.cs > kFatMaxDirBytes) return -ENOSPC;
        std::vector<uint32_t> added;
        if ((rc = FindFree(v, 1, &added)) < 0) return rc;
        const std::vector<uint8_t> zero(v.g.cs, 0);
        rc = WriteBytes(v, fat_cluster_off(v, added[0]), zero.data(), zero.size());  // step 1
        if (rc == 0) rc = Flush(v);
        const FAT_RUN& end = d.runs.back();
        if (rc == 0) rc = LinkNew(v, end.first + end.count - 1, added);  // steps 2 to 4
        ++img.dirEpoch;
        if (rc == 0) rc = AdjustFree(img, v, -1, v.nextFree);  // step 5
        if (rc < 0) return rc;
        AppendRuns(&d.runs, added, clusters);
        slot = fat_cluster_off(v, added[0]);
        after = 0;
    } else if (rc < 0) {
        return rc;
    }
    if (after != 0) {
        // Step 6: whatever lies past the end mark stays past it.
        const uint8_t end = kEntryEnd;
        rc = WriteBytes(v, after, &end, 1);
        if (rc == 0) rc = Flush(v);
        if (rc < 0) return rc;
    }
    uint8_t e[kDirEntrySize] = {};
    std::memcpy(e + kDirName, name11, kNameLen);
    Stamp(img, e);
    e[kDirAttr] = kAttrArchive;
    PutLe16(e + kDirCrtTime, Le16(e + kDirWrtTime));
    PutLe16(e + kDirCrtDate, Le16(e + kDirWrtDate));
    rc = WriteBytes(v, slot, e, sizeof e);  // step 7: the entry
    if (rc == 0) rc = Flush(v);
    ++img.dirEpoch;
    if (rc < 0) return rc;
    *entryAbs = v.off + slot;
    return 0;
}

int fat_replace(FAT_IMAGE& img, FAT_VOLUME& v, const FAT_ITEM& tmp, const FAT_ITEM& name,
                const std::vector<FAT_RUN>& oldRuns) {
    int rc = fat_write_begin(img, v);
    if (rc < 0) return rc;
    uint8_t tmp11[kNameLen] = {}, name11[kNameLen] = {};
    fat_raw_name11(v, tmp, tmp11);
    fat_raw_name11(v, name, name11);
    const FAT_ITEM t = tmp, n = name;  // the listing goes stale with the first write
    rc = DropLongName(v, t);           // step 1
    ++img.dirEpoch;
    if (rc == 0)
        rc =
            RewriteEntry(v, t.entry, tmp11, t.cluster, t.size, [](uint8_t* e) { e[kDirName] = kEntryFree; });  // step 2
    if (rc == 0) rc = Flush(v);
    if (rc == 0)
        rc = RewriteEntry(v, n.entry, name11, n.cluster, n.size, [&](uint8_t* e) {
            PutLe32(e + kDirFileSize, t.size);
            dirent_set_cluster(e, v.g.type, t.cluster);
            Stamp(img, e);
        });  // step 3
    if (rc == 0) rc = Flush(v);
    if (rc == 0) rc = CutChain(img, v, oldRuns, 0);  // steps 4 to 7
    return rc;
}
