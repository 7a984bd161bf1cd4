// A throw-away home folder for one test, so the preferences file written by the
// code under test is never the user's.
//
// Plug-in bundles loaded by tests carry the real version-file address: wherever
// a test hosts a built Sum, its home turns the update check off (writeUpdateChecksOff)
// so no test ever reaches for the network; the one that turns it on runs in a network
// namespace of its own with nothing but loopback (tests/update/PrivateNetwork.h).
#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace zqk::test
{
class TemporaryHome
{
public:
    TemporaryHome()
    {
        oldHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        home = juce::File::createTempFile ("zqk-home");
        home.createDirectory();
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    ~TemporaryHome()
    {
        ::setenv ("HOME", oldHome.toRawUTF8(), 1);
        home.deleteRecursively();
    }

    TemporaryHome (const TemporaryHome&) = delete;
    TemporaryHome& operator= (const TemporaryHome&) = delete;

    juce::File settingsFile() const { return home.getChildFile (".config/ZQK/ZQK.settings"); }

    // The stored text of a key, or "<absent>".
    juce::String stored (const juce::String& key) const
    {
        const auto xml = juce::parseXML (settingsFile());
        if (xml != nullptr)
            for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
                if (value->getStringAttribute ("name") == key)
                    return value->getStringAttribute ("val");
        return "<absent>";
    }

    // Writes keys as a user or another instance would have left them.
    void write (std::initializer_list<std::pair<const char*, juce::String>> values) const
    {
        auto xml = juce::parseXML (settingsFile());
        if (xml == nullptr)
            xml = std::make_unique<juce::XmlElement> ("PROPERTIES");
        for (const auto& [key, text] : values)
        {
            auto* value = xml->getChildByAttribute ("name", key);
            if (value == nullptr)
            {
                value = xml->createNewChildElement ("VALUE");
                value->setAttribute ("name", key);
            }
            value->setAttribute ("val", text);
        }
        settingsFile().getParentDirectory().createDirectory();
        xml->writeTo (settingsFile());
    }

    juce::File folder() const { return home; }

    static void writeUpdateChecksOff (const juce::File& homeFolder)
    {
        const auto file = homeFolder.getChildFile (".config/ZQK/ZQK.settings");
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                              "  <VALUE name=\"checkForUpdates\" val=\"0\"/>\n</PROPERTIES>\n",
                              false, false, "\n");
    }
    void writeUpdateChecksOff() const { writeUpdateChecksOff (home); }

private:
    juce::String oldHome;
    juce::File home;
};
} // namespace zqk::test
