// The invariants every scan of one file must keep, whatever its bytes: the
// checker shared by the fuzz target and the replay test, and the seed inputs
// built with the fixture builder.
//
// An input is one byte that chooses the file's name and attributes, then the
// file's bytes. Bits 0-2 pick the name from FuzzNames() (modulo its size),
// bit 3 makes the file read-only, bit 4 hidden and system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Mounts a fresh in-memory drive holding the input's file, scans it once
// without and once with repair, and checks what was left and what was said.
// False with the broken rule in *why (when why is not null).
bool CheckOneInput(const uint8_t* data, size_t size, std::string* why);

// What the repair pass did, as the checker classified it.
enum FuzzEnd { END_UNCHANGED, END_DELETED, END_RENAMED, END_REPAIRED };
struct FuzzOutcome {
    std::string verdict;  // the virus form the scan named, "" for none
    FuzzEnd end = END_UNCHANGED;
};
// The same, also telling what was seen when the invariants held.
bool CheckOneInput(const uint8_t* data, size_t size, std::string* why, FuzzOutcome* seen);

namespace zwtest {

// The host paths an input's first byte chooses from (all upper case, so
// that each is its own DOS name).
const std::vector<std::string>& FuzzNames();

// The name-choosing byte for a name index and attributes.
constexpr uint8_t kFuzzReadOnly = 0x08;
constexpr uint8_t kFuzzHidden = 0x10;

struct FuzzSeed {
    std::string name;            // what it shows, usable as a file name
    std::vector<uint8_t> input;  // the name-choosing byte, then the file
};
// The rule for a file repaired in place (before -> after): cut 50 bytes past
// a decryptor the repair reaches, the jump patch over it, one SizeOfRawData
// shrunk by the bytes cut, nothing else changed. False with the rule broken.
bool CheckRepairedFile(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, std::string* rule);

// One seed per form of the virus and per edge of each window.
std::vector<FuzzSeed> FuzzSeeds();

}  // namespace zwtest
