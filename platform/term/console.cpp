// The text console: a screen of rows of cells with a cursor, both counted
// from 1, and its rendering.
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
//
// The progress row (con_progress) is kept as a pending draw instead of
// drawn: a pipe sees a row only once it is left, and a terminal cannot show
// more than a few names a second, so drawing every name costs much and
// shows nothing. Every other call that puts text on the screen, moves the
// cursor or tells where it is draws the pending row first, so the screen
// always reads as if every name had been drawn when it came. On a terminal
// a name is drawn at once when the interval has passed since the last draw.

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/term/codepage.h"
#include "platform/term/conformat.h"
#include "platform/term/console.h"
#include "platform/test/hooks.h"

using conformat::AppendPrintable;
using conformat::Format;

namespace {

constexpr char kHide[] = "\x1b[?25l";
constexpr char kShow[] = "\x1b[?25h";
constexpr int kMaxRowCells = 1 << 16;                   // plain: cells kept per row, the rest dropped
constexpr int kEraseRun = 8;                            // terminal: blanks worth an erase instead
constexpr int64_t kProgressInterval = 1000000000 / 30;  // ns: a terminal's progress row, at most 30 a second
constexpr int64_t kMaxInterval = INT64_MAX / 4;         // ns: longer means never, and stays clear of overflow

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

Console g;

// How the names' bytes 0x80 to 0xFF are shown; oemOn when they are an
// image's (con_oem_names), which survives con_open.
conformat::OemNames g_oem{nullptr, false};
bool g_oemOn = false;

const conformat::OemNames* Oem() { return g_oemOn ? &g_oem : nullptr; }

// The fd a signal handler shows the cursor on; -1 when there is nothing to do.
volatile sig_atomic_t g_restore_fd = -1;
// Set when the process was continued after a stop: meanwhile the shell has
// written to the terminal and moved its cursor.
volatile sig_atomic_t g_resumed = 0;

void NoteRestore() {
    bool need = g.mode == CON_TERMINAL && !g.capture && g.hidden && !g.closed;
    g_restore_fd = need ? g.fd : -1;
}

void Sync();
void Settle();

// Opens the default console (plain text on fd 1) if none was opened.
void Ready() {
    if (!g.opened) con_open(1, CON_PLAIN, 80);
}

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

// Terminal: the first column of row ty from which on all cells are blank.
int RowEnd() {
    if (!g.known) return INT_MAX;
    size_t end = g.shown.find_last_not_of(' ');
    return end == std::string::npos ? 1 : static_cast<int>(end) + 2;
}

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

}  // namespace

// Opens the console on fd; the screen starts empty, the cursor at (1,1).
void con_open(int fd, ConsoleMode mode, int width) {
    g = Console();
    g.opened = true;
    g.fd = fd;
    g.mode = mode;
    g.width = width < 1 ? 80 : width;
    g_resumed = 0;
    NoteRestore();
}

static void SetProgressInterval(long long ms) {
    if (ms < 0) ms = 0;
    g.progInterval = ms >= kMaxInterval / 1000000 ? kMaxInterval : static_cast<int64_t>(ms) * 1000000;
}

