// What the first bytes of a file say it is: a virtual machine container,
// a FAT volume or a partition table. Pure over the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>

// The virtual machine container these first bytes of a file (512 or more)
// begin, as users know its format ("qcow2", "VMDK", "VDI", "dynamic VHD",
// "VHDX"); nullptr for none. A mount refuses what this names.
const char* image_container(const uint8_t* s, size_t len);
// Whether these first bytes of a file (512 or more) hold a FAT boot sector
// or a partition table: a file a user may have meant to scan inside.
bool image_holds_volume(const uint8_t* head, size_t len);
