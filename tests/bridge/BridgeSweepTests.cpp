// Slots of processes that have ended are freed; slots of live ones never are. The owners here
// are real processes (the bridge peer) in this test's private /dev/shm, ended with SIGKILL as a
// crash ends a host.
#include "PeerProcess.h"
#include "bridge/Bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zqk::bridge;
using zqk::test::PeerProcess;

namespace
{
class SweepTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (isMapped());
        clearEverySlot();
    }

    void TearDown() override { clearEverySlot(); }

    // This process's own claims are released; the claims the tests plant, which a release no
    // longer touches, are cleared by hand.
    static void clearEverySlot()
    {
        for (uint32_t i = 0; i < kNumSlots; ++i)
        {
            releaseSlot (i);
            slotAt (i)->ownerToken.store (0);
            std::atomic_ref<uint32_t> (slotAt (i)->reserved).store (0);
        }
    }

    static int claimedCount()
    {
        int n = 0;
        for (uint32_t i = 0; i < kNumSlots; ++i)
            n += slotAt (i)->ownerToken.load() != 0 ? 1 : 0;
        return n;
    }

    // The kernel drops the locks of a killed process when its last thread has closed the object,
    // which can come a little after waitpid has reported it: sweeps until nothing is claimed any
    // more, for at most two seconds. Returns how many were freed.
    static int sweepAfterAnEnd()
    {
        int freed = 0;
        const auto start = std::chrono::steady_clock::now();
        while (claimedCount() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds (2))
        {
            freed += sweepDeadSlots();
            if (claimedCount() > 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return freed;
    }

    // A claim as an owner that is gone (or an older build) leaves it: a token and no lock.
    static uint32_t plantClaim (uint32_t slot, bool marked)
    {
        const uint32_t token = makeOwnerToken (4242, slot + 1);
        slotAt (slot)->ownerToken.store (token);
        std::atomic_ref<uint32_t> (slotAt (slot)->reserved).store (marked ? lockedClaimMark (token) : 0u);
        return token;
    }
};

// "ready 0:123 1:456 ..." -> slot -> token
std::map<uint32_t, uint32_t> readySlots (const std::string& line)
{
    std::map<uint32_t, uint32_t> slots;
    std::istringstream in (line);
    std::string word;
    in >> word;
    if (word != "ready")
        return slots;
    unsigned slot = 0, token = 0;
    char colon = 0;
    while (in >> slot >> colon >> token)
        slots[slot] = token;
    return slots;
}

// "<side> <pid> <slot>:<token> <slot>:<token> freed <n>"
struct ForkedSide
{
    int pid = -1;
    int slots[2] = {-1, -1};
    unsigned tokens[2] = {};
    int freed = -1;
};

bool parseSide (const std::string& line, const char* side, ForkedSide& out)
{
    const auto format = std::string (side) + " %d %d:%u %d:%u freed %d";
    return std::sscanf (line.c_str(), format.c_str(), &out.pid, &out.slots[0], &out.tokens[0], &out.slots[1],
                        &out.tokens[1], &out.freed) == 6;
}

long long wallNs (int fromNowMs)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::system_clock::now().time_since_epoch() +
                                                                 std::chrono::milliseconds (fromNowMs))
        .count();
}
} // namespace

