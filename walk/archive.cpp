#include "walk/archive.h"

#include <cstdio>
#include <cstring>

#include "pefile/pefile.h"
#include "platform/dos.h"
#include "run/display.h"
#include "walk/scanfile.h"

namespace {

// A member's name on the screen: the archives that hold it and its own
// path, joined by ">", which no DOS name can hold.
constexpr size_t kShownMax = 1024;

struct NAMES {
    char Shown[kShownMax];
    size_t Len;
    char Sep;           // what joins the next member's path: ">", or "\\" on a CD image's drive
    const char* Under;  // on a CD image's drive: the one folder or file scanned ("" for all)
};

// Adds the separator and a member's path, upper-cased as DOS shows names,
// cut to fit.
void Enter(NAMES* Names, const char* Path) {
    size_t At = Names->Len;
    if (At < kShownMax - 1) Names->Shown[At++] = Names->Sep;
    for (const char* p = Path; *p && At < kShownMax - 1; ++p) Names->Shown[At++] = *p;
    Names->Shown[At] = 0;
    dos_strupr(Names->Shown + Names->Len);
}

void Leave(NAMES* Names, size_t Len) {
    Names->Len = Len;
    Names->Shown[Len] = 0;
}

void ScanMembers(RUN* Run, int Handle, int64_t At, NAMES* Names, MEMBER_PLACE* Place);

// Whether a member's path is the folder or file Under, or lies below it;
// every path is when Under is empty.
bool Beneath(const char* Path, const char* Under) {
    size_t i = 0;
    for (; Under[i]; ++i) {
        char c = Path[i] >= 'a' && Path[i] <= 'z' ? static_cast<char>(Path[i] - 'a' + 'A') : Path[i];
        if (c != Under[i]) return false;
    }
    return i == 0 || Path[i] == 0 || Path[i] == '\\' || Under[i - 1] == '\\';
}

// One member, open on Member: a program is scanned; an archive is entered.
// -2 when its read failed (said by the caller).
int ScanOneMember(RUN* Run, int Member, ARC_FIND* Find, NAMES* Names, MEMBER_PLACE* Place, ARCHIVE_CHANGES* Changes) {
    Place->Levels[Place->Count++] = Find;
    char MemberPath[kArcPathMax];
    std::strcpy(MemberPath, Find->path);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): same size
    dos_strupr(MemberPath);
    int Result = 1;
    int16_t Kind = PE_ProbeImage(Member);
    if (dos_arc_check(Find) < 0) {
        Result = -2;
    } else if (Kind == 3) {
        Result = ScanMember(Run, Member, Names->Shown, MemberPath, Place, Find, Changes);
    } else if (const char* Unread = dos_arc_format(Member, 0) ? nullptr : dos_arc_unread(Member)) {
        char Reason[48];
        (void)std::snprintf(Reason, sizeof Reason, "unsupported format (%s)", Unread);
        DisplayNotRead(Run, Names->Shown, Reason, "");
    } else if (dos_arc_format(Member, 0)) {
        // Place->Count archives hold it: this one would be one more.
        if (Place->Count >= Run->ArcDepth) {
            char Words[64];
            (void)std::snprintf(Words, sizeof Words, "archives nested deeper than %d", Run->ArcDepth);
            DisplayNotRead(Run, Names->Shown, "nested too deep", Words);
        } else {
            const char Sep = Names->Sep;
            const char* Under = Names->Under;
            Names->Sep = '>';
            Names->Under = "";
            ScanMembers(Run, Member, 0, Names, Place);
            Names->Sep = Sep;
            Names->Under = Under;
        }
    }
    if (Result != -2 && dos_arc_check(Find) < 0) Result = -2;
    Place->Levels[--Place->Count] = nullptr;
    return Result;
}

// The archive of a search read to its end (Rc 1) written again with the
// changes asked of it, and said; a write that fails, or an archive that
// could not be read to its end, takes back what the changes moved.
void WriteBack(RUN* Run, ARC_FIND* Find, int Rc, const NAMES* Names, const MEMBER_PLACE* Place,
               const ARCHIVE_CHANGES& Changes) {
    int Written = -1;
    if (Rc == 1) Written = dos_arc_write(Find, Place->Outer, Run->DryRun == 1);
    char Reason[200] = "";
    if (Rc != 1)
        (void)std::snprintf(Reason, sizeof Reason, "it could not be read to its end");
    else if (Written != 0)
        (void)std::snprintf(Reason, sizeof Reason, "%s (%s)", Find->reason, Find->message);
    if (Run->ScanReport) Run->ScanReport->archiveEnd(Run->ReportContext, Written == 0 ? 1 : 0, Reason);
    if (Written == 0) return;
    Run->VirusRemoved -= Changes.Removed;
    Run->WSockDeleted = Changes.LibraryBefore;
    DisplayNotWritten(Run, Names->Shown, Reason);
}

