/*
 * Keeps one static FAT_IMAGE behind plain functions: mounting first unmounts what was there, and
 * the volume list and the image come back as references into it.
 */
#include "tests/support/imagemount.h"

#include "driver/imagedrive.h"

namespace {

FAT_IMAGE g_image;

}  // namespace

int image_mount(const char* path, bool write, std::string* why) {
    image_unmount();
    return MountImage(&g_image, path, write, -1, {}, kReadAheadDefault, why);
}

void image_unmount() { UnmountImage(&g_image); }

const std::vector<IMAGE_VOLUME>& image_volumes() { return g_image.info; }

bool image_write_refused() { return fat_image_write_refused(g_image); }

FAT_IMAGE& image_mounted() { return g_image; }
