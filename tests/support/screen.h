// A terminal for the tests: draws what the tool sends a terminal and keeps
// the screen, so a test can check what a user would see.
#pragma once

#include <string>
#include <vector>

namespace zwtest {

// Knows CR, LF, CSI n A (up), CSI n G (column), CSI K (erase to the end of
// the row) and CSI ?25l / CSI ?25h (the cursor). Like xterm, a cell drawn in
// the last column leaves the cursor there until the next printable byte,
// which the terminal would then wrap to the next row: the tool must never
// leave its wrapping to the terminal, so that byte is a fault, as is any
// byte that is not the tool's own. Rows are counted from 0 and never scroll.
struct TermScreen {
    explicit TermScreen(int w) : width(w) {}
    void Feed(const std::string& bytes);
    // The rows, trailing blanks and empty last rows removed.
    std::vector<std::string> Rows() const;

    int width;
    int row = 0, col = 0;  // col == width: drawn in the last column, wrap pending
    bool cursorShown = true;
    std::vector<std::string> rows{std::string()};
    std::string faults;  // empty when every byte was the tool's own
};

}  // namespace zwtest

namespace zwtest {
// The rows a terminal of the width shows for what the tool writes as plain
// text: a progress line ("Scanning : ...") cut to the width, every other
// line wrapped over as many rows as it takes.
std::vector<std::string> WrappedRows(const std::string& plain, int width);
}  // namespace zwtest