void ScanMembers(RUN* Run, int Handle, int64_t At, NAMES* Names, MEMBER_PLACE* Place) {
    const size_t Len = Names->Len;
    ARC_FIND Find;
    int Rc = dos_arc_first(Handle, At, &Run->ArcLimits, &Find);
    // A ZIP that is a file of the drive is written again under /REPAIR
    // with what its members' repairs asked for.
    ARCHIVE_CHANGES Changes{};
    const bool OuterEditing = Place->Editing;
    const bool Editing = Rc == 0 && Run->Repair == 1 && Place->Count == 0 && dos_arc_writable(&Find) == 1;
    Place->Editing = Editing;
    for (; Rc == 0; Rc = dos_arc_next(&Find)) {
        if (Find.kind != ARC_FILE || !Beneath(Find.path, Names->Under)) continue;
        Enter(Names, Find.path);
        Names->Len = std::strlen(Names->Shown);
        DisplayFileName(Run, Names->Shown);
        if (Find.encrypted) {
            DisplayNotRead(Run, Names->Shown, "encrypted", "");
            Leave(Names, Len);
            continue;
        }
        int Member = dos_arc_open(&Find);
        int Result = Member < 0 ? -2 : ScanOneMember(Run, Member, &Find, Names, Place, Editing ? &Changes : nullptr);
        if (Member >= 0) dos_close(Member);
        if (Result == -2) {
            if (Member < 0 && dos_arc_check(&Find) == 0) std::strcpy(Find.reason, "cannot be opened");  // NOLINT
            DisplayNotRead(Run, Names->Shown, Find.reason, Find.message);
            Leave(Names, Len);
            if (Changes.Asked > 0) WriteBack(Run, &Find, -1, Names, Place, Changes);
            Place->Editing = OuterEditing;
            dos_arc_close(&Find);
            return;
        }
        Leave(Names, Len);
    }
    if (Rc < 0) {
        if (Find.memberFailed) Enter(Names, Find.path);
        DisplayNotRead(Run, Names->Shown, Find.reason, Find.message);
        Leave(Names, Len);
    }
    if (Changes.Asked > 0) WriteBack(Run, &Find, Rc, Names, Place, Changes);
    Place->Editing = OuterEditing;
    dos_arc_close(&Find);
}

void ScanArchiveAt(RUN* Run, int Handle, int64_t At, const char* FileName) {
    NAMES Names;
    std::strncpy(Names.Shown, FileName, kShownMax - 1);
    Names.Shown[kShownMax - 1] = 0;
    Names.Len = std::strlen(Names.Shown);
    Names.Sep = '>';
    Names.Under = "";
    MEMBER_PLACE Place{};
    Place.Outer = FileName;
    ScanMembers(Run, Handle, At, &Names, &Place);
}

}  // namespace

void ScanArchiveFile(RUN* Run, const char* FileName, int64_t At) {
    int Handle = dos_open_read(FileName);
    if (Handle < 0) {
        DisplayError(Run, FileName, 1);
        return;
    }
    ScanArchiveAt(Run, Handle, At, FileName);
    dos_close(Handle);
}

void ScanArchiveOpen(RUN* Run, int Handle, const char* Shown) { ScanArchiveAt(Run, Handle, 0, Shown); }

void ScanCdImage(RUN* Run, int Handle, char Letter, const char* Under) {
    NAMES Names;
    Names.Shown[0] = Letter;
    Names.Shown[1] = ':';
    Names.Shown[2] = 0;
    Names.Len = 2;
    Names.Sep = '\\';
    Names.Under = Under;
    const char Drive[3] = {Letter, ':', 0};
    MEMBER_PLACE Place{};
    Place.Outer = Drive;
    Place.OnCd = true;
    ScanMembers(Run, Handle, 0, &Names, &Place);
}
