#include "detect/scan.h"

#include <cstring>

#include "detect/detect.h"
#include "detect/layout.h"
#include "driver/display.h"
#include "pefile/pefile.h"
#include "platform/dos.h"
#include "repair/repair.h"

namespace {

// How the tests of one open file ended.
enum FORM : int16_t {
    FORM_NOT_SCANNED = -1,  // no entry offset, or the entry window could not be read
    FORM_NONE = 0,          // scanned, nothing found
    FORM_PATCH,
    FORM_BACKDOOR,
    FORM_DROPPER,
    FORM_HOST,
    FORM_BODY,  // a program whose repair was cut short: the body is still there
};

const char* const kVerdict[] = {nullptr,           "W95.MTX.patch", "W95.MTX.backdoor",
                                "W95.MTX.dropper", "W95.MTX",       "W95.MTX.body"};

// The tests, in their order, on a file open for reading; the first that
// answers yes decides. A library path gets the tag test first; a library
// without the tag is not thereby clean, so the other tests follow, and the
// file counts as scanned once its first test has been made.
int16_t Examine(int FileHandle, const char* FileName, int64_t FileLength) {
    bool Library = std::strstr(FileName, "WSOCK32") != nullptr;
    if (Library && CheckMTXinWsock(FileHandle) == 1) return FORM_PATCH;
    const int16_t Unread = Library ? FORM_NONE : FORM_NOT_SCANNED;

    int32_t FileExecutionStartOffset = PE_GetFileExecutionStartOffset(FileHandle);
    if (FileExecutionStartOffset == -1) return Unread;
    // The entry offset is a position from the start; one at or past the end
    // of the file gives an empty window.
    int BytesRead = 0;
    if (static_cast<uint32_t>(FileExecutionStartOffset) < FileLength) {
        if (!SeekFromStart(FileHandle, FileExecutionStartOffset)) return Unread;
        BytesRead = dos_read(FileHandle, ScanBuffer, mtx::kEntryWindow);
        if (BytesRead < 0) return Unread;
    }
    if (SearchFor(ScanBuffer, BytesRead, Sig, SigLen) != -1) return FORM_BACKDOOR;
    if (SearchFor(ScanBuffer, BytesRead, Sig2, SigLen) != -1) return FORM_DROPPER;
    int Tail = ExamineHostTail(FileHandle);
    if (Tail == 1) return FORM_HOST;
    // Only a window that holds a patch begun is looked at further.
    uint8_t Patch[mtx::kPatchLength];
    if (Tail == 0 && FindCutShort(ScanBuffer, Patch) >= 0 && CheckForMTXBody(FileHandle) == 1) return FORM_BODY;
    return FORM_NONE;
}

// Says whether a deletion asked for took place; the line stays open.
void DeletionOutcome(int Rval) {
    if (Rval == 0) {
        con_printf(DryRun ? "  Would be deleted" : "  Deleted");
        if (ScanReport) ScanReport->outcome("deleted", nullptr, nullptr);
    } else {
        con_printf(DryRun ? "  Would be unable to delete" : "  Unable to delete");
        if (ScanReport) ScanReport->outcome("unable to delete", nullptr, nullptr);
        RunFailed = 1;
    }
    PrintScanning = 1;
}

// What became of a program that could not be repaired.
void QuarantineOutcome(const char* FileName) {
    // A file already bearing a quarantine name stays: it is met by the walk
    // and scanned as itself, and this one takes the next free name.
    char NewName[MAXPATH];
    int Rval = ChangeFileName(FileName, NewName);
    if (Rval == 0) {
        const char* Last = std::strrchr(NewName, '\\');
        Last = Last ? Last + 1 : NewName;
        char Shown[MAXPATH];
        std::strcpy(Shown, Last);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): a tail of NewName
        dos_strupr(Shown);         // the name as the directory now holds it
        con_printf(DryRun ? "  Would be renamed to %s" : "  Renamed to %s", Shown);
        if (ScanReport) ScanReport->outcome("renamed", NewName, nullptr);
    } else if (Rval == 1) {
        con_printf("  Already quarantined");
        if (ScanReport) ScanReport->outcome("already quarantined", nullptr, nullptr);
    } else {
        con_printf(DryRun ? "  Would be unable to rename" : "  Unable to rename");
        if (ScanReport) ScanReport->outcome("unable to rename", nullptr, nullptr);
        RunFailed = 1;
    }
    PrintScanning = 1;
}

