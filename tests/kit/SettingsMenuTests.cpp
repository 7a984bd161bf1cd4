/*
 * Tests the settings menu in three layers. A model builder turns UiSettings into item ids, texts
 * and ticks, and the popup menu is built from that model. handleSettingsMenuResult applies a
 * chosen id to an editor: resizing it, restarting its timer, writing stored settings or opening a
 * mail link. Finally, showSettingsMenu routes the result through a replaceable presenter.
 * FakeEditor supplies the component, timer, settings, key prefix and design size that an owner
 * bundles. The parameterised suite runs each result test for both editor kinds, and TemporaryHome
 * gives each test an empty settings store.
 */
#include "KitTestSupport.h"
#include "TemporaryHome.h"

#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/kit/ZQKLinkLauncher.h"
#include "ui/kit/ZQKSettingsMenu.h"

#include <optional>

using namespace zqk::test;

namespace
{
// Stands in for an editor: a component with a display timer and its UiSettings as members.
class FakeEditor : public juce::Component, private juce::Timer
{
public:
    // Starts at half the design size and 15 Hz, so the tests can see both the resize and the timer
    // restart.
    FakeEditor (juce::String prefixToUse, juce::Point<int> design)
        : prefix (std::move (prefixToUse)), designSize (design)
    {
        setSize (design.x / 2, design.y / 2);
        startTimerHz (15);
    }

    // Builds the owner fresh on each call from this editor's component, timer, settings, prefix
    // and design size.
    SettingsMenuOwner owner() { return {*this, *this, uiSettings, prefix, designSize}; }
    // Exposes the current timer interval in milliseconds so tests can read back the refresh rate.
    int timerIntervalMs() const { return getTimerInterval(); }

    UiSettings uiSettings;

private:
    void timerCallback() override {}

    juce::String prefix;
    juce::Point<int> designSize;
};

// Collects the arguments the link opener would have been started with.
struct RecordedLaunches
{
    // Swaps in a launcher that records each argument list joined with "|" and reports success
    // without opening anything. The destructor puts back the launcher that was installed before.
    RecordedLaunches()
    {
        previous = setLinkLauncher (
            [this] (const juce::StringArray& arguments)
            {
                launches.add (arguments.joinIntoString ("|"));
                return true;
            });
    }
    ~RecordedLaunches() { setLinkLauncher (previous); }

    juce::StringArray launches;
    LinkLauncher previous;
};

struct EditorKind
{
    const char* prefix;
    juce::Point<int> designSize;
};

// The design sizes that the scale table below multiplies.
const EditorKind sumEditor{"sum", {1680, 1510}};
const EditorKind duvaEditor{"duva", {560, 1744}};

class SettingsMenu : public ::testing::TestWithParam<EditorKind>
{
protected:
    // Created fresh for each test, so stored keys start unset and the settings file does not
    // exist.
    TemporaryHome home;
};
} // namespace

TEST (SettingsMenuModel, IdsTextsOrderAndTicks)
{
    UiSettings settings;
    const auto model = makeSettingsMenuModel (settings);

    // Ids do not follow display order: 304 (60%) sits between 301 and 302, so code must match on
    // id, not position.
    const std::vector<std::pair<int, juce::String>> sizes{
        {300, "30%"}, {301, "50%"}, {304, "60%"}, {302, "75%"}, {303, "100%"}};
    ASSERT_EQ (model.uiSize.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        EXPECT_EQ (model.uiSize[i].id, sizes[i].first);
        EXPECT_EQ (model.uiSize[i].text, sizes[i].second);
        EXPECT_TRUE (model.uiSize[i].enabled);
    }

    const std::vector<std::pair<int, juce::String>> rates{{101, "15 Hz"}, {102, "30 Hz"}, {103, "60 Hz"}};
    ASSERT_EQ (model.refreshRate.size(), rates.size());
    for (size_t i = 0; i < rates.size(); ++i)
    {
        EXPECT_EQ (model.refreshRate[i].id, rates[i].first);
        EXPECT_EQ (model.refreshRate[i].text, rates[i].second);
        EXPECT_TRUE (model.refreshRate[i].enabled);
    }

    EXPECT_EQ (model.checkForUpdates.id, 201);
    EXPECT_EQ (model.checkForUpdates.text, "Check for updates");
    EXPECT_TRUE (model.checkForUpdates.enabled);
    EXPECT_EQ (model.emailSupport.id, 202);
    EXPECT_EQ (model.emailSupport.text, "Email " + supportEmailAddress());
    EXPECT_TRUE (model.emailSupport.enabled);
    EXPECT_FALSE (model.emailSupport.ticked);
}

