// What the three parts of the bridge share: the process-wide mapping (BridgeMapping.cpp: where the
// object lives and how it is mapped, with fork and unload), the slots' ownership (BridgeSlots.cpp:
// byte locks, claims, sweeps) and the rings and records the audio thread uses (BridgeRings.cpp,
// which makes no system call of its own). Not for use outside bridge/.
#pragma once

#include "bridge/Bridge.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace zqk::bridge::detail
{
    static_assert (std::atomic<uint32_t>::is_always_lock_free);
    static_assert (std::atomic<int64_t>::is_always_lock_free);
    static_assert (std::atomic<uint64_t>::is_always_lock_free);
    static_assert (sizeof (std::atomic<uint32_t>) == 4 && sizeof (std::atomic<int64_t>) == 8);

    // What a sweep remembers of a claimed slot that nobody holds a lock on.
    struct StillSlot
    {
        bool seen = false;
        uint32_t token = 0;
        int64_t head = 0;
        uint32_t bus = 0;
        uint32_t meta[kMetaCount]{};
        int64_t sinceMs = 0;
    };

    // A lock that a child of fork() simply finds free again: a thread of the parent that held it at
    // the fork does not exist there, and re-creating a mutex under a holder is undefined. Held only
    // for a few system calls (an open, a sweep), so a waiter yields instead of sleeping.
    class ForkSafeLock
    {
    public:
        bool try_lock() noexcept { return !held.exchange (true, std::memory_order_acquire); }
        void lock() noexcept
        {
            while (!try_lock())
                std::this_thread::yield();
        }
        void unlock() noexcept { held.store (false, std::memory_order_release); }
        // In a child of fork() only.
        void forgetHolder() noexcept { held.store (false, std::memory_order_relaxed); }

    private:
        std::atomic<bool> held{false};
    };

    // The parts of Mapping::use.
    constexpr uint64_t kBusyBytes = (uint64_t{1} << kNumSlots) - 1;
    constexpr uint64_t kClosed = uint64_t{1} << 32;
    constexpr uint64_t kOneOperation = uint64_t{1} << 33;
    static_assert (kBusyBytes < kClosed && kClosed < kOneOperation);

    struct Mapping
    {
        // Written by whichever open succeeds; read by every operation on any thread. Cleared only
        // in a child of fork(), which runs one thread then, and when the module goes away with
        // no operation under way.
        std::atomic<unsigned char*> base{nullptr};
        // Every open after the first one: one caller at a time, a failed one at most once a second.
        ForkSafeLock reopening;
        std::chrono::steady_clock::time_point lastAttempt{};
        // Kept open while the bridge is mapped: the slot locks belong to its open file description.
        // Set as soon as it is opened (a fork then finds it to close) and before base is published,
        // so whoever sees the base sees it.
        std::atomic<int> fd{-1};
        // No open was tried yet in this process: the first operation of any kind opens the bridge.
        std::atomic<bool> neverOpened{true};
        // A child of fork() left its parent's mapping: it opens one of its own at its first claim
        // or sweep, without waiting for the once-a-second bound of a failed open.
        std::atomic<bool> leftAtFork{false};
        // What keeps the mapping in place, in one word, so that the module's teardown can tell
        // "no slot held, nothing under way" and close the bridge in the same step:
        // - kBusyBytes: the slots whose byte lock this copy of the bridge holds or is busy with
        //   (claiming, sweeping, releasing). Locks of one open file description never conflict
        //   with each other, so two threads here must never handle the same byte at once, and a
        //   sweep here must never probe a byte this copy holds.
        // - kClosed: the module went away: nothing begins on the bridge, nothing opens it again.
        // - from kOneOperation up: how many operations (see Operation) are under way.
        std::atomic<uint64_t> use{0};
        // The token each held lock was taken for, 0 for none.
        std::array<std::atomic<uint32_t>, kNumSlots> lockedToken {};
        ForkSafeLock sweepLock;
        std::array<StillSlot, kNumSlots> still {};
    };

    // Constant-initialised, so no thread ever waits on a guard for it: a child forked while another
    // thread of its parent first opened the bridge must not wait for a thread it does not have. Never
    // destroyed: instances may still touch the mapping during static teardown.
    union NeverDestroyed
    {
        Mapping mapping;
        constexpr NeverDestroyed() : mapping() {}
        ~NeverDestroyed() {}
    };
    extern NeverDestroyed theMapping;

    inline Mapping& mapping() noexcept
    {
        return theMapping.mapping;
    }

    // One call into the bridge that may run without a slot held (a claim, sweep or release, an open,
    // a read of records from a message thread) on any thread: it counts itself in before it first
    // looks at the base and out once it touches the mapping no more, so the teardown never unmaps
    // under it; once the bridge is closed it touches nothing. The audio thread's rings and records
    // take none: their caller holds a slot, and a held slot alone keeps the mapping.
    class Operation
    {
    public:
        Operation() noexcept
            : mayGoOn ((mapping().use.fetch_add (kOneOperation, std::memory_order_acquire) & kClosed) == 0)
        {
        }
        ~Operation() { mapping().use.fetch_sub (kOneOperation, std::memory_order_release); }
        Operation (const Operation&) = delete;
        Operation& operator= (const Operation&) = delete;

        // False once the module went away: the bridge is then as good as never opened.
        explicit operator bool() const noexcept { return mayGoOn; }

    private:
        const bool mayGoOn;
    };

    // The first open of the process, whoever asks; in a child of fork() whose parent had not
    // finished its own, the child's first open.
    unsigned char* openIfNeverOpened (Mapping& m) noexcept;

    // The mapping for the claims and the sweeps (never the audio thread's calls): in a child of
    // fork() the first of them opens the bridge of its own. An open that ended since the first
    // look published the base before it cleared the flags.
    unsigned char* baseForClaims() noexcept;

    inline unsigned char* mappedBase() noexcept
    {
        auto& m = mapping();
        if (auto* base = m.base.load (std::memory_order_acquire))
            return base;
        return openIfNeverOpened (m);
    }

    inline BridgeSlot* slotOrNull (uint32_t slot) noexcept
    {
        auto* base = mappedBase();
        if (base == nullptr || slot >= (uint32_t) kNumSlots)
            return nullptr;
        return reinterpret_cast<BridgeSlot*> (base + (std::size_t) slot * kSlotSize);
    }

    inline BridgeSlot* claimedSlot (uint32_t slot) noexcept
    {
        auto* s = slotOrNull (slot);
        if (s == nullptr || s->ownerToken.load (std::memory_order_acquire) == 0)
            return nullptr;
        return s;
    }

    // Records are read while their owner rewrites them; relaxed per-float
    // accesses keep that well-defined without ordering cost.
    inline void storeFloats (float* dest, const float* src, int32_t count) noexcept
    {
        for (int32_t i = 0; i < count; ++i)
            std::atomic_ref<float> (dest[i]).store (src[i], std::memory_order_relaxed);
    }

    inline void loadFloats (float* dest, float* src, int32_t count) noexcept
    {
        for (int32_t i = 0; i < count; ++i)
            dest[i] = std::atomic_ref<float> (src[i]).load (std::memory_order_relaxed);
    }
} // namespace zqk::bridge::detail
