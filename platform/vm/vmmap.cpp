// The direct reads of a container: qemu-img map over the checked chain,
// read into the ranges of the top file that the image drive reads itself.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "platform/disk/directread.h"
#include "platform/vm/vmdisk.h"
#include "platform/vm/vmtools.h"

using namespace vmtools;
using nlohmann::json;

// Runs qemu-img map as a child process that writes JSON to a memory file, then turns that text
// into extents the image drive can read straight from the top file. VM_MAP carries the child's pid
// and the output descriptor between the calls: a start is followed by either vm_direct_reads or
// vm_map_stop, and both reap the child and close the output. Any doubt about the map discards all
// of it.
void vm_map_start(const VM_PLAN& plan, VM_MAP* run) {
    *run = VM_MAP{};
    std::string img = QemuImgBinary();
    if (plan.layers.empty() || plan.descriptor || img.empty()) return;
    int out = memfd_create("zapworm-map", MFD_CLOEXEC);
    if (out < 0) return;
    // -U as our daemon holds the image's lock. Its output stays in memory,
    // bounded: a map that says more than a map can hold is no map of ours.
    const std::vector<std::string> words = {img, "map", "-U", "--output=json",
                                            "json:" + ChainNode(plan, 0, false).dump()};
    pid_t pid = Spawn(words, out, -1, kMapOutputLimit);
    if (pid < 0) {
        close(out);
        return;
    }
    run->pid = pid;
    run->out = out;
}

void vm_map_stop(VM_MAP* run) {
    // The test matters: kill with the empty run's -1 would signal every process this user may
    // signal.
    if (run->pid > 0) {
        kill(run->pid, SIGKILL);
        Reap(run->pid);
    }
    if (run->out >= 0) close(run->out);
    *run = VM_MAP{};
}

int vm_direct_reads(const VM_PLAN& plan, VM_MAP* run, std::vector<IMAGE_EXTENT>* map) {
    map->clear();
    if (run->pid <= 0) return -1;
    const int rc = Reap(run->pid);
    // Emptied before anything can fail, so a later vm_map_stop neither signals a reused pid nor
    // closes a descriptor twice.
    run->pid = -1;
    const int out = run->out;
    run->out = -1;
    int fd = rc == 0 ? open(plan.layers[0].file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat self;
    if (fd < 0 || fstat(fd, &self) != 0 || !S_ISREG(self.st_mode)) {
        if (fd >= 0) close(fd);
        close(out);
        return -1;
    }
    // Each line holds one range.
    bool bad = false;
    auto line = [&](const std::string& text) {
        size_t open = text.find('{'), close = text.rfind('}');
        // Blank or bracket-only lines pass; for other text the assignment sets bad and yields
        // false.
        if (open == std::string::npos || close == std::string::npos || close < open)
            return text.find_first_not_of("[] \t\r") == std::string::npos || !(bad = true);
        json e = json::parse(text.substr(open, close - open + 1), nullptr, false);
        auto num = [&](const char* key, uint64_t* v) {
            auto it = e.find(key);
            if (it == e.end() || !it->is_number_unsigned()) return false;
            *v = it->get<uint64_t>();
            return true;
        };
        auto flag = [&](const char* key) {
            auto it = e.find(key);
            return it != e.end() && it->is_boolean() && it->get<bool>();
        };
        uint64_t start = 0, length = 0, depth = 0, offset = 0;
        // Unparsable text gives a non-object, caught before num looks into it. The last test
        // catches a sum that wraps past 64 bits.
        if (!e.is_object() || !num("start", &start) || !num("length", &length) || !num("depth", &depth) ||
            length == 0 || start + length < start)
            return !(bad = true);
        // Zeros count at any depth, as no file is read for them. Data of a deeper layer or without
        // an offset is skipped without spoiling the map.
        if (flag("zero"))
            map->push_back(IMAGE_EXTENT{start, length, 0, true});
        else if (flag("data") && depth == 0 && num("offset", &offset))
            map->push_back(IMAGE_EXTENT{start, length, offset, false});
        return map->size() <= kImageMaxExtents || !(bad = true);
    };
    std::string pending;
    char buf[65536];
    for (off_t at = 0; !bad;) {
        // Reads by position, since the child's writes moved the offset shared with this
        // descriptor.
        ssize_t n = pread(out, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        pending.append(buf, static_cast<size_t>(n));
        size_t from = 0;
        for (size_t nl; !bad && (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
            line(pending.substr(from, nl - from));
        // Keeps a line cut by the buffer's end until the next read completes it.
        pending.erase(0, from);
        if (pending.size() > (1 << 20)) bad = true;  // a line no map has
    }
    if (!bad && !pending.empty()) line(pending);
    close(out);
    if (bad || map->empty()) {
        map->clear();
        map->shrink_to_fit();
        close(fd);
        return -1;
    }
    return fd;
}
