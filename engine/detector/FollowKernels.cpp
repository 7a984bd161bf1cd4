// The part of a chunk that feeds back: automatic release, Collapse and envelope,
// sample by sample, for up to three units of a stereo pair at once. Each unit
// goes through the same single operations as DetectorUnit::process, in the same
// order, so a run leaves every bit as the per-sample calls would.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "engine/detector/RunKernels.h"

#include <type_traits>

namespace zqk::run
{
namespace
{
    // delta > 0 ? a : b, kept in the vector registers (a select through integer
    // registers would lengthen the envelope's dependency chain).
    ZQK_ALWAYS_INLINE float selectIfPositive (float delta, float a, float b) noexcept
    {
#if ZQK_FOUR_WIDE
        const __m128 mask = _mm_cmpgt_ss (_mm_set_ss (delta), _mm_setzero_ps());
        return _mm_cvtss_f32 (fourwide::select (mask, _mm_set_ss (a), _mm_set_ss (b)));
#else
        return curve::branchFreeSelect (delta > 0.0f, a, b);
#endif
    }
} // namespace

template <bool autoRelease, bool collapse> float Follower::step (float targetDb) noexcept
{
    float releaseNow = release;

    if constexpr (autoRelease)
    {
        if (targetDb > 0.01f)
        {
            fastFollower += (targetDb - fastFollower) * fastFollowerCoeff;
            slowFollower += (targetDb - slowFollower) * slowFollowerCoeff;
            const float distance = std::abs (fastFollower - slowFollower);
            transient += (distance - transient) * (distance > transient ? transientRise : transientFall);
        }

        const float t = std::clamp (transient / 3.0f, 0.0f, 1.0f);
        releaseNow = slowRelease + (fastRelease - slowRelease) * t;
    }

    collapseAverage += (targetDb - collapseAverage) * collapseAverageCoeff;

    if constexpr (collapse)
    {
        const float jumpDb = std::max (0.0f, targetDb - collapseAverage - 3.0f);
        const float wanted = std::min (4.0f, collapseAmount * 0.6f * jumpDb);
        collapseExtra += (wanted - collapseExtra) * (wanted > collapseExtra ? collapseRise : collapseFall);
    }
    else
    {
        collapseExtra = 0.0f;
    }

    // Both candidate steps are computed and one is kept: the product of the
    // chosen coefficient is the same either way, and the choice no longer
    // lies on the envelope's chain of dependent operations.
    const float delta = targetDb - envelope;
    const float attacked = envelope + attack * delta;
    const float released = envelope + releaseNow * delta;
    envelope = selectIfPositive (delta, attacked, released);
    lastDelta = delta;

    const float out = envelope + collapseExtra;

    if (!std::isfinite (out)) [[unlikely]]
    {
        collapseAverage = collapseExtra = envelope = transient = fastFollower = slowFollower = 0.0f;
        return 0.0f;
    }

    maxExtra = std::max (maxExtra, collapseExtra);
    return std::max (out, 0.0f);
}

namespace
{
    // One unit after the other within each sample, for processors without the
    // four-wide forms.
    template <int count, bool autoRelease, bool collapse>
    void followChunk (Follower* followers, const float* const* targets, float* const* gr, float (*deltas)[chunk],
                      int n) noexcept
    {
        // Locals the compiler can keep in registers: nothing written below can alias them.
        Follower local[3] = {followers[0], followers[count > 1 ? 1 : 0], followers[count > 2 ? 2 : 0]};
        const float* __restrict in[count];
        float* __restrict out[count];
        float* __restrict delta[count];
        for (int u = 0; u < count; ++u)
        {
            in[u] = targets[u];
            out[u] = gr[u];
            delta[u] = deltas[u];
        }

        for (int k = 0; k < n; ++k)
            for (int u = 0; u < count; ++u)
            {
                out[u][k] = local[u].template step<autoRelease, collapse> (in[u][k]);
                delta[u][k] = local[u].lastDelta;
            }

        for (int u = 0; u < count; ++u)
            followers[u] = local[u];
    }

#if ZQK_FOUR_WIDE
    // The recursions of up to four units side by side, one unit per lane: the
    // same single operations as Follower::step, so every lane keeps its bits,
    // and one chain of dependent operations serves all the units. The steps
    // below take the lanes by reference and are always inlined, so that the
    // lanes stay in registers for the whole chunk.
    struct Lanes
    {
        __m128 envelope, collapseAverage, collapseExtra, fastFollower, slowFollower, transient;
        __m128 attack, release, fastRelease, slowRelease, fastFollowerCoeff, slowFollowerCoeff, transientRise,
            transientFall, collapseAverageCoeff, collapseRise, collapseFall, collapseAmount, maxExtra;
    };

