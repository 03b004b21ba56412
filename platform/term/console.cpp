// The console's calls over its screen (screen.cpp), and the progress row.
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

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/term/codepage.h"
#include "platform/term/conformat.h"
#include "platform/term/console.h"
#include "platform/term/screen.h"
#include "platform/testhooks.h"

using conformat::AppendPrintable;
using conformat::Format;
using namespace screen;

namespace {

constexpr int64_t kProgressInterval = 1000000000 / 30;  // ns: a terminal's progress row, at most 30 a second
constexpr int64_t kMaxInterval = INT64_MAX / 4;         // ns: longer means never, and stays clear of overflow

// How the names' bytes 0x80 to 0xFF are shown; oemOn when they are an
// image's (con_oem_names), which survives con_open.
conformat::OemNames g_oem{nullptr, false};
bool g_oemOn = false;

const conformat::OemNames* Oem() { return g_oemOn ? &g_oem : nullptr; }

void Settle();

// Opens the default console (plain text on fd 1) if none was opened.
void Ready() {
    if (!g.opened) con_open(1, CON_PLAIN, 80);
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
