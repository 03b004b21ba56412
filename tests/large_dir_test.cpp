// A directory of very many entries changed under an open search: each
// change must cost a lookup, not a copy of the directory.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/test/fake.h"

namespace {

// Bytes asked of the heap while counting is on.
bool g_counting = false;
size_t g_allocated = 0;

}  // namespace

// Replaced for the whole test program, counting only while asked to. The
// compiler takes the malloc-backed pair for a mismatch it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    if (g_counting) g_allocated += size;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
// The library's own nothrow forms would not pair with the delete above.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (g_counting) g_allocated += size;
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

std::string Name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "F%06d.EXE", i % 1000000);
    return buf;
}

TEST(LargeDirectory, ChangesUnderAnOpenSearchCostNoCopyOfTheListing) {
    constexpr int kEntries = 100000;
    constexpr int kChanges = 1000;
    dos_use_fake();
    for (int i = 0; i < kEntries; ++i) fake_write("/BIG/" + Name(i), {1});
    std::set<std::string> deleted, renamedFrom, renamedTo;
    std::set<std::string> met;
    FIND_DATA ff;
    ASSERT_EQ(dos_findfirst("\\BIG\\*.*", &ff, 0x27), 0);
    // Only what the drive asks of the heap is counted, not the test's own books.
    auto counted = [](auto&& call) {
        g_counting = true;
        auto r = call();
        g_counting = false;
        return r;
    };
    int changes = 0, steps = 0, rc = 0;
    for (; rc == 0; rc = counted([&] { return dos_findnext(&ff); }), ++steps) {
        EXPECT_TRUE(met.insert(ff.name).second) << ff.name << " met twice";
        if (steps % 50 != 0 || changes >= kChanges || std::string(ff.name).find(".EXE") == std::string::npos) continue;
        // Ahead of the search: one entry deleted, the next one renamed.
        int ahead = std::atoi(ff.name + 1) + 7;
        if (ahead + 1 >= kEntries) continue;
        std::string del = "\\BIG\\" + Name(ahead), ren = "\\BIG\\" + Name(ahead + 1);
        std::string to = "\\BIG\\" + Name(ahead + 1).substr(0, 7) + ".VXE";
        EXPECT_EQ(counted([&] { return dos_unlink(del.c_str()); }), 0);
        EXPECT_EQ(counted([&] { return dos_rename(ren.c_str(), to.c_str()); }), 0);
        deleted.insert(Name(ahead));
        renamedFrom.insert(Name(ahead + 1));
        renamedTo.insert(Name(ahead + 1).substr(0, 7) + ".VXE");
        changes += 2;
    }
    size_t allocated = g_allocated;
    ASSERT_EQ(rc, 1);
    ASSERT_EQ(changes, kChanges);
    EXPECT_EQ(met.size(), static_cast<size_t>(kEntries - kChanges / 2));
    for (auto& n : deleted) EXPECT_EQ(met.count(n), 0u) << n;
    for (auto& n : renamedFrom) EXPECT_EQ(met.count(n), 0u) << n;
    for (auto& n : renamedTo) EXPECT_EQ(met.count(n), 1u) << n;
    // A copy of the listing per change would be some 7 MB each; a lookup
    // and the new name's index records are a few hundred bytes.
    EXPECT_LT(allocated, static_cast<size_t>(kChanges) * 1024) << allocated;
}

}  // namespace
