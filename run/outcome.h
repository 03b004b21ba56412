// What became of a file, as values: the repair and the scan answer one of
// these, and one table gives each its words on the screen (for a run and
// for a dry run), its word in the report and the counters it moves.
#pragma once

#include <cstdint>

enum OUTCOME : int16_t {
    OUTCOME_DELETED,          // a component deleted
    OUTCOME_LIBRARY_DELETED,  // the patched sockets library deleted
    OUTCOME_UNABLE_TO_DELETE,
    OUTCOME_RENAMED,  // quarantined under a new name
    OUTCOME_ALREADY_QUARANTINED,
    OUTCOME_UNABLE_TO_RENAME,
    OUTCOME_REMOVED,         // the program repaired
    OUTCOME_REPAIR_FAILED,   // a write of the repair failed or did not hold
    OUTCOME_UNABLE_TO_OPEN,  // the program could not be opened for its repair
    OUTCOME_NOT_REPAIRED,    // the repair refused before its first write: nothing said
    OUTCOME_HAS_LINKS,       // left alone: the file has other names
    OUTCOME_NOT_CHANGED,     // nothing was done (the report's word for a file left as found)
    OUTCOME_ATTRIBUTES_CLEARED,
    OUTCOME_UNABLE_TO_CLEAR,
    OUTCOME_ATTRIBUTES_RESTORED,
    OUTCOME_UNABLE_TO_RESTORE,
    OUTCOME_IN_ARCHIVE,  // left as it is: a member of an archive that is never written again
    OUTCOME_COUNT
};

// The counters an outcome moves.
enum : uint8_t {
    MOVES_FAILED = 1,   // RunFailed
    MOVES_REMOVED = 2,  // VirusRemoved
    MOVES_LIBRARY = 4,  // WSockDeleted
};
// What an outcome is to the report.
enum OUTCOME_KIND : uint8_t {
    KIND_OTHER,
    KIND_GONE,         // the file is deleted: counted, and no hash after
    KIND_QUARANTINED,  // counted
    KIND_ATTRIBUTES,   // a step around a repair, not what became of the file
    KIND_IN_ARCHIVE,   // "%s" (screen and reason) takes what holds it: "a CAB archive"
};

// The words are held in the row itself, so that the table is constant
// data with nothing to relocate; an empty word is none.
struct OUTCOME_WORDS {
    char Screen[56];     // "": nothing is shown; "%s" takes the new name
    char DryScreen[56];  // the same under a dry run
    char Action[32];     // the report's step; "": none
    char Reason[32];     // the report's reason, or ""
    uint8_t Moves;
    OUTCOME_KIND Kind;
};

const OUTCOME_WORDS& OutcomeWords(OUTCOME Outcome);

// The errors of paths, as the screen and the report tell them.
enum RUN_ERROR : int16_t {
    ERROR_OPENING,    // cannot be opened or read
    ERROR_TOO_LONG,   // passed over for its length
    ERROR_NO_MEMORY,  // a level or a run could not get its memory
    ERROR_TOO_LARGE,  // too large to scan
    ERROR_READING,    // an archive or a member of one that cannot be read, with the reader's reason
    ERROR_WRITING,    // an archive that cannot be written again, with the reason
    ERROR_COUNT
};

// The report's words for an error ("Error opening", ...).
const char* ErrorWords(RUN_ERROR Error);
