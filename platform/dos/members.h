// The drive's archive searches (members.cpp) and what writes one again
// (zipwrite.cpp) share: the search's record.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/dos.h"

namespace dosdrive {

constexpr int64_t kHeadKept = int64_t{256} * 1024;  // a member's bytes kept in memory
constexpr size_t kPiece = size_t{64} * 1024;        // what one pull unpacks at most
constexpr int kArcHandleBase = 1 << 20;             // member handles: this plus the search's slot

// A change asked for to one member, made when the archive is written again.
struct ArcChange {
    uint64_t ordinal = 0;  // the member's place among the headers the reader gave, from 0
    std::string name;      // its path as the reader gave it, to be checked against the directory
    ARC_CHANGE change = ARC_DROP;
    std::string newName;  // a rename's new path, "/" between folders
    int spool = -1;       // a replacement's bytes: the member's copy, as its handle left it
};

// The members of a ZIP read straight from the drive's file (zipread.cpp).
struct ZipDirect;
struct ZipDirectFree {
    void operator()(ZipDirect* d) const;
};

// One search: its reader over its source, and the member in hand.
struct ArcSearch {
    int source = -1;          // the handle the archive is read from
    int64_t offset = 0;       // where in it the archive begins
    int64_t sourcePos = 0;    // the place its reader stands at, from the archive's start
    int parent = -1;          // the slot whose member is the source; -1 for a file of the drive
    ARCHIVE_READER reader;    // the archive's reader
    ARCHIVE_MEMBER member;    // the member in hand
    bool onMember = false;    // a member is in hand
    bool countSkips = false;  // skipping a member's rest unpacks it: counted as unpacked
    // The member's bytes as far as read: the first kHeadKept in head, and
    // once it runs past those, all of them in the file spool.
    std::unique_ptr<uint8_t[]> head;
    std::unique_ptr<uint8_t[]> piece;
    int spool = -1;
    int64_t pulled = 0;
    bool ended = false;     // the member's end was reached
    bool open = false;      // a handle is open on it
    bool writable = false;  // and it may write: the whole member is in the spool, which its writes change
    int64_t written = -1;   // the copy's length once it was written to; -1 before
    int64_t pos = 0;        // the handle's place
    // The changes asked for, and whether the archive was read to its end
    // (the search then stays, for them, until it is closed).
    std::vector<ArcChange> changes;
    bool done = false;
    // A ZIP's members read straight from its file, null for none.
    std::unique_ptr<ZipDirect, ZipDirectFree> direct;
    ~ArcSearch() {
        if (spool >= 0) ::close(spool);
        for (ArcChange& c : changes)
            if (c.spool >= 0) ::close(c.spool);
    }
};

// A descriptor read by pread at a place of its own, as an archive's
// source: a file of the drive (through its backend), or a host file of the
// run's own (a member's copy).
struct FD_SOURCE {
    int fd = -1;
    bool drive = false;  // read through the drive's backend (else the host's own pread)
    int64_t pos = 0;
    int64_t size = 0;
};
ARCHIVE_SOURCE FdSourceOf(FD_SOURCE* s);

// The search of a slot; null for none.
ArcSearch* ArcSlot(int i);

// The straight read of a ZIP's members (zipread.cpp): opened once the
// search's reader is, over a file of the drive read from its start, when
// its directory holds together; each member in hand taken when its entry
// matches and its method is stored or deflate; its bytes as far as asked
// for, inflated no further, checked against the entry's CRC-32 and size
// at its end, and counted against the reader's limits as the reader would.
void DirectOpen(ArcSearch* s);
void DirectMember(ArcSearch* s);
bool DirectReads(const ArcSearch* s);
int64_t DirectRead(ArcSearch* s, uint8_t* to, size_t n);

}  // namespace dosdrive
