#include "tests/support/imagemount.h"

#include "driver/imagedrive.h"

namespace {

// The image mounted and the drive over it (released before the image).
FAT_IMAGE g_image;
DRIVE_PTR g_imageDrive;

}  // namespace

int image_mount(const char* path, bool write, std::string* why) {
    image_unmount();
    return MountImage(&g_image, &g_imageDrive, path, write, -1, {}, kReadAheadDefault, why);
}

void image_unmount() { UnmountImage(&g_image, &g_imageDrive); }

const std::vector<IMAGE_VOLUME>& image_volumes() { return g_image.info; }

bool image_write_refused() { return fat_image_write_refused(g_image); }

FAT_IMAGE& image_mounted() { return g_image; }
