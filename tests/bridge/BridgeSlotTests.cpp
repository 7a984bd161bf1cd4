/*
 * Tests of the bridge's slot table as one process sees it: the object's layout, owner tokens,
 * claims and releases, the audio ring with its write head, the sixteen-float meta record, mixing
 * by bus, and a writer and a reader on two threads. Each test claims a slot first, then writes
 * audio or meta, then checks the readers. A release makes every reader refuse the slot while its
 * data stays in place. The fixture frees every slot before each test but keeps the object's
 * contents, so a fresh claim has to start clean on its own.
 */
#include "bridge/Bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <cmath>
#include <limits>
#include <unistd.h>
#include <vector>

using namespace zqk::bridge;

namespace
{
// Every test starts with all slots free; the object itself may hold data
// from earlier tests of the same process, as it would on a real machine.
class BridgeTest : public ::testing::Test
{
protected:
    // Releasing all kNumSlots slots means claimAnySlot (15) returns 0, the lowest free slot, which
    // the tests below rely on.
    void SetUp() override
    {
        ASSERT_TRUE (isMapped());
        for (uint32_t i = 0; i < kNumSlots; ++i)
            releaseSlot (i);
    }

    // Each value names its own index, e.g. ramp (3, 10.0f) gives 10, 11, 12, so a sample read back
    // shows where it came from.
    static std::vector<float> ramp (int count, float start, float step = 1.0f)
    {
        std::vector<float> v ((size_t) count);
        for (int k = 0; k < count; ++k)
            v[(size_t) k] = start + step * (float) k;
        return v;
    }

    // Undoes the (pid << 16) ^ counter form that BridgeTokens checks, for tokens this process
    // drew: with pid 1234, counter 5 gives a token whose counterOf is 5.
    static uint32_t counterOf (uint32_t token) { return token ^ ((uint32_t) ::getpid() << 16); }
};
} // namespace

TEST (BridgeLayout, SlotsTileTheObjectExactly)
{
    // The object holds exactly 16 slots and nothing else: 16 × 524,376 = 8,390,016 bytes.
    EXPECT_EQ (sizeof (BridgeSlot), 524376u);
    EXPECT_EQ (kObjectSize, 8390016u);
    ASSERT_TRUE (isMapped());
    auto* first = reinterpret_cast<unsigned char*> (slotAt (0));
    EXPECT_EQ (reinterpret_cast<unsigned char*> (slotAt (15)) - first, 15 * 524376);
    // The mapping starts on an 8-byte boundary and 524,376 is a multiple of 8, so every slot
    // starts on one too.
    EXPECT_EQ (reinterpret_cast<uintptr_t> (first) % 8, 0u);
    // Index 16 is past the last slot and yields no pointer.
    EXPECT_EQ (slotAt (16), nullptr);
}

TEST (BridgeTokens, NeverZero)
{
    // Rows where (pid << 16) ^ counter would be zero come out as 1, since a zero token marks a
    // free slot: pid 1 and counter 65536 cancel, pid 0x10000 shifts out of 32 bits leaving 0 ^ 0,
    // and 0xFFFF << 16 equals 0xFFFF0000.
    const struct
    {
        uint32_t pid, counter, token;
    } cases[] = {
        { 1234, 1, (1234u << 16) ^ 1u }, { 1, 65536, 1 }, { 0x10000, 0, 1 }, { 0xFFFF, 0xFFFF0000u, 1 }, { 7, 8, (7u << 16) ^ 8u },
    };
    for (const auto& c : cases)
        EXPECT_EQ (makeOwnerToken (c.pid, c.counter), c.token) << c.pid << " " << c.counter;
}

TEST_F (BridgeTest, GeneralClaimsNeverHandOutTheGlobalSlot)
{
    // General claims hand out slots 0 to 14 in order; the sixteenth attempt finds them all taken
    // rather than falling back to slot 15.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ (claimAnySlot (15), i);
    EXPECT_EQ (claimAnySlot (15), -1);

    EXPECT_TRUE (claimSlot (15));
    // Claiming a held slot fails even when this process is the one holding it.
    EXPECT_FALSE (claimSlot (15));
    EXPECT_FALSE (claimSlot (15));
    releaseSlot (15);
    EXPECT_TRUE (claimSlot (15));
}

