#include "platform/disk/blocksource.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/disk/inuse.h"
#include "platform/testhooks.h"

namespace {

// The path that reopens what an open descriptor names, the same file
// whatever became of its name since.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opens the disk with flags: path, or the pinned file by its name in its
// folder (or through the descriptor the pin holds), reached without
// following a link and reopened through its own descriptor, so that what is
// opened is what was checked: the regular file listed. -1 with errno
// ESTALE when the name no longer leads to it.
int OpenDisk(const char* path, const BLOCK_PIN* pin, int flags) {
    if (!pin) return open(path, flags);
    int at = pin->fd >= 0 ? fcntl(pin->fd, F_DUPFD_CLOEXEC, 0)
                          : openat(pin->dir, pin->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) {
        if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) errno = ESTALE;
        return -1;
    }
    struct stat st;
    auto listed = [&](int fd) {
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == pin->dev &&
               static_cast<uint64_t>(st.st_ino) == pin->ino;
    };
    int fd = -1;
    if (listed(at)) {
        fd = open(FdPath(at).c_str(), flags);
        if (fd >= 0 && !listed(fd)) {
            close(fd);
            fd = -1;
            errno = ESTALE;
        }
    } else {
        errno = ESTALE;
    }
    const int err = errno;
    close(at);
    errno = err;
    return fd;
}

