// The program's entry on this host: the drive (the host tree, or the FAT
// volumes of a disk image given with -i), the console on the standard
// output, the signal handlers; then the run.

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/backend/backend.h"
#include "platform/disk/blocksource.h"
#include "platform/dos.h"
#include "platform/dos/names.h"
#include "platform/dosclock.h"
#include "platform/fat/fatbackend.h"
#include "platform/fat/image.h"
#include "platform/term/codepage.h"
#include "platform/term/conformat.h"
#include "platform/term/console.h"
#include "platform/term/signals.h"
#include "platform/vm/vmdisk.h"

namespace {

bool SameWord(const char* a, const char* b) { return dosnames::EqualNoCase(a, b); }

// Takes "-i IMAGE", "--image IMAGE" and "--image=IMAGE" out of the words,
// wherever they stand, and "--allow-backing". False when the switch has no
// image after it.
bool TakeImage(int argc, char** argv, std::vector<char*>* words, const char** image, bool* allowBacking) {
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (SameWord(w, "--allow-backing")) {
            *allowBacking = true;
        } else if (SameWord(w, "-i") || SameWord(w, "--image")) {
            if (i + 1 >= argc) return false;
            *image = argv[++i];
        } else if (std::strlen(w) > 8 && SameWord(std::string(w, 8).c_str(), "--image=")) {
            *image = w + 8;
        } else {
            words->push_back(argv[i]);
        }
    }
    return true;
}

// Takes "--codepage N" and "--codepage=N" out of the words (*argc and argv
// shrink): the OEM code page of the names on a disk image, 437 when not
// given (the last one given counts). 0, said on stderr, for a value that is
// missing or no page this tool knows.
int TakeCodepage(int* argc, char** argv) {
    int page = codepage::kDefaultPage;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* w = argv[i];
        const char* value;
        if (SameWord(w, "--codepage")) {
            if (i + 1 >= *argc) {
                std::fprintf(stderr, "zapworm: --codepage needs a code page (%s)\n", codepage::kKnownPages);
                return 0;
            }
            value = argv[++i];
        } else if (std::strlen(w) >= 11 && SameWord(std::string(w, 11).c_str(), "--codepage=")) {
            value = w + 11;
        } else {
            argv[kept++] = argv[i];
            continue;
        }
        page = codepage::Parse(value);
        if (page == 0) {
            std::fprintf(stderr, "zapworm: --codepage %s: not a code page this tool knows (%s)\n",
                         conformat::Printable(value).c_str(), codepage::kKnownPages);
            return 0;
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    return page;
}

bool AsksForRepair(const std::vector<char*>& words) {
    for (size_t i = 1; i < words.size(); ++i)
        if (SameWord(words[i], "/REPAIR")) return true;
    return false;
}

// The drives of the image, one line each; one that cannot be read with the reason.
void ListDrives(const FAT_IMAGE& img) {
    std::printf("Drive  Type   Size (bytes)    Label        Place\n");
    for (const IMAGE_VOLUME& v : img.info) {
        char place[64];
        if (v.partition == 0)
            std::snprintf(place, sizeof place, "the whole image, offset %" PRIu64, v.offset);
        else
            std::snprintf(place, sizeof place, "partition %d, offset %" PRIu64, v.partition, v.offset);
        std::printf("%c:     %-5s  %-14" PRIu64 "  %-11s  %s%s%s\n", v.letter, v.type, v.bytes,
                    v.label[0] ? v.label : "-", place, v.problem.empty() ? "" : "; cannot be read: ",
                    v.problem.c_str());
    }
}

// Says what the container layer reports while it works, when it reports it.
void SayVmNote(const VM_NOTE& note) {
    if (note.kind == VM_STATE_DIR_UNUSED)
        std::fprintf(stderr, "zapworm: %s: not used for this run's state (%s): a mount point left by a killed run "
                             "will not be removed\n", note.path.c_str(), note.reason.c_str());
    else
        std::fprintf(stderr, "zapworm: removed a stale mount point left by an earlier run: %s\n", note.path.c_str());
}

// What the FAT image tells the user, as it happens. who: "C:", or the
// image's path (a reason for all of its drives).
void SayNote(void*, const FAT_NOTE& n) {
    const char* sep = n.who.size() == 2 && n.who[1] == ':' ? "" : ":";
    switch (n.kind) {
    case FAT_NOTE::kImageRefused:
    case FAT_NOTE::kDriveRefused:
        std::fprintf(stderr, "zapworm: %s%s not changed: %s\n", n.who.c_str(), sep, n.why.c_str());
        break;
    case FAT_NOTE::kStaysMarked:
        std::fprintf(stderr, "zapworm: %s the volume stays marked as not cleanly shut down: %s\n", n.who.c_str(),
                     n.why.c_str());
        break;
    case FAT_NOTE::kNoFsInfo:
        std::fprintf(stderr, "zapworm: %s no valid FSInfo sector: its free cluster count was left alone\n",
                     n.who.c_str());
        break;
    }
}

// The dates the FAT image writes: SOURCE_DATE_EPOCH's, else the host's.
void Now(void*, uint16_t* date, uint16_t* time) { dosclock_now(date, time); }

// Opens the image at path (for a repair when write) with its direct reads
// (fd, which this takes; -1 for none) as the drive: the block source, the
// FAT image over it, the image behind the FAT backend, the drive over that.
// 0, or -1 with the reason in *why and nothing left open.
int MountImage(FAT_IMAGE* img, const char* path, bool write, int direct, std::vector<IMAGE_EXTENT> map,
               std::string* why) {
    BLOCK_SOURCE src;
    if (block_open(&src, path, write, why) != 0) {
        if (direct >= 0) close(direct);
        return -1;
    }
    if (direct >= 0) block_split(&src, direct, std::move(map));
    FAT_ENV env;
    env.now = Now;
    env.report = SayNote;
    if (fat_image_open(img, std::move(src), env, why) != 0) return -1;
    fat_backend_use(img);
    drive_mount(&kFatBackend);
    return 0;
}

// Ends the run's use of the image: the drive lets go of its directories and
// handles first, then what is pending is written and the image closed.
void UnmountImage(FAT_IMAGE* img) {
    if (!img->open) return;
    drive_mount(&kHostBackend);
    fat_backend_use(nullptr);
    fat_image_close(img);
}

}  // namespace

