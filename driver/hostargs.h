// The command line as this host reads it: the host's options (-i, --list,
// --codepage, --repair, ...), the DOS switches of the scan, and the targets.
// Options are known in any letter case, as the DOS switches are.
// Pure: the words in, a record out, nothing printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// --read-ahead's default (the --help text says 8M), and the most it takes.
constexpr uint64_t kHostReadAhead = 8u << 20;
constexpr uint64_t kReadAheadMost = 1ull << 30;

struct HOST_ARGS {
    std::vector<std::string> targets;     // host paths, or DOS paths on each disk with -i
    std::vector<std::string> images;      // each -i value, in the order given
    std::vector<std::string> switches;    // the DOS switches, as typed: /REPAIR, /ECHOOFF, /?
    bool list = false;                    // --list: the drive table of each disk, no scan
    bool allowBacking = false;            // --allow-backing: a container may read its backing files
    bool help = false;                    // --help: the host's usage text
    bool version = false;                 // --version
    std::string report;                   // --report FILE: the report for scripts, "-" standard output
    int codepage = 0;                     // --codepage N; 0 when not given
    uint64_t readAhead = kHostReadAhead;  // --read-ahead SIZE: the bytes a disk's read-ahead holds; 0 for none
    bool dryRun = false;                  // --dry-run: the repair done against a copy in memory, nothing written
    std::string backup;                   // --backup DIR: each host file's bytes kept before it is changed
    std::string undo;                     // --undo FILE: each disk sector's old bytes kept before it is written
    std::string restore;                  // --restore DIR TREE... | FILE -i DISK: puts back a backup or undo file
    bool repairReadOnly = false;          // --repair-read-only: a read-only program is repaired, and stays read-only
    bool forcePartial = false;            // --force-partial: an undo file's restore puts back what it can
    std::string error;                    // the line for stderr when the words are no command line
};

// The code pages --codepage takes.
bool CodePageKnown(int codepage);

// Reads argv[1..argc-1] into *out. 0, or -1 with the stderr line (without
// its "\n") in out->error, for a word that is no option of ours, an empty
// word, an option without its value, or options that do not go together
// (--dry-run, --backup, --undo or --repair-read-only without /REPAIR;
// --backup on disks, --undo on a host tree; --restore with a repair, or
// with -i and a path; --force-partial without --restore FILE -i DISK);
// nothing is scanned then. --restore DIR takes the trees as its targets.
int ParseHostArgs(int argc, const char* const* argv, HOST_ARGS* out);