    // Followers always come as three (count of them real, the others copies of the first).
    __m128 laneOf (const Follower* f, float Follower::*member) noexcept
    {
        return _mm_setr_ps (f[0].*member, f[1].*member, f[2].*member, f[0].*member);
    }

    ZQK_ALWAYS_INLINE void loadLanes (const Follower* f, Lanes& s) noexcept
    {
        s.envelope = laneOf (f, &Follower::envelope);
        s.collapseAverage = laneOf (f, &Follower::collapseAverage);
        s.collapseExtra = laneOf (f, &Follower::collapseExtra);
        s.fastFollower = laneOf (f, &Follower::fastFollower);
        s.slowFollower = laneOf (f, &Follower::slowFollower);
        s.transient = laneOf (f, &Follower::transient);
        s.attack = laneOf (f, &Follower::attack);
        s.release = laneOf (f, &Follower::release);
        s.fastRelease = laneOf (f, &Follower::fastRelease);
        s.slowRelease = laneOf (f, &Follower::slowRelease);
        s.fastFollowerCoeff = laneOf (f, &Follower::fastFollowerCoeff);
        s.slowFollowerCoeff = laneOf (f, &Follower::slowFollowerCoeff);
        s.transientRise = laneOf (f, &Follower::transientRise);
        s.transientFall = laneOf (f, &Follower::transientFall);
        s.collapseAverageCoeff = laneOf (f, &Follower::collapseAverageCoeff);
        s.collapseRise = laneOf (f, &Follower::collapseRise);
        s.collapseFall = laneOf (f, &Follower::collapseFall);
        s.collapseAmount = laneOf (f, &Follower::collapseAmount);
        s.maxExtra = laneOf (f, &Follower::maxExtra);
    }

    // lastDelta: the deltas of the chunk's last sample, or nullptr for an empty chunk.
    ZQK_ALWAYS_INLINE void storeLanes (const Lanes& s, const float* lastDelta, Follower* f, int count) noexcept
    {
        alignas (16) float lanes[7][4];
        const __m128 fields[] = {s.envelope,     s.collapseAverage, s.collapseExtra, s.fastFollower,
                                 s.slowFollower, s.transient,       s.maxExtra};
        for (int i = 0; i < 7; ++i)
            _mm_store_ps (lanes[i], fields[i]);

        for (int u = 0; u < count; ++u)
        {
            f[u].envelope = lanes[0][u];
            f[u].collapseAverage = lanes[1][u];
            f[u].collapseExtra = lanes[2][u];
            f[u].fastFollower = lanes[3][u];
            f[u].slowFollower = lanes[4][u];
            f[u].transient = lanes[5][u];
            f[u].maxExtra = lanes[6][u];
            f[u].lastDelta = lastDelta != nullptr ? lastDelta[u] : f[u].lastDelta;
        }
    }

    // Targets side by side, one sample per vector, four samples at a time.
    void targetsSideBySide (const float* const* targets, int count, int n, float (*in)[4]) noexcept
    {
        int k = 0;
        for (; k + 4 <= n; k += 4)
        {
            __m128 r0 = _mm_loadu_ps (targets[0] + k);
            __m128 r1 = _mm_loadu_ps (targets[count > 1 ? 1 : 0] + k);
            __m128 r2 = _mm_loadu_ps (targets[count > 2 ? 2 : 0] + k);
            __m128 r3 = r0;
            _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
            _mm_store_ps (in[k], r0);
            _mm_store_ps (in[k + 1], r1);
            _mm_store_ps (in[k + 2], r2);
            _mm_store_ps (in[k + 3], r3);
        }
        for (; k < n; ++k)
            for (int u = 0; u < 4; ++u)
                in[k][u] = targets[u < count ? u : 0][k];
    }

