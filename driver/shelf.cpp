#include "driver/shelf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/archive/archive.h"
#include "platform/media/holds.h"
#include "platform/term/conformat.h"

namespace {

// A path, a name or a reason that may hold one, as the terminal gets it on
// either output: control bytes as '?', as the scan shows its names.
std::string Shown(const std::string& s) { return conformat::Printable(s.c_str()); }

// Whether the regular file name in the folder dirFd holds a disk image, a
// container, an archive or a CD image, by its first bytes; the file it is
// in *st.
bool HoldsDisk(int dirFd, const char* name, struct stat* st) {
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    uint8_t head[512], mark[5];
    bool yes = fstat(fd, st) == 0 && S_ISREG(st->st_mode) && pread(fd, head, sizeof head, 0) == sizeof head &&
               (image_holds_disk(head, sizeof head) || archive_sniff(head, sizeof head) != ARCHIVE_FORMAT::None ||
                (pread(fd, mark, sizeof mark, 32769) == sizeof mark && std::memcmp(mark, "CD001", 5) == 0));
    close(fd);
    return yes;
}

// Adds the disks below the folder shelf->folders[folder], open as fd and
// shown as dir, to *disks, in name order, each folder's files before its
// subfolders; symbolic links are not followed, and every folder is entered
// by descriptor. Counts in *other the regular files that hold no disk. A
// folder that cannot be read gets its stderr line in *said; false then.
bool DisksBelow(SHELF* shelf, int folder, int fd, const std::string& dir, std::vector<DISK_NAME>* disks, long* other,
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
        shelf->folders.push_back(
            FOLDER{folder, n, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), -1});
        ok = DisksBelow(shelf, static_cast<int>(shelf->folders.size() - 1), sub, base + n, disks, other, said) && ok;
        close(sub);
    }
    return ok;
}

// A --restore word: a backup folder's restore, or an undo file's onto the
// one disk given with -i; else refused, with its line.
void PlanRestore(RUN_PLAN* plan) {
    const char* dir = plan->restore.c_str();
    const std::string shown = conformat::Printable(dir);
    struct stat st;
    const bool folder = stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
    plan->mode = RUN_REFUSED;
    if (folder && !plan->images.empty())
        plan->error = "zapworm: " + shown +
                      ": a backup folder is put back with --restore DIR alone; -i goes with an undo file: "
                      "--restore FILE -i DISK";
    else if (!folder && plan->images.empty())
        plan->error = "zapworm: " + shown +
                      ": no backup folder; an undo file is put back onto its disk: --restore "
                      "FILE -i DISK";
    else if (folder && plan->targets.empty())
        plan->error = "zapworm: " + shown +
                      ": name the tree the backup was made of: --restore DIR TREE (a restore writes nowhere else)";
    else if (folder)
        plan->mode = RUN_RESTORE_FOLDER;
    else
        plan->mode = plan->dosHelp ? RUN_DOS_USAGE : RUN_RESTORE_DISK;
}

}  // namespace

int OpenFolder(const SHELF& shelf, int idx) {
    const FOLDER& f = shelf.folders[static_cast<size_t>(idx)];
    if (f.parent < 0) return fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    int parent = OpenFolder(shelf, f.parent);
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

void PlanDisks(RUN_PLAN* plan, SHELF* shelf) {
    if (plan->mode == RUN_RESTORE) PlanRestore(plan);
    if (plan->mode == RUN_REFUSED || plan->mode == RUN_HELP || plan->mode == RUN_RESTORE_FOLDER) return;
    // The disks: each -i, a folder standing for every disk below it. What
    // the folders' walk has to say waits for the report's first record.
    plan->named = plan->images.size() > 1;
    if (!plan->dosHelp && !plan->version) {
        for (const std::string& image : plan->images) {
            // A folder is opened once, and its disks found through it.
            int dir = open(image.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st;
            if (dir >= 0 && fstat(dir, &st) == 0) {
                plan->named = true;
                size_t before = plan->disks.size();
                shelf->folders.push_back(
                    FOLDER{-1, image, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), dir});
                plan->unreadable |= !DisksBelow(shelf, static_cast<int>(shelf->folders.size() - 1), dir, image,
                                                &plan->disks, &plan->passedOver, &plan->shelfLines);
                if (plan->disks.size() == before) {
                    plan->shelfLines += "zapworm: " + Shown(image) + ": holds no disk image or container\n";
                    plan->unreadable = true;
                }
            } else if (const int err = errno; dir < 0 && stat(image.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // A folder that cannot be opened: said as one that cannot be read.
                plan->named = true;
                plan->shelfLines += "zapworm: " + Shown(image) + ": cannot be read: " + std::strerror(err) + "\n";
                plan->shelfLines += "zapworm: " + Shown(image) + ": holds no disk image or container\n";
                plan->unreadable = true;
            } else {
                if (dir >= 0) close(dir);
                plan->disks.push_back(DISK_NAME{image, -1, "", 0, 0});
            }
        }
    }
    // An undo file keeps the sectors of one disk, put back onto that one.
    if (plan->mode == RUN_RESTORE_DISK) {
        if (plan->images.size() != 1 || plan->named || plan->disks.size() != 1) {
            plan->mode = RUN_REFUSED_REPORTED;
            plan->error = "zapworm: --restore FILE puts back the sectors of one disk: give one -i DISK";
        }
        return;
    }
    if (!plan->undo.empty() && !plan->dosHelp && !plan->version && plan->disks.size() != 1) {
        plan->mode = RUN_REFUSED_REPORTED;
        plan->error = "zapworm: --undo FILE keeps the sectors of one disk, and " + std::to_string(plan->disks.size()) +
                      " were named: give one -i DISK";
    }
}
