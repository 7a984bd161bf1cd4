#include "bridge/Bridge.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#if !defined(__GLIBC__)
#include <dlfcn.h>
#endif

namespace zqk::bridge
{
static_assert (offsetof (BridgeSlot, ownerToken) == 0);
static_assert (offsetof (BridgeSlot, writeHead) == 8);
static_assert (offsetof (BridgeSlot, busId) == 16);
static_assert (offsetof (BridgeSlot, meta) == 20);
static_assert (offsetof (BridgeSlot, writerSampleRate) == 84);
static_assert (offsetof (BridgeSlot, ringLeft) == 88);
static_assert (offsetof (BridgeSlot, ringRight) == 262232);
static_assert (sizeof (BridgeSlot) == kSlotSize);
static_assert (kObjectSize == 8390016);
static_assert (std::atomic<uint32_t>::is_always_lock_free);
static_assert (std::atomic<int64_t>::is_always_lock_free);
static_assert (std::atomic<uint64_t>::is_always_lock_free);
static_assert (sizeof (std::atomic<uint32_t>) == 4 && sizeof (std::atomic<int64_t>) == 8);

namespace
{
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
    constinit NeverDestroyed theMapping;

    Mapping& mapping() noexcept
    {
        return theMapping.mapping;
    }

    // One call into the bridge (a claim, sweep or release, a publish or a read) on any thread: it
    // counts itself in before it first looks at the base and out once it touches the mapping no
    // more, so the teardown never unmaps under it; once the bridge is closed it touches nothing.
    // Two atomic additions and no system call, as the audio thread's calls need.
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

    // Raised in the child of every fork(): a claim noted with an older value belongs to a parent.
    constinit std::atomic<uint32_t> generationOfThisCopy{0};

    enum class OpenResult
    {
        mapped,
        absent,  // not there (only when asked not to create it)
        foreign, // exists, but belongs to another user
        failed
    };

    // What an object must be once open, before it is mapped: this user's (an object that belongs to
    // someone else is never used), and at least as long as the layout, since touching pages past
    // the end of a short object would kill the host with SIGBUS; a short one of ours is grown.
    // This user's own object is also readable by nobody else, and a file one name only.
    OpenResult checkAndSize (int fd, bool ownObject, bool isFile) noexcept
    {
        struct stat info{};
        if (::fstat (fd, &info) != 0)
            return OpenResult::failed;
        if (info.st_uid != ::geteuid())
            return OpenResult::foreign;
        if (ownObject && (info.st_mode & 077) != 0)
            return OpenResult::failed;
        if (isFile && (!S_ISREG (info.st_mode) || info.st_nlink != 1))
            return OpenResult::failed;

        if ((std::size_t) info.st_size < kObjectSize)
        {
            (void) ::ftruncate (fd, (off_t) kObjectSize);
            if (::fstat (fd, &info) != 0 || (std::size_t)info.st_size < kObjectSize)
                return OpenResult::failed;
        }
        return OpenResult::mapped;
    }

