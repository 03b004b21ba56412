// The platform seam: the DOS services the scanner is written against.
//
// The logic calls nothing else of the system. Behind these functions sits
// one DOS drive, either over the host's directory tree (dos_use_host) or
// in memory (dos_use_fake, for tests; see fake.h), or over a disk image:
// the drive mounted last. The seam keeps only a pointer to that drive, never
// a drive of its own: the drive is its mounter's, and once released leaves
// the services with none until the next mount.
//
// Return conventions, once for all:
//   handles   a small integer >= 5 on success, -1 on failure
//   counts    bytes moved (0 at end of file), -1 on failure
//   int       0 on success, -1 on failure
//   search    0 an entry was found, 1 no (further) entry matches,
//             -1 the search itself failed (the directory cannot be read)
//
// Memory: a service that needs memory (to list a directory, resolve a
// path, keep a search, a name or a handle, read through its cache) and
// finds none fails with its failure value and errno ENOMEM, and changes
// nothing. Nothing of that failure is kept: dos_findfirst answers -1 when
// the directory cannot be listed for want of memory, and a later call lists
// it again.
#pragma once

#include <cstddef>
#include <cstdint>

// DOS attribute bits.
constexpr uint8_t FA_RDONLY = 0x01;
constexpr uint8_t FA_HIDDEN = 0x02;
constexpr uint8_t FA_SYSTEM = 0x04;
constexpr uint8_t FA_LABEL = 0x08;
constexpr uint8_t FA_DIREC = 0x10;
constexpr uint8_t FA_ARCH = 0x20;

// Sizes of the parts of a split path, terminators included.
constexpr int MAXPATH = 80;
constexpr int MAXDRIVE = 3;
constexpr int MAXDIR = 66;
constexpr int MAXFILE = 9;
constexpr int MAXEXT = 5;

// ---- file services by path ------------------------------------------------

// Opens a regular file for reading, binary. Never follows a symbolic link,
// never blocks. Position 0.
int dos_open_read(const char* path);
// Opens a regular file for a look at its first bytes, as dos_open_read
// does, for less: the name keeps standing for the file it stood for (see
// below), and the length is found when first asked for.
int dos_open_peek(const char* path);
// Opens a regular file for reading and writing. Fails on a read-only file
// and on a file of 2 GiB or more.
int dos_open_rw(const char* path);
// Changes by name (dos_setattr, dos_rename, dos_unlink, dos_replace) act
// only on the file the drive knows by that name: the one it last opened by
// it, or else the one it listed. When another file has been put in its
// place since (a rename over it by someone else), they fail and change
// nothing.

// Sets the DOS attributes of a file (read-only, hidden, system, archive).
int dos_setattr(const char* path, uint8_t attr);
// Reads the DOS attributes of a file or directory; -1 when it is not there.
int dos_getattr(const char* path);
// Renames a file. Never replaces: fails with errno EEXIST when the new
// name exists in any letter case (on a disk image, also as a long name).
// The new name is created in upper case.
int dos_rename(const char* from, const char* to);
// Deletes a file. Fails on a read-only file.
int dos_unlink(const char* path);
// A new, empty file for reading and writing in the directory of path's file,
// under a name of the drive's choosing: the handle (as dos_open_rw gives),
// its DOS path in out (MAXPATH bytes). -1 with errno ENOTSUP where the drive
// cannot make files, or another errno. The file is no change of a file
// for the guard until it takes another's place (dos_replace).
int dos_create_beside(const char* path, char* out);
// Puts the file at tmp (made by dos_create_beside, written, committed and
// closed) in the place of the file at path, in one step a kill cannot split:
// path keeps its place in its directory, its DOS name and attributes, and
// then holds tmp's bytes; tmp is gone. 0, or -1 with nothing changed (tmp is
// then still there): errno EMLINK for a file with other names, EACCES for a
// read-only one, ENOENT when another file has taken path's place since the
// drive knew it, EPERM on the host for a file whose owner or group the user
// cannot give the new one, EBUSY while tmp is still open or path is open
// for writing.
int dos_replace(const char* tmp, const char* path);
// The DOS form of a typed path, in out (MAXPATH bytes): each component that
// exists becomes the DOS name a search shows for it (upper case), separators
// become "\\", a drive ("C:") is kept, ".", ".." and empty components stand
// as typed (".." still leads up), and from the first component that does not
// exist, or is a wildcard pattern, the rest is copied as typed. A component
// is matched by its exact host name first, then its exact DOS name, then
// its DOS name and its host name ignoring case; only a directory leads on.
// Drive letters are not mapped on this host: nothing under one exists.
// 0 when each component before the last is a directory (the last may or may
// not exist); 1 when one is missing or no directory; -1 when a directory
// could not be read; -2 when the result does not fit (out is then "").
int dos_truename(const char* path, char* out);
// dos_truename, and in *inside the answer dos_truename would give for the
// path taken as a directory to go into (a name after it): 0 when it names
// a directory that exists and could be entered, 1 when it names none (a
// file, a wildcard pattern, nothing, a link), -1 when a directory could
// not be read or entered, errno then saying why (ENOMEM when memory ran
// out). The scan of a path resolves it once with this.
int dos_truename_inside(const char* path, char* out, int* inside);

