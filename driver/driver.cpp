#include "driver/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "walk/walk.h"

namespace {

#define USAGE_TEXT                                                                         \
    "\n\tUsage : ZAPWORM <Path> [/repair]\n\n\tThis utility detects and removes W95.MTX\n" \
    "\tvirus in your system. Boot with a clean DOS bootable\n"                             \
    "\tdisk and use this program to remove the viruses.\n\n"

}  // namespace

namespace {

// BuildScanMask, and in *Appended whether the mask goes on below the word
// ("\*.*" after a directory's name) rather than naming what the word names.
int BuildMask(const char* Word, char* ScanPath, bool* Appended) {
    size_t Len = std::strlen(Word);
    *Appended = true;
    if (Len == 0) {
        // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy): 4 bytes of MAXPATH
        std::strcpy(ScanPath, "*.*");
        return 1;
    }
    if (Len > MAXPATH - 1) return 0;
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy): Len < MAXPATH, checked above
    std::strcpy(ScanPath, Word);
    for (char* p = ScanPath; *p; ++p)
        if (*p == '/') *p = '\\';
    FIND_DATA ff;
    if (dos_findfirst(ScanPath, &ff, 0x27) == 0) {
        dos_findclose(&ff);
        *Appended = false;
    } else {
        const char* Tail = ScanPath[Len - 1] == '\\' ? "*.*" : "\\*.*";
        if (Len + std::strlen(Tail) > MAXPATH - 1) return 0;
        // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy): the sum is checked above
        std::strcat(ScanPath, Tail);
    }
    dos_strupr(ScanPath);
    return 1;
}

}  // namespace

int BuildScanMask(const char* Word, char* ScanPath) {
    bool Appended;
    return BuildMask(Word, ScanPath, &Appended);
}

namespace {

void ClosingReport(RUN* Run) {
    DisplayFileName(Run, "End of Scan");
    con_printf("\n%ld files scanned.", static_cast<long>(Run->FilesScanned));
    con_printf("\n%ld files were found infected.", static_cast<long>(Run->VirusFound));
    if (Run->Repair == 1)
        con_printf(Run->DryRun ? "\n%ld files would be cleaned." : "\n%ld files were cleaned.",
                   static_cast<long>(Run->VirusRemoved));
    if (Run->ImageHint[0] && Run->ImagesMet <= 1)
        con_printf("\n%s holds a disk image: scan inside it with -i", Run->ImageHint);
    else if (Run->ImagesMet > 0)
        con_printf("\n%ld files hold disk images: scan inside them with -i", static_cast<long>(Run->ImagesMet));
    if (Run->PassedOver > 0)
        con_printf("\n%ld files were passed over: they hold no disk image.", static_cast<long>(Run->PassedOver));
    if (Run->WSockDeleted == 1 && Run->DryRun) {
        con_printf("\n**** IMPORTANT ******");
        con_printf("\nWSOCK32.DLL would be deleted from your system as it is");
        con_printf("\npatched by virus code. You would then have to copy new WSOCK32.DLL");
        con_printf("\nfrom some clean system to your computers Windows System directory.");
    } else if (Run->WSockDeleted == 1) {
        con_printf("\n**** IMPORTANT ******");
        con_printf("\nWSOCK32.DLL has been deleted from your system as it was");
        con_printf("\npatched by virus code. You will have to copy new WSOCK32.DLL");
        con_printf("\nfrom some clean system to your computers Windows System directory.");
    }
    if (Run->DryRun) {
        con_printf("\n\nNothing was changed: this was a dry run.");
    } else if (Run->VirusRemoved != 0) {
        con_printf("\n");
        con_printf("\nZAPWORM is free software, kept up by volunteers.");
        con_printf("\nIf it has cleaned your files, please consider a voluntary");
        con_printf("\ncontribution to the ZAPWORM project. How to give is told at");
        con_printf("\nhttps://zapworm.example.org/contribute");
    }
    if (Run->VirusFound != 0 && Run->Repair == 0)
        con_printf("\n\nYour system is infected please use /REPAIR to remove the virus.");
    con_printf("\n");
    con_printf("\nFor more information about our products visit our web site :");
    con_printf("\nhttps://zapworm.example.org");
    con_printf("\nzapworm@example.org\n");
}

}  // namespace

void ProcessCmdLine(RUN* Run, char* Cmd) {
    dos_strupr(Cmd);
    if (std::strcmp(Cmd, "/REPAIR") == 0)
        Run->Repair = 1;
    else if (std::strcmp(Cmd, "/ECHOOFF") == 0) {
    } else if (std::strcmp(Cmd, "/?") == 0)
        Run->ShowHelp = 1;  // NOLINT(bugprone-branch-clone): the design's word, apart from the host's below
    // Conveniences for users of this host.
    else if (std::strcmp(Cmd, "--HELP") == 0 || std::strcmp(Cmd, "-H") == 0)
        Run->ShowHelp = 1;
}

