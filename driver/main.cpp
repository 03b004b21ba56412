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
#include "platform/disk/sniff.h"
#include "platform/dos.h"
#include "platform/dos/names.h"
#include "platform/dosclock.h"
#include "platform/fat/image.h"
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

// A disk of the run, mounted: the FAT image, and what the run must say of it.
struct DISK_RUN {
    FAT_IMAGE fat;
    bool vmRefused = false;                // a repair QEMU cannot write in place: only scanned
    std::string note;                      // why nothing on it is changed, for the report; "" when it may be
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

// Mounts the disk at image (for a repair when repair) as the drive: a
// container is checked and exported first. 0, or -1 with its one line said
// on stderr and nothing left mounted or running.
int MountDisk(const char* image, bool repair, bool allowBacking, DISK_RUN* disk) {
    std::string why, raw;
    const char* drive = image;
    int direct = -1;
    std::vector<IMAGE_EXTENT> map;
    if (vm_container(image)) {
        // What a killed run left is swept once a run, by its first container.
        static bool swept = false;
        if (!swept) vm_sweep_stale(SayVmNote);
        swept = true;
        VM_PLAN plan;
        if (vm_check(image, allowBacking, &plan, &why) != 0) {
            Refuse(image, why);
            return -1;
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
        // A dry run exports it read-only: what a writable export would
        // meet is looked for on its top file first.
        const bool held = repair && Guard.dryRun;
        if (held) {
            const char* top = plan.layers.empty() ? image : plan.layers[0].file.c_str();
            int lfd = open(top, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (lfd >= 0 && fcntl(lfd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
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
    int rc = MountImage(&disk->fat, drive, repair, direct, std::move(map), disk->readAhead, &why, guard);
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

// Mounts the disk at image as MountDisk does, and gives the report its record.
int OpenDisk(const char* image, bool repair, bool allowBacking, DISK_RUN* disk) {
    Refusal.clear();
    int rc = MountDisk(image, repair, allowBacking, disk);
    if (report_on()) {
        const char* format = vm_container(image);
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
    UnmountImage(&disk->fat);
    vm_release();
    return refused;
}

// Whether the regular file at path holds a disk image or a container, by
// its first sector.
bool HoldsDisk(const char* path) {
    if (vm_container(path)) return true;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    uint8_t head[512];
    struct stat st;
    bool yes = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, head, sizeof head, 0) == sizeof head &&
               image_holds_volume(head, sizeof head);
    close(fd);
    return yes;
}

// Adds the disks below the folder dir to *disks, in name order, each
// folder's files before its subfolders; symbolic links are not followed.
// Counts in *other the regular files that hold no disk. A folder that
// cannot be read is said on stderr; false then.
bool DisksBelow(const std::string& dir, std::vector<std::string>* disks, long* other) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        std::fprintf(stderr, "zapworm: %s: cannot be read: %s\n", Shown(dir).c_str(), std::strerror(errno));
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
        std::string p = base + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            subdirs.push_back(p);
        else if (!S_ISREG(st.st_mode))
            continue;
        else if (HoldsDisk(p.c_str()))
            disks->push_back(p);
        else
            ++*other;
    }
    bool ok = true;
    for (const std::string& s : subdirs) ok = DisksBelow(s, disks, other) && ok;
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
                 "  --dry-run         with /REPAIR: make the repair on a copy in memory and say\n"
                 "                    what would become of each file; nothing is written\n"
                 "  --backup DIR      with /REPAIR on a host tree: keep each file's bytes in DIR\n"
                 "                    (made 0700, outside the tree) before it is first changed\n"
                 "  --undo FILE       with /REPAIR on one disk: keep each sector's old bytes in\n"
                 "                    FILE before it is first written\n"
                 "  --restore DIR|FILE [-i DISK]  put back what a repair changed, from a backup\n"
                 "                    folder, or from an undo file onto the disk it was made on\n"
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
int ListDisks(const std::vector<std::string>& disks, bool allowBacking, bool named, const conformat::OemNames* oem,
              FILE* out) {
    int status = 0;
    for (const std::string& image : disks) {
        DISK_RUN disk;
        if (OpenDisk(image.c_str(), false, allowBacking, &disk) != 0) {
            status = 2;
            continue;
        }
        if (named) std::fprintf(out, "Disk : %s\n", Shown(image).c_str());
        ListDrives(disk.fat, oem, out);
        CloseDisk(&disk);
    }
    std::fflush(out);
    return Flushed(status);
}

// The run over every target on each disk in turn; the status. first: the
// first disk, when it was mounted before the run began.
int ScanDisks(const HOST_ARGS& args, const std::vector<std::string>& disks, bool named, bool repair, DISK_RUN* first) {
    bool failed = false;
    for (size_t i = 0; i < disks.size(); ++i) {
        DISK_RUN opened;
        DISK_RUN* disk = i == 0 && first ? first : &opened;
        opened.readAhead = static_cast<size_t>(args.readAhead);
        if (disk != first && OpenDisk(disks[i].c_str(), repair, args.allowBacking, disk) != 0) {
            failed = true;
            continue;
        }
        if (named) DisplayDisk(disks[i].c_str());
        std::vector<std::string> targets = args.targets;
        // No DOS path: every drive of the disk, in the order of its letters.
        if (targets.empty()) {
            std::string letters;
            for (const IMAGE_VOLUME& v : disk->fat.info) letters += v.letter;
            std::sort(letters.begin(), letters.end());
            for (char l : letters) targets.push_back(std::string(1, l) + ":\\");
        }
        try {
            for (const std::string& t : targets) ScanTarget(t.c_str());
        } catch (...) {
            CloseDisk(disk);
            throw;
        }
        if (CloseDisk(disk)) failed = true;
    }
    if (failed) RunFailed = 1;
    return RunEnd();
}

// ---- the host tree's dry run, backup and restore --------------------------

// Mounts the host tree as the drive: under a dry run, behind the overlay
// that keeps every change in memory; with --backup, with the backup's
// guard over its changes. 0, or -1 with its line said.
int UseHost(const HOST_ARGS& args) {
    if (args.dryRun && !args.help && !args.version) {
        overlay_reset();
        drive_mount(&kOverlayBackend);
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

// --restore DIR: the backup folder put back; the status, or -1 when the
// word names no folder (an undo file, for the disk's restore).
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
    RESTORE_RESULT result;
    std::string why;
    if (backup_restore(dir, &result, &why) != 0) {
        std::fprintf(stderr, "zapworm: %s: %s\n", shown.c_str(), Shown(why).c_str());
        return 2;
    }
    for (const std::string& p : result.problems)
        std::fprintf(stderr, "zapworm: %s\n", conformat::Printable(p.c_str()).c_str());
    std::printf("%ld files put back, %ld already as they were, %zu left alone.\n", result.restored, result.already,
                result.problems.size());
    return Flushed(result.problems.empty() ? 0 : 2);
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
    DryRun = args.dryRun ? 1 : 0;
    if (!args.report.empty()) {
        std::string why;
        if (report_open(args.report.c_str(), &why) != 0) {
            std::fprintf(stderr, "zapworm: %s: the report cannot be written: %s\n",
                         conformat::Printable(args.report.c_str()).c_str(), Shown(why).c_str());
            return 2;
        }
        report_codepage(args.codepage ? args.codepage : codepage::kDefaultPage);
        report_run(argc, argv);
    }
    bool dosHelp = false;
    for (const std::string& s : args.switches) dosHelp |= dosnames::EqualNoCase(s, "/?");
    // No word at all: the usage text, as for /?, but a failure.
    const bool noWord = argc == 1;
    // The disks: each -i, a folder standing for every disk below it.
    std::vector<std::string> disks;
    long passedOver = 0;
    bool named = args.images.size() > 1;
    bool unreadable = false;
    if (!dosHelp && !args.version) {
        for (const std::string& image : args.images) {
            struct stat st;
            if (stat(image.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                named = true;
                size_t before = disks.size();
                unreadable |= !DisksBelow(image, &disks, &passedOver);
                if (disks.size() == before) {
                    std::fprintf(stderr, "zapworm: %s: holds no disk image or container\n", Shown(image).c_str());
                    unreadable = true;
                }
            } else {
                disks.push_back(image);
            }
        }
    }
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
        int status =
            RestoreDisk(args.restore.c_str(), disks[0].c_str(), args.allowBacking, reportOut ? stderr : stdout);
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
            if (OpenDisk(disks[0].c_str(), repair, args.allowBacking, &first) != 0) return report_end(2);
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
        if (!RunBegin(words.data(), static_cast<int>(words.size()), !noWord)) {
            status = noWord ? 2 : 0;
        } else if (onDisks) {
            PassedOver = static_cast<int32_t>(std::min<long>(passedOver, INT32_MAX));
            if (unreadable) RunFailed = 1;
            status = ScanDisks(args, disks, named, repair, preOpened ? &first : nullptr);
        } else {
            for (const std::string& t : args.targets) ScanTarget(t.c_str());
            status = RunEnd();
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
