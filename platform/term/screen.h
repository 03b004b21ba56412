// The console's screen, shared by its two files: screen.cpp holds the
// screen and draws on it, console.cpp answers the console's calls and
// keeps the progress row. Nothing else includes it.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "platform/term/console.h"

namespace screen {

constexpr char kHide[] = "\x1b[?25l";
constexpr char kShow[] = "\x1b[?25h";

// The screen, its cursor, what was sent and what waits to be.
struct Console {
    bool opened = false;
    int fd = 1;
    ConsoleMode mode = CON_PLAIN;
    bool capture = false;
    int width = 80;     // terminal: the last column drawn
    bool clip = false;  // terminal: cells past the width are cut, not wrapped
    int x = 1, y = 1;   // the cursor
    bool hidden = false;
    bool failed = false;  // a write failed
    bool closed = false;  // the reader has gone (EPIPE): nothing more is written
    int tx = 1, ty = 1;   // terminal: where its cursor really is
    bool known = true;    // terminal: whether shown holds what row ty shows
    std::string shown;    // terminal: the cells of row ty, when known
    // The frame being drawn: where its output starts and the row before it.
    size_t frameOut = 0;
    std::string frameShown;
    int frameTx = 1, frameTy = 1;
    bool frameSimple = false;  // only cells of one known row were drawn
    // Terminal: the cursor and its row as the last write left them, for a
    // redraw after the process was stopped and continued.
    int sentTx = 1;
    bool sentKnown = true;
    std::string sentShown;
    int lowest = 1;    // terminal: the lowest row drawn so far
    int frame = 0;     // open frames: output waits for the outermost to end
    int row = 1;       // plain: the first row not yet written
    std::string line;  // plain: its cells
    std::string out;   // what the current call sends
    std::string captured;
    // The progress row: the arguments of the last con_progress, whether it
    // waits to be drawn, and whether the screen still holds what it left
    // (then the same call again changes nothing).
    bool progPending = false;
    bool progCurrent = false;
    int progX = 1, progY = 1, progCells = 0;
    std::string progText;
    int64_t progInterval = 0;          // ns between draws on a terminal; 0: every one
    int64_t progLast = INT64_MIN / 2;  // when the last one was drawn
    int64_t progNow = 0;               // the clock as the last con_progress read it
    std::string scratch;               // the progress text made printable
    std::string formatted;             // what con_printf made of its arguments
};

extern Console g;

// The fd a signal handler shows the cursor on; -1 when there is nothing to do.
extern volatile sig_atomic_t g_restore_fd;
// Set when the process was continued after a stop: meanwhile the shell has
// written to the terminal and moved its cursor.
extern volatile sig_atomic_t g_resumed;

// Tells the signal handler whether there is a hidden cursor to show.
void NoteRestore();
// Sends what the current call has produced (nothing while a frame is open).
void Flush();
// Plain: writes the pending row, trailing blanks removed.
void EndRow();
// Moves the cursor; in plain mode the rows it leaves behind are written.
void MoveTo(int x, int y);
// Marks the cursor shown, sending the sequence if it was hidden.
void Show();
// Puts a run of blanks at the cursor.
void Blanks(int count);
// Puts the formatted text on the screen.
void Apply(const std::string& text);

}  // namespace screen
