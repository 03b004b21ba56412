#include "platform/fat/fatbackend.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/backend/backend.h"
#include "platform/fat/dir.h"
#include "platform/fat/layout.h"
#include "platform/fat/writer.h"

using namespace fatlayout;

namespace {

// The backend's object is the image itself.
FAT_IMAGE* Img(void* self) { return static_cast<FAT_IMAGE*>(self); }

FileId IdOf(size_t vol, uint64_t entry) { return FileId{vol + 1, entry}; }

FAT_DIR* AsDir(FAT_IMAGE* img, DirRef ref) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): this backend's handles are its FAT_DIRs
    FAT_DIR* d = reinterpret_cast<FAT_DIR*>(ref);
    return d && d->owner == img && d->gen == img->gen ? d : nullptr;
}

FAT_FILE* F(FAT_IMAGE* img, int fd) { return fat_image_file(*img, fd); }

// A change by name is complete when it returns: with an undo file, the
// steps it left held are sent to the disk.
int Committed(FAT_IMAGE* img, int rc) { return rc < 0 ? rc : block_commit(img->src); }

// The item of a name in a directory, its listing read when stale.
int Lookup(FAT_IMAGE* img, DirRef ref, const char* name, FAT_DIR** dir, const FAT_ITEM** item) {
    FAT_DIR* d = AsDir(img, ref);
    if (!d) return -ESTALE;
    int rc = fat_dir_load(img->vols[d->vol], *d, img->dirEpoch);
    if (rc < 0) return rc;
    if ((rc = fat_dir_find(*d, name, item)) < 0) return rc;
    *dir = d;
    return 0;
}

// A directory of volume vol starting at path.back() (0: the fixed root).
int MakeDir(FAT_IMAGE* img, size_t vol, std::vector<uint32_t> path, DirRef* out) {
    auto d = std::make_unique<FAT_DIR>();
    d->owner = img;
    d->gen = img->gen;
    d->vol = vol;
    int rc = fat_dir_open(img->vols[vol], std::move(path), d.get());
    if (rc < 0) return rc;
    *out = reinterpret_cast<DirRef>(d.release());
    return 0;
}

int OpenTop(void* self, char drive, bool, DirRef* out) {
    FAT_IMAGE* img = Img(self);
    if (!img) return -ENOENT;
    char letter = drive ? drive : 'C';
    for (size_t i = 0; i < img->vols.size(); ++i) {
        FAT_VOLUME& v = img->vols[i];
        if (v.letter == letter) {
            v.entered.emplace(fat_root_cluster(v), 0);
            return MakeDir(img, i, {fat_root_cluster(v)}, out);
        }
    }
    // A partition whose boot sector fails the checks.
    for (const IMAGE_VOLUME& info : img->info)
        if (info.letter == letter) return -EIO;
    return -ENOENT;
}

int OpenDir(void* self, DirRef parent, const char* name, DirRef* out) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* p = AsDir(img, parent);
    if (!p) return -ESTALE;
    if (std::strcmp(name, "..") == 0) {
        std::vector<uint32_t> up = p->path;
        if (up.size() > 1) up.pop_back();
        return MakeDir(img, p->vol, std::move(up), out);
    }
    const FAT_ITEM* it;
    int rc = Lookup(img, parent, name, &p, &it);
    if (rc < 0) return rc;
    if (!(it->attr & kAttrDir)) return -ENOTDIR;
    FAT_VOLUME& v = img->vols[p->vol];
    if (!fat_in_range(v, it->cluster)) return -EIO;
    // A directory that is its own ancestor would lead a walk round forever.
    if (std::find(p->path.begin(), p->path.end(), it->cluster) != p->path.end()) return -ELOOP;
    // One directory, one way in: the entry it was first entered by. A second
    // entry naming it (in the same directory or another) is a second path
    // into the same tree, which a walk would go through again at each level.
    auto first = v.entered.emplace(it->cluster, it->entry).first;
    if (first->second != it->entry) return -ELOOP;
    std::vector<uint32_t> down = p->path;
    down.push_back(it->cluster);
    return MakeDir(img, p->vol, std::move(down), out);
}

// NOLINTNEXTLINE(performance-no-int-to-ptr): this backend's handles are its FAT_DIRs
void CloseDir(void*, DirRef ref) { delete reinterpret_cast<FAT_DIR*>(ref); }

int ListDir(void* self, DirRef ref, std::vector<HostEntry>* out) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d = AsDir(img, ref);
    if (!d) return -ESTALE;
    int rc = fat_dir_load(img->vols[d->vol], *d, img->dirEpoch);
    if (rc < 0) return rc;
    out->clear();
    out->reserve(d->items.size());
    for (const FAT_ITEM& it : d->items)
        out->push_back(HostEntry{it.name, (it.attr & kAttrDir) ? HK_DIR : HK_FILE, IdOf(d->vol, it.entry), it.attr});
    return 0;
}

