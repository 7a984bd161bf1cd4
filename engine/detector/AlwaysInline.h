#pragma once

// For the small named steps of the engines' sample loops: they are functions for
// reading, but a call per step and sample would spill every live float register,
// and only inlined does the compiler see that the arrays they share never overlap.
#if defined(__GNUC__)
#define ZQK_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define ZQK_ALWAYS_INLINE inline
#endif
