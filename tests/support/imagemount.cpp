#include "tests/support/imagemount.h"

#include <cstdio>

#include "platform/backend/backend.h"
#include "platform/disk/blocksource.h"
#include "platform/dosclock.h"
#include "platform/fat/fatbackend.h"

namespace {

FAT_IMAGE g_image;

void SayNote(void*, const FAT_NOTE& n) {
    const char* sep = n.who.size() == 2 && n.who[1] == ':' ? "" : ":";
    switch (n.kind) {
    case FAT_NOTE::kImageRefused:
    case FAT_NOTE::kDriveRefused:
        std::fprintf(stderr, "zapworm: %s%s not changed: %s\n", n.who.c_str(), sep, n.why.c_str());
        break;
    case FAT_NOTE::kStaysMarked:
        std::fprintf(stderr, "zapworm: %s the volume stays marked as not cleanly shut down: %s\n", n.who.c_str(),
                     n.why.c_str());
        break;
    case FAT_NOTE::kNoFsInfo:
        std::fprintf(stderr, "zapworm: %s no valid FSInfo sector: its free cluster count was left alone\n",
                     n.who.c_str());
        break;
    }
}

void Now(void*, uint16_t* date, uint16_t* time) { dosclock_now(date, time); }

}  // namespace

int image_mount(const char* path, bool write, std::string* why) {
    image_unmount();
    BLOCK_SOURCE src;
    if (block_open(&src, path, write, why) != 0) return -1;
    FAT_ENV env;
    env.now = Now;
    env.report = SayNote;
    if (fat_image_open(&g_image, std::move(src), env, why) != 0) return -1;
    fat_backend_use(&g_image);
    drive_mount(&kFatBackend);
    return 0;
}

void image_unmount() {
    if (!g_image.open) return;
    drive_mount(&kHostBackend);
    fat_backend_use(nullptr);
    fat_image_close(&g_image);
}

const std::vector<IMAGE_VOLUME>& image_volumes() { return g_image.info; }

bool image_write_refused() { return fat_image_write_refused(g_image); }

FAT_IMAGE& image_mounted() { return g_image; }
