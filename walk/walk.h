// The directory walk and the file-kind probe.
#pragma once

#include <cstdint>

// Walks the scan mask: its directory and every directory below it.
void FCount(char* FileMask);
// One level: the files that match the mask, then each subdirectory.
void FileCnt(char* FileMask);
// 3: a PE image; 1: an MZ file that is not PE; -1: cannot be opened, or no
// complete MZ header.
int16_t GetFileType(const char* FileName);
