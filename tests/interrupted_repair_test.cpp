// A repair killed after any of its writes, then (on an image) fsck.fat -a
// as the README says, then /REPAIR again: every program must end up as the
// exact repair. Nothing in between may pass for clean.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::TempDir;

namespace {

// Two hosts whose decryptors stand at the ends of the repair's range.
std::vector<zwtest::HostCase> TwoHosts() {
    std::vector<zwtest::HostCase> hosts{zwtest::VariedHost(0), zwtest::VariedHost(1)};
    hosts[0].name = "A.EXE";
    hosts[1].name = "B.EXE";
    return hosts;
}

// "" when every host is the exact repair; else what is wrong. Hosts whose
// last section ends at the end of the file leave no state that the next
// repair can only quarantine, so anything else is a fault here (a state
// merely still found would do for the user, not for these hosts).
template <class Read>
std::string Unfinished(const std::vector<zwtest::HostCase>& hosts, Read read) {
    std::string problems;
    for (const auto& h : hosts) {
        Bytes b;
        if (!read(h.name, &b))
            problems += h.name + ": gone (or renamed)\n";
        else if (b != h.repaired)
            problems += h.name + ": not the exact repair (" + std::to_string(b.size()) + " bytes)\n";
    }
    return problems;
}

// Kills a repair of the volume in fresh after write 1, 2, ... until it ends
// by itself; each time fsck.fat -a and a second repair must leave every host
// exactly repaired. The number of writes the whole run made.
int KillAfterEachWrite(const std::string& fresh, const std::vector<zwtest::HostCase>& hosts, const TempDir& t) {
    int k = 1;
    for (; k < 200; ++k) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        std::string img = t / "run.img";
        fatimg::Sh("cp " + fatimg::Q(fresh) + " " + fatimg::Q(img));
        auto r = zwtest::Run({"/usr/bin/env", "ZW_IMAGE_KILL_AFTER=" + std::to_string(k), zwtest::TestBinary(), "-i",
                              img, "C:\\", "/REPAIR"});
        bool killed = r.status == 128 + 9;
        if (killed) {
            fatimg::Sh("fsck.fat -a " + fatimg::Q(img) + " >/dev/null 2>&1");
            auto again = zwtest::Run({zwtest::Binary(), "-i", img, "C:\\", "/REPAIR"});
            EXPECT_EQ(again.err, "") << again.out;
        }
        fatimg::Vol v{img, 0};
        auto read = [&](const std::string& n, Bytes* b) { return fatimg::Get(v, "::/" + n, b); };
        EXPECT_EQ(Unfinished(hosts, read), "");
        if (!killed) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            break;
        }
    }
    EXPECT_LT(k, 200);
    return k;
}

TEST(InterruptedRepair, AKilledImageRepairIsFinishedByTheNext) {
    std::vector<zwtest::HostCase> hosts = TwoHosts();
    for (int bits : {16, 32}) {
        SCOPED_TRACE("FAT" + std::to_string(bits));
        TempDir t;
        std::string fresh = t / "fresh.img";
        ASSERT_TRUE(fatimg::MakeVolume(fresh, bits, bits == 32 ? 65536 : 16384));
        fatimg::Vol fv{fresh, 0};
        for (const auto& h : hosts) ASSERT_TRUE(fatimg::Put(fv, "::/" + h.name, h.infected));
        EXPECT_GT(KillAfterEachWrite(fresh, hosts, t), 4) << "the repair made writes";
    }
}

// A host whose clusters are not next to each other where the patch lies:
// the patch goes out in two writes, and a kill between them leaves its
// first bytes over the rest of the decryptor (split before the steps, and
// after them).
TEST(InterruptedRepair, APatchSplitAcrossClustersIsFinished) {
    for (uint32_t split : {20u, 30u}) {
        SCOPED_TRACE("split after " + std::to_string(split) + " bytes of the patch");
        const uint32_t length = static_cast<uint32_t>(zwtest::InfectedHost(zwtest::Decryptor{}).size());
        zwtest::Decryptor d;
        d.start = (512 * 4 - split - (length - 9800) % 512) % 512;  // the patch across a 512-byte boundary
        zwtest::HostCase h;
        h.name = "H.EXE";
        h.infected = zwtest::InfectedHost(d);
        h.repaired = zwtest::RepairedHost(h.infected, zwtest::InfectedImage(), d);
        const uint32_t boundary = length - 9800 + d.start + split;
        ASSERT_EQ(boundary % 512, 0u);
        TempDir t;
        std::string fresh = t / "fresh.img";
        ASSERT_TRUE(fatimg::MakeVolume(fresh, 16, 16384, "", "-s 1"));
        fatimg::Vol fv{fresh, 0};
        // The host takes the clusters a deleted file freed, up to the
        // boundary, then goes on past one that stays taken.
        ASSERT_TRUE(fatimg::Put(fv, "::/A", Bytes(boundary, 0)));
        ASSERT_TRUE(fatimg::Put(fv, "::/GAP", Bytes(512, 0)));
        ASSERT_EQ(fatimg::Sh("mdel -i " + fatimg::Q(fv.Where()) + " ::/A"), 0);
        ASSERT_TRUE(fatimg::Put(fv, "::/H.EXE", h.infected));
        KillAfterEachWrite(fresh, {h}, t);
    }
}

TEST(InterruptedRepair, AKilledHostRepairIsFinishedByTheNext) {
    std::vector<zwtest::HostCase> hosts = TwoHosts();
    int k = 1;
    for (; k < 100; ++k) {
        SCOPED_TRACE("killed after change " + std::to_string(k));
        TempDir t;
        for (const auto& h : hosts) zwtest::WriteFile(t / ("T/" + h.name), h.infected);
        auto r = zwtest::Run(
            {"/usr/bin/env", "ZW_CHANGE_KILL_AFTER=" + std::to_string(k), zwtest::TestBinary(), "T", "/REPAIR"}, false,
            t.path);
        bool killed = r.status == 128 + 9;
        if (killed) {
            auto again = zwtest::Run({zwtest::Binary(), "T", "/REPAIR"}, false, t.path);
            EXPECT_EQ(again.err, "") << again.out;
        }
        auto read = [&](const std::string& n, Bytes* b) { return zwtest::ReadFile(t / ("T/" + n), b); };
        EXPECT_EQ(Unfinished(hosts, read), "");
        if (!killed) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            break;
        }
    }
    EXPECT_GT(k, 2) << "the repair made changes";
    EXPECT_LT(k, 100);
}

}  // namespace
