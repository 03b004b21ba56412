// The FAT image as the drive's backend: kFatBackend (backend.h) serves
// the image given here, by its volumes' letters.
#pragma once

#include "platform/fat/image.h"

// Puts an open image behind kFatBackend; nullptr takes it away (before the
// image closes). Directories and handles of any other image, or of an
// earlier open of this one, are refused as stale.
void fat_backend_use(FAT_IMAGE* img);
