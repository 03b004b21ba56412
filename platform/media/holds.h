// What a file holds, by its first bytes: a FAT volume or a partition table
// (a disk image the FAT layer reads), or a virtual machine container. It
// sits above both the block layers and the FAT layer, whose checks it
// uses. Pure over the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether these first bytes of a file (512 or more) hold a FAT boot sector
// or a partition table: a file a user may have meant to scan inside.
bool image_holds_volume(const uint8_t* head, size_t len);
// Whether these first bytes of a file (512 or more) begin a disk image: a
// FAT boot sector, a partition table or a virtual machine container. The
// one test of both the scan's look at a file and the walk of a folder of
// disks.
bool image_holds_disk(const uint8_t* head, size_t len);
