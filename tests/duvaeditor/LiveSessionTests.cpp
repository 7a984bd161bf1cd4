// The editor on a Duva that plays with a real Sum in this process (private
// bridge): what it shows is what the two processors published.
#include "DuvaEditorFixture.h"
#include "DuvaHarness.h"

#include <cmath>

namespace zqk::test
{
namespace
{
    // Sample index over 48000 gives seconds, so 110 Hz repeats about every 436.4 samples;
    // amplitude 0.5 peaks near -6 dBFS, and adding the channel index shifts each channel's phase
    // by one radian.
    Signal loudTone()
    {
        return [] (int channel, int64_t position)
        {
            return 0.5f * (float)std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * (double)position / 48000.0 +
                                           channel);
        };
    }

    // Members build in declaration order, so clock and alerts exist before the editor takes their
    // addresses, and the editor is destroyed first while &alerts is still valid.
    struct LiveEditor
    {
        explicit LiveEditor (ZQKDuvaProcessor& duva) : editor (duva)
        {
            editor.setVisible (true);
            // Editor time now moves only when the test calls clock.advance, not with the wall
            // clock.
            editor.clock = clock.clock();
            // Alerts land in the recorder, where the test counts them and presses their buttons.
            editor.alertPresenter = &alerts;
        }

        ZQKManualClock clock;
        ZQKAlertRecorder alerts;
        ZQKDuvaAudioProcessorEditor editor;
    };
} // namespace

// Two Duvas and a Sum share bus 2, and the tone peaks near -6 dBFS against a -30 dB threshold, so
// the Sum must reduce gain; 1.5 s of 512-sample blocks at 48 kHz is about 141 blocks before the
// editor opens.
TEST (DuvaEditorLive, ShowsTheSharedReductionTheFoundSumAndTheLiveBus)
{
    markTutorialSeen ("duva", true);
    Session session (48000.0, 512);
    auto& track = session.addDuva (loudTone());
    session.addDuva (loudTone());
    auto& sum = session.addSum();
    setParameter (sum, "bus", 2.0f);
    setParameter (sum, "threshold", -30.0f);
    setParameter (*track.duva, "bus", 2.0f);
    setParameter (*session.tracks[1]->duva, "bus", 2.0f);
    session.prepare();
    session.runSeconds (1.5);

    LiveEditor live (*track.duva);
    auto& e = live.editor;
    // A single tick pulls the already published state into the editor.
    e.tickNow();

    // Asserting stops the test here if the Sum's reduction never reached this Duva, since every
    // check below depends on it.
    ASSERT_TRUE (track.duva->haveSumGr.load());
    EXPECT_TRUE (e.isSumLiveOnBus());
    EXPECT_EQ (e.getCurrentBus(), 2);

    // The meter shows the reduction the Duva applies, not held.
    ZQKGrMeter* meter = nullptr;
    ZQKBusChip* chip = nullptr;
    // If a type appears more than once, the last matching child is kept.
    for (auto* c : e.getChildren())
    {
        if (auto* m = dynamic_cast<ZQKGrMeter*> (c))
            meter = m;
        if (auto* b = dynamic_cast<ZQKBusChip*> (c))
            chip = b;
    }
    ASSERT_NE (meter, nullptr);
    ASSERT_NE (chip, nullptr);
    EXPECT_FALSE (meter->held);
    // More than 3 dB shows that the Sum really compresses the tone.
    EXPECT_GT (meter->getLeftDb(), 3.0f);
    // The 1e-4 dB tolerance means the meter shows the processor's published applied value, not a
    // value of its own.
    EXPECT_NEAR (meter->getLeftDb(), track.duva->appliedGrLeftDb.load(), 1.0e-4f);
    EXPECT_NEAR (meter->getRightDb(), track.duva->appliedGrRightDb.load(), 1.0e-4f);

    // Rendered: the status dot is cyan, the chip shows bus 2 in its colour.
    const auto image = offscreen::render (e);
    const auto s = e.getLayout().scale;
    const auto status = e.getLayout().statusArea;
    EXPECT_TRUE (
        colourNear (image, (float)status.getX() + 16.0f * s, (float)status.getCentreY(), ZQKPalette::accentCyan, 12));
    const auto box = chip->getGeometry().numberBox.translated ((float)chip->getX(), (float)chip->getY());
    // The box is moved from chip coordinates into editor coordinates, then probed 15% across and
    // halfway down with a tolerance of 24.
    EXPECT_TRUE (colourNear (image, box.getX() + 0.15f * box.getWidth(), box.getY() + 0.5f * box.getHeight(),
                             busColour (2), 24));
    EXPECT_EQ (chip->getActiveMask() & (1u << 2), 1u << 2);

    // The second Duva on the bus makes this one Duva 1 or 2; the status says so.
    const auto number = track.duva->duvaNumber.load();
    EXPECT_TRUE (number == 1 || number == 2) << number;
}

// The Duva is on bus 1 and the only Sum is on bus 6, so no Sum reduction can reach it.
TEST (DuvaEditorLive, FixNowBringsAStrayDuvaBackToTheLiveSum)
{
    markTutorialSeen ("duva", true);
    Session session (48000.0, 512);
    auto& track = session.addDuva (loudTone());
    auto& sum = session.addSum();
    setParameter (sum, "bus", 6.0f);
    setParameter (*track.duva, "bus", 1.0f);
    session.prepare();
    session.runSeconds (0.5);

    LiveEditor live (*track.duva);
    auto& e = live.editor;
    EXPECT_FALSE (track.duva->haveSumGr.load());

    // Ticks at 15 Hz while the session keeps playing.
    for (int tick = 0; tick < 40 && live.alerts.count() == 0; ++tick)
    {
        // Each pass plays 1/15 s of audio and advances the clock about 66.7 ms, at most 40 passes
        // (about 2.7 s), stopping at the first alert.
        session.runSeconds (1.0 / 15.0);
        live.clock.advance (1000.0 / 15.0);
        e.tickNow();
    }
    ASSERT_EQ (live.alerts.count(), 1);
    EXPECT_TRUE (live.alerts.last().message.startsWith ("This Duva is on Bus 1, but no Sum is live there right now. "
                                                        "A Sum is live on Bus 6 instead."));
    // press fails if the last alert has no button with this label.
    ASSERT_TRUE (live.alerts.press ("Fix Now"));
    EXPECT_EQ (e.getCurrentBus(), 6);

    session.runSeconds (1.0);
    e.tickNow();
    EXPECT_TRUE (track.duva->haveSumGr.load());
    EXPECT_TRUE (e.isSumLiveOnBus());
    EXPECT_EQ (e.getMismatchWatch().since(), 0u);
}
} // namespace zqk::test
