#include "platform/media/holds.h"

#include "platform/disk/partition.h"
#include "platform/disk/sniff.h"
#include "platform/fat/boot.h"

bool image_holds_volume(const uint8_t* head, size_t len) {
    if (len < 512) return false;
    return fat_boot_cheap(head, nullptr) || part_looks_like_mbr(head);
}

bool image_holds_disk(const uint8_t* head, size_t len) {
    return image_holds_volume(head, len) || image_container(head, len) != nullptr;
}
