// The program's entry on this host: the command line, the drive (the host
// tree, or the FAT volumes of each disk image given with -i), the console
// on the standard output, the signal handlers; then the run over every
// target, on every disk.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/diskrestore.h"
#include "driver/driver.h"
#include "driver/hostargs.h"
#include "driver/imagedrive.h"
#include "driver/report.h"
#include "platform/backend/backend.h"
#include "platform/backup/backup.h"
#include "platform/disk/blocksource.h"
#include "platform/disk/inuse.h"
#include "platform/disk/sniff.h"
#include "platform/dos.h"
#include "platform/dos/names.h"
#include "platform/dosclock.h"
#include "platform/fat/image.h"
#include "platform/outputs.h"
#include "platform/term/codepage.h"
#include "platform/term/conformat.h"
#include "platform/term/console.h"
#include "platform/term/signals.h"
#include "platform/vm/vmdisk.h"

namespace {

// A path, a name or a reason that may hold one, as the terminal gets it on
// either output: control bytes as '?', as the scan shows its names.
std::string Shown(const std::string& s) { return conformat::Printable(s.c_str()); }

// The drives of the image, one line each; one that cannot be read with the
// reason. A label is shown as the scan shows a name stored on the disk.
void ListDrives(const FAT_IMAGE& img, const conformat::OemNames* oem, FILE* out) {
    std::fprintf(out, "Drive  Type   Size (bytes)    Label        Place\n");
    for (const IMAGE_VOLUME& v : img.info) {
        char place[64];
        if (v.partition == 0)
            (void)std::snprintf(place, sizeof place, "the whole image, offset %" PRIu64, v.offset);  // 45 at most
        else
            (void)std::snprintf(place, sizeof place, "partition %d, offset %" PRIu64, v.partition, v.offset);
        std::string label = v.label[0] ? conformat::Printable(v.label, oem) : "-";
        size_t shown = 0;  // characters, for the column
        for (char c : label) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (shown < 11) label.append(11 - shown, ' ');
        std::fprintf(out, "%c:     %-5s  %-14" PRIu64 "  %s  %s%s%s\n", v.letter, v.type, v.bytes, label.c_str(), place,
                     v.problem.empty() ? "" : "; cannot be read: ", Shown(v.problem).c_str());
    }
}

// Says what the container layer reports while it works, when it reports it.
void SayVmNote(const VM_NOTE& note) {
    if (note.kind == VM_STATE_DIR_UNUSED)
        std::fprintf(stderr,
                     "zapworm: %s: not used for this run's state (%s): a mount point left by a killed run "
                     "will not be removed\n",
                     Shown(note.path).c_str(), Shown(note.reason).c_str());
    else
        std::fprintf(stderr, "zapworm: removed a stale mount point left by an earlier run: %s\n",
                     Shown(note.path).c_str());
}

// A disk of the run: as the user named it (opened by its path), or as
// found below a -i folder (reached again only through the folders listed,
// by descriptor, and only while it is the file the listing saw).
struct DISK_NAME {
    std::string path;  // as shown
    int folder = -1;   // its folder in Folders; -1: named by the user
    std::string name;  // its name in that folder
    uint64_t dev = 0, ino = 0;
};

// A folder listed below a -i folder: its name in its parent and the
// directory the listing saw; the -i folder itself is kept open for the run.
struct FOLDER {
    int parent = -1;  // -1: a -i folder, open as fd
    std::string name;
    uint64_t dev = 0, ino = 0;
    int fd = -1;
};
std::vector<FOLDER> Folders;

// The folder of the listing opened again from its -i folder, each step
// without following a link and checked to be the directory listed: its
// descriptor, or -1 with errno (ESTALE: no longer the folder listed).
int OpenFolder(int idx) {
    const FOLDER& f = Folders[static_cast<size_t>(idx)];
    if (f.parent < 0) return fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    int parent = OpenFolder(f.parent);
    if (parent < 0) return -1;
    int fd = openat(parent, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno == ELOOP || errno == ENOTDIR || errno == ENOENT ? ESTALE : errno;
    close(parent);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != f.dev ||
                    static_cast<uint64_t>(st.st_ino) != f.ino)) {
        close(fd);
        fd = -1;
        err = ESTALE;
    }
    errno = err;
    return fd;
}

