// The clock of the writes to a FAT volume: a moment as DOS stores it in a
// directory entry, and the moment SOURCE_DATE_EPOCH pins for reproducible
// images.
#pragma once

#include <cstdint>

// What a SOURCE_DATE_EPOCH value asks for: 1 with *epoch set for a whole
// number of seconds (an optional '-' and decimal digits; one beyond the
// range of time is taken as its far end), 0 for none (unset or empty), -1
// for anything else, which the caller reports and replaces by the host
// clock.
int dosclock_epoch(const char* text, int64_t* epoch);

// The moment t (seconds since 1970, as UTC when utc is set, else in the
// host's local time) as a DOS date and time, in 2-second steps. A moment
// DOS cannot store is clamped as a whole to the first or the last one it
// can: 1980-01-01 00:00:00 or 2107-12-31 23:59:58.
void dosclock_stamp(int64_t t, bool utc, uint16_t* date, uint16_t* time);

// Now, as the next write to a volume stamps it: SOURCE_DATE_EPOCH taken as
// UTC when it holds a whole number, else the host's local time.
void dosclock_now(uint16_t* date, uint16_t* time);
