// Counts heap allocations of the calling thread while armed: operator new in
// every form and the malloc family. Linking it replaces the process's
// allocation functions, so a test that uses it is an executable of its own,
// and it cannot share a process with AddressSanitizer's own allocator.
#pragma once

namespace zqk::test::allocations
{
void arm (bool on) noexcept;
void reset() noexcept;
long count() noexcept;
} // namespace zqk::test::allocations
