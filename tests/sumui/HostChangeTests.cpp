// Both editors after the host changed a parameter behind their backs, the two ways a
// host does it: a parameter change (automation, its own parameter list, undo) and a
// state load (a preset, a session) while the editor is open. One tick later, and once
// the window has painted what that tick and the change asked for, the editor must look
// exactly like one opened afresh on the same state, on a normal and a HiDPI display.
// The audio stands still, so the meters hold and nothing else moves.
#include "KitTestSupport.h"
#include "TemporaryHome.h"
#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"
#include "ui/kit/ZQKAlerts.h"
#include "ui/kit/ZQKClock.h"
#include "ui/kit/ZQKOffscreen.h"
#include "ui/kit/ZQKPreferences.h"
#include "ui/sum/ZQKSumAudioProcessorEditor.h"

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace
{
using namespace zqk::test;

enum class Plugin
{
    sum,
    duva
};

enum class Way
{
    parameterChange,
    stateLoad
};

const char* wayName (Way way)
{
    return way == Way::parameterChange ? "parameter change" : "state load";
}

// One processor with its editors, as a host holds them.
class EditorHost
{
public:
    explicit EditorHost (Plugin p) : plugin (p)
    {
        markTutorialSeen ("sum", true);
        markTutorialSeen ("duva", true);

        if (plugin == Plugin::sum)
        {
            sum = std::make_unique<ZQKSumProcessor>();
        }
        else
        {
            duva = std::make_unique<zqk::ZQKDuvaProcessor>();
            duva->setRateAndBufferSizeDetails (48000.0, 512);
            duva->prepareToPlay (48000.0, 512);
        }
    }

    ~EditorHost() { editors.clear(); }

    juce::AudioProcessor& processor() { return sum != nullptr ? (juce::AudioProcessor&)*sum : *duva; }
    juce::AudioProcessorValueTreeState& apvts() { return sum != nullptr ? sum->apvts : duva->apvts; }

    // Opens an editor as a host does and lets its timer run once, as it has long
    // before anything changes.
    juce::AudioProcessorEditor& open()
    {
        if (sum != nullptr)
        {
            auto editor = std::make_unique<ZQKSumAudioProcessorEditor> (*sum);
            editor->alertPresenter = &alerts;
            editor->setClock (manual.clock());
            editor->getMeter().clock = [this] { return manual.ms(); };
            editors.push_back (std::move (editor));
        }
        else
        {
            auto editor = std::make_unique<zqk::ZQKDuvaAudioProcessorEditor> (*duva);
            editor->alertPresenter = &alerts;
            editor->clock = manual.clock();
            editors.push_back (std::move (editor));
        }

        auto& editor = *editors.back();
        editor.setVisible (true); // hidden components drop their repaint requests
        tick (editor);
        return editor;
    }

    void tick (juce::AudioProcessorEditor& editor)
    {
        if (auto* s = dynamic_cast<ZQKSumAudioProcessorEditor*> (&editor))
            s->timerCallback();
        else if (auto* d = dynamic_cast<zqk::ZQKDuvaAudioProcessorEditor*> (&editor))
            d->tickNow();
    }

    // As a VST3 host sends a change: one gesture on the parameter it hosts.
    void changeParameter (const juce::String& id, float plainValue)
    {
        for (auto* hosted : processor().getParameters())
            if (auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (hosted);
                parameter != nullptr && parameter->paramID == id)
            {
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
                parameter->endChangeGesture();
                return;
            }

        ADD_FAILURE() << "no hosted parameter " << id;
    }

    // As a host loads a preset or a session: the whole state, with these values.
    void loadState (std::initializer_list<std::pair<const char*, float>> values)
    {
        auto state = apvts().copyState();

        for (const auto& [id, plainValue] : values)
        {
            auto child = state.getChildWithProperty ("id", id);
            ASSERT_TRUE (child.isValid()) << id;
            child.setProperty ("value", plainValue, nullptr);
        }

        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*state.createXml(), block);
        processor().setStateInformation (block.getData(), (int)block.getSize());
    }

    Plugin plugin;
    ZQKManualClock manual{5000.0};
    ZQKAlertRecorder alerts;
    std::unique_ptr<ZQKSumProcessor> sum;
    std::unique_ptr<zqk::ZQKDuvaProcessor> duva;
    std::vector<std::unique_ptr<juce::AudioProcessorEditor>> editors;
};

