// Runs the whole program in this process, on whatever drive is mounted,
// with the console captured as plain text (or as terminal bytes).
#pragma once

#include <string>
#include <vector>

#include "driver/hostargs.h"
#include "platform/term/console.h"
#include "run/run.h"

namespace zwtest {

struct MainResult {
    int status;
    std::string screen;               // what the console wrote
    std::vector<std::string> opened;  // the paths opened, in order, repeats folded
};

// The plan the DOS program makes of its words: the first is the path, and
// every word goes to the switch reader (--help and -h are its words for the
// usage text); --version asks for the version line, and no word at all for
// the usage text.
RUN_PLAN DosPlan(const std::vector<std::string>& words);

// The whole run of DosPlan(words) on the drive mounted.
// progressMs: the terminal's least time between two progress draws
// (con_progress_interval); 0 draws every name.
MainResult RunMain(const std::vector<std::string>& words, ConsoleMode mode = CON_PLAIN, int width = 80,
                   long long progressMs = 0);

// The fixed lines around every transcript.
extern const char* const kBanner;  // banner and copyright line, with the empty line after
std::string Report(long scanned, long infected, long cleaned = -1);  // -1: no cleaned line
extern const char* const kTail;                                      // the empty line, the web and e-mail lines

}  // namespace zwtest

namespace zwtest {

// ScanFile on one file of the mounted drive, in a fresh run: /REPAIR when
// repair, --repair-read-only when repairReadOnly, the report's hooks (with
// a null context) when given.
struct ScanOutcome {
    int result;
    long counted, found, removed;
    int failed;  // RunFailed afterwards
    int wsockDeleted;
    std::string screen;  // plain text, trailing blanks trimmed
};
ScanOutcome ScanOne(const std::string& dosPath, bool repair, bool repairReadOnly = false,
                    const REPORT_HOOKS* hooks = nullptr);

}  // namespace zwtest
