// The FAT file's way to test/hooks.h, until that file moves to its own room.
#pragma once

#include "platform/test/hooks.h"
