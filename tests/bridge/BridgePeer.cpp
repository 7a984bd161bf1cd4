// A second process for the bridge tests: it maps the object on its own and
// reports what it sees, or races the parent's other peers for slots.
#include "bridge/Bridge.h"
#include "PrivateShm.h"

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

// An object as someone else might have left it: of this size, and owned by nobody (65534) when foreign.
bool makeObject (const char* name, off_t size, bool foreign)
{
    const int fd = ::shm_open (name, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate (fd, size) != 0)
        return false;
    const bool ok = ! foreign || ::fchown (fd, 65534, 65534) == 0;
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
