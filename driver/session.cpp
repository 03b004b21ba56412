#include "driver/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "driver/report.h"
#include "platform/archive/archive.h"
#include "platform/disk/blocksource.h"
#include "platform/disk/inuse.h"
#include "platform/disk/sniff.h"
#include "platform/media/holds.h"
#include "platform/vm/vmdisk.h"
#include "run/display.h"
#include "walk/archive.h"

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

// Says on stderr that the disk at image is refused, and why, and keeps the
// reason for the report.
void Refuse(DISK_SESSION* disk, const char* image, const std::string& why) {
    std::fprintf(stderr, "zapworm: %s: %s\n", Shown(image).c_str(), Shown(why).c_str());
    disk->refusal = why;
}

// Whether another process holds a write lock on the open file fd (QEMU
// locks a container it has open, a running virtual machine's among them).
bool LockedElsewhere(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Mounts the disk (for a repair when repair) as the drive: a container is
// checked and exported first. A listed disk is reached through pin alone
// (its folder open in pin->dir). 0, or -1 with its one line said on stderr
// and nothing left mounted or running.
// What the file open on fd holds when it is read as its members: a CD
// image (an ISO 9660 volume's mark at 32769, behind a system area of zeros
// or a boot record, a hybrid image's), or another archive; null for
// neither. Whatever else the file holds is a disk's.
const char* HoldsMembers(int fd, bool* cd) {
    uint8_t head[512], mark[5];
    *cd = false;
    if (pread(fd, head, sizeof head, 0) != sizeof head) return nullptr;
    if (pread(fd, mark, sizeof mark, 32769) == sizeof mark && std::memcmp(mark, "CD001", 5) == 0) {
        const bool zeros = std::all_of(head, head + 510, [](uint8_t b) { return b == 0; });
        if (zeros || (head[510] == 0x55 && head[511] == 0xAA)) {
            *cd = true;
            return "iso9660";
        }
    }
    if (image_holds_disk(head, sizeof head)) return nullptr;
    const ARCHIVE_FORMAT f = archive_sniff(head, sizeof head);
    return f == ARCHIVE_FORMAT::None ? nullptr : archive_format_name(f);
}

// Mounts a CD image or an archive open on fd (the session's then): a host
// drive that serves it as one handle. The scan reads it as its members,
// and nothing in it is ever written.
int MountMembers(int fd, bool cd, DISK_SESSION* disk) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    disk->cd = cd;
    disk->archive = !cd;
    disk->drive = drive_mount(host_backend(&disk->cdHost));
    disk->cdHandle = drive_adopt_file(fd, st.st_size);
    if (disk->cdHandle < 0) return -1;
    if (!cd) return 0;
    IMAGE_VOLUME v;
    v.letter = kCdLetter;
    v.type = "ISO 9660";
    v.bytes = static_cast<uint64_t>(st.st_size);
    v.label[0] = 0;
    v.partition = 0;
    v.offset = 0;
    disk->fat.info.push_back(v);
    return 0;
}

