// The FAT file's way to backend/backend.h, until that file moves to its own room.
#pragma once

#include "platform/backend/backend.h"
