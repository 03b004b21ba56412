/*
 * Decides whether a disk image and the files it refers to may be used, from the JSON that qemu-img
 * prints about it or from the text of a VMDK descriptor. vm_check_chain goes from the top image
 * down its backing files, collecting layers until it meets a reason to refuse, the chain's end, or
 * a backing file the JSON does not describe, which it hands back as next. Files are found through
 * the lookup the caller passes, vm_lookup being the one that asks the file system, and are
 * compared by device and inode. The checks of extents return an empty string when they find
 * nothing to refuse.
 */
#include "platform/vm/vmchain.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

const char* const kTopFormats[] = {"qcow2", "vmdk", "vdi", "vpc", "vhdx"};

// A raw file is accepted only as a backing file, not as the top image: it has no header that marks
// it as an image.
bool KnownFormat(const std::string& f, bool top) {
    for (const char* k : kTopFormats)
        if (f == k) return true;
    return !top && f == "raw";
}

// A name as it may stand in one line: control bytes shown as '?', and a
// very long one cut.
std::string Shown(const std::string& name) {
    std::string out;
    // The cast matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative, hence
    // below 0x20, and come out as '?'.
    for (char c : name.substr(0, 400)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    if (name.size() > 400) out += "...";
    return out;
}

// "/img/a.qcow2" gives "/img", "/a" gives "/" and a bare "a" gives ".".
std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether real lies in dir or below it (both real, absolute paths).
bool Below(const std::string& real, const std::string& dir) {
    // The root needs its own case, as it already ends in the slash that the test below looks for
    // after the directory's name.
    if (dir == "/") return real.size() > 1 && real[0] == '/';
    // The slash keeps "/vm2/x" from passing as below "/vm", and the length asks for a name after
    // it, so a directory is not below itself.
    return real.size() > dir.size() + 1 && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/';
}

// Looks for a whole part equal to "..": "a/../b" has one, "a..b" and "..x" do not.
bool HasDotDot(const std::string& name) {
    for (size_t at = 0; at <= name.size();) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(at, slash - at, "..") == 0 && slash - at == 2) return true;
        at = slash + 1;
    }
    return false;
}

// Device and inode also match a file reached by a hard or symbolic link, which paths would miss.
// Two failed lookups both carry zeros, so VM_NONE must never count as equal.
bool Same(const VM_FILE& a, const VM_FILE& b) {
    return a.kind != VM_NONE && b.kind != VM_NONE && a.dev == b.dev && a.ino == b.ino;
}

// Takes a value of any JSON type, so callers need not test the shape first. The pointer leads into
// o and lives no longer than it.
const json* Member(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// A member that is missing and one that is not a string both give "", so callers treat them alike.
std::string Text(const json& o, const char* key) {
    const json* m = Member(o, key);
    return m && m->is_string() ? m->get<std::string>() : "";
}

// The refusal for the extents of a VMDK node, and why it cannot be
// rewritten in place (in *noRewrite).
std::string CheckExtents(const json& data, const VM_FILE& node, const VmLookup& lookup, std::string* noRewrite) {
    // The first reason found stands: the tests in the loop write only while *noRewrite is empty.
    // None of them refuses the image.
    if (Text(data, "create-type") == "streamOptimized")
        *noRewrite = "QEMU cannot rewrite a streamOptimized VMDK in place";
    const json* extents = Member(data, "extents");
    if (!extents) return "";
    if (!extents->is_array()) return "qemu-img describes its VMDK extents in a form this tool does not know";
    const std::string dir = DirOf(node.real);
    for (const json& e : *extents) {
        const std::string name = Text(e, "filename"), format = Text(e, "format");
        const json* packed = Member(e, "compressed");
        if (packed && packed->is_boolean() && packed->get<bool>() && noRewrite->empty())
            *noRewrite = "QEMU cannot rewrite a VMDK of compressed extents in place";
        if (format == "SESPARSE" && noRewrite->empty()) *noRewrite = "QEMU opens a seSparse VMDK read-only";
        // A nameless extent is not looked up; as VM_NONE it matches nothing and is refused by the
        // last test.
        VM_FILE f = name.empty() ? VM_FILE{VM_NONE, 0, 0, ""} : lookup(name);
        // A sparse VMDK is its own one extent; a descriptor naming itself
        // would show its own bytes as the disk.
        if (Same(f, node)) {
            if (extents->size() == 1 && format != "FLAT" && format != "VMFS") continue;
            return "it names itself as a VMDK extent: " + Shown(name);
        }
        // Both tests are needed: the written name may not contain ".." even where it leads back
        // inside, and the resolved path catches a symbolic link that leads out.
        if (f.kind != VM_REGULAR || HasDotDot(name) || !Below(f.real, dir))
            return "a VMDK extent is not a regular file in the descriptor's directory: " + Shown(name);
    }
    return "";
}

}  // namespace

