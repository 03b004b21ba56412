// Disk images and devices: the FAT volumes on a raw disk image, a bare
// volume (a floppy image, a partition copied with dd) or a block device,
// put under the DOS services as lettered drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One FAT volume of the image, with the letter DOS would give it.
struct IMAGE_VOLUME {
    char letter;       // 'C', 'D', ...
    const char* type;  // "FAT12", "FAT16" or "FAT32"
    uint64_t bytes;    // the volume's size
    char label[12];    // its label, trailing blanks removed; "" when it has none
    int partition;     // 0 for a bare volume; 1-4 a primary, 5... a logical drive, in chain order
    uint64_t offset;   // where the volume starts in the image, in bytes
};

// Opens the image read-only (or for reading and writing, for a repair),
// finds its FAT volumes and mounts them as the drive under the DOS services.
// For a repair the image is locked against other writers; when it cannot
// be opened for writing or is in another's use, it is mounted all the same
// and no change reaches it (said on stderr, once). Each volume is checked
// before its first change (marked as not cleanly shut down, FAT copies
// that differ, FATs not mirrored, a damaged chain of the file to change):
// one that fails is not changed, said once naming its drive.
// 0 when mounted; -1 when refused, with a one-line reason in *why (an image
// with no FAT volume and no partition table, a virtual machine container,
// a boot sector that fails the checks).
int image_mount(const char* path, bool write, std::string* why);
// Whether the repair was refused for the image or for one of its drives.
bool image_write_refused();
// The volumes of the mounted image, in the order of their letters.
const std::vector<IMAGE_VOLUME>& image_volumes();
// Ends the run's use of the image: what is pending is written, the volumes
// written to are marked as cleanly shut down again, the image closed.
void image_unmount();
// Whether these first bytes of a file (512 or more) hold a FAT boot sector
// or a partition table: a file a user may have meant to scan inside.
bool image_holds_volume(const uint8_t* head, size_t len);
// The virtual machine container these first bytes of a file (512 or more)
// begin, as users know its format ("qcow2", "VMDK", "VDI", "dynamic VHD",
// "VHDX"); nullptr for none. image_mount refuses what this names.
const char* image_container(const uint8_t* head, size_t len);
