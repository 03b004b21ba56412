#include "platform/fat/dir.h"

#include <algorithm>
#include <cerrno>

namespace {

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The bytes a file's first read takes from its head (the handles read 1 KiB).
constexpr size_t kHeadHint = 1024;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Where a hint of the volume's guesses goes: the read-ahead, at the file's
// place on the disk.
struct FILE_AHEAD {
    READ_AHEAD* ra;
    uint64_t at;
};

void WantAhead(void* sink, uint64_t off, size_t len) {
    const FILE_AHEAD& f = *static_cast<const FILE_AHEAD*>(sink);
    ra_hint(*f.ra, f.at + off, len);
}

// Once a file's head is read ahead: asks for what the volume's guesses
// make of it (none when it has none), guessing that the file lies in one
// piece from at (a file in pieces costs those reads again).
void FollowFileHead(READ_AHEAD& ra, const void* ctx, const uint8_t* head, size_t n, uint64_t at, uint64_t size) {
    const FAT_VOLUME& v = *static_cast<const FAT_VOLUME*>(ctx);
    if (!v.headHints) return;
    FILE_AHEAD sink{&ra, at};
    v.headHints(head, n, size, WantAhead, &sink);
}

void FollowDirHead(READ_AHEAD& ra, const void* ctx, const uint8_t* head, size_t n, uint64_t at, uint64_t size);

// Asks ahead for what the walk reads of one entry of a listing: a file's
// FAT entry and head (followed by the volume's guesses once read); a
// directory's FAT entry and first cluster (its entries followed once read).
void HintEntry(const FAT_VOLUME& v, uint8_t attr, uint32_t cluster, uint32_t size) {
    using namespace fatlayout;
    if ((attr & kAttrLabel) || !fat_in_range(v, cluster) || !block_hint_wanted(*v.src)) return;
    const uint64_t head = fat_cluster_off(v, cluster);
    if (head >= v.g.bytes) return;
    if (attr & kAttrDir) {
        fat_hint_entry(v, cluster);
        block_hint_head(*v.src, v.off + head, v.g.cs, v.g.cs, FollowDirHead, &v);
    } else if (size > 0) {
        if (size > v.g.cs) fat_hint_entry(v, cluster);
        block_hint_head(*v.src, v.off + head, std::min<size_t>(size, kHeadHint), size, FollowFileHead, &v);
    }
}

// The 32-byte entries of a directory's bytes, as a walk will list them:
// fn(attr, first cluster, size) for each but the dot entries, long-name
// pieces, deleted ones, and those after the end mark.
template <class Fn>
void ForRawEntries(const FAT_VOLUME& v, const uint8_t* p, size_t n, Fn fn) {
    using namespace fatlayout;
    for (size_t i = 0; i + kDirEntrySize <= n; i += kDirEntrySize) {
        const uint8_t* e = p + i;
        if (e[0] == kEntryEnd) return;
        if (e[0] == kEntryFree || e[0] == '.' || (e[kDirAttr] & kAttrLongName) == kAttrLongName) continue;
        uint32_t c = Le16(e + kDirClusLo);
        if (v.g.type == 32) c |= static_cast<uint32_t>(Le16(e + kDirClusHi)) << 16;
        fn(e[kDirAttr], c, Le32(e + kDirFileSize));
    }
}

// Once a directory's first cluster is read ahead: asks for what the walk
// will read of its entries, files first, as a listing does.
void FollowDirHead(READ_AHEAD&, const void* ctx, const uint8_t* head, size_t n, uint64_t, uint64_t) {
    const FAT_VOLUME& v = *static_cast<const FAT_VOLUME*>(ctx);
    for (bool dirs : {false, true})
        ForRawEntries(v, head, n, [&](uint8_t attr, uint32_t c, uint32_t size) {
            if (((attr & fatlayout::kAttrDir) != 0) == dirs) HintEntry(v, attr, c, size);
        });
}

// Asks ahead for what the walk reads after a listing: each file's, in the
// listing's order, then each subdirectory's.
void HintItems(const FAT_VOLUME& v, const std::vector<FAT_ITEM>& items) {
    using namespace fatlayout;
    if (!v.src->ra) return;
    for (bool dirs : {false, true})
        for (const FAT_ITEM& it : items)
            if (((it.attr & kAttrDir) != 0) == dirs && it.name != "." && it.name != "..")
                HintEntry(v, it.attr, it.cluster, it.size);
}

// The chain of a directory starting at first, no longer than a directory may be.
int DirChain(FAT_VOLUME& v, uint32_t first, std::vector<FAT_RUN>* runs) {
    uint64_t count;
    return fat_chain(v, first, std::min<uint64_t>(v.g.clusters, (kFatMaxDirBytes + v.g.cs - 1) / v.g.cs), runs, &count);
}

}  // namespace

