// The host primitives beneath the DOS drive. platform/dos/ keeps every DOS
// rule (names, lookups, attributes, handles); a backend only touches
// storage: the real file system (hostfs.cpp) or memory (test/memfs.cpp).
//
// Every primitive that can fail answers 0 or a negative errno value.
// Nothing here follows a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum HostKind : uint8_t { HK_FILE, HK_DIR, HK_OTHER };

// Which file an entry is: a name may come to stand for another file (one
// renamed over it by someone else), the device and inode do not. dev is 0
// when not known.
struct FileId {
    uint64_t dev = 0;
    uint64_t ino = 0;
};

inline bool operator==(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }
inline bool operator!=(const FileId& a, const FileId& b) { return !(a == b); }

struct HostEntry {
    std::string name;
    HostKind kind;
    FileId id;      // as the listing tells it
    int attr = -1;  // the DOS attribute byte, when the listing holds it
};

using DirRef = intptr_t;  // an open directory of the backend

// How an 8.3 name is shown where the storage marks it (name_case below).
constexpr int kNameLowerBase = 0x08;  // the part before the dot in lower case
constexpr int kNameLowerExt = 0x10;   // the extension in lower case

// What a file is opened for. A peek reads a few bytes of its head and
// decides nothing by itself: the backend may leave its length, write bit
// and identity unread (*size is then -1), which on a host saves a status
// call for each of the many files that are only probed.
enum OpenMode : uint8_t { OPEN_PEEK, OPEN_READ, OPEN_WRITE };

struct Backend {
    // How the storage names its files. A host tree has host names, which
    // the drive shows by 8.3 names and aliases of its own, sorted; a FAT
    // volume stores the 8.3 names themselves, in its directory's order,
    // and the drive shows them as they stand.
    bool stored_names;
    // The drive a path without a letter is on, 0 when paths without a
    // letter are host paths (relative to the current directory, or to "/").
    // With a default drive, "X:" selects a volume and every path starts at
    // its root.
    char default_drive;
    // The top of a drive ('C'...) or, for drive 0, the root ("/") or the
    // current directory. -ENOENT for a drive there is not.
    int (*open_top)(char drive, bool absolute, DirRef* out);
    // A directory entry of parent, opened as a directory (".." allowed).
    int (*open_dir)(DirRef parent, const char* name, DirRef* out);
    void (*close_dir)(DirRef dir);
    // Regular files and directories of dir; links and special files are left out.
    int (*list_dir)(DirRef dir, std::vector<HostEntry>* out);
    // Kind and owner-write bit of one entry.
    int (*stat)(DirRef dir, const char* name, HostKind* kind, bool* writable);
    // The DOS attribute byte kept beside the entry; *attr is -1 when none is kept.
    int (*get_dosattr)(DirRef dir, const char* name, int* attr);
    int (*set_dosattr)(DirRef dir, const char* name, int attr);
    // Gives (or takes away) write permission.
    int (*set_writable)(DirRef dir, const char* name, bool writable);
    // Opens a regular file: never a link, never blocks. *size is its length,
    // *writable its owner-write bit and *id its identity, all read from the
    // opened file (what fd_stat would answer, without asking again); for a
    // peek, *size may be -1 and the rest unread.
    int (*open_file)(DirRef dir, const char* name, OpenMode mode, int* fd, int64_t* size, bool* writable, FileId* id);
    int64_t (*pread)(int fd, void* buf, size_t count, int64_t offset);
    int64_t (*pwrite)(int fd, const void* buf, size_t count, int64_t offset);
    int64_t (*size)(int fd);
    int (*truncate)(int fd, int64_t length);
    // Flushes the file's data to storage.
    int (*sync)(int fd);
    // Closes the file: 0, or a negative errno when what its writes left
    // could not be made to stay (it is closed all the same).
    int (*close)(int fd);
    // Renames without ever replacing an existing entry.
    int (*rename)(DirRef from_dir, const char* from, DirRef to_dir, const char* to);
    // Removes a regular file while its owner-write bit is set (-EACCES when
    // clear), both read from the entry itself just before it goes.
    int (*unlink)(DirRef dir, const char* name);
    // The identity of one entry. A link or special file, which no listing
    // holds, fails with ELOOP: it is never the file that was listed,
    // whatever inode number it was given.
    int (*identify)(DirRef dir, const char* name, FileId* id);
    // The length and identity of an open file, as an open for reading gives
    // them; -EINVAL when it is not a regular file.
    int (*fd_stat)(int fd, int64_t* size, FileId* id);
    // The DOS attribute byte kept beside an open directory, as get_dosattr
    // gives it for the directory's entry; -1 when none is kept. Null where
    // a directory's own reference is no cheaper way to it than its name.
    int (*get_dir_dosattr)(DirRef dir, int* attr);
    // Whether a regular file has names besides this one (hard links): 1 or
    // 0, or a negative errno. Null where every file has one name.
    int (*has_links)(DirRef dir, const char* name);
    // The long name stored with an entry, in UTF-8; -ENOENT when it has
    // none. Null where names have no long form.
    int (*long_name)(DirRef dir, const char* name, std::string* out);
    // The case an entry's stored 8.3 name is shown in where it has no long
    // name: kNameLowerBase and kNameLowerExt, as Windows NT keeps them beside
    // the name. Null where names have no such marks.
    int (*name_case)(DirRef dir, const char* name, int* lower);
};

extern const Backend kHostBackend;
extern const Backend kMemBackend;
// The FAT volumes of a disk image (platform/fat/fatbackend.cpp), as
// lettered drives: the image fat_backend_use puts behind it.
extern const Backend kFatBackend;
// A dry run's layer over the host backend (backend/overlay.cpp): every
// change (writes, lengths, attributes, renames, deletions) is kept in
// memory and read back from there; the host is only ever read.
extern const Backend kOverlayBackend;
// Empties the layer: what an earlier run kept is gone.
void overlay_reset();

// dos/drive.cpp: puts a new drive over a backend, with an empty cache; the
// handles and searches of the one before are then nobody's.
void drive_mount(const Backend* backend);
