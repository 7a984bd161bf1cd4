// Global operator new/delete are replaced, and malloc and friends are interposed
// (forwarding to glibc's own entry points), so an allocation made anywhere in
// this executable (JUCE, the standard library's inline code, the bridge) is
// seen. Counting is armed only on the calling thread.
#include "CountingAllocator.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

// glibc's internal allocator entry points, so the replacements below reach the real allocator
// without calling themselves.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace
{
// thread_local, so only allocations on a thread that called arm(true) are counted; other threads
// allocate uncounted.
thread_local bool armed = false;
// Shared by all threads and atomic, because an armed thread may allocate while another thread
// calls reset or count.
std::atomic<long> counted{0};

// Relaxed order is enough, because only the final total is read.
void noteAllocation() noexcept
{
    if (armed)
        counted.fetch_add (1, std::memory_order_relaxed);
}

// A zero size asks for one byte, so operator new still returns a distinct non-null pointer. On
// failure it throws, as plain new must.
void* allocate (std::size_t size)
{
    noteAllocation();
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// The aligned form of allocate; the size_t cast passes the enum's alignment value to memalign.
void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    if (void* p = __libc_memalign ((size_t)alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

extern "C"
{
    // Counted even for a zero size, since it is still a call into the allocator.
    void* malloc (size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }
    void* calloc (size_t count, size_t size)
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }
    void* realloc (void* p, size_t size)
    {
        noteAllocation();
        return __libc_realloc (p, size);
    }
    void* memalign (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }
    void* aligned_alloc (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }
    // On failure it returns ENOMEM and leaves *out untouched.
    int posix_memalign (void** out, size_t alignment, size_t size)
    {
        noteAllocation();
        void* p = __libc_memalign (alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
    // Frees are not counted; the counter tracks allocations only.
    void free (void* p)
    {
        __libc_free (p);
    }
}

void* operator new (std::size_t size)
{
    return allocate (size);
}
void* operator new[] (std::size_t size)
{
    return allocate (size);
}
// The nothrow forms return null on failure instead of throwing.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new (std::size_t size, std::align_val_t a)
{
    return allocateAligned (size, a);
}
void* operator new[] (std::size_t size, std::align_val_t a)
{
    return allocateAligned (size, a);
}
// Every delete form goes to __libc_free, whatever the size or alignment, because memalign memory
// is released by free as well.
void operator delete (void* p) noexcept
{
    __libc_free (p);
}
void operator delete[] (void* p) noexcept
{
    __libc_free (p);
}
void operator delete (void* p, std::size_t) noexcept
{
    __libc_free (p);
}
void operator delete[] (void* p, std::size_t) noexcept
{
    __libc_free (p);
}
void operator delete (void* p, std::align_val_t) noexcept
{
    __libc_free (p);
}
void operator delete[] (void* p, std::align_val_t) noexcept
{
    __libc_free (p);
}
void operator delete (void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free (p);
}
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free (p);
}

namespace zqk::test::allocations
{
// Affects only the calling thread's flag.
void arm (bool on) noexcept
{
    armed = on;
}

// Zeroes the total shared by all threads; the armed flags are left as they are.
void reset() noexcept
{
    counted.store (0);
}

long count() noexcept
{
    return counted.load();
}
} // namespace zqk::test::allocations
