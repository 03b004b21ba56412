// The text console: plain text of the screen, the terminal's byte stream,
// the formatter, and the choice made for fd 1.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/term/console.h"
#include "tests/support/screen.h"

namespace {

using Action = std::function<void()>;

// One console call and the bytes it must send by itself.
struct Step {
    Action act;
    // An empty string is a real expectation: the call must send nothing.
    std::string bytes;
};

// Drawn from column 12, these blanks end at column 78, so they clear the name after "Scanning : "
// without reaching the edge of an 80-column row.
const std::string kBlanks67(67, ' ');

// Everything a capture console renders for a script, finish included.
std::string Render(ConsoleMode mode, int width, const Action& script) {
    // con_finish comes before the capture is taken because a plain console holds the current row
    // back until it is left or finished; without it the last row would be missing.
    con_open_capture(mode, width);
    script();
    con_finish();
    return con_take_captured();
}

// Runs steps on a capture console, checking each call's own output.
void CheckSteps(ConsoleMode mode, const std::vector<Step>& steps) {
    // One console serves all the steps, so cursor, rows and visibility carry over from one to the
    // next. Taking the captured bytes after each step empties the buffer, and so a step is
    // compared with its own output alone.
    con_open_capture(mode, 80);
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].act();
        EXPECT_EQ(con_take_captured(), steps[i].bytes) << "step " << i;
    }
}