TEST_F (BridgeTest, ClaimScanBoundsAndCounter)
{
    // n above 16 scans all 16 slots.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (claimAnySlot (100), i);
    // With n = 100 clamped to 16, slot 15 is handed out as well, and a seventeenth claim fails.
    EXPECT_EQ (claimAnySlot (100), -1);
    for (uint32_t i = 0; i < 16; ++i)
        releaseSlot (i);

    // n = 0 fails but still draws a counter value: the next token skips one.
    ASSERT_TRUE (claimSlot (4));
    const auto before = counterOf (slotAt (4)->ownerToken.load());
    releaseSlot (4);
    // Each of these failing calls still draws a counter value: claimSlot (4) drew c, these two
    // draw c + 1 and c + 2, so the next claim of slot 4 gets c + 3.
    EXPECT_EQ (claimAnySlot (0), -1);
    EXPECT_EQ (claimAnySlot (-5), -1);
    ASSERT_TRUE (claimSlot (4));
    EXPECT_EQ (counterOf (slotAt (4)->ownerToken.load()), before + 3);
    EXPECT_NE (slotAt (4)->ownerToken.load(), 0u);
}

TEST_F (BridgeTest, ReleasedSlotReadsAbsentAndNewClaimStartsClean)
{
    ASSERT_EQ (claimAnySlot (15), 0);
    const auto data = ramp (256, 1.0f);
    writeAudio (0, 7, data.data(), data.data(), 256, 1000, 44100.0);
    const float rec[16] = { 1, 7, 2, 0, 2, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5.5f };
    writeMeta (0, rec, 16);

    // After the release every reader refuses slot 0 and leaves its out values untouched, the head
    // staying at -1.
    releaseSlot (0);
    float meta[16], l[16], r[16];
    int64_t head = -1;
    EXPECT_FALSE (readMeta (0, nullptr, meta, 16));
    EXPECT_FALSE (readMetaWithoutSlot (0, nullptr, meta, 16));
    EXPECT_FALSE (readHead (0, &head));
    EXPECT_FALSE (readRange (0, l, r, 16, 1100));
    EXPECT_FALSE (readLatest (0, l, r, 16, &head));
    EXPECT_EQ (head, -1);
    // The data itself is intact; only the token says "free".
    EXPECT_EQ (slotAt (0)->meta[15], 5.5f);
    EXPECT_EQ (slotAt (0)->ringLeft[1100 & kRingMask], data[100]);

    // Claiming again shows a zeroed record and head 0, so position 1100, readable before, now lies
    // past the head and is refused, and readLatest has no history even for one sample.
    ASSERT_EQ (claimAnySlot (15), 0);
    std::fill (std::begin (meta), std::end (meta), 9.0f);
    EXPECT_TRUE (readMeta (0, nullptr, meta, 16));
    for (float m : meta)
        EXPECT_EQ (m, 0.0f);
    ASSERT_TRUE (readHead (0, &head));
    EXPECT_EQ (head, 0);
    EXPECT_FALSE (readRange (0, l, r, 16, 1100));
    EXPECT_FALSE (readLatest (0, l, r, 1, &head));

    // Once the new owner publishes a block, every older position a reader may take with it reads
    // as silence, the previous owner's samples among them: nothing of theirs is heard as the new
    // owner's.
    const auto mine = ramp (16, 500.0f);
    writeAudio (0, 3, mine.data(), mine.data(), 16, 70000, 48000.0);
    std::vector<float> left (kRingLength), right (kRingLength);
    // With head 70,016 the full window starts at 4,480; ring index 1100, which still held the
    // previous owner's data[100], now stands for position 66,636 inside it and must read 0.
    ASSERT_TRUE (readRange (0, left.data(), right.data(), kRingLength, 70016 - kRingLength));
    int stale = 0;
    for (int k = 0; k < kRingLength - 16; ++k)
        stale += left[(size_t)k] != 0.0f || right[(size_t)k] != 0.0f;
    EXPECT_EQ (stale, 0);
    EXPECT_EQ (left[kRingLength - 16], 500.0f);
}

