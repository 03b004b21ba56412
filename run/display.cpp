#include "run/display.h"

#include <cstdio>
#include <cstring>

#include "platform/dos.h"

namespace {

// An error told to the report, with the line below it and the run failed.
void Failed(RUN* Run, RUN_ERROR Error, const char* Path, const char* Reason = nullptr) {
    if (Run->ScanReport) Run->ScanReport->error(Run->ReportContext, Error, Path, Reason);
    Run->PrintScanning = 1;
    Run->RunFailed = 1;
}

}  // namespace

void OpenProgressLine(RUN* Run) {
    if (Run->PrintScanning == 1) {
        con_clip(true);
        con_printf("\nScanning : ");
        Run->cy = con_wherey();
        con_clip(false);
        Run->PrintScanning = 0;
    }
}

void DisplayFileName(RUN* Run, const char* FileName) {
    OpenProgressLine(Run);
    // The console keeps its own copy of at most 67 characters, and draws
    // it only when it can be seen: a row overwritten by the next name costs
    // a pipe nothing, and a terminal a few draws a second.
    con_progress(12, Run->cy, 67, FileName);
}

void DisplayError(RUN* Run, const char* FileName, uint8_t Type) {
    if (Type == 1) con_printf("\nError opening %s", FileName);
    Failed(Run, ERROR_OPENING, FileName);
}

void DisplayVirName(RUN* Run, const char* VirName) {
    con_printf("\nFound strain of %s ! ", VirName);
    Run->PrintScanning = 1;
    Run->VirusFound++;
}

void DisplayTooLong(RUN* Run, const char* Path) {
    con_printf("\nPath too long, not scanned: %s", Path);
    Failed(Run, ERROR_TOO_LONG, Path);
}

void DisplayNoMemory(RUN* Run) {
    con_printf("\nError : Insufficient memory");
    Failed(Run, ERROR_NO_MEMORY, nullptr);
}

void DisplayTooLarge(RUN* Run, const char* FileName) {
    con_printf("\nFile too large, not scanned: %s", FileName);
    Failed(Run, ERROR_TOO_LARGE, FileName);
}

void DisplayNotRead(RUN* Run, const char* Path, const char* Reason, const char* Message) {
    // A limit says which option moves it.
    static constexpr struct {
        char Reason[24];
        char Option[16];
    } kLimits[] = {{"member too big", "--max-member"},
                   {"archive too big", "--max-unpacked"},
                   {"too many members", "--max-members"},
                   {"nested too deep", "--max-depth"},
                   {"too much memory", "--max-memory"}};
    const char* Option = nullptr;
    for (const auto& l : kLimits)
        if (std::strcmp(l.Reason, Reason) == 0) Option = l.Option;
    if (Option)
        con_printf("\nError reading %s: %s (see %s)", Path, Reason, Option);
    else
        con_printf("\nError reading %s: %s", Path, Reason);
    // The reason and the reader's words, when they say more.
    char Words[200];
    if (Message[0] && std::strcmp(Message, Reason) != 0)
        (void)std::snprintf(Words, sizeof Words, "%s (%s)", Reason, Message);
    else
        (void)std::snprintf(Words, sizeof Words, "%s", Reason);
    Failed(Run, ERROR_READING, Path, Words);
}

void DisplayNotWritten(RUN* Run, const char* Path, const char* Reason) {
    con_printf(Run->DryRun ? "\nWould not be written again: %s: %s; nothing in it would be changed"
                           : "\nNot written again: %s: %s; nothing in it was changed",
               Path, Reason);
    Failed(Run, ERROR_WRITING, Path, Reason);
}

void DisplayDisk(RUN* Run, const char* Name) {
    con_printf("\nDisk : %s", Name);
    Run->PrintScanning = 1;
}

void DisplayOutcome(RUN* Run, OUTCOME Outcome, const char* NewName) {
    const OUTCOME_WORDS& Words = OutcomeWords(Outcome);
    if (const char* Line = Run->DryRun ? Words.DryScreen : Words.Screen; Line[0]) {
        if (NewName && Words.Kind == KIND_IN_ARCHIVE) {
            con_printf(Line, NewName);
        } else if (NewName) {
            // The new name's last component, as the directory now holds it.
            // A member of an archive: after the archive's ">" too.
            const char* Last = NewName;
            for (const char* p = NewName; *p; ++p)
                if (*p == '\\' || *p == '>') Last = p + 1;
            char Shown[MAXPATH];
            std::strcpy(Shown, Last);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): a tail of NewName
            dos_strupr(Shown);
            con_printf(Line, Shown);
        } else {
            // The words are the format, not an argument: the console shows
            // an argument's line breaks as control bytes.
            con_printf(Line);
        }
        Run->PrintScanning = 1;
    }
    if (Run->ScanReport && Words.Action[0]) Run->ScanReport->outcome(Run->ReportContext, Outcome, NewName);
    if (Words.Moves & MOVES_FAILED) Run->RunFailed = 1;
    if (Words.Moves & MOVES_REMOVED) Run->VirusRemoved++;
    if (Words.Moves & MOVES_LIBRARY) Run->WSockDeleted = 1;
}
