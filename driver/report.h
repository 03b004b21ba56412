// The run's report for scripts (--report FILE): JSON Lines, one record a
// line, each written whole with one write and none kept back, so that a run
// killed at any point leaves whole lines. The records: "run" first, a
// "disk" for each disk met, a "file" for each verdict and what was done
// about it, an "error" for each path that could not be opened or read,
// and a "summary" last. The schema is doc/report.schema.json.
//
// Host-side: the logic reaches it only through the run's hooks (run/run.h),
// which report_open sets.
#pragma once

#include <string>
#include <vector>

#include "platform/fat/image.h"
#include "platform/outputs.h"
#include "run/run.h"

// Opens the report at path ("-": the standard output) and sets the hooks
// of the run it reports on (which outlives it, until report_end):
// a new file, or a regular file of the running user's own, never a link,
// never on what the run reads (in). 0, or -1 with the reason in *why and
// nothing set.
int report_open(const char* path, const OUTPUT_INPUTS& in, RUN* Run, std::string* why);
// Whether a report is being written.
bool report_on();
// The names stored on disk images are read in this OEM code page.
void report_codepage(int page);
// The "run" record: the version, the words as given, the start time.
void report_run(int argc, char** argv);
// A "disk" record: the disk at path, its container format ("raw" for
// none), its drives, or null and the reason it was refused. note: why
// nothing on it will be changed, "" when it may be. The file records that
// follow are on this disk, until report_host.
void report_disk(const char* path, const char* format, const std::vector<IMAGE_VOLUME>* drives,
                 const std::string& refused, const std::string& note);
// The records that follow are on the host tree.
void report_host();
// The "summary" record, with the run's exit status; closes the report.
// Answers the status, or 2 when some of the report could not be written.
int report_end(int status);
