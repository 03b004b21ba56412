#include "driver/diskrestore.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "platform/disk/blocksource.h"
#include "platform/disk/restore.h"
#include "platform/term/conformat.h"
#include "platform/vm/vmdisk.h"

namespace {

// A path or a reason as the terminal gets it: control bytes as '?'.
std::string Shown(const std::string& s) { return conformat::Printable(s.c_str()); }

int Refused(const char* image, const std::string& why) {
    std::fprintf(stderr, "zapworm: %s: %s\n", Shown(image).c_str(), Shown(why).c_str());
    return 2;
}

}  // namespace

int RestoreDisk(const char* undo, const char* image, bool allowBacking, bool partial, FILE* out) {
    struct stat st;
    if (stat(undo, &st) == 0 && S_ISDIR(st.st_mode))
        return Refused(undo, "a backup folder is put back onto its host tree: give --restore DIR without -i");
    std::string why, raw;
    const char* drive = image;
    if (vm_container(image)) {
        // Exported writable, and refused where a repair would be.
        VM_PLAN plan;
        if (vm_check(image, allowBacking, &plan, &why) != 0) return Refused(image, why);
        if (!plan.noRewrite.empty()) return Refused(image, "not restored: " + plan.noRewrite);
        int rc = vm_export(plan, true, nullptr, &raw, &why);
        if (rc != 0) return Refused(image, (rc == -2 ? "not restored: " : "") + why);
        drive = raw.c_str();
    }
    BLOCK_SOURCE src;
    if (block_open(&src, drive, true, &why) != 0) {
        vm_release();
        return Refused(image, why);
    }
    if (!src.refusal.empty()) {
        block_close(&src);
        vm_release();
        return Refused(image, "not restored: " + src.refusal);
    }
    UNDO_RESTORED done;
    int rc = undo_restore(undo, src, partial, &done, &why);
    block_close(&src);
    vm_release();
    if (rc != 0 && done.refused)
        return Refused(image, why + " (--force-partial puts back the " + std::to_string(done.wouldPutBack) +
                                  (done.wouldPutBack == 1 ? " other)" : " others)"));
    if (rc != 0) return Refused(image, why);
    if (done.changedCount > 0)
        std::fprintf(stderr, "zapworm: %s: sector%s %s changed since the repair: left as %s\n", Shown(image).c_str(),
                     done.changedCount > 1 ? "s" : "", Shown(done.changed).c_str(),
                     done.changedCount > 1 ? "they are" : "it is");
    std::fprintf(out, "%s: %ld sector%s put back, %ld already as they were", Shown(image).c_str(), done.putBack,
                 done.putBack == 1 ? "" : "s", done.already);
    if (done.changedCount > 0)
        std::fprintf(out, ", %ld changed since and left alone: a partial restore (--force-partial)", done.changedCount);
    std::fprintf(out, "\n");
    return done.changedCount > 0 ? 2 : 0;
}
