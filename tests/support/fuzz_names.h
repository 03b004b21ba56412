// The rules every name function must keep, whatever its input: each copy
// stays within the buffer it was given, and what is formed is as long as
// its buffer allows. Shared by the names fuzz target and its replay test.
//
// An input is a handful of strings separated by NUL bytes: the first is a
// path, the others parts to join and the names of one directory; the first
// 32 bytes also stand for a FAT directory entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs every name function on the input, on a fresh in-memory drive for
// the services that look a path up. False with the broken rule in *why.
bool CheckNamesInput(const uint8_t* data, size_t size, std::string* why);

namespace zwtest {

struct NamesSeed {
    std::string name;  // what it shows, usable as a file name
    std::vector<uint8_t> input;
};
// Inputs at the edges: paths of 75 to 80 characters, an empty extension at
// the end of the longest path, dots in directory names, parts that do not
// fit their buffers, names that are their own aliases and names that need one.
std::vector<NamesSeed> NamesSeeds();

}  // namespace zwtest
