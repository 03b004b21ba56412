// The console behind con_printf and friends: a screen of rows and cells
// with a cursor, rendered either to a terminal with ANSI sequences or, when
// the output is a pipe or a file, as the plain text of its rows.
#pragma once

#include <string>

enum ConsoleMode { CON_PLAIN, CON_TERMINAL };

// The console on file descriptor fd, in the given mode. width is the
// terminal's: longer text wraps there, or is cut while con_clip is on;
// plain mode ignores it.
void con_open(int fd, ConsoleMode mode, int width);
// The host's choice for fd 1: a terminal when isatty(1) and TERM is set and
// not "dumb", with the width the kernel reports (80 when it reports none);
// plain text otherwise.
void con_open_stdout();
#ifdef ZW_TEST_HOOKS
// Test build only. Terminal: the least time between two draws of the
// progress row (con_progress), in milliseconds; 0 draws every one, a very
// large value none but those another call needs. con_open_stdout sets a
// 30th of a second (the test build: ZW_PROGRESS_INTERVAL_MS from the
// environment when it holds a number); con_open and con_open_capture set 0.
void con_progress_interval(long long ms);
// The same rendering, collected in memory instead of written.
void con_open_capture(ConsoleMode mode, int width);
// What the capture has collected since the last call.
std::string con_take_captured();
// Test build only: moves the cursor to column x of row y (both from 1);
// positions below 1 are ignored.
void con_gotoxy(int x, int y);
// Test build only: the column of the cursor (from 1).
int con_wherex();
// Test build only: shows the cursor again if it is hidden.
void con_showcursor();
#endif
// The names the console shows are those stored on a disk image, in the OEM
// code page page (437, 850, 852, 866, 1252): their bytes 0x80 to 0xFF are
// shown as the page's characters in UTF-8 when the locale (LC_ALL, LC_CTYPE,
// LANG) is a UTF-8 one, else as '?'. 0, or a page not known: the host's
// names, shown as they stand (as before any call). Holds across con_open.
void con_oem_names(int page);
// Whether the console renders to a terminal.
bool con_terminal();
// Shows the cursor again if it is hidden. Safe inside a signal handler.
void con_signal_restore();
// After the process was stopped and continued: hides the cursor again if
// it was hidden, and has the next output first draw the row the cursor
// stands on again, where the terminal's cursor now is (the shell has
// written meanwhile). Safe inside a signal handler.
void con_signal_resume();