int MountDisk(const char* image, const BLOCK_PIN* pin, bool repair, DISK_ENV* env, DISK_SESSION* disk) {
    std::string why, raw;
    {
        int fd = pin ? block_pinned_open(*pin, O_RDONLY | O_CLOEXEC | O_NONBLOCK)
                     : open(image, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        bool cd = false;
        if (const char* holds = fd >= 0 ? HoldsMembers(fd, &cd) : nullptr) {
            disk->membersFormat = holds;
            if (MountMembers(fd, cd, disk) == 0) {
                disk->note = cd ? "a CD image is never written" : "an archive is never written";
                return 0;
            }
            Refuse(disk, image, std::string("cannot be opened: ") + std::strerror(errno));
            return -1;
        }
        if (fd >= 0) close(fd);
    }
    const char* drive = image;
    int direct = -1;
    std::vector<IMAGE_EXTENT> map;
    // A listed disk's kind is read from the file listed, once opened.
    const char* container = nullptr;
    if (pin) {
        int fd = block_pinned_open(*pin, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            Refuse(disk, image, errno == ESTALE ? kPinMoved : std::string("cannot be opened: ") + std::strerror(errno));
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
        if (!env->swept) vm_sweep_stale(SayVmNote);
        env->swept = true;
        VM_PLAN plan;
        if (vm_check(image, env->allowBacking, &plan, &why) != 0) {
            Refuse(disk, image, why);
            return -1;
        }
        // A listed container: what was checked must be the file listed,
        // and QEMU's tools get that file through our descriptor of it (a
        // VMDK descriptor's extents are found beside it, by its path).
        if (pin) {
            struct stat st;
            if (plan.layers.empty() || stat(plan.layers[0].file.c_str(), &st) != 0 ||
                static_cast<uint64_t>(st.st_dev) != pin->dev || static_cast<uint64_t>(st.st_ino) != pin->ino) {
                Refuse(disk, image, kPinMoved);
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
        const bool held = repair && env->guard.dryRun;
        if (held) {
            const char* top = plan.layers.empty() ? image : plan.layers[0].file.c_str();
            int lfd = open(top, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (lfd >= 0 && LockedElsewhere(lfd)) {
                close(lfd);
                Refuse(disk, image, "is in use by another program (a running virtual machine?): not scanned");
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
            Refuse(disk, image, why);
            return -1;
        }
        drive = raw.c_str();
        if (directReads) direct = vm_direct_reads(plan, &mapRun, &map);
    }
    IMAGE_GUARD guard = env->guard;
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
        disk->refusal = why;
        return -1;
    }
    if (rc != 0) {
        vm_release();
        Refuse(disk, image, why);
        return -1;
    }
    return 0;
}

}  // namespace

int OpenDisk(const DISK_NAME& d, bool repair, DISK_ENV* env, DISK_SESSION* disk) {
    disk->refusal.clear();
    const char* image = d.path.c_str();
    int rc = -1;
    if (d.folder < 0) {
        rc = MountDisk(image, nullptr, repair, env, disk);
    } else {
        BLOCK_PIN pin{OpenFolder(*env->shelf, d.folder), d.name, d.dev, d.ino};
        if (pin.dir < 0)
            Refuse(disk, image, errno == ESTALE ? kPinMoved : std::string("cannot be opened: ") + std::strerror(errno));
        else
            rc = MountDisk(image, &pin, repair, env, disk);
        if (pin.dir >= 0) close(pin.dir);
    }
    if (rc != 0 && disk->pinned >= 0) {
        close(disk->pinned);
        disk->pinned = -1;
    }
    if (report_on(env->report)) {
        const char* format = disk->membersFormat ? disk->membersFormat
                             : d.folder < 0      ? vm_container(image)
                                                 : disk->format;
        report_disk(env->report, image, format ? format : "raw", rc == 0 ? &disk->fat.info : nullptr, disk->refusal,
                    disk->note);
    }
    return rc;
}

bool CloseDisk(DISK_SESSION* disk) {
    bool refused = disk->vmRefused || (disk->fat.open && fat_image_write_refused(disk->fat));
    // An undo file that stopped taking records stopped the repair's writes.
    if (disk->fat.open && !disk->fat.src.undo.failed.empty()) {
        std::fprintf(stderr, "zapworm: %s: the undo file cannot be written: %s; no sector was written after it\n",
                     Shown(disk->fat.src.undo.path).c_str(), Shown(disk->fat.src.undo.failed).c_str());
        refused = true;
        disk->undoStopped = true;
    }
#ifdef ZW_TEST_HOOKS
    // Where the reads went, for the tests of the direct reads.
    if (std::getenv("ZW_TEST_READ_COUNTS") && disk->fat.open) {
        const IMAGE_READ_COUNTS& c = disk->fat.src.counts;
        std::fprintf(stderr, "reads: %" PRIu64 " direct, %" PRIu64 " zeros, %" PRIu64 " through the drive's file\n",
                     c.direct, c.zeros, c.fallback);
    }
#endif
    if (disk->cd || disk->archive) {
        if (disk->cdHandle >= 0) dos_close(disk->cdHandle);
        disk->cdHandle = -1;
        disk->drive.reset();
        disk->fat.info.clear();
    } else {
        UnmountImage(&disk->fat, &disk->drive);
    }
    vm_release();
    if (disk->pinned >= 0) close(disk->pinned);
    disk->pinned = -1;
    return refused;
}

int ListDisks(const std::vector<DISK_NAME>& disks, DISK_ENV* env, bool named, const conformat::OemNames* oem,
              FILE* out) {
    int status = 0;
    for (const DISK_NAME& image : disks) {
        DISK_SESSION disk;
        if (OpenDisk(image, false, env, &disk) != 0) {
            status = 2;
            continue;
        }
        if (named) std::fprintf(out, "Disk : %s\n", Shown(image.path).c_str());
        ListDrives(disk.fat, oem, out);
        CloseDisk(&disk);
    }
    std::fflush(out);
    return status;
}

namespace {

// A target on a CD image's drive: the drive itself, or a folder or file on
// it. Another drive is no drive of this disk.
void ScanCd(RUN* Run, DISK_SESSION* disk, const std::string& target) {
    std::string t = target;
    for (char& c : t) c = c == '/' ? '\\' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (t.size() < 2 || t[1] != ':' || t[0] != kCdLetter) {
        DisplayError(Run, t.c_str(), 1);
        return;
    }
    size_t from = 2;
    while (from < t.size() && t[from] == '\\') from++;
    std::string under = t.substr(from);
    while (!under.empty() && under.back() == '\\') under.pop_back();
    ScanCdImage(Run, disk->cdHandle, kCdLetter, under.c_str());
}

}  // namespace

void ScanDisks(RUN* Run, void* ctx) {
    DISK_SCAN* run = static_cast<DISK_SCAN*>(ctx);
    const RUN_PLAN& plan = *run->plan;
    Run->PassedOver = static_cast<int32_t>(std::min<long>(plan.passedOver, INT32_MAX));
    if (plan.unreadable) Run->RunFailed = 1;
    bool failed = false;
    for (size_t i = 0; i < plan.disks.size(); ++i) {
        DISK_SESSION opened;
        DISK_SESSION* disk = i == 0 && run->first ? run->first : &opened;
        opened.readAhead = static_cast<size_t>(plan.readAhead);
#ifdef ZW_TEST_HOOKS
        // The run stops before its n-th disk, for a test to change the folder.
        if (const char* n = std::getenv("ZW_TEST_STOP_BEFORE_DISK"); n && std::strtoul(n, nullptr, 10) == i + 1)
            (void)raise(SIGSTOP);
#endif
        if (disk != run->first && OpenDisk(plan.disks[i], plan.repair, run->env, disk) != 0) {
            failed = true;
            continue;
        }
        if (plan.named) DisplayDisk(Run, plan.disks[i].path.c_str());
        // An archive named as a disk has no drives: it is scanned whole.
        if (disk->archive) {
            ScanArchiveOpen(Run, disk->cdHandle, plan.disks[i].path.c_str());
            if (CloseDisk(disk)) failed = true;
            continue;
        }
        std::vector<std::string> targets = plan.targets;
        // No DOS path: every drive of the disk, in the order of its letters.
        if (targets.empty()) {
            std::string letters;
            for (const IMAGE_VOLUME& v : disk->fat.info) letters += v.letter;
            std::sort(letters.begin(), letters.end());
            for (char l : letters) targets.push_back(std::string(1, l) + ":\\");
        }
        try {
            for (const std::string& t : targets) {
                if (disk->cd)
                    ScanCd(Run, disk, t);
                else
                    ScanTarget(Run, t.c_str());
            }
        } catch (...) {
            CloseDisk(disk);
            run->undoStopped |= disk->undoStopped;
            throw;
        }
        if (CloseDisk(disk)) failed = true;
        run->undoStopped |= disk->undoStopped;
    }
    if (failed) Run->RunFailed = 1;
}
