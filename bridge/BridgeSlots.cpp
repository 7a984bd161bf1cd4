// Who owns which slot: a claim takes the slot's byte lock and then its token, a release gives them
// back in the other order, and a sweep frees the slots of owners that have ended.
#include "bridge/BridgeInternal.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <unistd.h>

namespace zqk::bridge
{
using namespace detail;

namespace
{
    std::atomic<uint32_t> claimCounter { 1 };

    uint32_t nextToken() noexcept
    {
        return makeOwnerToken ((uint32_t) ::getpid(), claimCounter.fetch_add (1, std::memory_order_relaxed));
    }

    std::atomic_ref<uint32_t> markOf (BridgeSlot& s) noexcept
    {
        return std::atomic_ref<uint32_t> (s.reserved);
    }

    enum class ByteLock
    {
        taken,
        heldElsewhere,
        unsupported
    };

    // Byte `slot` of the object: the lock of that slot.
    flock byteOf (uint32_t slot, short type) noexcept
    {
        flock request{};
        request.l_type = type;
        request.l_whence = SEEK_SET;
        request.l_start = (off_t) slot;
        request.l_len = 1;
        return request;
    }

    // Never waits: a byte another process (or another copy of the bridge) holds is simply reported.
    ByteLock lockByte (int fd, uint32_t slot) noexcept
    {
        if (fd < 0)
            return ByteLock::unsupported;
        auto request = byteOf (slot, F_WRLCK);
        if (::fcntl (fd, F_OFD_SETLK, &request) == 0)
            return ByteLock::taken;
        if (errno == EAGAIN || errno == EACCES)
            return ByteLock::heldElsewhere;
        // A kernel without these locks (EINVAL), or out of lock space (ENOLCK): no claim is
        // made, and sweeps free nothing.
        return ByteLock::unsupported;
    }

    void unlockByte (int fd, uint32_t slot) noexcept
    {
        auto request = byteOf (slot, F_UNLCK);
        (void) ::fcntl (fd, F_OFD_SETLK, &request);
    }

    bool reserveByte (Mapping& m, uint32_t slot) noexcept
    {
        const uint64_t bit = uint64_t{1} << slot;
        return (m.use.fetch_or (bit, std::memory_order_acq_rel) & bit) == 0;
    }

    void freeByte (Mapping& m, uint32_t slot) noexcept
    {
        m.use.fetch_and (~(uint64_t{1} << slot), std::memory_order_acq_rel);
    }

    enum class Claim
    {
        taken,
        notFree,    // claimed by someone, or busy in this copy
        lockRefused // the system refused the byte lock for another reason than a holder
    };

    // A new owner's rings hold silence. Readers take any range the head has passed, and an owner
    // that joins while the song plays publishes from its own first block on, while a Sum reads two
    // blocks behind its Duvas and a Duva four behind its Sum: the previous owner's audio or curve
    // left there would be heard as this owner's. Zeroed on the claiming thread, before the new
    // owner's audio thread is handed the slot and so before its first head is published.
    void silenceRings (BridgeSlot& s) noexcept
    {
        std::memset (s.ringLeft, 0, sizeof (s.ringLeft));
        std::memset (s.ringRight, 0, sizeof (s.ringRight));
    }

    // The lock comes first and the token second, and a release clears the token before the lock:
    // whenever a token of this build is set, its owner holds the byte, so a sweep that takes the
    // byte can never meet a live owner of this build.
    Claim tryClaim (uint32_t slot, uint32_t token) noexcept
    {
        auto& m = mapping();
        auto& s = *slotOrNull (slot);
        if (s.ownerToken.load (std::memory_order_acquire) != 0 || ! reserveByte (m, slot))
            return Claim::notFree;

        const int fd = m.fd.load (std::memory_order_relaxed);
        const auto lock = lockByte (fd, slot);
        uint32_t expected = 0;
        if (lock != ByteLock::taken || !s.ownerToken.compare_exchange_strong (
                                           expected, token, std::memory_order_acq_rel, std::memory_order_acquire))
        {
            if (lock == ByteLock::taken)
                unlockByte (fd, slot);
            freeByte (m, slot);
            return lock == ByteLock::unsupported ? Claim::lockRefused : Claim::notFree;
        }

        markOf (s).store (lockedClaimMark (token), std::memory_order_release);
        m.lockedToken[slot].store (token, std::memory_order_release);

        s.writeHead.store (0, std::memory_order_relaxed);
        const float zeros[kMetaCount] = {};
        storeFloats (s.meta, zeros, kMetaCount);
        silenceRings (s);
        return Claim::taken;
    }

    // The first free slot below n, -1 for none; lockRefused tells whether the walk stopped because
    // the system refused a lock (then it is not worth trying the other slots now).
    int claimFirstFree (int32_t n, bool& lockRefused) noexcept
    {
        lockRefused = false;
        if (baseForClaims() == nullptr)
            return -1;

        const auto token = nextToken();
        if (n < 1)
            return -1;

        const int last = std::min<int32_t> (n, kNumSlots);
        for (int i = 0; i < last; ++i)
        {
            const auto claim = tryClaim ((uint32_t)i, token);
            if (claim == Claim::taken)
                return i;
            if (claim == Claim::lockRefused)
            {
                lockRefused = true;
                return -1;
            }
        }
        return -1;
    }

    int64_t steadyNowMs() noexcept
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    StillSlot snapshotOf (BridgeSlot& s, uint32_t token) noexcept
    {
        StillSlot now;
        now.seen = true;
        now.token = token;
        now.head = s.writeHead.load (std::memory_order_acquire);
        now.bus = s.busId.load (std::memory_order_relaxed);
        for (int i = 0; i < kMetaCount; ++i)
            now.meta[i] = std::bit_cast<uint32_t> (std::atomic_ref<float> (s.meta[i]).load (std::memory_order_relaxed));
        return now;
    }