    // Back from one vector per sample to one row per unit, four samples at a time.
    template <typename Rows> void rowsPerUnit (const float (*lanes)[4], Rows rows, int count, int n) noexcept
    {
        int k = 0;
        for (; k + 4 <= n; k += 4)
        {
            __m128 r0 = _mm_load_ps (lanes[k]), r1 = _mm_load_ps (lanes[k + 1]), r2 = _mm_load_ps (lanes[k + 2]),
                   r3 = _mm_load_ps (lanes[k + 3]);
            _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
            const __m128 byUnit[3] = {r0, r1, r2};
            for (int u = 0; u < count; ++u)
                _mm_storeu_ps (rows[u] + k, byUnit[u]);
        }
        for (; k < n; ++k)
            for (int u = 0; u < count; ++u)
                rows[u][k] = lanes[k][u];
    }

    // Step 5 of process with automatic release: the followers and the transient
    // index move where the target is above 0.01 dB; the release coefficient.
    ZQK_ALWAYS_INLINE __m128 autoReleaseLanes (Lanes& s, __m128 t) noexcept
    {
        const __m128 judged = _mm_cmpgt_ps (t, _mm_set1_ps (0.01f));
        const __m128 fast =
            _mm_add_ps (s.fastFollower, _mm_mul_ps (_mm_sub_ps (t, s.fastFollower), s.fastFollowerCoeff));
        const __m128 slow =
            _mm_add_ps (s.slowFollower, _mm_mul_ps (_mm_sub_ps (t, s.slowFollower), s.slowFollowerCoeff));
        const __m128 distance = _mm_and_ps (_mm_sub_ps (fast, slow), _mm_castsi128_ps (_mm_set1_epi32 (0x7FFFFFFF)));
        const __m128 coefficient =
            fourwide::select (_mm_cmpgt_ps (distance, s.transient), s.transientRise, s.transientFall);
        const __m128 transient = _mm_add_ps (s.transient, _mm_mul_ps (_mm_sub_ps (distance, s.transient), coefficient));
        s.fastFollower = fourwide::select (judged, fast, s.fastFollower);
        s.slowFollower = fourwide::select (judged, slow, s.slowFollower);
        s.transient = fourwide::select (judged, transient, s.transient);

        const __m128 fastShare =
            fourwide::clampTo (_mm_div_ps (s.transient, _mm_set1_ps (3.0f)), _mm_setzero_ps(), _mm_set1_ps (1.0f));
        return _mm_add_ps (s.slowRelease, _mm_mul_ps (_mm_sub_ps (s.fastRelease, s.slowRelease), fastShare));
    }

    // Step 6: the Collapse average always, the extra reduction when Collapse is on.
    template <bool collapse> ZQK_ALWAYS_INLINE void collapseLanes (Lanes& s, __m128 t) noexcept
    {
        s.collapseAverage =
            _mm_add_ps (s.collapseAverage, _mm_mul_ps (_mm_sub_ps (t, s.collapseAverage), s.collapseAverageCoeff));

        if constexpr (collapse)
        {
            const __m128 zero = _mm_setzero_ps();
            const __m128 excess = _mm_sub_ps (_mm_sub_ps (t, s.collapseAverage), _mm_set1_ps (3.0f));
            const __m128 jump = _mm_and_ps (_mm_cmplt_ps (zero, excess), excess);
            const __m128 asked = _mm_mul_ps (_mm_mul_ps (s.collapseAmount, _mm_set1_ps (0.6f)), jump);
            const __m128 wanted = fourwide::minOf (_mm_set1_ps (4.0f), asked);
            const __m128 coefficient =
                fourwide::select (_mm_cmpgt_ps (wanted, s.collapseExtra), s.collapseRise, s.collapseFall);
            s.collapseExtra =
                _mm_add_ps (s.collapseExtra, _mm_mul_ps (_mm_sub_ps (wanted, s.collapseExtra), coefficient));
        }
        else
        {
            s.collapseExtra = _mm_setzero_ps();
        }
    }