// What the window shows after the change, one tick and the paint of what they asked
// for, against a fresh editor's whole paint: the differing pixels.
int pixelsOffAfterOneTick (EditorHost& host, float device, const std::function<void()>& change)
{
    auto& editor = host.open();
    auto shown = zqk::offscreen::renderAtDeviceScale (editor, device);
    juce::RectangleList<int> asked;

    {
        zqk::offscreen::RepaintRecorder recorder (editor);
        change();
        host.tick (editor);
        asked = recorder.region();
    }

    zqk::offscreen::paintAskedAsTheWindowDoes (editor, shown, asked, device);
    const auto expected = zqk::offscreen::renderAtDeviceScale (host.open(), device);
    return differingPixelsOfSameSize (shown, expected);
}

struct ParameterRow
{
    Plugin plugin;
    const char* id;
    float value; // in the parameter's own units, away from its default
};

const ParameterRow parameterRows[] = {
    {Plugin::sum, "threshold", -31.0f},
    {Plugin::sum, "ratio", 8.0f},
    {Plugin::sum, "knee", 15.0f},
    {Plugin::sum, "attack", 40.0f},
    {Plugin::sum, "release", 900.0f},
    {Plugin::sum, "autorelease", 1.0f},
    {Plugin::sum, "collapse", 60.0f},
    {Plugin::sum, "makeup", 9.0f},
    {Plugin::sum, "detector", 1.0f},    // Peak to RMS
    {Plugin::sum, "dist", 1.0f},        // Standard to Adaptive
    {Plugin::sum, "releasesync", 4.0f}, // Off to 1/8
    {Plugin::sum, "mix", 40.0f},
    {Plugin::sum, "bus", 6.0f},
    {Plugin::sum, "bypass", 1.0f},
    {Plugin::sum, "null", 1.0f},
    {Plugin::sum, "unison", 70.0f},
    {Plugin::sum, "stereolink", 20.0f},
    {Plugin::sum, "globaldethpf", 400.0f},
    {Plugin::sum, "globaldetlpf", 3000.0f},
    {Plugin::sum, "lag", 50.0f},
    {Plugin::duva, "inputtrim", 9.0f},
    {Plugin::duva, "dethpf", 400.0f},
    {Plugin::duva, "detlpf", 3000.0f},
    {Plugin::duva, "stereolink", 20.0f},
    {Plugin::duva, "drywet", 40.0f},
    {Plugin::duva, "sendtosum", 30.0f},
    {Plugin::duva, "bus", 6.0f},
    {Plugin::duva, "bypass", 1.0f},
    {Plugin::duva, "advanced", 1.0f},
};

void PrintTo (const ParameterRow& row, std::ostream* os)
{
    *os << (row.plugin == Plugin::sum ? "Sum " : "Duva ") << row.id << " to " << row.value;
}

class HostChangeTest : public ::testing::TestWithParam<ParameterRow>
{
protected:
    void SetUp() override
    {
        // Both editors at their default 50 %.
        saveUiSettings ("sum", {0.5f, 60, true});
        saveUiSettings ("duva", {0.5f, 60, true});
    }

    TemporaryHome home;
};

TEST_P (HostChangeTest, OneTickLaterTheWindowLooksLikeAFreshEditor)
{
    const auto row = GetParam();

    for (const auto way : {Way::parameterChange, Way::stateLoad})
        for (const float device : {1.0f, 2.0f})
        {
            EditorHost host (row.plugin);
            const auto change = [&]
            {
                if (way == Way::parameterChange)
                    host.changeParameter (row.id, row.value);
                else
                    host.loadState ({{row.id, row.value}});
            };
            const auto off = pixelsOffAfterOneTick (host, device, change);
            EXPECT_EQ (off, 0) << row.id << " to " << row.value << " by " << wayName (way) << ", device scale "
                               << device << ": pixels that differ from a fresh editor's";
        }
}

