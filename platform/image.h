// Where the drive and the containers find what they need of the disk
// layer: the ranges of a split read, and the sniffing of a file's first
// bytes. The FAT image itself is platform/fat/image.h.
#pragma once

#include "platform/disk/directread.h"
#include "platform/disk/sniff.h"
