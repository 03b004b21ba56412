// The host primitives beneath the DOS drive. platform/dos/ keeps every DOS
// rule (names, lookups, attributes, handles); a backend only touches
// storage: the real file system (hostfs.cpp) or memory (test/memfs.cpp).
//
// Every primitive that can fail answers 0 or a negative errno value.
// Nothing here follows a symbolic link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// What a kind of storage can do: one table for each kind of backend, its
// operations given the object they act on (self: the backend's own record,
// as BACKEND carries it beside the table).
struct BACKEND_OPS {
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
    int (*open_top)(void* self, char drive, bool absolute, DirRef* out);
    // A directory entry of parent, opened as a directory (".." allowed).
    int (*open_dir)(void* self, DirRef parent, const char* name, DirRef* out);
    void (*close_dir)(void* self, DirRef dir);
    // Regular files and directories of dir; links and special files are left out.
    int (*list_dir)(void* self, DirRef dir, std::vector<HostEntry>* out);
    // Kind and owner-write bit of one entry.
    int (*stat)(void* self, DirRef dir, const char* name, HostKind* kind, bool* writable);
    // The DOS attribute byte kept beside the entry; *attr is -1 when none is kept.
    int (*get_dosattr)(void* self, DirRef dir, const char* name, int* attr);
    int (*set_dosattr)(void* self, DirRef dir, const char* name, int attr);
    // Gives (or takes away) write permission.
    int (*set_writable)(void* self, DirRef dir, const char* name, bool writable);
    // Opens a regular file: never a link, never blocks. *size is its length,
    // *writable its owner-write bit and *id its identity, all read from the
    // opened file (what fd_stat would answer, without asking again); for a
    // peek, *size may be -1 and the rest unread.
    int (*open_file)(void* self, DirRef dir, const char* name, OpenMode mode, int* fd, int64_t* size, bool* writable,
                     FileId* id);
    int64_t (*pread)(void* self, int fd, void* buf, size_t count, int64_t offset);
    int64_t (*pwrite)(void* self, int fd, const void* buf, size_t count, int64_t offset);
    int64_t (*size)(void* self, int fd);
    int (*truncate)(void* self, int fd, int64_t length);
    // Flushes the file's data to storage.
    int (*sync)(void* self, int fd);
    // Closes the file: 0, or a negative errno when what its writes left
    // could not be made to stay (it is closed all the same).
    int (*close)(void* self, int fd);
    // Renames without ever replacing an existing entry.
    int (*rename)(void* self, DirRef from_dir, const char* from, DirRef to_dir, const char* to);
    // Removes a regular file while its owner-write bit is set (-EACCES when
    // clear), both read from the entry itself just before it goes.
    int (*unlink)(void* self, DirRef dir, const char* name);
    // The identity of one entry. A link or special file, which no listing
    // holds, fails with ELOOP: it is never the file that was listed,
    // whatever inode number it was given.
    int (*identify)(void* self, DirRef dir, const char* name, FileId* id);
    // The length and identity of an open file, as an open for reading gives
    // them; -EINVAL when it is not a regular file.
    int (*fd_stat)(void* self, int fd, int64_t* size, FileId* id);
    // The DOS attribute byte kept beside an open directory, as get_dosattr
    // gives it for the directory's entry; -1 when none is kept. Null where
    // a directory's own reference is no cheaper way to it than its name.
    int (*get_dir_dosattr)(void* self, DirRef dir, int* attr);
    // Whether a regular file has names besides this one (hard links): 1 or
    // 0, or a negative errno. Null where every file has one name.
    int (*has_links)(void* self, DirRef dir, const char* name);
    // The long name stored with an entry, in UTF-8; -ENOENT when it has
    // none. Null where names have no long form.
    int (*long_name)(void* self, DirRef dir, const char* name, std::string* out);
    // The case an entry's stored 8.3 name is shown in where it has no long
    // name: kNameLowerBase and kNameLowerExt, as Windows NT keeps them beside
    // the name. Null where names have no such marks.
    int (*name_case)(void* self, DirRef dir, const char* name, int* lower);
    // Makes a new, empty regular file in dir, open for reading and writing,
    // under a name no entry of dir has, which the backend chooses from stem
    // (a short name; on a FAT volume an 8.3 one, "ZWNEW.TMP"): the name in
    // *name, the descriptor in *fd. Null where files cannot be made.
    int (*create_temp)(void* self, DirRef dir, const char* stem, std::string* name, int* fd);
    // Puts the regular file tmp of dir (made by create_temp, written, synced
    // and closed) in the place of the regular file name of dir, in one step
    // that a kill cannot split: afterwards name is the new file, with the
    // old one's attributes and permissions, tmp is gone, and the old file's
    // data is freed. Null where it cannot be done.
    int (*replace)(void* self, DirRef dir, const char* tmp, const char* name);
};

// A backend: its table and the object the table acts on, which the
// caller owns and keeps for as long as anything uses the backend.
struct BACKEND {
    const BACKEND_OPS* ops = nullptr;
    void* self = nullptr;
};

// The host backend's own record: the directory descriptors not yet read
// from, so that a listing of one starts at its beginning without a seek
// (descriptors past the table are always sought).
struct HOST_FS {
    std::array<bool, 1024> fresh{};
};
// The real directory tree (backend/hostfs.cpp), over fs.
BACKEND host_backend(HOST_FS* fs);

// A dry run's layer over another backend (backend/overlay.cpp): every
// change (writes, lengths, attributes, renames, deletions) is kept in
// memory and read back from there; the backend below is only ever read.
struct OVERLAY;
// A new, empty layer over below, which must outlive it.
OVERLAY* overlay_new(BACKEND below);
void overlay_free(OVERLAY* ov);
struct OVERLAY_FREE {
    void operator()(OVERLAY* ov) const { overlay_free(ov); }
};
using OVERLAY_PTR = std::unique_ptr<OVERLAY, OVERLAY_FREE>;
BACKEND overlay_backend(OVERLAY* ov);

// ---- the drive over a backend (dos/drive.cpp) -----------------------------

namespace dosdrive {
struct DRIVE;
}
using dosdrive::DRIVE;

// Lets a drive go, and with it all it holds open; when it was the drive in
// use, the DOS services have none until the next mount.
void drive_release(DRIVE* drive);
struct DRIVE_FREE {
    void operator()(DRIVE* drive) const { drive_release(drive); }
};
using DRIVE_PTR = std::unique_ptr<DRIVE, DRIVE_FREE>;
// A new drive over backend, with an empty cache, owned by the caller and
// made the drive the DOS services act on. The drive in use before lets go
// of what it holds open (its handles, ending the changes under way, its kept
// peek and directories): its handles and searches are then nobody's, and
// its owner only releases it.
DRIVE_PTR drive_mount(BACKEND backend);
// A file the caller opened itself (fd, read-only, its length size), taken
// by the drive in use as a DOS handle for reading: the drive closes fd with
// the handle. -1 when there is no drive or no room (fd is then closed).
int drive_adopt_file(int fd, int64_t size);