// Picks terminal or plain text for fd 1 by what fd 1 is and by TERM.
void con_open_stdout() {
    const char* term = getenv("TERM");
    bool terminal = isatty(1) && term && *term && strcmp(term, "dumb") != 0;
    int width = 80;
    struct winsize ws {};
    if (terminal && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
    con_open(1, terminal ? CON_TERMINAL : CON_PLAIN, width);
    g.progInterval = kProgressInterval;
    // The test build's handle on the throttle: 0 draws every name, a large
    // value none until a line that stays on the screen.
    long long ms = hook_progress_interval();
    if (ms >= 0) SetProgressInterval(ms);
}

#ifdef ZW_TEST_HOOKS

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

void con_progress_interval(long long ms) {
    Ready();
    SetProgressInterval(ms);
}

// Moves the cursor; positions below 1 are ignored.
void con_gotoxy(int x, int y) {
    Settle();
    if (x < 1 || y < 1) return;
    MoveTo(x, y);
    Flush();
}

int con_wherex() {
    Settle();
    return g.x;
}

// Shows the terminal's cursor again.
void con_showcursor() {
    Settle();
    Show();
    Flush();
}
#endif

void con_oem_names(int page) {
    g_oem.page = codepage::Find(page);
    g_oem.utf8 = codepage::Utf8Locale(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG"));
    g_oemOn = g_oem.page != nullptr;
}

bool con_terminal() {
    Ready();
    return g.mode == CON_TERMINAL;
}

// Formats and puts the text at the cursor.
void con_printf(const char* fmt, ...) {
    Settle();
    va_list ap;
    va_start(ap, fmt);
    Format(fmt, ap, &g.formatted, Oem());
    const std::string& text = g.formatted;
    va_end(ap);
    Apply(text);
    Flush();
}

int con_wherey() {
    Settle();
    return g.y;
}

// Hides the terminal's cursor. No cell changes: a pending progress row
// stays pending.
void con_hidecursor() {
    Ready();
    if (g.hidden) return;
    g.hidden = true;
    if (g.mode == CON_TERMINAL) g.out += kHide;
    NoteRestore();
    Flush();
}

// Ends the output: plain text gets the last row if it holds text; the
// terminal's cursor is shown again.
void con_finish() {
    Settle();
    if (g.mode == CON_PLAIN && g.line.find_first_not_of(' ') != std::string::npos) EndRow();
    Show();
    Flush();
}

bool con_failed() {
    Settle();
    return g.failed;
}

// Cuts what runs past a terminal's width instead of wrapping it.
void con_clip(bool on) {
    Ready();
    g.clip = on;
}

namespace {

void BeginFrame() {
    if (g.frame++ > 0 || g.mode != CON_TERMINAL) return;
    g.frameOut = g.out.size();
    g.frameShown = g.shown;
    g.frameTx = g.tx;
    g.frameTy = g.ty;
    g.frameSimple = g.known;
}

void EndFrame() {
    if (g.frame == 0 || --g.frame > 0) return;
    if (g.mode == CON_TERMINAL && g.frameSimple && g.known && g.ty == g.frameTy) {
        // The row shows what it showed before the frame: nothing to send.
        const std::string& before = g.frameShown;
        const std::string& after = g.shown;
        size_t b = before.find_last_not_of(' ') + 1, a = after.find_last_not_of(' ') + 1;
        size_t first = 0;
        while (first < std::max(a, b) && (first < a ? after[first] : ' ') == (first < b ? before[first] : ' ')) ++first;
        if (first == std::max(a, b)) {
            g.out.resize(g.frameOut);
            g.tx = g.frameTx;
        }
    }
    Flush();
}

// Draws the progress row as con_progress was last given it: its cells
// blanked, the text put at its start, cut at the width, never wrapped.
void DrawProgress() {
    g.progPending = false;
    BeginFrame();
    bool clip = g.clip;
    g.clip = true;
    MoveTo(g.progX, g.progY);
    Blanks(g.progCells);
    MoveTo(g.progX, g.progY);
    g.scratch.clear();
    AppendPrintable(g.scratch, g.progText.c_str(), Oem());
    Apply(g.scratch);
    g.clip = clip;
    EndFrame();
    g.progLast = g.progNow;
}

// Before any other call: the pending progress row is drawn, and the next
// con_progress can no longer take the screen as its own.
void Settle() {
    Ready();
    g.progCurrent = false;
    if (g.progPending) DrawProgress();
}

// Terminal: whether the interval since the last draw has passed. The
// coarse clock costs no system call and is read once per name.
bool ProgressDue() {
    if (g.progInterval <= 0) return true;
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    g.progNow = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return g.progNow - g.progLast >= g.progInterval;
}

}  // namespace

// Groups the console calls up to con_end into one: what they draw is sent
// whole when the outermost frame ends.
void con_begin() {
    Settle();
    BeginFrame();
}

void con_end() {
    Settle();
    EndFrame();
}

void con_progress(int x, int y, int cells, const char* text) {
    Ready();
    if (!text) text = "(null)";
    if (x < 1 || y < 1) return;
    if (cells < 0) cells = 0;
    size_t len = strnlen(text, static_cast<size_t>(cells));
    if (g.progCurrent && x == g.progX && y == g.progY && cells == g.progCells && g.progText.size() == len &&
        std::memcmp(g.progText.data(), text, len) == 0)
        return;
    g.progX = x;
    g.progY = y;
    g.progCells = cells;
    g.progText.assign(text, len);
    g.progCurrent = true;
    g.progPending = true;
    if (g.mode == CON_TERMINAL && ProgressDue()) DrawProgress();
}

// For a signal handler: only a write of a constant string.
void con_signal_restore() {
    int fd = g_restore_fd;
    if (fd >= 0 && write(fd, kShow, sizeof kShow - 1) < 0) {}
}

// For a signal handler: a write of a constant string and a flag.
void con_signal_resume() {
    int fd = g_restore_fd;
    if (fd >= 0 && write(fd, kHide, sizeof kHide - 1) < 0) {}
    g_resumed = 1;
}