TEST_F (BridgeTest, WriteWrapsAroundTheRingAndReadsBackInOrder)
{
    ASSERT_EQ (claimAnySlot (15), 0);
    const auto left = ramp (12, 10.0f), right = ramp (12, -10.0f, -1.0f);
    // Positions 65,530 to 65,541 map through kRingMask to indices 65,530..65,535 and then 0..5.
    writeAudio (0, 3, left.data(), right.data(), 12, 65530, 48000.0);

    EXPECT_EQ (slotAt (0)->ringLeft[65535], left[5]);
    EXPECT_EQ (slotAt (0)->ringLeft[0], left[6]);
    EXPECT_EQ (slotAt (0)->ringRight[5], right[11]);
    int64_t head = 0;
    ASSERT_TRUE (readHead (0, &head));
    // The head is start plus count: 65,530 + 12.
    EXPECT_EQ (head, 65542);
    EXPECT_EQ (slotAt (0)->busId.load(), 3u);
    EXPECT_EQ (slotAt (0)->writerSampleRate, 48000.0f);

    std::vector<float> l (12), r (12);
    ASSERT_TRUE (readRange (0, l.data(), r.data(), 12, 65530));
    EXPECT_EQ (l, left);
    EXPECT_EQ (r, right);

    ASSERT_TRUE (readLatest (0, l.data(), r.data(), 12, &head));
    EXPECT_EQ (l, left);
    EXPECT_EQ (head, 65542);

    // Taken in place, the same range comes as the ring's last six samples and then its first six.
    RingPieces pieces;
    ASSERT_TRUE (viewRange (0, 12, 65530, pieces));
    ASSERT_EQ (pieces.count, 2);
    EXPECT_EQ (pieces.length[0], 6);
    EXPECT_EQ (pieces.length[1], 6);
    std::vector<float> viewedLeft, viewedRight;
    for (int piece = 0; piece < pieces.count; ++piece)
    {
        viewedLeft.insert (viewedLeft.end(), pieces.left[piece], pieces.left[piece] + pieces.length[piece]);
        viewedRight.insert (viewedRight.end(), pieces.right[piece], pieces.right[piece] + pieces.length[piece]);
    }
    EXPECT_EQ (viewedLeft, left);
    EXPECT_EQ (viewedRight, right);
}

TEST_F (BridgeTest, ReadRangeAvailabilityWindow)
{
    ASSERT_EQ (claimAnySlot (15), 0);
    const auto data = ramp (kRingLength, 0.0f);
    // Head 100,000: positions 34,464 .. 99,999 are readable.
    writeAudio (0, 0, data.data(), data.data(), kRingLength, 100000 - kRingLength, 48000.0);

    struct Case
    {
        int64_t start;
        int32_t count;
        bool readable;
    };
    // A range is readable when start ≥ head − kRingLength and start + count ≤ head: 99,950 + 51
    // overruns the head by one, 34,463 is one before the oldest kept sample, and a zero count is
    // still checked at both ends.
    const Case cases[] = {
        { 34464, 100, true },   { 34463, 100, false }, { 99950, 50, true }, { 99950, 51, false },
        { 100000, 0, true },    { 34464, 0, true },    { 34463, 0, false }, { 100001, 0, false },
        { 34464, 65536, true }, { 0, 10, false },
    };
    std::vector<float> l (kRingLength), r (kRingLength);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "start " << c.start << " count " << c.count);
        EXPECT_EQ (readRange (0, l.data(), r.data(), c.count, c.start), c.readable);
        // The bare test on the same head gives the same answer as both slot readers for every row.
        EXPECT_EQ (rangeAvailable (c.start, c.count, 100000), c.readable);
        RingPieces pieces;
        EXPECT_EQ (viewRange (0, c.count, c.start, pieces), c.readable);
        int32_t viewed = 0;
        for (int piece = 0; piece < pieces.count; ++piece)
            viewed += pieces.length[piece];
        // A refused view reports no pieces.
        EXPECT_EQ (viewed, c.readable ? c.count : 0);
    }
    ASSERT_TRUE (readRange (0, l.data(), r.data(), 3, 99997));
    // The write began at 34,464 with data[0], so position 99,997 holds data[65,533].
    EXPECT_EQ (l[0], data[(size_t) (99997 - 34464)]);
}

