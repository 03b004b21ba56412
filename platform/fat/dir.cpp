#include "platform/fat/dir.h"

#include <cerrno>
#include <cstring>

namespace {

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The bytes a file's first read takes from its head (the handles read 1 KiB).
constexpr size_t kHeadHint = 1024;

// Asks ahead for what the walk reads after a listing: for each file, in
// the listing's order, its FAT entry and its head; then for each
// subdirectory its FAT entry and its first cluster.
void HintItems(FAT_VOLUME& v, const std::vector<FAT_ITEM>& items) {
    using namespace fatlayout;
    if (!v.src->ra) return;
    for (const FAT_ITEM& it : items) {
        if ((it.attr & (kAttrDir | kAttrLabel)) || it.size == 0 || !fat_in_range(v, it.cluster)) continue;
        if (it.size > v.g.cs) fat_hint_entry(v, it.cluster);
        fat_vol_hint(v, fat_cluster_off(v, it.cluster), std::min<size_t>(it.size, kHeadHint));
    }
    for (const FAT_ITEM& it : items) {
        if (!(it.attr & kAttrDir) || it.name == "." || it.name == ".." || !fat_in_range(v, it.cluster)) continue;
        fat_hint_entry(v, it.cluster);
        fat_vol_hint(v, fat_cluster_off(v, it.cluster), v.g.cs);
    }
}

}  // namespace

int fat_dir_open(FAT_VOLUME& v, std::vector<uint32_t> path, FAT_DIR* d) {
    const uint32_t first = path.back();
    if (first != 0) {
        uint64_t count;
        int rc = fat_chain(v, first, std::min<uint64_t>(v.g.clusters, (kFatMaxDirBytes + v.g.cs - 1) / v.g.cs),
                           &d->runs, &count);
        if (rc < 0) return rc;
    }
    d->path = std::move(path);
    return 0;
}

int fat_dir_load(FAT_VOLUME& v, FAT_DIR& d, unsigned epoch) {
    if (d.loaded && d.epoch == epoch) return 0;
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

void fat_dir_root_label(FAT_VOLUME& v, std::string* label) {
    FAT_DIR d;
    if (fat_dir_open(v, {fat_root_cluster(v)}, &d) < 0) return;
    fat_dir_walk(v, d, [label](const uint8_t* e, uint64_t) { return !dirent_label(e, label); });
}
