#include "driver/imagedrive.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "detect/layout.h"
#include "pefile/pefile.h"
#include "platform/backend/backend.h"
#include "platform/disk/blocksource.h"
#include "platform/dos.h"
#include "platform/dosclock.h"
#include "platform/fat/fatbackend.h"
#include "platform/term/conformat.h"

namespace {

// What the FAT image tells the user, as it happens. who: "C:", or the
// image's path (a reason for all of its drives).
void SayNote(void*, const FAT_NOTE& n) {
    const char* sep = n.who.size() == 2 && n.who[1] == ':' ? "" : ":";
    // The path and the reason as the terminal gets them: control bytes as '?'.
    const std::string who = conformat::Printable(n.who.c_str()), why = conformat::Printable(n.why.c_str());
    switch (n.kind) {
    case FAT_NOTE::kImageRefused:
    case FAT_NOTE::kDriveRefused:
        std::fprintf(stderr, "zapworm: %s%s not changed: %s\n", who.c_str(), sep, why.c_str());
        break;
    case FAT_NOTE::kStaysMarked:
        std::fprintf(stderr, "zapworm: %s the volume stays marked as not cleanly shut down: %s\n", who.c_str(),
                     why.c_str());
        break;
    case FAT_NOTE::kNoFsInfo:
        std::fprintf(stderr, "zapworm: %s no valid FSInfo sector: its free cluster count was left alone\n",
                     who.c_str());
        break;
    }
}

// The dates the FAT image writes: SOURCE_DATE_EPOCH's, else the host's.
void Now(void*, uint16_t* date, uint16_t* time) { dosclock_now(date, time); }

// The scan's windows as the drive's handles read them, in whole lines of
// 64 bytes: the entry window from the entry point; the tail window from a
// line-rounded distance before the end through the last line its read may
// end in.
constexpr uint64_t kHandleLine = 64;
constexpr uint64_t RoundToLine(uint64_t n) { return (n + kHandleLine - 1) / kHandleLine * kHandleLine; }
constexpr size_t kEntryAhead = RoundToLine(mtx::kEntryWindow);
constexpr uint64_t kTailAheadFromEnd = RoundToLine(mtx::kTailFromEnd);
constexpr size_t kTailAhead = RoundToLine(kTailAheadFromEnd - mtx::kTailFromEnd + mtx::kTailWindow + kHandleLine - 1);

// Where a PE program's entry point sits in its headers: after the
// signature, the file header and the optional header's fields before it.
constexpr size_t kPeSignature = 4;
constexpr uint64_t kOptionalAt = kPeSignature + sizeof(PE_HEADER);
constexpr uint64_t kEntryFieldAt = kOptionalAt + offsetof(PE_OPTIONAL_HEADER, AddressOfEntryPoint);
constexpr uint32_t kWritable = 0x80000000u;

}  // namespace

void ImageHeadHints(const uint8_t* head, size_t len, uint64_t size, FAT_WANT want, void* sink) {
    DOS_HEADER mz;
    if (len < sizeof mz) return;
    std::memcpy(&mz, head, sizeof mz);
    if (mz.magic != 0x5A4D) return;
    const uint64_t pe = static_cast<uint32_t>(mz.lfa_new);
    uint32_t entry;
    if (pe + kEntryFieldAt + sizeof entry > len || std::memcmp(head + pe, "PE\0\0", kPeSignature) != 0) return;
    PE_HEADER file;
    std::memcpy(&file, head + pe + kPeSignature, sizeof file);
    std::memcpy(&entry, head + pe + kEntryFieldAt, sizeof entry);
    const uint64_t table = pe + kOptionalAt + file.SizeOfOptionalHeader;
    const uint32_t sections = file.NumberOfSections;
    bool writableLast = false;
    for (uint32_t k = 0; k < sections && table + (k + 1) * uint64_t{sizeof(SECTION_HEADER)} <= len; ++k) {
        SECTION_HEADER sec;
        std::memcpy(&sec, head + table + k * uint64_t{sizeof sec}, sizeof sec);
        const uint32_t span = std::max(sec.misc.VirtualSize, sec.SizeOfRawData);
        const uint32_t into = entry - sec.VirtualAddress;
        if (entry >= sec.VirtualAddress && into < span && sec.PointerToRawData + uint64_t{into} < size)
            want(sink, sec.PointerToRawData + uint64_t{into}, kEntryAhead);
        if (k + 1 == sections) writableLast = (sec.Characterstics & kWritable) != 0;
    }
    if (writableLast && size > kTailAheadFromEnd) want(sink, size - kTailAheadFromEnd, kTailAhead);
}

int MountImage(FAT_IMAGE* img, DRIVE_PTR* drive, const char* path, bool write, int direct,
               std::vector<IMAGE_EXTENT> map, size_t readAhead, std::string* why, const IMAGE_GUARD& guard) {
    BLOCK_SOURCE src;
    int rc = write && guard.dryRun ? block_open_held(&src, path, guard.checkWrite, why, guard.pin)
                                   : block_open(&src, path, write, why, guard.pin);
    if (rc != 0) {
        if (direct >= 0) close(direct);
        return -1;
    }
    // The undo file is made, and its header flushed, before the FAT layer
    // sees the disk: a failure there leaves the disk as it was.
    if (write && guard.undo) {
        std::string reason;
        if (undo_begin(&src.undo, guard.undo, src.fd, src.size, guard.image, &reason) != 0) {
            block_close(&src);
            if (direct >= 0) close(direct);
            *why = std::string(guard.undo) + ": the undo file cannot be written: " + reason;
            return -2;
        }
    }
    if (direct >= 0) block_split(&src, direct, std::move(map));
    block_read_ahead(&src, readAhead);
    FAT_ENV env;
    env.now = Now;
    env.report = SayNote;
    env.headHints = ImageHeadHints;
    if (fat_image_open(img, std::move(src), env, why) != 0) return -1;
    *drive = drive_mount(fat_backend(img));
    return 0;
}

void UnmountImage(FAT_IMAGE* img, DRIVE_PTR* drive) {
    if (!img->open) return;
    dos_use_host();
    drive->reset();
    fat_image_close(img);
}
