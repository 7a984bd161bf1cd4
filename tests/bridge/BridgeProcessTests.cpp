#include "PeerProcess.h"
#include "bridge/Bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zqk::bridge;

namespace
{
int runPeer (const std::string& args, std::string* output = nullptr, const std::string& environment = "")
{
    const std::string cmd = environment + " '" + BRIDGE_PEER_PATH + "' " + args;
    FILE* pipe = ::popen (cmd.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char line[256];
    while (std::fgets (line, sizeof (line), pipe) != nullptr)
        if (output != nullptr)
            *output += line;
    const int status = ::pclose (pipe);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

// After peers have ended, their claims are dead ones: the sweeps free them, once the kernel has
// dropped the ended processes' locks (which can come a moment after they are reported ended).
bool freeEverySlot()
{
    for (uint32_t i = 0; i < kNumSlots; ++i)
        releaseSlot (i);
    const auto anyClaimed = []
    {
        for (uint32_t i = 0; i < kNumSlots; ++i)
            if (slotAt (i)->ownerToken.load() != 0)
                return true;
        return false;
    };
    const auto start = std::chrono::steady_clock::now();
    while (anyClaimed() && std::chrono::steady_clock::now() - start < std::chrono::seconds (5))
    {
        sweepDeadSlots();
        if (anyClaimed())
            ::usleep (5000);
    }
    return !anyClaimed();
}

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

TEST (BridgeProcesses, SecondProcessSeesClaimsRecordsAndAudio)
{
    const int slot = claimAnySlot (15);
    ASSERT_GE (slot, 0);
    std::vector<float> left (64), right (64);
    for (int k = 0; k < 64; ++k)
    {
        left[(size_t) k] = (float) k * 0.25f;
        right[(size_t) k] = -(float) k * 0.25f;
    }
    writeAudio ((uint32_t) slot, 6, left.data(), right.data(), 64, 0, 48000.0);
    float meta[16];
    std::fill (std::begin (meta), std::end (meta), 0.25f);
    writeMeta ((uint32_t) slot, meta, 16);

    EXPECT_EQ (runPeer ("check " + std::to_string (slot) + " 6 0.25"), 0);

    // Once released, the other process no longer sees the slot.
    releaseSlot ((uint32_t) slot);
    EXPECT_EQ (runPeer ("check " + std::to_string (slot) + " 6 0.25"), 3);
}

TEST (BridgeProcesses, ClaimRaceGivesOneOwnerPerSlot)
{
    ASSERT_TRUE (isMapped());
    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE (round);
        ASSERT_TRUE (freeEverySlot());

        // Two processes of eight threads each race for the 15 general slots.
        const long long start = nowNs() + 150'000'000;
        const std::string args = "race 8 " + std::to_string (start);
        std::string outA, outB;
        FILE* a = ::popen ((std::string ("'") + BRIDGE_PEER_PATH + "' " + args).c_str(), "r");
        FILE* b = ::popen ((std::string ("'") + BRIDGE_PEER_PATH + "' " + args).c_str(), "r");
        ASSERT_NE (a, nullptr);
        ASSERT_NE (b, nullptr);
        char line[128];
        while (std::fgets (line, sizeof (line), a) != nullptr)
            outA += line;
        while (std::fgets (line, sizeof (line), b) != nullptr)
            outB += line;
        ASSERT_EQ (::pclose (a), 0);
        ASSERT_EQ (::pclose (b), 0);

        std::map<int, uint32_t> owners;
        int losers = 0, lines = 0;
        for (const auto* out : { &outA, &outB })
        {
            int slot = 0;
            unsigned token = 0;
            int used = 0;
            const char* p = out->c_str();
            while (std::sscanf (p, "%d %u\n%n", &slot, &token, &used) == 2)
            {
                p += used;
                ++lines;
                if (slot < 0)
                {
                    ++losers;
                    continue;
                }
                EXPECT_TRUE (owners.emplace (slot, token).second) << "slot " << slot << " won twice";
            }
        }
        EXPECT_EQ (lines, 16);
        EXPECT_EQ (losers, 1);
        ASSERT_EQ (owners.size(), 15u);
        for (const auto& [slot, token] : owners)
        {
            EXPECT_LT (slot, 15);
            EXPECT_NE (token, 0u);
            EXPECT_EQ (slotAt ((uint32_t) slot)->ownerToken.load(), token);
        }
    }
}

TEST (BridgeProcesses, ShortObjectMakesEveryOperationFailCleanly)
{
    // Someone left a 4,096-byte object that cannot be grown: mapping it
    // would fault on the first access past its end.
    EXPECT_EQ (runPeer ("short-object"), 0);
}

TEST (BridgeProcesses, ABridgeThatCouldNotBeOpenedIsOpenedByALaterAttempt)
{
    EXPECT_EQ (runPeer ("reopen"), 0);
}

// Another user's plug-ins created the shared object first. Opening it as root succeeds and finds
// the wrong owner; as anyone else it is refused; either way this user gets an object of its own.
TEST (BridgeProcesses, ObjectOfAnotherUserLeadsToAnObjectOfThisUsersOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the object to another user";

    const struct
    {
        const char* peer;
        int expected;
    } cases[] = {
        {"foreign-object", 0},  // mapped on its own object, the other user's one untouched
        {"foreign-objects", 0}, // the own name is someone else's too: no bridge, every operation fails cleanly
    };
    for (const auto& c : cases)
        EXPECT_EQ (runPeer (c.peer), c.expected) << c.peer;
}

TEST (BridgeProcesses, CreatedObjectIsPrivateToItsUser)
{
    ASSERT_TRUE (isMapped());
    struct stat info{};
    ASSERT_EQ (::stat ((std::string ("/dev/shm") + kObjectName).c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_EQ ((size_t) info.st_size, kObjectSize);
}

// Another user may create any name in /dev/shm first, this user's own fallback name included. A
// user with a private runtime folder keeps a bridge all the same, and all of this user's
// processes stay on one object even when the shared name goes away between their starts (a login
// manager removing the other user's objects): a later process finds this user's object and uses
// it before creating the shared name.
TEST (BridgeProcesses, AnotherUserHoldingTheNamesInDevShmNeitherTakesAwayNorSplitsThisUsersBridge)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the objects to another user";

    for (const char* scene : {"runtime-folder", "dev-shm"})
        EXPECT_EQ (runPeer (std::string ("another-user ") + scene), 0) << scene;
}

// Where this user's own object goes while another user holds the shared name: the runtime folder
// under /run/user only when it is this user's and nobody else may write to it, else /dev/shm, and
// never the folder the environment names; a file in the folder that is anything but a plain file
// of this user's that only this user may read, with one name, is never used.
TEST (BridgeProcesses, ThisUsersOwnObjectLivesInThePrivateRuntimeFolderOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the objects to another user";

    const char* cases[] = {
        "private",           // the file in the folder, created 0600 at full size; nothing in /dev/shm
        "writable-by-group", // the /dev/shm name, nothing written into the folder
        "foreign-folder",
        "folder-is-a-link",
        "variable-only", // no folder under /run/user; the environment's folder is not used
        "link",          // a planted link: no bridge, nothing created anywhere else
        "two-names",
        "readable-by-group",
        "foreign-file",
    };
    for (const char* c : cases)
        EXPECT_EQ (runPeer (std::string ("runtime-folder ") + c), 0) << c;
}

// Every process of one user finds the same object whatever its environment: a host started from
// the desktop (XDG_RUNTIME_DIR set) and one started through sudo -u, su, cron or ssh (unset, or
// naming another user's folder) meet on one object, whether another user holds the shared name,
// has left it, or nobody else is there. Root with the user's environment (sudo -E) leaves the
// user's folder alone.
TEST (BridgeProcesses, OneUsersHostsMeetOnOneObjectWhateverTheirEnvironment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run hosts as other users";

    const std::string users = "/run/user/60001", other = "/run/user/60002";
    const struct
    {
        const char* row;
        std::string firstVariable, secondVariable;
    } rows[] = {
        {"other-holds", users, "-"},
        {"other-holds", users, other},
        {"other-holds", users, users},
        {"other-holds", "-", users},
        {"other-holds-no-folder", "/dev/shm/elsewhere", "-"},
        {"nobody-else", users, "-"},
        {"other-left", users, "-"},
        {"other-left", users, other},
        {"root-with-users-variable", users, "-"},
    };
    for (const auto& r : rows)
        EXPECT_EQ (runPeer (std::string ("one-user ") + r.row + " " + r.firstVariable + " " + r.secondVariable), 0)
            << r.row << ", first host " << r.firstVariable << ", second " << r.secondVariable;
}

// A host may fork while another of its threads creates the first plug-in instance, and so opens
// the bridge for the first time. The child's first claim must return, whatever that thread, which
// the child does not have, was doing: forks at staggered moments of the parent's first claim.
TEST (BridgeProcesses, AChildForkedDuringTheFirstClaimStillClaims)
{
    int hung = 0, failed = 0;
    for (int i = 0; i < 200; ++i)
    {
        // ThreadSanitizer counts the claiming thread, which a child of fork() never has, as leaked
        // by the child; the scene has nothing else for it to report there.
        const int result = runPeer ("fork-during-first-claim " + std::to_string (i * 250),
                                    nullptr, "TSAN_OPTIONS=\"${TSAN_OPTIONS:-} report_thread_leaks=0\"");
        hung += result == 40 ? 1 : 0;
        failed += result != 40 && result != 0 ? 1 : 0;
    }
    EXPECT_EQ (hung, 0) << "children still waiting in their first claim";
    EXPECT_EQ (failed, 0);
}

// A host may quit while another of its threads creates or deletes plug-ins (a scan, a session being
// built) and its audio thread still reads the buses: exits at staggered moments of that work, none
// of which may end the process by a signal (a touch of the unmapped bridge) or leave it waiting.
TEST (BridgeProcesses, AHostThatQuitsWhileOtherThreadsUseTheBridgeEndsCleanly)
{
    // ThreadSanitizer sleeps a second at every exit for the threads still running, which these
    // exits leave on purpose; the peers inherit the option.
    const char* tsanOptions = std::getenv ("TSAN_OPTIONS");
    const bool hadOptions = tsanOptions != nullptr;
    const std::string before = hadOptions ? tsanOptions : "";
    ::setenv ("TSAN_OPTIONS", (before + " atexit_sleep_ms=0").c_str(), 1);

    int crashed = 0, hung = 0, failed = 0;
    for (int i = 0; i < 300; ++i)
    {
        zqk::test::PeerProcess peer (BRIDGE_PEER_PATH, {"exit-while-claiming",
                                                       std::to_string ((i % 150) * 20'000 + (i / 150) * 7'000)});
        ASSERT_TRUE (peer.started());
        while (! peer.readLine().empty())
        {
        }
        const int status = peer.wait();
        const bool signalled = WIFSIGNALED (status);
        hung += signalled && WTERMSIG (status) == SIGALRM ? 1 : 0;
        crashed += signalled && WTERMSIG (status) != SIGALRM ? 1 : 0;
        failed += ! signalled && (! WIFEXITED (status) || WEXITSTATUS (status) != 0) ? 1 : 0;
    }
    if (hadOptions)
        ::setenv ("TSAN_OPTIONS", before.c_str(), 1);
    else
        ::unsetenv ("TSAN_OPTIONS");
    EXPECT_EQ (crashed, 0) << "of 300 exits ended by a signal";
    EXPECT_EQ (hung, 0) << "of 300 exits still running after 30 s";
    EXPECT_EQ (failed, 0) << "of 300 exits ended with another status";
}