// A write head is whatever the slot's owner (or a broken peer) left there, and a start position
// whatever a host reported: no pair of them may overflow the availability test or the new head.
TEST_F (BridgeTest, HeadsAndPositionsAtTheEndsOfTheRange)
{
    constexpr auto lowest = std::numeric_limits<int64_t>::min();
    constexpr auto highest = std::numeric_limits<int64_t>::max();

    struct Case
    {
        int64_t start;
        int32_t count;
        int64_t head;
        bool readable;
    };
    // The rows sit where head − kRingLength or start + count would leave the int64_t range: with
    // the lowest head nothing at 0 is readable, and with the highest the window still ends exactly
    // at the head.
    const Case cases[] = {
        {0, 10, lowest, false},
        {0, 0, lowest + 5, false},
        {0, 10, highest, false},
        {highest - 10, 10, highest, true},
        {highest - 10, 11, highest, false},
        {highest, 1, highest, false},
        {highest, 0, highest, true},
        {highest - kRingLength, 10, highest, true},
        {highest - kRingLength - 1, 10, highest, false},
        {lowest, 10, lowest + 10, true},
        {lowest, 10, lowest + 9, false},
        {0, -5, -1, true},
    };
    ASSERT_EQ (claimAnySlot (15), 0);
    // Bus 0 makes slot 0 a source for the single output bus mixed below.
    slotAt (0)->busId.store (0);
    std::vector<float> l (16), r (16);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "start " << c.start << " count " << c.count << " head " << c.head);
        EXPECT_EQ (rangeAvailable (c.start, c.count, c.head), c.readable);

        slotAt (0)->writeHead.store (c.head);
        // The slot readers also refuse negative starts, so they match rangeAvailable only for
        // starts of 0 or more.
        EXPECT_EQ (readRange (0, l.data(), r.data(), c.count, c.start), c.readable && c.start >= 0);
        RingPieces pieces;
        EXPECT_EQ (viewRange (0, c.count, c.start, pieces), c.readable && c.start >= 0);

        float* left[1] = {l.data()};
        float* right[1] = {r.data()};
        uint8_t flag = 0;
        mixAllByBus (left, right, &flag, 1, c.count, c.start);
        // The flag is set only when the slot's range was mixed into bus 0.
        EXPECT_EQ (flag != 0, c.readable && c.start >= 0);
    }

    // A start so far out that the new head would not fit is ignored like a negative one.
    slotAt (0)->writeHead.store (7);
    writeAudio (0, 0, l.data(), r.data(), 16, highest - 15, 48000.0);
    // Sixteen samples at highest − 15 would end at highest + 1, so that write is dropped and the
    // head keeps 7; fifteen end exactly at highest.
    EXPECT_EQ (slotAt (0)->writeHead.load(), 7);
    writeAudio (0, 0, l.data(), r.data(), 15, highest - 15, 48000.0);
    EXPECT_EQ (slotAt (0)->writeHead.load(), highest);
}

TEST_F (BridgeTest, ReadLatestNeedsEnoughHistory)
{
    ASSERT_EQ (claimAnySlot (15), 0);
    const auto data = ramp (100, 1.0f);
    writeAudio (0, 0, data.data(), data.data(), 100, 0, 48000.0);

    std::vector<float> l (128), r (128);
    int64_t head = -1;
    // Only 100 samples precede the head, so 128 is refused and head is left as it was.
    EXPECT_FALSE (readLatest (0, l.data(), r.data(), 128, &head));
    EXPECT_EQ (head, -1);
    EXPECT_FALSE (readLatest (0, l.data(), r.data(), 0, &head));
    // A null head pointer is accepted; the 100 samples come back oldest first.
    ASSERT_TRUE (readLatest (0, l.data(), r.data(), 100, nullptr));
    EXPECT_EQ (l[0], 1.0f);
    EXPECT_EQ (l[99], 100.0f);
}

TEST_F (BridgeTest, WriteCountLimits)
{
    ASSERT_EQ (claimAnySlot (15), 0);
    const auto data = ramp (kRingLength + 10, 1.0f);
    writeAudio (0, 2, data.data(), data.data(), kRingLength + 10, 500, 96000.0);
    int64_t head = 0;
    ASSERT_TRUE (readHead (0, &head));
    // The count is cut to kRingLength, so the head moves by 65,536 to 66,036 and the ten extra
    // samples, which would wrap onto indices 500..509, are not written.
    EXPECT_EQ (head, 500 + kRingLength);
    // Only the first 65,536 samples went in: position 500 holds sample 0.
    EXPECT_EQ (slotAt (0)->ringLeft[500], 1.0f);

    // A zero-sample write still sets head, bus and rate but leaves the ring alone.
    writeAudio (0, 9, data.data(), data.data(), 0, 777, 22050.0);
    ASSERT_TRUE (readHead (0, &head));
    EXPECT_EQ (head, 777);
    EXPECT_EQ (slotAt (0)->busId.load(), 9u);
    EXPECT_EQ (slotAt (0)->writerSampleRate, 22050.0f);
    EXPECT_EQ (slotAt (0)->ringLeft[500], 1.0f);
}

