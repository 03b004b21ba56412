// The virus's layout, named once: where in a file the detectors look, and
// what the repair reads there and writes back. Offsets within the tail
// window count from the decryptor's start (its start position).
#pragma once

#include <cstdint>

namespace mtx {

// The components' code is searched in this much of the file at the entry point.
constexpr int32_t kEntryWindow = 2500;
// A patched library carries its tag in its last bytes.
constexpr int32_t kLibraryTail = 1024;
// The tail window: 1024 bytes that begin 9800 bytes before the end of the file.
constexpr int32_t kTailFromEnd = 9800;
constexpr int32_t kTailWindow = 1024;
// Start positions of the decryptor in the tail window: the host test takes
// any up to 985, the repair only those up to 947.
constexpr int kHostLastStart = 985;
constexpr int kRepairLastStart = 947;

// The decryptor pattern: four opcodes at fixed distances from its start.
struct PATTERN_BYTE {
    int At;
    uint8_t Byte;
};
constexpr PATTERN_BYTE kPattern[] = {{0, 0x9C}, {20, 0xAD}, {38, 0xED}, {36, 0xAB}};
// The three decryption steps: each an operation byte, then its 32-bit key.
constexpr int kStepOp[3] = {21, 26, 31};
constexpr int kStepKey[3] = {22, 27, 32};
// The eight bytes the virus saved from the program's own code, encrypted.
constexpr int kSavedAt = 69;
constexpr int kSavedLength = 8;
// Of those, once decrypted, bytes 3 to 6 are the address the patch jumps through.
constexpr int kSavedAddress = 3;

// The jump patch written over the decryptor: FF 25, the saved address,
// then no-operations to its end.
constexpr int kPatchLength = 40;
constexpr int kPatchJump = 2;
constexpr int kPatchAddress = 4;
constexpr int kPatchPadding = kPatchLength - kPatchJump - kPatchAddress;  // 34 x 0x90
constexpr uint8_t kPatchOpcode[kPatchJump] = {0xFF, 0x25};
constexpr uint8_t kNoOperation = 0x90;
// The virus body runs from this far past the decryptor's start to the end
// of the file: that is what the repair cuts off.
constexpr int kBodyPastStart = 50;

static_assert(kRepairLastStart <= kHostLastStart, "the repair takes only starts the host test takes");
static_assert(kHostLastStart + 38 < kTailWindow, "the whole pattern lies inside the window");
static_assert(kRepairLastStart + kSavedAt + kSavedLength <= kTailWindow, "the saved bytes lie inside the window");
static_assert(kPatchPadding == 34, "the patch is padded with 34 no-operations");
static_assert(kRepairLastStart + kPatchLength <= kTailWindow, "a patch at any repair start lies inside the window");

}  // namespace mtx

// Reads an open file's tail window into Window (kTailWindow bytes). 1 when
// the file holds one and all of it was read, else 0. Moves the position.
int ReadTailWindow(int FileHandle, uint8_t* Window);
// The lowest start position from 0 to LastStart at which the decryptor
// pattern stands in Window, or -1.
int FindDecryptor(const uint8_t* Window, int LastStart);