    // Step 7: the envelope; returns each lane's delta.
    ZQK_ALWAYS_INLINE __m128 envelopeLanes (Lanes& s, __m128 t, __m128 releaseNow) noexcept
    {
        const __m128 d = _mm_sub_ps (t, s.envelope);
        const __m128 attacked = _mm_add_ps (s.envelope, _mm_mul_ps (s.attack, d));
        const __m128 released = _mm_add_ps (s.envelope, _mm_mul_ps (releaseNow, d));
        s.envelope = fourwide::select (_mm_cmpgt_ps (d, _mm_setzero_ps()), attacked, released);
        return d;
    }

    // Step 8: the output, with a fresh start for the lanes where it is not finite.
    ZQK_ALWAYS_INLINE __m128 outputLanes (Lanes& s) noexcept
    {
        __m128 o = _mm_add_ps (s.envelope, s.collapseExtra);
        const __m128 finite = fourwide::finiteMask (o);

        if (_mm_movemask_ps (finite) != 0xF) [[unlikely]]
        {
            s.collapseAverage = _mm_and_ps (finite, s.collapseAverage);
            s.collapseExtra = _mm_and_ps (finite, s.collapseExtra);
            s.envelope = _mm_and_ps (finite, s.envelope);
            s.transient = _mm_and_ps (finite, s.transient);
            s.fastFollower = _mm_and_ps (finite, s.fastFollower);
            s.slowFollower = _mm_and_ps (finite, s.slowFollower);
            o = _mm_and_ps (finite, o);
        }

        s.maxExtra = fourwide::maxOf (s.maxExtra, s.collapseExtra);
        return fourwide::maxOf (o, _mm_setzero_ps());
    }

    template <bool autoRelease, bool collapse>
    ZQK_ALWAYS_INLINE void stepLanes (Lanes& s, const float* target, float* out, float* delta) noexcept
    {
        const __m128 t = _mm_load_ps (target);
        __m128 releaseNow = s.release;

        if constexpr (autoRelease)
            releaseNow = autoReleaseLanes (s, t);

        collapseLanes<collapse> (s, t);
        _mm_store_ps (delta, envelopeLanes (s, t, releaseNow));
        _mm_store_ps (out, outputLanes (s));
    }

    template <bool autoRelease, bool collapse>
    void followLanes (Follower* f, int count, const float* const* targets, float* const* gr, float (*deltas)[chunk],
                      int n) noexcept
    {
        Lanes s;
        loadLanes (f, s);

        alignas (16) float in[chunk][4];
        alignas (16) float out[chunk][4];
        alignas (16) float delta[chunk][4];
        targetsSideBySide (targets, count, n, in);

        for (int k = 0; k < n; ++k)
            stepLanes<autoRelease, collapse> (s, in[k], out[k], delta[k]);

        storeLanes (s, n > 0 ? delta[n - 1] : nullptr, f, count);
        rowsPerUnit (out, gr, count, n);
        rowsPerUnit (delta, deltas, count, n);
    }
#endif

    // run (autoRelease, collapse) with both as compile-time constants.
    template <typename Run> void byKind (bool autoRelease, bool collapse, Run run) noexcept
    {
        using On = std::true_type;
        using Off = std::false_type;

        if (autoRelease)
        {
            if (collapse)
                run (On(), On());
            else
                run (On(), Off());
        }
        else
        {
            if (collapse)
                run (Off(), On());
            else
                run (Off(), Off());
        }
    }
} // namespace

void follow (bool autoRelease, bool collapse, Follower* followers, int count, const float* const* targets,
             float* const* gr, float (*deltas)[chunk], int n) noexcept
{
    byKind (autoRelease, collapse,
            [&] (auto autoReleaseOn, auto collapseOn)
            {
                constexpr bool a = decltype (autoReleaseOn)::value;
                constexpr bool c = decltype (collapseOn)::value;
#if ZQK_FOUR_WIDE
                followLanes<a, c> (followers, count, targets, gr, deltas, n);
#else
                if (count == 1)
                    followChunk<1, a, c> (followers, targets, gr, deltas, n);
                else if (count == 2)
                    followChunk<2, a, c> (followers, targets, gr, deltas, n);
                else
                    followChunk<3, a, c> (followers, targets, gr, deltas, n);
#endif
            });
}
} // namespace zqk::run