// A colon counts only before the first slash: "nbd:host" and "json:{}" are protocol names, "./a:b"
// is a path. Without a slash, find gives npos, which is greater than the colon's place.
bool vm_is_protocol(const std::string& name) {
    size_t colon = name.find(':');
    return colon != std::string::npos && name.find('/') > colon;
}

// Layers accepted before a refusal stay in the result, so a caller must look at refusal before
// using them.
VM_CHAIN vm_check_chain(const std::string& text, bool allowBacking, const VmLookup& lookup) {
    VM_CHAIN out;
    // The false turns exceptions off: text that is not JSON gives a discarded value, neither
    // object nor array, which the test below refuses.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_object()) doc = json::array({doc});
    if (!doc.is_array() || doc.empty()) {
        out.refusal = "qemu-img describes it in a form this tool does not know";
        return out;
    }
    // The layers accepted so far, the current one included once its format has passed, so an image
    // that backs onto itself is found as a loop.
    std::vector<VM_FILE> seen;
    std::string topDir;
    VM_FILE expected{VM_NONE, 0, 0, ""};  // the file the previous node names as its backing
    for (size_t i = 0; i < doc.size(); ++i) {
        const json& node = doc[i];
        const std::string name = Text(node, "filename"), format = Text(node, "format");
        if (name.empty() || format.empty()) {
            out.refusal = "qemu-img describes it in a form this tool does not know";
            return out;
        }
        // Each node after the first must be the very file the node above it named. Otherwise the
        // checks made on that name would say nothing about the file described here.
        VM_FILE self = lookup(name);
        if (i == 0) {
            if (self.kind != VM_REGULAR) {
                out.refusal = "is not a regular file";
                return out;
            }
            topDir = DirOf(self.real);
        } else if (!Same(self, expected)) {
            out.refusal = "qemu-img describes a backing file other than the one named: " + Shown(name);
            return out;
        }
        if (!KnownFormat(format, i == 0)) {
            out.refusal =
                "its backing file has a format this tool does not open (" + Shown(format) + "): " + Shown(name);
            return out;
        }
        seen.push_back(self);
        out.layers.push_back(VM_LAYER{self.real, format});

        const json* specific = Member(node, "format-specific");
        const json* data = specific ? Member(*specific, "data") : nullptr;
        if (data) {
            if (const json* df = Member(*data, "data-file")) {
                out.refusal = "it names an external data file, which this tool does not open: " +
                              Shown(df->is_string() ? df->get<std::string>() : df->dump());
                return out;
            }
            if (format == "vmdk") {
                std::string noRewrite;
                out.refusal = CheckExtents(*data, self, lookup, &noRewrite);
                if (!out.refusal.empty()) return out;
                // Only the top image's reason is passed on; one found for a backing layer is
                // dropped.
                if (i == 0) out.noRewrite = noRewrite;
            }
        }

        // The name as the image holds it, for messages; the full one is qemu-img's resolved form,
        // used for the lookup. Either may be missing, and then the other serves for both.
        const std::string written = Text(node, "backing-filename");
        std::string full = Text(node, "full-backing-filename");
        if (written.empty() && full.empty()) {
            // The chain ends at a node that names no backing file, so nodes after it belong to
            // nothing.
            if (i + 1 < doc.size()) {
                out.refusal = "qemu-img describes more backing files than the image names";
                return out;
            }
            return out;
        }
        if (full.empty()) full = written;
        const std::string ref = Shown(written.empty() ? full : written);
        if (vm_is_protocol(written) || vm_is_protocol(full)) {
            out.refusal =
                "its backing file is named by a protocol or json: name, which this tool does not open: " + ref;
            return out;
        }
        VM_FILE back = lookup(full);
        if (back.kind != VM_REGULAR) {
            out.refusal = "its backing file is not a regular file: " + ref;
            return out;
        }
        for (const VM_FILE& s : seen)
            if (Same(s, back)) {
                out.refusal = "its backing chain loops: " + ref;
                return out;
            }
        // The current layer is already counted: a chain of exactly kVmMaxChain files passes if the
        // last names no backing file, and one more is refused.
        if (seen.size() >= kVmMaxChain) {
            out.refusal = "its backing chain is deeper than " + std::to_string(kVmMaxChain) + " files: " + ref;
            return out;
        }
        // Measured from the top image's directory at each level, not from that of the layer that
        // names the file.
        if (!allowBacking && !Below(back.real, topDir)) {
            out.refusal = "its backing file lies outside its directory (--allow-backing reads it): " + ref;
            return out;
        }
        expected = back;
        // The last node described still names a backing file. It has passed the checks above but
        // its own contents are undescribed, so it goes back to the caller, with an empty format if
        // the image records none.
        if (i + 1 == doc.size()) {
            out.next = back.real;
            out.nextFormat = Text(node, "backing-filename-format");
        }
    }
    return out;
}

