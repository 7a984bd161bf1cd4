// How a Duva shapes the ratio of its local detectors from the followed Sum's
// distribution mode. Pure functions, so the numbers can be checked directly.
#pragma once

#include <algorithm>
#include <cmath>

namespace zqk::duva
{
enum Distribution
{
    standard = 0,
    adaptive = 1,
    density = 2,
    peer = 3
};

// The more of the bus's Sends are engaged, the harder each one compresses:
// from half the Sum's ratio (one or no engaged Send) up to twice it (all engaged).
inline float densityRatio (float sumRatio, int engagedCount, int sendsOnMyBus) noexcept
{
    float factor = 0.5f;

    if (engagedCount >= 2 && sendsOnMyBus >= 2)
    {
        const auto share = (float)(engagedCount - 1) / (float)(sendsOnMyBus - 1);
        factor = 0.5f + 1.5f * std::clamp (share, 0.0f, 1.0f);
    }

    return std::max (sumRatio * factor, 1.0f);
}

// A Send louder than the bus's active average by 3 dB or more compresses harder:
// by 1 at 3 dB, then by about 2/9 per further dB.
inline float peerRatio (float sumRatio, float ownLevelDb, float meanActiveLevelDb) noexcept
{
    const auto over = ownLevelDb - meanActiveLevelDb;
    return sumRatio + (over >= 3.0f ? (2.0f * over / 3.0f + 3.0f / over) / 3.0f : 0.0f);
}

// Ratio the local units use for one delayed block. Adaptive acts through the
// units' own progressive curve, so it keeps the Sum's ratio like Standard.
inline float distributionRatio (int distribution, float sumRatio, int engagedCount, int sendsOnMyBus, float ownLevelDb,
                                float meanActiveLevelDb) noexcept
{
    switch (distribution)
    {
    case density:
        return densityRatio (sumRatio, engagedCount, sendsOnMyBus);
    case peer:
        return peerRatio (sumRatio, ownLevelDb, meanActiveLevelDb);
    default:
        return sumRatio;
    }
}

// What the units receive: the ratio bounded to their own range, 1 when unusable.
inline float unitRatio (float ratio) noexcept
{
    return std::isfinite (ratio) ? std::clamp (ratio, 1.0f, 100.0f) : 1.0f;
}
} // namespace zqk::duva
