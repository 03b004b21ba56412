// The host backend: the real directory tree, reached only through open
// directory descriptors, so that no symbolic link is ever followed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>

#include "platform/backend/backend.h"
#include "platform/dos.h"
#include "platform/testhooks.h"

namespace {

constexpr const char* kAttrName = "user.DOSATTRIB";

int Fail() { return errno ? -errno : -EIO; }

// A regular file with other names, which a change made through this one
// would reach too: it is never written, its mode and attributes never
// changed, and it is never removed.
bool Shared(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

constexpr int kFreshSlots = static_cast<int>(std::tuple_size<decltype(HOST_FS::fresh)>::value);

HOST_FS& Fs(void* self) { return *static_cast<HOST_FS*>(self); }

// A directory descriptor just opened: not yet read from.
int FreshDir(void* self, int fd) {
    if (fd >= 0 && fd < kFreshSlots) Fs(self).fresh[static_cast<size_t>(fd)] = true;
    return fd;
}

int OpenTop(void* self, char drive, bool absolute, DirRef* out) {
    if (drive) return -ENOENT;  // drive letters are not mapped on this host
    int fd = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail();
    *out = FreshDir(self, fd);
    return 0;
}

int OpenDir(void* self, DirRef parent, const char* name, DirRef* out) {
    int fd = openat(static_cast<int>(parent), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail();
    *out = FreshDir(self, fd);
    return 0;
}

void CloseDir(void* self, DirRef dir) {
    int fd = static_cast<int>(dir);
    if (fd >= 0 && fd < kFreshSlots) Fs(self).fresh[static_cast<size_t>(fd)] = false;
    close(fd);
}

// The kernel's directory record, as getdents64 fills the buffer.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

int ListDir(void* self, DirRef dir, std::vector<HostEntry>* out) {
    int fd = static_cast<int>(dir);
    auto& fresh = Fs(self).fresh;
    if (fd >= 0 && fd < kFreshSlots && fresh[static_cast<size_t>(fd)])
        fresh[static_cast<size_t>(fd)] = false;
    else if (lseek(fd, 0, SEEK_SET) < 0)
        return Fail();
    struct stat here;
    if (fstat(fd, &here) != 0) return Fail();  // the device of every entry but a mount point
    out->clear();
    alignas(8) char buf[32768];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail();
        if (n == 0) break;
        for (long at = 0; at < n;) {
            auto* e = reinterpret_cast<LinuxDirent64*>(buf + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                // The file system does not say: ask, without following.
                struct stat st;
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
            }
            FileId id{static_cast<uint64_t>(here.st_dev), e->d_ino};
            if (type == DT_REG)
                out->push_back(HostEntry{name, HK_FILE, id});
            else if (type == DT_DIR)
                out->push_back(HostEntry{name, HK_DIR, id});
        }
    }
    return 0;
}

int Stat(void*, DirRef dir, const char* name, HostKind* kind, bool* writable) {
    struct stat st;
    if (fstatat(static_cast<int>(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    *kind = S_ISREG(st.st_mode) ? HK_FILE : S_ISDIR(st.st_mode) ? HK_DIR : HK_OTHER;
    *writable = (st.st_mode & S_IWUSR) != 0;
    return 0;
}

// The hex text Samba and Wine keep, such as "0x22"; -1 for anything else.
int ParseAttr(const char* text, ssize_t len) {
    if (len < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return -1;
    int value = 0, digits = 0;
    for (ssize_t i = 2; i < len && digits < 8; ++i, ++digits) {
        char c = text[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) break;
        value = value * 16 + v;
    }
    return digits ? value & 0xFF : -1;
}

// What an extended-attribute read of len bytes gave: no byte kept, or
// none the file system can keep, is no error.
int AttrRead(const char* buf, ssize_t len, int* attr) {
    *attr = len > 0 ? ParseAttr(buf, len) : -1;
    if (len < 0 && errno != ENODATA && errno != ENOTSUP && errno != ERANGE) return Fail();
    return 0;
}

int GetDosAttr(void*, DirRef dir, const char* name, int* attr) {
    char path[64 + 256];
    static_assert(sizeof path > sizeof "/proc/self/fd/-2147483648/" + NAME_MAX, "an entry's name fits");
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", static_cast<int>(dir), name);
    char buf[64];
    ssize_t len = lgetxattr(path, kAttrName, buf, sizeof buf);
    return AttrRead(buf, len, attr);
}

// From the directory's descriptor: no path through /proc to walk.
int GetDirDosAttr(void*, DirRef dir, int* attr) {
    char buf[64];
    ssize_t len = fgetxattr(static_cast<int>(dir), kAttrName, buf, sizeof buf);
    return AttrRead(buf, len, attr);
}

// Opens an entry for a change of its metadata, refusing links, specials and
// files with other names.
int OpenEntry(DirRef dir, const char* name, struct stat* st) {
    int fd = openat(static_cast<int>(dir), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail();
    if (fstat(fd, st) != 0 || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) {
        close(fd);
        return -EINVAL;
    }
    if (Shared(*st)) {
        close(fd);
        return -EMLINK;
    }
    return fd;
}

int SetDosAttr(void*, DirRef dir, const char* name, int attr) {
    struct stat st;
    int fd = OpenEntry(dir, name, &st);
    if (fd < 0) return fd;
    char text[16];
    int len = std::snprintf(text, sizeof text, "0x%x", attr);
    int rc = fsetxattr(fd, kAttrName, text, static_cast<size_t>(len), 0) == 0 ? 0 : Fail();
    close(fd);
    return rc == -ENOTSUP ? 0 : rc;
}

int SetWritable(void*, DirRef dir, const char* name, bool writable) {
    struct stat st;
    int fd = OpenEntry(dir, name, &st);
    if (fd < 0) return fd;
    // OpenEntry filled st: its failures are Fail()'s, all below 0.
    mode_t mode = st.st_mode & 07777;  // NOLINT(clang-analyzer-core.UndefinedBinaryOperatorResult)
    mode = writable ? (mode | S_IWUSR) : (mode & ~static_cast<mode_t>(0222));
    int rc = 0;
    if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0) rc = Fail();
    close(fd);
    return rc;
}

// A peek is not followed by a status call: a file that is not regular (one
// swapped in since the listing) fails its reads, or is read for a moment
// and then refused when its length is asked.
int OpenFile(void*, DirRef dir, const char* name, OpenMode mode, int* out, int64_t* size, bool* writable, FileId* id) {
    int fd = openat(static_cast<int>(dir), name,
                    (mode == OPEN_WRITE ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail();
    if (mode == OPEN_PEEK) {
        *out = fd;
        *size = -1;
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -EINVAL;
    }
    if (mode == OPEN_WRITE && Shared(st)) {
        close(fd);
        return -EMLINK;
    }
    *out = fd;
    *size = st.st_size;
    *writable = (st.st_mode & S_IWUSR) != 0;
    *id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
}

int64_t Pread(void*, int fd, void* buf, size_t count, int64_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + done, count - done,
                          static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return done ? static_cast<int64_t>(done) : -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

int64_t Pwrite(void*, int fd, const void* buf, size_t count, int64_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t r = pwrite(fd, static_cast<const char*>(buf) + done, count - done,
                           static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

int64_t Size(void*, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

int Truncate(void*, int fd, int64_t length) { return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : Fail(); }

int Sync(void*, int fd) {
    while (fdatasync(fd) != 0)
        if (errno != EINTR) return Fail();
    return 0;
}

int Close(void*, int fd) {
    close(fd);
    return 0;
}

int Rename(void*, DirRef fromDir, const char* from, DirRef toDir, const char* to) {
    const int fd = static_cast<int>(fromDir), td = static_cast<int>(toDir);
    if (!hook_no_renameat2()) {
        long rc = syscall(SYS_renameat2, fd, from, td, to, 1u /* RENAME_NOREPLACE */);
        if (rc == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return Fail();
    }
    // Without the no-replace flag a look and a renameat could replace a name
    // made in between. A hard link cannot: it fails when the name exists.
    // Where hard links are refused too (EPERM, EOPNOTSUPP, EXDEV), so is the
    // rename.
    if (linkat(fd, from, td, to, 0) != 0) return Fail();
    if (unlinkat(fd, from, 0) != 0) {
        int rc = Fail();
        unlinkat(td, to, 0);  // one name, as before
        return rc;
    }
    return 0;
}

// Kind and write bit come from a descriptor of the entry, taken without
// following a link, not from a lookup the caller made earlier. Linux removes
// by name only: an entry swapped in between the fstat and the unlinkat is
// still not caught.
int Unlink(void*, DirRef dir, const char* name) {
    int fd = openat(static_cast<int>(dir), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail();
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0)
        rc = Fail();
    else if (S_ISDIR(st.st_mode))
        rc = -EISDIR;
    else if (!S_ISREG(st.st_mode))
        rc = -EINVAL;
    else if (!(st.st_mode & S_IWUSR))
        rc = -EACCES;
    else if (Shared(st))
        rc = -EMLINK;
    if (rc == 0 && unlinkat(static_cast<int>(dir), name, 0) != 0) rc = Fail();
    close(fd);
    return rc;
}

int Identify(void*, DirRef dir, const char* name, FileId* id) {
    struct stat st;
    if (fstatat(static_cast<int>(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    // A freed inode number is soon given again: a link made where a file
    // was may carry its number, yet it is never the file.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -ELOOP;
    *id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
}

int HasLinks(void*, DirRef dir, const char* name) {
    struct stat st;
    if (fstatat(static_cast<int>(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    return st.st_nlink > 1 ? 1 : 0;
}

int FdStat(void*, int fd, int64_t* size, FileId* id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail();
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    *size = st.st_size;
    *id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
}

// A temporary's name: the first letters of stem's base (up to four) and
// four random hex digits, with stem's extension, an 8.3 name the drive
// shows as it stands ("ZWNE3F0A.TMP"). Random, so that nobody else in a
// directory shared with others can tell it ahead and put something there.
std::string TempName(const char* stem) {
    const char* dot = std::strrchr(stem, '.');
    const size_t baseLen = dot ? static_cast<size_t>(dot - stem) : std::strlen(stem);
    std::string name(stem, std::min<size_t>(baseLen, 4));
    uint16_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        // No entropy yet (early boot): the clock, which O_EXCL makes safe all the same.
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        r = static_cast<uint16_t>(static_cast<uint64_t>(ts.tv_nsec) ^ static_cast<uint64_t>(getpid()));
    }
    char hex[8];
    (void)std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(r));
    name += hex;
    if (dot) name.append(dot, std::min<size_t>(std::strlen(dot), 4));
    return name;
}

// The directory may be another user's: the name is made new or not at all
// (O_EXCL, never a link followed, never a file that was there reused), and
// a name taken is tried again under another.
int CreateTemp(void*, DirRef dir, const char* stem, std::string* name, int* out) {
    for (int tries = 0; tries < 64; ++tries) {
        std::string candidate = TempName(stem);
        int fd = openat(static_cast<int>(dir), candidate.c_str(),
                        O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return Fail();
        *name = std::move(candidate);
        *out = fd;
        return 0;
    }
    return -EEXIST;
}

// Gives the new file what the old one had beside its bytes: its owner and
// group, then its permission bits (a change of owner clears set-id bits, so
// the mode comes after) and its DOS attribute byte, all on the open file.
// Only root gives a file away: anyone else may replace only a file of their
// own, in a group of theirs (-EPERM), or its owner would change with it.
int TakeMeta(int fd, int oldFd, const struct stat& old, const struct stat& made) {
    if (geteuid() == 0) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) return Fail();
    } else if (old.st_uid != made.st_uid) {
        return -EPERM;
    } else if (old.st_gid != made.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        return errno == EPERM ? -EPERM : Fail();
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) return Fail();
    char attr[64];
    ssize_t n = fgetxattr(oldFd, kAttrName, attr, sizeof attr);
    if (n >= 0) {
        if (fsetxattr(fd, kAttrName, attr, static_cast<size_t>(n), 0) != 0 && errno != ENOTSUP) return Fail();
    } else if (errno != ENODATA && errno != ENOTSUP) {
        return Fail();
    }
    return 0;
}

// Why the old file (old) may not be replaced by the new one (made): a
// negative errno, or 0 when it may.
int Refused(const struct stat& old, const struct stat& made) {
    if (S_ISDIR(old.st_mode)) return -EISDIR;
    if (Shared(old)) return -EMLINK;
    if (S_ISREG(old.st_mode) && !(old.st_mode & S_IWUSR)) return -EACCES;
    const bool ours = S_ISREG(made.st_mode) && made.st_nlink == 1 && made.st_uid == geteuid();
    const bool same = old.st_dev == made.st_dev && old.st_ino == made.st_ino;
    return S_ISREG(old.st_mode) && ours && !same ? 0 : -EINVAL;
}

// The old file is looked at through a descriptor of its own, taken without
// following a link: a regular file with one name (one with others would keep
// its old bytes under them: -EMLINK) and its owner-write bit set. The new
// one must be the drive's temporary: a regular file of ours with one name.
// Its metadata is set and flushed with its bytes before the rename, and the
// directory after it, so that either name's file is whole at any kill. As
// with Unlink, Linux renames by name only: an entry swapped in between the
// look and the rename is not caught here (the drive looked at its identity
// just before).
int Replace(void*, DirRef dir, const char* tmp, const char* name) {
    const int d = static_cast<int>(dir);
    int oldFd = openat(d, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (oldFd < 0) return Fail();
    int newFd = openat(d, tmp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat old {
    }, st{};
    int rc = 0;
    if (newFd < 0 || fstat(oldFd, &old) != 0 || fstat(newFd, &st) != 0)
        rc = Fail();
    else
        rc = Refused(old, st);
    if (rc == 0) rc = TakeMeta(newFd, oldFd, old, st);
    while (rc == 0 && fsync(newFd) != 0)
        if (errno != EINTR) rc = Fail();
    if (newFd >= 0) close(newFd);
    close(oldFd);
    if (rc == 0 && renameat(d, tmp, d, name) != 0) rc = Fail();
    // Once renamed, the change is made, and said to be: a directory that
    // cannot be flushed leaves the new name to the file system's own time,
    // which still gives one file or the other, whole.
    if (rc == 0)
        while (fsync(d) != 0 && errno == EINTR) {}
    return rc;
}

// The table, its operations by name.
constexpr BACKEND_OPS HostOps() {
    BACKEND_OPS o{};
    o.stored_names = false;
    o.default_drive = 0;
    o.open_top = OpenTop;
    o.open_dir = OpenDir;
    o.close_dir = CloseDir;
    o.list_dir = ListDir;
    o.stat = Stat;
    o.get_dosattr = GetDosAttr;
    o.set_dosattr = SetDosAttr;
    o.set_writable = SetWritable;
    o.open_file = OpenFile;
    o.pread = Pread;
    o.pwrite = Pwrite;
    o.size = Size;
    o.truncate = Truncate;
    o.sync = Sync;
    o.close = Close;
    o.rename = Rename;
    o.unlink = Unlink;
    o.identify = Identify;
    o.fd_stat = FdStat;
    o.get_dir_dosattr = GetDirDosAttr;
    o.has_links = HasLinks;
    // A host name is the user's already: no long form, no case marks.
    o.long_name = nullptr;
    o.name_case = nullptr;
    o.create_temp = CreateTemp;
    o.replace = Replace;
    return o;
}

constexpr BACKEND_OPS kHostOps = HostOps();

// The drive dos_use_host mounts, and its backend's record: the host drive
// that the program's host runs and the tests ask for by that one call, with
// no other owner. A new call lets the one before go.
HOST_FS g_hostFs;
DRIVE_PTR g_hostDrive;

}  // namespace

BACKEND host_backend(HOST_FS* fs) { return BACKEND{&kHostOps, fs}; }

void dos_use_host() { g_hostDrive = drive_mount(host_backend(&g_hostFs)); }
