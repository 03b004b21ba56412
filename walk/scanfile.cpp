#include "walk/scanfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "detect/examine.h"
#include "pefile/pefile.h"
#include "platform/dos.h"
#include "repair/repair.h"
#include "run/display.h"

namespace {

// The outcome of a deletion asked for: 0 from the deletion, it took place.
OUTCOME Deletion(int Rval, OUTCOME Done) { return Rval == 0 ? Done : OUTCOME_UNABLE_TO_DELETE; }

// What became of a program that could not be repaired.
void Quarantine(RUN* Run, const char* FileName) {
    // A file already bearing a quarantine name stays: it is met by the walk
    // and scanned as itself, and this one takes the next free name.
    char NewName[MAXPATH];
    int Rval = ChangeFileName(FileName, NewName);
    if (Rval == 0)
        DisplayOutcome(Run, OUTCOME_RENAMED, NewName);
    else
        DisplayOutcome(Run, Rval == 1 ? OUTCOME_ALREADY_QUARANTINED : OUTCOME_UNABLE_TO_RENAME);
}

using REPAIRER = OUTCOME (*)(RUN*, const char*);

// The repair of an infected program, said. A read-only one, when the run
// is to repair those (RepairReadOnly), is made writable for the repair
// alone: only its read-only attribute is cleared, and once the repair is
// over, done or not, it gets back the attributes it had. Its archive
// attribute is left as the repair's writes left it, as DOS marks a file
// written. A clear that is refused leaves the repair to meet the read-only
// file as it would without the option. The repair's outcome.
OUTCOME RepairHost(RUN* Run, const char* FileName, REPAIRER Repairer) {
    int Before = Run->RepairReadOnly == 1 ? dos_getattr(FileName) : -1;
    if (Before < 0 || (Before & FA_RDONLY) == 0) {
        OUTCOME Repaired = Repairer(Run, FileName);
        DisplayOutcome(Run, Repaired);
        return Repaired;
    }
    const uint8_t Old = static_cast<uint8_t>(Before & (FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH));
    if (dos_setattr(FileName, Old & ~FA_RDONLY) != 0) {
        DisplayOutcome(Run, OUTCOME_UNABLE_TO_CLEAR);
        OUTCOME Repaired = Repairer(Run, FileName);
        DisplayOutcome(Run, Repaired);
        return Repaired;
    }
    DisplayOutcome(Run, OUTCOME_ATTRIBUTES_CLEARED);
    OUTCOME Repaired = Repairer(Run, FileName);
    DisplayOutcome(Run, Repaired);
    int Now = dos_getattr(FileName);
    uint8_t Back = Old;
    if (Now >= 0) Back = static_cast<uint8_t>((Old & ~FA_ARCH) | (Now & FA_ARCH));
    DisplayOutcome(Run, dos_setattr(FileName, Back) == 0 ? OUTCOME_ATTRIBUTES_RESTORED : OUTCOME_UNABLE_TO_RESTORE);
    return Repaired;
}

// Where a program with an archive attached (a self-extractor) has it: the
// end of its last section's data, when the file runs on past it and what
// stands there shows an archive's format; -1 for none.
int64_t AttachedArchive(int FileHandle, int64_t FileLength) {
    // The table read whole, in one read: this is asked of every program.
    const int16_t Count = PE_GetNumberOfSections(FileHandle);
    const int32_t Table = PE_GetSectionHeaderOffset(FileHandle);
    SECTION_HEADER Sections[96];
    if (Count < 1 || Count > 96 || Table < 0 || dos_lseek(FileHandle, Table, DOS_SEEK_SET) != Table) return -1;
    const uint32_t Want = static_cast<uint32_t>(Count) * sizeof(SECTION_HEADER);
    if (dos_read(FileHandle, Sections, Want) != static_cast<int32_t>(Want)) return -1;
    int64_t End = 0;
    for (int16_t i = 0; i < Count; i++) {
        if (Sections[i].SizeOfRawData == 0) continue;
        End = std::max<int64_t>(End, int64_t{Sections[i].PointerToRawData} + Sections[i].SizeOfRawData);
    }
    if (End <= 0 || End >= FileLength) return -1;
    return dos_arc_format(FileHandle, End) ? End : -1;
}

int ScanOne(RUN* Run, char* FileName, int64_t* Attached) {
    DisplayFileName(Run, FileName);
    int FileHandle = dos_open_read(FileName);
    if (FileHandle < 0) {
        DisplayError(Run, FileName, 1);
        return -1;
    }
    // Offsets here are signed 32-bit: a larger file cannot be scanned.
    int64_t FileLength = dos_filelength(FileHandle);
    if (FileLength > 0x7FFFFFFF) {
        dos_close(FileHandle);
        DisplayTooLarge(Run, FileName);
        return -1;
    }

    VERDICT Verdict = Examine(Run, FileHandle, FileName, FileLength);
    if (Verdict == VERDICT_NO_DECRYPTOR)
        Verdict = CutShortAfterVerdict(Run, FileHandle) == 1 ? VERDICT_BODY : VERDICT_CLEAN;
    if (Attached) *Attached = AttachedArchive(FileHandle, FileLength);
    if (Verdict == VERDICT_NOT_SCANNED) {
        dos_close(FileHandle);
        return -1;
    }
    Run->FilesScanned++;
    if (Verdict == VERDICT_CLEAN) {
        dos_close(FileHandle);
        return 1;
    }
    DisplayVirName(Run, VerdictName(Verdict));
    // The report hashes the file scanned through the scan's handle: an open
    // by name now could meet another file put in its place since, and
    // would make the name stand for that one.
    if (Run->ScanReport)
        Run->ScanReport->verdict(Run->ReportContext, FileName, VerdictName(Verdict), FileHandle, nullptr);
    dos_close(FileHandle);
    const int Kept = Verdict == VERDICT_PATCH ? -1 : 1;
    if (Run->Repair != 1) return Kept;

    // A file with other names is shared with them: whatever were done by
    // this one would change the file under the others too, or leave it there.
    if (dos_haslinks(FileName) == 1) {
        DisplayOutcome(Run, OUTCOME_HAS_LINKS);
        return Kept;
    }

    // A signal waits until the file's outcome is done and said.
    dos_enter_critical();
    int Result = 1;
    if (Verdict == VERDICT_PATCH) {
        // Deleted as it stands: a read-only library is refused, and said so.
        OUTCOME Outcome = Deletion(dos_unlink(FileName), OUTCOME_LIBRARY_DELETED);
        DisplayOutcome(Run, Outcome);
        if (Outcome != OUTCOME_LIBRARY_DELETED) Result = -1;
    } else if (Verdict == VERDICT_BACKDOOR || Verdict == VERDICT_DROPPER) {
        DisplayOutcome(Run, Deletion(DeleteInfection(FileName), OUTCOME_DELETED));
    } else if (RepairHost(Run, FileName, Verdict == VERDICT_HOST ? RepairMTX : FinishMTXRepair) != OUTCOME_REMOVED) {
        Quarantine(Run, FileName);
    }
    dos_leave_critical();
    return Result;
}

}  // namespace

