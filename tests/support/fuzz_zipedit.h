// The invariants every open and write of the ZIP rewriter must keep,
// whatever the archive's bytes: the checker shared by the rewriter's fuzz
// target and its replay test.
//
// An input is one archive. When it opens, it is written again kept whole,
// with its first member dropped, replaced and renamed, each into memory;
// each result must open again with the members it should have, its stub
// where it was, and written again whole must give itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zwtest {

// False with the broken rule in *why (when why is not null).
bool CheckZipEditInput(const uint8_t* data, size_t size, std::string* why);

}  // namespace zwtest
