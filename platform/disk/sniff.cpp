#include "platform/disk/sniff.h"

#include <cstring>

#include "platform/disk/bytes.h"

namespace {

constexpr size_t kVdiSigAt = 0x40;
constexpr uint32_t kVdiSig = 0xBEDA107F;

}  // namespace

// Each test checks len first, so a short buffer fails to match rather than being overread.
const char* image_container(const uint8_t* s, size_t len) {
    if (len >= 4 && std::memcmp(s, "QFI\xfb", 4) == 0) return "qcow2";
    if (len >= 4 && std::memcmp(s, "KDMV", 4) == 0) return "VMDK";
    if (len >= 21 && std::memcmp(s, "# Disk DescriptorFile", 21) == 0) return "VMDK";
    if (len >= 4 && std::memcmp(s, "<<< ", 4) == 0) return "VDI";
    if (len >= kVdiSigAt + 4 && diskbytes::Le32(s + kVdiSigAt) == kVdiSig) return "VDI";
    // Only a VHD with this mark at its start matches; a fixed one carries it in a footer.
    if (len >= 8 && std::memcmp(s, "conectix", 8) == 0) return "dynamic VHD";
    if (len >= 8 && std::memcmp(s, "vhdxfile", 8) == 0) return "VHDX";
    return nullptr;
}
