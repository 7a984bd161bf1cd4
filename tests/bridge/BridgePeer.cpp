// A second process for the bridge tests: it maps the object on its own and
// reports what it sees, races the parent's other peers for slots, or owns slots
// the way a host does until the parent ends it.
#include "PeerProcess.h"
#include "PrivateShm.h"
#include "bridge/Bridge.h"
#include "bridge/Records.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <grp.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace zqk::bridge;

namespace
{
// Checks a slot written by the parent: record value v in every meta float,
// bus b, and ring samples k * v at positions [0, 64).
int checkSlot (uint32_t slot, uint32_t bus, float v)
{
    float meta[16] = {};
    uint32_t busRead = 99;
    if (! readMeta (slot, &busRead, meta, 16) || busRead != bus)
        return 3;
    for (float m : meta)
        if (m != v)
            return 4;
    float l[64], r[64];
    if (! readRange (slot, l, r, 64, 0))
        return 5;
    for (int k = 0; k < 64; ++k)
        if (l[k] != (float) k * v || r[k] != -(float) k * v)
            return 6;
    return 0;
}

// Threads wait for a shared wall-clock instant so that both processes race.
int claimRace (int threads, long long startNs)
{
    std::vector<int> slots ((size_t) threads, -2);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back ([&, t]
        {
            while (std::chrono::system_clock::now().time_since_epoch() < std::chrono::nanoseconds (startNs))
            {
            }
            slots[(size_t) t] = claimAnySlot (15);
        });
    for (auto& th : pool)
        th.join();
    for (int s : slots)
    {
        const uint32_t token = s >= 0 ? slotAt ((uint32_t) s)->ownerToken.load() : 0u;
        std::printf ("%d %u\n", s, token);
    }
    return 0;
}

// Plug-ins of another user: as that user, claims the next slot of its bridge and marks it with
// 0.75 + slot, after checking that every slot below holds such a mark and none above is claimed
// (no one else wrote into that user's object). Prints the slot.
int claimAsUser (uid_t uid)
{
    if (::setgid (uid) != 0 || ::setuid (uid) != 0)
        return 30;
    const int slot = claimAnySlot (15);
    if (slot < 0)
        return 31;
    for (int i = 0; i < kNumSlots; ++i)
    {
        float meta[16] = {};
        const bool claimed = readMeta ((uint32_t) i, nullptr, meta, 16);
        if (i < slot && (! claimed || meta[0] != 0.75f + (float) i))
            return 32;
        if (i > slot && claimed)
            return 33;
    }
    float mark[16];
    std::fill (std::begin (mark), std::end (mark), 0.75f + (float) slot);
    writeMeta ((uint32_t) slot, mark, 16);
    std::printf ("%d\n", slot);
    return 0;
}

void waitForStart (long long startNs)
{
    while (std::chrono::system_clock::now().time_since_epoch() < std::chrono::nanoseconds (startNs))
    {
    }
}

// Owns `count` general slots (and slot 15 when asked), prints "ready" and the slots with their
// tokens, then keeps them as a host would: playing (audio and records every millisecond),
// stopped (the same record rewritten, the head still) or idle (no callback at all), until killed.
// With a Sum's bus, every general slot carries a Sum record of that bus.
int own (int count, bool global, const std::string& activity, int sumBus)
{
    std::vector<uint32_t> slots;
    for (int i = 0; i < count; ++i)
    {
        const int s = claimAnySlot (kNumGeneralSlots);
        if (s < 0)
            return 12;
        slots.push_back ((uint32_t) s);
    }
    if (global)
    {
        if (! claimSlot (kGlobalSlot))
            return 13;
        slots.push_back (kGlobalSlot);
    }

    float meta[16];
    std::fill (std::begin (meta), std::end (meta), 1.0f);
    if (sumBus >= 0)
    {
        zqk::records::SumRecordFields fields;
        fields.bus = sumBus;
        zqk::records::encodeSumRecord (fields, meta);
    }
    for (auto s : slots)
        writeMeta (s, meta, 16);

    std::printf ("ready");
    for (auto s : slots)
        std::printf (" %u:%u", s, slotAt (s)->ownerToken.load());
    std::printf ("\n");
    std::fflush (stdout);

    if (activity == "idle")
        for (;;)
            ::pause();

    std::vector<float> block (48, 0.25f);
    for (int64_t position = 0;; position += 48)
    {
        for (auto s : slots)
        {
            if (activity == "playing")
                writeAudio (s, 0, block.data(), block.data(), 48, position, 48000.0);
            writeMeta (s, meta, 16);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

// An owner as builds before the slot locks claimed: the token alone, no lock and no mark.
int ownWithoutLock (uint32_t slot, const std::string& activity)
{
    auto* s = slotAt (slot);
    uint32_t expected = 0;
    if (s == nullptr || ! s->ownerToken.compare_exchange_strong (expected, makeOwnerToken ((uint32_t) ::getpid(), 1)))
        return 14;
    s->writeHead.store (0);
    std::printf ("ready\n");
    std::fflush (stdout);

    std::vector<float> block (48, 0.5f);
    for (int64_t position = 0;; position += 48)
    {
        if (activity == "moving")
            writeAudio (slot, 0, block.data(), block.data(), 48, position, 48000.0);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

// Threads sweep, claim, hold and release while a planter leaves claims of owners that ended
// (marked, no lock) in free slots for the sweeps to find. An owner checks that nobody took its
// slot while it held it; the last claim of each thread is kept and printed as "slot token", and
// the process then keeps its slots until it is killed, so that the parent sees both owners live.
int sweepRace (int threads, int rounds, long long startNs)
{
    std::atomic<int> lost { 0 }, claims { 0 }, freed { 0 };
    std::vector<int> kept ((size_t) threads, -1);
    std::vector<uint32_t> keptTokens ((size_t) threads, 0);
    std::atomic<bool> done { false };

    std::thread planter ([&]
    {
        waitForStart (startNs);
        uint32_t counter = 1;
        while (! done.load())
        {
            for (uint32_t i = 0; i < (uint32_t) kNumSlots; ++i)
            {
                auto* s = slotAt (i);
                const auto token = makeOwnerToken ((uint32_t) ::getpid() + 1, counter++);
                uint32_t expected = 0;
                if (s->ownerToken.compare_exchange_strong (expected, token))
                    std::atomic_ref<uint32_t> (s->reserved).store (lockedClaimMark (token));
            }
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back ([&, t]
        {
            waitForStart (startNs);
            for (int r = 0; r < rounds; ++r)
            {
                freed += sweepDeadSlots();
                const int s = claimAnySlot (kNumGeneralSlots);
                if (s < 0)
                    continue;
                ++claims;
                const uint32_t token = slotAt ((uint32_t) s)->ownerToken.load();
                const float mine[1] = { (float) (::getpid() % 100000) * 100.0f + (float) t };
                writeMeta ((uint32_t) s, mine, 1);
                for (int k = 0; k < 3; ++k)
                {
                    freed += sweepDeadSlots();
                    float seen[1] = {};
                    if (slotAt ((uint32_t) s)->ownerToken.load() != token || ! readMeta ((uint32_t) s, nullptr, seen, 1)
                        || seen[0] != mine[0])
                        ++lost;
                }
                if (r + 1 == rounds)
                {
                    kept[(size_t) t] = s;
                    keptTokens[(size_t) t] = token;
                }
                else
                {
                    releaseSlot ((uint32_t) s);
                }
            }
        });
    for (auto& th : pool)
        th.join();
    done = true;
    planter.join();

    std::printf ("lost %d claims %d freed %d\n", lost.load(), claims.load(), freed.load());
    for (int t = 0; t < threads; ++t)
        if (kept[(size_t) t] >= 0)
            std::printf ("%d %u\n", kept[(size_t) t], keptTokens[(size_t) t]);
    std::printf ("end\n");
    std::fflush (stdout);
    for (;;)
        ::pause();
}

// With the object stuck at a short size every operation must fail quietly.
int expectAbsent()
{
    float l[8] = {}, r[8] = {}, meta[16] = {};
    int64_t head = 0;
    uint32_t bus = 0;
    const float* chans[1] = { l };
    (void) chans;
    if (isMapped() || claimAnySlot (15) != -1 || claimSlot (3) || readMeta (0, &bus, meta, 16)
        || readHead (0, &head) || readRange (0, l, r, 8, 0) || readLatest (0, l, r, 8, &head))
        return 7;
    writeAudio (0, 0, l, r, 8, 0, 48000.0);
    writeMeta (0, meta, 16);
    releaseSlot (0);
    float* outs[1] = { l };
    uint8_t flags[1] = { 9 };
    mixAllByBus (outs, outs, flags, 1, 8, 0);
    return flags[0] == 0 ? 0 : 8;
}

std::string ownObjectName()
{
    char name[kUserObjectNameSize];
    userObjectName ((uint32_t) ::geteuid(), name, sizeof (name));
    return name;
}

// An object as someone else might have left it: of this size, and owned by `owner` when foreign.
bool makeObject (const char* name, off_t size, bool foreign, uid_t owner = 65534)
{
    const int fd = ::shm_open (name, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate (fd, size) != 0)
        return false;
    const bool ok = ! foreign || ::fchown (fd, owner, owner) == 0;
    ::close (fd);
    return ok;
}

// The shared name belongs to another user: this process meets its own plug-ins on an object of
// its own, created 0600 at full size, and leaves the other user's object as it found it.
int expectOwnObject()
{
    if (! isMapped() || claimAnySlot (15) != 0)
        return 20;
    float meta[16];
    std::fill (std::begin (meta), std::end (meta), 0.5f);
    writeMeta (0, meta, 16);

    struct stat own{};
    if (::stat (("/dev/shm" + ownObjectName()).c_str(), &own) != 0 || own.st_uid != ::geteuid()
        || (own.st_mode & 0777) != 0600 || (size_t) own.st_size != kObjectSize)
        return 21;

    const int fd = ::open ((std::string ("/dev/shm") + kObjectName).c_str(), O_RDONLY);
    if (fd < 0)
        return 22;
    std::vector<unsigned char> bytes (kObjectSize);
    const bool untouched = ::read (fd, bytes.data(), bytes.size()) == (ssize_t) bytes.size()
                           && std::all_of (bytes.begin(), bytes.end(), [] (unsigned char b) { return b == 0; });
    ::close (fd);
    return untouched ? 0 : 23;
}

uint32_t tokenOf (int slot)
{
    return slot >= 0 ? slotAt ((uint32_t)slot)->ownerToken.load() : 0u;
}

// Sweeps far beyond the bound for unlocked claims, on a clock of its own.
int sweepOften (int times)
{
    int freed = 0;
    for (int k = 0; k < times; ++k)
        freed += sweepDeadSlots ((int64_t)k * 1000);
    return freed;
}

// A host that forks without exec and whose child uses the bridge too (a script host running
// plug-ins in worker processes). The parent claims and forks; the child (when asked, first
// destroying its copy of the parent's instance, which releases the parent's slot) claims; then the
// parent sweeps and claims again, and then the child does. Each side prints
// "<side> <pid> <first slot>:<token> <later slot>:<token> freed <n>", the parent's line first, and
// both keep their slots until they are killed.
int forkAndClaim (bool childReleasesParentsSlot)
{
    const int parentSlot = claimAnySlot (kNumGeneralSlots);
    const uint32_t parentToken = tokenOf (parentSlot);
    int claimed[2], swept[2];
    if (parentSlot < 0 || ::pipe (claimed) != 0 || ::pipe (swept) != 0)
        return 40;
    std::fflush (stdout);

    const pid_t child = ::fork();
    if (child < 0)
        return 41;
    char step = 0;
    if (child == 0)
    {
        ::alarm (120); // never outlives a test that could not end it
        if (childReleasesParentsSlot)
            releaseSlot ((uint32_t)parentSlot);
        const int slot = claimAnySlot (kNumGeneralSlots);
        const uint32_t token = tokenOf (slot);
        if (::write (claimed[1], "c", 1) != 1 || ::read (swept[0], &step, 1) != 1)
            ::_exit (42);
        const int freed = sweepOften (50);
        const int later = claimAnySlot (kNumGeneralSlots);
        std::printf ("child %d %d:%u %d:%u freed %d\n", (int)::getpid(), slot, token, later, tokenOf (later), freed);
        std::fflush (stdout);
        for (;;)
            ::pause();
    }

    if (::read (claimed[0], &step, 1) != 1)
        return 43;
    const int freed = sweepOften (50);
    const int later = claimAnySlot (kNumGeneralSlots);
    std::printf ("parent %d %d:%u %d:%u freed %d\n", (int)::getpid(), parentSlot, parentToken, later, tokenOf (later),
                 freed);
    std::fflush (stdout);
    if (::write (swept[1], "s", 1) != 1)
        return 44;
    for (;;)
        ::pause();
}

// A host that owns slots and then forks a helper that never touches the bridge (a crash reporter,
// a worker). Prints "ready <helper pid> <slot>:<token> ..." and keeps its slots until killed.
int ownAndForkHelper (int count)
{
    std::vector<uint32_t> slots;
    for (int i = 0; i < count; ++i)
    {
        const int s = claimAnySlot (kNumGeneralSlots);
        if (s < 0)
            return 45;
        slots.push_back ((uint32_t)s);
    }
    if (!claimSlot (kGlobalSlot))
        return 46;
    slots.push_back (kGlobalSlot);
    std::fflush (stdout);

    const pid_t helper = ::fork();
    if (helper < 0)
        return 47;
    if (helper == 0)
    {
        ::alarm (120);
        for (;;)
            ::pause();
    }
    std::printf ("ready %d", (int)helper);
    for (auto s : slots)
        std::printf (" %u:%u", s, slotAt (s)->ownerToken.load());
    std::printf ("\n");
    std::fflush (stdout);
    for (;;)
        ::pause();
}

// This user's runtime folder, in an empty /run/user of this process's own.
std::string runtimeFolderOf (uid_t uid)
{
    return std::string (kRuntimeRoot) + "/" + std::to_string ((unsigned)uid);
}

const std::string runtimeFolder = runtimeFolderOf (::geteuid());
const std::string runtimeObject = runtimeFolder + "/" + kRuntimeFileName;

// A folder of `uid`'s that only that user may write to.
bool makePrivateFolder (const std::string& path, uid_t uid)
{
    return ::mkdir (path.c_str(), 0700) == 0 && ::chown (path.c_str(), uid, uid) == 0;
}

bool makeRuntimeFolder()
{
    return zqk::test::enterPrivateRuntimeRoot() && makePrivateFolder (runtimeFolder, ::geteuid());
}

bool isOwnFullObject (const std::string& path)
{
    struct stat info = {};
    return ::lstat (path.c_str(), &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 0777) == 0600 && info.st_nlink == 1 && (size_t)info.st_size == kObjectSize;
}

bool exists (const std::string& path)
{
    struct stat info = {};
    return ::lstat (path.c_str(), &info) == 0;
}

// The shared name belongs to another user, and the runtime folder is as the case makes it: this
// user's own object is the file in that folder when the folder is private, else the /dev/shm
// name; a file there that is not a plain private file of this user's is never used, and the
// environment's runtime folder counts for nothing.
int runtimeFolderCase (const std::string& which)
{
    if (!zqk::test::enterPrivateShm (true))
        return 9;
    if (!makeObject (kObjectName, (off_t)kObjectSize, true))
        return 10;
    // A folder the environment names, private to this user, which no other process of the user
    // started without that environment would look in.
    const std::string variableFolder = "/dev/shm/runtime";
    if (!makePrivateFolder (variableFolder, ::geteuid()) || ::setenv ("XDG_RUNTIME_DIR", variableFolder.c_str(), 1) != 0)
        return 10;
    if (which == "variable-only" ? !zqk::test::enterPrivateRuntimeRoot() : !makeRuntimeFolder())
        return 10;

    const auto planted = [] (mode_t mode, bool foreign)
    {
        const int fd = ::open (runtimeObject.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && ::ftruncate (fd, (off_t)kObjectSize) == 0 && ::fchmod (fd, mode) == 0 &&
                        (!foreign || ::fchown (fd, 65534, 65534) == 0);
        if (fd >= 0)
            ::close (fd);
        return ok;
    };

    bool madeCase = true;
    bool fileRefused = false;
    if (which == "writable-by-group")
        madeCase = ::chmod (runtimeFolder.c_str(), 0770) == 0;
    else if (which == "foreign-folder")
        madeCase = ::chown (runtimeFolder.c_str(), 65534, 65534) == 0;
    else if (which == "folder-is-a-link")
        madeCase = ::rmdir (runtimeFolder.c_str()) == 0 && ::symlink (variableFolder.c_str(), runtimeFolder.c_str()) == 0;
    else if (which == "link")
        madeCase = fileRefused = makeObject ("/elsewhere", (off_t)kObjectSize, false) &&
                                 ::symlink ("/dev/shm/elsewhere", runtimeObject.c_str()) == 0;
    else if (which == "two-names")
        madeCase = fileRefused =
            planted (0600, false) && ::link (runtimeObject.c_str(), (runtimeFolder + "/other").c_str()) == 0;
    else if (which == "readable-by-group")
        madeCase = fileRefused = planted (0640, false);
    else if (which == "foreign-file")
        madeCase = fileRefused = planted (0600, true);
    else if (which != "private" && which != "variable-only")
        return 2;
    if (!madeCase)
        return 11;

    const int inVariableFolder = exists (variableFolder + "/" + kRuntimeFileName) ? 65 : 0;
    if (fileRefused)
    {
        // Nothing of it is used, and nothing else is created in its place.
        const int absent = expectAbsent();
        if (absent != 0)
            return absent;
        return exists ("/dev/shm" + ownObjectName()) ? 60 : inVariableFolder;
    }
    if (which != "private")
    {
        // No private folder: the /dev/shm name, and nothing written into any folder.
        const int own = expectOwnObject();
        if (own != 0)
            return own;
        return exists (runtimeObject) ? 64 : exists (variableFolder + "/" + kRuntimeFileName) ? 65 : 0;
    }

    if (!isMapped() || claimAnySlot (kNumGeneralSlots) != 0)
        return 61;
    if (!isOwnFullObject (runtimeObject))
        return 62;
    return exists ("/dev/shm" + ownObjectName()) ? 63 : exists (variableFolder + "/" + kRuntimeFileName) ? 65 : 0;
}

// The second of this user's processes: claims, checks that it sees the first one's slot (marked
// 0.5), marks its own with 0.25, prints it and keeps it until killed.
int meet (uint32_t firstSlot)
{
    const int slot = claimAnySlot (kNumGeneralSlots);
    float seen[1] = {};
    if (slot < 0 || (uint32_t)slot == firstSlot)
        return 70;
    if (!readMeta (firstSlot, nullptr, seen, 1) || seen[0] != 0.5f)
        return 71;
    const float mark[1] = {0.25f};
    writeMeta ((uint32_t)slot, mark, 1);
    std::printf ("%d\n", slot);
    std::fflush (stdout);
    for (;;)
        ::pause();
}

// Another user holds the shared name (and with a runtime folder also this user's /dev/shm name).
// This user's first process gets a bridge and a slot; the shared name is then removed (the other
// user logged out); this user's second process still meets the first on the same object, and
// creates no shared name of its own.
int anotherUserHoldsTheNames (bool withRuntimeFolder)
{
    if (!zqk::test::enterPrivateShm (true))
        return 9;
    if (!makeObject (kObjectName, (off_t)kObjectSize, true))
        return 10;
    if (withRuntimeFolder && (!makeRuntimeFolder() || !makeObject (ownObjectName().c_str(), (off_t)kObjectSize, true)))
        return 11;

    const int first = claimAnySlot (kNumGeneralSlots);
    if (first < 0)
        return 50;
    const float mark[1] = {0.5f};
    writeMeta ((uint32_t)first, mark, 1);
    if (::shm_unlink (kObjectName) != 0)
        return 51;

    zqk::test::PeerProcess second ("/proc/self/exe", {"meet", std::to_string (first)});
    const auto line = second.readLine();
    if (line.empty())
        return 52;
    const int slot = std::atoi (line.c_str());
    float seen[1] = {};
    if (!readMeta ((uint32_t)slot, nullptr, seen, 1) || seen[0] != 0.25f)
        return 53;
    if (exists (std::string ("/dev/shm") + kObjectName))
        return 54;
    if (withRuntimeFolder && !isOwnFullObject (runtimeObject))
        return 55;
    return 0;
}

// A host of one user started one way or another: becomes `uid` (the runtime folder its environment
// names, "-" for none, as sudo -u, su, cron or ssh leave it), then claims as `meet` does, or, with
// no first slot, claims, marks its slot 0.5, prints it and keeps it until killed.
int hostAs (uid_t uid, const std::string& runtimeVariable, int firstSlot)
{
    if (::setgroups (0, nullptr) != 0 || ::setgid (uid) != 0 || ::setuid (uid) != 0)
        return 30;
    if (runtimeVariable == "-")
        ::unsetenv ("XDG_RUNTIME_DIR");
    else
        ::setenv ("XDG_RUNTIME_DIR", runtimeVariable.c_str(), 1);

    if (firstSlot >= 0)
        return meet ((uint32_t)firstSlot);
    const int slot = claimAnySlot (kNumGeneralSlots);
    if (slot < 0)
        return 31;
    const float mark[1] = {0.5f};
    writeMeta ((uint32_t)slot, mark, 1);
    std::printf ("%d\n", slot);
    std::fflush (stdout);
    for (;;)
        ::pause();
}

// Two hosts of one user (uid 60001) on a machine where, as the row says, another user (60002)
// holds the shared name, has left it again, or nobody else is there: whatever the runtime folder
// their environments name, the second host maps the first one's object and sees its claim.
// Root running with the user's environment (sudo -E) puts nothing into the user's folder.
int oneUserOneObject (const std::string& row, const std::string& firstVariable, const std::string& secondVariable)
{
    constexpr uid_t user = 60001, other = 60002;
    if (!zqk::test::enterPrivateShm (true) || !zqk::test::enterPrivateRuntimeRoot())
        return 9;
    const bool withFolder = row != "other-holds-no-folder";
    if ((withFolder && !makePrivateFolder (runtimeFolderOf (user), user)) ||
        !makePrivateFolder (runtimeFolderOf (other), other) || !makePrivateFolder ("/dev/shm/elsewhere", user))
        return 10;
    if (row != "nobody-else" && !makeObject (kObjectName, (off_t)kObjectSize, true, other))
        return 10;

    if (row == "root-with-users-variable")
    {
        zqk::test::PeerProcess root ("/proc/self/exe", {"host-as", "0", firstVariable});
        if (root.readLine().empty())
            return 80;
        return exists (runtimeFolderOf (user) + "/" + kRuntimeFileName) ? 81 : 0;
    }

    zqk::test::PeerProcess first ("/proc/self/exe", {"host-as", std::to_string (user), firstVariable});
    const auto firstSlot = first.readLine();
    if (firstSlot.empty())
        return 82;
    if (row == "other-left" && ::shm_unlink (kObjectName) != 0)
        return 83;

    zqk::test::PeerProcess second ("/proc/self/exe", {"host-as", std::to_string (user), secondVariable, firstSlot});
    return second.readLine().empty() ? 84 : 0;
}
// A fork that lands while another thread makes the process's first claim (and so opens the bridge
// for the first time): the child's own first claim must return, a slot or none, however far the
// other thread had come. Exit 40: the child was still waiting after 10 s.
int forkDuringFirstClaim (long long delayNs)
{
    if (!zqk::test::enterPrivateShm (true))
        return 9;
    std::atomic<bool> claiming{false};
    std::thread first (
        [&claiming]
        {
            claiming.store (true);
            (void)claimGeneralSlot();
        });
    while (!claiming.load())
    {
    }
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::nanoseconds (delayNs))
    {
    }
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::alarm (10);
        (void)claimGeneralSlot();
        ::_exit (0);
    }
    first.join();
    int status = 0;
    if (child < 0 || ::waitpid (child, &status, 0) != child)
        return 41;
    if (WIFSIGNALED (status) && WTERMSIG (status) == SIGALRM)
        return 40;
    return WIFEXITED (status) && WEXITSTATUS (status) == 0 ? 0 : 42;
}

// A host that quits while another of its threads creates and deletes plug-ins (claims, publishes,
// releases and sweeps) and a third reads the buses as the plug-ins do: exit() runs the module's
// teardown on the main thread `delayNs` after they began, whatever they are doing then. The reader
// takes the rings and records only while it holds a slot of its own, as an instance's audio
// thread does, and between its slots reads records and mixes the buses as a message thread may,
// without one. The process must end by that exit; a signal is the fault, and SIGALRM a teardown
// that waited.
int exitWhileClaiming (long long delayNs)
{
    if (!zqk::test::enterPrivateShm (true))
        return 9;
    ::alarm (30);
    // Mapped already, as in a host that has made plug-ins before.
    const int first = claimAnySlot (kNumGeneralSlots);
    if (first < 0)
        return 10;
    releaseSlot ((uint32_t)first);

    static std::atomic<int> running{0};
    std::thread (
        []
        {
            static float block[2][64] = {};
            running.fetch_add (1);
            for (;;)
            {
                const int slot = claimAnySlot (kNumGeneralSlots);
                if (slot >= 0)
                {
                    writeAudio ((uint32_t)slot, 0, block[0], block[1], 64, 0, 48000.0);
                    writeMeta ((uint32_t)slot, block[0], kMetaCount);
                    releaseSlot ((uint32_t)slot);
                }
                (void)sweepDeadSlots();
            }
        })
        .detach();
    std::thread (
        []
        {
            // Records and heads of every slot, and ranges of their audio looked up without a sample
            // copied: a plain copy out of a ring races by design with its writer (every reader
            // sanitises what it takes), which ThreadSanitizer would report within one process.
            static float meta[kMetaCount];
            float* none[1] = {nullptr};
            uint8_t flag = 0;
            running.fetch_add (1);
            for (unsigned pass = 0;; ++pass)
            {
                mixAllByBus (none, none, &flag, 1, 0, 0);
                for (uint32_t i = 0; i < (uint32_t)kNumSlots; ++i)
                    (void)readMetaWithoutSlot (i, nullptr, meta, kMetaCount);

                // A claim (which silences half a megabyte of rings) keeps the mapping while it
                // runs: claimed only now and then, so that most exits meet no slot of the reader.
                if (pass % 64 != 0)
                    continue;
                const int own = claimAnySlot (kNumGeneralSlots);
                if (own < 0)
                    continue;
                for (uint32_t i = 0; i < (uint32_t)kNumSlots; ++i)
                {
                    int64_t head = 0;
                    RingPieces pieces;
                    (void)readMeta (i, nullptr, meta, kMetaCount);
                    (void)readHead (i, &head);
                    (void)viewRange (i, 0, 0, pieces);
                }
                releaseSlot ((uint32_t)own);
            }
        })
        .detach();

    while (running.load() < 2)
    {
    }
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::nanoseconds (delayNs))
    {
    }
    std::exit (0);
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string cmd = argv[1];

    if (cmd == "check" && argc == 5)
        return checkSlot ((uint32_t) std::atoi (argv[2]), (uint32_t) std::atoi (argv[3]), std::strtof (argv[4], nullptr));
    if (cmd == "race" && argc == 4)
        return claimRace (std::atoi (argv[2]), std::atoll (argv[3]));
    if (cmd == "as-user" && argc == 3)
        return claimAsUser ((uid_t) std::atoi (argv[2]));
    if (cmd == "own" && argc == 5)
        return own (std::atoi (argv[2]), std::atoi (argv[3]) != 0, argv[4], -1);
    if (cmd == "own" && argc == 7 && std::string (argv[5]) == "sum")
        return own (std::atoi (argv[2]), std::atoi (argv[3]) != 0, argv[4], std::atoi (argv[6]));
    if (cmd == "own-without-lock" && argc == 4)
        return ownWithoutLock ((uint32_t) std::atoi (argv[2]), argv[3]);
    if (cmd == "sweep" && argc == 3)
    {
        // Sweeps far beyond the bound for unlocked claims, on a clock of its own.
        int freed = 0;
        for (int k = 0; k < std::atoi (argv[2]); ++k)
            freed += sweepDeadSlots ((int64_t) k * 1000);
        std::printf ("freed %d\n", freed);
        return 0;
    }
    if (cmd == "fork-claim" && argc == 3)
        return forkAndClaim (std::atoi (argv[2]) != 0);
    if (cmd == "fork-helper" && argc == 3)
        return ownAndForkHelper (std::atoi (argv[2]));
    if (cmd == "runtime-folder" && argc == 3)
        return runtimeFolderCase (argv[2]);
    if (cmd == "another-user" && argc == 3)
        return anotherUserHoldsTheNames (std::string (argv[2]) == "runtime-folder");
    if (cmd == "host-as" && (argc == 4 || argc == 5))
        return hostAs ((uid_t)std::atoi (argv[2]), argv[3], argc == 5 ? std::atoi (argv[4]) : -1);
    if (cmd == "fork-during-first-claim" && argc == 3)
        return forkDuringFirstClaim (std::atoll (argv[2]));
    if (cmd == "one-user" && argc == 5)
        return oneUserOneObject (argv[2], argv[3], argv[4]);
    if (cmd == "meet" && argc == 3)
        return meet ((uint32_t)std::atoi (argv[2]));
    if (cmd == "exit-while-claiming" && argc == 3)
        return exitWhileClaiming (std::atoll (argv[2]));
    if (cmd == "sweep-race" && argc == 5)
        return sweepRace (std::atoi (argv[2]), std::atoi (argv[3]), std::atoll (argv[4]));
    // The object cases get a /dev/shm of their own, so the parent's mapping
    // never sees its object shrink under it.
    if (cmd == "short-object" || cmd == "foreign-object" || cmd == "foreign-objects" || cmd == "reopen")
    {
        if (! zqk::test::enterPrivateShm (true))
            return 9;
        const bool foreign = cmd == "foreign-object" || cmd == "foreign-objects";
        if (! makeObject (kObjectName, foreign ? (off_t) kObjectSize : 4096, foreign))
            return 10;
        if (cmd == "foreign-objects" && ! makeObject (ownObjectName().c_str(), (off_t) kObjectSize, true))
            return 11;

        if (cmd == "foreign-object")
            return expectOwnObject();

        // Growing the object is refused, as on a file system that cannot hold it.
        std::signal (SIGXFSZ, SIG_IGN);
        rlimit limit { 4096, RLIM_INFINITY };
        rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
        if (! foreign)
            setrlimit (RLIMIT_FSIZE, &limit);
        const int absent = expectAbsent();
        if (absent != 0 || cmd != "reopen")
            return absent;

        // The file system has room again: the next attempt, a second after the last, maps it.
        setrlimit (RLIMIT_FSIZE, &unlimited);
        if (reopenIfAbsent())
            return 12; // too soon after the first attempt
        std::this_thread::sleep_for (std::chrono::milliseconds (1100));
        if (! reopenIfAbsent() || claimAnySlot (15) != 0 || ! reopenIfAbsent())
            return 13;
        return 0;
    }
    return 2;
}
