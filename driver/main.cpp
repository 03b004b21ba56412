// The program's entry on this host: the command line made into the run's
// plan, then the run the plan's mode asks for, with what it needs around
// it: the report, the drive (the host tree, or the FAT volumes of each disk
// given with -i, a session each), the console on the standard output, the
// signal handlers.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "driver/diskrestore.h"
#include "driver/driver.h"
#include "driver/hostargs.h"
#include "driver/report.h"
#include "driver/session.h"
#include "driver/shelf.h"
#include "driver/usage.h"
#include "platform/backend/backend.h"
#include "platform/backup/backup.h"
#include "platform/dos.h"
#include "platform/dosclock.h"
#include "platform/media/holds.h"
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

// Writes what was printed; 0, or 2 when the output was lost.
int Flushed(int status) { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? status : 2; }

// ---- the host tree's dry run, backup and restore --------------------------

// A dry run's drive: the overlay over the host tree, kept for the run.
struct DRY_HOST {
    HOST_FS host;
    OVERLAY_PTR layer;
    DRIVE_PTR drive;
};

// Mounts the host tree as the drive: under a dry run, behind the overlay
// that keeps every change in memory; with --backup, with the backup's
// guard over its changes. 0, or -1 with its line said.
int UseHost(const RUN_PLAN& plan, DRY_HOST* dry) {
    if (plan.dryRun && !plan.help && !plan.version) {
        OVERLAY_PTR layer(overlay_new(host_backend(&dry->host)));
        dry->drive = drive_mount(overlay_backend(layer.get()));
        dry->layer = std::move(layer);
        return 0;
    }
    dos_use_host();
    if (plan.backup.empty() || plan.help || plan.version) return 0;
    std::string why;
    if (backup_open(plan.backup.c_str(), plan.targets, &why) != 0) {
        std::fprintf(stderr, "zapworm: %s: %s\n", conformat::Printable(plan.backup.c_str()).c_str(),
                     Shown(why).c_str());
        return -1;
    }
    drive_set_guard(&kBackupGuard);
    return 0;
}