int ScanFile(RUN* Run, char* FileName, int64_t* Attached) {
    dos_strupr(FileName);
    if (Attached) *Attached = -1;
    int Result = ScanOne(Run, FileName, Attached);
    if (Run->ScanReport) Run->ScanReport->fileEnd(Run->ReportContext, Run->Repair);
    return Result;
}

namespace {

// Asks for a change of the member in hand: its outcome, or Failed when the
// search refused it.
OUTCOME Asked(ARC_FIND* Find, ARC_CHANGE Change, const char* NewName, OUTCOME Done, OUTCOME Failed,
              ARCHIVE_CHANGES* Changes) {
    if (dos_arc_change(Find, Change, NewName) != 0) return Failed;
    Changes->Asked++;
    return Done;
}

// What becomes of a member found infected in an archive to be written
// again, said as it will be once written: a component or the patched
// library dropped, a program repaired on a copy of it (the copy replaces
// the member), or renamed in the archive to its quarantine name.
void RepairMember(RUN* Run, ARC_FIND* Find, VERDICT Verdict, const char* Shown, const char* MemberPath,
                  ARCHIVE_CHANGES* Changes) {
    if (Verdict == VERDICT_PATCH) {
        DisplayOutcome(Run, Asked(Find, ARC_DROP, nullptr, OUTCOME_LIBRARY_DELETED, OUTCOME_UNABLE_TO_DELETE, Changes));
        return;
    }
    if (Verdict == VERDICT_BACKDOOR || Verdict == VERDICT_DROPPER) {
        DisplayOutcome(Run, Asked(Find, ARC_DROP, nullptr, OUTCOME_DELETED, OUTCOME_UNABLE_TO_DELETE, Changes));
        return;
    }
    int Copy = dos_arc_open_rw(Find);
    OUTCOME Repaired = OUTCOME_UNABLE_TO_OPEN;
    if (Copy >= 0) Repaired = Verdict == VERDICT_HOST ? RepairMTXOpen(Run, Copy) : FinishMTXRepairOpen(Run, Copy);
    if (Repaired == OUTCOME_REMOVED) {
        Repaired = Asked(Find, ARC_REPLACE, nullptr, OUTCOME_REMOVED, OUTCOME_REPAIR_FAILED, Changes);
        if (Repaired == OUTCOME_REMOVED) Changes->Removed++;
        DisplayOutcome(Run, Repaired);
        return;
    }
    DisplayOutcome(Run, Repaired);
    // Renamed in the archive, as a program on a disk would be.
    char NewPath[kQuarantineMax + 1];
    const int Formed = QuarantineName(MemberPath, NewPath);
    if (Formed == 1) {
        DisplayOutcome(Run, OUTCOME_ALREADY_QUARANTINED);
        return;
    }
    if (Formed != 0) {
        DisplayOutcome(Run, OUTCOME_UNABLE_TO_RENAME);
        return;
    }
    char NewShown[1024];
    // The shown name with the member's path in its new form.
    const size_t Keep = std::strlen(Shown) - std::min(std::strlen(Shown), std::strlen(MemberPath));
    (void)std::snprintf(NewShown, sizeof NewShown, "%.*s%s", static_cast<int>(Keep), Shown, NewPath);
    if (dos_arc_change(Find, ARC_RENAME, NewPath) != 0) {
        DisplayOutcome(Run, OUTCOME_UNABLE_TO_RENAME);
        return;
    }
    Changes->Asked++;
    DisplayOutcome(Run, OUTCOME_RENAMED, NewShown);
}

}  // namespace

