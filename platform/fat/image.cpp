#include "platform/fat/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/disk/partition.h"
#include "platform/disk/sniff.h"
#include "platform/fat/boot.h"
#include "platform/fat/dir.h"
#include "platform/fat/layout.h"
#include "platform/fat/writer.h"

namespace {

// A fixed VHD: the raw disk, then a footer of 512 bytes that opens with this cookie.
constexpr uint64_t kVhdFooter = 512;
constexpr const char* kVhdCookie = "conectix";
constexpr size_t kVhdCookieLen = 8;

constexpr size_t kMaxFiles = 0x10000;  // slots a handle can name
constexpr int kHandleGenShift = 16;
constexpr uint16_t kHandleGenMask = 0x7FFF;  // keeps a handle positive

// The DISK_READER of an image's block source.
int ReadSource(void* ctx, void* buf, size_t len, uint64_t off) {
    return block_read(*static_cast<BLOCK_SOURCE*>(ctx), buf, len, off);
}

void Clear(FAT_IMAGE* img) {
    block_close(&img->src);
    img->vols.clear();
    img->info.clear();
    img->files.clear();
    img->open = false;
    ++img->gen;
}

int Refuse(FAT_IMAGE* img, std::string* why, std::string reason) {
    Clear(img);
    if (why) *why = std::move(reason);
    return -1;
}

// Finds the volumes: a bare one, a GPT's or an MBR's, lettered.
int Probe(FAT_IMAGE* img, std::string* why) {
    BLOCK_SOURCE& src = img->src;
    uint8_t s0[fatlayout::kBootSize];
    if (src.size < sizeof s0) return Refuse(img, why, "holds no FAT volume and no partition table");
    if (block_read(src, s0, sizeof s0, 0) < 0)
        return Refuse(img, why, std::string("cannot be read: ") + std::strerror(EIO));
    if (const char* c = image_container(s0, sizeof s0))
        return Refuse(img, why,
                      std::string("is a ") + c +
                          " container, not a raw disk image: convert it first (qemu-img convert -O raw IN OUT)");
    // A fixed VHD is the raw disk with a footer behind it.
    uint8_t foot[kVhdCookieLen];
    if (src.size >= 2 * kVhdFooter && block_read(src, foot, sizeof foot, src.size - kVhdFooter) == 0 &&
        std::memcmp(foot, kVhdCookie, kVhdCookieLen) == 0)
        src.size -= kVhdFooter;

    const DISK_READER disk{&src, ReadSource, src.size};
    std::vector<PART_FOUND> found;
    FAT_GEOMETRY bare;
    std::string bareWhy;
    // A volume without a table (a floppy, a partition copied out) comes
    // first: mkfs.fat leaves an empty-looking or a self-pointing table in it.
    if (fat_boot_check(s0, src.size, &bare, &bareWhy)) {
        found.push_back(PART_FOUND{0, 0, src.size, false, false, false, ""});
    } else if (part_looks_like_mbr(s0) && part_protective(s0)) {
        std::string gptWhy;
        if (!part_read_gpt(disk, &found, &gptWhy)) return Refuse(img, why, gptWhy);
        if (found.empty()) return Refuse(img, why, "holds a GPT but no basic-data partition");
    } else if (part_looks_like_mbr(s0)) {
        part_read_mbr(s0, disk, &found);
        if (found.empty()) return Refuse(img, why, "holds a partition table but no FAT partition");
        part_letter_order(&found);
    } else if (s0[fatlayout::kBsSig] == fatlayout::kSig0 && s0[fatlayout::kBsSig + 1] == fatlayout::kSig1 &&
               fat_boot_has_jump(s0)) {
        return Refuse(img, why, "volume: " + bareWhy);
    } else {
        return Refuse(img, why, "holds no FAT volume and no partition table");
    }
    // A partition that fails its checks keeps its letter, so that the
    // drives after it keep theirs; a path on it fails to open. Letters end
    // at Z:, as DOS's do.
    char letter = 'C';
    std::string firstWhy;
    for (const PART_FOUND& f : found) {
        if (letter > 'Z') break;
        FAT_VOLUME v;
        uint8_t boot[fatlayout::kBootSize];
        std::string vwhy = f.problem;
        if (vwhy.empty() && block_read(src, boot, sizeof boot, f.off) < 0) vwhy = "the boot sector cannot be read";
        if (vwhy.empty() && !fat_boot_check(boot, f.room, &v.g, &vwhy) && f.fatOnly && !fat_boot_named_fat(boot))
            continue;
        IMAGE_VOLUME info{};
        info.letter = letter++;
        info.partition = f.partition;
        info.offset = f.off;
        if (!vwhy.empty()) {
            std::string name = f.partition ? "partition " + std::to_string(f.partition) : "volume";
            if (firstWhy.empty()) firstWhy.append(name).append(": ").append(vwhy);
            info.type = "-";
            info.bytes = f.room;
            info.problem = vwhy;
            img->info.push_back(info);
            continue;
        }
        v.src = &src;
        v.ops = fat_ops(v.g.type);
        v.off = f.off;
        v.partition = f.partition;
        v.letter = info.letter;
        v.headHints = img->env.headHints;
        img->vols.push_back(std::move(v));
        img->info.push_back(info);
    }
    // Only a disk with no readable FAT drive at all is refused.
    if (img->vols.empty()) return Refuse(img, why, firstWhy.empty() ? "holds a GPT but no FAT partition" : firstWhy);
    for (FAT_VOLUME& v : img->vols) {
        fat_dir_root_label(v, &v.g.label);
        for (IMAGE_VOLUME& info : img->info) {
            if (info.letter != v.letter) continue;
            info.type = v.g.type == 12 ? "FAT12" : v.g.type == 16 ? "FAT16" : "FAT32";
            info.bytes = v.g.bytes;
            // At most 11 characters; a longer one would be cut to fit.
            (void)std::snprintf(info.label, sizeof info.label, "%s", v.g.label.c_str());
        }
    }
    return 0;
}

}  // namespace

