#include "tests/support/run.h"

#include <memory>

#include "driver/driver.h"
#include "platform/dos.h"
#include "platform/test/fake.h"

namespace zwtest {

namespace {
std::vector<std::string>* g_opened = nullptr;
// Records each file the walk takes up once: the scan's open right after
// the probe's is the same file.
void RecordOpen(const char* path, bool) {
    // Only the last entry is compared: opens of A, A, B, A are kept as A, B, A.
    if (g_opened && (g_opened->empty() || g_opened->back() != path)) g_opened->push_back(path);
}
}  // namespace

RUN_PLAN DosPlan(const std::vector<std::string>& words) {
    RUN_PLAN plan;
    plan.mode = words.empty() ? RUN_DOS_USAGE : RUN_SCAN_HOST;
    if (!words.empty()) plan.targets.push_back(words[0]);
    plan.switches = words;
    for (const std::string& w : words) {
        std::string upper = w;
        for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        if (upper == "--VERSION") plan.mode = RUN_VERSION;
    }
    return plan;
}

MainResult RunMain(const std::vector<std::string>& words, ConsoleMode mode, int width, long long progressMs) {
    MainResult r;
    g_opened = &r.opened;
    dos_set_open_hook(RecordOpen);
    con_open_capture(mode, width);
    con_progress_interval(progressMs);
    const RUN_PLAN Plan = DosPlan(words);
    RUN Run{};
    RunSetUp(&Run, Plan);
    r.status = RunPlan(&Run, Plan);
    con_finish();
    r.screen = con_take_captured();
    dos_set_open_hook(nullptr);
    g_opened = nullptr;
    return r;
}

const char* const kBanner =
    "\nZAPWORM - Kill W95.MTX virus\n"
    "Copyright (C) 2026 The ZAPWORM Project. Free software, no warranty.\n\n";

const char* const kTail =
    "\nFor more information about our products visit our web site :\n"
    "https://zapworm.example.org\nzapworm@example.org\n";

std::string Report(long scanned, long infected, long cleaned) {
    std::string s =
        std::to_string(scanned) + " files scanned.\n" + std::to_string(infected) + " files were found infected.\n";
    // Zero still prints the line; only a negative count leaves it out.
    if (cleaned >= 0) s += std::to_string(cleaned) + " files were cleaned.\n";
    return s;
}

}  // namespace zwtest

#include "walk/scanfile.h"

namespace zwtest {

ScanOutcome ScanOne(const std::string& dosPath, bool repair, bool repairReadOnly, const REPORT_HOOKS* hooks) {
    con_open_capture(CON_PLAIN, 80);
    // On the heap: the run's work buffer is large for a fuzzer's stack.
    auto Run = std::make_unique<RUN>();
    Run->Repair = repair ? 1 : 0;
    Run->RepairReadOnly = repairReadOnly ? 1 : 0;
    Run->ScanReport = hooks;
    Run->cy = 1;
    std::vector<char> name(dosPath.begin(), dosPath.end());
    name.push_back(0);
    ScanOutcome s;
    s.result = ScanFile(Run.get(), name.data());
    con_finish();
    s.screen = con_take_captured();
    s.counted = Run->FilesScanned;
    s.found = Run->VirusFound;
    s.removed = Run->VirusRemoved;
    s.failed = Run->RunFailed;
    s.wsockDeleted = Run->WSockDeleted;
    return s;
}

}  // namespace zwtest