TEST (SettingsMenuModel, SizeTickForEveryStoredScale)
{
    struct Case
    {
        float stored;
        int tickedId; // 0: none
    };
    // Exact scales tick their item, and values 0.005 off (0.305, 0.995) still tick the nearest
    // one. Values 0.05 or 0.02 away from every size (0.55, 0.28) tick nothing, and no case ticks
    // more than one item.
    const Case cases[] = {{0.3f, 300}, {0.5f, 301},   {0.6f, 304}, {0.75f, 302}, {1.0f, 303},
                          {0.55f, 0},  {0.305f, 300}, {0.28f, 0},  {0.995f, 303}};

    for (const auto& c : cases)
    {
        UiSettings settings;
        settings.uiScale = c.stored;
        int ticked = 0, tickCount = 0;
        for (const auto& item : makeSettingsMenuModel (settings).uiSize)
            if (item.ticked)
                ticked = item.id, ++tickCount;
        EXPECT_EQ (ticked, c.tickedId) << "stored scale " << c.stored;
        EXPECT_LE (tickCount, 1) << "stored scale " << c.stored;
    }
}

TEST (SettingsMenuModel, RateAndUpdateTicks)
{
    // 25 Hz matches no rate item, so nothing is ticked.
    for (const auto& [hz, tickedId] : std::vector<std::pair<int, int>>{{15, 101}, {30, 102}, {60, 103}, {25, 0}})
    {
        UiSettings settings;
        settings.refreshHz = hz;
        int ticked = 0;
        for (const auto& item : makeSettingsMenuModel (settings).refreshRate)
            if (item.ticked)
                ticked = item.id;
        EXPECT_EQ (ticked, tickedId) << hz << " Hz";
    }

    for (const bool on : {true, false})
    {
        UiSettings settings;
        settings.checkForUpdates = on;
        EXPECT_EQ (makeSettingsMenuModel (settings).checkForUpdates.ticked, on);
    }
}

TEST (SettingsMenuModel, PopupMenuFollowsTheModel)
{
    UiSettings settings;
    settings.uiScale = 0.6f;
    settings.refreshHz = 30;
    const auto menu = makeSettingsMenu (settings);

    juce::StringArray shown;
    // Flattens the menu into lines: separators as "-", submenus as their text followed by the ids
    // in brackets, plain items as text and id. Ticked items get "*".
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSeparator)
        {
            shown.add ("-");
            continue;
        }
        juce::String line = item.text;
        if (item.subMenu != nullptr)
        {
            line << " [";
            for (juce::PopupMenu::MenuItemIterator sub (*item.subMenu); sub.next();)
                line << sub.getItem().itemID << (sub.getItem().isTicked ? "*" : "") << " ";
            line = line.trimEnd() + "]";
        }
        else
        {
            line << " " << item.itemID << (item.isTicked ? "*" : "");
        }
        shown.add (line);
    }

    EXPECT_EQ (shown.joinIntoString ("\n"), juce::String ("UI size [300 301 304* 302 303]\n"
                                                          "Refresh rate [101 102* 103]\n"
                                                          "Check for updates 201*\n"
                                                          "-\n"
                                                          "Email ") +
                                                supportEmailAddress() + " 202");
}

