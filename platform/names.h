// The FAT file's way to dos/names.h, until that file moves to its own room.
#pragma once

#include "platform/dos/names.h"
