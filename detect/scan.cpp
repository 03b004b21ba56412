#include "detect/scan.h"

int ScanFile(char*) { return -1; }