int fat_dir_open(FAT_VOLUME& v, std::vector<uint32_t> path, FAT_DIR* d) {
    const uint32_t first = path.back();
    if (first != 0) {
        int rc = DirChain(v, first, &d->runs);
        if (rc < 0) return rc;
        // Its clusters are listed next: all of them asked for at once.
        if (block_hint_wanted(*v.src))
            for (const FAT_RUN& r : d->runs)
                for (uint64_t at = 0; at < uint64_t{r.count} * v.g.cs; at += uint64_t{64} * 1024)
                    fat_vol_hint(
                        v, fat_cluster_off(v, r.first) + at,
                        static_cast<size_t>(std::min<uint64_t>(uint64_t{64} * 1024, uint64_t{r.count} * v.g.cs - at)));
    }
    d->path = std::move(path);
    return 0;
}

int fat_dir_load(FAT_VOLUME& v, FAT_DIR& d, unsigned epoch) {
    if (d.loaded && d.epoch == epoch) return 0;
    if (d.loaded && !d.path.empty() && d.path.back() != 0) {
        std::vector<FAT_RUN> runs;
        int rc = DirChain(v, d.path.back(), &runs);
        if (rc < 0) return rc;
        d.runs = std::move(runs);
    }
    std::vector<FAT_ITEM> items;
    LFN_STATE lfn;
    FAT_ITEM it;
    int rc = fat_dir_walk(v, d, [&](const uint8_t* e, uint64_t rel) {
        if (dirent_parse(&lfn, e, v.off + rel, v.g.type, &it)) items.push_back(std::move(it));
        return true;
    });
    if (rc < 0) return rc;
    HintItems(v, items);
    d.byName.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) d.byName[i] = static_cast<uint32_t>(i);
    // Stable: a damaged directory may hold a name twice, and the first one counts.
    std::stable_sort(d.byName.begin(), d.byName.end(),
                     [&items](uint32_t a, uint32_t b) { return items[a].name < items[b].name; });
    d.items = std::move(items);
    d.loaded = true;
    d.epoch = epoch;
    return 0;
}

int fat_dir_find(const FAT_DIR& d, const char* name, const FAT_ITEM** item) {
    auto it = std::lower_bound(d.byName.begin(), d.byName.end(), name,
                               [&d](uint32_t i, const char* n) { return d.items[i].name < n; });
    if (it == d.byName.end() || d.items[*it].name != name) return -ENOENT;
    if (it + 1 != d.byName.end() && d.items[it[1]].name == name) return -ENOTUNIQ;
    *item = &d.items[*it];
    return 0;
}

bool fat_dir_name_taken(const FAT_DIR& d, const std::string& name, uint64_t skip) {
    for (const FAT_ITEM& it : d.items) {
        if (it.entry == skip) continue;
        if (UpperAscii(it.name) == name || it.longKey == name) return true;
    }
    return false;
}

int fat_dir_long_run(FAT_VOLUME& v, const FAT_DIR& d, uint64_t entryAbs, std::vector<uint64_t>* at) {
    std::vector<uint64_t> run;
    bool found = false;
    int rc = fat_dir_walk(v, d, [&](const uint8_t* e, uint64_t rel) {
        const uint64_t abs = v.off + rel;
        if (abs == entryAbs) {
            found = true;
            return false;
        }
        if (!dirent_is_free(e) && dirent_is_lfn(e[fatlayout::kDirAttr]))
            run.push_back(abs);
        else
            run.clear();  // a free or any other entry breaks every long name
        return true;
    });
    if (rc < 0) return rc;
    if (!found) return -ENOENT;
    *at = std::move(run);
    return 0;
}

int fat_dir_free_slot(FAT_VOLUME& v, const FAT_DIR& d, uint64_t* slot, uint64_t* after) {
    using namespace fatlayout;
    bool found = false, atEnd = false, lfnBefore = false;
    *after = 0;
    int rc = fat_dir_walk(
        v, d,
        [&](const uint8_t* e, uint64_t rel) {
            if (atEnd) {
                if (e[kDirName] != kEntryEnd) *after = rel;
                return false;
            }
            if (e[kDirName] == kEntryEnd || (dirent_is_free(e) && !lfnBefore)) {
                *slot = rel;
                found = true;
                atEnd = e[kDirName] == kEntryEnd;
                return atEnd;  // past an end mark: the entry after it is looked at
            }
            lfnBefore = !dirent_is_free(e) && dirent_is_lfn(e[kDirAttr]);
            return true;
        },
        true);
    if (rc < 0) return rc;
    return found ? 0 : -ENOSPC;
}

void fat_dir_root_label(FAT_VOLUME& v, std::string* label) {
    FAT_DIR d;
    if (fat_dir_open(v, {fat_root_cluster(v)}, &d) < 0) return;
    fat_dir_walk(v, d, [label](const uint8_t* e, uint64_t) { return !dirent_label(e, label); });
}
