#include "detect/layout.h"

#include <cstring>

#include "platform/dos.h"

int ReadTailWindow(int FileHandle, uint8_t* Window) {
    if (dos_filelength(FileHandle) < mtx::kTailFromEnd) return 0;
    if (dos_lseek(FileHandle, -mtx::kTailFromEnd, DOS_SEEK_END) < 0) return 0;
    return dos_read(FileHandle, Window, mtx::kTailWindow) == mtx::kTailWindow ? 1 : 0;
}

// The pattern's first byte is looked for first, with memchr: in most
// windows it stands at few places, and the other three are tried there only.
int FindDecryptor(const uint8_t* Window, int LastStart) {
    static_assert(mtx::kPattern[0].At == 0, "the pattern begins at its start position");
    for (int p = 0; p <= LastStart; ++p) {
        const void* Hit = std::memchr(Window + p, mtx::kPattern[0].Byte, static_cast<size_t>(LastStart - p) + 1);
        if (!Hit) return -1;
        p = static_cast<int>(static_cast<const uint8_t*>(Hit) - Window);
        bool Agrees = true;
        for (const mtx::PATTERN_BYTE& b : mtx::kPattern)
            if (Window[p + b.At] != b.Byte) {
                Agrees = false;
                break;
            }
        if (Agrees) return p;
    }
    return -1;
}