int main(int argc, char** argv) {
    int page = TakeCodepage(&argc, argv);
    if (page == 0) return 2;
    std::vector<char*> words{argv[0]};
    const char* image = nullptr;
    bool allowBacking = false;
    if (!TakeImage(argc, argv, &words, &image, &allowBacking)) {
        std::fprintf(stderr, "zapworm: -i needs the image or device to scan\n");
        return 2;
    }
    // A repair QEMU cannot write in place: the drive is only scanned.
    bool vmRefused = false;
    bool repair = false;
    FAT_IMAGE fat;
    if (image) {
        repair = AsksForRepair(words);
        // The dates a repair writes: a pinned clock that cannot be read is
        // said once, and the host's takes its place.
        int64_t epoch = 0;
        if (repair && dosclock_epoch(std::getenv("SOURCE_DATE_EPOCH"), &epoch) < 0)
            std::fprintf(stderr, "zapworm: SOURCE_DATE_EPOCH is not a whole number of seconds: "
                                 "the dates written come from the host clock\n");
        std::string why, raw;
        const char* drive = image;
        int direct = -1;
        std::vector<IMAGE_EXTENT> map;
        if (vm_container(image)) {
            vm_sweep_stale(SayVmNote);
            VM_PLAN plan;
            if (vm_check(image, allowBacking, &plan, &why) != 0) {
                std::fprintf(stderr, "zapworm: %s: %s\n", image, why.c_str());
                return 2;
            }
            if (plan.layers.size() > 1) {
                std::string files;
                for (size_t i = 1; i < plan.layers.size(); ++i) files += (i > 1 ? ", " : "") + plan.layers[i].file;
                std::fprintf(stderr, "zapworm: %s: reads its backing file%s too (never written): %s\n", image,
                             plan.layers.size() > 2 ? "s" : "", files.c_str());
            }
            auto refuse = [&](const std::string& reason) {
                std::fprintf(stderr,
                             "zapworm: %s: not changed: %s; to repair it, convert it first (qemu-img convert -O "
                             "qcow2 IN OUT) and repair the copy\n",
                             image, reason.c_str());
                repair = false;
                vmRefused = true;
            };
            if (repair && !plan.noRewrite.empty()) refuse(plan.noRewrite);
            // The handlers first: a signal during the daemon's start must
            // stop it too.
            sig_set_cleanup(vm_release);
            sig_install();
            // A scan reads what the container stores as it is straight from
            // its file: each read of the export is a round trip to the
            // daemon. The map of where it lies is made while the daemon
            // starts. A repair reads and writes through the export alone,
            // so that no read comes from a place a write has moved.
            bool directReads = !repair;
#ifdef ZW_TEST_HOOKS
            if (std::getenv("ZW_TEST_NO_DIRECT_READS")) directReads = false;
#endif
            VM_MAP mapRun;
            if (directReads) vm_map_start(plan, &mapRun);
            int rc = vm_export(plan, repair, SayVmNote, &raw, &why);
            if (rc == -2) {
                refuse(why);
                rc = vm_export(plan, false, SayVmNote, &raw, &why);
            }
            if (rc != 0) {
                vm_map_stop(&mapRun);
                std::fprintf(stderr, "zapworm: %s: %s\n", image, why.c_str());
                return 2;
            }
            drive = raw.c_str();
            if (directReads) direct = vm_direct_reads(plan, &mapRun, &map);
        }
        if (MountImage(&fat, drive, repair, direct, std::move(map), &why) != 0) {
            vm_release();
            std::fprintf(stderr, "zapworm: %s: %s\n", image, why.c_str());
            return 2;
        }
        if (words.size() == 1) {
            ListDrives(fat);
            UnmountImage(&fat);
            vm_release();
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
        }
    } else {
        dos_use_host();
    }
    con_open_stdout();
    con_oem_names(image ? page : 0);
    sig_install();
    int status;
    words.push_back(nullptr);
    try {
        status = ZapwormMain(static_cast<int>(words.size() - 1), words.data());
    } catch (const std::bad_alloc&) {
        // The drive answers a failed allocation as a failed service; one
        // that still gets here ends the run, said, with the cursor shown.
        con_printf("\nError : Insufficient memory\n");
        status = 2;
    }
    // A repair refused on the image is a failure, unless an infection says 1.
    if (image && status == 0 && (vmRefused || fat_image_write_refused(fat))) status = 2;
    if (image) {
#ifdef ZW_TEST_HOOKS
        // Where the reads went, for the tests of the direct reads.
        if (std::getenv("ZW_TEST_READ_COUNTS")) {
            const IMAGE_READ_COUNTS& c = fat.src.counts;
            std::fprintf(stderr, "reads: %" PRIu64 " direct, %" PRIu64 " zeros, %" PRIu64 " through the drive's file\n",
                         c.direct, c.zeros, c.fallback);
        }
#endif
        UnmountImage(&fat);
        vm_release();
    }
    con_finish();
    // Output that was lost is a failure too; an infection found still says 1.
    if (status == 0 && con_failed()) status = 2;
    return status;
}