int ScanMember(RUN* Run, int FileHandle, const char* Shown, const char* MemberPath, const MEMBER_PLACE* Place,
               ARC_FIND* Find, ARCHIVE_CHANGES* Changes) {
    int64_t FileLength = dos_filelength(FileHandle);
    if (FileLength < 0) return dos_arc_check(Find) < 0 ? -2 : -1;
    if (FileLength > 0x7FFFFFFF) {
        DisplayTooLarge(Run, Shown);
        return -1;
    }
    VERDICT Verdict = Examine(Run, FileHandle, MemberPath, FileLength);
    if (Verdict == VERDICT_NO_DECRYPTOR)
        Verdict = CutShortAfterVerdict(Run, FileHandle) == 1 ? VERDICT_BODY : VERDICT_CLEAN;
    // A read that failed under the tests makes their answer no answer.
    if (dos_arc_check(Find) < 0) return -2;
    if (Verdict == VERDICT_NOT_SCANNED) return -1;
    Run->FilesScanned++;
    if (Verdict == VERDICT_CLEAN) return 1;
    DisplayVirName(Run, VerdictName(Verdict));
    if (Run->ScanReport) Run->ScanReport->verdict(Run->ReportContext, Shown, VerdictName(Verdict), FileHandle, Place);
    if (Run->Repair == 1 && Changes) {
        if (Changes->Asked == 0) Changes->LibraryBefore = Run->WSockDeleted;
        RepairMember(Run, Find, Verdict, Shown, MemberPath, Changes);
    } else if (Run->Repair == 1) {
        // An archive that is never written again: what is found in it stays.
        char Holder[48];
        if (std::strcmp(Find->format, "ISO 9660") == 0)
            (void)std::snprintf(Holder, sizeof Holder, "an ISO 9660 CD image");
        else
            (void)std::snprintf(Holder, sizeof Holder, "a %s archive", Find->format);
        DisplayOutcome(Run, OUTCOME_IN_ARCHIVE, Holder);
    }
    if (Run->ScanReport) Run->ScanReport->fileEnd(Run->ReportContext, Run->Repair);
    return Verdict == VERDICT_PATCH ? -1 : 1;
}
