// Disk images and devices: the FAT volumes on a raw disk image, a bare
// volume (a floppy image, a partition copied with dd) or a block device,
// put under the DOS services as lettered drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One FAT volume of the image, with the letter DOS would give it; or a
// partition that keeps its letter but cannot be read (problem says why).
struct IMAGE_VOLUME {
    char letter;       // 'C', 'D', ...
    const char* type;  // "FAT12", "FAT16" or "FAT32"; "-" for a drive that cannot be read
    uint64_t bytes;    // the volume's size (the partition's, for a drive that cannot be read)
    char label[12];    // its label, trailing blanks removed; "" when it has none
    int partition;     // 0 for a bare volume; MBR: 1-4 a primary, 5... a logical drive, in chain
                       // order; GPT: the entry's number in the table, from 1
    uint64_t offset;   // where the volume starts in the image, in bytes
    std::string problem;  // why the drive cannot be read (its boot sector fails the checks); "" when it can
};

// Opens the image read-only (or for reading and writing, for a repair),
// finds its FAT volumes and mounts them as the drive under the DOS services.
// For a repair the image is locked against other writers; when it cannot
// be opened for writing or is in another's use, it is mounted all the same
// and no change reaches it (said on stderr, once). Each volume is checked
// before its first change (marked as not cleanly shut down, FAT copies
// that differ, FATs not mirrored, files cross-linked, a directory's chain
// damaged, a damaged chain of the file to change): one that fails is not
// changed, said once naming its drive.
// A partition whose boot sector fails the checks keeps its letter: a path
// on it fails to open. A GPT disk gives letters to its basic-data
// partitions that hold FAT, in table order.
// 0 when mounted; -1 when refused, with a one-line reason in *why (an image
// with no readable FAT drive at all, a virtual machine container, a GPT
// whose headers or partition arrays fail their checks).
int image_mount(const char* path, bool write, std::string* why);

// A range of the disk the image drive may read without the file it mounts:
// from another descriptor at host, or as zeros.
struct IMAGE_EXTENT {
    uint64_t start;   // where it begins on the disk, in bytes
    uint64_t length;  // bytes
    uint64_t host;    // where the same bytes lie in the direct file (unused for zeros)
    bool zero;        // reads as zeros
};
// Reads for the next image_mount: the disk's bytes in these ranges come
// from fd (which the mount takes, and closes at its end; -1 for none) or
// are zeros; everything else, and any direct read that fails or comes up
// short, from the mounted file. A list that is unsorted, overlaps or holds
// more than kImageMaxExtents ranges is not used. Ignored by a mount for
// writing: what a repair writes must be what the next read sees.
constexpr size_t kImageMaxExtents = 1000000;
void image_set_direct_reads(int fd, std::vector<IMAGE_EXTENT> extents);
// How many pieces of the reads of the mounted image were served by the
// direct file, as zeros, and by the mounted file, since the mount.
struct IMAGE_READ_COUNTS {
    uint64_t direct;
    uint64_t zeros;
    uint64_t fallback;
};
#ifdef ZW_TEST_HOOKS
IMAGE_READ_COUNTS image_read_counts();  // the test build only
#endif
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
