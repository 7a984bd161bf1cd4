// The bus bridge: one POSIX shared-memory object of 16 fixed slots that every
// Sum and Duva instance on the machine maps. No lock and no server: a slot is
// owned through a compare-and-swap on its token, audio is published by a
// release store of the write head, everything else is copied as plain floats
// that readers sanitise (see Records.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zqk::bridge
{
inline constexpr const char* kObjectName = "/ZenquarkBridgeV2";
inline constexpr int kNumSlots = 16;
inline constexpr int kNumGeneralSlots = 15;
inline constexpr uint32_t kGlobalSlot = 15;
inline constexpr int kRingLength = 65536;
inline constexpr uint32_t kRingMask = 0xFFFF;
inline constexpr int kMetaCount = 16;

// Wire layout of one slot; every offset is binding for other builds.
struct BridgeSlot
{
    std::atomic<uint32_t> ownerToken;
    // Holds lockedClaimMark (ownerToken) while an owner of this build holds the slot's lock
    // (see sweepDeadSlots); older builds never write or read it.
    uint32_t reserved;
    std::atomic<int64_t> writeHead;
    std::atomic<uint32_t> busId;
    float meta[kMetaCount];
    float writerSampleRate;
    float ringLeft[kRingLength];
    float ringRight[kRingLength];
};

inline constexpr std::size_t kSlotSize = 524376;
inline constexpr std::size_t kObjectSize = kSlotSize * kNumSlots; // 8,390,016

// Process-wide mapping, created on the first call of any operation. The object is this user's
// own one when it exists already (so that all of a user's plug-ins stay on one object), else the
// shared one (kObjectName) unless that belongs to another user; then this user's own one is
// created, so every user of a machine has a bridge. Null when none could be opened, sized or
// mapped safely.
//
// A child of fork() (without exec) leaves its parent's bridge at once: it unmaps it, closes the
// descriptor whose open file description holds the parent's slot locks, and forgets which slots
// the parent holds, so that neither side can take the other's live slots and a helper the host
// forked never keeps a dead host's slots claimed. Its copies of the parent's instances own
// nothing (see SlotHold); the child maps a bridge of its own at its next claim or sweep, whatever
// another thread of the parent was doing at the fork.
//
// When the module is unloaded or the process ends, the mapping goes only if no slot is held here
// and no counted call into the bridge (every call but the rings and records below) is under way
// on any thread; else it stays until the process ends. Either way a counted call that begins
// after that finds no bridge. The slot pointer (for tests and tools) stays valid while this
// process holds a slot.
BridgeSlot* slotAt (uint32_t slot) noexcept;
bool isMapped() noexcept;

// Tries to open the bridge again when no attempt has succeeded yet; true once it is mapped.
// For the message thread: a few system calls, at most one attempt a second per process, and a
// caller that finds another one attempting returns at once.
bool reopenIfAbsent() noexcept;

// This user's own object, found in the same place by every process of the user whatever its
// environment: the file kRuntimeFileName in the user's private runtime folder kRuntimeRoot/<uid>
// (only when that is a folder owned by this user that nobody else may write to; no other user can
// create the object there first), else the shared-memory object userObjectName
// ("/ZenquarkBridgeV2-<uid>"). An existing one is looked for in both places, in that order, before
// anything is created.
inline constexpr const char* kRuntimeRoot = "/run/user";
inline constexpr const char* kRuntimeFileName = "ZenquarkBridgeV2";
inline constexpr std::size_t kUserObjectNameSize = 40;
void userObjectName (uint32_t uid, char* out, std::size_t size) noexcept;

// Why an instance holds no slot, as its editor tells the user.
enum class SlotStatus : int
{
    held = 0,
    allSlotsInUse = 1, // the bridge is open, but other plug-ins hold all 15 general slots
    noBridge = 2       // no bridge object could be opened, or the system refused its slot locks
};

// (process id << 16) XOR the claim counter value, never 0.
uint32_t makeOwnerToken (uint32_t processId, uint32_t counterValue) noexcept;

// A claim also takes a write lock (an open-file-description lock, which the kernel drops
// when the process ends, however it ends) on byte `slot` of the object, before the
// compare-and-swap of the token, and keeps it until releaseSlot. Never blocks. A slot whose
// lock cannot be taken for any other reason than another holder (a kernel out of lock space)
// is not claimed at all: a claim without its lock could be freed by anyone's sweep once it is
// still, so the caller has no slot for now and tries again later.
// A claim zeroes the slot's head, record and rings: nothing of the previous owner is read as the
// new owner's, also at positions before the new owner's first block (about 0.5 MB of stores, so
// claims belong on a creating or message thread).
int claimAnySlot (int32_t n) noexcept;
bool claimSlot (uint32_t slot) noexcept;
// How many times this copy of the process was forked away from the one it started as: 0 in the
// process that loaded the module, raised in the child of every fork(). One relaxed load.
uint32_t forkGeneration() noexcept;

// The slot an instance holds, tied to the copy of the process that claimed it. A child of fork()
// has copies of its parent's instances with their slot numbers, but those slots are the parent's:
// there the copies hold nothing, publish nothing and read nothing until they claim slots of their
// own. Set on a creating or message thread right after a claim; read on the audio thread with two
// atomic loads, no system call.
class SlotHold
{
public:
    // The slot while this copy of the process holds it, else -1.
    int slot() const noexcept
    {
        const auto packed = value.load (std::memory_order_acquire);
        const auto plusOne = (uint32_t)(packed & 0xFFFFFFFFu);
        return plusOne != 0 && (uint32_t)(packed >> 32) == forkGeneration() ? (int)plusOne - 1 : -1;
    }
    // A slot noted in an older generation: a parent's, which this copy must neither use nor free.
    bool isParents() const noexcept
    {
        const auto packed = value.load (std::memory_order_acquire);
        return (packed & 0xFFFFFFFFu) != 0 && (uint32_t)(packed >> 32) != forkGeneration();
    }
    void hold (int slot) noexcept
    {
        value.store (slot >= 0 ? ((uint64_t)forkGeneration() << 32) | (uint32_t)(slot + 1) : 0,
                     std::memory_order_release);
    }

private:
    // Generation above, slot + 1 below (0 for none): one word, so no reader ever pairs a slot with
    // another claim's generation.
    std::atomic<uint64_t> value{0};
};

// Frees the slot only when this copy of the bridge claimed it and the token is still the one it
// claimed it with: never another owner's claim, and never one a child of fork() inherited.
void releaseSlot (uint32_t slot) noexcept;

// How a Sum or a Duva claims one of the general slots: the bridge is tried again first when it
// could not be opened so far (see reopenIfAbsent), and without a slot the status says why.
struct GeneralSlotClaim
{
    int slot = -1;
    SlotStatus status = SlotStatus::noBridge;
};
GeneralSlotClaim claimGeneralSlot() noexcept;

// Frees the slots whose owners have ended without releasing them (a host that crashed or
// was killed), so that they do not stay claimed until the machine restarts. A slot is
// freed only while nobody holds its byte lock, by a compare-and-swap of the token seen:
// - an owner of this build marked its claim, and a marked claim without its lock is dead;
// - an unmarked claim without a lock may belong to a running older build, so it is freed
//   only after its token, write head, bus and record have stayed unchanged for
//   kStillSlotBoundMs, as seen by the sweeps of this process.
// Bounded (at most two non-blocking fcntl calls per slot, never a wait on another
// process), so it runs on a creating or message thread; never on the audio thread.
// Returns how many slots it freed. The overload with a time is for tests: milliseconds of
// a steady clock of the caller's.
inline constexpr int64_t kStillSlotBoundMs = 2000;
int sweepDeadSlots() noexcept;
int sweepDeadSlots (int64_t nowMs) noexcept;
// The same for the instances' periodic tending: every instance of a process calls it about once
// a second, but the process sweeps at most once per kTendingSweepIntervalMs, whoever asks.
inline constexpr int64_t kTendingSweepIntervalMs = 900;
int sweepDeadSlotsWhenDue() noexcept;

// What an owner of this build keeps in `reserved` while it holds its slot's lock.
constexpr uint32_t lockedClaimMark (uint32_t token) noexcept
{
    return token ^ 0x4C4B515Au;
}

// The rings and records, for the audio thread of an instance that holds a slot of its own (its
// SlotHold shows one), and only while it holds it: the held slot keeps the mapping in place, so
// these calls count nothing and share no process-wide counter with other instances. A caller that
// may hold no slot (a message or creating thread, a Sum beyond the 15 general slots) reads
// records with readMetaWithoutSlot instead; during process exit or unload any other call of these
// without a held slot may find the bridge unmapped under it.
void writeAudio (uint32_t slot, uint32_t bus, const float* left, const float* right,
                 int32_t count, int64_t startPos, double sampleRate) noexcept;
void writeMeta (uint32_t slot, const float* values, int32_t count) noexcept;

bool readMeta (uint32_t slot, uint32_t* busOut, float* out, int32_t count) noexcept;
bool readHead (uint32_t slot, int64_t* headOut) noexcept;
bool readRange (uint32_t slot, float* left, float* right, int32_t count, int64_t startPos) noexcept;
bool readLatest (uint32_t slot, float* left, float* right, int32_t count, int64_t* headOut) noexcept;

// readMeta for any thread, with or without a slot held: it counts itself in like the claims, so
// that a teardown never unmaps under it, and finds nothing once the module went away. Two atomic
// additions more, so not for the audio thread.
bool readMetaWithoutSlot (uint32_t slot, uint32_t* busOut, float* out, int32_t count) noexcept;

// Where [startPos, startPos + count) sits in a slot's rings, for a reader that takes the audio in
// place instead of copying it out: at most two pieces, the second one after the ring wraps.
// readRange is this view plus a copy, so both refuse the same ranges; the writer may still lap
// the reader while it reads, so the values need the same sanitising as a copy. Like the calls
// above, for a holder of a slot; the pieces stay readable while it holds it.
struct RingPieces
{
    const float* left[2]{};
    const float* right[2]{};
    int32_t length[2]{};
    int count = 0;
};
bool viewRange (uint32_t slot, int32_t count, int64_t startPos, RingPieces& pieces) noexcept;

// Counted like the claims (any thread, with or without a slot held).
void mixAllByBus (float* const* outLeft, float* const* outRight, uint8_t* flags,
                  int32_t numBuses, int32_t count, int64_t startPos) noexcept;

// True when [startPos, startPos + count) lies within the newest ring length of positions below head.
// The head is another process's word and may be any value, so the bounds are compared in a type
// wide enough that neither end can overflow.
constexpr bool rangeAvailable (int64_t startPos, int32_t count, int64_t head) noexcept
{
    using Wide = __int128;
    return (Wide) startPos >= (Wide) head - kRingLength && (Wide) startPos + count <= (Wide) head;
}
} // namespace zqk::bridge
