// Test images of FAT volumes, built at test time with the usual Linux tools
// (mkfs.fat, sfdisk, mtools) so that they are real, not our own idea of
// FAT. Dates are pinned (SOURCE_DATE_EPOCH, mkfs.fat --invariant): the
// same calls give the same bytes on every run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace fatimg {

using zwtest::Bytes;

// Runs a shell command line with the tools' environment, standard input
// from /dev/null; its exit status, and its standard output in *out.
int Sh(const std::string& cmd, std::string* out = nullptr);
// A word quoted for the shell.
std::string Q(const std::string& word);

// A bare volume (no partition table) of kib KiB, made by mkfs.fat -C.
// fatBits 12, 16 or 32; extra: more mkfs.fat options ("-S 4096", "--mbr=y").
bool MakeVolume(const std::string& path, int fatBits, unsigned kib, const std::string& label = "",
                const std::string& extra = "");

// One volume of an image: where mtools reaches it ("image@@offset").
struct Vol {
    std::string image;
    uint64_t offset = 0;
    std::string Where() const;
};

// A partition of MakeDisk's disk.
struct Part {
    int number;       // 1-4 primary, 5... logical
    uint64_t offset;  // bytes
    uint64_t bytes;   // the volume's size
    int fatBits;
    const char* label;
    char letter;  // the letter DOS gives it
};
// A 68 MiB MBR disk: primary 1 FAT16, primary 2 extended with logicals 5
// (FAT16) and 6 (FAT12), primary 3 FAT32 and active. Each volume formatted
// with mkfs.fat --offset. Empty on failure.
std::vector<Part> MakeDisk(const std::string& path);

// A 64 MiB GPT disk made by sgdisk: 1 basic data FAT16 (C:), 2 Linux
// holding FAT16 (no letter), 3 basic data left blank (no letter), 4 basic
// data FAT16 (D:). Only the lettered ones are returned; empty on failure.
std::vector<Part> MakeGptDisk(const std::string& path);
// Sets the CRC32s of both GPT headers of a 512-byte-sector disk (and of
// their partition arrays, when they are of sane size) to match what they
// hold now: for crafting a GPT that passes its checksums and nothing else.
void ResealGpt(const std::string& path);

// mtools on a volume; DOS paths are "::/A/B". Each is true on success.
bool Mmd(const Vol& v, const std::string& dosPath);  // parents as needed; an existing one is fine
bool Mcopy(const Vol& v, const std::string& hostFile, const std::string& dosPath);
bool Put(const Vol& v, const std::string& dosPath, const Bytes& bytes);            // parents made
bool Mattrib(const Vol& v, const std::string& flags, const std::string& dosPath);  // "+r +h"
bool Mdel(const Vol& v, const std::string& dosPath);
bool Get(const Vol& v, const std::string& dosPath, Bytes* bytes);
// "mdir -a" of a directory.
std::string Mdir(const Vol& v, const std::string& dosPath);

// The sha256 of a file, in hex: that an image is byte-identical afterwards.
std::string Sha256(const std::string& path);
// Raw bytes of a file, for crafting damage.
Bytes ReadAt(const std::string& path, uint64_t offset, size_t len);
void Patch(const std::string& path, uint64_t offset, const Bytes& bytes);
// Inverts every bit of the byte at offset: a change whatever the byte held
// (a checksum of random GUIDs may hold any value).
void Flip(const std::string& path, uint64_t offset);

}  // namespace fatimg
