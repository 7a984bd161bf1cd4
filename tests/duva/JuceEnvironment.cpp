// Every Duva test process keeps JUCE initialised (parameter trees start
// timers) and a private HOME, so nothing here touches the user's preferences.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <memory>

namespace
{
class JuceEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        home = std::make_unique<juce::TemporaryFile>();
        home->getFile().createDirectory();
        setenv ("HOME", home->getFile().getFullPathName().toRawUTF8(), 1);
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        initialiser.reset();
        home->getFile().deleteRecursively();
        home.reset();
    }

private:
    std::unique_ptr<juce::TemporaryFile> home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment (new JuceEnvironment());
} // namespace