INSTANTIATE_TEST_SUITE_P (EveryParameter, HostChangeTest, ::testing::ValuesIn (parameterRows),
                          [] (const ::testing::TestParamInfo<ParameterRow>& info)
                          {
                              return std::string (info.param.plugin == Plugin::sum ? "Sum_" : "Duva_") +
                                     info.param.id;
                          });

const juce::String dot = juce::String::charToString ((juce::juce_wchar)0x00b7);

class SumReadoutHostChangeTest : public ::testing::Test
{
protected:
    void SetUp() override { saveUiSettings ("sum", {0.5f, 60, true}); }

    TemporaryHome home;
};

// A preset that sets the Law, the Ratio and the Threshold: the summary the readout
// rests on reads them one tick later, and the window shows it.
TEST_F (SumReadoutHostChangeTest, TheRestingSummaryFollowsAPresetWithinOneTick)
{
    for (const auto way : {Way::parameterChange, Way::stateLoad})
        for (const float device : {1.0f, 2.0f})
        {
            EditorHost host (Plugin::sum);
            const auto preset = [&]
            {
                if (way == Way::stateLoad)
                {
                    host.loadState ({{"dist", 1.0f}, {"ratio", 8.0f}, {"threshold", -30.0f}});
                    return;
                }
                host.changeParameter ("dist", 1.0f);
                host.changeParameter ("ratio", 8.0f);
                host.changeParameter ("threshold", -30.0f);
            };
            const auto off = pixelsOffAfterOneTick (host, device, preset);
            EXPECT_EQ (off, 0) << wayName (way) << ", device scale " << device;

            auto& editor = dynamic_cast<ZQKSumAudioProcessorEditor&> (*host.editors.front());
            EXPECT_EQ (editor.getReadoutTitle(), "ZQK SUM") << wayName (way);
            EXPECT_EQ (editor.getReadoutValue(), "Adaptive  " + dot + "  8.0:1 @ -30.0 dB") << wayName (way);
        }
}

// What the user touched stays in the readout whatever the host changes meanwhile,
// until the pointer leaves a knob; the summary then reads what holds.
TEST_F (SumReadoutHostChangeTest, AReadoutTheUserTouchedKeepsItsControlUntilThePointerLeavesAKnob)
{
    EditorHost host (Plugin::sum);
    auto& editor = dynamic_cast<ZQKSumAudioProcessorEditor&> (host.open());
    auto& threshold = *editor.findKnob ("threshold");

    editor.mouseEnter (mouseDownAt (threshold, {1.0f, 1.0f}));
    host.changeParameter ("ratio", 8.0f);
    host.loadState ({{"dist", 2.0f}});
    host.tick (editor);
    EXPECT_EQ (editor.getReadoutTitle(), "THRESHOLD");
    EXPECT_EQ (editor.getReadoutValue(), "-18.0 dB");

    {
        juce::Slider::ScopedDragNotification drag (threshold); // the user drags it
        threshold.setValue (-24.0, juce::sendNotificationSync);
    }
    host.changeParameter ("ratio", 6.0f);
    host.tick (editor);
    EXPECT_EQ (editor.getReadoutTitle(), "THRESHOLD");
    EXPECT_EQ (editor.getReadoutValue(), "-24.0 dB");

    editor.mouseExit (mouseDownAt (threshold, {1.0f, 1.0f}));
    EXPECT_EQ (editor.getReadoutTitle(), "ZQK SUM");
    EXPECT_EQ (editor.getReadoutValue(), "Density  " + dot + "  6.0:1 @ -24.0 dB");

    // A click on a toggle, then the host: the toggle stays in the readout.
    editor.getBypassButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (editor.getReadoutTitle(), "BYPASS");
    host.changeParameter ("threshold", -40.0f);
    host.tick (editor);
    EXPECT_EQ (editor.getReadoutTitle(), "BYPASS");
    EXPECT_EQ (editor.getReadoutValue(), "on");
}
} // namespace
