// The FAT image as the drive's backend: the volumes of one open image, by
// their letters.
#pragma once

#include "platform/backend/backend.h"
#include "platform/fat/image.h"

// The backend over img, which stays open while the backend is used.
// Directories and handles of any other image, or of an earlier open of
// this one, are refused as stale.
BACKEND fat_backend(FAT_IMAGE* img);
