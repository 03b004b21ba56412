// The invariants every scan of a disk image must keep, whatever its bytes:
// the checker shared by the image fuzz target and its replay test, and the
// seed images built with the FAT writer.
//
// An input is the whole image. It is mounted read-only from a memory file;
// when the drive takes it, each of its volumes is scanned as the user would
// ("C:\"), then the image is unmounted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/imagemount.h"

namespace zwtest {

// What one input gave when the invariants held.
struct ImageScan {
    bool mounted = false;
    std::string refusal;  // the drive's reason, when refused
    std::vector<IMAGE_VOLUME> volumes;
    std::vector<std::string> verdicts;  // "C:\WINDOWS\NOTEPAD.EXE: W95.MTX", in the order found
    long scanned = 0;                   // files scanned, all volumes together
    std::string screen;                 // every volume's run, one after another
};

// Mounts the image, scans every volume without repair, unmounts, and checks
// that nothing crashed or hung (the sanitizers and the fuzzer see to that),
// that the image's bytes are as they were, that every volume lies inside
// the image, that a refusal gives a one-line reason, that a drive that
// cannot be read has a one-line reason and fails to open (and that one
// drive at least can be read), and that each run's status, verdicts and
// report agree and say nothing was changed.
// False with the broken rule in *why (when why is not null).
bool CheckImageInput(const uint8_t* data, size_t size, std::string* why, ImageScan* seen = nullptr);

struct ImageSeed {
    std::string name;  // what it shows, usable as a file name
    std::vector<uint8_t> image;
    std::vector<std::string> verdicts;  // what the scan of the intact image must find, in walk order
    bool seedTree = false;              // holds the seed tree (labelled WIN98), as WriteImageSeedTree writes it
};
// Small FAT12 and FAT16 images, bare, on an MBR disk and on a GPT disk, holding a clean
// program and library, an infected host, a backdoor, a dropper, a patched
// WSOCK32.DLL under WINDOWS\SYSTEM, long-named and hidden files and a
// deleted entry; then one host alone, a cross-linked volume and a tree of
// shared directories.
std::vector<ImageSeed> ImageSeeds();

// A bare FAT12 volume of levels directories, each inside the one before
// and named in it by two entries, "A" and "B", that share its first
// cluster; bottom is the file V in the deepest. A walk that follows both names at
// every level meets bottom 2^levels times.
std::vector<uint8_t> SharedDirectories(int levels, const std::vector<uint8_t>& bottom);
// A bare FAT16 volume holding HOST.EXE (host) and OTHER.BIN, cross-linked:
// OTHER.BIN's chain runs on into HOST.EXE's second cluster.
std::vector<uint8_t> CrossLinked(const std::vector<uint8_t>& host);

// The seed tree written on the host instead, for the same scan on the host
// drive (long names as the host names, the 8.3 names then its aliases).
void WriteImageSeedTree(const std::string& dir);

}  // namespace zwtest
