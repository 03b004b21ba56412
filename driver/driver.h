// The driver: the switches, the scan mask and the run as a whole, on top
// of the walk. The flags, counters and console operations it shares with
// every other part are in driver/display.h.
#pragma once

#include "driver/display.h"

// Upper-cases one command-line word in place and acts on it if it is a switch.
void ProcessCmdLine(char* Cmd);

// Builds the scan mask in ScanPath (MAXPATH bytes) from the first word:
// the word itself when it names a file, else the word as a directory with
// "*.*" behind it. 0 when the result would not fit.
int BuildScanMask(const char* Word, char* ScanPath);

// The whole run over argv; answers the exit status (0 clean, 1 infected,
// 2 something failed). The console must be open.
int ZapwormMain(int argc, char** argv);
