// What a virtual machine container may make QEMU open: the files of its
// backing chain and its VMDK extents, checked against what qemu-img info
// says of each node before the daemon opens any of them. The checks are
// pure: the file system is seen only through the lookup the caller gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a path names, following links.
enum VM_KIND { VM_NONE, VM_REGULAR, VM_DIRECTORY, VM_OTHER };
struct VM_FILE {
    VM_KIND kind;
    uint64_t dev, ino;
    std::string real;  // the absolute path without links; "" for VM_NONE
};
using VmLookup = std::function<VM_FILE(const std::string& path)>;

// One checked node of the chain: the file, by its real path, and the QEMU
// driver that reads it.
struct VM_LAYER {
    std::string file;
    std::string format;
};

constexpr size_t kVmMaxChain = 16;  // files in a chain, the top one included

struct VM_CHAIN {
    std::string refusal;           // one line naming the reference; "" when accepted
    std::vector<VM_LAYER> layers;  // the nodes described and accepted, top first
    std::string next, nextFormat;  // the backing file the last node names, not yet
                                   // described ("" for none); its format, "" when unsaid
    std::string noRewrite;         // why QEMU cannot rewrite the top in place; "" when it can
};

// Checks the chain qemu-img info -U --backing-chain --output=json gives (an
// array of nodes, top first; one object for the top alone). A chain whose
// last node names a backing file not described yet is accepted so far, with
// that file in next. Refused: an external data file; a backing name that is
// a protocol or json: name, or that resolves to anything but a regular file;
// a backing file outside the top's directory unless allowBacking; a VMDK
// extent that is no regular file in its descriptor's directory or below it,
// or the descriptor itself; a loop; more than kVmMaxChain files.
VM_CHAIN vm_check_chain(const std::string& text, bool allowBacking, const VmLookup& lookup);

// Checks the extent lines of a VMDK text descriptor before QEMU opens any
// of them: each must name, relatively and without "..", a regular file in
// the descriptor's directory or below it, other than the descriptor. The
// refusal line naming the extent, or "" when all pass.
std::string vm_check_descriptor(const std::string& text, const std::string& descriptor, const VmLookup& lookup);

// Whether QEMU takes this name for a protocol or a json: description rather
// than a file: a colon before any slash.
bool vm_is_protocol(const std::string& name);

// The lookup over the real file system: stat and realpath.
VM_FILE vm_lookup(const std::string& path);