// Whether a file has other names than this one (hard links), through which
// a change made by this name would reach it too: 1 or 0, -1 when it cannot
// be told (it is not there, or no regular file).
int dos_haslinks(const char* path);

// The name the storage knows a file or directory by, in out (size bytes):
// on the host its host path (relative when typed relative), on a disk
// image "C:/" and the stored names, joined by "/". 0, or -1 when it is not
// there or the name does not fit.
int dos_hostname(const char* path, char* out, size_t size);

// The long name stored with the last component of a path on a disk image,
// in UTF-8, in out (size bytes). -1 when it has none, or it does not fit.
int dos_longname(const char* path, char* out, size_t size);

// How the last component's 8.3 name is shown by the systems that honour
// the case marks Windows NT stores beside it on a disk image (a name
// without a long name, written as "lower.exe"): DOS_LOWER_BASE and
// DOS_LOWER_EXT, 0 for none (always on the host); -1 when it is not there.
// DOS itself shows the name in upper case.
constexpr int DOS_LOWER_BASE = 0x08;
constexpr int DOS_LOWER_EXT = 0x10;
int dos_namecase(const char* path);

// ---- file services by handle ----------------------------------------------

constexpr int DOS_SEEK_SET = 0;
constexpr int DOS_SEEK_CUR = 1;
constexpr int DOS_SEEK_END = 2;

int32_t dos_read(int handle, void* buf, uint32_t count);
int32_t dos_write(int handle, const void* buf, uint32_t count);
// Moves the position; the result is the new position, -1 when it would be
// negative or past 2^31 - 1 (the position is then unchanged).
int32_t dos_lseek(int handle, int32_t offset, int whence);
int32_t dos_tell(int handle);
// The file's length in bytes, which may exceed what 32 bits can hold.
int64_t dos_filelength(int handle);
// Sets the file's length (cuts it short, or extends it with zeros).
int dos_chsize(int handle, int32_t length);
// Commits the file: what was written reaches storage before it returns
// (on a disk kept with an undo file: before anything written after it, and
// to stay once the file is closed).
int dos_commit(int handle);
// Closes the handle: 0, or -1 when what its writes left could not be made
// to stay (it is closed all the same).
int dos_close(int handle);

// ---- directory search -----------------------------------------------------

// A search record: the entry last found, and the state of the search.
struct FIND_DATA {
    uint8_t attrib;  // directory, hidden and system as the search needed them; never read-only
    uint16_t time;   // not kept by this drive: 0
    uint16_t date;   // not kept by this drive: 0
    uint32_t size;   // not kept by this drive: 0
    char name[13];   // 8.3 name, upper case
    int search;      // the drive's search slot, -1 when none is open
};

// Finds the first entry of the directory named by mask's directory part
// whose DOS name matches mask's last component and whose hidden, system
// and directory attributes are all in attrmask. Entries come sorted by
// DOS name, as the directory was when first listed; a search walks the
// entries where they stand while the directory changes through the drive,
// as on a FAT disk: a deleted entry is not met, a renamed one keeps its
// place under its new name (met once if the search has not passed it, not
// again if it has), and a file renamed in from another directory comes last
// and is met only by searches opened after it came. A directory that does
// not exist matches nothing (1).
// A search with FA_DIREC in its mask is a search for subdirectories: the
// hidden and system bits of its files are not read (their attrib shows
// FA_ARCH alone), so such files are listed whatever those bits hold.
int dos_findfirst(const char* mask, FIND_DATA* ffblk, uint8_t attrmask);
int dos_findnext(FIND_DATA* ffblk);
// Ends a search early (a search that has answered 1 or -1 is already over).
void dos_findclose(FIND_DATA* ffblk);