TEST_F (BridgeTest, MetaCopiesAtMostSixteenFloats)
{
    ASSERT_EQ (claimAnySlot (15), 0);
    const auto values = ramp (20, 1.0f);
    // Twenty values go in; only 16 are stored, and the reader copies only 16 even into a larger
    // buffer.
    writeMeta (0, values.data(), 20);
    float out[20];
    std::fill (std::begin (out), std::end (out), -1.0f);
    ASSERT_TRUE (readMeta (0, nullptr, out, 20));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (out[i], values[(size_t) i]);
    EXPECT_EQ (out[16], -1.0f);
    // The read for callers that may hold no slot copies the same.
    float counted[20];
    std::fill (std::begin (counted), std::end (counted), -1.0f);
    ASSERT_TRUE (readMetaWithoutSlot (0, nullptr, counted, 20));
    EXPECT_TRUE (std::equal (out, out + 20, counted));

    // A shorter write replaces only its prefix: meta[0] and meta[1] become 5 and 6, and meta[2]
    // keeps the earlier 3.
    writeMeta (0, values.data() + 4, 2);
    ASSERT_TRUE (readMeta (0, nullptr, out, 3));
    EXPECT_EQ (out[0], 5.0f);
    EXPECT_EQ (out[2], 3.0f);

    uint32_t bus = 99;
    writeAudio (0, 11, values.data(), values.data(), 0, 0, 48000.0);
    // A null meta buffer still yields the bus id set by the last writeAudio.
    EXPECT_TRUE (readMeta (0, &bus, nullptr, 16));
    EXPECT_EQ (bus, 11u);
    bus = 99;
    EXPECT_TRUE (readMetaWithoutSlot (0, &bus, nullptr, 16));
    EXPECT_EQ (bus, 11u);
}

TEST_F (BridgeTest, BadArgumentsAreRefused)
{
    ASSERT_EQ (claimAnySlot (15), 0);
    float buf[8] = {};
    int64_t head = 0;
    const auto data = ramp (8, 1.0f);
    // Head 8 and bus 1 are the state every refused call below must leave.
    writeAudio (0, 1, data.data(), data.data(), 8, 0, 48000.0);

    EXPECT_FALSE (claimSlot (16));
    EXPECT_FALSE (readMeta (16, nullptr, buf, 8));
    EXPECT_FALSE (readMetaWithoutSlot (16, nullptr, buf, 8));
    EXPECT_FALSE (readHead (16, &head));
    EXPECT_FALSE (readHead (0, nullptr));
    EXPECT_FALSE (readRange (0, nullptr, buf, 8, 0));
    EXPECT_FALSE (readRange (0, buf, nullptr, 8, 0));
    // A start of -1 is refused outright.
    EXPECT_FALSE (readRange (0, buf, buf, 4, -1));
    EXPECT_FALSE (readRange (99, buf, buf, 4, 0));
    EXPECT_FALSE (readLatest (0, nullptr, buf, 4, &head));
    EXPECT_FALSE (readLatest (0, buf, buf, -1, &head));

    // Ignored writes leave the slot as it was.
    writeAudio (0, 5, nullptr, data.data(), 8, 8, 48000.0);
    writeAudio (0, 5, data.data(), data.data(), 8, -8, 48000.0);
    writeAudio (16, 5, data.data(), data.data(), 8, 8, 48000.0);
    writeMeta (0, nullptr, 16);
    writeMeta (0, data.data(), 0);
    releaseSlot (1000);
    ASSERT_TRUE (readHead (0, &head));
    EXPECT_EQ (head, 8);
    EXPECT_EQ (slotAt (0)->busId.load(), 1u);
    float meta[16];
    ASSERT_TRUE (readMeta (0, nullptr, meta, 16));
    // The claim zeroed the record, and the refused writeMeta calls left it that way.
    EXPECT_EQ (meta[0], 0.0f);
}

