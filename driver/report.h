// The run's report for scripts (--report FILE): JSON Lines, one record a
// line, each written whole with one write and none kept back, so that a run
// killed at any point leaves whole lines. The records: "run" first, a
// "disk" for each disk met, a "file" for each verdict and what was done
// about it, an "error" for each path that could not be opened or read,
// and a "summary" last. The schema is doc/report.schema.json.
//
// Host-side: the logic reaches it only through the run's hooks (run/run.h),
// which report_open sets, with the report's record as their context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fat/image.h"
#include "platform/outputs.h"
#include "platform/term/codepage.h"
#include "run/outcome.h"
#include "run/run.h"

// The record of the file that got a verdict, made between the verdict and
// the file's end: what was known of it at its verdict, and each step since.
struct REPORT_FILE {
    std::string path;       // the DOS path, as the drive takes it
    std::string disk;       // the disk it is on; "" on the host tree
    std::string shownPath;  // the path as UTF-8
    std::string name;       // the name a user knows it by, as its verdict found it
    std::string verdict;
    int64_t sizeBefore = 0;
    std::string shaBefore;
    std::vector<OUTCOME> steps;
    std::string newPath;
    std::string reason;
    // Where a member of an archive lies, as the report gives it: the file
    // holding the outermost archive and the members that are archives on
    // the way, the format of each, the member as stored, its method and size.
    std::vector<std::string> chain, formats;
    std::string memberPath, method;
    int64_t memberSize = -1;
    char drive = 0;  // its drive's letter, 0 when none
    bool open = false;
    bool hashed = false;  // its size and SHA-256 before anything was done, when they could be read
    bool gone = false;
    bool member = false;       // a member of an archive
    bool held = false;         // of an archive to be written again: its record waits for the write
    bool quarantined = false;  // counted as quarantined
};

// The run's report: where it is written, how names are read, the disk the
// records are on, the file being reported and the counts for the summary.
// The program's entry owns it, from report_open to report_end; a fresh
// record (REPORT Report;) is no report.
struct REPORT {
    int fd = -1;
    bool failed = false;  // a line could not be written whole
    const codepage::CodeUpper* page = nullptr;
    std::string disk;  // "" on the host tree
    REPORT_FILE file;
    // The records of the members of the archive being written again, each
    // with the run's switch it ended under, until the write is over.
    std::vector<std::pair<REPORT_FILE, int16_t>> held;
    long deleted = 0, quarantined = 0, errors = 0, tooLong = 0, disks = 0, refused = 0;
    RUN* run = nullptr;  // the run it reports on, whose hooks it set
};

// Opens the report at path ("-": the standard output) into *report, a
// fresh record, and sets the hooks of the run it reports on to it (both
// outlive it, until report_end):
// a new file, or a regular file of the running user's own, never a link,
// never on what the run reads (in). 0, or -1 with the reason in *why and
// nothing set.
int report_open(REPORT* report, const char* path, const OUTPUT_INPUTS& in, RUN* Run, std::string* why);
// Whether a report is being written; never when report is null.
bool report_on(const REPORT* report);
// The names stored on disk images are read in this OEM code page.
void report_codepage(REPORT* report, int page);
// The "run" record: the version, the words as given, the start time.
void report_run(REPORT* report, int argc, char** argv);
// A "disk" record: the disk at path, its container format ("raw" for
// none), its drives, or null and the reason it was refused. note: why
// nothing on it will be changed, "" when it may be. The file records that
// follow are on this disk, until the next disk's record.
void report_disk(REPORT* report, const char* path, const char* format, const std::vector<IMAGE_VOLUME>* drives,
                 const std::string& refused, const std::string& note);
// The "summary" record, with the run's exit status; closes the report.
// Answers the status, or 2 when some of the report could not be written.
int report_end(REPORT* report, int status);
