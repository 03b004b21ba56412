// Directory entry parsing: the 32-byte 8.3 entries of a FAT directory and
// the long-name entries before them, read from their bytes alone. Pure:
// no volume, no image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file or directory as a listing shows it.
struct FAT_ITEM {
    std::string name;  // "BASE.EXT", bad bytes shown as "?"
    uint8_t attr = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
    uint64_t entry = 0;           // absolute byte offset of the 8.3 entry in the image
    uint8_t lfnSlots = 0;         // valid long-name entries just before it (to be removed with it)
    std::vector<uint64_t> lfnAt;  // their absolute offsets, in the directory's order (0x4N first)
    std::string longKey;          // the long name, ASCII letters upper case ("" when none)
    std::string longName;         // the long name in UTF-8, U+FFFD for a lone surrogate ("" when none)
    uint8_t lowerCase = 0;        // the NT case byte's kNtLowerBase and kNtLowerExt
};

// A long name's entries met so far in a walk of a directory; a zeroed one
// starts the walk.
struct LFN_STATE {
    int expect = 0;   // the next ordinal expected; -1 after a broken sequence
    uint8_t sum = 0;  // the checksum they all carry
    uint8_t slots = 0;
    std::vector<uint64_t> at;
    std::vector<uint16_t> chars;
};

// The checksum a long name's entries carry of the 8.3 name they belong to.
uint8_t dirent_lfn_sum(const uint8_t* name11);
// Whether an attribute byte marks a long-name entry.
bool dirent_is_lfn(uint8_t attr);
// Whether an entry is a deleted one.
bool dirent_is_free(const uint8_t* e);
// Whether an entry is "." or "..".
bool dirent_is_dot(const uint8_t* e);
// The first cluster an entry names (its high word only on FAT32).
uint32_t dirent_cluster(const uint8_t* e, int type);
// Sets the first cluster an entry names (its high word only on FAT32).
void dirent_set_cluster(uint8_t* e, int type, uint32_t cluster);
// The file size an entry gives.
uint32_t dirent_size(const uint8_t* e);
// The 11 name bytes of an entry as the drive shows them: a leading 0x05
// as the 0xE5 it stands for, each byte no path can hold as "?", and a
// blank name's first byte as "?".
void dirent_shown_name11(const uint8_t* e, char* out);
// The 8.3 name of an entry, its bad bytes shown as "?"; "." and ".." for
// the entries that lead to the directory itself and its parent.
std::string dirent_name(const uint8_t* e);
// The next entry of a walk (not the end mark), lying at absolute offset at
// of a volume of the given FAT type: true with *out set when it is a file
// or directory a listing shows, its valid long name with it; false for a
// deleted entry, a long-name entry, the label, ".", "..". Keeps *s.
bool dirent_parse(LFN_STATE* s, const uint8_t* e, uint64_t at, int type, FAT_ITEM* out);
// Whether an entry is the volume label, with the label (0x05 read as 0xE5,
// trailing blanks removed) in *label.
bool dirent_label(const uint8_t* e, std::string* label);
// The 11 bytes of a valid upper-case 8.3 name; false for any other name.
bool dirent_name11(const std::string& name, uint8_t* out);
// The 11 bytes of a new name for an entry whose stored name is old11. A
// "?" of the new name stands where the old name shows one, for the bad
// byte stored there, which stays; every other byte is as dirent_name11
// makes it. false for any other name.
bool dirent_new_name11(const std::string& name, const uint8_t* old11, uint8_t* out);