// Splits a path into drive ("C:"), directory (up to and including the last
// separator), name and extension (the last "." and what follows). Each part
// is cut to its size less one. Parts may be null.
void dos_fnsplit(const char* path, char* drive, char* dir, char* name, char* ext);
// Joins the parts back into path (MAXPATH bytes); null parts count as empty.
void dos_fnmerge(char* path, const char* drive, const char* dir, const char* name, const char* ext);

// Whether the file open on handle holds a disk image, by the test the host
// set (dos_set_image_test) on the first 512 bytes of the file: a FAT boot
// sector, a partition table or a virtual machine container at its start.
// 1 or 0; 0 when no test is set. The position is left where it was.
int dos_holds_image(int handle);
// The host's test of a file's first bytes for dos_holds_image; null for none.
void dos_set_image_test(bool (*holds)(const uint8_t* head, size_t len));

// The drive a path without a letter is on: 'C' on a disk image, 0 on the
// host, where such a path is a host path.
char dos_getdrive();

// ---- archives and CD images -----------------------------------------------

// An archive (ZIP, 7z, CAB, LHA, RAR, tar and its compressed forms, an ISO
// 9660 CD image) is read as a search over its members, in the order it
// stores them, from a file open for reading: a file of the drive, or a
// member of another archive (an archive inside an archive). The search's
// member in hand opens as a file for reading (dos_arc_open): its bytes are
// unpacked as far as they are read, those read kept for reading again, in
// memory for a member's head and past that in a temporary file of the
// run's own that has no name (what a look at a program's tail needs).

// The most one archive may make the reader do, set by the caller; the
// first passed ends the search with its reason.
struct ARC_LIMITS {
    uint64_t memberBytes;   // bytes of one member
    uint64_t archiveBytes;  // bytes unpacked from one archive, the archives inside it included
    uint64_t members;       // members of one archive
    uint64_t memoryBytes;  // what the reader and its decoders may hold for one archive, the archives inside it included
};

constexpr size_t kArcPathMax = 512;

enum ARC_KIND : uint8_t { ARC_FILE, ARC_FOLDER, ARC_OTHER };

// A search record: the member in hand, or when a call answered -1, why.
struct ARC_FIND {
    char path[kArcPathMax];      // its path as stored, "\\" between folders, cut to fit (then cut is set)
    char pathUtf8[kArcPathMax];  // as stored, in UTF-8 ("/" between folders); "" when the archive gives none
    char format[16];             // the archive's format ("ZIP", "CAB", "ISO 9660")
    char method[48];             // the format and method as the reader names them ("ZIP 2.0 (deflation)")
    int64_t size;                // bytes once unpacked; -1 when its header does not say
    ARC_KIND kind;
    bool encrypted;
    bool cut;
    // When a call answered -1: the member in hand was being read (its data
    // is what failed), or not (the archive itself: opening it, a header).
    bool memberFailed;
    char reason[32];    // "damaged", "truncated", "encrypted", "member too big", ...
    char message[160];  // the reader's own words
    int search;         // the drive's slot, -1 when none is open
};

// The format of the archive a file open on handle holds at offset (0, or
// where a self-extracting program's attached archive begins), by its
// content: the format's name, or null for none. The position is left where
// it was.
const char* dos_arc_format(int handle, int64_t offset);
// The name of an archive or compressed format the file on handle shows
// that the reader does not read ("ARJ", "SZDD"), or null: a file
// to name as not read, never to pass as scanned.
const char* dos_arc_unread(int handle);
// Opens the archive the file on handle holds from offset on (which stays
// the caller's, open until the search is closed) and finds its first member: 0 a member,
// 1 none, -1 the archive cannot be read (reason and message say why).
// Once a call of the search answers anything but 0, the search is over. The limits of an archive inside another are
// what is left of the outer one's.
int dos_arc_first(int handle, int64_t offset, const ARC_LIMITS* limits, ARC_FIND* find);
// The next member: as dos_arc_first. The member before is closed, and a
// handle open on it answers -1 from then on.
int dos_arc_next(ARC_FIND* find);
// 0, or -1 when a read of the member in hand failed (reason and message
// say why, memberFailed set): the search is then over.
int dos_arc_check(ARC_FIND* find);
// The member in hand (a regular one) as a file for reading: a handle, or
// -1. dos_read, dos_lseek, dos_tell, dos_filelength and dos_close serve it;
// it cannot be written.
int dos_arc_open(ARC_FIND* find);
// Ends a search early, or after its last answer; the changes asked for and
// not written are forgotten.
void dos_arc_close(ARC_FIND* find);

