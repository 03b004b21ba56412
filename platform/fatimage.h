// Test controls of the FAT drive over a disk image (fatimage.cpp). The
// drive itself is reached through image.h and backend.h.
#pragma once

#include <cstdint>

// Called with the byte range of every read of the image, before it is made:
// a test checks that a hostile volume never sends a read outside itself.
using FatReadHook = void (*)(uint64_t offset, uint64_t length);
void fat_set_read_hook(FatReadHook hook);
