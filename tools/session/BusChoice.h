// Where a render plays when it cannot have a bridge of its own: on the machine's
// bridge, but only on buses that no live Sum or Duva there uses, so that it meets
// none of a DAW's plug-ins and none of them meets it.
#pragma once

#include <cstdint>
#include <vector>

namespace zqk::session
{
inline constexpr int numBuses = 16;

// One bit per bus that a plug-in holding a slot on this process's bridge uses (as its record or
// its last published audio says), after the slots of hosts that ended were freed. Looks where
// every plug-in of this user looks, which follows from the user id alone; call it before this
// process's own plug-ins claim slots, or they count too.
uint32_t busesInUse() noexcept;

struct BusMove
{
    int from = 0, to = 0;
};

// A bus clear in `inUse` for each bus set in `wanted`, each a different one, taken from the top
// (a DAW's new plug-ins start at the bottom: a Duva on bus 0, a Sum on the lowest bus no other
// Sum uses). Empty when there are not enough of them.
std::vector<BusMove> movesToClearBuses (uint32_t wanted, uint32_t inUse);
} // namespace zqk::session