// ---- an archive written again ---------------------------------------------
//
// A ZIP archive that is a file of the drive can be written again with
// members dropped, renamed or given new bytes: beside it, through a new
// file that is flushed and then put in its place in one step, so that a
// stop at any moment leaves the old archive or the new one, whole.

enum ARC_CHANGE : uint8_t { ARC_DROP, ARC_RENAME, ARC_REPLACE };

// Whether the search's archive can be written again: 1 for a ZIP that is a
// file of a drive that can make files, 0 otherwise (a member of another
// archive, another format, a disk named whole, a CD image).
int dos_arc_writable(ARC_FIND* find);
// The member in hand for reading and writing: all of it copied out first
// to a temporary file, which its writes change (never the archive); a
// handle open on it for reading is this one from then on. A
// handle that dos_read, dos_write, dos_lseek, dos_chsize, dos_commit,
// dos_filelength and dos_close serve; -1 when the copy cannot be made.
int dos_arc_open_rw(ARC_FIND* find);
// Asks for a change to the member in hand, made when the archive is
// written again: dropped, renamed to newName (its path in the archive, "\\"
// between folders), or given the bytes of its copy as dos_arc_open_rw's
// handle, closed, left them. 0, or -1. A search with changes asked for is
// kept once read to its end (dos_arc_next answers 1) until it is closed.
int dos_arc_change(ARC_FIND* find, ARC_CHANGE change, const char* newName);
// Writes the search's archive, read to its end, again with its changes,
// and puts it in the place of the file at path (the file it was opened
// on): 0, or -1 with nothing changed and why in reason and message. With
// dryRun the new archive is made and thrown away: nothing is written.
// Once the new archive is written, the handle the search was opened on is
// closed here, before the old file is replaced (its close by the caller
// then answers -1).
int dos_arc_write(ARC_FIND* find, const char* path, bool dryRun);

// ---- strings and the critical section -------------------------------------

// Upper-cases the letters a to z in place; every other byte stays as it is.
void dos_strupr(char* s);
// 1 when the last component of a path holds "*" or "?".
int dos_haswild(const char* path);
// Brackets a change to a file, as DOS's critical section does: Ctrl-C and
// the termination signals wait until the outermost bracket ends. Brackets nest.
void dos_enter_critical();
void dos_leave_critical();

// ---- heap -----------------------------------------------------------------

// A zero-filled block, or null.
void* dos_calloc(size_t count, size_t size);
void dos_free(void* block);

// ---- text console ---------------------------------------------------------

// Formatted output: %s, %d, %ld, %c and %%. "\n" is a line break (to
// column 1 of the next row), "\t" moves to the next tab stop. Control bytes
// inside a %s argument are shown as "?".
void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The row of the cursor (from 1).
int con_wherey();
void con_hidecursor();
// Text that runs past the screen's last column continues on the next row.
// While clipping is on it is cut there instead: for the progress line, one
// row redrawn in place. Text written to a pipe or a file is never cut.
void con_clip(bool on);
// Brackets console calls that make one change of the screen, such as a new
// name on the progress line: what they draw reaches the screen whole, in
// one piece, when the frame ends.
void con_begin();
void con_end();
// The progress row: cells x to x+cells-1 of row y blanked, then text (its
// first cells bytes, control bytes as "?") put at column x, never wrapped;
// the cursor is left behind it. The screen reads so from the next console
// call on, but the row is drawn only when it can be seen: on a terminal at
// most once per interval (con_progress_interval), and always before any
// other call draws, moves the cursor or tells where it is.
void con_progress(int x, int y, int cells, const char* text);

// ---- choosing the drive and the console -----------------------------------

// The host drive over the real directory tree, and the console on fd 1.
void dos_use_host();
// Ends the run's console output: the last row, the cursor shown again.
void con_finish();
// Whether some of the output could not be written (a full disk, a pipe
// whose reader has gone).
bool con_failed();