TEST_F (BridgeTest, MixAllByBusSumsEveryClaimedSlotOfABus)
{
    const auto a = ramp (64, 1.0f), b = ramp (64, 100.0f), c = ramp (64, 1000.0f);
    ASSERT_EQ (claimAnySlot (15), 0);
    ASSERT_EQ (claimAnySlot (15), 1);
    ASSERT_EQ (claimAnySlot (15), 2);
    ASSERT_EQ (claimAnySlot (15), 3);
    writeAudio (0, 2, a.data(), a.data(), 64, 0, 48000.0);
    writeAudio (1, 2, b.data(), b.data(), 64, 0, 48000.0);
    writeAudio (2, 1, c.data(), c.data(), 64, 0, 48000.0);
    writeAudio (3, 2, c.data(), c.data(), 32, 0, 48000.0); // too short: skipped

    std::array<std::vector<float>, 4> left, right;
    float* outL[4];
    float* outR[4];
    for (int i = 0; i < 4; ++i)
    {
        left[(size_t) i].assign (64, -7.0f);
        right[(size_t) i].assign (64, -7.0f);
        outL[i] = left[(size_t) i].data();
        outR[i] = right[(size_t) i].data();
    }
    outR[1] = nullptr; // bus 1 has no right buffer: its slot is skipped
    uint8_t flags[4] = { 9, 9, 9, 9 };
    // Bus 2 gets slots 0 and 1 summed; slot 2 is dropped with bus 1's missing right buffer, and
    // slot 3's head of 32 leaves 0..63 unavailable; buses 0 and 1, with nothing mixed, come back
    // zeroed with flag 0 rather than left at -7.
    mixAllByBus (outL, outR, flags, 4, 64, 0);

    EXPECT_EQ (flags[0], 0);
    EXPECT_EQ (flags[1], 0);
    EXPECT_EQ (flags[2], 1);
    EXPECT_EQ (flags[3], 0);
    for (int k = 0; k < 64; ++k)
    {
        EXPECT_EQ (left[2][(size_t) k], a[(size_t) k] + b[(size_t) k]);
        EXPECT_EQ (left[1][(size_t) k], 0.0f);
        EXPECT_EQ (left[0][(size_t) k], 0.0f);
    }

    // A zero count leaves the flags as they were, while a negative start clears bus 2's flag and
    // zeroes its buffer.
    mixAllByBus (outL, outR, flags, 4, 0, 0);
    EXPECT_EQ (flags[2], 1);
    mixAllByBus (outL, outR, flags, 4, 64, -1);
    EXPECT_EQ (flags[2], 0);
    EXPECT_EQ (left[2][0], 0.0f);
}

// A writer publishes blocks whose samples encode their own position; a reader
// on another thread must see every sample below the head it loaded.
TEST_F (BridgeTest, PublishedBlocksAreCompleteForConcurrentReaders)
{
    const int slot = claimAnySlot (15);
    ASSERT_GE (slot, 0);
    constexpr int block = 512;
    // Four million samples wrap the 65,536-sample ring about 61 times.
    constexpr int64_t total = 4'000'000;
    std::atomic<int64_t> readerAt { 0 };
    std::atomic<int> bad { 0 };

    std::thread writer ([&]
    {
        std::vector<float> l (block), r (block);
        float meta[16];
        for (int64_t pos = 0; pos < total; pos += block)
        {
            // Stay well inside the ring so the reader is never lapped.
            while (pos - readerAt.load (std::memory_order_acquire) > 16 * block)
                std::this_thread::yield();
            for (int k = 0; k < block; ++k)
            {
                // Values stay under 100,000, far below 2^24, so each is an exact float and is
                // compared exactly.
                l[(size_t) k] = (float) ((pos + k) % 100000);
                r[(size_t) k] = -l[(size_t) k];
            }
            std::fill (std::begin (meta), std::end (meta), (float) (pos % 1000));
            // The record changes every block, so the reader's readMeta below runs while it is
            // being rewritten.
            writeMeta ((uint32_t) slot, meta, 16);
            writeAudio ((uint32_t) slot, 1, l.data(), r.data(), block, pos, 48000.0);
        }
    });

    std::vector<float> l (block), r (block);
    int64_t head = 0;
    while (head < total)
    {
        // Spins until the first full block is published; a failed readHead retries as well.
        if (! readHead ((uint32_t) slot, &head) || head < block)
            continue;
        // The block just below the loaded head must be available; a refusal counts as bad and ends
        // the loop.
        if (! readRange ((uint32_t) slot, l.data(), r.data(), block, head - block))
        {
            bad.fetch_add (1);
            break;
        }
        for (int k = 0; k < block; ++k)
            if (l[(size_t) k] != (float) ((head - block + k) % 100000) || r[(size_t) k] != -l[(size_t) k])
                bad.fetch_add (1);
        float meta[16];
        EXPECT_TRUE (readMeta ((uint32_t) slot, nullptr, meta, 16));
        // Publishing the reader's position lets the writer stay within 16 blocks (8,192 samples)
        // of it, far inside the ring.
        readerAt.store (head, std::memory_order_release);
    }
    writer.join();
    EXPECT_EQ (bad.load(), 0);
}
