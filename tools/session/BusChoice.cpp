#include "BusChoice.h"

#include "bridge/Bridge.h"
#include "bridge/Records.h"

namespace zqk::session
{
uint32_t busesInUse() noexcept
{
    // A crashed host's slots are freed first: its buses are free again.
    bridge::sweepDeadSlots();

    uint32_t inUse = 0;
    for (uint32_t slot = 0; slot < (uint32_t)bridge::kNumGeneralSlots; ++slot)
    {
        uint32_t lastBus = 0;
        float meta[records::kCount] = {};
        if (!bridge::readMetaWithoutSlot (slot, &lastBus, meta, records::kCount))
            continue;

        // A slot claimed a moment ago has published no record yet: the bus of its last audio is
        // all there is to go by (its previous owner's, or 0 in a fresh object), and it counts.
        if (lastBus < (uint32_t)numBuses)
            inUse |= 1u << lastBus;

        const auto role = records::decodeRole (meta[records::index::role]);
        if (role == records::Role::sum)
            inUse |= 1u << records::decodeSumRecord (meta).bus;
        else if (role == records::Role::duva)
            inUse |= 1u << records::decodeDuvaRecord (meta).bus;
    }
    return inUse;
}

std::vector<BusMove> movesToClearBuses (uint32_t wanted, uint32_t inUse)
{
    std::vector<BusMove> moves;
    int to = numBuses - 1;

    for (int from = 0; from < numBuses; ++from)
    {
        if (((wanted >> from) & 1u) == 0)
            continue;
        while (to >= 0 && ((inUse >> to) & 1u) != 0)
            --to;
        if (to < 0)
            return {};
        moves.push_back ({from, to--});
    }
    return moves;
}
} // namespace zqk::session
