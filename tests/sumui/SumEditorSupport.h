// Rig for the Sum editor tests: a real ZQKSumProcessor (with Sends simulated in
// the private bridge when a test plays), the editor on it with a recorded alert
// seam and a manual clock, preferences in a throw-away HOME.
#pragma once

#include "../kit/KitTestSupport.h"
#include "../sum/SumTestSupport.h"
#include "TemporaryHome.h"
#include "ui/kit/ZQKAlerts.h"
#include "ui/kit/ZQKClock.h"
#include "ui/kit/ZQKOffscreen.h"
#include "ui/kit/ZQKPalette.h"
#include "ui/kit/ZQKPreferences.h"
#include "ui/sum/ZQKSumAudioProcessorEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace zqk::sumuitest
{
using namespace zqk::test;
using zqk::sumtest::SumRig;

class SumEditorTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        editor.reset();
        rig.reset();
    }

    // Opens an editor as a host would; storedScale < 0 keeps the default.
    ZQKSumAudioProcessorEditor& open (float storedScale = -1.0f, bool tutorialSeen = true)
    {
        if (storedScale > 0.0f)
            saveUiSettings ("sum", {storedScale, 15, true});
        markTutorialSeen ("sum", tutorialSeen);

        if (rig == nullptr)
            rig = std::make_unique<SumRig>();

        editor = std::make_unique<ZQKSumAudioProcessorEditor> (*rig->sum);
        editor->alertPresenter = &alerts;
        editor->setClock (manual.clock());
        editor->setVisible (true); // hidden components drop their repaint requests
        return *editor;
    }

    ZQKSumProcessor& processor() { return *rig->sum; }

    void setParameter (const char* id, float value) { zqk::sumtest::setParam (*rig->sum, id, value); }

    // A tick, and the areas it asked to repaint.
    juce::RectangleList<int> tick()
    {
        zqk::offscreen::RepaintRecorder recorder (*editor);
        editor->timerCallback();
        return recorder.region();
    }

    TemporaryHome home;
    std::unique_ptr<SumRig> rig;
    std::unique_ptr<ZQKSumAudioProcessorEditor> editor;
    ZQKAlertRecorder alerts;
    ZQKManualClock manual{5000.0};
};

inline juce::MouseEvent eventOn (juce::Component& component)
{
    return mouseDownAt (component, {1.0f, 1.0f});
}

// Pixels that differ between two renderings (-1 when their sizes differ).
inline int differingPixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return -1;

    int count = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            count += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;
    return count;
}
} // namespace zqk::sumuitest
