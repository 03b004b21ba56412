// The text console: a screen of rows of cells with a cursor, both counted
// from 1, and its rendering.
//
// A terminal is drawn as the calls come, with ANSI sequences, one write()
// per call; cells past the width are never drawn, so a row never wraps.
// A pipe or a file gets the plain text of the rows: a row is written once
// the cursor has left it for a later one, so only that one row is kept.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/dos.h"

namespace {

constexpr char kHide[] = "\x1b[?25l";
constexpr char kShow[] = "\x1b[?25h";
constexpr int kMaxRowCells = 1 << 16;  // plain: cells kept per row, the rest dropped
constexpr int kMaxFieldWidth = 4096;   // %<n>s and the like

struct Console {
    bool opened = false;
    int fd = 1;
    ConsoleMode mode = CON_PLAIN;
    bool capture = false;
    int width = 80;      // terminal: the last column drawn
    int x = 1, y = 1;    // the cursor
    bool hidden = false;
    int row = 1;         // plain: the first row not yet written
    std::string line;    // plain: its cells
    std::string out;     // what the current call sends
    std::string captured;
};

Console g;

// The fd a signal handler shows the cursor on; -1 when there is nothing to do.
volatile sig_atomic_t g_restore_fd = -1;

void NoteRestore() {
    bool need = g.mode == CON_TERMINAL && !g.capture && g.hidden;
    g_restore_fd = need ? g.fd : -1;
}

// Opens the default console (plain text on fd 1) if none was opened.
void Ready() {
    if (!g.opened) con_open(1, CON_PLAIN, 80);
}

// Writes all of data to fd; errors (a closed pipe) are ignored.
void WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Sends what the current call has produced.
void Flush() {
    if (g.out.empty()) return;
    if (g.capture)
        g.captured += g.out;
    else
        WriteAll(g.fd, g.out.data(), g.out.size());
    g.out.clear();
}

int Step(int v) { return v < INT_MAX ? v + 1 : v; }

// Plain: writes the pending row, trailing blanks removed.
void EndRow() {
    size_t end = g.line.find_last_not_of(' ');
    g.out.append(g.line, 0, end == std::string::npos ? 0 : end + 1);
    g.out += '\n';
    g.line.clear();
    g.row = Step(g.row);
}

// Moves the cursor; in plain mode the rows it leaves behind are written.
void MoveTo(int x, int y) {
    if (g.mode == CON_TERMINAL) {
        g.out += '\r';
        if (y < g.y) {
            g.out += "\x1b[" + std::to_string(g.y - y) + "A";
        } else {
            g.out.append(static_cast<size_t>(y - g.y), '\n');
        }
        if (x > 1) g.out += "\x1b[" + std::to_string(x) + "G";
    } else if (y > g.row) {
        EndRow();
        g.out.append(static_cast<size_t>(y - g.row), '\n');
        g.row = y;
    }
    g.x = x;
    g.y = y;
}

// Writes c into the cell at the cursor and moves one column right.
void Put(char c) {
    if (g.mode == CON_TERMINAL) {
        if (g.x <= g.width) g.out += c;
    } else if (g.y == g.row && g.x <= kMaxRowCells) {
        size_t at = static_cast<size_t>(g.x - 1);
        if (g.line.size() <= at) g.line.resize(at + 1, ' ');
        g.line[at] = c;
    }
    g.x = Step(g.x);
}

// Marks the cursor shown, sending the sequence if it was hidden.
void Show() {
    if (!g.hidden) return;
    g.hidden = false;
    NoteRestore();
    if (g.mode == CON_TERMINAL) g.out += kShow;
}

// Puts the formatted text on the screen.
void Apply(const std::string& text) {
    for (char c : text) {
        if (c == '\n') {
            if (g.mode == CON_TERMINAL) {
                g.out += "\r\n";
                g.x = 1;
                g.y = Step(g.y);
            } else {
                MoveTo(1, Step(g.y));
            }
        } else if (c == '\t') {
            long long stop = (static_cast<long long>(g.x) - 1) / 8 * 8 + 9;
            int cells = static_cast<int>(stop - g.x);
            for (int i = 0; i < cells && g.x < INT_MAX; ++i) Put(' ');
        } else {
            Put(c);
        }
    }
}

// An argument's text, with control bytes shown as '?'.
std::string Printable(const char* s) {
    std::string r(s ? s : "(null)");
    for (char& c : r) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return r;
}

// Formats %s, %d, %ld, %c and %% (with an optional '-' and width). Anything
// else is printed as written, and so is the rest of the format after it,
// since the arguments it would take can no longer be told apart.
std::string Format(const char* fmt, va_list ap) {
    std::string text;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        const char* start = p++;
        bool left = *p == '-';
        if (left) ++p;
        int width = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            width = std::min(width * 10 + (*p - '0'), kMaxFieldWidth);
        bool isLong = *p == 'l';
        if (isLong) ++p;
        std::string field;
        if (*p == '%' && p == start + 1) {
            field = "%";
        } else if (*p == 's' && !isLong) {
            field = Printable(va_arg(ap, const char*));
        } else if (*p == 'd') {
            field = std::to_string(isLong ? va_arg(ap, long) : va_arg(ap, int));
        } else if (*p == 'c' && !isLong) {
            char c[2] = {static_cast<char>(va_arg(ap, int)), 0};
            field = Printable(c);
        } else {
            text += start;
            return text;
        }
        size_t pad = static_cast<size_t>(width) > field.size() ? width - field.size() : 0;
        if (left) text += field;
        text.append(pad, ' ');
        if (!left) text += field;
    }
    return text;
}

}  // namespace