TEST_P (SettingsMenu, SizeItemsResizeAndSave)
{
    const auto kind = GetParam();
    const juce::String prefix = kind.prefix;
    struct Size
    {
        int id, sumWidth, sumHeight, duvaWidth, duvaHeight;
        float scale;
    };
    // Each size is the design size times the scale: 1680 × 0.3 = 504 and 1744 × 0.3 = 523.2 → 523.
    // The half value 1510 × 0.75 = 1132.5 is expected as 1132.
    const Size table[] = {{300, 504, 453, 168, 523, 0.3f},
                          {301, 840, 755, 280, 872, 0.5f},
                          {304, 1008, 906, 336, 1046, 0.6f},
                          {302, 1260, 1132, 420, 1308, 0.75f},
                          {303, 1680, 1510, 560, 1744, 1.0f}};

    FakeEditor editor (prefix, kind.designSize);
    for (const auto& row : table)
    {
        handleSettingsMenuResult (editor.owner(), row.id);
        const auto expected = prefix == "sum" ? juce::Point<int> (row.sumWidth, row.sumHeight)
                                              : juce::Point<int> (row.duvaWidth, row.duvaHeight);
        EXPECT_EQ (editor.getWidth(), expected.x) << row.id;
        EXPECT_EQ (editor.getHeight(), expected.y) << row.id;
        EXPECT_FLOAT_EQ (editor.uiSettings.uiScale, row.scale);
        // Stored under "<prefix>_uiScale" as text, so it is read back as a double and compared
        // with a tolerance.
        EXPECT_NEAR (home.stored (prefix + "_uiScale").getDoubleValue(), row.scale, 0.01) << row.id;
    }

    // The stored 0.55 of an earlier session, then "60%".
    editor.uiSettings.uiScale = 0.55f;
    // 1510 × 0.55 = 830.5 is expected as 830; 1744 × 0.55 = 959.2 gives 959.
    EXPECT_EQ (scaledEditorSize (kind.designSize, 0.55f),
               prefix == "sum" ? juce::Point<int> (924, 830) : juce::Point<int> (308, 959));
    handleSettingsMenuResult (editor.owner(), 304);
    // After choosing 60% the tick moves to the third item, id 304, which no item held while the
    // stored 0.55 was current.
    EXPECT_TRUE (makeSettingsMenuModel (editor.uiSettings).uiSize[2].ticked);
}

TEST_P (SettingsMenu, RateItemsRestartTheTimerAndSave)
{
    const juce::String prefix = GetParam().prefix;
    FakeEditor editor (prefix, GetParam().designSize);

    for (const auto& [id, hz] : std::vector<std::pair<int, int>>{{102, 30}, {103, 60}, {101, 15}})
    {
        handleSettingsMenuResult (editor.owner(), id);
        // The interval is 1000 / hz in integer milliseconds: 33 for 30 Hz, 16 for 60 Hz, 66 for 15
        // Hz.
        EXPECT_EQ (editor.timerIntervalMs(), 1000 / hz);
        EXPECT_EQ (editor.uiSettings.refreshHz, hz);
        EXPECT_EQ (home.stored (prefix + "_refreshHz"), juce::String (hz));
    }
}

TEST_P (SettingsMenu, UpdateItemWritesBothKeys)
{
    const juce::String prefix = GetParam().prefix;
    const juce::String other = prefix == "sum" ? "duva" : "sum";
    FakeEditor editor (prefix, GetParam().designSize);

    // The first 201 turns the default-on setting off, and the second turns it back on. Each toggle
    // writes both the shared key and this editor's prefixed key, while the other editor's prefixed
    // key stays unset.
    handleSettingsMenuResult (editor.owner(), 201);
    EXPECT_FALSE (editor.uiSettings.checkForUpdates);
    EXPECT_EQ (home.stored ("checkForUpdates"), "0");
    EXPECT_EQ (home.stored (prefix + "_checkForUpdates"), "0");
    EXPECT_EQ (home.stored (other + "_checkForUpdates"), "<absent>");

    handleSettingsMenuResult (editor.owner(), 201);
    EXPECT_TRUE (editor.uiSettings.checkForUpdates);
    EXPECT_EQ (home.stored ("checkForUpdates"), "1");
    EXPECT_EQ (home.stored (prefix + "_checkForUpdates"), "1");
}