// Reads what is there on a non-blocking fd.
std::string Drain(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // An empty pipe, its end and an error all finish the loop. On a blocking descriptor the
        // read would wait here forever once the data ran out.
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// ---- plain text -----------------------------------------------------------

TEST(ConsolePlain, WritesWhatTheScreenShows) {
    struct Case {
        const char* name;
        Action script;
        std::string text;
    };
    // The cases share one model: the current row is a line of cells that may be overwritten
    // freely, and it is written, without its trailing blanks, when the cursor moves below it or
    // the console is finished. After that it cannot change any more.
    const std::vector<Case> cases = {
        {"progress line collapses",
         [] {
             con_printf("\nScanning : ");
             // Row 2, because of the leading newline. "Scanning : " fills columns 1 to 11, which
             // is why the names start at column 12.
             int row = con_wherey();
             const char* names[] = {"VERYLONGFILENAME.EXE", "A.EXE"};
             for (const char* name : names) {
                 con_gotoxy(12, row);
                 con_printf("%s", kBlanks67.c_str());
                 con_gotoxy(12, row);
                 con_printf("%s", name);
             }
             con_gotoxy(12, row);
             con_printf("%s", kBlanks67.c_str());
             con_gotoxy(12, row);
             con_printf("End of Scan");
             con_printf("\n0 files scanned.\n");
         },
         "\nScanning : End of Scan\n0 files scanned.\n"},
        {"short over long without blanking",
         [] {
             // Only the cells drawn on change, so the tail of a longer name survives. This is why
             // the progress line above is blanked before each new name.
             con_printf("LONGNAME");
             con_gotoxy(1, 1);
             con_printf("AB");
         },
         "ABNGNAME\n"},
        {"trailing blanks trimmed",
         [] {
             // The second row consists of blanks and comes out empty. The blank and tab drawn at
             // column 40 of the third do not lengthen it.
             con_printf("abc   \n  \nx");
             con_gotoxy(40, 3);
             con_printf(" \t");
         },
         "abc\n\nx\n"},
        {"rows passed over are empty lines",
         [] {
             con_gotoxy(5, 4);
             con_printf("d");
         },
         "\n\n\n    d\n"},
        {"drawing on a written row is dropped",
         [] {
             // The newline has already sent row 1, so the X is lost. The next newline goes to row
             // 2, which is still held: Y replaces b, and c lands in column 3.
             con_printf("a\nb");
             con_gotoxy(1, 1);
             con_printf("X\nY");
             con_gotoxy(3, 2);
             con_printf("c");
         },
         "a\nY c\n"},
        {"blank last row not written", [] { con_printf("a\n   "); }, "a\n"},
        {"empty last row not written", [] { con_printf("a\n"); }, "a\n"},
        {"tab blanks the cells it passes",
         [] {
             // The tab goes from column 3 to the stop at 9 and blanks C to H on its way. Z then
             // replaces I, and J stays.
             con_printf("ABCDEFGHIJ");
             con_gotoxy(3, 1);
             con_printf("\tZ");
         },
         "AB      ZJ\n"},
        {"hide and show produce nothing",
         [] {
             con_hidecursor();
             con_printf("a");
             con_showcursor();
             con_hidecursor();
         },
         "a\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Render(CON_PLAIN, 80, c.script), c.text) << c.name;
}

TEST(ConsolePlain, RowLeavesInTheCallThatLeavesIt) {
    // The held row is what counts. The move from row 2 to row 4 sends "c" and the empty row 3.
    // From row 4 the cursor goes back to row 2, where "lost" is dropped because that row is
    // already out; the three newlines then pass rows 3 and 4, sending "d", and "next" waits on row
    // 5 until the finish. A second finish has nothing left to send.
    CheckSteps(CON_PLAIN, {
                              {[] { con_printf("a"); }, ""},
                              {[] { con_printf("b\n"); }, "ab\n"},
                              {[] { con_printf("c"); }, ""},
                              {[] { con_gotoxy(1, 4); }, "c\n\n"},
                              {[] { con_printf("d"); }, ""},
                              {[] { con_gotoxy(1, 2); }, ""},  // above: nothing leaves
                              {[] { con_printf("lost\n\n\nnext"); }, "d\n"},
                              {[] { con_finish(); }, "next\n"},
                              {[] { con_finish(); }, ""},
                          });
}

// Rows must leave one by one instead of piling up, and the row number grows past the height of any
// screen. The assertion stops at the first bad row, so a failure does not print a hundred thousand
// messages.
TEST(ConsolePlain, ManyRowsStream) {
    con_open_capture(CON_PLAIN, 80);
    for (int i = 0; i < 100000; ++i) {
        con_printf("row %d\n", i);
        ASSERT_EQ(con_take_captured(), "row " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(con_wherey(), 100001);
}

// ---- cursor and formatter ---------------------------------------------------

TEST(ConsoleCursor, TabStopsAndPositions) {
    struct Case {
        int from;  // column before the tab
        int to;    // column after it
    };
    // Stops lie at columns 1, 9, 17 and so on. A tab moves at least one cell, so from 9 it goes on
    // to 17, while 8 advances by a single column to 9.
    for (Case c : {Case{1, 9}, Case{2, 9}, Case{8, 9}, Case{9, 17}, Case{16, 17}, Case{17, 25}}) {
        con_open_capture(CON_PLAIN, 80);
        con_gotoxy(c.from, 3);
        con_printf("\t");
        EXPECT_EQ(con_wherex(), c.to) << "from " << c.from;
        EXPECT_EQ(con_wherey(), 3);
    }

    con_open_capture(CON_TERMINAL, 80);
    EXPECT_EQ(con_wherex(), 1);
    EXPECT_EQ(con_wherey(), 1);
    con_gotoxy(7, 5);
    // Columns and rows start at 1. If either number is lower the whole move is ignored, even where
    // the other one is valid.
    for (auto xy : {std::pair{0, 2}, std::pair{3, 0}, std::pair{-1, -1}}) con_gotoxy(xy.first, xy.second);
    EXPECT_EQ(con_wherex(), 7);
    EXPECT_EQ(con_wherey(), 5);
    // From row 1 to row 5 takes a carriage return and four line feeds, then the column is set
    // directly.
    EXPECT_EQ(con_take_captured(), "\r\n\n\n\n\x1b[7G");  // the ignored moves sent nothing
    con_printf("ab\ncd");
    EXPECT_EQ(con_wherex(), 3);
    EXPECT_EQ(con_wherey(), 6);
}

TEST(ConsoleFormat, Conversions) {
    struct Case {
        Action print;
        std::string text;
    };
    // A width is a minimum: "long" in %3s is not cut, and a minus sign in front of the width pads
    // on the right. The limits of long are written for a 64-bit long.
    const std::vector<Case> cases = {
        {[] { con_printf("%ld|%ld|%ld", -1L, LONG_MIN, LONG_MAX); }, "-1|-9223372036854775808|9223372036854775807"},
        {[] { con_printf("%d|%d|%d", 0, INT_MIN, 1234567); }, "0|-2147483648|1234567"},
        {[] { con_printf("%c%c|%%|100%%", 'o', 'k'); }, "ok|%|100%"},
        {[] { con_printf("[%5d][%-4s][%3s]", -42, "ab", "long"); }, "[  -42][ab  ][long]"},
        {[] {
             // The pointer is volatile so that it is read at run time and the compiler cannot see
             // a null being passed for %s.
             const char* volatile none = nullptr;
             con_printf("%s", none);
         },
         "(null)"},
        // an unknown conversion ends the formatting: nothing after it is
        // matched against arguments it cannot place
        {[] { con_printf("n=%u s=%s %d", 5u, "x", 1); }, "n=%u s=%s %d"},
        {[] { con_printf("%d %x", 7, 255); }, "7 %x"},
    };
    for (const Case& c : cases) {
        con_open_capture(CON_TERMINAL, 80);
        c.print();
        EXPECT_EQ(con_take_captured(), c.text);
    }
}

TEST(ConsoleFormat, ControlBytesInArgumentsAreShownAsQuestionMarks) {
    const char hostile[] =
        "a\x1b[2Jb\r\n\t\x7f\x01"
        "\xe9z";
    // Cleaning applies to the arguments and not to the format: the \n between the two conversions
    // still breaks the line, while the \a given to %c becomes a mark.
    EXPECT_EQ(Render(CON_TERMINAL, 80, [&] { con_printf("%s|%c\n%s", hostile, '\a', "ok"); }),
              "a?[2Jb?????\xe9z|?\r\nok");
    // A newline passed as an argument is one mark in column 1. The tab of the format then moves
    // from column 2 to 9, which makes the seven blanks before the dot.
    EXPECT_EQ(Render(CON_PLAIN, 80, [&] { con_printf("%s\n%s\t.", hostile, "\n"); }), "a?[2Jb?????\xe9z\n?       .\n");
}

TEST(ConsoleFormat, EightBitControlBytesAreShownAsQuestionMarks) {
    struct Case {
        std::string arg, shown;
    };
    // Some literals are split because a hex escape takes all the hex digits that follow: \x9b and
    // 2 written together would be read as one escape.
    const std::vector<Case> cases = {
        {"a\x9b"
         "2Jb",
         "a?2Jb"},                    // 8-bit CSI
        {"\x80|\x9f|\x85", "?|?|?"},  // the ends of the range and NEL
        {"\xc2\x9b"
         "2J",
         "?2J"},  // CSI as UTF-8: one mark for both bytes
        {"\xc2\x80\xc2\x9f", "??"},
        {"\xc2\xa0|\xc2\x7f", "\xc2\xa0|\xc2?"},     // no-break space passes; DEL alone
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // other UTF-8 passes unchanged
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xe9z\xa0\xff", "\xe9z\xa0\xff"},  // Latin-1 letters pass as before
        {"\xe2\x9b", "\xe2?"},               // a cut sequence: its lone byte is marked
        {"\xc2", "\xc2"},
        {"\xc2\x1b[m", "\xc2?[m"},
    };
    for (const Case& c : cases) {
        for (ConsoleMode mode : {CON_PLAIN, CON_TERMINAL}) {
            con_open_capture(mode, 80);
            con_printf("%s", c.arg.c_str());
            // The same text goes through %s, a padded %s and %c, since each must clean what it
            // prints.
            con_printf("|%6s|%c", c.arg.c_str(), c.arg[0]);
            con_finish();
            // Padding is counted in bytes of the cleaned text and not in characters: "?2J" gets
            // three blanks, and an accented letter in UTF-8 counts as two.
            std::string padded = c.shown.size() < 6 ? std::string(6 - c.shown.size(), ' ') + c.shown : c.shown;
            unsigned char first = static_cast<unsigned char>(c.arg[0]);
            // %c sees one byte without its neighbours, so 0xC2 passes by itself here although the
            // pair it begins would be marked as a whole in %s.
            std::string one = first >= 0x80 && first <= 0x9f ? "?" : c.arg.substr(0, 1);
            EXPECT_EQ(con_take_captured(), c.shown + "|" + padded + "|" + one + (mode == CON_PLAIN ? "\n" : ""))
                << c.arg << " mode " << mode;
        }
    }
}

// Format and bidirectional controls would make a name read as another: each
// is one mark, in every conversion and on the progress row; their
// neighbours in the same blocks pass.
TEST(ConsoleFormat, FormatAndBidiControlsAreShownAsQuestionMarks) {
    struct Case {
        std::string arg, shown;
    };
    const std::vector<Case> cases = {
        {"A\xe2\x80\xae"
         "EXE.TXT",
         "A?EXE.TXT"},  // U+202E right-to-left override
        {"A\xe2\x81\xa6"
         "B\xe2\x81\xa9",
         "A?B?"},                                                    // U+2066 isolate, U+2069 its end
        {"\xe2\x80\x8b\xe2\x80\x8f", "??"},                          // U+200B, U+200F: the first range's ends
        {"\xe2\x80\xaa\xe2\x80\xac", "??"},                          // U+202A, U+202C
        {"\xe2\x81\xa0\xe2\x81\xaf", "??"},                          // U+2060, U+206F
        {"\xef\xbb\xbfX", "?X"},                                     // U+FEFF
        {"\xe2\x80\x8a|\xe2\x80\x90", "\xe2\x80\x8a|\xe2\x80\x90"},  // U+200A, U+2010 pass
        {"\xe2\x80\xa9|\xe2\x80\xaf", "\xe2\x80\xa9|\xe2\x80\xaf"},  // U+2029, U+202F pass
        {"\xe2\x81\x9f|\xe2\x81\xb0", "\xe2\x81\x9f|\xe2\x81\xb0"},  // U+205F, U+2070 pass
        {"\xef\xbb\xbe", "\xef\xbb\xbe"},                            // U+FEFE passes
        {"\xe2\x80", "\xe2?"},                                       // a cut sequence, as before
    };
    for (const Case& c : cases) {
        for (ConsoleMode mode : {CON_PLAIN, CON_TERMINAL}) {
            con_open_capture(mode, 80);
            con_printf("%s|%12s\n", c.arg.c_str(), c.arg.c_str());
            // The name is drawn a second time through the progress call, at column 1 of row 2 with
            // a field of 40, because that path has to clean its text as well.
            con_progress(1, 2, 40, c.arg.c_str());
            con_finish();
            std::string got = con_take_captured();
            std::vector<std::string> rows;
            if (mode == CON_TERMINAL) {
                // A terminal may receive moves and erasures between the letters, so its bytes are
                // played on a screen model before the rows are compared. Plain output is just
                // split at its newlines.
                zwtest::TermScreen screen(80);
                screen.Feed(got);
                rows = screen.Rows();
            } else {
                for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
                    rows.push_back(got.substr(at, nl - at));
            }
            std::string padded = c.shown.size() < 12 ? std::string(12 - c.shown.size(), ' ') + c.shown : c.shown;
            EXPECT_EQ(rows, (std::vector<std::string>{c.shown + "|" + padded, c.shown})) << c.arg << " mode " << mode;
            // The raw bytes are searched too, so a control that was sent but did not show up in
            // the rows would still be caught.
            for (const char* control : {"\xe2\x80\xae", "\xe2\x81\xa6", "\xef\xbb\xbf"})
                EXPECT_EQ(got.find(control), std::string::npos) << c.arg << " mode " << mode;
        }
    }
}

// ---- terminal ----------------------------------------------------------------

const std::vector<Step>& TerminalSteps() {
    // Two tests walk through these steps in order, each on a fresh console. While the cursor is
    // hidden, moves are only remembered: after "3       x" the terminal's cursor is still on row
    // 2, and showing it brings the two line feeds and the column for row 4, column 5. The move to
    // column 0 is ignored and does not disturb that. con_finish shows a cursor left hidden, and
    // does so once.
    static const std::vector<Step> steps = {
        {[] { con_printf("Scanning : "); }, "Scanning : "},
        {[] { con_hidecursor(); }, "\x1b[?25l"},
        {[] { con_hidecursor(); }, ""},
        {[] { con_gotoxy(12, 1); }, ""},  // hidden: moved when something is drawn
        {[] { con_printf("A.EXE\n"); }, "A.EXE\r\n"},
        {[] { con_printf("%d\t%s", 3, "x"); }, "3       x"},
        {[] { con_gotoxy(1, 1); }, ""},
        {[] { con_gotoxy(5, 4); }, ""},
        {[] { con_gotoxy(0, 1); }, ""},
        {[] { con_showcursor(); }, "\r\n\n\x1b[5G\x1b[?25h"},  // shown where the screen's cursor is
        {[] { con_showcursor(); }, ""},
        {[] { con_hidecursor(); }, "\x1b[?25l"},
        {[] { con_finish(); }, "\x1b[?25h"},
        {[] { con_finish(); }, ""},
    };
    return steps;
}

TEST(ConsoleTerminal, ExactBytesPerCall) { CheckSteps(CON_TERMINAL, TerminalSteps()); }

// Goes through the same steps as the test before it, but on a real descriptor, where the number of
// writes can be seen as well as the bytes.
TEST(ConsoleTerminal, OneWritePerCall) {
    // A seqpacket socket keeps each write() a record of its own.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    con_open(sv[0], CON_TERMINAL, 80);
    for (size_t i = 0; i < TerminalSteps().size(); ++i) {
        const Step& s = TerminalSteps()[i];
        s.act();
        std::vector<std::string> records;
        char buf[4096];
        ssize_t n;
        while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) records.emplace_back(buf, n);
        // A step without bytes must not write at all; otherwise the bytes must have come as a
        // single record.
        if (s.bytes.empty()) {
            EXPECT_TRUE(records.empty()) << "step " << i;
        } else {
            EXPECT_EQ(records, std::vector<std::string>{s.bytes}) << "step " << i;
        }
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(ConsoleTerminal, MovesBetweenRows) {
    struct Case {
        int fromY, x, y;
        std::string bytes;
    };
    // Rows are reached by relative moves, up with an escape sequence and down with line feeds, and
    // columns by number. Going from row 9 to row 2 is 7 up. Column 1 needs no sequence after the
    // carriage return, a move within the row sends the column alone, and a move to the current
    // place sends nothing.
    const std::vector<Case> cases = {
        {3, 1, 1, "\r\x1b[2A"}, {9, 4, 2, "\r\x1b[7A\x1b[4G"}, {1, 7, 3, "\r\n\n\x1b[7G"},
        {2, 1, 2, ""},          {2, 30, 2, "\x1b[30G"},
    };
    for (const Case& c : cases) {
        con_open_capture(CON_TERMINAL, 80);
        // The cursor is visible, so this move is sent at once; its bytes are thrown away to leave
        // just those of the move under test.
        con_gotoxy(1, c.fromY);
        con_take_captured();
        con_gotoxy(c.x, c.y);
        EXPECT_EQ(con_take_captured(), c.bytes) << c.fromY << " -> " << c.x << "," << c.y;
    }
}

TEST(ConsoleTerminal, ClipsAtTheWidthWhileClipping) {
    std::string out = Render(CON_TERMINAL, 20, [] {
        // While clipping, cells beyond the width are counted but not drawn. The 25 letters leave
        // the cursor at column 26 on the same row, though only 20 are visible.
        con_clip(true);
        con_printf("ABCDEFGHIJKLMNOPQRSTUVWXY");  // 25 cells
        EXPECT_EQ(con_wherex(), 26);
        con_printf("\t!\n");
        con_gotoxy(17, 2);
        con_printf("\t#");  // blanks on 17..24, the '#' at 25
        con_gotoxy(19, 3);
        // x and y take columns 19 and 20, and z falls off the edge.
        con_printf("%s", "xyz");
        con_gotoxy(25, 4);
        con_printf("far");
        // Going back up works because clipped text never spilled into another row: c replaces the
        // C in column 3 of row 1.
        con_gotoxy(3, 1);
        con_printf("c");
        EXPECT_EQ(con_wherey(), 1);
        con_clip(false);
        con_gotoxy(1, 5);
        // Clipping is off again, so these 23 cells fill row 5 and leave "789" on row 6.
        con_printf("wraps again: 0123456789");
    });
    zwtest::TermScreen term(20);
    term.Feed(out);
    EXPECT_EQ(term.faults, "");
    EXPECT_EQ(term.Rows(), (std::vector<std::string>{"ABcDEFGHIJKLMNOPQRST", "", "                  xy", "",
                                                     "wraps again: 0123456", "789"}));
}

TEST(ConsoleTerminal, LinesWrapAndTheirRowsAreCounted) {
    const std::string name = "\\WINDOWS\\PROGRA~1\\SOMEAPP\\SUBDIR\\LIBRARY.DLL";  // 44 cells
    const std::string error = "Error opening " + name;                             // 58 cells
    std::string out = Render(CON_TERMINAL, 20, [&] {
        con_hidecursor();
        con_printf("\nScanning : ");
        int row = con_wherey();
        // The 58 cells split into 20, 20 and 18, which puts the cursor on row 5 at column 19.
        con_printf("\n%s", error.c_str());
        EXPECT_EQ(con_wherey(), 5);  // rows 3, 4 and 5
        EXPECT_EQ(con_wherex(), 19);
        // A full row leaves the cursor waiting behind its last cell. The newline that follows uses
        // up that wait, so x lands on row 7 and no empty row appears between.
        con_printf("\nABCDEFGHIJKLMNOPQRST");  // exactly one row: no empty row follows
        EXPECT_EQ(con_wherey(), 6);
        con_printf("\nx");
        EXPECT_EQ(con_wherey(), 7);
        con_gotoxy(15, 7);
        con_printf("          Z");  // blanks on 15..20 and 1..4 of the next row
        EXPECT_EQ(con_wherex(), 6);
        EXPECT_EQ(con_wherey(), 8);
        con_printf("\nabc");
        // "abc" leaves 17 free cells, so of the 29 blanks 12 go on to the next row and Q stands in
        // its column 13.
        con_printf("%30s", "Q");  // erased to the end of the row, twice
        EXPECT_EQ(con_wherey(), 10);
        // Back to the progress line, which stays where it was.
        con_clip(true);
        // Clipping is needed here: the 67 blanks would otherwise wrap and wipe the error text on
        // the rows below. From column 12 there is room for nine cells, so "\WINDOWS\" is what
        // remains of the name.
        con_gotoxy(12, row);
        con_printf("%s", std::string(67, ' ').c_str());
        con_gotoxy(12, row);
        con_printf("%s", name.c_str());
        con_clip(false);
        EXPECT_EQ(con_wherey(), row);
        con_gotoxy(1, 11);
        con_printf("end");
    });
    zwtest::TermScreen term(20);
    term.Feed(out);
    EXPECT_EQ(term.faults, "") << out;
    EXPECT_EQ(term.Rows(), (std::vector<std::string>{"", "Scanning : \\WINDOWS\\", error.substr(0, 20),
                                                     error.substr(20, 20), error.substr(40), "ABCDEFGHIJKLMNOPQRST",
                                                     "x", "    Z", "abc", "            Q", "end"}))
        << out;
    // The search starts at "abc" because earlier rows may contain an erasure too.
    EXPECT_EQ(out.find("\x1b[K", out.find("abc")) != std::string::npos, true) << "blanks to the end erased";
}

// The break waits for the cell that needs it. After 80 cells the cursor is at column 81 and still
// on row 1; c then opens row 2. Later e stands alone on row 3 and 79 more cells fill that row
// exactly, so the newline after them gives row 4 with one break and not two.
TEST(ConsoleTerminal, AWrapIsAnExplicitLineBreak) {
    // The terminal's own wrap is never relied on: the row is left by "\r\n"
    // before the cell that would not fit.
    CheckSteps(CON_TERMINAL,
               {
                   {[] { con_printf("%s", std::string(79, 'a').c_str()); }, std::string(79, 'a')},
                   {[] { con_printf("b"); }, "b"},
                   {[] { EXPECT_EQ(con_wherex(), 81); }, ""},
                   {[] { con_printf("c"); }, "\r\nc"},
                   {[] { EXPECT_EQ(con_wherey(), 2); }, ""},
                   {[] { con_gotoxy(80, 2); }, "\x1b[80G"},
                   {[] { con_printf("de"); }, "d\r\ne"},
                   {[] { con_printf("%s\n", std::string(79, 'f').c_str()); }, std::string(79, 'f') + "\r\n"},
                   {[] { EXPECT_EQ(con_wherey(), 4); }, ""},
               });
}

// A plain console has no edge: neither the width of 20 nor clipping cuts or wraps the 300 cells,
// and they count as one row. The line break after the second line comes from con_finish.
TEST(ConsolePlain, LongLinesAreWrittenWhole) {
    std::string longLine(300, 'L');
    EXPECT_EQ(Render(CON_PLAIN, 20,
                     [&] {
                         con_printf("%s\n", longLine.c_str());
                         con_clip(true);
                         con_printf("%s", longLine.c_str());
                         EXPECT_EQ(con_wherey(), 2);
                     }),
              longLine + "\n" + longLine + "\n");
}

TEST(ConsoleTerminal, SignalRestoreShowsAHiddenCursor) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    con_open(p[1], CON_TERMINAL, 80);
    // With the cursor visible there is nothing to restore, so nothing is written.
    con_signal_restore();
    EXPECT_EQ(Drain(p[0]), "");
    con_hidecursor();
    con_signal_restore();
    EXPECT_EQ(Drain(p[0]), "\x1b[?25l\x1b[?25h");
    // The resume hides the cursor again, since the console still regards it as hidden.
    con_signal_resume();
    EXPECT_EQ(Drain(p[0]), "\x1b[?25l");
    con_showcursor();  // after the resume: the row drawn again first
    // The cursor is shown by now, so neither call adds anything. The bytes drained below are those
    // of con_showcursor: the empty row drawn again, then the cursor.
    con_signal_restore();
    con_signal_resume();
    EXPECT_EQ(Drain(p[0]), "\r\x1b[K\x1b[?25h");

    con_open(p[1], CON_PLAIN, 80);
    // A plain console sends no escape sequences, and so the restore has nothing to undo.
    con_hidecursor();
    con_signal_restore();
    EXPECT_EQ(Drain(p[0]), "");
    close(p[0]);
    close(p[1]);
}

// ---- output that cannot be written -------------------------------------------

TEST(ConsoleFailure, AFailedWriteIsRememberedAndAClosedPipeEndsTheWrites) {
    con_open_capture(CON_TERMINAL, 80);
    con_printf("captured\n");
    EXPECT_FALSE(con_failed());

    // Writes to /dev/full fail as on a full disk. The plain console keeps its row until the
    // newline, so the failure can be known only from that call on.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    con_open(full, CON_PLAIN, 80);
    con_printf("kept in the row");
    EXPECT_FALSE(con_failed()) << "nothing written yet";
    con_printf("\n");
    EXPECT_TRUE(con_failed());
    close(full);

    // With the signal ignored, a write to a pipe without a reader returns an error; by default it
    // would end the test process.
    auto oldPipe = signal(SIGPIPE, SIG_IGN);
    int p[2], q[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe2(q, O_NONBLOCK), 0);
    close(p[0]);
    con_open(p[1], CON_TERMINAL, 80);
    EXPECT_FALSE(con_failed());
    con_hidecursor();
    EXPECT_TRUE(con_failed());
    // The same fd now leads to a reader: after the closed pipe nothing more
    // is written to it, not even by a signal handler.
    dup2(q[1], p[1]);
    con_printf("more\n");
    con_signal_restore();
    con_finish();
    // q is non-blocking, so an empty pipe returns at once instead of hanging the test.
    EXPECT_EQ(Drain(q[0]), "");
    EXPECT_TRUE(con_failed());
    // A console opened afresh starts without failure.
    con_open(p[1], CON_PLAIN, 80);
    EXPECT_FALSE(con_failed());
    con_printf("x\n");
    EXPECT_EQ(Drain(q[0]), "x\n");
    EXPECT_FALSE(con_failed());
    close(p[1]);
    close(q[0]);
    close(q[1]);
    signal(SIGPIPE, oldPipe);
    // Moves the shared console off a descriptor that is now closed, so later output cannot reach
    // whatever gets that number next.
    con_open_capture(CON_PLAIN, 80);
}

TEST(ConsoleTerminal, AfterAStopTheRowIsDrawnAgainWhereTheTerminalsCursorIs) {
    // Draws a name as one frame: blank the field, go back, write the name. Clipping keeps the 67
    // blanks on the row even on the 40-column console used further down.
    auto show = [](const char* name) {
        con_begin();
        con_clip(true);
        con_gotoxy(12, 2);
        con_printf("%s", std::string(67, ' ').c_str());
        con_gotoxy(12, 2);
        con_printf("%s", name);
        con_clip(false);
        con_end();
    };
    con_open_capture(CON_TERMINAL, 80);
    con_printf("\nScanning : ");
    con_hidecursor();
    show("\\A.EXE");
    con_take_captured();
    con_signal_resume();
    show("\\A.EXE");  // an unchanged row is drawn again all the same
    EXPECT_EQ(con_take_captured(), "\rScanning : \\A.EXE\x1b[K");
    show("\\A.EXE");
    EXPECT_EQ(con_take_captured(), "");
    con_signal_resume();
    // After the resume the old row is drawn first, from column 1 and erased to its end, and then
    // the change is applied to it. The screen is thus known before the new name goes on.
    show("\\B.EXE");
    EXPECT_EQ(con_take_captured(), "\rScanning : \\A.EXE\x1b[K\x1b[12G\x1b[K\\B.EXE");
    // The cursor is hidden, so this move sends nothing until the x is drawn.
    con_gotoxy(30, 2);
    con_signal_resume();
    con_printf("x");  // drawn from where the last write left the cursor
    con_printf("\n%s", std::string(85, 'w').c_str());
    con_signal_resume();
    con_finish();
    std::string out = con_take_captured();
    // The 27 bytes are the carriage return, 17 cells of text, 3 for the erasure, 5 for the column
    // and the x. What the wrapped line sends after that is not compared.
    EXPECT_EQ(out.substr(0, 27), "\rScanning : \\B.EXE\x1b[K\x1b[30Gx");

    // Every redraw is idempotent on a terminal that was left alone.
    con_open_capture(CON_TERMINAL, 40);
    std::string all;
    con_printf("\nScanning : ");
    con_hidecursor();
    for (const char* name : {"\\ONE.EXE", "\\TWO.EXE", "\\THREE.EXE"}) {
        show(name);
        // No stop really took place, so the terminal still shows everything; drawing the row again
        // over itself must leave the same screen.
        con_signal_resume();
    }
    // 64 cells on a width of 40 leave 24 on a second row, so the resume that follows comes while
    // the cursor is on a wrapped row.
    con_printf("\nError opening %s", std::string(50, 'e').c_str());
    con_signal_resume();
    con_printf("\nend");
    con_finish();
    zwtest::TermScreen term(40);
    term.Feed(con_take_captured());
    EXPECT_EQ(term.faults, "");
    EXPECT_EQ(term.Rows(),
              (std::vector<std::string>{"", "Scanning : \\THREE.EXE", "Error opening " + std::string(26, 'e'),
                                        std::string(24, 'e'), "end"}));
    EXPECT_TRUE(term.cursorShown);
}

// ---- the choice for fd 1 -------------------------------------------------------

// Puts fd on fd 1 while alive.
struct StdoutSwap {
    // Keeps a duplicate of the real output so that the destructor can put it back. The descriptor
    // passed in stays the caller's to close.
    explicit StdoutSwap(int fd) : saved(dup(1)) { dup2(fd, 1); }
    ~StdoutSwap() {
        dup2(saved, 1);
        close(saved);
    }
    int saved;
};

// Reads from fd until want bytes came or nothing more comes.
std::string ReadSome(int fd, size_t want) {
    std::string got;
    pollfd pf{fd, POLLIN, 0};
    // Each wait is limited to two seconds, so output that is too short ends in a failed comparison
    // and not in a hang. Anything beyond want that arrives in the same read is kept and shows up
    // as a difference.
    while (got.size() < want && poll(&pf, 1, 2000) > 0) {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(ConsoleStdout, ChoosesByTtyAndTerm) {
    struct Case {
        bool tty;
        const char* term;  // null: unset
        unsigned short cols;
        bool terminal;
        size_t drawn;  // of a 100-cell row, clipped
    };
    // A terminal needs both a tty and a TERM that is neither missing, empty nor "dumb". A tty that
    // reports 0 columns is taken as 80 wide. In the plain cases all 100 cells are expected, since
    // clipping has no effect there.
    const std::vector<Case> cases = {
        {true, "xterm", 33, true, 33}, {true, "xterm", 0, true, 80},    {true, "dumb", 33, false, 100},
        {true, "", 33, false, 100},    {true, nullptr, 33, false, 100}, {false, "xterm", 33, false, 100},
    };
    const char* oldTerm = getenv("TERM");
    // The text is copied because setenv and unsetenv below may invalidate the pointer; oldTerm
    // itself then serves merely to tell whether the variable was set.
    std::string savedTerm = oldTerm ? oldTerm : "";
    const std::string row(100, 'x');
    for (const Case& c : cases) {
        int rd = -1, wr = -1;
        if (c.tty) {
            rd = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(rd, 0);
            ASSERT_EQ(grantpt(rd), 0);
            ASSERT_EQ(unlockpt(rd), 0);
            wr = open(ptsname(rd), O_RDWR | O_NOCTTY);
            ASSERT_GE(wr, 0);
            termios tio{};
            tcgetattr(wr, &tio);
            // In raw mode the tty passes output through unchanged. Otherwise it could turn the
            // "\n" of the plain cases into "\r\n" and the comparison would fail.
            cfmakeraw(&tio);
            tcsetattr(wr, TCSANOW, &tio);
            winsize ws{};
            ws.ws_col = c.cols;
            ws.ws_row = 24;
            ioctl(wr, TIOCSWINSZ, &ws);
        } else {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            rd = p[0];
            wr = p[1];
        }
        if (c.term)
            setenv("TERM", c.term, 1);
        else
            unsetenv("TERM");
        // Stored and compared after the block, because the test framework prints its messages to
        // fd 1, which leads to the tty or pipe while the swap is alive.
        bool terminal;
        {
            StdoutSwap swap(wr);
            con_open_stdout();
            terminal = con_terminal();
            con_clip(true);  // the width shows in what is drawn of the row
            con_printf("%s", row.c_str());
            con_clip(false);
            con_finish();
        }
        // Plain output has one byte more, the newline that con_finish puts after the row.
        std::string got = ReadSome(rd, c.terminal ? c.drawn : c.drawn + 1);
        EXPECT_EQ(terminal, c.terminal) << (c.term ? c.term : "(unset)") << " tty " << c.tty;
        EXPECT_EQ(got, c.terminal ? std::string(c.drawn, 'x') : row + "\n")
            << (c.term ? c.term : "(unset)") << " tty " << c.tty;
        close(rd);
        close(wr);
    }
    if (oldTerm)
        setenv("TERM", savedTerm.c_str(), 1);
    else
        unsetenv("TERM");
    con_open_capture(CON_PLAIN, 80);
}

}  // namespace

namespace {

// What each write() carried, in order.
std::vector<std::string> Records(int fd) {
    // Returns without waiting when no record is left, so it has to be called after the console
    // calls it observes.
    std::vector<std::string> records;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) records.emplace_back(buf, static_cast<size_t>(n));
    return records;
}

TEST(ConsoleTerminal, AFrameIsOneWriteAndAnUnchangedRowIsNone) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    con_open(sv[0], CON_TERMINAL, 80);
    con_printf("\nScanning : ");
    con_hidecursor();
    // Throws away the set-up output; from here on each call to Records shows what one frame sent.
    Records(sv[1]);
    auto show = [](const char* name) {
        con_begin();
        con_gotoxy(12, 2);
        con_printf("%s", std::string(67, ' ').c_str());
        con_gotoxy(12, 2);
        con_printf("%s", name);
        con_end();
    };
    show("\\A.EXE");
    // "Scanning : " left the terminal's cursor at column 12, so no move is needed. The frame
    // reduces to an erasure and the name, however many calls it was made of.
    EXPECT_EQ(Records(sv[1]), std::vector<std::string>{"\x1b[K\\A.EXE"});
    show("\\A.EXE");  // the same name again: the row does not change
    EXPECT_TRUE(Records(sv[1]).empty());
    show("\\LONGER.DLL");
    // After "\A.EXE" the cursor stands at column 18 and has to be brought back to 12 first.
    EXPECT_EQ(Records(sv[1]), std::vector<std::string>{"\x1b[12G\x1b[K\\LONGER.DLL"});
    con_finish();
    EXPECT_EQ(Records(sv[1]), std::vector<std::string>{"\x1b[?25h"});
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

namespace {

// A progress row kept back by the throttle is drawn by whatever console
// call comes next, so no caller has to remember to draw it, and the same
// row given again costs nothing.
TEST(ConsoleProgress, ThePendingRowIsDrawnByTheNextCall) {
    struct Case {
        const char* what;
        Action act;
    };
    // Filled in by the two cases that ask for a position and cleared before each action, so 0
    // means that nothing was asked.
    int where = 0;
    const std::vector<Case> cases = {
        {"a line", [] { con_printf("\nError"); }},
        {"text without a break", [] { con_printf("  Removed"); }},
        {"a move", [] { con_gotoxy(1, 3); }},
        {"the column asked", [&] { where = con_wherex(); }},
        {"the row asked", [&] { where = con_wherey(); }},
        {"the cursor shown", [] { con_showcursor(); }},
        {"a frame",
         [] {
             con_begin();
             con_end();
         }},
        {"the end", [] { con_finish(); }},
    };
    for (const Case& c : cases) {
        con_open_capture(CON_TERMINAL, 80);
        // The interval is so long that it cannot run out during the test: a second row is drawn
        // because of the next call and not because time went by.
        con_progress_interval(1000000000);
        con_printf("Scanning : ");
        con_progress(12, 1, 67, "\\A.EXE");  // the first is drawn at once
        con_hidecursor();                    // changes no cell: B stays pending
        con_progress(12, 1, 67, "\\B.EXE");
        // Taken before the action, so that it can be shown that A was drawn and B was still
        // pending.
        std::string before = con_take_captured();
        EXPECT_NE(before.find("\\A.EXE"), std::string::npos) << c.what;
        EXPECT_EQ(before.find("\\B.EXE"), std::string::npos) << c.what;
        where = 0;
        c.act();
        std::string after = con_take_captured();
        EXPECT_NE(after.find("\\B.EXE"), std::string::npos) << c.what;
        // The answer must already include the pending row: "\B.EXE" has six cells from column 12
        // on, so the cursor is at column 18 of row 1.
        if (where) { EXPECT_EQ(where, std::string(c.what) == "the row asked" ? 1 : 18) << c.what; }
        con_progress(12, 1, 67, "\\C.EXE");
        con_progress(12, 1, 67, "\\C.EXE");
        con_finish();
        zwtest::TermScreen screen(80);
        // The pieces are joined in the order they were sent, since the model needs the whole
        // stream to follow the cursor.
        screen.Feed(before + after + con_take_captured());
        EXPECT_EQ(screen.faults, "") << c.what;
    }
}

// Whatever the interval, the plain text is the same; and on a terminal the
// row given again, drawn or pending, sends nothing more.
TEST(ConsoleProgress, RateChangesNoPlainTextAndARepeatSendsNothing) {
    std::vector<std::string> got;
    for (long long ms : {0LL, 1000000000LL}) {
        got.push_back(Render(CON_PLAIN, 80, [ms] {
            con_progress_interval(ms);
            con_printf("\nScanning : ");
            // The longer name comes first, so a field not blanked to its full width would leave
            // its tail behind "\A.EXE" in the text.
            for (const char* n : {"\\LONGER\\NAME.EXE", "\\A.EXE", "\\A.EXE"}) con_progress(12, 2, 67, n);
            con_printf("\nFound strain of X ! ");
            con_printf("\nScanning : ");
            // Row 4, counting the empty first row, the progress line and the line with the strain.
            con_progress(12, 4, 67, "\\B.EXE");
        }));
    }
    EXPECT_EQ(got[0], "\nScanning : \\A.EXE\nFound strain of X !\nScanning : \\B.EXE\n");
    EXPECT_EQ(got[1], got[0]);
    con_open_capture(CON_TERMINAL, 80);
    con_progress(12, 1, 67, "\\A.EXE");
    EXPECT_NE(con_take_captured(), "");
    con_progress(12, 1, 67, "\\A.EXE");
    EXPECT_EQ(con_take_captured(), "");
}

}  // namespace