// --restore DIR TREE...: the backup folder put back into the trees named;
// the status.
int RestoreFolder(const RUN_PLAN& plan) {
    const std::string shown = conformat::Printable(plan.restore.c_str());
    RESTORE_RESULT result;
    std::string why;
    if (backup_restore(plan.restore.c_str(), plan.targets, &result, &why) != 0) {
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
OUTPUT_INPUTS RunInputs(const RUN_PLAN& plan) {
    OUTPUT_INPUTS in;
    const bool any = (!plan.report.empty() && plan.report != "-") || !plan.undo.empty() || !plan.backup.empty();
    if (plan.help || plan.version || !any) return in;
    for (const DISK_NAME& d : plan.disks) in.disks.push_back(d.path);
    if (!plan.restore.empty()) in.files.push_back(plan.restore);
    if (plan.images.empty() && plan.restore.empty()) {
        dos_use_host();
        for (const std::string& t : plan.targets) {
            in.trees.push_back(TreeOfTarget(t));
            in.only.push_back(output_only_name(t));
        }
    }
    return in;
}

// Whether every file the run writes beside a disk (the report, the undo
// file, the backup folder) lies clear of what it reads, by device and
// inode; else its one line is said, before anything is opened for writing.
bool OutputsClear(const RUN_PLAN& plan, const OUTPUT_INPUTS& in) {
    const std::pair<const std::string*, const char*> outputs[] = {
        {&plan.report, "the report"}, {&plan.undo, "the undo file"}, {&plan.backup, "the backup"}};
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

// ---- the run -------------------------------------------------------------

// The scan, the usage text or the version, the report already open: the
// drive mounted (one disk alone before anything is scanned, refused
// there), the console opened, the run made; the status.
int Scan(RUN* Run, const RUN_PLAN& plan, DISK_ENV* env, bool reportOut) {
    const bool onDisks = plan.mode == RUN_SCAN_DISKS;
    DRY_HOST dry;
    DISK_SESSION first;
    first.readAhead = static_cast<size_t>(plan.readAhead);
    bool preOpened = false;
    if (onDisks) {
        // The dates a repair writes: a pinned clock that cannot be read is
        // said once, and the host's takes its place.
        int64_t epoch = 0;
        if (plan.repair && dosclock_epoch(std::getenv("SOURCE_DATE_EPOCH"), &epoch) < 0)
            std::fprintf(stderr,
                         "zapworm: SOURCE_DATE_EPOCH is not a whole number of seconds: "
                         "the dates written come from the host clock\n");
        // One disk alone is refused before anything is scanned.
        if (plan.disks.size() == 1 && (!plan.named || env->guard.undo)) {
            if (OpenDisk(plan.disks[0], plan.repair, env, &first) != 0) return 2;
            preOpened = true;
        }
    } else {
        if (UseHost(plan, &dry) != 0) return 2;
    }
    sig_install();
    if (reportOut)
        con_open(2, CON_PLAIN, 80);
    else
        con_open_stdout();
    // Names stored on a disk are shown as the characters of its code page.
    con_oem_names(onDisks ? (plan.codepage ? plan.codepage : codepage::kDefaultPage) : 0);
    DISK_SCAN disks;
    disks.plan = &plan;
    disks.env = env;
    disks.first = preOpened ? &first : nullptr;
    int status;
    try {
        status = RunPlan(Run, plan, ScanDisks, &disks);
    } catch (const std::bad_alloc&) {
        // The drive answers a failed allocation as a failed service; one
        // that still gets here ends the run, said, with the cursor shown.
        con_printf("\nError : Insufficient memory\n");
        status = 2;
    }
    con_finish();
    if (std::string why; backup_failed(&why)) {
        std::fprintf(stderr, "zapworm: %s: %s\n", conformat::Printable(plan.backup.c_str()).c_str(),
                     Shown(why).c_str());
        status = 2;
    }
    backup_close();
    // A repair its undo file stopped is a failed run, as one its backup stopped.
    if (disks.undoStopped) status = 2;
    // Output that was lost is a failure too; an infection found still says 1.
    if (status == 0 && con_failed()) status = 2;
    return status;
}

// Every mode that writes a report: the report opened before anything is
// scanned (with "-" it takes the standard output, and the screen goes to
// the standard error), then the mode's run; the status.
int Reported(const RUN_PLAN& plan, const SHELF& shelf, int argc, char** argv) {
    const bool reportOut = plan.report == "-";
    // The run's record, handed to every part of the scan and to the report.
    RUN Run{};
    RunSetUp(&Run, plan);
    // The report's record: no report until it is opened.
    REPORT report;
    // No file of the run's own lies on what it reads.
    const OUTPUT_INPUTS inputs = RunInputs(plan);
    if (!OutputsClear(plan, inputs)) return 2;
    if (!plan.report.empty()) {
        std::string why;
        if (report_open(&report, plan.report.c_str(), inputs, &Run, &why) != 0) {
            std::fprintf(stderr, "zapworm: %s: the report cannot be written: %s\n",
                         conformat::Printable(plan.report.c_str()).c_str(), Shown(why).c_str());
            return 2;
        }
        report_codepage(&report, plan.codepage ? plan.codepage : codepage::kDefaultPage);
        report_run(&report, argc, argv);
    }
    std::fputs(plan.shelfLines.c_str(), stderr);
    if (!plan.disks.empty()) {
        // The handlers first: a signal during a daemon's start must stop it too.
        sig_set_cleanup(vm_release);
        sig_install();
    }
    DISK_ENV env;
    env.allowBacking = plan.allowBacking;
    env.guard.dryRun = plan.dryRun;
    env.guard.undo = plan.undo.empty() ? nullptr : plan.undo.c_str();
    env.shelf = &shelf;
    env.report = &report;
    switch (plan.mode) {
    case RUN_REFUSED_REPORTED:
        std::fprintf(stderr, "%s\n", conformat::Printable(plan.error.c_str()).c_str());
        return report_end(&report, 2);
    case RUN_RESTORE_DISK: {
        int status = RestoreDisk(plan.restore.c_str(), plan.disks[0].path.c_str(), plan.allowBacking, plan.forcePartial,
                                 reportOut ? stderr : stdout);
        return report_end(&report, Flushed(status));
    }
    case RUN_LIST: {
        // Labels are names stored on a disk, in its code page.
        const conformat::OemNames oem{
            codepage::Find(plan.codepage ? plan.codepage : codepage::kDefaultPage),
            codepage::Utf8Locale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"))};
        int status = Flushed(ListDisks(plan.disks, &env, plan.named, &oem, reportOut ? stderr : stdout));
        return report_end(&report, plan.unreadable ? 2 : status);
    }
    default: return report_end(&report, Scan(&Run, plan, &env, reportOut));
    }
}

int Main(int argc, char** argv) {
    // What a file of a host walk holds is the host's to tell the drive.
    dos_set_image_test(image_holds_disk);
    RUN_PLAN plan;
    SHELF shelf;  // the -i folders, open for the run
    if (ParseHostArgs(argc, argv, &plan) == 0) PlanDisks(&plan, &shelf);
    switch (plan.mode) {
    case RUN_REFUSED:
        // The words are the user's: shown with "?" for control bytes.
        std::fprintf(stderr, "%s\n", conformat::Printable(plan.error.c_str()).c_str());
        return 2;
    case RUN_HELP: HostUsage(stdout); return Flushed(0);
    case RUN_RESTORE_FOLDER:
        // A backup folder put back: nothing else runs.
        return RestoreFolder(plan);
    default: return Reported(plan, shelf, argc, argv);
    }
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
