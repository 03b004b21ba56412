// The command line as this host reads it, made into the run's plan: the
// host's options (-i, --list, --codepage, --repair, ...), the DOS switches
// of the scan, the targets, and what the run is to do with them (its mode),
// each decided once, every refusal of the words made here. Options are
// known in any letter case, as the DOS switches are. Pure: the words in, a
// record out, nothing printed. What needs the file system (which -i word
// is a folder, the disks below it) is the plan's second step, PlanDisks
// (driver/shelf.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/run.h"

// --read-ahead's default (the --help text says 8M), and the most it takes.
constexpr uint64_t kHostReadAhead = 8u << 20;
constexpr uint64_t kReadAheadMost = 1ull << 30;

// What the run does, as the command line says.
enum RUN_MODE {
    RUN_REFUSED,           // the words are refused: error said, status 2, nothing else done
    RUN_REFUSED_REPORTED,  // refused once the report is open and the folders' lines said: error, status 2
    RUN_HELP,              // --help: the host's usage text
    RUN_RESTORE,           // --restore: a backup folder's or an undo file's, told apart by PlanDisks
    RUN_RESTORE_FOLDER,    // --restore DIR TREE...: a backup folder put back into its trees
    RUN_RESTORE_DISK,      // --restore FILE -i DISK: an undo file put back onto its disk
    RUN_LIST,              // --list: the drive table of each disk, no scan
    RUN_VERSION,           // --version: the version line
    RUN_DOS_USAGE,         // /?: the DOS usage text
    RUN_USAGE,             // no word at all: the DOS usage text, as a failure
    RUN_SCAN_HOST,         // the scan of host targets
    RUN_SCAN_DISKS,        // the scan of DOS targets (or every drive) on each disk
};

// A disk of the run: as the user named it (opened by its path), or as
// found below a -i folder (reached again only through the folders listed,
// by descriptor, and only while it is the file the listing saw).
struct DISK_NAME {
    std::string path;  // as shown
    int folder = -1;   // its folder in the shelf's list; -1: named by the user
    std::string name;  // its name in that folder
    uint64_t dev = 0, ino = 0;
};

struct RUN_PLAN {
    RUN_MODE mode = RUN_REFUSED;
    bool repair = false;   // /REPAIR (or --repair) was given
    bool dosHelp = false;  // /? was given

    std::vector<std::string> targets;     // host paths, or DOS paths on each disk with -i
    std::vector<std::string> images;      // each -i value, in the order given
    std::vector<std::string> switches;    // the DOS switches, as typed: /REPAIR, /ECHOOFF, /?
    bool list = false;                    // --list: the drive table of each disk, no scan
    bool allowBacking = false;            // --allow-backing: a container may read its backing files
    bool help = false;                    // --help: the host's usage text
    bool version = false;                 // --version
    std::string report;                   // --report FILE: the report for scripts, "-" standard output
    int codepage = 0;                     // --codepage N; 0 when not given
    int maxDepth = kArcDepth;             // --max-depth N
    uint64_t readAhead = kHostReadAhead;  // --read-ahead SIZE: the bytes a disk's read-ahead holds; 0 for none
    // --max-member SIZE, --max-unpacked SIZE, --max-members N, --max-depth N:
    // what one archive may make the run do.
    uint64_t maxMember = kArcLimits.memberBytes;
    uint64_t maxUnpacked = kArcLimits.archiveBytes;
    uint64_t maxMembers = kArcLimits.members;
    uint64_t maxMemory = kArcLimits.memoryBytes;  // --max-memory SIZE
    bool dryRun = false;          // --dry-run: the repair done against a copy in memory, nothing written
    std::string backup;           // --backup DIR: each host file's bytes kept before it is changed
    std::string undo;             // --undo FILE: each disk sector's old bytes kept before it is written
    std::string restore;          // --restore DIR TREE... | FILE -i DISK: puts back a backup or undo file
    bool repairReadOnly = false;  // --repair-read-only: a read-only program is repaired, and stays read-only
    bool forcePartial = false;    // --force-partial: an undo file's restore puts back what it can
    std::string error;            // the line for stderr when the run is refused
    // Filled in by PlanDisks: each disk, -i folders walked for theirs.
    std::vector<DISK_NAME> disks;
    bool named = false;       // each disk's part of the screen opens with its name
    bool unreadable = false;  // a -i folder (or one below) could not be read: the run fails
    long passedOver = 0;      // the files of the folders that hold no disk
    std::string shelfLines;   // what the folders' walk says, once the report has its first record
};

// The code pages --codepage takes.
bool CodePageKnown(int codepage);

// Reads argv[1..argc-1] into the plan *out. 0, or -1 with the stderr line
// (without its "\n") in out->error and the mode RUN_REFUSED, for a word
// that is no option of ours, an empty word, an option without its value, or
// options that do not go together (--dry-run, --backup, --undo or
// --repair-read-only without /REPAIR; --backup on disks, --undo on a host
// tree; --restore with a repair, or with -i and a path; --force-partial
// without --restore FILE -i DISK); nothing is scanned then. A plan of
// RUN_REFUSED_REPORTED (--list without a disk; no target) is refused too,
// once the report is open. --restore DIR takes the trees as its targets.
int ParseHostArgs(int argc, const char* const* argv, RUN_PLAN* out);
