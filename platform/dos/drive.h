// The DOS drive's own records, shared by its files (platform/dos/): the
// directory cache and its listings, the searches, the handles and their
// read cache, all kept in one record, the drive, the one in use reached
// through g_drive. Nothing here is for the logic, which sees only dos.h.
//
// Each host directory is listed once and kept, with the DOS names of its
// entries sorted, so that the searches and the lookups that follow answer
// from memory. A change made through the drive (rename, delete) updates
// that listing in place; names already given keep their DOS names.
//
// As on a FAT disk, an entry keeps its slot: a deleted one becomes a
// tombstone, a renamed one takes its new name where it stands, and one moved
// in from another directory is added at the end. Searches walk the slots by
// index, so a change never shows a search an entry twice, and costs a
// lookup, not a copy of the directory.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/dos.h"
#include "platform/dos/guard.h"
#include "platform/dos/names.h"

namespace dosdrive {

struct Entry {
    std::string host;   // the host's name
    char dos[16];       // its DOS name, upper case, at most kDosLen long, zero-padded
    dosnames::Fcb fcb;  // the DOS name in its 8-plus-3 fields
    HostKind kind;
    int16_t hs;  // hidden and system bits, -1 until read
    bool gone;   // deleted or moved out: a tombstone
    bool named;  // named through the drive: found by the side index
    FileId id;   // the file as listed, or as last opened by this name
};

// The names a renamed slot of the sorted part was listed by: its place in
// the order of the listing rests on them.
struct Listed {
    std::string host;
    std::string dos;
};

// One directory's slots. Slots [0, sorted) came from the listing, sorted by
// DOS name, and are found by binary search; a slot named through the drive
// since then (renamed in place or moved in at the end) is found through
// the side index instead. Names given through the drive are upper case,
// so one map by host name serves exact and case-blind lookups alike.
struct Listing {
    std::vector<Entry> slots;
    size_t sorted = 0;
    // Slots [0, sorted) by host name, ignoring case: made by the first
    // lookup by host name, which a walk by DOS names never makes.
    mutable std::vector<uint32_t> byHost;
    mutable bool byHostMade = false;
    mutable int hostScans = 0;                // lookups by host name made without it
    std::map<std::string, size_t> dosNamed;   // DOS name -> slot of a named entry
    std::map<std::string, size_t> hostNamed;  // host name -> slot of a named entry
    std::map<size_t, Listed> listedAs;        // renamed slots of [0, sorted)
    Entry& operator[](size_t i) { return slots[i]; }
    const Entry& operator[](size_t i) const { return slots[i]; }
};

struct DirNode {
    DirRef ref = -1;
    const std::string* key = nullptr;  // host names from the top, joined by '/': the cache's key
    std::unique_ptr<Listing> list;     // null until listed
    int listError = 0;                 // the listing's errno when it failed
    int pins = 0;                      // open searches on it
    unsigned long used = 0;            // for eviction
};

// Holds a node in the cache for as long as it is in scope.
struct Pin {
    explicit Pin(DirNode* n) : node(n) { node->pins++; }
    ~Pin() { node->pins--; }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    DirNode* node;
};

struct Search {
    bool open = false;
    DirNode* node = nullptr;
    size_t next = 0;
    size_t end = 0;  // slots added after the search began are not its own
    dosnames::Fcb pattern;
    bool all = false;  // the pattern matches every name
    uint8_t attrmask = 0;
};

// A stretch of the file kept in memory: whole pages around what was read.
// Its buffer is made on the first miss and kept with the handle's slot, so
// later files opened in that slot read into it without an allocation.
struct Segment {
    int64_t start = 0;
    int64_t len = 0;  // 0: empty
    std::unique_ptr<uint8_t[]> bytes;
};

// An open file. Reads are served from two segments, one for the head of
// the file (its headers) and one for whatever else was read last (the entry
// window, the tail); writes go through to the file and into the segments,
// so every read sees the bytes as they stand.
struct Handle {
    bool used = false;
    int fd = -1;
    bool write = false;
    bool peek = false;
    DirNode* node = nullptr;  // where the file was opened: its directory and slot
    long slot = -1;
    int64_t pos = 0;
    int64_t size = 0;  // the file's length, kept up to date by our writes; -1 until asked after a peek
    Segment seg[2];
    long guard = -1;  // the guard's token of a write, told when it closes
};

constexpr size_t kDosLen = 12;  // the longest DOS name an entry shows
// In the side index of a volume's own listing: a name more than one entry
// shows, which stands for none of them.
constexpr size_t kNotUnique = static_cast<size_t>(-1);
// What a lookup answers for such a name.
constexpr long kAmbiguous = -2;

constexpr int64_t kLine = 64;                        // the unit of a fill: a cache line
constexpr int64_t kMinFill = 1024;                   // what a fill reads at least
constexpr int64_t kMaxSegment = int64_t{16} * 1024;  // larger reads go straight to the file
constexpr int64_t kDirect = 2048;                    // and, when not held already, reads of this much

constexpr size_t kKeptEntries = 4096;  // the largest listing whose room is kept
constexpr int kFirstHandle = 5;
constexpr size_t kMaxNodes = 48;
constexpr size_t kMinNodes = 4;
constexpr int64_t kMax32 = 0x7FFFFFFF;

// The walk to the directory part resolved from its components last, one
// step per directory reached: the components after step k begin at
// trailPart[trail[k].at]. A walk with the same beginning picks up at
// its last step in common instead of at the top: a tree walk asks for
// each child of the directory it came from. A step holds only while every
// step before it does, since its lookup was made in their listings.
struct TrailStep {
    size_t at;
    DirNode* node;
    std::string key;
};

// An archive read as a search (members.cpp).
struct ArcSearch;
struct ArcSearchFree {
    void operator()(ArcSearch* s) const;
};

// A drive: its backend and everything kept over it. Made by drive_mount,
// owned by whoever mounted it.
struct DRIVE {
    BACKEND be;
    const DRIVE_GUARD* guard = nullptr;  // told of each change; null for none
    std::unordered_map<std::string, std::unique_ptr<DirNode>> nodes;
    std::unordered_map<std::string, std::string> literal;  // DOS dir part -> key
    std::string lastDirPart;                               // the directory part resolved last
    DirNode* lastNode = nullptr;                           // and its node
    std::string trailPart;
    std::vector<TrailStep> trail;
    unsigned long clock = 0;
    size_t maxNodes = kMaxNodes;  // directory descriptors the cache may keep
    std::vector<Search> searches;
    std::vector<Handle> handles;
    // The archives read as searches, and the folder of their members' spool
    // files (-1 until the first is needed), removed with the drive.
    std::vector<std::unique_ptr<ArcSearch, ArcSearchFree>> arcs;
    int spoolDir = -1;
    std::string spoolPath;
    // A peek, once closed, keeps its descriptor and what was read through it
    // in its slot until the next open or change: the walk peeks at every file
    // and at once opens again each one it scans. An open for reading of that
    // same entry, in that same slot, takes them and asks the open file for its
    // length and identity, instead of opening the name a second time.
    int kept = -1;  // the slot's index, -1 for none
    // The entry a search gave last: the walk opens it next, by its directory's
    // path and the name given.
    DirNode* givenNode = nullptr;
    size_t givenSlot = 0;
    // Room kept from one call to the next, so that it is made once: a
    // listing's scratch (given back after a directory of very many
    // entries), a path's parts as a lookup or a search splits them.
    std::vector<HostEntry> rawList;
    std::vector<dosnames::DosName> rawDos;
    std::vector<uint32_t> rawOrder;
    std::vector<std::string_view> rawNames;
    std::unique_ptr<dosnames::AliasRoom, dosnames::AliasRoomFree> aliasRoom{dosnames::NewAliasRoom()};
    std::string comp;
    std::string entryDir, entryLast;
    std::string findDir, findPattern;
};

// The drive the DOS services act on, as they take no drive of their own:
// only a pointer to it, set by each mount and cleared when the drive it
// points to is released. The drive's owner is whoever mounted it, never
// this pointer. Null before the first mount.
extern DRIVE* g_drive;

inline bool IsSep(char c) { return c == '\\' || c == '/'; }

inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// What a service answers when memory ran out under it.
inline int NoMemory() {
    errno = ENOMEM;
    return -1;
}

inline bool OutOfDescriptors(int rc) { return rc == -EMFILE || rc == -ENFILE; }

// Why a lookup found no entry: none has the name, or more than one.
inline int LookupErrno(long at) { return at == kAmbiguous ? ENOTUNIQ : ENOENT; }

// ---- the directory cache (dircache.cpp) -----------------------------------

// Closes a node's directory.
void DropNode(DirNode* n);
// A node about to go: nothing may reach it, or find a way through it.
void Forget(DirNode* n);
// Closes every cached directory and forgets every node.
void ClearCache();
// How many directories the cache may keep open, by the descriptor limit.
size_t NodeBudget();
// Keeps the cache within its budget, least recently used first.
void Trim();
// Closes every cached directory nothing pins; true when one was closed.
bool DropIdle();
// The node of a directory by its key, opened (from parent, by its host
// name, or as a top) when not cached; null with errno when it cannot be.
DirNode* NodeFor(const std::string& key, DirNode* parent, const std::string& hostName);

// ---- listings and lookups (listing.cpp) -----------------------------------

void SetDos(Entry& e, const std::string& name);
void SetDos(Entry& e, const dosnames::DosName& name);
// Lists a node's directory once: 0, or a negative errno.
int EnsureListed(DirNode* n);
// Orders names as upper case, without making the upper-case copy.
int CompareNoCase(const char* a, const char* b);
// The live slot of a DOS name; -1 when none, kAmbiguous when shared.
long FindDos(const Listing& l, const char* name);
// Finds a name in a listing by its DOS name or its host name.
long FindEntry(const Listing& list, const std::string& name, bool hostFirst = false);
// Takes a slot out of the side index (a no-op for one that was listed).
void Unname(Listing& l, size_t i);
// The DOS name a file renamed into a directory takes.
std::string NewDosName(const Listing& l, const std::string& host);

// ---- paths (resolve.cpp) --------------------------------------------------

// Where the components of a path begin, and the key of its top.
std::string TopKey(const char* path, size_t* begin);
std::string ChildKey(const std::string& key, const std::string& host);
// The node of a DOS path's directory part; null with errno when none.
DirNode* ResolveDir(const std::string& dirPart);
// Splits a DOS path into its directory part and its last component.
void SplitLast(const char* path, std::string* dirPart, std::string* last);
// A path's directory node and the index of its entry; false with errno.
bool ResolveEntry(const char* path, DirNode** node, long* index);

// ---- handles (handles.cpp) ------------------------------------------------

// Closes the kept descriptor, if any.
void DropKept();
// The kept peek taken by an open for reading of its own entry: its
// handle; -1 when there is none to take, 0 when the file cannot be read.
int TakeKept(OpenMode mode, DirNode* n, long at);
// Takes a handle slot for an opened file: the handle, or -1.
int NewHandle(int fd, OpenMode mode, int64_t size, DirNode* node, long slot);
// The open file a handle of the drive stands for; null for none.
Handle* HandleOf(int handle);
// The file services on the drive's own handles (fileio.cpp hands each
// handle to these or to a member's).
int32_t HandleRead(int handle, void* buf, uint32_t count);
int32_t HandleWrite(int handle, const void* buf, uint32_t count);
int HandleChsize(int handle, int32_t length);
int HandleCommit(int handle);
int32_t HandleSeek(int handle, int32_t offset, int whence);
int32_t HandleTell(int handle);
int64_t HandleLength(int handle);
int HandleClose(int handle);

// ---- members of archives as files (members.cpp) ---------------------------

// Whether a handle stands for an archive's member (whether or not still open).
bool IsMemberHandle(int handle);
// The file services on a member's handle, as those of the drive's own
// handles answer.
int64_t MemberRead(int handle, void* buf, int64_t n);
int64_t MemberSeek(int handle, int64_t offset, int whence);
int64_t MemberTell(int handle);
int64_t MemberSize(int handle);
int64_t MemberWrite(int handle, const void* buf, int64_t n);
int MemberChsize(int handle, int64_t length);
int MemberCommit(int handle);
int MemberClose(int handle);
// Closes every search and removes the spool folder.
void EndArchives();

}  // namespace dosdrive
