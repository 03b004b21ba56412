// Helpers shared by the tests: scratch directories on the host, running the
// real binary, and byte buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zwtest {

using Bytes = std::vector<uint8_t>;

// A scratch directory under $TMPDIR (or /tmp), removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

void WriteFile(const std::string& path, const Bytes& bytes);  // parents as needed
bool ReadFile(const std::string& path, Bytes* bytes);
// A file's bytes read through the mounted drive by its DOS path; none when
// it cannot be opened.
Bytes DosContent(const std::string& dosPath);
void MakeDirs(const std::string& path);
void RemoveTree(const std::string& path);
// Sets the DOS attribute byte kept beside a host file ("0x%x" text).
void SetDosAttrib(const std::string& path, int attr);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};
// Held while a test has loop devices attached: losetup in another test
// process opens devices it does not attach, and a disk open for writing
// elsewhere is refused for a repair, so the tests that attach one take
// turns. A lock on /dev/loop-control, which every machine with loop
// devices has; nothing when it cannot be opened.
struct LoopDevices {
    LoopDevices();
    ~LoopDevices();
    LoopDevices(const LoopDevices&) = delete;
    LoopDevices& operator=(const LoopDevices&) = delete;
    int fd = -1;
};

// Runs a program with arguments; standard input closed when closeStdin,
// else /dev/null. cwd is the working directory when not empty.
RunResult Run(const std::vector<std::string>& argv, bool closeStdin = false, const std::string& cwd = "");
// The same, with inChild called in the child before the program starts; a
// false answer ends the child with 125.
RunResult RunInChild(const std::vector<std::string>& argv, bool closeStdin, const std::string& cwd,
                     const std::function<bool()>& inChild);
// In a forked child: runs argv[0] with the words, or ends the child with 127.
[[noreturn]] void ExecOrExit(const std::vector<std::string>& argv);
// The names of the regular files in a directory, sorted; none when it cannot be read.
std::vector<std::string> RegularFilesIn(const std::string& dir);
// Whether text holds part anywhere.
inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// A path or a typed word as the tool shows it: DOS separators, ASCII
// letters upper-cased, control bytes as "?".
std::string Shown(const std::string& word);
// The path of the zapworm binary under test ($ZW_BINARY, else build/zapworm).
std::string Binary();
// The same program over the test build of the platform, with its hooks
// ($ZW_TEST_BINARY, else zapworm-test beside the binary under test).
std::string TestBinary();

// A minimal file that the probe takes for a PE image: MZ header with lfa_new
// = 64, then "PE\0\0" and zeroed headers.
Bytes MinimalPE(size_t size = 512);
// A string's bytes.
Bytes Text(const std::string& s);
// Bytes that do not compress, the same in every run for a seed.
Bytes Noise(size_t n, uint32_t seed);
// An MZ file whose lfa_new points past its end.
Bytes DosOnly();

}  // namespace zwtest

namespace zwtest {
// Runs a program on a pseudo-terminal of the given width (TERM=xterm) and
// returns the raw bytes it sent there. progressMs goes to the tool as
// ZW_PROGRESS_INTERVAL_MS: by default "0", every name drawn, so that a test
// can find each one in the bytes; "" leaves the tool its own interval.
RunResult RunPty(const std::vector<std::string>& argv, int width = 80, const std::string& cwd = "",
                 const std::string& progressMs = "0");
}  // namespace zwtest
