// The container policy over qemu-img info's JSON, without a daemon: each
// sample chain against a small file system of names.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/vm/vmchain.h"

namespace {

// The file system the samples name: what each path is, its identity, and
// the real path it resolves to.
VM_FILE Lookup(const std::string& path) {
    static const std::map<std::string, VM_FILE> files = {
        {"/vm/top.qcow2", {VM_REGULAR, 1, 10, "/vm/top.qcow2"}},
        {"/vm/base.qcow2", {VM_REGULAR, 1, 11, "/vm/base.qcow2"}},
        {"/vm/sub/mid.qcow2", {VM_REGULAR, 1, 12, "/vm/sub/mid.qcow2"}},
        {"/vm/link.img", {VM_REGULAR, 1, 13, "/home/secret.img"}},  // a link out of /vm
        {"/home/secret.img", {VM_REGULAR, 1, 13, "/home/secret.img"}},
        {"/other/base.qcow2", {VM_REGULAR, 1, 14, "/other/base.qcow2"}},
        {"/dev/loop0", {VM_OTHER, 5, 1, "/dev/loop0"}},
        {"/vm/dev.img", {VM_OTHER, 5, 1, "/dev/loop0"}},  // a link to a device
        {"/vm/d.vmdk", {VM_REGULAR, 1, 20, "/vm/d.vmdk"}},
        {"/vm/d-flat.vmdk", {VM_REGULAR, 1, 21, "/vm/d-flat.vmdk"}},
        {"/vm/sub/d-s001.vmdk", {VM_REGULAR, 1, 22, "/vm/sub/d-s001.vmdk"}},
        {"/vm/s.vmdk", {VM_REGULAR, 1, 23, "/vm/s.vmdk"}},
        {"/vm/../home/secret.img", {VM_REGULAR, 1, 13, "/home/secret.img"}},
        {"/vm", {VM_DIRECTORY, 1, 2, "/vm"}},
    };
    for (int i = 0; i < 20; ++i)
        if (path == "/vm/l" + std::to_string(i) + ".qcow2")
            return VM_FILE{VM_REGULAR, 1, static_cast<uint64_t>(100 + i), path};
    auto it = files.find(path);
    return it == files.end() ? VM_FILE{VM_NONE, 0, 0, ""} : it->second;
}

std::string Node(const std::string& file, const std::string& format, const std::string& backing = "",
                 const std::string& data = "") {
    std::string s = "{\"filename\": \"" + file + "\", \"format\": \"" + format + "\"";
    if (!backing.empty())
        s += ", \"backing-filename\": \"" + backing + "\", \"full-backing-filename\": \"" + backing + "\"";
    if (!data.empty()) s += ", \"format-specific\": {\"type\": \"" + format + "\", \"data\": " + data + "}";
    return s + "}";
}

std::string Chain(std::initializer_list<std::string> nodes) {
    std::string s = "[";
    for (const std::string& n : nodes) s += (s.size() > 1 ? "," : "") + n;
    return s + "]";
}

std::string Extents(std::initializer_list<const char*> names, const char* type = "monolithicFlat",
                    const char* format = "FLAT") {
    std::string s = "{\"create-type\": \"" + std::string(type) + "\", \"extents\": [";
    bool first = true;
    for (const char* n : names) {
        s += std::string(first ? "" : ",") + "{\"filename\": \"" + n + "\", \"format\": \"" + format + "\"}";
        first = false;
    }
    return s + "]}";
}

std::string Deep(int files) {
    std::string s = "[";
    for (int i = 0; i < files; ++i) {
        std::string me = i == 0 ? "/vm/top.qcow2" : "/vm/l" + std::to_string(i) + ".qcow2";
        std::string next = "/vm/l" + std::to_string(i + 1) + ".qcow2";
        s += (i ? "," : "") + Node(me, "qcow2", i + 1 < files ? next : "");
    }
    return s + "]";
}

TEST(VmChain, RefusesEveryReferenceOutsideWhatTheUserNamed) {
    const std::string dataFile = "{\"compat\": \"1.1\", \"data-file\": \"/home/secret.img\", \"data-file-raw\": false}";
    const std::string nbd = "json:{\\\"driver\\\":\\\"raw\\\",\\\"file\\\":{\\\"driver\\\":\\\"nbd\\\"}}";
    struct Case {
        const char* what;
        std::string json;
        bool allow;
        std::string refusal;  // "" when accepted
    } cases[] = {
        {"an external data file", Chain({Node("/vm/top.qcow2", "qcow2", "", dataFile)}), true,
         "it names an external data file, which this tool does not open: /home/secret.img"},
        {"a json: backing name", Chain({Node("/vm/top.qcow2", "qcow2", nbd)}), true,
         "its backing file is named by a protocol or json: name, which this tool does not open: "
         "json:{\"driver\":\"raw\",\"file\":{\"driver\":\"nbd\"}}"},
        {"an nbd: backing name", Chain({Node("/vm/top.qcow2", "qcow2", "nbd:127.0.0.1:10809")}), true,
         "its backing file is named by a protocol or json: name, which this tool does not open: nbd:127.0.0.1:10809"},
        {"a device as backing", Chain({Node("/vm/top.qcow2", "qcow2", "/dev/loop0")}), true,
         "its backing file is not a regular file: /dev/loop0"},
        {"a link to a device as backing", Chain({Node("/vm/top.qcow2", "qcow2", "/vm/dev.img")}), true,
         "its backing file is not a regular file: /vm/dev.img"},
        {"a missing backing file", Chain({Node("/vm/top.qcow2", "qcow2", "/vm/gone.qcow2")}), true,
         "its backing file is not a regular file: /vm/gone.qcow2"},
        {"a backing file elsewhere", Chain({Node("/vm/top.qcow2", "qcow2", "/other/base.qcow2")}), false,
         "its backing file lies outside its directory (--allow-backing reads it): /other/base.qcow2"},
        {"a link out of the directory", Chain({Node("/vm/top.qcow2", "qcow2", "/vm/link.img")}), false,
         "its backing file lies outside its directory (--allow-backing reads it): /vm/link.img"},
        {"a backing file elsewhere, allowed",
         Chain({Node("/vm/top.qcow2", "qcow2", "/other/base.qcow2"), Node("/other/base.qcow2", "qcow2")}), true, ""},
        {"a loop onto itself", Chain({Node("/vm/top.qcow2", "qcow2", "/vm/top.qcow2")}), true,
         "its backing chain loops: /vm/top.qcow2"},
        {"a loop of two",
         Chain({Node("/vm/top.qcow2", "qcow2", "/vm/base.qcow2"), Node("/vm/base.qcow2", "qcow2", "/vm/top.qcow2")}),
         true, "its backing chain loops: /vm/top.qcow2"},
        {"a chain of 16 files", Deep(16), true, ""},
        {"a chain of 17 files", Deep(17), true, "its backing chain is deeper than 16 files: /vm/l16.qcow2"},
        {"a backing file of an unknown format",
         Chain({Node("/vm/top.qcow2", "qcow2", "/vm/base.qcow2"), Node("/vm/base.qcow2", "nbd")}), true,
         "its backing file has a format this tool does not open (nbd): /vm/base.qcow2"},
        {"a described backing file other than the named one",
         Chain({Node("/vm/top.qcow2", "qcow2", "/vm/base.qcow2"), Node("/other/base.qcow2", "qcow2")}), true,
         "qemu-img describes a backing file other than the one named: /other/base.qcow2"},
        {"a good overlay in a subdirectory",
         Chain({Node("/vm/top.qcow2", "qcow2", "/vm/sub/mid.qcow2"),
                Node("/vm/sub/mid.qcow2", "qcow2", "/vm/base.qcow2"), Node("/vm/base.qcow2", "raw")}),
         false, ""},
        {"a VMDK flat extent beside it", Chain({Node("/vm/d.vmdk", "vmdk", "", Extents({"/vm/d-flat.vmdk"}))}), false,
         ""},
        {"a VMDK extent below it", Chain({Node("/vm/d.vmdk", "vmdk", "", Extents({"/vm/sub/d-s001.vmdk"}))}), false,
         ""},
        {"a VMDK extent by an absolute path",
         Chain({Node("/vm/d.vmdk", "vmdk", "", Extents({"/vm/d-flat.vmdk", "/home/secret.img"}))}), false,
         "a VMDK extent is not a regular file in the descriptor's directory: /home/secret.img"},
        {"a VMDK extent through ..", Chain({Node("/vm/d.vmdk", "vmdk", "", Extents({"/vm/../home/secret.img"}))}),
         false, "a VMDK extent is not a regular file in the descriptor's directory: /vm/../home/secret.img"},
        {"a VMDK extent through a link", Chain({Node("/vm/d.vmdk", "vmdk", "", Extents({"/vm/link.img"}))}), false,
         "a VMDK extent is not a regular file in the descriptor's directory: /vm/link.img"},
        {"a VMDK extent that is a device", Chain({Node("/vm/d.vmdk", "vmdk", "", Extents({"/vm/dev.img"}))}), false,
         "a VMDK extent is not a regular file in the descriptor's directory: /vm/dev.img"},
        {"a VMDK descriptor as its own extent",
         Chain({Node("/vm/d.vmdk", "vmdk", "", Extents({"/vm/d-flat.vmdk", "/vm/d.vmdk"}))}), false,
         "it names itself as a VMDK extent: /vm/d.vmdk"},
        {"a sparse VMDK, its own one extent",
         Chain({Node("/vm/s.vmdk", "vmdk", "", Extents({"/vm/s.vmdk"}, "monolithicSparse", ""))}), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VM_CHAIN got = vm_check_chain(c.json, c.allow, Lookup);
        EXPECT_EQ(got.refusal, c.refusal);
        EXPECT_EQ(got.next, "");
    }
}

TEST(VmChain, AcceptedChainIsTheOneHandedOn) {
    // A top alone whose backing file is not described yet: the next to look at.
    VM_CHAIN part = vm_check_chain(
        "{\"filename\": \"/vm/top.qcow2\", \"format\": \"qcow2\", \"backing-filename\": \"base.qcow2\", "
        "\"full-backing-filename\": \"/vm/base.qcow2\", \"backing-filename-format\": \"qcow2\"}",
        false, Lookup);
    EXPECT_EQ(part.refusal, "");
    EXPECT_EQ(part.next, "/vm/base.qcow2");
    EXPECT_EQ(part.nextFormat, "qcow2");
    ASSERT_EQ(part.layers.size(), 1u);

    VM_CHAIN all = vm_check_chain(
        Chain({Node("/vm/top.qcow2", "qcow2", "/vm/link.img"), Node("/home/secret.img", "raw")}), true, Lookup);
    EXPECT_EQ(all.refusal, "");
    ASSERT_EQ(all.layers.size(), 2u);
    EXPECT_EQ(all.layers[1].file, "/home/secret.img") << "the real path, not the name to resolve again";
    EXPECT_EQ(all.layers[1].format, "raw");

    // Written in place or not.
    EXPECT_EQ(vm_check_chain(Chain({Node("/vm/s.vmdk", "vmdk", "", Extents({"/vm/s.vmdk"}, "streamOptimized", ""))}),
                             false, Lookup)
                  .noRewrite,
              "QEMU cannot rewrite a streamOptimized VMDK in place");
    EXPECT_EQ(vm_check_chain(Chain({Node("/vm/top.qcow2", "qcow2")}), false, Lookup).noRewrite, "");
    EXPECT_NE(vm_check_chain("[{\"filename\": 3}]", false, Lookup).refusal, "");
    EXPECT_NE(vm_check_chain("not json", false, Lookup).refusal, "");
}

TEST(VmChain, DescriptorExtentLinesAreCheckedBeforeQemuOpensThem) {
    struct Case {
        const char* line;
        std::string refusal;
    } cases[] = {
        {"RW 8192 FLAT \"d-flat.vmdk\" 0", ""},
        {"RDONLY 8192 SPARSE \"sub/d-s001.vmdk\"", ""},
        {"RW 8192 ZERO", ""},
        {"RW 2048 FLAT \"/home/secret.img\" 0",
         "a VMDK extent is not a regular file in the descriptor's directory: /home/secret.img"},
        {"RW 2048 FLAT \"../home/secret.img\" 0",
         "a VMDK extent is not a regular file in the descriptor's directory: ../home/secret.img"},
        {"RW 2048 FLAT \"link.img\" 0", "a VMDK extent is not a regular file in the descriptor's directory: link.img"},
        {"RW 2048 FLAT \"dev.img\" 0", "a VMDK extent is not a regular file in the descriptor's directory: dev.img"},
        {"  RW 8192 FLAT \"d.vmdk\" 0", "it names itself as a VMDK extent: d.vmdk"},
        {"NOACCESS 10 FLAT \"\" 0", "a VMDK extent is not a regular file in the descriptor's directory: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicFlat\"\n\n" + std::string(c.line) +
                           "\n\nddb.adapterType = \"ide\"\n";
        EXPECT_EQ(vm_check_descriptor(text, "/vm/d.vmdk", Lookup), c.refusal);
    }
}

TEST(VmChain, ProtocolNames) {
    for (const char* p : {"nbd:127.0.0.1:10809", "json:{}", "file:/vm/x", "http://h/x", "a:b/c"})
        EXPECT_TRUE(vm_is_protocol(p)) << p;
    for (const char* f : {"/vm/x:y", "base.qcow2", "./a:b", "sub/a:b", ""}) EXPECT_FALSE(vm_is_protocol(f)) << f;
}

}  // namespace
