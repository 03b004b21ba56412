#include "driver/display.h"

#include "platform/dos.h"

int16_t Repair;
int16_t DryRun;
int16_t RepairReadOnly;
int16_t ShowHelp;
int16_t PrintScanning;
int16_t WSockDeleted;
int32_t VirusFound;
int32_t FilesScanned;
int32_t VirusRemoved;
int32_t cy;
int16_t RunFailed;
int32_t ImagesMet;
int32_t PassedOver;
const REPORT_HOOKS* ScanReport;

void OpenProgressLine() {
    if (PrintScanning == 1) {
        con_clip(true);
        con_printf("\nScanning : ");
        cy = con_wherey();
        con_clip(false);
        PrintScanning = 0;
    }
}

void DisplayFileName(const char* FileName) {
    OpenProgressLine();
    // The console keeps its own copy of at most 67 characters, and draws
    // it only when it can be seen: a row overwritten by the next name costs
    // a pipe nothing, and a terminal a few draws a second.
    con_progress(12, cy, 67, FileName);
}

void DisplayError(const char* FileName, uint8_t Type) {
    if (Type == 1) con_printf("\nError opening %s", FileName);
    if (ScanReport) ScanReport->error("Error opening", FileName);
    PrintScanning = 1;
    RunFailed = 1;
}

void DisplayVirName(const char* VirName) {
    con_printf("\nFound strain of %s ! ", VirName);
    PrintScanning = 1;
    VirusFound++;
}

void DisplayTooLong(const char* Path) {
    con_printf("\nPath too long, not scanned: %s", Path);
    if (ScanReport) ScanReport->error("Path too long", Path);
    PrintScanning = 1;
    RunFailed = 1;
}

void DisplayNoMemory() {
    con_printf("\nError : Insufficient memory");
    if (ScanReport) ScanReport->error("Insufficient memory", nullptr);
    PrintScanning = 1;
    RunFailed = 1;
}

void DisplayDisk(const char* Name) {
    con_printf("\nDisk : %s", Name);
    PrintScanning = 1;
}