namespace {

// The first word as messages show it: upper case, DOS separators.
const char* ShownWord(char* Word) {
    for (char* p = Word; *p; ++p)
        if (*p == '/') *p = '\\';
    return Word;
}

// Notes for the report a path that names one file holding a disk image: a
// user who meant to scan inside it is told how.
void NoteImage(RUN* Run, const char* ScanPath) {
    if (dos_getdrive() != 0 || dos_haswild(ScanPath)) return;
    int FileHandle = dos_open_read(ScanPath);
    if (FileHandle < 0) return;
    // ScanPath is a mask of BuildScanMask, shorter than MAXPATH.
    if (dos_holds_image(FileHandle) && std::strlen(ScanPath) < sizeof Run->ImageHint)
        std::strcpy(Run->ImageHint, ScanPath);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): checked
    dos_close(FileHandle);
}

}  // namespace

int RunBegin(RUN* Run, char** Words, int Count, bool Targets, bool Version) {
    for (int i = 0; i < Count; ++i) ProcessCmdLine(Run, Words[i]);
    Run->ShowVersion = Version ? 1 : 0;
    if (Run->ShowVersion && !Run->ShowHelp) {
        con_printf("ZAPWORM %s\n", ZW_VERSION);
        return 0;
    }
    con_printf("\nZAPWORM - Kill W95.MTX virus");
    con_printf("\nCopyright (C) 2026 The ZAPWORM Project. Free software, no warranty.\n");
    if (!Targets || Run->ShowHelp == 1) {
        con_printf(USAGE_TEXT);
        return 0;
    }
    // The first progress line opens with the first target.
    Run->PrintScanning = 1;
    return 1;
}

void ScanTarget(RUN* Run, const char* Typed) {
    OpenProgressLine(Run);
    // Every existing component of the path is taken by its DOS name, so that
    // the names shown, the library test and the length limits all see what
    // DOS would. The one resolution also tells whether the directory the
    // mask walks exists and can be entered: the one the file or pattern
    // typed lies in, or the path itself when the mask goes on below it.
    char Resolved[MAXPATH];
    char ScanPath[MAXPATH];
    std::string Shown = Typed;
    dos_strupr(Shown.data());
    int Inside = 0;
    const int Rc = dos_truename_inside(Typed, Resolved, &Inside);
    const int Why = errno;
    bool Appended;
    int Where;
    if (Rc == -2 || !BuildMask(Resolved, ScanPath, &Appended)) {
        DisplayTooLong(Run, ShownWord(Shown.data()));
    } else if ((Where = Appended ? Inside : Rc) == -1 && Why == ENOMEM) {
        DisplayNoMemory(Run);
    } else if (Where != 0) {
        // A typo, a link (never followed) or a switch taken for the path:
        // said, so that it is never taken for a clean system.
        DisplayError(Run, ShownWord(Shown.data()), 1);
    } else {
        NoteImage(Run, ScanPath);
        FCount(Run, ScanPath);
    }
}

int RunEnd(RUN* Run) {
    ClosingReport(Run);
    if (Run->VirusFound > 0) return 1;
    return Run->RunFailed || Run->ImagesMet > 0 || Run->ImageHint[0] ? 2 : 0;
}

void RunSetUp(RUN* Run, const RUN_PLAN& Plan) {
    Run->DryRun = Plan.dryRun ? 1 : 0;
    Run->RepairReadOnly = Plan.repairReadOnly ? 1 : 0;
    Run->ArcLimits = ARC_LIMITS{Plan.maxMember, Plan.maxUnpacked, Plan.maxMembers, Plan.maxMemory};
    Run->ArcDepth = static_cast<int16_t>(Plan.maxDepth);
}

int RunPlan(RUN* Run, const RUN_PLAN& Plan, void (*ScanDisks)(RUN* Run, void* Ctx), void* Ctx) {
    // The switches are upper-cased in place: the plan keeps them as typed.
    std::vector<std::string> Switches = Plan.switches;
    std::vector<char*> Words;
    Words.reserve(Switches.size());
    for (std::string& w : Switches) Words.push_back(w.data());
    const bool Targets = Plan.mode == RUN_SCAN_DISKS || !Plan.targets.empty();
    if (!RunBegin(Run, Words.data(), static_cast<int>(Words.size()), Targets, Plan.mode == RUN_VERSION))
        return Plan.mode == RUN_USAGE ? 2 : 0;
    if (Plan.mode == RUN_SCAN_DISKS && ScanDisks) {
        ScanDisks(Run, Ctx);
    } else {
        for (const std::string& t : Plan.targets) ScanTarget(Run, t.c_str());
    }
    return RunEnd(Run);
}