// Opens the console on fd; the screen starts empty, the cursor at (1,1).
void con_open(int fd, ConsoleMode mode, int width) {
    g = Console();
    g.opened = true;
    g.fd = fd;
    g.mode = mode;
    g.width = width < 1 ? 80 : width;
    NoteRestore();
}

// Picks terminal or plain text for fd 1 by what fd 1 is and by TERM.
void con_open_stdout() {
    const char* term = getenv("TERM");
    bool terminal = isatty(1) && term && *term && strcmp(term, "dumb") != 0;
    int width = 80;
    struct winsize ws {};
    if (terminal && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
    con_open(1, terminal ? CON_TERMINAL : CON_PLAIN, width);
}

// Opens the console rendering into memory.
void con_open_capture(ConsoleMode mode, int width) {
    con_open(-1, mode, width);
    g.capture = true;
    g.captured.clear();
    NoteRestore();
}

// Hands over what the capture has collected.
std::string con_take_captured() {
    std::string r;
    r.swap(g.captured);
    return r;
}

bool con_terminal() {
    Ready();
    return g.mode == CON_TERMINAL;
}

// Formats and puts the text at the cursor.
void con_printf(const char* fmt, ...) {
    Ready();
    va_list ap;
    va_start(ap, fmt);
    std::string text = Format(fmt, ap);
    va_end(ap);
    Apply(text);
    Flush();
}

// Moves the cursor; positions below 1 are ignored.
void con_gotoxy(int x, int y) {
    Ready();
    if (x < 1 || y < 1) return;
    MoveTo(x, y);
    Flush();
}

int con_wherex() {
    Ready();
    return g.x;
}

int con_wherey() {
    Ready();
    return g.y;
}

// Hides the terminal's cursor.
void con_hidecursor() {
    Ready();
    if (g.hidden) return;
    g.hidden = true;
    if (g.mode == CON_TERMINAL) g.out += kHide;
    NoteRestore();
    Flush();
}

// Shows the terminal's cursor again.
void con_showcursor() {
    Ready();
    Show();
    Flush();
}

// Ends the output: plain text gets the last row if it holds text; the
// terminal's cursor is shown again.
void con_finish() {
    Ready();
    if (g.mode == CON_PLAIN && g.line.find_first_not_of(' ') != std::string::npos) EndRow();
    Show();
    Flush();
}

// For a signal handler: only a write of a constant string.
void con_signal_restore() {
    int fd = g_restore_fd;
    if (fd >= 0 && write(fd, kShow, sizeof kShow - 1) < 0) {
    }
}