TEST_F (SweepTest, SlotsOfAKilledProcessAreFreedAtTheNextSweepAndCanBeClaimedAgain)
{
    struct Case
    {
        int general;
        bool global;
    };
    // A small session, a 12-track one (12 Duvas and a Sum), 14 instances, and every general slot.
    for (auto c : {Case{2, false}, Case{13, true}, Case{14, true}, Case{15, true}})
    {
        SCOPED_TRACE ("general slots " + std::to_string (c.general));
        PeerProcess host (BRIDGE_PEER_PATH, {"own", std::to_string (c.general), c.global ? "1" : "0", "playing"});
        ASSERT_TRUE (host.started());
        const auto slots = readySlots (host.readLine());
        ASSERT_EQ ((int)slots.size(), c.general + (c.global ? 1 : 0));

        // While it runs, nothing is freed.
        EXPECT_EQ (sweepDeadSlots(), 0);
        EXPECT_EQ (claimedCount(), (int)slots.size());

        host.kill (SIGKILL);
        EXPECT_EQ (sweepAfterAnEnd(), (int)slots.size());
        EXPECT_EQ (claimedCount(), 0);
        EXPECT_EQ (sweepDeadSlots(), 0);

        for (int i = 0; i < kNumGeneralSlots; ++i)
            EXPECT_EQ (claimAnySlot (kNumGeneralSlots), i);
        EXPECT_TRUE (claimSlot (kGlobalSlot));
        for (uint32_t i = 0; i < kNumSlots; ++i)
            releaseSlot (i);
    }
}