TEST_P (SettingsMenu, DismissedOrUnknownIdsChangeNothing)
{
    FakeEditor editor (GetParam().prefix, GetParam().designSize);
    RecordedLaunches launches;
    const auto sizeBefore = editor.getBounds();

    // Covers 0 and −1 plus the ids just outside each group: 100 and 104 around the rates, 200 and
    // 203 around the actions, 299 and 305 around the sizes.
    for (const int id : {0, -1, 100, 104, 200, 203, 299, 305})
        handleSettingsMenuResult (editor.owner(), id);

    EXPECT_EQ (editor.getBounds(), sizeBefore);
    // Still the constructor's 15 Hz, and no settings file was created.
    EXPECT_EQ (editor.timerIntervalMs(), 1000 / 15);
    EXPECT_FALSE (home.settingsFile().exists());
    EXPECT_TRUE (launches.launches.isEmpty());
}

TEST_P (SettingsMenu, EmailItemOpensTheMailLinkAndSavesNothing)
{
    FakeEditor editor (GetParam().prefix, GetParam().designSize);
    RecordedLaunches launches;

    handleSettingsMenuResult (editor.owner(), 202);

    // Exactly one launch, with the arguments "xdg-open" and the mailto link.
    EXPECT_EQ (launches.launches, juce::StringArray ("xdg-open|mailto:" + supportEmailAddress()));
    EXPECT_FALSE (home.settingsFile().exists());
}

// Names each instantiation after the editor's prefix.
INSTANTIATE_TEST_SUITE_P (Editors, SettingsMenu, ::testing::Values (sumEditor, duvaEditor),
                          [] (const auto& info) { return std::string (info.param.prefix); });

// The menu opens at the button; its result arrives later, possibly after the editor closed.
TEST (SettingsMenuShown, ResultReachesALiveEditorAndNeverAClosedOne)
{
    TemporaryHome home;
    std::function<void (int)> pendingResult;
    std::optional<juce::PopupMenu::Options> shownWith;
    // Replaces the presenter so no real menu opens; it keeps the options and the result callback,
    // and the test delivers the result by hand.
    const auto previous = setSettingsMenuPresenter (
        [&] (const juce::PopupMenu&, const juce::PopupMenu::Options& options, std::function<void (int)> onResult)
        {
            shownWith = options;
            pendingResult = std::move (onResult);
        });

    auto editor = std::make_unique<FakeEditor> ("sum", sumEditor.designSize);
    juce::TextButton settingsButton;
    editor->addAndMakeVisible (settingsButton);

    showSettingsMenu (editor->owner(), settingsButton);
    ASSERT_TRUE (shownWith.has_value());
    EXPECT_EQ (shownWith->getTargetComponent(), &settingsButton);
    // 303 is 100%, so the editor grows to the full 1680 width.
    pendingResult (303);
    EXPECT_EQ (editor->getWidth(), 1680);

    showSettingsMenu (editor->owner(), settingsButton);
    editor->removeChildComponent (&settingsButton);
    editor.reset();
    pendingResult (301); // must not touch the destroyed editor or its settings
    // The stored scale is still the 1.0 from the first result, so the late 301 was not applied.
    EXPECT_NEAR (home.stored ("sum_uiScale").getDoubleValue(), 1.0, 0.01);

    setSettingsMenuPresenter (previous);
}
