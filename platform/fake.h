// The FAT file's way to test/fake.h, until that file moves to its own room.
#pragma once

#include "platform/test/fake.h"
