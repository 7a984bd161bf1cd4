// Where the bridge object lives and how this copy of the process maps it: the places a user's
// object may be, the one open at a time, leaving the parent's bridge in a child of fork(), and
// letting it go when the module goes away.
#include "bridge/BridgeInternal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(__GLIBC__)
#include <dlfcn.h>
#endif

namespace zqk::bridge
{
namespace detail
{
    constinit NeverDestroyed theMapping;
}

using namespace detail;

namespace
{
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
    // touch it during teardown (an audio thread still playing among them), and a host may end while
    // another of its threads creates or deletes a plug-in; that thread goes on, and finds the bridge
    // closed at its next counted call.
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

} // namespace

namespace detail
{
    unsigned char* openIfNeverOpened (Mapping& m) noexcept
    {
        return openWhenDue (m, m.neverOpened.load (std::memory_order_acquire));
    }

    unsigned char* baseForClaims() noexcept
    {
        auto& m = mapping();
        if (auto* base = m.base.load (std::memory_order_acquire))
            return base;
        return openWhenDue (m, m.neverOpened.load (std::memory_order_acquire) ||
                                   m.leftAtFork.load (std::memory_order_acquire));
    }
} // namespace detail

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
} // namespace zqk::bridge
