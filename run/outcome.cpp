#include "run/outcome.h"

namespace {

// One row for each outcome, in the order of the enum.
constexpr OUTCOME_WORDS kOutcomes[] = {
    {"  Deleted", "  Would be deleted", "deleted", "", 0, KIND_GONE},
    {"  Deleted", "  Would be deleted", "deleted", "", MOVES_LIBRARY, KIND_GONE},
    {"  Unable to delete", "  Would be unable to delete", "unable to delete", "", MOVES_FAILED, KIND_OTHER},
    {"  Renamed to %s", "  Would be renamed to %s", "renamed", "", 0, KIND_QUARANTINED},
    {"  Already quarantined", "  Already quarantined", "already quarantined", "", 0, KIND_OTHER},
    {"  Unable to rename", "  Would be unable to rename", "unable to rename", "", MOVES_FAILED, KIND_OTHER},
    {"  Removed", "  Would be removed", "removed", "", MOVES_REMOVED, KIND_OTHER},
    {"  Repair failed", "  Repair would fail", "repair failed", "", MOVES_FAILED, KIND_OTHER},
    {"\nUnable to open file..", "\nUnable to open file..", "unable to open", "", 0, KIND_OTHER},
    {"", "", "", "", 0, KIND_OTHER},
    {"  Not changed: the file has other links", "  Not changed: the file has other links", "not changed",
     "the file has other links", MOVES_FAILED, KIND_OTHER},
    {"", "", "not changed", "", 0, KIND_OTHER},
    {"", "", "attributes cleared", "", 0, KIND_ATTRIBUTES},
    {"", "", "unable to clear attributes", "", 0, KIND_ATTRIBUTES},
    {"", "", "attributes restored", "", 0, KIND_ATTRIBUTES},
    {"\nUnable to make the file read-only again", "\nWould be unable to make the file read-only again",
     "unable to restore attributes", "", MOVES_FAILED, KIND_ATTRIBUTES},
    {"  Not changed: inside %s", "  Not changed: inside %s", "not changed", "inside %s", 0, KIND_IN_ARCHIVE},
};
static_assert(sizeof kOutcomes / sizeof kOutcomes[0] == OUTCOME_COUNT, "a row for each outcome");

constexpr char kErrors[][24] = {"Error opening",  "Path too long", "Insufficient memory",
                                "File too large", "Error reading", "Error writing"};
static_assert(sizeof kErrors / sizeof kErrors[0] == ERROR_COUNT, "words for each error");

}  // namespace

const OUTCOME_WORDS& OutcomeWords(OUTCOME Outcome) { return kOutcomes[Outcome]; }

const char* ErrorWords(RUN_ERROR Error) { return kErrors[Error]; }
