// The check of a container before anything opens it: its format by its
// first bytes, then each node of its chain through qemu-img info, each
// node's references checked (vmchain.h) before the next is opened.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/disk/sniff.h"
#include "platform/vm/vmchain.h"
#include "platform/vm/vmdisk.h"
#include "platform/vm/vmtools.h"

using namespace vmtools;
using nlohmann::json;

namespace {

struct Driver {
    const char* name;  // as image_container names it
    const char* qemu;  // QEMU's block driver
};
const Driver kDrivers[] = {
    {"qcow2", "qcow2"}, {"VMDK", "vmdk"}, {"VDI", "vdi"}, {"dynamic VHD", "vpc"}, {"VHDX", "vhdx"},
};

const char* QemuDriver(const char* name) {
    for (const Driver& d : kDrivers)
        if (std::strcmp(d.name, name) == 0) return d.qemu;
    return nullptr;
}

// The first bytes of a file, up to len.
std::string Head(const std::string& path, size_t len) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(len);
        ssize_t n = pread(fd, text.data(), len, 0);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return text;
}

// Whether the file is a VMDK text descriptor, by its first line.
bool IsDescriptor(const std::string& path) { return Head(path, 21) == "# Disk DescriptorFile"; }

}  // namespace

int vm_check(const char* path, bool allowBacking, VM_PLAN* plan, std::string* why) {
    *plan = VM_PLAN{};
    const char* name = vm_container(path);
    const char* driver = name ? QemuDriver(name) : nullptr;
    if (!driver) return Fail(why, "is no virtual machine container");
    plan->name = name;
    std::string daemon = DaemonBinary();
    bool fuse = FuseUsable();
    std::string img = QemuImgBinary();
    if (daemon.empty() || !fuse || img.empty()) {
        std::string install = daemon.empty() && !fuse ? "qemu-system-common and fuse3"
                              : daemon.empty()        ? "qemu-system-common (qemu-storage-daemon)"
                              : !fuse                 ? "fuse3 (FUSE: /dev/fuse, fusermount3)"
                                                      : "qemu-utils (qemu-img, which checks the container first)";
        return Fail(why, std::string("is a ") + name +
                             " container, not a raw disk image: to scan it in place install " + install +
                             ", or convert it first (qemu-img convert -O raw IN OUT)");
    }
    // Every file the check finds, for an export that must hold no other.
    const VmLookup lookup = [plan](const std::string& p) {
        VM_FILE f = vm_lookup(p);
        if (f.kind == VM_REGULAR) plan->files.emplace_back(f.dev, f.ino);
        return f;
    };
    VM_FILE top = lookup(path);
    if (top.kind != VM_REGULAR) return Fail(why, "is no virtual machine container");
    plan->descriptor = IsDescriptor(top.real);

    // One node at a time, each checked before the next is opened: qemu-img
    // itself would follow a backing name wherever it points.
    std::string described;
    std::string file = top.real, format = driver;
    for (;;) {
        if (format == "vmdk" && IsDescriptor(file)) {
            std::string text = Head(file, 1 << 20);
            text = text.substr(0, text.find('\0'));
            std::string refusal = vm_check_descriptor(text, file, lookup);
            if (!refusal.empty()) return Fail(why, "not opened: " + refusal);
        }
        json node = {{"driver", format}, {"file", {{"driver", "file"}, {"filename", file}}}};
        if (HasBacking(format)) node["backing"] = nullptr;
        std::string out, err;
        int rc = RunCapture({img, "info", "-U", "--output=json", "json:" + node.dump()}, 4 << 20, &out, &err);
        if (rc != 0) {
            if (described.empty())
                return Fail(why, std::string("cannot be opened as a ") + name + " container: " + ImgComplaint(err));
            return Fail(why, "its backing file cannot be opened: " + OneLine(file) + ": " + ImgComplaint(err));
        }
        described += (described.empty() ? "[" : ",") + out;
        VM_CHAIN chain = vm_check_chain(described + "]", allowBacking, lookup);
        if (!chain.refusal.empty()) return Fail(why, "not opened: " + chain.refusal);
        plan->layers = chain.layers;
        plan->noRewrite = chain.noRewrite;
        if (chain.next.empty()) break;
        file = chain.next;
        format = chain.nextFormat;
        if (format.empty()) {
            // No format stored with the name: known by its first bytes, as
            // QEMU would probe it, else raw.
            const char* c = vm_container(file.c_str());
            format = c ? QemuDriver(c) : "raw";
        }
    }
    return 0;
}

const char* vm_container(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    uint8_t head[512];
    const char* name = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, head, sizeof head, 0) == sizeof head)
        name = image_container(head, sizeof head);
    close(fd);
    return name;
}
