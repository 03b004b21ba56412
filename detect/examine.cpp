#include "detect/examine.h"

#include <cstring>

#include "detect/detect.h"
#include "detect/layout.h"
#include "pefile/pefile.h"
#include "platform/dos.h"

const char* VerdictName(VERDICT Verdict) {
    switch (Verdict) {
    case VERDICT_PATCH: return "W95.MTX.patch";
    case VERDICT_BACKDOOR: return "W95.MTX.backdoor";
    case VERDICT_DROPPER: return "W95.MTX.dropper";
    case VERDICT_HOST: return "W95.MTX";
    case VERDICT_BODY: return "W95.MTX.body";
    default: return nullptr;
    }
}

// A library path gets the tag test first; a library without the tag is not
// thereby clean, so the other tests follow, and the file counts as scanned
// once its first test has been made.
VERDICT Examine(RUN* Run, int FileHandle, const char* FileName, int64_t FileLength) {
    bool Library = std::strstr(FileName, "WSOCK32") != nullptr;
    if (Library && CheckMTXinWsock(Run, FileHandle) == 1) return VERDICT_PATCH;
    const VERDICT Unread = Library ? VERDICT_CLEAN : VERDICT_NOT_SCANNED;

    int32_t FileExecutionStartOffset = PE_GetFileExecutionStartOffset(FileHandle);
    if (FileExecutionStartOffset == -1) return Unread;
    // The entry offset is a position from the start; one at or past the end
    // of the file gives an empty window.
    int BytesRead = 0;
    if (static_cast<uint32_t>(FileExecutionStartOffset) < FileLength) {
        if (!SeekFromStart(FileHandle, FileExecutionStartOffset)) return Unread;
        BytesRead = dos_read(FileHandle, Run->ScanBuffer, mtx::kEntryWindow);
        if (BytesRead < 0) return Unread;
    }
    if (SearchFor(Run->ScanBuffer, BytesRead, Sig, SigLen) != -1) return VERDICT_BACKDOOR;
    if (SearchFor(Run->ScanBuffer, BytesRead, Sig2, SigLen) != -1) return VERDICT_DROPPER;
    int Tail = ExamineHostTail(Run, FileHandle);
    if (Tail == 1) return VERDICT_HOST;
    return Tail == 0 ? VERDICT_NO_DECRYPTOR : VERDICT_CLEAN;
}
