// The scan of one file and its verdict.
#pragma once

// Scans one PE file by its full path (upper-cased in place). 1 or -1.
int ScanFile(char* FileName);

// 1 when the scan of the file would give it a verdict (the same tests, in
// the same order, silently); 0 when it would not, or cannot be read.
int WouldGetVerdict(const char* FileName);
