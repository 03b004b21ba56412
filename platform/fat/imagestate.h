// The records of a FAT image: its volumes, its open files, what its
// caller gives it and what it tells its caller. The image (image.h) and
// its writer (writer.h) both work on them; the writer never calls into
// the image, and the image calls the writer to stamp and to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/disk/blocksource.h"
#include "platform/fat/layout.h"
#include "platform/fat/volume.h"

// One FAT volume of the image, with the letter DOS would give it; or a
// partition that keeps its letter but cannot be read (problem says why).
struct IMAGE_VOLUME {
    char letter;          // 'C', 'D', ...
    const char* type;     // "FAT12", "FAT16" or "FAT32"; "-" for a drive that cannot be read
    uint64_t bytes;       // the volume's size (the partition's, for a drive that cannot be read)
    char label[12];       // its label, trailing blanks removed; "" when it has none
    int partition;        // 0 for a bare volume; MBR: 1-4 a primary, 5... a logical drive, in chain
                          // order; GPT: the entry's number in the table, from 1
    uint64_t offset;      // where the volume starts in the image, in bytes
    std::string problem;  // why the drive cannot be read (its boot sector fails the checks); "" when it can
};

// What the image tells its caller.
struct FAT_NOTE {
    enum Kind : uint8_t {
        kImageRefused,  // no change reaches the image (who: its path)
        kDriveRefused,  // no change reaches the drive (who: "C:")
        kStaysMarked,   // the volume stays marked as not cleanly shut down (why: the error)
        kNoFsInfo,      // no valid FSInfo sector: its free cluster count was left alone
    } kind;
    std::string who;  // the drive ("C:") or the image's path
    std::string why;  // the reason, as the user reads it
};

// What the caller gives the image: the moment a write stamps (a DOS date
// and time), the report of its notes, and what the read-ahead guesses from
// a file's head once it holds it. Any may be null (no guesses: only the
// listings' own hints are read ahead).
struct FAT_ENV {
    void (*now)(void* ctx, uint16_t* date, uint16_t* time) = nullptr;
    void (*report)(void* ctx, const FAT_NOTE& note) = nullptr;
    void* ctx = nullptr;
    FAT_HEAD_HINTS headHints = nullptr;
};

// A file open on a volume of the image.
struct FAT_FILE {
    bool used = false;
    uint16_t gen = 0;  // the handle's generation: a handle of an earlier use of the slot is stale
    size_t vol = 0;
    uint32_t size = 0;
    uint64_t entry = 0;  // absolute byte offset of its 8.3 entry: with vol, its identity
    std::vector<FAT_RUN> runs;
    // Open for writing: the entry as opened (name, first cluster), and
    // whether data was written since the entry was last stamped.
    bool write = false;
    bool dirty = false;
    // Made by create_temp: writes past its end and longer lengths grow it.
    // Any other file keeps its length or is cut: a repair never makes one
    // longer.
    bool grows = false;
    uint8_t name11[fatlayout::kNameLen] = {};
    uint32_t first = 0;
};

struct FAT_IMAGE {
    FAT_IMAGE() = default;
    FAT_IMAGE(const FAT_IMAGE&) = delete;  // its volumes point at its source
    FAT_IMAGE& operator=(const FAT_IMAGE&) = delete;

    BLOCK_SOURCE src;
    FAT_ENV env;
    bool open = false;
    unsigned gen = 1;                // bumped by each close: directories of an earlier mount are stale
    unsigned dirEpoch = 1;           // bumped by every change to a directory: listings read before it are read again
    unsigned opens = 0;              // files opened, over every mount: each handle's generation
    std::vector<FAT_VOLUME> vols;    // in the order of their letters
    std::vector<IMAGE_VOLUME> info;  // every lettered drive, readable or not
    std::vector<FAT_FILE> files;
};

// Sends a note to the image's report.
inline void fat_image_note(const FAT_IMAGE& img, FAT_NOTE::Kind kind, std::string who, std::string why) {
    if (img.env.report) img.env.report(img.env.ctx, FAT_NOTE{kind, std::move(who), std::move(why)});
}
