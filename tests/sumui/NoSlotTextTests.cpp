// Both editors of a plug-in that holds no bridge slot say so, and why, where they show their
// connection: the Duva on its status line, the Sum in its connection panel. The processors are
// brought into each state for real, each case in a process of its own (so in a /dev/shm of its
// own, where the bridge opens for the first time).
#include "DrawnGlyphs.h"
#include "KitTestSupport.h"
#include "bridge/Bridge.h"
#include "ui/duva/ZQKDuvaAudioProcessorEditor.h"
#include "ui/kit/ZQKOffscreen.h"
#include "ui/kit/ZQKPreferences.h"
#include "ui/sum/ZQKSumAudioProcessorEditor.h"

#include <functional>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
using zqk::bridge::SlotStatus;

enum class Editor
{
    duva,
    sum
};

struct NoSlotCase
{
    const char* name;
    Editor editor;
    SlotStatus status;
    const char* drawn[2];  // the texts the editor draws (the second may be empty)
    const char* notDrawn;  // what it drew before, blaming a missing Sum or missing Sends
    const char* afterJoin; // with all slots in use: what it draws once a freed slot is claimed
};

const NoSlotCase cases[] = {
    {"DuvaAllSlotsInUse",
     Editor::duva,
     SlotStatus::allSlotsInUse,
     {"No bridge slot: all 15 are in use by other plug-ins on this machine.", ""},
     "No Sum found",
     "No Sum found on Bus 0."},
    {"DuvaNoBridge",
     Editor::duva,
     SlotStatus::noBridge,
     {"No bridge slot: the bridge could not be opened on this machine.", ""},
     "No Sum found",
     nullptr},
    {"SumAllSlotsInUse",
     Editor::sum,
     SlotStatus::allSlotsInUse,
     {"No bridge slot for this Sum",
      "All 15 slots are in use by other plug-ins on this machine. This Sum joins when one is free."},
     "No Sends publishing",
     "No Sends publishing on Bus 0"},
    {"SumNoBridge",
     Editor::sum,
     SlotStatus::noBridge,
     {"No bridge slot for this Sum", "The bridge could not be opened on this machine. This Sum keeps trying."},
     "No Sends publishing",
     nullptr},
};

// An object as another user's plug-ins would have left it.
bool makeForeignObject (const char* name)
{
    const int fd = ::shm_open (name, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate (fd, (off_t)zqk::bridge::kObjectSize) == 0 && ::fchown (fd, 65534, 65534) == 0;
    ::close (fd);
    return ok;
}

// Another plug-in goes away; runs the message loop until the one under test holds its slot.
bool freeASlotFor (const std::function<int()>& ownSlot)
{
    zqk::bridge::releaseSlot (3);
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 5000;
    while (ownSlot() < 0 && juce::Time::getMillisecondCounter() < giveUpAt)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    return ownSlot() == 3;
}

void expectDrawn (const zqk::test::DrawnGlyphs& glyphs, const char* text)
{
    EXPECT_TRUE (zqk::test::findDrawnText (glyphs, text).has_value())
        << "\"" << text << "\" not drawn; drawn: " << zqk::test::drawnCharacters (glyphs);
}

class NoSlotTexts : public ::testing::TestWithParam<NoSlotCase>
{
protected:
    void SetUp() override
    {
        markTutorialSeen ("duva", true);
        markTutorialSeen ("sum", true);
    }

    // Other plug-ins hold all 15 general slots, or both the shared name and this user's own
    // name belong to another user, so no bridge opens.
    void bringAbout (SlotStatus status)
    {
        if (status == SlotStatus::allSlotsInUse)
        {
            while (zqk::bridge::claimAnySlot (zqk::bridge::kNumGeneralSlots) >= 0)
            {
            }
            return;
        }

        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to hand the objects to another user";
        char ownName[zqk::bridge::kUserObjectNameSize];
        zqk::bridge::userObjectName ((uint32_t)::geteuid(), ownName, sizeof (ownName));
        ASSERT_TRUE (makeForeignObject (zqk::bridge::kObjectName));
        ASSERT_TRUE (makeForeignObject (ownName));
    }
};

TEST_P (NoSlotTexts, TheEditorSaysThePlugInHasNoSlotAndWhy)
{
    const auto& c = GetParam();
    bringAbout (c.status);
    if (IsSkipped())
        return;

    const auto expectNoSlotTexts = [&c] (const zqk::test::DrawnGlyphs& glyphs)
    {
        for (const auto* text : c.drawn)
            if (juce::String (text).isNotEmpty())
                expectDrawn (glyphs, text);
        EXPECT_FALSE (zqk::test::findDrawnText (glyphs, c.notDrawn).has_value()) << zqk::test::drawnCharacters (glyphs);
    };

    if (c.editor == Editor::duva)
    {
        zqk::ZQKDuvaProcessor duva;
        duva.prepareToPlay (48000.0, 512);
        ASSERT_EQ (duva.getSlotStatus(), c.status);
        zqk::ZQKDuvaAudioProcessorEditor editor (duva);
        editor.setVisible (true); // as in a host window, so that repaints are reported
        editor.tickNow();
        const auto glyphs = zqk::test::recordDrawnGlyphs (editor);
        expectNoSlotTexts (glyphs);
        // On the status line, within its two lines.
        EXPECT_TRUE (zqk::test::drawnInside (glyphs, c.drawn[0], editor.getLayout().statusArea.toFloat()));

        if (c.afterJoin != nullptr)
        {
            // A tick after the claim (the editor's own timer runs with the message loop too)
            // repaints the status line, which now speaks of the Sum.
            zqk::offscreen::RepaintRecorder repaints (editor);
            ASSERT_TRUE (freeASlotFor ([&duva] { return duva.getOwnSlot(); }));
            editor.tickNow();
            const auto status = editor.getLayout().statusArea + editor.getDesignArea().getPosition();
            EXPECT_TRUE (repaints.covers (status.getCentre()));
            expectDrawn (zqk::test::recordDrawnGlyphs (editor), c.afterJoin);
        }
    }
    else
    {
        ZQKSumProcessor sum;
        sum.prepareToPlay (48000.0, 512);
        ASSERT_EQ (sum.getSlotStatus(), c.status);
        ZQKSumAudioProcessorEditor editor (sum);
        auto& panel = editor.getConnectionPanel();
        ASSERT_GT (panel.getWidth(), 0);
        const auto glyphs = zqk::test::recordDrawnGlyphs (panel);
        expectNoSlotTexts (glyphs);
        // Whole, inside the panel's dashed frame.
        for (const auto* text : c.drawn)
            EXPECT_TRUE (zqk::test::drawnInside (glyphs, text, panel.getLocalBounds().toFloat().reduced (4.0f)));

        if (c.afterJoin != nullptr)
        {
            ASSERT_TRUE (freeASlotFor ([&sum] { return sum.getOwnSlot(); }));
            expectDrawn (zqk::test::recordDrawnGlyphs (panel), c.afterJoin);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Editors, NoSlotTexts, ::testing::ValuesIn (cases),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