    // Opens one object (a shared-memory name, or with isFile a file path), creating it 0600 when
    // asked, checks and sizes it and maps it.
    OpenResult openObject (const char* name, bool isFile, bool ownObject, bool create, Mapping& holder) noexcept
    {
        // A shared-memory object: exactly read-write and create, since some kernels refuse any
        // further flag with EINVAL; the descriptor closes on exec anyway, as shm_open sets that
        // itself. A file: never through a link planted in its place.
        const int flags = O_RDWR | (create ? O_CREAT : 0);
        const int fd = isFile ? ::open (name, flags | O_NOFOLLOW | O_CLOEXEC, 0600) : ::shm_open (name, flags, 0600);
        if (fd < 0)
            return errno == ENOENT && !create ? OpenResult::absent
                   : errno == EACCES          ? OpenResult::foreign
                                              : OpenResult::failed;
        holder.fd.store (fd, std::memory_order_relaxed);

        const auto checked = checkAndSize (fd, ownObject, isFile);
        void* mapped = checked == OpenResult::mapped
                           ? ::mmap (nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                           : MAP_FAILED;
        if (mapped == MAP_FAILED)
        {
            holder.fd.store (-1, std::memory_order_relaxed);
            ::close (fd);
            return checked == OpenResult::mapped ? OpenResult::failed : checked;
        }

        holder.base.store (static_cast<unsigned char*> (mapped), std::memory_order_release);
        return OpenResult::mapped;
    }

    // The places this user's own object may be, each decided by the user id alone, so that every
    // process of the user agrees whatever its environment (a desktop session, sudo, su, cron, ssh):
    // the file in the user's private runtime folder when the folder is there, belongs to the user
    // and nobody else may write to it (nobody else can create the object there first), else the
    // shared-memory name that carries the user id.
    struct OwnPlace
    {
        char name[kUserObjectNameSize + 32]{};
        bool isFile = false;
    };

    bool isPrivateFolderOf (const char* folder, uid_t uid) noexcept
    {
        struct stat info = {};
        return ::lstat (folder, &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == uid &&
               (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // The runtime file first; fewer than two places when the folder is not there or not private.
    int ownPlaces (OwnPlace (&places)[2]) noexcept
    {
        const auto uid = ::geteuid();
        int count = 0;
        char folder[kUserObjectNameSize]{};
        const int length = std::snprintf (folder, sizeof (folder), "%s/%u", kRuntimeRoot, (unsigned)uid);
        if (length > 0 && (std::size_t)length < sizeof (folder) && isPrivateFolderOf (folder, uid))
        {
            std::snprintf (places[count].name, sizeof (places[count].name), "%s/%s", folder, kRuntimeFileName);
            places[count++].isFile = true;
        }
        userObjectName ((uint32_t)uid, places[count].name, sizeof (places[count].name));
        places[count++].isFile = false;
        return count;
    }

    // This user's own object first, wherever it may be, so that all of a user's plug-ins stay on
    // one object even after the shared name has gone under them. Then the shared name: its owner
    // keeps using it. Whoever finds that taken by another user (refused outright, or opened by root
    // and found foreign) meets their own plug-ins on an object of their own, created in the first
    // place; since every process of the user looks in the same places in the same order, they meet.
    void openMapping (Mapping& holder) noexcept
    {
        holder.lastAttempt = std::chrono::steady_clock::now();
        OwnPlace places[2];
        const int count = ownPlaces (places);
        for (int i = 0; i < count; ++i)
            if (openObject (places[i].name, places[i].isFile, true, false, holder) == OpenResult::mapped)
                return;
        if (openObject (kObjectName, false, false, true, holder) != OpenResult::foreign)
            return;
        (void)openObject (places[0].name, places[0].isFile, true, true, holder);
    }

    // Unmaps and closes this copy's bridge; what it knew of its claims goes with it.
    void forgetMapping (Mapping& m) noexcept
    {
        if (auto* base = m.base.exchange (nullptr, std::memory_order_acq_rel))
            ::munmap (base, kObjectSize);
        if (const int fd = m.fd.exchange (-1, std::memory_order_relaxed); fd >= 0)
            ::close (fd);
    }

    // Runs in the child of every fork() of the process, before fork returns there, with only the
    // forking thread alive: only calls that are safe there. The parent's mapping and descriptor
    // keep the parent's open file description, and with it every slot lock the parent holds,
    // alive; both go, and with them what this copy knew of the parent's claims. The copies of the
    // parent's instances see a new generation and hold no slot from here on.
    void leaveParentsBridge() noexcept
    {
        auto& m = mapping();
        generationOfThisCopy.fetch_add (1, std::memory_order_relaxed);
        forgetMapping (m);
        // The parent's other threads, and their operations under way, do not exist here.
        const bool closed = (m.use.load (std::memory_order_relaxed) & kClosed) != 0;
        m.use.store (closed ? kClosed : 0, std::memory_order_relaxed);
        for (auto& token : m.lockedToken)
            token.store (0, std::memory_order_relaxed);
        m.still = {};
        // A thread of the parent may have held them at the fork, opening the bridge for the first
        // time among others; that thread does not exist here.
        m.reopening.forgetHolder();
        m.sweepLock.forgetHolder();
        // A first open the parent had not finished is the child's own first open now.
        if (!closed)
            m.leftAtFork.store (true, std::memory_order_release);
    }

    // Registered as the module is loaded, before any thread can use the bridge. On glibc a handler
    // registered from a shared object is removed when that object is unloaded, so a host that
    // unloads the plug-in and forks later calls nothing that is gone; elsewhere this module stays
    // loaded instead. When the module is unloaded (or the process ends) with no slot held by this
    // copy and no operation under way, its mapping and descriptor go with it, so a host that loads
    // and unloads the plug-in again and again keeps no object mapped per load. Otherwise the
    // mapping is left to the process's end: a copy still holding a slot has instances that may
    // touch it during teardown, and a host may end while another of its threads creates or deletes
    // a plug-in or plays; that thread goes on, and finds the bridge closed at its next operation.
    struct ModuleLifetime
    {
        ModuleLifetime() noexcept
        {
#if !defined(__GLIBC__)
            Dl_info info{};
            if (::dladdr (reinterpret_cast<const void*> (&leaveParentsBridge), &info) != 0 && info.dli_fname != nullptr)
                (void)::dlopen (info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
            (void)::pthread_atfork (nullptr, nullptr, &leaveParentsBridge);
        }

        ~ModuleLifetime()
        {
            auto& m = mapping();
            uint64_t unused = 0;
            if (!m.use.compare_exchange_strong (unused, kClosed, std::memory_order_acq_rel))
                return;
            m.neverOpened.store (false, std::memory_order_relaxed);
            m.leftAtFork.store (false, std::memory_order_relaxed);
            forgetMapping (m);
        }
    };
    ModuleLifetime moduleLifetime;

    // With m.reopening held. Checked again under the lock: a caller that came first may have
    // opened the bridge meanwhile, and a second open would replace the descriptor whose open file
    // description holds this copy's slot locks.
    unsigned char* openUnlessMapped (Mapping& m) noexcept
    {
        if (auto* base = m.base.load (std::memory_order_acquire))
            return base;
        if ((m.use.load (std::memory_order_relaxed) & kClosed) != 0)
            return nullptr;
        openMapping (m);
        // Only now: a caller that came meanwhile waits for this open instead of finding no bridge.
        m.neverOpened.store (false, std::memory_order_release);
        m.leftAtFork.store (false, std::memory_order_release);
        return m.base.load (std::memory_order_acquire);
    }

    // Opens the bridge when an open is due (the first of the process, or a child of fork()'s own),
    // one caller at a time; whoever finds no open due gets what is there.
    unsigned char* openWhenDue (Mapping& m, bool due) noexcept
    {
        if (!due)
            return m.base.load (std::memory_order_acquire);
        const std::lock_guard<ForkSafeLock> oneOpen (m.reopening);
        return openUnlessMapped (m);
    }

    // The first open of the process, whoever asks; in a child of fork() whose parent had not
    // finished its own, the child's first open.
    unsigned char* openIfNeverOpened (Mapping& m) noexcept
    {
        return openWhenDue (m, m.neverOpened.load (std::memory_order_acquire));
    }

    // The mapping for the claims and the sweeps (never the audio thread's calls): in a child of
    // fork() the first of them opens the bridge of its own. An open that ended since the first
    // look published the base before it cleared the flags.
    unsigned char* baseForClaims() noexcept
    {
        auto& m = mapping();
        if (auto* base = m.base.load (std::memory_order_acquire))
            return base;
        return openWhenDue (m, m.neverOpened.load (std::memory_order_acquire) ||
                                   m.leftAtFork.load (std::memory_order_acquire));
    }

    unsigned char* mappedBase() noexcept
    {
        auto& m = mapping();
        if (auto* base = m.base.load (std::memory_order_acquire))
            return base;
        return openIfNeverOpened (m);
    }

    std::atomic<uint32_t> claimCounter { 1 };

    uint32_t nextToken() noexcept
    {
        return makeOwnerToken ((uint32_t) ::getpid(), claimCounter.fetch_add (1, std::memory_order_relaxed));
    }

    BridgeSlot* slotOrNull (uint32_t slot) noexcept
    {
        auto* base = mappedBase();
        if (base == nullptr || slot >= (uint32_t) kNumSlots)
            return nullptr;
        return reinterpret_cast<BridgeSlot*> (base + (std::size_t) slot * kSlotSize);
    }

    BridgeSlot* claimedSlot (uint32_t slot) noexcept
    {
        auto* s = slotOrNull (slot);
        if (s == nullptr || s->ownerToken.load (std::memory_order_acquire) == 0)
            return nullptr;
        return s;
    }

    // Ring copies are plain memory copies: the write head's release/acquire
    // pair orders them, and a reader lapped by its writer is accepted (every
    // reader sanitises what it takes).
    void copyFromRing (const float* ring, float* out, int32_t count, int64_t startPos) noexcept
    {
        while (count > 0)
        {
            const auto first = (uint32_t) (startPos & kRingMask);
            const auto n = (int32_t) std::min<int64_t> (count, kRingLength - first);
            std::memcpy (out, ring + first, sizeof (float) * (std::size_t) n);
            out += n;
            startPos += n;
            count -= n;
        }
    }

    // One channel of a viewed range, its pieces one after the other.
    void copyPieces (const float* const* pieces, const int32_t* lengths, int count, float* out) noexcept
    {
        for (int p = 0; p < count; ++p)
        {
            std::memcpy (out, pieces[p], sizeof (float) * (std::size_t) lengths[p]);
            out += lengths[p];
        }
    }

    // Where [startPos, startPos + count) lies in a slot's rings: the one place that decides whether a
    // range may be read (claimed slot, written and not yet overwritten). viewRange hands the pieces
    // out and readRange copies them; inlined in both, the copy pays no extra call.
    [[gnu::always_inline]] inline bool piecesOfRange (uint32_t slot, int32_t count, int64_t startPos,
                                                      RingPieces& pieces) noexcept
    {
        pieces = RingPieces{};
        if (slot >= (uint32_t)kNumSlots || startPos < 0)
            return false;
        auto* s = claimedSlot (slot);
        if (s == nullptr)
            return false;

        const auto head = s->writeHead.load (std::memory_order_acquire);
        if (!rangeAvailable (startPos, count, head))
            return false;

        while (count > 0 && pieces.count < 2)
        {
            const auto first = (uint32_t)(startPos & kRingMask);
            const auto n = (int32_t)std::min<int64_t> (count, kRingLength - first);
            pieces.left[pieces.count] = s->ringLeft + first;
            pieces.right[pieces.count] = s->ringRight + first;
            pieces.length[pieces.count] = n;
            pieces.count++;
            startPos += n;
            count -= n;
        }
        return true;
    }

    void copyToRing (float* ring, const float* in, int32_t count, int64_t startPos) noexcept
    {
        while (count > 0)
        {
            const auto first = (uint32_t) (startPos & kRingMask);
            const auto n = (int32_t) std::min<int64_t> (count, kRingLength - first);
            std::memcpy (ring + first, in, sizeof (float) * (std::size_t) n);
            in += n;
            startPos += n;
            count -= n;
        }
    }

    // Records are read while their owner rewrites them; relaxed per-float
    // accesses keep that well-defined without ordering cost.
    void storeFloats (float* dest, const float* src, int32_t count) noexcept
    {
        for (int32_t i = 0; i < count; ++i)
            std::atomic_ref<float> (dest[i]).store (src[i], std::memory_order_relaxed);
    }

    void loadFloats (float* dest, float* src, int32_t count) noexcept
    {
        for (int32_t i = 0; i < count; ++i)
            dest[i] = std::atomic_ref<float> (src[i]).load (std::memory_order_relaxed);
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

BridgeSlot* slotAt (uint32_t slot) noexcept
{
    const Operation op;
    return op ? slotOrNull (slot) : nullptr;
}

uint32_t forkGeneration() noexcept
{
    return generationOfThisCopy.load (std::memory_order_relaxed);
}

bool isMapped() noexcept
{
    const Operation op;
    return op && baseForClaims() != nullptr;
}

bool reopenIfAbsent() noexcept
{
    const Operation op;
    if (!op)
        return false;
    auto& m = mapping();
    if (m.base.load (std::memory_order_acquire) != nullptr)
        return true;
    if (m.neverOpened.load (std::memory_order_acquire))
        return openIfNeverOpened (m) != nullptr;

    // Never waits: a second caller at the same moment just finds the bridge still absent.
    std::unique_lock<ForkSafeLock> turn (m.reopening, std::try_to_lock);
    if (!turn.owns_lock())
        return false;
    if (!m.leftAtFork.load (std::memory_order_acquire) && m.base.load (std::memory_order_acquire) == nullptr &&
        std::chrono::steady_clock::now() - m.lastAttempt < std::chrono::seconds (1))
        return false;

    return openUnlessMapped (m) != nullptr;
}

void userObjectName (uint32_t uid, char* out, std::size_t size) noexcept
{
    if (out != nullptr && size > 0)
        std::snprintf (out, size, "%s-%u", kObjectName, (unsigned) uid);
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

void writeAudio (uint32_t slot, uint32_t bus, const float* left, const float* right, int32_t count,
                 int64_t startPos, double sampleRate) noexcept
{
    const Operation op;
    if (!op || slot >= (uint32_t) kNumSlots || left == nullptr || right == nullptr || startPos < 0)
        return;
    auto* s = slotOrNull (slot);
    if (s == nullptr)
        return;

    // A position so far out that the new head would not fit in 64 bits is no position.
    const int32_t m = std::min<int32_t> (count, kRingLength);
    if (m > 0 && startPos > std::numeric_limits<int64_t>::max() - m)
        return;
    if (m > 0)
    {
        copyToRing (s->ringLeft, left, m, startPos);
        copyToRing (s->ringRight, right, m, startPos);
    }

    s->busId.store (bus, std::memory_order_seq_cst);
    std::atomic_ref<float> (s->writerSampleRate).store ((float) sampleRate, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    s->writeHead.store (startPos + m, std::memory_order_release);
}

void writeMeta (uint32_t slot, const float* values, int32_t count) noexcept
{
    const Operation op;
    if (!op || slot >= (uint32_t) kNumSlots || values == nullptr)
        return;
    auto* s = slotOrNull (slot);
    if (s == nullptr || count < 1)
        return;
    storeFloats (s->meta, values, std::min<int32_t> (count, kMetaCount));
}

bool readMeta (uint32_t slot, uint32_t* busOut, float* out, int32_t count) noexcept
{
    const Operation op;
    if (!op || slot >= (uint32_t) kNumSlots)
        return false;
    auto* s = claimedSlot (slot);
    if (s == nullptr)
        return false;

    if (busOut != nullptr)
        *busOut = s->busId.load (std::memory_order_relaxed);
    if (out != nullptr && count >= 1)
        loadFloats (out, s->meta, std::min<int32_t> (count, kMetaCount));
    return true;
}

bool readHead (uint32_t slot, int64_t* headOut) noexcept
{
    const Operation op;
    if (!op || slot >= (uint32_t) kNumSlots || headOut == nullptr)
        return false;
    auto* s = claimedSlot (slot);
    if (s == nullptr)
        return false;
    *headOut = s->writeHead.load (std::memory_order_acquire);
    return true;
}

bool viewRange (uint32_t slot, int32_t count, int64_t startPos, RingPieces& pieces) noexcept
{
    const Operation op;
    if (!op)
    {
        pieces = RingPieces{};
        return false;
    }
    return piecesOfRange (slot, count, startPos, pieces);
}

// A view plus a copy, so the two refuse exactly the same ranges.
bool readRange (uint32_t slot, float* left, float* right, int32_t count, int64_t startPos) noexcept
{
    const Operation op;
    RingPieces pieces;
    if (!op || left == nullptr || right == nullptr || ! piecesOfRange (slot, count, startPos, pieces))
        return false;

    copyPieces (pieces.left, pieces.length, pieces.count, left);
    copyPieces (pieces.right, pieces.length, pieces.count, right);
    return true;
}

bool readLatest (uint32_t slot, float* left, float* right, int32_t count, int64_t* headOut) noexcept
{
    const Operation op;
    if (!op || slot >= (uint32_t) kNumSlots || left == nullptr || right == nullptr || count < 1)
        return false;
    auto* s = claimedSlot (slot);
    if (s == nullptr)
        return false;

    const auto head = s->writeHead.load (std::memory_order_acquire);
    if (head < count)
        return false;

    copyFromRing (s->ringLeft, left, count, head - count);
    copyFromRing (s->ringRight, right, count, head - count);
    if (headOut != nullptr)
        *headOut = head;
    return true;
}

void mixAllByBus (float* const* outLeft, float* const* outRight, uint8_t* flags, int32_t numBuses, int32_t count,
                  int64_t startPos) noexcept
{
    for (int32_t b = 0; b < numBuses; ++b)
    {
        if (count >= 1)
        {
            if (outLeft != nullptr && outLeft[b] != nullptr)
                std::fill (outLeft[b], outLeft[b] + count, 0.0f);
            if (outRight != nullptr && outRight[b] != nullptr)
                std::fill (outRight[b], outRight[b] + count, 0.0f);
        }
        if (flags != nullptr)
            flags[b] = 0;
    }

    const Operation op;
    if (!op || startPos < 0 || mappedBase() == nullptr)
        return;

    for (uint32_t i = 0; i < (uint32_t) kNumSlots; ++i)
    {
        auto* s = claimedSlot (i);
        if (s == nullptr)
            continue;
        const auto head = s->writeHead.load (std::memory_order_acquire);
        if (! rangeAvailable (startPos, count, head))
            continue;
        const auto bus = (int32_t) s->busId.load (std::memory_order_relaxed);
        if (bus < 0 || bus >= numBuses)
            continue;
        if (outLeft == nullptr || outRight == nullptr || outLeft[bus] == nullptr || outRight[bus] == nullptr)
            continue;

        for (int32_t k = 0; k < count; ++k)
        {
            const auto idx = (uint32_t) ((startPos + k) & kRingMask);
            outLeft[bus][k] += s->ringLeft[idx];
            outRight[bus][k] += s->ringRight[idx];
        }
        if (flags != nullptr)
            flags[bus] = 1;
    }
}
} // namespace zqk::bridge