int fat_image_open(FAT_IMAGE* img, BLOCK_SOURCE src, const FAT_ENV& env, std::string* why) {
    fat_image_close(img);
    img->src = std::move(src);
    img->env = env;
    if (Probe(img, why) < 0) return -1;
    img->open = true;
    if (img->src.repair && !img->src.refusal.empty())
        fat_image_note(*img, FAT_NOTE::kImageRefused, img->src.path, img->src.refusal);
    return 0;
}

void fat_image_close(FAT_IMAGE* img) {
    if (img->src.fd < 0) return;
    for (size_t i = 0; i < img->files.size(); ++i)
        if (img->files[i].used)
            fat_image_close_file(*img, static_cast<int>(i | static_cast<size_t>(img->files[i].gen) << kHandleGenShift));
    for (FAT_VOLUME& v : img->vols) fat_write_end(*img, v);
    Clear(img);
}

bool fat_image_write_refused(const FAT_IMAGE& img) {
    if (!img.src.refusal.empty()) return true;
    for (const FAT_VOLUME& v : img.vols)
        if (v.writeState == FAT_VOLUME::kRefused) return true;
    return false;
}

FAT_FILE* fat_image_file(FAT_IMAGE& img, int fd) {
    if (fd < 0) return nullptr;
    const size_t slot = static_cast<size_t>(fd) & (kMaxFiles - 1);
    const unsigned gen = static_cast<unsigned>(fd) >> kHandleGenShift;
    if (slot >= img.files.size() || !img.files[slot].used || img.files[slot].gen != gen) return nullptr;
    return &img.files[slot];
}

int fat_image_add_file(FAT_IMAGE& img, FAT_FILE f) {
    size_t i = 0;
    while (i < img.files.size() && img.files[i].used) ++i;
    if (i == kMaxFiles) return -EMFILE;
    if (i == img.files.size()) img.files.emplace_back();
    f.used = true;
    f.gen = static_cast<uint16_t>(++img.opens & kHandleGenMask);
    img.files[i] = std::move(f);
    return static_cast<int>(i | static_cast<size_t>(img.files[i].gen) << kHandleGenShift);
}

int fat_image_close_file(FAT_IMAGE& img, int fd) {
    FAT_FILE* f = fat_image_file(img, fd);
    if (!f) return 0;
    int rc = f->write && f->dirty ? fat_stamp(img, *f) : 0;
    if (f->write && rc == 0) rc = block_commit(img.src);
    *f = FAT_FILE{};
    return rc;
}
