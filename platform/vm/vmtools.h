// The container layer's own tools, shared by its files: the programs it
// runs (qemu-img, qemu-storage-daemon, fusermount3) and how it runs them,
// the private directories it keeps its state in, and the mount table.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/vm/vmdisk.h"

namespace vmtools {

// How long the export may take to appear, and the daemon to end once told.
constexpr long kMountWaitMs = 10000;
constexpr long kStopWaitMs = 10000;
constexpr long kPollMs = 2;

void SleepMs(long ms);
// A monotonic clock, in milliseconds.
long long NowMs();

// The directory at the absolute path, reached from / one step at a time
// without following a link, when nobody but root and us can change what it
// leads to: every directory on the way owned by root or us, and writable
// by nobody else unless sticky (where nobody else can rename or remove
// what root or we own). Its descriptor, with the path it was reached by in
// *real; -1 else, with the reason in *why.
int OpenTrusted(const std::string& path, std::string* real, std::string* why);
// Where this run's temporary folders go: $TMPDIR when it is an absolute
// path OpenTrusted takes, else /tmp (its path as reached).
std::string TempBase();
// Where the runs of this user keep their state: root in /run/zapworm,
// anyone else in a directory of their own under $XDG_RUNTIME_DIR, else
// $TMPDIR (or /tmp), each only where OpenTrusted takes it.
std::string StateDir();
// Why an opened directory is no private one of ours, or "" when it is:
// ours, and open to nobody else.
std::string NotPrivate(int fd);
// The directory at path opened without following a link, when it is a
// private one of ours; -1 else, with the reason in *why.
int OpenPrivate(const std::string& path, std::string* why);

// QEMU's option syntax: a comma inside a value is written twice.
std::string OptValue(const std::string& s);
// The file at path, up to limit bytes, in *text; false when it cannot be opened.
bool ReadAll(const std::string& path, std::string* text, size_t limit = 1 << 20);
// Whether a file system is mounted at path, by /proc/self/mountinfo.
bool Mounted(const std::string& path);

// A program in $PATH, by our own search: its absence is what we report.
std::string FindInPath(const char* name);
// The daemon: ZW_QEMU_STORAGE_DAEMON names one (a build of one's own, or
// none at all for a test), else the one in $PATH; "" for none.
std::string DaemonBinary();
// qemu-img: ZW_QEMU_IMG names one (or, set empty, none), else $PATH's.
std::string QemuImgBinary();
// FUSE as this user may use it: the device, and for anyone but root the
// setuid helper that mounts.
bool FuseUsable();

// A line of a tool's output as it may stand in ours: control bytes blank.
std::string OneLine(std::string line);
// The first line of the daemon's complaint, without the option it quotes.
std::string Complaint(const std::string& log, const std::vector<std::string>& options);
// The first line of qemu-img's complaint, without the description of the
// node it was given.
std::string ImgComplaint(const std::string& err);
// Gives the reason of a refusal: -1.
int Fail(std::string* why, const std::string& reason);

// In a forked child whose standard descriptors are set: execs argv with
// nothing else of ours. Returns only when exec failed.
void ExecClean(std::vector<char*>& argv);
// Starts argv in a child whose standard output goes to out and standard
// error to err (-1: /dev/null), writing no file past fsize bytes; the
// child dies with us. Its pid, or -1.
pid_t Spawn(const std::vector<std::string>& words, int out, int err, rlim_t fsize = RLIM_INFINITY);
// Waits for a child: its exit status, -1 when it did not exit.
int Reap(pid_t pid);
// Runs argv and takes its standard output (up to limit bytes) and the
// start of its standard error. The exit status; -1 when it did not run,
// or said more than limit.
int RunCapture(const std::vector<std::string>& words, size_t limit, std::string* out, std::string* err);

// The node QEMU opens for one checked layer and those below it, as JSON:
// each file by its checked path, each format named, and backing: null at
// the end. Backing layers are read-only; the top is when !write.
nlohmann::json ChainNode(const VM_PLAN& plan, size_t from, bool write);
// Whether QEMU's driver of this format takes a backing file at all.
bool HasBacking(const std::string& format);

}  // namespace vmtools