    bool sameContents (const StillSlot& a, const StillSlot& b) noexcept
    {
        return a.token == b.token && a.head == b.head && a.bus == b.bus
               && std::memcmp (a.meta, b.meta, sizeof (a.meta)) == 0;
    }

    // With the slot's byte held by this sweep: no owner of this build is alive, and none can
    // begin a claim of this slot until the byte is unlocked again.
    bool freeIfDead (Mapping& m, uint32_t slot, int64_t nowMs) noexcept
    {
        auto& s = *slotOrNull (slot);
        auto& still = m.still[slot];
        uint32_t token = s.ownerToken.load (std::memory_order_acquire);
        if (token == 0)
        {
            still.seen = false;
            return false;
        }

        if (markOf (s).load (std::memory_order_acquire) != lockedClaimMark (token))
        {
            // Perhaps a running older build whose host is quiet: only a slot that nothing
            // touches for the whole bound is taken for dead.
            const auto now = snapshotOf (s, token);
            if (! still.seen || ! sameContents (still, now))
            {
                still = now;
                still.sinceMs = nowMs;
                return false;
            }
            if (nowMs - still.sinceMs < kStillSlotBoundMs)
                return false;
        }

        still.seen = false;
        markOf (s).store (0, std::memory_order_relaxed);
        return s.ownerToken.compare_exchange_strong (token, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
    }
} // namespace

uint32_t makeOwnerToken (uint32_t processId, uint32_t counterValue) noexcept
{
    const uint32_t token = (processId << 16) ^ counterValue;
    // 0 marks a free slot, so it can never be an owner's token. Tokens only
    // need to differ from 0; nobody decodes them.
    return token != 0 ? token : 1u;
}

int claimAnySlot (int32_t n) noexcept
{
    const Operation op;
    if (!op)
        return -1;
    bool lockRefused = false;
    return claimFirstFree (n, lockRefused);
}

bool claimSlot (uint32_t slot) noexcept
{
    const Operation op;
    if (!op || slot >= (uint32_t)kNumSlots || baseForClaims() == nullptr)
        return false;
    return tryClaim (slot, nextToken()) == Claim::taken;
}

GeneralSlotClaim claimGeneralSlot() noexcept
{
    GeneralSlotClaim claim;
    const Operation op;
    if (!op || !reopenIfAbsent())
        return claim;

    bool lockRefused = false;
    claim.slot = claimFirstFree (kNumGeneralSlots, lockRefused);
    claim.status = claim.slot >= 0 ? SlotStatus::held : lockRefused ? SlotStatus::noBridge : SlotStatus::allSlotsInUse;
    return claim;
}

void releaseSlot (uint32_t slot) noexcept
{
    const Operation op;
    if (!op || slot >= (uint32_t) kNumSlots)
        return;
    auto* s = slotOrNull (slot);
    if (s == nullptr)
        return;

    auto& m = mapping();
    const auto mine = m.lockedToken[slot].load (std::memory_order_acquire);
    if (mine == 0)
        return;

    // While this copy holds the byte, no claim of this build can mark the slot, so the mark that is
    // there with this token is this copy's own. The mark goes before the token.
    if (s->ownerToken.load (std::memory_order_acquire) == mine)
        markOf (*s).store (0, std::memory_order_relaxed);
    auto expected = mine;
    (void)s->ownerToken.compare_exchange_strong (expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed);

    // Two releases of one slot at once drop its lock once.
    expected = mine;
    if (m.lockedToken[slot].compare_exchange_strong (expected, 0, std::memory_order_acq_rel))
    {
        unlockByte (m.fd.load (std::memory_order_relaxed), slot);
        freeByte (m, slot);
    }
}

int sweepDeadSlots() noexcept
{
    return sweepDeadSlots (steadyNowMs());
}

int sweepDeadSlotsWhenDue() noexcept
{
    static std::atomic<int64_t> lastTendingSweepMs { std::numeric_limits<int64_t>::min() / 2 };
    const int64_t now = steadyNowMs();
    auto last = lastTendingSweepMs.load (std::memory_order_relaxed);
    if (now - last < kTendingSweepIntervalMs
        || ! lastTendingSweepMs.compare_exchange_strong (last, now, std::memory_order_relaxed))
        return 0;
    return sweepDeadSlots (now);
}

int sweepDeadSlots (int64_t nowMs) noexcept
{
    const Operation op;
    if (!op || baseForClaims() == nullptr)
        return 0;

    auto& m = mapping();
    const std::lock_guard<ForkSafeLock> oneSweepAtATime (m.sweepLock);
    const int fd = m.fd.load (std::memory_order_relaxed);
    int freed = 0;
    for (uint32_t i = 0; i < (uint32_t) kNumSlots; ++i)
    {
        auto& s = *slotOrNull (i);
        if (s.ownerToken.load (std::memory_order_acquire) == 0)
        {
            m.still[i].seen = false;
            continue;
        }
        // A byte this copy holds or handles right now is a live owner here, or a claim or release
        // under way.
        if (! reserveByte (m, i))
            continue;

        const auto lock = lockByte (fd, i);
        if (lock == ByteLock::taken)
        {
            freed += freeIfDead (m, i, nowMs) ? 1 : 0;
            unlockByte (fd, i);
        }
        else
        {
            m.still[i].seen = false;
        }
        freeByte (m, i);
        if (lock == ByteLock::unsupported)
            break;
    }
    return freed;
}
} // namespace zqk::bridge