// Opens the image for a repair: for writing, and locked against every
// other writer. A block device is opened exclusively, which fails while a
// file system on it is mounted. When either fails, the image is opened
// for reading and the reason kept in s->refusal.
int OpenForRepair(BLOCK_SOURCE* s, const char* path, const BLOCK_PIN* pin, bool blockDev) {
    int fd = OpenDisk(path, pin, O_RDWR | O_CLOEXEC | O_NONBLOCK | (blockDev ? O_EXCL : 0));
    if (fd < 0) {
        int err = errno;
        s->refusal = std::string("it cannot be opened for writing (") + std::strerror(err) + ")" +
                     (blockDev && err == EBUSY ? ": is it mounted?" : "");
        return OpenDisk(path, pin, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    // A whole-file write lock conflicts with any lock another process holds
    // on any byte of it, as a running virtual machine does on its disk.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int err = errno;
        s->refusal = err == EAGAIN || err == EACCES
                         ? "another process has it open (a running virtual machine?); stop it first"
                         : std::string("it cannot be locked (") + std::strerror(err) + ")";
        return fd;
    }
    // Writers that take no lock: a mount, a loop device, a FUSE server.
    s->refusal = disk_in_use(fd);
    s->rw = s->refusal.empty();
    return fd;
}

// What a repair's open would refuse, found without writing: the path not
// writable, a block device in use (O_EXCL: a mounted file system), or
// another process's lock on any byte of it (looked at, not taken). The
// image is opened read-only; the reason goes to s->refusal.
int OpenHeld(BLOCK_SOURCE* s, const char* path, const BLOCK_PIN* pin, bool blockDev, bool checkWrite) {
    // A pinned file is asked once it is open, through its descriptor.
    if (checkWrite && !pin && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
        s->refusal = std::string("it cannot be opened for writing (") + std::strerror(errno) + ")";
        return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    int fd = OpenDisk(path, pin, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (blockDev ? O_EXCL : 0));
    if (fd < 0) {
        int err = errno;
        if (!blockDev || err != EBUSY) return -1;
        s->refusal = std::string("it cannot be opened for writing (") + std::strerror(err) + "): is it mounted?";
        return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (checkWrite && pin && faccessat(AT_FDCWD, FdPath(fd).c_str(), W_OK, AT_EACCESS) != 0) {
        s->refusal = std::string("it cannot be opened for writing (") + std::strerror(errno) + ")";
        return fd;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        s->refusal = std::string("it cannot be locked (") + std::strerror(errno) + ")";
        return fd;
    }
    if (fl.l_type != F_UNLCK) {
        s->refusal = "another process has it open (a running virtual machine?); stop it first";
        return fd;
    }
    s->refusal = disk_in_use(fd);
    s->rw = s->refusal.empty();
    return fd;
}

// The disk's own reader and writer, the bottom of the stack (self: the
// BLOCK_SOURCE, for its descriptors): its split map where there is one,
// else its file.
int RawRead(BLOCK_LAYER& l, void* buf, size_t len, uint64_t off) {
    BLOCK_SOURCE& s = *static_cast<BLOCK_SOURCE*>(l.self);
    hook_read_delay();
    if (!s.map.empty()) return direct_read(s.map, s.direct, s.fd, buf, len, off, &s.counts);
    ++s.counts.fallback;
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(s.fd, static_cast<uint8_t*>(buf) + done, len - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) return -EIO;  // shorter than it said
        done += static_cast<size_t>(r);
    }
    return 0;
}

int RawWrite(BLOCK_LAYER& l, const void* buf, size_t len, uint64_t off) {
    int rc = undo_write_all(static_cast<BLOCK_SOURCE*>(l.self)->fd, buf, len, off);
    if (rc == 0) hook_image_wrote();
    return rc;
}

void RawChanging(BLOCK_LAYER&, uint64_t, size_t) {}

int RawFlush(BLOCK_LAYER& l) {
    const int fd = static_cast<BLOCK_SOURCE*>(l.self)->fd;
    if (fdatasync(fd) != 0) return -errno;
    hook_file_synced(fd);
    return 0;
}

// Without an undo file the flushes already made what was written stay.
int RawCommit(BLOCK_LAYER&) { return 0; }

const BLOCK_LAYER_OPS kRawLayerOps = {RawRead, RawWrite, RawChanging, RawFlush, RawCommit};

// Builds the stack of s: the disk, its read-ahead when on, then the dry
// run's copy-on-write or else the undo file's journal (which passes every
// call down while no undo file is open).
void Stack(BLOCK_SOURCE& s) {
    size_t n = 0;
    s.layers[n++] = BLOCK_LAYER{&kRawLayerOps, &s, nullptr};
    if (s.ra) {
        s.layers[n] = BLOCK_LAYER{&kReadAheadLayerOps, s.ra.get(), &s.layers[n - 1]};
        ++n;
    }
    s.layers[n] = s.cow.on ? BLOCK_LAYER{&kCowLayerOps, &s.cow, &s.layers[n - 1]}
                           : BLOCK_LAYER{&kUndoLayerOps, &s.undo, &s.layers[n - 1]};
    s.top = &s.layers[n];
    s.stackFor = &s;
}

BLOCK_LAYER& Top(BLOCK_SOURCE& s) {
    if (s.stackFor != &s) Stack(s);
    return *s.top;
}

int Fail(BLOCK_SOURCE* s, std::string* why, std::string reason) {
    block_close(s);
    if (why) *why = std::move(reason);
    return -1;
}

}  // namespace

namespace {

// block_open and block_open_held: held, a dry run's read-only open.
int Open(BLOCK_SOURCE* s, const char* path, const BLOCK_PIN* pin, bool write, bool held, bool checkWrite,
         std::string* why) {
    block_close(s);
    // A pinned disk is a regular file, or it is not opened at all.
    struct stat pst;
    const bool blockDev = !pin && stat(path, &pst) == 0 && S_ISBLK(pst.st_mode);
    int fd = held    ? OpenHeld(s, path, pin, blockDev, checkWrite)
             : write ? OpenForRepair(s, path, pin, blockDev)
                     : OpenDisk(path, pin, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && pin && errno == ESTALE) return Fail(s, why, kPinMoved);
    if (fd < 0) return Fail(s, why, std::string("cannot be opened: ") + std::strerror(errno));
    s->fd = fd;
    s->path = path;
    s->repair = write || held;
    s->cow.on = held;
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(s, why, std::string("cannot be opened: ") + std::strerror(errno));
    if (S_ISREG(st.st_mode)) {
        s->size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return Fail(s, why, std::string("cannot be sized: ") + std::strerror(errno));
        s->size = bytes;
    } else {
        return Fail(s, why, "is neither a disk image nor a block device");
    }
    s->cow.size = s->size;
    Stack(*s);
    return 0;
}

}  // namespace

int block_pinned_open(const BLOCK_PIN& pin, int flags) { return OpenDisk(nullptr, &pin, flags); }

int block_open(BLOCK_SOURCE* s, const char* path, bool write, std::string* why, const BLOCK_PIN* pin) {
    return Open(s, path, pin, write, false, true, why);
}

int block_open_held(BLOCK_SOURCE* s, const char* path, bool checkWrite, std::string* why, const BLOCK_PIN* pin) {
    return Open(s, path, pin, true, true, checkWrite, why);
}

void block_split(BLOCK_SOURCE* s, int direct, std::vector<IMAGE_EXTENT> map) {
    s->ra.reset();
    if (s->direct >= 0) close(s->direct);
    s->direct = -1;
    s->map.clear();
    if ((s->repair && !s->cow.on) || s->fd < 0 || !direct_map_valid(map)) {
        if (direct >= 0) close(direct);
        Stack(*s);
        return;
    }
    s->direct = direct;
    s->map = std::move(map);
    Stack(*s);
}

void block_read_ahead(BLOCK_SOURCE* s, size_t bytes) {
    s->ra.reset();
    READ_AHEAD_DISK d;
    d.fd = s->fd;
    d.size = s->size;
    if (!s->map.empty()) {
        d.direct = s->direct;
        d.map = s->map.data();
        d.mapLen = s->map.size();
    }
    s->ra.reset(ra_start(d, bytes, false));
    Stack(*s);
}

int block_read(BLOCK_SOURCE& s, void* buf, size_t len, uint64_t off) {
    if (hook_faulted(SVC_IMAGE)) return -EIO;
    if (off > s.size || len > s.size - off) return -EIO;
    hook_image_read(off, len);
    return layer_read(Top(s), buf, len, off);
}

int block_write(BLOCK_SOURCE& s, const void* buf, size_t len, uint64_t off) {
    if (!s.rw) return -EROFS;
    if (hook_faulted(SVC_IMAGE_WRITE)) return -EIO;
    if (off > s.size || len > s.size - off) return -EIO;
    return layer_write(Top(s), buf, len, off);
}

int block_flush(BLOCK_SOURCE& s) {
    if (!s.rw) return -EROFS;
    return layer_flush(Top(s));
}

int block_commit(BLOCK_SOURCE& s) {
    if (!s.rw) return -EROFS;
    return layer_commit(Top(s));
}

void block_close(BLOCK_SOURCE* s) {
    // Writes held for an undo file and never flushed go to the disk as
    // any unflushed write would.
    if (s->undo.fd >= 0 && s->fd >= 0) layer_commit(Top(*s));
    s->ra.reset();  // its reads in flight end first
    if (s->fd >= 0) close(s->fd);
    if (s->direct >= 0) close(s->direct);
    undo_close(&s->undo);
    *s = BLOCK_SOURCE{};
}
