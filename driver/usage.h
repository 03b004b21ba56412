// The host's usage text, for --help.
#pragma once

#include <cstdio>

// Writes the host's usage text to out.
void HostUsage(FILE* out);