// The repair of an infected program. A read-only one, when the run is to
// repair those (RepairReadOnly), is made writable for the repair alone:
// only its read-only attribute is cleared, and once the repair is over,
// done or not, it gets back the attributes it had. Its archive attribute
// is left as the repair's writes left it, as DOS marks a file written. A
// clear that is refused leaves the repair to meet the read-only file as it
// would without the option.
int16_t RepairHost(const char* FileName, int16_t (*Repair)(const char*)) {
    int Before = RepairReadOnly == 1 ? dos_getattr(FileName) : -1;
    if (Before < 0 || (Before & FA_RDONLY) == 0) return Repair(FileName);
    const uint8_t Old = static_cast<uint8_t>(Before & (FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH));
    if (dos_setattr(FileName, Old & ~FA_RDONLY) != 0) {
        if (ScanReport) ScanReport->outcome("unable to clear attributes", nullptr, nullptr);
        return Repair(FileName);
    }
    if (ScanReport) ScanReport->outcome("attributes cleared", nullptr, nullptr);
    int16_t Repaired = Repair(FileName);
    int Now = dos_getattr(FileName);
    uint8_t Back = Old;
    if (Now >= 0) Back = static_cast<uint8_t>((Old & ~FA_ARCH) | (Now & FA_ARCH));
    if (dos_setattr(FileName, Back) == 0) {
        if (ScanReport) ScanReport->outcome("attributes restored", nullptr, nullptr);
    } else {
        con_printf(DryRun ? "\nWould be unable to make the file read-only again"
                          : "\nUnable to make the file read-only again");
        if (ScanReport) ScanReport->outcome("unable to restore attributes", nullptr, nullptr);
        PrintScanning = 1;
        RunFailed = 1;
    }
    return Repaired;
}

}  // namespace

namespace {

int ScanOne(char* FileName) {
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
        if (ScanReport) ScanReport->error("File too large", FileName);
        PrintScanning = 1;
        RunFailed = 1;
        return -1;
    }

    int16_t Form = Examine(FileHandle, FileName, FileLength);
    if (Form == FORM_NOT_SCANNED) {
        dos_close(FileHandle);
        return -1;
    }
    FilesScanned++;
    if (Form == FORM_NONE) {
        dos_close(FileHandle);
        return 1;
    }
    DisplayVirName(kVerdict[Form]);
    // The report hashes the file scanned through the scan's handle: an open
    // by name now could meet another file put in its place since, and
    // would make the name stand for that one.
    if (ScanReport) ScanReport->verdict(FileName, kVerdict[Form], FileHandle);
    dos_close(FileHandle);
    if (Repair != 1) return Form == FORM_PATCH ? -1 : 1;

    // A file with other names is shared with them: whatever were done by
    // this one would change the file under the others too, or leave it there.
    if (dos_haslinks(FileName) == 1) {
        con_printf("  Not changed: the file has other links");
        if (ScanReport) ScanReport->outcome("not changed", nullptr, "the file has other links");
        PrintScanning = 1;
        RunFailed = 1;
        return Form == FORM_PATCH ? -1 : 1;
    }

    // A signal waits until the file's outcome is done and said.
    dos_enter_critical();
    int Result = 1;
    if (Form == FORM_PATCH) {
        // Deleted as it stands: a read-only library is refused, and said so.
        int Rval = dos_unlink(FileName);
        DeletionOutcome(Rval);
        if (Rval == 0)
            WSockDeleted = 1;
        else
            Result = -1;
    } else if (Form == FORM_BACKDOOR || Form == FORM_DROPPER) {
        DeletionOutcome(DeleteInfection(FileName));
    } else if (RepairHost(FileName, Form == FORM_HOST ? RepairMTX : FinishMTXRepair) != 1) {
        QuarantineOutcome(FileName);
    }
    dos_leave_critical();
    return Result;
}

}  // namespace

int ScanFile(char* FileName) {
    dos_strupr(FileName);
    int Result = ScanOne(FileName);
    if (ScanReport) ScanReport->fileEnd();
    return Result;
}
