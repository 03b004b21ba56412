// The checks of a whole volume before its first change: its marks, its
// FAT copies, and one pass over the FAT and its directories for clusters
// that belong to two chains.
#pragma once

#include <string>

#include "platform/fat/volume.h"

// What tells the user to run a checker first; ends several reasons.
extern const char* const kFatCheckFirst;

// What stands against changing the volume, as the reason a refusal gives;
// "" when nothing does. Reads the volume, changes nothing.
std::string fat_why_not_write(FAT_VOLUME& v);
