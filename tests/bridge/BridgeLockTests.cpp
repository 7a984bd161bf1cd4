// Claims when the system refuses the slot locks, watched from inside this process: the test
// executable provides fcntl itself and refuses the bridge's byte locks as a test asks, handing
// every other call on to the C library.
#include "bridge/Bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace
{
// The error a byte lock meets (0: none), on byte refusedByte only or on every byte (-1).
std::atomic<int> refusedWith{0};
std::atomic<int> refusedByte{-1};

int handOn (const char* name, int fd, int command, void* argument)
{
    using Real = int (*) (int, int, ...);
    const auto real = reinterpret_cast<Real> (::dlsym (RTLD_NEXT, name));
    if (command == F_OFD_SETLK && refusedWith.load() != 0)
    {
        const auto* request = static_cast<const flock*> (argument);
        if (request->l_type == F_WRLCK && (refusedByte.load() < 0 || request->l_start == refusedByte.load()))
        {
            errno = refusedWith.load();
            return -1;
        }
    }
    return real (fd, command, argument);
}
} // namespace

extern "C" int fcntl (int fd, int command, ...)
{
    va_list rest;
    va_start (rest, command);
    void* argument = va_arg (rest, void*);
    va_end (rest);
    return handOn ("fcntl", fd, command, argument);
}

extern "C" int fcntl64 (int fd, int command, ...)
{
    va_list rest;
    va_start (rest, command);
    void* argument = va_arg (rest, void*);
    va_end (rest);
    return handOn ("fcntl64", fd, command, argument);
}

using namespace zqk::bridge;

// A claim without its lock could be freed by any sweep once its host stops, and handed to a second
// owner: a lock refused for another reason than a holder means no slot for now, and the
// instance's timer tries again. A lock another holder has only moves the claim on to the next slot.
TEST (BridgeLocks, AClaimWhoseLockTheSystemRefusesIsNoSlotUntilALaterTry)
{
    ASSERT_TRUE (isMapped());
    const struct
    {
        const char* what;
        int error;
        int byte;
        int slot;
        SlotStatus status;
    } cases[] = {
        {"out of lock space", ENOLCK, -1, -1, SlotStatus::noBridge},
        {"no such locks in this kernel", EINVAL, -1, -1, SlotStatus::noBridge},
        {"byte 0 held by another process", EAGAIN, 0, 1, SlotStatus::held},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        refusedWith = c.error;
        refusedByte = c.byte;
        const auto claim = claimGeneralSlot();
        EXPECT_EQ (claim.slot, c.slot);
        EXPECT_EQ (claim.status, c.status);
        EXPECT_EQ (claimSlot (kGlobalSlot), c.slot >= 0);
        for (uint32_t i = 0; i < kNumSlots; ++i)
            EXPECT_EQ (slotAt (i)->ownerToken.load() != 0, (int)i == c.slot || (c.slot >= 0 && i == kGlobalSlot))
                << "slot " << i;

        // The next try, once the system grants the locks again.
        refusedWith = 0;
        if (claim.slot >= 0)
            releaseSlot ((uint32_t)claim.slot);
        releaseSlot (kGlobalSlot);
        const auto later = claimGeneralSlot();
        EXPECT_EQ (later.slot, 0);
        EXPECT_EQ (later.status, SlotStatus::held);
        releaseSlot (0);
    }
}
