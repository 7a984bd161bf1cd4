// A plug-in's copy of the bridge in a module the tests load and unload as a host does.
#include "bridge/Bridge.h"

extern "C" __attribute__ ((visibility ("default"))) int zqkModuleClaimAndRelease()
{
    const int slot = zqk::bridge::claimAnySlot (zqk::bridge::kNumGeneralSlots);
    if (slot >= 0)
        zqk::bridge::releaseSlot ((uint32_t)slot);
    return slot;
}