int LongName(void* self, DirRef dir, const char* name, std::string* out) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, name, &d, &it);
    if (rc < 0) return rc;
    if (it->longName.empty()) return -ENOENT;
    *out = it->longName;
    return 0;
}

int NameCase(void* self, DirRef dir, const char* name, int* lower) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, name, &d, &it);
    if (rc < 0) return rc;
    *lower = (it->lowerCase & kNtLowerBase ? kNameLowerBase : 0) | (it->lowerCase & kNtLowerExt ? kNameLowerExt : 0);
    return 0;
}

int Stat(void* self, DirRef dir, const char* name, HostKind* kind, bool* writable) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, name, &d, &it);
    if (rc < 0) return rc;
    *kind = (it->attr & kAttrDir) ? HK_DIR : HK_FILE;
    *writable = !(it->attr & kAttrReadOnly);
    return 0;
}

int GetDosAttr(void* self, DirRef dir, const char* name, int* attr) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, name, &d, &it);
    if (rc < 0) return rc;
    *attr = it->attr & kAttrMask;
    return 0;
}

int SetAttrByte(FAT_IMAGE* img, DirRef dir, const char* name, int (*to)(int old, int arg), int arg) {
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, name, &d, &it);
    if (rc < 0) return rc;
    int byte = to(it->attr, arg);
    if (byte == it->attr) return 0;
    return Committed(img, fat_set_attr(*img, img->vols[d->vol], *it, static_cast<uint8_t>(byte)));
}

// The attribute byte, read-only, hidden, system and archive from attr; the
// directory and label bits stay as they are.
int SetDosAttr(void* self, DirRef dir, const char* name, int attr) {
    FAT_IMAGE* img = Img(self);
    return SetAttrByte(
        img, dir, name,
        [](int old, int a) {
            return (a & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)) | (old & (kAttrLabel | kAttrDir));
        },
        attr);
}

int SetWritable(void* self, DirRef dir, const char* name, bool writable) {
    FAT_IMAGE* img = Img(self);
    return SetAttrByte(
        img, dir, name, [](int old, int w) { return w ? old & ~kAttrReadOnly : old | kAttrReadOnly; }, writable);
}

int OpenFile(void* self, DirRef dir, const char* name, OpenMode mode, int* fd, int64_t* size, bool* writable,
             FileId* id) {
    FAT_IMAGE* img = Img(self);
    const bool write = mode == OPEN_WRITE;
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, name, &d, &it);
    if (rc < 0) return rc;
    if (it->attr & kAttrDir) return -EISDIR;
    FAT_VOLUME& v = img->vols[d->vol];
    FAT_FILE f;
    f.vol = d->vol;
    f.size = it->size;
    f.entry = it->entry;
    if (write) {
        // Never a file the drive would refuse anyway: no mark for nothing.
        if (it->attr & kAttrReadOnly) return -EACCES;
        if ((rc = fat_chain_to_change(*img, v, *it, &f.runs)) < 0) return rc;
        if ((rc = fat_write_begin(*img, v)) < 0) return rc;
        f.write = true;
        f.first = it->cluster;
        fat_raw_name11(v, *it, f.name11);
    } else {
        // The chain must be exactly as long as the size says: a shorter one, a
        // loop or a cluster outside the volume, and the file is not opened.
        const uint64_t need = (static_cast<uint64_t>(it->size) + v.g.cs - 1) / v.g.cs;
        if (need > 0) {
            uint64_t count;
            rc = fat_chain(v, it->cluster, std::min<uint64_t>(need, v.g.clusters), &f.runs, &count);
            if (rc < 0) return rc;
            if (count != need) return -EIO;
        }
    }
    const bool ro = it->attr & kAttrReadOnly;
    const size_t vol = f.vol;
    const uint64_t entry = f.entry;
    const uint32_t bytes = f.size;
    int h = fat_image_add_file(*img, std::move(f));
    if (h < 0) return h;
    *fd = h;
    *size = bytes;
    *writable = !ro;
    *id = IdOf(vol, entry);
    return 0;
}

int64_t Pread(void* self, int fd, void* buf, size_t count, int64_t offset) {
    FAT_IMAGE* img = Img(self);
    FAT_FILE* f = F(img, fd);
    if (!f || offset < 0) return -EBADF;
    if (static_cast<uint64_t>(offset) >= f->size) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, f->size - static_cast<uint64_t>(offset)));
    int rc = fat_runs_read(img->vols[f->vol], f->runs, static_cast<uint8_t*>(buf), n, static_cast<uint64_t>(offset));
    return rc < 0 ? rc : static_cast<int64_t>(n);
}

