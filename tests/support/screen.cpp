/*
 * Replays captured terminal bytes onto a grid of rows, and separately works out the rows that
 * plain text fills at a given width. Feed keeps cursor and grid between calls and notes unexpected
 * bytes in faults instead of stopping, while Rows reads the grid back. Both row lists lose
 * trailing blanks, but only Rows drops empty rows at the end.
 */
#include "tests/support/screen.h"

#include <algorithm>

namespace zwtest {

// An escape sequence must lie whole within one call, since a cut one is recorded as a fault.
void TermScreen::Feed(const std::string& s) {
    auto fault = [&](size_t at, const std::string& what) { faults += what + " at " + std::to_string(at) + "; "; };
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            // A line feed keeps the column. After a full row col equals width, so it is pulled
            // back to the last cell.
            col = std::min(col, width - 1);
            ++row;
        } else if (c == 0x1b) {
            if (s.compare(i, 6, "\x1b[?25l") == 0 || s.compare(i, 6, "\x1b[?25h") == 0) {
                cursorShown = s[i + 5] == 'h';
                i += 5;
                continue;
            }
            // For ESC [ 12 G, d stops on the G, n is 12 and the zero-based column becomes 11.
            size_t d = i + 2;
            while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
            bool csi = i + 1 < s.size() && s[i + 1] == '[' && d < s.size();
            bool digits = csi && d > i + 2;
            char fin = csi ? s[d] : 0;
            if (digits && (fin == 'A' || fin == 'G')) {
                int n = std::stoi(s.substr(i + 2, d - i - 2));
                if (fin == 'A')
                    row = std::max(0, row - n);
                else
                    col = std::min(std::max(n, 1), width) - 1;
                i = d;
            } else if (csi && !digits && fin == 'K') {
                std::string& r = rows[static_cast<size_t>(row)];
                if (static_cast<int>(r.size()) > col) r.resize(static_cast<size_t>(col));
                i = d;
            } else {
                // Only the escape byte is skipped here; the rest of the sequence is then drawn as
                // ordinary text.
                fault(i, "escape sequence not the tool's own");
            }
            if (col >= width) col = width - 1;
        } else if (c < 0x20 || c == 0x7F) {
            fault(i, "control byte " + std::to_string(c));
        } else {
            // Filling the last cell is allowed: at width 80 the 80th character leaves col at 80,
            // and only an 81st is a fault.
            if (col >= width) {
                fault(i, "drawn past the width, left to the terminal to wrap");
                col = 0;
                ++row;
            }
            if (rows.size() <= static_cast<size_t>(row)) rows.resize(static_cast<size_t>(row) + 1);
            std::string& r = rows[static_cast<size_t>(row)];
            if (static_cast<int>(r.size()) <= col) r.resize(static_cast<size_t>(col) + 1, ' ');
            r[static_cast<size_t>(col)] = static_cast<char>(c);
            ++col;
        }
        // The erase sequence indexes rows directly, so the row a line feed moved to must exist
        // before the next byte.
        if (rows.size() <= static_cast<size_t>(row)) rows.resize(static_cast<size_t>(row) + 1);
    }
}

std::vector<std::string> TermScreen::Rows() const {
    std::vector<std::string> out;
    for (const std::string& r : rows) {
        size_t end = r.find_last_not_of(' ');
        out.push_back(end == std::string::npos ? "" : r.substr(0, end + 1));
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

}  // namespace zwtest

namespace zwtest {

std::vector<std::string> WrappedRows(const std::string& plain, int width) {
    std::vector<std::string> rows;
    auto put = [&](const std::string& part) {
        size_t last = part.find_last_not_of(' ');
        rows.push_back(last == std::string::npos ? "" : part.substr(0, last + 1));
    };
    size_t start = 0;
    while (start < plain.size()) {
        size_t end = plain.find('\n', start);
        if (end == std::string::npos) end = plain.size();
        std::string line = plain.substr(start, end - start);
        start = end + 1;
        // Scanning lines are cut to one row, not wrapped. Empty lines come here too because the
        // loop below would give them no row.
        if (line.compare(0, 10, "Scanning :") == 0 || line.empty()) {
            put(line.substr(0, static_cast<size_t>(width)));
            continue;
        }
        // At width 80, a line of 170 characters gives rows of 80, 80 and 10. The width must be
        // positive or the loop never advances.
        for (size_t at = 0; at < line.size(); at += static_cast<size_t>(width))
            put(line.substr(at, static_cast<size_t>(width)));
    }
    return rows;
}

}  // namespace zwtest
