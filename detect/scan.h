// The scan of one file and its verdict.
#pragma once

// Scans one PE file by its full path (upper-cased in place). 1 or -1.
int ScanFile(char* FileName);
