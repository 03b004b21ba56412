// What the first bytes of a file say of its format: a virtual machine
// container, which no layer here reads as a disk. Pure over the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>

// The virtual machine container these first bytes of a file (512 or more)
// begin, as users know its format ("qcow2", "VMDK", "VDI", "dynamic VHD",
// "VHDX"); nullptr for none. A mount refuses what this names.
const char* image_container(const uint8_t* s, size_t len);