// A disk of the run, mounted: the FAT image, and what the run must say of it.
struct DISK_RUN {
    FAT_IMAGE fat;
    DRIVE_PTR drive;                       // the drive over fat while it is mounted
    int pinned = -1;                       // a listed disk's file, found once and reopened through this
    bool vmRefused = false;                // a repair QEMU cannot write in place: only scanned
    std::string note;                      // why nothing on it is changed, for the report; "" when it may be
    const char* format = nullptr;          // a listed disk's container format, as its file says; null: raw
    size_t readAhead = kReadAheadDefault;  // the bytes its read-ahead may hold
};
static_assert(kHostReadAhead == kReadAheadDefault);

// The reason the disk being opened was refused, for the report.
std::string Refusal;

// How this run's repair on a disk is kept: a dry run, or an undo file.
IMAGE_GUARD Guard;

// Says on stderr that the disk at image is refused, and why.
void Refuse(const char* image, const std::string& why) {
    std::fprintf(stderr, "zapworm: %s: %s\n", Shown(image).c_str(), Shown(why).c_str());
    Refusal = why;
}

// Mounts the disk (for a repair when repair) as the drive: a container is
// checked and exported first. A listed disk is reached through pin alone
// (its folder open in pin->dir). 0, or -1 with its one line said on stderr
// and nothing left mounted or running.
// Whether another process holds a write lock on the open file fd (QEMU
// locks a container it has open, a running virtual machine's among them).
bool LockedElsewhere(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

int MountDisk(const char* image, const BLOCK_PIN* pin, bool repair, bool allowBacking, DISK_RUN* disk) {
    std::string why, raw;
    const char* drive = image;
    int direct = -1;
    std::vector<IMAGE_EXTENT> map;
    // A listed disk's kind is read from the file listed, once opened.
    const char* container = nullptr;
    if (pin) {
        int fd = block_pinned_open(*pin, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            Refuse(image, errno == ESTALE ? kPinMoved : std::string("cannot be opened: ") + std::strerror(errno));
            return -1;
        }
        uint8_t head[512];
        if (pread(fd, head, sizeof head, 0) == sizeof head) container = image_container(head, sizeof head);
        disk->pinned = fd;
        disk->format = container;
    } else {
        container = vm_container(image);
    }
    if (container) {
        // What a killed run left is swept once a run, by its first container.
        static bool swept = false;
        if (!swept) vm_sweep_stale(SayVmNote);
        swept = true;
        VM_PLAN plan;
        if (vm_check(image, allowBacking, &plan, &why) != 0) {
            Refuse(image, why);
            return -1;
        }
        // A listed container: what was checked must be the file listed,
        // and QEMU's tools get that file through our descriptor of it (a
        // VMDK descriptor's extents are found beside it, by its path).
        if (pin) {
            struct stat st;
            if (plan.layers.empty() || stat(plan.layers[0].file.c_str(), &st) != 0 ||
                static_cast<uint64_t>(st.st_dev) != pin->dev || static_cast<uint64_t>(st.st_ino) != pin->ino) {
                Refuse(image, kPinMoved);
                return -1;
            }
            if (!plan.descriptor)
                plan.layers[0].file = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(disk->pinned);
            // The names QEMU still follows (a descriptor's extents, backing
            // files) must lead to the files checked.
            plan.strict = true;
        }
        if (plan.layers.size() > 1) {
            std::string files;
            for (size_t i = 1; i < plan.layers.size(); ++i) files += (i > 1 ? ", " : "") + plan.layers[i].file;
            std::fprintf(stderr, "zapworm: %s: reads its backing file%s too (never written): %s\n",
                         Shown(image).c_str(), plan.layers.size() > 2 ? "s" : "", Shown(files).c_str());
        }
        auto refuse = [&](const std::string& reason) {
            std::fprintf(stderr,
                         "zapworm: %s: not changed: %s; to repair it, convert it first (qemu-img convert -O "
                         "qcow2 IN OUT) and repair the copy\n",
                         Shown(image).c_str(), Shown(reason).c_str());
            repair = false;
            disk->vmRefused = true;
            disk->note = reason;
        };
        if (repair && !plan.noRewrite.empty()) refuse(plan.noRewrite);
        // A writer that takes no lock: the container is only scanned, as a
        // raw image would be. One that holds a lock (a running virtual
        // machine) is QEMU's to refuse, below.
        if (repair) {
            const char* top = plan.layers.empty() ? image : plan.layers[0].file.c_str();
            int tfd = open(top, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            const std::string busy = tfd >= 0 && !LockedElsewhere(tfd) ? disk_in_use(tfd) : "";
            if (tfd >= 0) close(tfd);
            if (!busy.empty()) {
                std::fprintf(stderr, "zapworm: %s: not changed: %s\n", Shown(image).c_str(), Shown(busy).c_str());
                repair = false;
                disk->vmRefused = true;
                disk->note = busy;
            }
        }
        // A dry run exports it read-only: what a writable export would
        // meet is looked for on its top file first.
        const bool held = repair && Guard.dryRun;
        if (held) {
            const char* top = plan.layers.empty() ? image : plan.layers[0].file.c_str();
            int lfd = open(top, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (lfd >= 0 && LockedElsewhere(lfd)) {
                close(lfd);
                Refuse(image, "is in use by another program (a running virtual machine?): not scanned");
                return -1;
            }
            if (lfd >= 0) close(lfd);
            if (faccessat(AT_FDCWD, top, W_OK, AT_EACCESS) != 0)
                refuse(std::string("QEMU opens this container read-only (") + std::strerror(errno) + ")");
        }
        // A scan reads what the container stores as it is straight from
        // its file: each read of the export is a round trip to the
        // daemon. The map of where it lies is made while the daemon
        // starts. A repair reads and writes through the export alone,
        // so that no read comes from a place a write has moved.
        bool directReads = !repair || held;
#ifdef ZW_TEST_HOOKS
        if (std::getenv("ZW_TEST_NO_DIRECT_READS")) directReads = false;
#endif
        VM_MAP mapRun;
        if (directReads) vm_map_start(plan, &mapRun);
        int rc = vm_export(plan, repair && !held, SayVmNote, &raw, &why);
        if (rc == -2) {
            refuse(why);
            rc = vm_export(plan, false, SayVmNote, &raw, &why);
        }
        if (rc != 0) {
            vm_map_stop(&mapRun);
            Refuse(image, why);
            return -1;
        }
        drive = raw.c_str();
        if (directReads) direct = vm_direct_reads(plan, &mapRun, &map);
    }
    IMAGE_GUARD guard = Guard;
    guard.image = image;
    // A container's read-only export was checked through its top file.
    guard.checkWrite = drive == image;
    // A listed disk's file is not looked up by its name again.
    BLOCK_PIN found;
    if (pin) {
        found = *pin;
        found.fd = disk->pinned;
    }
    guard.pin = drive == image && pin ? &found : nullptr;
    int rc = MountImage(&disk->fat, &disk->drive, drive, repair, direct, std::move(map), disk->readAhead, &why, guard);
    if (rc == -2) {
        vm_release();
        std::fprintf(stderr, "zapworm: %s; nothing was changed\n", Shown(why).c_str());
        Refusal = why;
        return -1;
    }
    if (rc != 0) {
        vm_release();
        Refuse(image, why);
        return -1;
    }
    return 0;
}

// Mounts the disk as MountDisk does, and gives the report its record. A
// listed disk's folder is opened again for it, from its -i folder.
int OpenDisk(const DISK_NAME& d, bool repair, bool allowBacking, DISK_RUN* disk) {
    Refusal.clear();
    const char* image = d.path.c_str();
    int rc = -1;
    if (d.folder < 0) {
        rc = MountDisk(image, nullptr, repair, allowBacking, disk);
    } else {
        BLOCK_PIN pin{OpenFolder(d.folder), d.name, d.dev, d.ino};
        if (pin.dir < 0)
            Refuse(image, errno == ESTALE ? kPinMoved : std::string("cannot be opened: ") + std::strerror(errno));
        else
            rc = MountDisk(image, &pin, repair, allowBacking, disk);
        if (pin.dir >= 0) close(pin.dir);
    }
    if (rc != 0 && disk->pinned >= 0) {
        close(disk->pinned);
        disk->pinned = -1;
    }
    if (report_on()) {
        const char* format = d.folder < 0 ? vm_container(image) : disk->format;
        report_disk(image, format ? format : "raw", rc == 0 ? &disk->fat.info : nullptr, Refusal, disk->note);
    }
    return rc;
}

// An undo file stopped taking records during the run: the repair was
// stopped, and the run ends with status 2 whatever it found.
bool UndoStopped = false;

// Ends the run's use of the disk; true when a repair was refused on it.
bool CloseDisk(DISK_RUN* disk) {
    bool refused = disk->vmRefused || (disk->fat.open && fat_image_write_refused(disk->fat));
    // An undo file that stopped taking records stopped the repair's writes.
    if (disk->fat.open && !disk->fat.src.undo.failed.empty()) {
        std::fprintf(stderr, "zapworm: %s: the undo file cannot be written: %s; no sector was written after it\n",
                     Shown(disk->fat.src.undo.path).c_str(), Shown(disk->fat.src.undo.failed).c_str());
        refused = true;
        UndoStopped = true;
    }
#ifdef ZW_TEST_HOOKS
    // Where the reads went, for the tests of the direct reads.
    if (std::getenv("ZW_TEST_READ_COUNTS") && disk->fat.open) {
        const IMAGE_READ_COUNTS& c = disk->fat.src.counts;
        std::fprintf(stderr, "reads: %" PRIu64 " direct, %" PRIu64 " zeros, %" PRIu64 " through the drive's file\n",
                     c.direct, c.zeros, c.fallback);
    }
#endif
    UnmountImage(&disk->fat, &disk->drive);
    vm_release();
    if (disk->pinned >= 0) close(disk->pinned);
    disk->pinned = -1;
    return refused;
}

// Whether the regular file name in the folder dirFd holds a disk image or
// a container, by its first sector; the file it is in *st.
bool HoldsDisk(int dirFd, const char* name, struct stat* st) {
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    uint8_t head[512];
    bool yes = fstat(fd, st) == 0 && S_ISREG(st->st_mode) && pread(fd, head, sizeof head, 0) == sizeof head &&
               (image_container(head, sizeof head) || image_holds_volume(head, sizeof head));
    close(fd);
    return yes;
}

// Adds the disks below the folder of Folders[folder], open as fd and shown
// as dir, to *disks, in name order, each folder's files before its
// subfolders; symbolic links are not followed, and every folder is entered
// by descriptor. Counts in *other the regular files that hold no disk. A
// folder that cannot be read gets its stderr line in *said; false then.
bool DisksBelow(int folder, int fd, const std::string& dir, std::vector<DISK_NAME>* disks, long* other,
                std::string* said) {
    int listed = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!d) {
        *said += "zapworm: " + Shown(dir) + ": cannot be read: " + std::strerror(errno) + "\n";
        if (listed >= 0) close(listed);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<std::string> subdirs;
    std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const std::string& n : names) {
        struct stat st;
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode))
            subdirs.push_back(n);
        else if (!S_ISREG(st.st_mode))
            continue;
        else if (HoldsDisk(fd, n.c_str(), &st))
            disks->push_back(
                DISK_NAME{base + n, folder, n, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
        else
            ++*other;
    }
    bool ok = true;
    for (const std::string& n : subdirs) {
        int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (sub < 0 || fstat(sub, &st) != 0) {
            *said += "zapworm: " + Shown(base + n) + ": cannot be read: " + std::strerror(errno) + "\n";
            if (sub >= 0) close(sub);
            ok = false;
            continue;
        }
        Folders.push_back(FOLDER{folder, n, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), -1});
        ok = DisksBelow(static_cast<int>(Folders.size() - 1), sub, base + n, disks, other, said) && ok;
        close(sub);
    }
    return ok;
}

// The host's usage text, for --help and a command line with no word.
void HostUsage(FILE* out) {
    std::fprintf(out,
                 "Usage: zapworm [OPTION]... PATH... [/REPAIR]\n"
                 "       zapworm -i DISK [-i DISK]... [DOS-PATH]... [/REPAIR]\n"
                 "Finds the W95.MTX virus in the Windows programs and libraries below each\n"
                 "PATH and, with /REPAIR, removes it.\n"
                 "\n"
                 "  PATH              a host directory, file or wildcard pattern; every word\n"
                 "                    that is no option is a target, scanned in turn in one run\n"
                 "  -i, --image DISK  scan the FAT drives of a disk image, device or virtual\n"
                 "                    machine container (qcow2, VMDK, VDI, VHD, VHDX) without\n"
                 "                    mounting it; may be given several times; a folder takes\n"
                 "                    every disk image and container below it. The targets are\n"
                 "                    then DOS paths on each disk (C:\\WINDOWS); with none, every\n"
                 "                    FAT drive of each disk is scanned, C: first\n"
                 "  -l, --list        list the drives of each disk given with -i, scan nothing\n"
                 "  --report FILE     write a report for scripts to FILE (- for the standard\n"
                 "                    output; the screen then goes to the standard error):\n"
                 "                    JSON Lines, one record a line, each written whole\n"
                 "  --codepage N      the OEM code page of the names on a disk: 437 (the\n"
                 "                    default), 850, 852, 866 or 1252\n"
                 "  --repair, /REPAIR clean what is found: repair, quarantine or delete\n"
                 "  --allow-backing   let a container read its backing files (never written)\n"
                 "  --repair-read-only  with /REPAIR: repair a read-only program too, clearing\n"
                 "                    its read-only attribute for the repair and setting it back\n"
                 "  --dry-run         with /REPAIR: make the repair on a copy in memory and say\n"
                 "                    what would become of each file; nothing is written\n"
                 "  --backup DIR      with /REPAIR on a host tree: keep each file's bytes in DIR\n"
                 "                    (made 0700, outside the tree) before it is first changed\n"
                 "  --undo FILE       with /REPAIR on one disk: keep each sector's old bytes in\n"
                 "                    FILE before it is first written\n"
                 "  --restore DIR TREE | --restore FILE -i DISK  put back what a repair changed:\n"
                 "                    from a backup folder into the tree it was made of, named\n"
                 "                    again, or from an undo file onto the disk it was made on\n"
                 "  --force-partial   with --restore FILE -i DISK: put back the sectors that\n"
                 "                    can be, when others were changed since the repair\n"
                 "  --read-ahead SIZE the most a disk's read-ahead holds: bytes, or with K, M\n"
                 "                    or G (default 8M); 0 turns it off\n"
                 "  /ECHOOFF          accepted; changes nothing\n"
                 "  /?                the DOS usage text\n"
                 "  -h, --help        this text\n"
                 "  --version         the version\n"
                 "  --                every word after it is a target\n"
                 "\n"
                 "Exit status: 0 nothing found and everything scanned; 1 an infection was\n"
                 "found; 2 something could not be scanned or changed, a disk was refused, a\n"
                 "file holding a disk image was scanned as one file, or the command line is\n"
                 "wrong.\n"
                 "\n"
                 "Environment:\n"
                 "  ZW_QEMU_IMG             the qemu-img to check containers with\n"
                 "  ZW_QEMU_STORAGE_DAEMON  the qemu-storage-daemon to export containers with\n"
                 "  SOURCE_DATE_EPOCH       the time a repair on a disk writes, in seconds\n"
                 "  TMPDIR, XDG_RUNTIME_DIR where a container's mount point is made\n");
}

// Writes what was printed; 0, or 2 when the output was lost.
int Flushed(int status) { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? status : 2; }

// The drive tables of the disks (--list); the status.
int ListDisks(const std::vector<DISK_NAME>& disks, bool allowBacking, bool named, const conformat::OemNames* oem,
              FILE* out) {
    int status = 0;
    for (const DISK_NAME& image : disks) {
        DISK_RUN disk;
        if (OpenDisk(image, false, allowBacking, &disk) != 0) {
            status = 2;
            continue;
        }
        if (named) std::fprintf(out, "Disk : %s\n", Shown(image.path).c_str());
        ListDrives(disk.fat, oem, out);
        CloseDisk(&disk);
    }
    std::fflush(out);
    return Flushed(status);
}

// The run over every target on each disk in turn; the status. first: the
// first disk, when it was mounted before the run began.
int ScanDisks(RUN* Run, const HOST_ARGS& args, const std::vector<DISK_NAME>& disks, bool named, bool repair,
              DISK_RUN* first) {
    bool failed = false;
    for (size_t i = 0; i < disks.size(); ++i) {
        DISK_RUN opened;
        DISK_RUN* disk = i == 0 && first ? first : &opened;
        opened.readAhead = static_cast<size_t>(args.readAhead);
#ifdef ZW_TEST_HOOKS
        // The run stops before its n-th disk, for a test to change the folder.
        if (const char* n = std::getenv("ZW_TEST_STOP_BEFORE_DISK"); n && std::strtoul(n, nullptr, 10) == i + 1)
            (void)raise(SIGSTOP);
#endif
        if (disk != first && OpenDisk(disks[i], repair, args.allowBacking, disk) != 0) {
            failed = true;
            continue;
        }
        if (named) DisplayDisk(Run, disks[i].path.c_str());
        std::vector<std::string> targets = args.targets;
        // No DOS path: every drive of the disk, in the order of its letters.
        if (targets.empty()) {
            std::string letters;
            for (const IMAGE_VOLUME& v : disk->fat.info) letters += v.letter;
            std::sort(letters.begin(), letters.end());
            for (char l : letters) targets.push_back(std::string(1, l) + ":\\");
        }
        try {
            for (const std::string& t : targets) ScanTarget(Run, t.c_str());
        } catch (...) {
            CloseDisk(disk);
            throw;
        }
        if (CloseDisk(disk)) failed = true;
    }
    if (failed) Run->RunFailed = 1;
    return RunEnd(Run);
}

// ---- the host tree's dry run, backup and restore --------------------------

// A dry run's drive: the overlay over the host tree, kept for the run.
struct DRY_HOST {
    HOST_FS host;
    OVERLAY_PTR layer;
    DRIVE_PTR drive;
};
DRY_HOST DryHost;

// Mounts the host tree as the drive: under a dry run, behind the overlay
// that keeps every change in memory; with --backup, with the backup's
// guard over its changes. 0, or -1 with its line said.
int UseHost(const HOST_ARGS& args) {
    if (args.dryRun && !args.help && !args.version) {
        OVERLAY_PTR layer(overlay_new(host_backend(&DryHost.host)));
        DryHost.drive = drive_mount(overlay_backend(layer.get()));
        DryHost.layer = std::move(layer);
        return 0;
    }
    dos_use_host();
    if (args.backup.empty() || args.help || args.version) return 0;
    std::string why;
    if (backup_open(args.backup.c_str(), args.targets, &why) != 0) {
        std::fprintf(stderr, "zapworm: %s: %s\n", conformat::Printable(args.backup.c_str()).c_str(),
                     Shown(why).c_str());
        return -1;
    }
    drive_set_guard(&kBackupGuard);
    return 0;
}

// --restore DIR TREE...: the backup folder put back into the trees named;
// the status, or -1 when the word names no folder (an undo file, for the
// disk's restore).
int RestoreFolder(const HOST_ARGS& args) {
    const char* dir = args.restore.c_str();
    const std::string shown = conformat::Printable(dir);
    struct stat st;
    const bool folder = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
    if (folder && !args.images.empty()) {
        std::fprintf(stderr,
                     "zapworm: %s: a backup folder is put back with --restore DIR alone; -i goes with an undo "
                     "file: --restore FILE -i DISK\n",
                     shown.c_str());
        return 2;
    }
    if (!folder && args.images.empty()) {
        std::fprintf(stderr,
                     "zapworm: %s: no backup folder; an undo file is put back onto its disk: --restore FILE -i "
                     "DISK\n",
                     shown.c_str());
        return 2;
    }
    if (!folder) return -1;
    if (args.targets.empty()) {
        std::fprintf(stderr,
                     "zapworm: %s: name the tree the backup was made of: --restore DIR TREE (a restore writes "
                     "nowhere else)\n",
                     shown.c_str());
        return 2;
    }
    RESTORE_RESULT result;
    std::string why;
    if (backup_restore(dir, args.targets, &result, &why) != 0) {
        std::fprintf(stderr, "zapworm: %s: %s\n", shown.c_str(), Shown(why).c_str());
        return 2;
    }
    for (const std::string& p : result.problems)
        std::fprintf(stderr, "zapworm: %s\n", conformat::Printable(p.c_str()).c_str());
    std::printf("%ld files put back, %ld already as they were, %zu left alone.\n", result.restored, result.already,
                result.problems.size());
    return Flushed(result.problems.empty() ? 0 : 2);
}

// ---- where the run's own files may lie ------------------------------------

// The host folder a typed target has the scan walk, found as the scan finds
// it (8.3 names, aliases, either letter case); as typed when the drive
// cannot find it.
std::string TreeOfTarget(const std::string& typed) {
    char dos[MAXPATH], host[4096];
    if (dos_truename(typed.c_str(), dos) == 0) {
        std::string folder = dos;
        if (dos_haswild(dos)) {
            const size_t cut = folder.find_last_of("\\:");
            folder = cut == std::string::npos ? "." : folder.substr(0, cut + (cut == 0 || folder[cut] == ':'));
        }
        if (dos_hostname(folder.c_str(), host, sizeof host) == 0) return output_tree_of(host);
    }
    return output_tree_of(typed);
}

// What the run reads, for the checks of its own files: the disks, the
// undo file a restore reads, the folder of each host target.
OUTPUT_INPUTS RunInputs(const HOST_ARGS& args, const std::vector<DISK_NAME>& disks) {
    OUTPUT_INPUTS in;
    const bool any = (!args.report.empty() && args.report != "-") || !args.undo.empty() || !args.backup.empty();
    if (args.help || args.version || !any) return in;
    for (const DISK_NAME& d : disks) in.disks.push_back(d.path);
    if (!args.restore.empty()) in.files.push_back(args.restore);
    if (args.images.empty() && args.restore.empty()) {
        dos_use_host();
        for (const std::string& t : args.targets) {
            in.trees.push_back(TreeOfTarget(t));
            in.only.push_back(output_only_name(t));
        }
    }
    return in;
}

// Whether every file the run writes beside a disk (the report, the undo
// file, the backup folder) lies clear of what it reads, by device and
// inode; else its one line is said, before anything is opened for writing.
bool OutputsClear(const HOST_ARGS& args, const OUTPUT_INPUTS& in) {
    const std::pair<const std::string*, const char*> outputs[] = {
        {&args.report, "the report"}, {&args.undo, "the undo file"}, {&args.backup, "the backup"}};
    for (const auto& [path, what] : outputs) {
        if (path->empty() || *path == "-") continue;
        std::string why;
        if (output_check(*path, in, &why) == 0) continue;
        std::fprintf(stderr, "zapworm: %s: %s cannot be written: %s\n", conformat::Printable(path->c_str()).c_str(),
                     what, conformat::Printable(why.c_str()).c_str());
        return false;
    }
    return true;
}

}  // namespace

