// The rings and records: what the audio threads publish and read, with atomics and plain copies
// only. Nothing here makes a system call or waits. The calls of an instance that holds a slot take
// no count of operations under way: the slot it holds keeps the mapping, and an audio thread of
// every instance touching one process-wide word per call would be paid on every block.
#include "bridge/BridgeInternal.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zqk::bridge
{
using namespace detail;

static_assert (offsetof (BridgeSlot, ownerToken) == 0);
static_assert (offsetof (BridgeSlot, writeHead) == 8);
static_assert (offsetof (BridgeSlot, busId) == 16);
static_assert (offsetof (BridgeSlot, meta) == 20);
static_assert (offsetof (BridgeSlot, writerSampleRate) == 84);
static_assert (offsetof (BridgeSlot, ringLeft) == 88);
static_assert (offsetof (BridgeSlot, ringRight) == 262232);
static_assert (sizeof (BridgeSlot) == kSlotSize);
static_assert (kObjectSize == 8390016);

namespace
{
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
} // namespace

void writeAudio (uint32_t slot, uint32_t bus, const float* left, const float* right, int32_t count,
                 int64_t startPos, double sampleRate) noexcept
{
    if (slot >= (uint32_t) kNumSlots || left == nullptr || right == nullptr || startPos < 0)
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
    if (slot >= (uint32_t) kNumSlots || values == nullptr)
        return;
    auto* s = slotOrNull (slot);
    if (s == nullptr || count < 1)
        return;
    storeFloats (s->meta, values, std::min<int32_t> (count, kMetaCount));
}

namespace
{
    bool copyRecord (uint32_t slot, uint32_t* busOut, float* out, int32_t count) noexcept
    {
        if (slot >= (uint32_t) kNumSlots)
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
} // namespace

bool readMeta (uint32_t slot, uint32_t* busOut, float* out, int32_t count) noexcept
{
    return copyRecord (slot, busOut, out, count);
}

bool readMetaWithoutSlot (uint32_t slot, uint32_t* busOut, float* out, int32_t count) noexcept
{
    const Operation op;
    return op && copyRecord (slot, busOut, out, count);
}

bool readHead (uint32_t slot, int64_t* headOut) noexcept
{
    if (slot >= (uint32_t) kNumSlots || headOut == nullptr)
        return false;
    auto* s = claimedSlot (slot);
    if (s == nullptr)
        return false;
    *headOut = s->writeHead.load (std::memory_order_acquire);
    return true;
}

bool viewRange (uint32_t slot, int32_t count, int64_t startPos, RingPieces& pieces) noexcept
{
    return piecesOfRange (slot, count, startPos, pieces);
}

// A view plus a copy, so the two refuse exactly the same ranges.
bool readRange (uint32_t slot, float* left, float* right, int32_t count, int64_t startPos) noexcept
{
    RingPieces pieces;
    if (left == nullptr || right == nullptr || ! piecesOfRange (slot, count, startPos, pieces))
        return false;

    copyPieces (pieces.left, pieces.length, pieces.count, left);
    copyPieces (pieces.right, pieces.length, pieces.count, right);
    return true;
}

bool readLatest (uint32_t slot, float* left, float* right, int32_t count, int64_t* headOut) noexcept
{
    if (slot >= (uint32_t) kNumSlots || left == nullptr || right == nullptr || count < 1)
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
