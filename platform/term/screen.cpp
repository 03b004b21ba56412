// The console's screen: a screen of rows of cells with a cursor, both
// counted from 1, and its rendering.
//
// A terminal is drawn as the calls come, with ANSI sequences, one write()
// per call. Text that runs past the last column continues at column 1 of
// the next row, as on a DOS console; the console sends the "\r\n" itself
// and never leaves the wrap to the terminal. While clipping (the progress
// line, one row redrawn in place) cells past the width are not drawn.
// While the cursor is hidden its moves cost nothing: the terminal's cursor
// is brought to the screen's only before the next cell is drawn, or when it
// is shown. A run of blanks that leaves nothing but blanks to the end of the
// row is drawn as one erase.
// A pipe or a file gets the plain text of the rows: a row is written once
// the cursor has left it for a later one, so only that one row is kept.

#include "platform/term/screen.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <string>

namespace screen {

namespace {

constexpr int kMaxRowCells = 1 << 16;  // plain: cells kept per row, the rest dropped
constexpr int kEraseRun = 8;           // terminal: blanks worth an erase instead

void Sync();

}  // namespace

Console g;

// The fd a signal handler shows the cursor on; -1 when there is nothing to do.
volatile sig_atomic_t g_restore_fd = -1;
// Set when the process was continued after a stop: meanwhile the shell has
// written to the terminal and moved its cursor.
volatile sig_atomic_t g_resumed = 0;

void NoteRestore() {
    bool need = g.mode == CON_TERMINAL && !g.capture && g.hidden && !g.closed;
    g_restore_fd = need ? g.fd : -1;
}

namespace {

// Writes all of data to fd. A failure is remembered for the exit status;
// after a closed pipe nothing more is written, but the run goes on.
void WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            g.failed = true;
            if (n < 0 && errno == EPIPE) {
                g.closed = true;
                NoteRestore();
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

int Step(int v) { return v < INT_MAX ? v + 1 : v; }

// Terminal, after a stop: the row the last write left, drawn again where
// the terminal's cursor now is, the rest of that row erased, and the cursor
// where the last write left it; what follows was drawn from there.
std::string Redraw() {
    std::string r = "\r";
    int col = 1;
    if (g.sentKnown) {
        size_t end = g.sentShown.find_last_not_of(' ');
        size_t len = end == std::string::npos ? 0 : end + 1;
        r.append(g.sentShown, 0, len);
        col += static_cast<int>(len);
    }
    r += "\x1b[K";
    int to = std::min(g.sentTx, Step(g.width));
    if (to != col) r += to == 1 ? std::string("\r") : "\x1b[" + std::to_string(std::min(to, g.width)) + "G";
    return r;
}

}  // namespace

// Sends what the current call has produced. While the cursor can be seen,
// it ends where the screen's cursor is.
void Flush() {
    if (g.frame > 0) return;
    if (g.mode == CON_TERMINAL && !g.hidden) Sync();
    if (g.mode == CON_TERMINAL && g_resumed) {
        g_resumed = 0;
        g.out.insert(0, Redraw());
    }
    if (!g.out.empty()) {
        if (g.capture)
            g.captured += g.out;
        else if (!g.closed)
            WriteAll(g.fd, g.out.data(), g.out.size());
        g.out.clear();
    }
    if (g.mode == CON_TERMINAL) {
        g.sentTx = g.tx;
        g.sentKnown = g.known;
        g.sentShown = g.shown;
    }
}

// Plain: writes the pending row, trailing blanks removed.
void EndRow() {
    size_t end = g.line.find_last_not_of(' ');
    g.out.append(g.line, 0, end == std::string::npos ? 0 : end + 1);
    g.out += '\n';
    g.line.clear();
    g.row = Step(g.row);
}

namespace {

// Terminal: the cursor arrives at row ty; a row below all drawn ones is blank.
void EnterRow(int y) {
    g.ty = y;
    g.tx = 1;
    g.known = y > g.lowest;  // a row below every drawn one is blank
    g.shown.clear();
    g.frameSimple = false;
    if (y > g.lowest) g.lowest = y;
}

// Terminal: brings the terminal's cursor to the screen's cursor.
void Sync() {
    if (g.ty != g.y) {
        g.out += '\r';
        if (g.y < g.ty) {
            g.out += "\x1b[" + std::to_string(g.ty - g.y) + "A";
        } else {
            g.out.append(static_cast<size_t>(g.y - g.ty), '\n');
        }
        EnterRow(g.y);
    }
    // Past the width the terminal's cursor can only stand at the last column.
    int col = std::min(g.x, Step(g.width));
    if (std::min(g.tx, Step(g.width)) != col) {
        if (col == 1)
            g.out += '\r';
        else
            g.out += "\x1b[" + std::to_string(std::min(col, g.width)) + "G";
    }
    g.tx = col;
}

// Terminal: a cell due past the last column goes to column 1 of the next
// row (unless clipping). Only then: text that ends in the last column
// leaves the cursor behind it, so a line break that follows adds no row.
// Sync takes the terminal there with "\r\n".
void Wrap() {
    if (g.x > g.width && !g.clip) {
        g.x = 1;
        g.y = Step(g.y);
    }
}

}  // namespace

// Moves the cursor; in plain mode the rows it leaves behind are written.
void MoveTo(int x, int y) {
    if (g.mode == CON_TERMINAL) {
        // Drawn lazily: see Sync.
    } else if (y > g.row) {
        EndRow();
        g.out.append(static_cast<size_t>(y - g.row), '\n');
        g.row = y;
    }
    g.x = x;
    g.y = y;
}

namespace {

// Writes a run of bytes into the cells at the cursor and moves past them.
void PutRun(const char* p, size_t n) {
    if (g.mode == CON_TERMINAL) {
        // What fits before the width is drawn; the rest goes on the next
        // row, or is cut while clipping.
        while (n > 0) {
            Wrap();
            if (g.x > g.width) break;
            size_t fit = std::min(n, static_cast<size_t>(g.width - g.x + 1));
            Sync();
            g.out.append(p, fit);
            g.tx += static_cast<int>(fit);
            if (g.known) {
                size_t at = static_cast<size_t>(g.x - 1);
                if (g.shown.size() < at + fit) g.shown.resize(at + fit, ' ');
                g.shown.replace(at, fit, p, fit);
            }
            g.x += static_cast<int>(fit);
            p += fit;
            n -= fit;
        }
    } else if (g.y == g.row && g.x <= kMaxRowCells) {
        size_t at = static_cast<size_t>(g.x - 1);
        size_t keep = std::min(n, static_cast<size_t>(kMaxRowCells) - at);
        if (g.line.size() < at + keep) g.line.resize(at + keep, ' ');
        g.line.replace(at, keep, p, keep);
    }
    long long x = static_cast<long long>(g.x) + static_cast<long long>(n);
    g.x = x < INT_MAX ? static_cast<int>(x) : INT_MAX;
}

}  // namespace

// Marks the cursor shown, sending the sequence if it was hidden.
void Show() {
    if (!g.hidden) return;
    g.hidden = false;
    g.frameSimple = false;
    NoteRestore();
    if (g.mode == CON_TERMINAL) {
        Sync();
        g.out += kShow;
    }
}

namespace {

// Terminal: the first column of row ty from which on all cells are blank.
int RowEnd() {
    if (!g.known) return INT_MAX;
    size_t end = g.shown.find_last_not_of(' ');
    return end == std::string::npos ? 1 : static_cast<int>(end) + 2;
}

}  // namespace

// Puts a run of blanks at the cursor, row by row on a terminal. When only
// blanks would follow them on the row, one erase to the end of the row
// draws them.
void Blanks(int count) {
    while (count > 0) {
        int here = count;
        if (g.mode == CON_TERMINAL) {
            Wrap();
            if (g.x <= g.width) here = std::min(count, g.width - g.x + 1);
            if (here >= kEraseRun && g.x <= g.width) {
                Sync();
                if (RowEnd() <= g.x + here) {
                    g.out += "\x1b[K";
                    if (g.shown.size() >= static_cast<size_t>(g.x)) g.shown.resize(static_cast<size_t>(g.x - 1));
                    g.x += here;  // at most one past the width
                    count -= here;
                    continue;
                }
            }
        }
        static const std::string kRun(256, ' ');
        count -= here;
        while (here > 0) {
            int n = std::min(here, 256);
            PutRun(kRun.data(), static_cast<size_t>(n));
            here -= n;
        }
    }
}

// Puts the formatted text on the screen.
void Apply(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            if (g.mode == CON_TERMINAL) {
                if (g.ty != g.y) {
                    g.x = 1;
                    Sync();
                }
                g.out += "\r\n";
                g.x = 1;
                g.y = Step(g.y);
                EnterRow(g.y);
            } else {
                MoveTo(1, Step(g.y));
            }
        } else if (c == '\t' || c == ' ') {
            // A run of blanks, tabs included, goes in one piece.
            long long x = g.x;
            for (; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i)
                x = text[i] == ' ' ? x + 1 : (x - 1) / 8 * 8 + 9;
            --i;
            Blanks(static_cast<int>(std::min<long long>(x, INT_MAX) - g.x));
        } else {
            // A run of ordinary bytes goes in one piece.
            size_t end = i;
            while (end < text.size() && text[end] != '\n' && text[end] != '\t' && text[end] != ' ') ++end;
            PutRun(text.data() + i, end - i);
            i = end - 1;
        }
    }
}

}  // namespace screen