// Writes bytes of the file: where its clusters lie, an overwrite; past its
// end, a file made by create_temp grows (a gap between its end and the
// write reads as zeros), any other is refused.
int64_t Pwrite(void* self, int fd, const void* buf, size_t count, int64_t offset) {
    FAT_IMAGE* img = Img(self);
    FAT_FILE* f = F(img, fd);
    if (!f || !f->write) return -EBADF;
    if (offset < 0) return -EINVAL;
    const uint64_t end = static_cast<uint64_t>(offset) + count;
    if (end <= f->size) return fat_overwrite(*img, *f, buf, count, static_cast<uint64_t>(offset));
    if (!f->grows) return -EINVAL;
    if (end > UINT32_MAX) return -EFBIG;
    int rc = fat_extend(*img, *f, end, buf, count, static_cast<uint64_t>(offset));
    return rc < 0 ? rc : static_cast<int64_t>(count);
}

int64_t Size(void* self, int fd) {
    FAT_IMAGE* img = Img(self);
    FAT_FILE* f = F(img, fd);
    return f ? static_cast<int64_t>(f->size) : -EBADF;
}

// Sets the file's length: shorter; or, for a file made by create_temp,
// longer, reading as zeros past its old end.
int Truncate(void* self, int fd, int64_t length) {
    FAT_IMAGE* img = Img(self);
    FAT_FILE* f = F(img, fd);
    if (!f || !f->write) return -EBADF;
    if (length < 0 || (static_cast<uint64_t>(length) > f->size && !f->grows)) return -EINVAL;
    if (static_cast<uint64_t>(length) > UINT32_MAX) return -EFBIG;
    if (static_cast<uint64_t>(length) > f->size)
        return fat_extend(*img, *f, static_cast<uint64_t>(length), nullptr, 0, static_cast<uint64_t>(length));
    if (static_cast<uint64_t>(length) == f->size) {
        f->dirty = true;  // DOS sets a length by a write of 0 bytes
        return 0;
    }
    return fat_shrink(*img, *f, static_cast<uint64_t>(length));
}

int Sync(void* self, int fd) {
    FAT_IMAGE* img = Img(self);
    FAT_FILE* f = F(img, fd);
    if (!f) return -EBADF;
    if (!f->write) return 0;
    return f->dirty ? fat_stamp(*img, *f) : block_flush(img->src);
}

int Close(void* self, int fd) { return fat_image_close_file(*Img(self), fd); }

// A new 8.3 name in place, in the same directory only; the long name goes,
// and with it every long-name entry just before the 8.3 entry: an orphan
// left there whose checksum is the new name's would be read as its long
// name (a hostile disk may place one to bring the old name back).
int Rename(void* self, DirRef fromDir, const char* from, DirRef toDir, const char* to) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, fromDir, from, &d, &it);
    if (rc < 0) return rc;
    FAT_DIR* t = AsDir(img, toDir);
    if (!t) return -ESTALE;
    if (t->vol != d->vol || t->path.back() != d->path.back()) return -EXDEV;
    FAT_VOLUME& v = img->vols[d->vol];
    uint8_t old11[kNameLen] = {}, n11[kNameLen];
    fat_raw_name11(v, *it, old11);
    if (!dirent_new_name11(to, old11, n11)) return -EINVAL;
    if (fat_dir_name_taken(*d, to, it->entry)) return -EEXIST;
    FAT_ITEM item = *it;
    if ((rc = fat_dir_long_run(v, *d, item.entry, &item.lfnAt)) < 0) return rc;
    return Committed(img, fat_rename(*img, v, item, old11, n11));
}

// Removes a file: its long name, its entry, then its clusters.
int Unlink(void* self, DirRef dir, const char* name) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, name, &d, &it);
    if (rc < 0) return rc;
    if (it->attr & kAttrDir) return -EISDIR;
    if (it->attr & kAttrReadOnly) return -EACCES;
    FAT_VOLUME& v = img->vols[d->vol];
    std::vector<FAT_RUN> runs;
    if ((rc = fat_chain_to_change(*img, v, *it, &runs)) < 0) return rc;
    return Committed(img, fat_delete(*img, v, *it, runs));
}

int Identify(void* self, DirRef dir, const char* name, FileId* id) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, name, &d, &it);
    if (rc < 0) return rc;
    *id = IdOf(d->vol, it->entry);
    return 0;
}

int FdStat(void* self, int fd, int64_t* size, FileId* id) {
    FAT_IMAGE* img = Img(self);
    FAT_FILE* f = F(img, fd);
    if (!f) return -EBADF;
    *size = f->size;
    *id = IdOf(f->vol, f->entry);
    return 0;
}