TEST_F (SweepTest, ALiveProcessKeepsEverySlotThroughManySweepsWhateverItsHostDoes)
{
    for (const char* activity : {"playing", "stopped", "idle"})
    {
        SCOPED_TRACE (activity);
        PeerProcess host (BRIDGE_PEER_PATH, {"own", "5", "1", activity});
        ASSERT_TRUE (host.started());
        const auto slots = readySlots (host.readLine());
        ASSERT_EQ (slots.size(), 6u);

        // Far beyond the bound for slots without a lock, on the sweeps' clock.
        int freed = 0;
        for (int k = 0; k < 200; ++k)
        {
            freed += sweepDeadSlots ((int64_t)k * 1000);
            if (k % 20 == 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
        EXPECT_EQ (freed, 0);
        for (const auto& [slot, token] : slots)
            EXPECT_EQ (slotAt (slot)->ownerToken.load(), token) << "slot " << slot;

        host.kill (SIGKILL);
        EXPECT_EQ (sweepAfterAnEnd(), 6);
    }
}

TEST_F (SweepTest, ThisProcessesOwnSlotsSurviveItsOwnSweeps)
{
    // The locks of one open file description never conflict with each other: a sweep that asked
    // through this process's own descriptor would take its own slots for dead.
    ASSERT_EQ (claimAnySlot (kNumGeneralSlots), 0);
    ASSERT_EQ (claimAnySlot (kNumGeneralSlots), 1);
    ASSERT_TRUE (claimSlot (kGlobalSlot));
    const auto token = slotAt (1)->ownerToken.load();
    for (int k = 0; k < 50; ++k)
        EXPECT_EQ (sweepDeadSlots ((int64_t)k * 1000), 0);
    EXPECT_EQ (slotAt (1)->ownerToken.load(), token);
    EXPECT_EQ (claimedCount(), 3);

    // ... and are held for anyone else who asks: another process's sweeps keep them too.
    const int probe = ::open ((std::string ("/dev/shm") + kObjectName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE (probe, 0);
    for (int byte : {0, 1, 2, 15})
    {
        flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = byte;
        lock.l_len = 1;
        ASSERT_EQ (::fcntl (probe, F_OFD_GETLK, &lock), 0);
        EXPECT_EQ (lock.l_type == F_UNLCK, byte == 2) << "byte " << byte;
    }
    ::close (probe);

    PeerProcess other (BRIDGE_PEER_PATH, {"sweep", "50"});
    ASSERT_TRUE (other.started());
    EXPECT_EQ (other.readLine(), "freed 0");
    EXPECT_EQ (slotAt (1)->ownerToken.load(), token);
    EXPECT_EQ (claimedCount(), 3);
}

TEST_F (SweepTest, TheInstancesTendingSweepOncePerIntervalForTheWholeProcess)
{
    // Every instance of a host tends the bridge about once a second; a process of thirty
    // instances still sweeps once per interval, whichever instance asks first.
    plantClaim (4, true);
    const int first = sweepDeadSlotsWhenDue();
    plantClaim (6, true);
    int soon = 0;
    for (int instance = 0; instance < 30; ++instance)
        soon += sweepDeadSlotsWhenDue();
    EXPECT_EQ (first + soon, 1) << "sweeps due at once: " << first << ", then " << soon;
    EXPECT_NE (slotAt (6)->ownerToken.load(), 0u);

    std::this_thread::sleep_for (std::chrono::milliseconds (kTendingSweepIntervalMs + 50));
    EXPECT_EQ (sweepDeadSlotsWhenDue(), 1);
    EXPECT_EQ (slotAt (6)->ownerToken.load(), 0u);
}

TEST_F (SweepTest, AClaimWithoutALockIsFreedOnlyAfterStayingStillForTheBound)
{
    // A marked claim without its lock was made by this build's code in a process that is gone.
    plantClaim (3, true);
    EXPECT_EQ (sweepDeadSlots (0), 1);
    EXPECT_EQ (slotAt (3)->ownerToken.load(), 0u);

    // An unmarked one may be a running older build: any change restarts the bound.
    struct Change
    {
        const char* what;
        void (*apply) (BridgeSlot&);
    };
    const Change changes[] = {
        {"head", [] (BridgeSlot& s) { s.writeHead.fetch_add (48); }},
        {"record", [] (BridgeSlot& s) { std::atomic_ref<float> (s.meta[7]).fetch_add (1.0f); }},
        {"bus", [] (BridgeSlot& s) { s.busId.fetch_add (1); }},
        {"token", [] (BridgeSlot& s) { s.ownerToken.fetch_xor (0x100); }},
    };
    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.what);
        const int64_t t0 = 1'000'000;
        plantClaim (5, false);
        EXPECT_EQ (sweepDeadSlots (t0), 0);
        EXPECT_EQ (sweepDeadSlots (t0 + kStillSlotBoundMs - 1), 0);
        change.apply (*slotAt (5));
        EXPECT_EQ (sweepDeadSlots (t0 + kStillSlotBoundMs + 500), 0);
        EXPECT_EQ (sweepDeadSlots (t0 + 2 * kStillSlotBoundMs + 499), 0);
        EXPECT_NE (slotAt (5)->ownerToken.load(), 0u);
        EXPECT_EQ (sweepDeadSlots (t0 + 2 * kStillSlotBoundMs + 500), 1);
        EXPECT_EQ (slotAt (5)->ownerToken.load(), 0u);
    }
}

TEST_F (SweepTest, AnOlderBuildsLiveSlotIsKeptWhileItsHeadMovesAndFreedOnceItStaysStill)
{
    PeerProcess older (BRIDGE_PEER_PATH, {"own-without-lock", "4", "moving"});
    ASSERT_TRUE (older.started());
    ASSERT_EQ (older.readLine(), "ready");
    const auto token = slotAt (4)->ownerToken.load();
    ASSERT_NE (token, 0u);

    // Sweeps every 50 ms for longer than the bound, while its head moves every millisecond.
    constexpr auto period = std::chrono::milliseconds (50);
    int freed = 0;
    const auto moving = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - moving < std::chrono::milliseconds (kStillSlotBoundMs + 500))
    {
        freed += sweepDeadSlots();
        std::this_thread::sleep_for (period);
    }
    EXPECT_EQ (freed, 0);
    EXPECT_EQ (slotAt (4)->ownerToken.load(), token);

    // Ended, its slot stays still and is freed once the bound has passed (exactly when is the
    // previous test's matter, on a clock of its own).
    older.kill (SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    while (sweepDeadSlots() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds (5))
        std::this_thread::sleep_for (period);
    EXPECT_EQ (slotAt (4)->ownerToken.load(), 0u);
}

TEST_F (SweepTest, TwoProcessesSweepingAndClaimingNeverOwnOneSlotTwice)
{
    for (int run = 0; run < 20; ++run)
    {
        SCOPED_TRACE ("run " + std::to_string (run));
        for (uint32_t i = 0; i < kNumSlots; ++i)
            releaseSlot (i);

        const auto start = std::to_string (wallNs (150));
        PeerProcess a (BRIDGE_PEER_PATH, {"sweep-race", "4", "200", start});
        PeerProcess b (BRIDGE_PEER_PATH, {"sweep-race", "4", "200", start});
        ASSERT_TRUE (a.started() && b.started());

        std::map<int, uint32_t> owners;
        int freedByBoth = 0;
        for (auto* peer : {&a, &b})
        {
            int lost = -1, claims = 0, freed = 0;
            const auto summary = peer->readLine();
            ASSERT_EQ (std::sscanf (summary.c_str(), "lost %d claims %d freed %d", &lost, &claims, &freed), 3)
                << summary;
            EXPECT_EQ (lost, 0) << "a live owner's slot was taken";
            EXPECT_GT (claims, 0);
            freedByBoth += freed;
            for (auto line = peer->readLine(); line != "end"; line = peer->readLine())
            {
                ASSERT_FALSE (line.empty());
                int slot = -1;
                unsigned token = 0;
                ASSERT_EQ (std::sscanf (line.c_str(), "%d %u", &slot, &token), 2) << line;
                EXPECT_TRUE (owners.emplace (slot, token).second) << "slot " << slot << " owned twice";
            }
        }
        EXPECT_GT (freedByBoth, 0) << "the sweeps never met a planted claim";
        // Both still run: what each kept is still its own.
        for (const auto& [slot, token] : owners)
            EXPECT_EQ (slotAt ((uint32_t)slot)->ownerToken.load(), token) << "slot " << slot;

        // Once they are gone, whatever they kept and every planted claim is free again.
        a.kill (SIGKILL);
        b.kill (SIGKILL);
        sweepAfterAnEnd();
        for (uint32_t i = 0; i < kNumSlots; ++i)
            EXPECT_EQ (slotAt (i)->ownerToken.load(), 0u)
                << "slot " << i << " mark " << std::atomic_ref<uint32_t> (slotAt (i)->reserved).load();
    }
}

// A host that forks without exec, and whose child claims too: locks of one open file description
// never conflict, so a child still using its parent's would let each side's sweep take the other's
// live slot, hand it out a second time and unlock its owner. Sweeps on both sides free nothing, every
// claim gets a slot of its own, and the child's copy of the parent's instance, destroyed there,
// releases nothing of the parent's.
TEST_F (SweepTest, AForkedChildAndItsParentNeverTakeEachOthersSlots)
{
    for (const char* childReleasesParentsSlot : {"0", "1"})
    {
        SCOPED_TRACE (std::string ("child releases the parent's slot first: ") + childReleasesParentsSlot);
        PeerProcess host (BRIDGE_PEER_PATH, {"fork-claim", childReleasesParentsSlot});
        ASSERT_TRUE (host.started());
        ForkedSide parent, child;
        const auto parentLine = host.readLine();
        ASSERT_TRUE (parseSide (parentLine, "parent", parent)) << parentLine;
        const auto childLine = host.readLine();
        ASSERT_TRUE (parseSide (childLine, "child", child)) << childLine;

        EXPECT_EQ (parent.freed, 0);
        EXPECT_EQ (child.freed, 0);
        std::set<int> distinct;
        for (const auto* side : {&parent, &child})
            for (int k = 0; k < 2; ++k)
            {
                ASSERT_GE (side->slots[k], 0);
                distinct.insert (side->slots[k]);
                EXPECT_EQ (slotAt ((uint32_t)side->slots[k])->ownerToken.load(), side->tokens[k])
                    << "slot " << side->slots[k] << " no longer holds its owner's token";
            }
        EXPECT_EQ (distinct.size(), 4u) << parentLine << " / " << childLine;

        // And the sweeps of a third process keep them all while both live, and free them all after.
        EXPECT_EQ (sweepDeadSlots(), 0);
        EXPECT_EQ (claimedCount(), 4);
        ::kill (child.pid, SIGKILL);
        host.kill (SIGKILL);
        EXPECT_EQ (sweepAfterAnEnd(), 4);
    }
}

// The child does not keep its parent's open file description alive either: a host that claims,
// forks a helper that lives on (a crash reporter, a worker) and then dies has its slots freed by the
// next sweeps while the helper still runs.
TEST_F (SweepTest, SlotsOfAHostThatForkedAHelperAreFreedWhenTheHostDiesWhileTheHelperLives)
{
    PeerProcess host (BRIDGE_PEER_PATH, {"fork-helper", "3"});
    ASSERT_TRUE (host.started());
    const auto line = host.readLine();
    int helper = -1, used = 0;
    ASSERT_EQ (std::sscanf (line.c_str(), "ready %d%n", &helper, &used), 1) << line;
    const auto slots = readySlots ("ready" + line.substr ((size_t)used));
    ASSERT_EQ (slots.size(), 4u) << line;

    EXPECT_EQ (sweepDeadSlots(), 0);
    host.kill (SIGKILL);
    ASSERT_EQ (::kill (helper, 0), 0) << "the helper should still run";
    EXPECT_EQ (sweepAfterAnEnd(), 4);
    EXPECT_EQ (claimedCount(), 0);
    EXPECT_EQ (::kill (helper, 0), 0) << "the helper should still run";
    ::kill (helper, SIGKILL);
}

// A host may unload the plug-in and fork afterwards: what the bridge left to run at a fork must
// have gone with it. The module is a plug-in's copy of the bridge.
TEST (BridgeModule, AHostThatUnloadsThePlugInAndForksAfterwardsDoesNotCrash)
{
    void* module = ::dlopen (BRIDGE_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << ::dlerror();
    using Claim = int (*)();
    const auto claimAndRelease = reinterpret_cast<Claim> (::dlsym (module, "zqkModuleClaimAndRelease"));
    ASSERT_NE (claimAndRelease, nullptr);
    ASSERT_GE (claimAndRelease(), 0);
    ASSERT_EQ (::dlclose (module), 0);
    ASSERT_EQ (::dlopen (BRIDGE_TEST_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded";

    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
        ::_exit (7);
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 7)
        << "the child ended with signal " << (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
}

namespace
{
int openDescriptors()
{
    int count = 0;
    if (auto* folder = ::opendir ("/proc/self/fd"))
    {
        while (::readdir (folder) != nullptr)
            ++count;
        ::closedir (folder);
    }
    return count;
}

int bridgeMappings()
{
    std::ifstream maps ("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline (maps, line);)
        count += line.find ("ZenquarkBridge") != std::string::npos ? 1 : 0;
    return count;
}
} // namespace

// A host that rescans or reloads its plug-ins loads, instantiates, destroys and unloads the module
// again and again: a module really unloaded with no slot held takes its mapping and descriptor
// with it, so nothing piles up.
TEST (BridgeModule, LoadingAndUnloadingThePlugInAgainAndAgainLeavesNoDescriptorOrMappingBehind)
{
    using Claim = int (*)();
    const auto cycle = []
    {
        void* module = ::dlopen (BRIDGE_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return false;
        const auto claimAndRelease = reinterpret_cast<Claim> (::dlsym (module, "zqkModuleClaimAndRelease"));
        const bool claimed = claimAndRelease != nullptr && claimAndRelease() >= 0;
        return ::dlclose (module) == 0 && claimed && ::dlopen (BRIDGE_TEST_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr;
    };

    ASSERT_TRUE (cycle());
    const int descriptors = openDescriptors(), mappings = bridgeMappings();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE (cycle()) << "cycle " << i;
    EXPECT_EQ (openDescriptors(), descriptors);
    EXPECT_EQ (bridgeMappings(), mappings);
}
