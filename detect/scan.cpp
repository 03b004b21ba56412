#include "detect/scan.h"

#include <cstring>

#include "detect/detect.h"
#include "driver/driver.h"
#include "pefile/pefile.h"
#include "platform/dos.h"
#include "platform/names.h"
#include "platform/signals.h"
#include "repair/repair.h"

namespace {

// Says whether a deletion asked for took place; the line stays open.
void DeletionOutcome(int Rval) {
    if (Rval == 0) {
        con_printf("  Deleted");
    } else {
        con_printf("  Unable to delete");
        RunFailed = 1;
    }
    PrintScanning = 1;
}

// Counts the file as scanned and closes it.
void Done(int FileHandle) {
    FilesScanned++;
    dos_close(FileHandle);
}

}  // namespace

int ScanFile(char* FileName) {
    dosnames::UpperAsciiInPlace(FileName);
    DisplayFileName(FileName);
    int FileHandle = dos_open_read(FileName);
    if (FileHandle < 0) {
        DisplayError(FileName, 1);
        return -1;
    }
    // Offsets here are signed 32-bit: a larger file cannot be scanned.
    int64_t FileLength = dos_filelength(FileHandle);
    if (FileLength > 0x7FFFFFFF) {
        dos_close(FileHandle);
        con_printf("\nFile too large, not scanned: %s", FileName);
        PrintScanning = 1;
        RunFailed = 1;
        return -1;
    }

    if (std::strstr(FileName, "WSOCK32")) {
        int Patched = CheckMTXinWsock(FileHandle);
        Done(FileHandle);
        if (Patched != 1) return -1;
        DisplayVirName("W95.MTX.patch");
        if (Repair != 1) return -1;
        // Deleted as it stands: a read-only library is refused, and said so.
        sig_enter_change();
        int Rval = dos_unlink(FileName);
        DeletionOutcome(Rval);
        if (Rval == 0) WSockDeleted = 1;
        sig_leave_change();
        return Rval == 0 ? 1 : -1;
    }

    int32_t FileExecutionStartOffset = PE_GetFileExecutionStartOffset(FileHandle);
    if (FileExecutionStartOffset == -1) {
        dos_close(FileHandle);
        return -1;
    }
    // The entry offset is a position from the start; one at or past the end
    // of the file gives an empty window.
    int BytesRead = 0;
    if (static_cast<uint32_t>(FileExecutionStartOffset) < FileLength) {
        if (!SeekFromStart(FileHandle, FileExecutionStartOffset)) {
            dos_close(FileHandle);
            return -1;
        }
        BytesRead = dos_read(FileHandle, ScanBuffer, 2500);
        if (BytesRead < 0) {
            dos_close(FileHandle);
            return -1;
        }
    }

    const char* Component = nullptr;
    if (SearchFor(ScanBuffer, BytesRead, Sig, SigLen) != -1) Component = "W95.MTX.backdoor";
    else if (SearchFor(ScanBuffer, BytesRead, Sig2, SigLen) != -1) Component = "W95.MTX.dropper";
    if (Component) {
        Done(FileHandle);
        DisplayVirName(Component);
        if (Repair == 1) {
            sig_enter_change();
            DeletionOutcome(DeleteInfection(FileName));
            sig_leave_change();
        }
        return 1;
    }

    int Infected = CheckForMTX(FileHandle);
    Done(FileHandle);
    if (Infected != 1) return 1;
    DisplayVirName("W95.MTX");
    if (Repair != 1) return 1;
    // A signal waits until the file is repaired, or renamed, and said so.
    sig_enter_change();
    if (RepairMTX(FileName) != 1 && ChangeFileName(FileName) != 0) {
        con_printf("  Unable to rename");
        PrintScanning = 1;
        RunFailed = 1;
    }
    sig_leave_change();
    return 1;
}