// Whether a file of the image is open on the entry at entry of volume vol.
bool OpenOn(const FAT_IMAGE* img, size_t vol, uint64_t entry) {
    for (const FAT_FILE& f : img->files)
        if (f.used && f.vol == vol && f.entry == entry) return true;
    return false;
}

// A new empty file of the directory, open for writing, under the first of
// stem, then stem's base with 1, 2... in its last places ("ZWNEW.TMP",
// "ZWNEW1.TMP", "ZWNEWS12.TMP" for "ZWNEWSXY.TMP") that no entry of the
// directory has as its 8.3 or long name. stem: an upper-case 8.3 name.
int CreateTemp(void* self, DirRef dir, const char* stem, std::string* name, int* fd) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d = AsDir(img, dir);
    if (!d) return -ESTALE;
    FAT_VOLUME& v = img->vols[d->vol];
    int rc = fat_dir_load(v, *d, img->dirEpoch);
    if (rc < 0) return rc;
    const std::string s = stem;
    const size_t dot = s.find('.');
    const std::string base = s.substr(0, dot), ext = dot == std::string::npos ? "" : s.substr(dot);
    uint8_t n11[kNameLen];
    std::string chosen;
    for (unsigned n = 0; chosen.empty(); ++n) {
        const std::string num = n ? std::to_string(n) : "";
        if (num.size() >= kBaseLen) return -EEXIST;
        std::string cand = base.substr(0, std::min(base.size(), kBaseLen - num.size()));
        cand += num;
        cand += ext;
        if (!dirent_name11(cand, n11)) return -EINVAL;
        if (!fat_dir_name_taken(*d, cand, 0)) chosen = cand;
    }
    uint64_t entry = 0;
    rc = Committed(img, fat_create(*img, v, *d, n11, &entry));
    if (rc < 0) return rc;
    FAT_FILE f;
    f.vol = d->vol;
    f.entry = entry;
    f.write = true;
    f.grows = true;
    std::memcpy(f.name11, n11, kNameLen);
    int h = fat_image_add_file(*img, std::move(f));
    if (h < 0) return h;
    *name = chosen;
    *fd = h;
    return 0;
}

// Puts tmp in name's place: both regular files of the directory, neither
// open (a handle on either would be left with clusters no longer its own).
int Replace(void* self, DirRef dir, const char* tmp, const char* name) {
    FAT_IMAGE* img = Img(self);
    FAT_DIR* d;
    const FAT_ITEM* it;
    int rc = Lookup(img, dir, tmp, &d, &it);
    if (rc < 0) return rc;
    FAT_ITEM t = *it;
    if ((rc = Lookup(img, dir, name, &d, &it)) < 0) return rc;
    const FAT_ITEM n = *it;
    if ((t.attr & kAttrDir) || (n.attr & kAttrDir)) return -EISDIR;
    if (t.entry == n.entry) return -EINVAL;
    if (OpenOn(img, d->vol, t.entry) || OpenOn(img, d->vol, n.entry)) return -EBUSY;
    FAT_VOLUME& v = img->vols[d->vol];
    std::vector<FAT_RUN> tmpRuns, oldRuns;
    if ((rc = fat_chain_to_change(*img, v, t, &tmpRuns)) < 0) return rc;
    if ((rc = fat_chain_to_change(*img, v, n, &oldRuns)) < 0) return rc;
    if ((rc = fat_dir_long_run(v, *d, t.entry, &t.lfnAt)) < 0) return rc;
    return Committed(img, fat_replace(*img, v, t, n, oldRuns));
}

// The table, its operations by name.
constexpr BACKEND_OPS FatOps() {
    BACKEND_OPS o{};
    o.stored_names = true;
    o.default_drive = 'C';
    o.open_top = OpenTop;
    o.open_dir = OpenDir;
    o.close_dir = CloseDir;
    o.list_dir = ListDir;
    o.stat = Stat;
    o.get_dosattr = GetDosAttr;
    o.set_dosattr = SetDosAttr;
    o.set_writable = SetWritable;
    o.open_file = OpenFile;
    o.pread = Pread;
    o.pwrite = Pwrite;
    o.size = Size;
    o.truncate = Truncate;
    o.sync = Sync;
    o.close = Close;
    o.rename = Rename;
    o.unlink = Unlink;
    o.identify = Identify;
    o.fd_stat = FdStat;
    // A volume's listing holds every entry's attributes already.
    o.get_dir_dosattr = nullptr;
    // No file of a FAT volume has a second name.
    o.has_links = nullptr;
    o.long_name = LongName;
    o.name_case = NameCase;
    o.create_temp = CreateTemp;
    o.replace = Replace;
    return o;
}

constexpr BACKEND_OPS kFatOps = FatOps();

}  // namespace

BACKEND fat_backend(FAT_IMAGE* img) { return BACKEND{&kFatOps, img}; }