namespace {

int Main(int argc, char** argv) {
    HOST_ARGS args;
    if (ParseHostArgs(argc, argv, &args) != 0) {
        // The words are the user's: shown with "?" for control bytes.
        std::fprintf(stderr, "%s\n", conformat::Printable(args.error.c_str()).c_str());
        return 2;
    }
    if (args.help) {
        HostUsage(stdout);
        return Flushed(0);
    }
    // The report opens before anything is scanned; with "-" it takes the
    // standard output, and the screen goes to the standard error.
    const bool reportOut = args.report == "-";
    // A backup folder put back: nothing else runs.
    if (!args.restore.empty() && !args.version && !args.list) {
        int rc = RestoreFolder(args);
        if (rc >= 0) return rc;
    }
    // The run's record, handed to every part of the scan and to the report.
    RUN Run{};
    Run.DryRun = args.dryRun ? 1 : 0;
    Run.RepairReadOnly = args.repairReadOnly ? 1 : 0;
    bool dosHelp = false;
    for (const std::string& s : args.switches) dosHelp |= dosnames::EqualNoCase(s, "/?");
    // The disks: each -i, a folder standing for every disk below it. What
    // the folders' walk has to say waits for the report's first record.
    std::vector<DISK_NAME> disks;
    long passedOver = 0;
    bool named = args.images.size() > 1;
    bool unreadable = false;
    std::string shelfLines;
    if (!dosHelp && !args.version) {
        for (const std::string& image : args.images) {
            // A folder is opened once, and its disks found through it.
            int dir = open(image.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st;
            if (dir >= 0 && fstat(dir, &st) == 0) {
                named = true;
                size_t before = disks.size();
                Folders.push_back(
                    FOLDER{-1, image, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), dir});
                unreadable |=
                    !DisksBelow(static_cast<int>(Folders.size() - 1), dir, image, &disks, &passedOver, &shelfLines);
                if (disks.size() == before) {
                    shelfLines += "zapworm: " + Shown(image) + ": holds no disk image or container\n";
                    unreadable = true;
                }
            } else if (const int err = errno; dir < 0 && stat(image.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // A folder that cannot be opened: said as one that cannot be read.
                named = true;
                shelfLines += "zapworm: " + Shown(image) + ": cannot be read: " + std::strerror(err) + "\n";
                shelfLines += "zapworm: " + Shown(image) + ": holds no disk image or container\n";
                unreadable = true;
            } else {
                if (dir >= 0) close(dir);
                disks.push_back(DISK_NAME{image, -1, "", 0, 0});
            }
        }
    }
    // No file of the run's own lies on what it reads.
    const OUTPUT_INPUTS inputs = RunInputs(args, disks);
    if (!OutputsClear(args, inputs)) return 2;
    if (!args.report.empty()) {
        std::string why;
        if (report_open(args.report.c_str(), inputs, &Run, &why) != 0) {
            std::fprintf(stderr, "zapworm: %s: the report cannot be written: %s\n",
                         conformat::Printable(args.report.c_str()).c_str(), Shown(why).c_str());
            return 2;
        }
        report_codepage(args.codepage ? args.codepage : codepage::kDefaultPage);
        report_run(argc, argv);
    }
    std::fputs(shelfLines.c_str(), stderr);
    // No word at all: the usage text, as for /?, but a failure.
    const bool noWord = argc == 1;
    if (!disks.empty()) {
        // The handlers first: a signal during a daemon's start must stop it too.
        sig_set_cleanup(vm_release);
        sig_install();
    }
    // An undo file keeps the sectors of one disk, put back onto that one.
    if (!args.restore.empty() && !dosHelp && !args.version) {
        if (args.images.size() != 1 || named || disks.size() != 1) {
            std::fprintf(stderr, "zapworm: --restore FILE puts back the sectors of one disk: give one -i DISK\n");
            return report_end(2);
        }
        int status = RestoreDisk(args.restore.c_str(), disks[0].path.c_str(), args.allowBacking, args.forcePartial,
                                 reportOut ? stderr : stdout);
        return report_end(Flushed(status));
    }
    if (!args.undo.empty() && !dosHelp && !args.version && disks.size() != 1) {
        std::fprintf(stderr,
                     "zapworm: --undo FILE keeps the sectors of one disk, and %zu were named: give one -i DISK\n",
                     disks.size());
        return report_end(2);
    }
    Guard.dryRun = args.dryRun;
    Guard.undo = args.undo.empty() ? nullptr : args.undo.c_str();
    if (args.list) {
        if (args.images.empty()) {
            std::fprintf(stderr, "zapworm: --list needs a disk: -i DISK (try --help)\n");
            return report_end(2);
        }
        // Labels are names stored on a disk, in its code page.
        const conformat::OemNames oem{
            codepage::Find(args.codepage ? args.codepage : codepage::kDefaultPage),
            codepage::Utf8Locale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"))};
        int status = ListDisks(disks, args.allowBacking, named, &oem, reportOut ? stderr : stdout);
        return report_end(unreadable ? 2 : status);
    }
    if (!noWord && args.targets.empty() && args.images.empty() && !dosHelp && !args.version) {
        std::fprintf(stderr, "zapworm: nothing to scan: name a path, or a disk with -i (try --help)\n");
        return report_end(2);
    }
    // The switches go to the scan as DOS words: upper-cased in place there.
    std::vector<std::string> switchWords = args.switches;
    if (args.version) switchWords.push_back("--version");
    std::vector<char*> words;
    words.reserve(switchWords.size());
    for (std::string& w : switchWords) words.push_back(w.data());
    bool repair = false;
    for (const std::string& s : args.switches) repair |= dosnames::EqualNoCase(s, "/REPAIR");
    bool onDisks = !args.images.empty() && !dosHelp && !args.version;
    DISK_RUN first;
    first.readAhead = static_cast<size_t>(args.readAhead);
    bool preOpened = false;
    if (onDisks) {
        // The dates a repair writes: a pinned clock that cannot be read is
        // said once, and the host's takes its place.
        int64_t epoch = 0;
        if (repair && dosclock_epoch(std::getenv("SOURCE_DATE_EPOCH"), &epoch) < 0)
            std::fprintf(stderr,
                         "zapworm: SOURCE_DATE_EPOCH is not a whole number of seconds: "
                         "the dates written come from the host clock\n");
        // One disk alone is refused before anything is scanned.
        if (disks.size() == 1 && (!named || Guard.undo)) {
            if (OpenDisk(disks[0], repair, args.allowBacking, &first) != 0) return report_end(2);
            preOpened = true;
        }
    } else {
        if (UseHost(args) != 0) return report_end(2);
    }
    sig_install();
    if (reportOut)
        con_open(2, CON_PLAIN, 80);
    else
        con_open_stdout();
    // Names stored on a disk are shown as the characters of its code page.
    con_oem_names(onDisks ? (args.codepage ? args.codepage : codepage::kDefaultPage) : 0);
    int status;
    try {
        if (!RunBegin(&Run, words.data(), static_cast<int>(words.size()), !noWord)) {
            status = noWord ? 2 : 0;
        } else if (onDisks) {
            Run.PassedOver = static_cast<int32_t>(std::min<long>(passedOver, INT32_MAX));
            if (unreadable) Run.RunFailed = 1;
            status = ScanDisks(&Run, args, disks, named, repair, preOpened ? &first : nullptr);
        } else {
            for (const std::string& t : args.targets) ScanTarget(&Run, t.c_str());
            status = RunEnd(&Run);
        }
    } catch (const std::bad_alloc&) {
        // The drive answers a failed allocation as a failed service; one
        // that still gets here ends the run, said, with the cursor shown.
        con_printf("\nError : Insufficient memory\n");
        status = 2;
    }
    con_finish();
    if (std::string why; backup_failed(&why)) {
        std::fprintf(stderr, "zapworm: %s: %s\n", conformat::Printable(args.backup.c_str()).c_str(),
                     Shown(why).c_str());
        status = 2;
    }
    backup_close();
    // A repair its undo file stopped is a failed run, as one its backup stopped.
    if (UndoStopped) status = 2;
    // Output that was lost is a failure too; an infection found still says 1.
    if (status == 0 && con_failed()) status = 2;
    return report_end(status);
}

}  // namespace

// Memory that runs out where no layer answers it as a failed service ends
// the run as a failure, said, never by an abort.
int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {}
    con_signal_restore();
    vm_release();  // a container's daemon, if one runs
    std::fputs("zapworm: out of memory: the run was stopped\n", stderr);
    return 2;
}
