// The driver: run flags and counters, switches, and the console operations
// through which every other module reports.
#pragma once

#include <cstdint>

extern int16_t Repair;         // 1: the run cleans what it finds
extern int16_t ShowHelp;       // 1: print the usage text, scan nothing
extern int16_t PrintScanning;  // 1: a line stands below the progress line
extern int16_t WSockDeleted;   // 1: a patched sockets library was deleted
extern int32_t VirusFound;
extern int32_t FilesScanned;
extern int32_t VirusRemoved;
extern int32_t cy;             // screen row of the progress line
extern int16_t RunFailed;      // 1: something could not be done (exit status 2)

// Upper-cases one command-line word in place and acts on it if it is a switch.
void ProcessCmdLine(char* Cmd);
// Shows a name on the progress line, opening a new one if a message stands below.
void DisplayFileName(const char* FileName);
// Kind 1: the line about a file that cannot be opened.
void DisplayError(const char* FileName, uint8_t Type);
// The verdict line for a virus form found; counts it. The line is left open.
void DisplayVirName(const char* VirName);
// Says a path was passed over for its length, and counts it as a failure.
void DisplayTooLong(const char* Path);

// Builds the scan mask in ScanPath (MAXPATH bytes) from the first word:
// the word itself when it names a file, else the word as a directory with
// "*.*" behind it. 0 when the result would not fit.
int BuildScanMask(const char* Word, char* ScanPath);

// The whole run over argv; answers the exit status (0 clean, 1 infected,
// 2 something failed). The console must be open.
int ZapwormMain(int argc, char** argv);
