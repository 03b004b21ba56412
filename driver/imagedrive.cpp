#include "driver/imagedrive.h"

#include <unistd.h>

#include <cstdio>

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

}  // namespace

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