std::string vm_check_descriptor(const std::string& text, const std::string& descriptor, const VmLookup& lookup) {
    const VM_FILE self = lookup(descriptor);
    // When vm_lookup fails for the descriptor, real is empty and this becomes ".", below which no
    // absolute path lies, so a named extent is refused.
    const std::string dir = DirOf(self.real);
    for (size_t at = 0; at < text.size();) {
        // Either character ends a line, so CRLF only adds an empty line, which the scan below
        // passes over.
        size_t nl = text.find_first_of("\r\n", at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        // ACCESS SECTORS TYPE "FILE" [OFFSET], as QEMU reads an extent line.
        char access[11], type[11];
        long long sectors = 0;
        int used = 0;
        // The widths of 10 leave room for the closing zero in the 11-byte buffers. %n is not
        // counted in the result, so used is tested by itself.
        if (std::sscanf(line.c_str(), " %10s %lld %10s %n", access, &sectors, type, &used) < 3 || used <= 0) continue;
        if (std::strcmp(access, "RW") != 0 && std::strcmp(access, "RDONLY") != 0 &&
            std::strcmp(access, "NOACCESS") != 0)
            continue;
        if (std::strcmp(type, "ZERO") == 0) continue;
        // For RW 4192256 SPARSE "disk.vmdk" used is 18, the quote's own place, and the search
        // starts at 17. As used is above zero, the subtraction cannot wrap.
        size_t open = line.find('"', static_cast<size_t>(used) - 1);
        if (open == std::string::npos) continue;
        size_t close = line.find('"', open + 1);
        // Without a closing quote, the rest of the line is the name and is checked like any other.
        std::string name = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        VM_FILE f = name.empty() || name[0] == '/' || HasDotDot(name) ? VM_FILE{VM_NONE, 0, 0, ""}
                                                                      : lookup(DirOf(descriptor) + "/" + name);
        // Unlike in CheckExtents, no extent type or count excuses a descriptor that names itself.
        if (Same(f, self)) return "it names itself as a VMDK extent: " + Shown(name);
        if (f.kind != VM_REGULAR || !Below(f.real, dir))
            return "a VMDK extent is not a regular file in the descriptor's directory: " + Shown(name);
    }
    return "";
}

VM_FILE vm_lookup(const std::string& path) {
    struct stat st;
    char real[PATH_MAX];
    // stat follows symbolic links, so kind, device and inode are the target's, matching the path
    // realpath resolves. It opens nothing, so a FIFO cannot block here. If either call fails, the
    // result is VM_NONE.
    if (path.empty() || stat(path.c_str(), &st) != 0 || !realpath(path.c_str(), real))
        return VM_FILE{VM_NONE, 0, 0, ""};
    VM_KIND kind = S_ISREG(st.st_mode) ? VM_REGULAR : S_ISDIR(st.st_mode) ? VM_DIRECTORY : VM_OTHER;
    return VM_FILE{kind, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), real};
}
