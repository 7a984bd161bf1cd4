/*
 * Builds plug-in instances from a VST3 bundle path or an LV2 URI, and reads or sets their
 * parameters by string id. Both loaders resolve a PluginDescription through a format this loader
 * owns, take the first match and pass it to instantiate, which creates the instance through the
 * format manager and sets a stereo main bus. The free functions match a parameter by its id or by
 * the number vst3NumberForId makes from it. They then turn user text into a normalised value,
 * either by choosing among the parameter's value names or by the plug-in's own text parsing.
 */
#include "PluginLoader.h"

namespace zqk::session
{
namespace
{
    // Choices, switches and small integer ranges are set by name or index; anything finer by number.
    constexpr int maxNamedSteps = 32;

    // True when the trimmed text has at least one digit and holds only digits, signs, a point or
    // an exponent letter; setParameter uses it to reject words such as "fast" before the plug-in
    // tries to parse them.
    bool looksNumeric (const juce::String& text)
    {
        const auto t = text.trim();
        return t.isNotEmpty() && t.containsOnly ("0123456789.-+eE") && t.containsAnyOf ("0123456789");
    }

    // Keeps error messages on one line when a format returns a reason spread over several lines.
    juce::String firstLine (const juce::String& text)
    {
        return text.upToFirstOccurrenceOf ("\n", false, false).trim();
    }
} // namespace

// The raw pointers kept in vst3 and lv2 point into formats, which owns both formats after
// addFormat, so they live exactly as long as this loader.
PluginLoader::PluginLoader()
{
    auto vst3Format = std::make_unique<juce::VST3PluginFormat>();
    vst3 = vst3Format.get();
    formats.addFormat (vst3Format.release());

    auto lv2Format = std::make_unique<juce::LV2PluginFormat>();
    lv2 = lv2Format.get();
    formats.addFormat (lv2Format.release());
}

std::unique_ptr<juce::AudioPluginInstance> PluginLoader::loadVst3 (const juce::File& bundle, double sampleRate,
                                                                   int blockSize, juce::String& error)
{
    if (!bundle.exists())
    {
        error = "plug-in bundle not found: " + bundle.getFullPathName();
        return {};
    }

    juce::OwnedArray<juce::PluginDescription> found;
    vst3->findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
    {
        error = "no VST3 plug-in could be loaded from " + bundle.getFullPathName();
        return {};
    }

    // When a bundle holds several plug-in types, only the first description found is loaded.
    return instantiate (*found.getFirst(), sampleRate, blockSize, error);
}

std::unique_ptr<juce::AudioPluginInstance> PluginLoader::loadLv2 (const juce::String& uri, const juce::File& bundle,
                                                                  double sampleRate, int blockSize, juce::String& error)
{
    // The scan takes folders that hold bundles, not a bundle itself.
    const auto parent = bundle.getParentDirectory().getFullPathName();

    // Each parent folder is scanned once per loader; a second plug-in from the same folder goes
    // straight to the URI lookup.
    if (!scannedLv2Folders.contains (parent))
    {
        lv2->searchPathsForPlugins (juce::FileSearchPath (parent), false, false);
        scannedLv2Folders.add (parent);
    }

    juce::OwnedArray<juce::PluginDescription> found;
    // For LV2 the identifier is the URI, not a file path, and it is looked up among the plug-ins
    // the scan made known.
    lv2->findAllTypesForFile (found, uri);

    if (found.isEmpty())
    {
        error = "no LV2 plug-in with URI " + uri;
        return {};
    }

    return instantiate (*found.getFirst(), sampleRate, blockSize, error);
}

std::unique_ptr<juce::AudioPluginInstance> PluginLoader::instantiate (const juce::PluginDescription& description,
                                                                      double sampleRate, int blockSize,
                                                                      juce::String& error)
{
    juce::String message;
    auto instance = formats.createPluginInstance (description, sampleRate, blockSize, message);

    if (instance == nullptr)
    {
        error = "cannot create " + description.name + " (" + description.fileOrIdentifier +
                "): " + (message.isEmpty() ? juce::String ("unknown reason") : firstLine (message));
        return {};
    }

    // Every track here is stereo in, stereo out, as on a DAW's stereo audio track.
    auto layout = instance->getBusesLayout();

    // Only the first bus in each direction is set to stereo, and only when both exist, so plug-ins
    // with no input or no output bus keep their own layout.
    if (layout.inputBuses.size() > 0 && layout.outputBuses.size() > 0)
    {
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
        instance->setBusesLayout (layout);
    }

    return instance;
}

// Masking to 31 bits keeps the number non-negative, so the decimal string never has a minus sign;
// the same id text always gives the same string.
juce::String vst3NumberForId (const juce::String& id)
{
    // The VST3 wrapper hashes the id and clears the top bit for hosts that dislike negative ids.
    const auto hash = (juce::uint32)id.hashCode() & 0x7fffffffu;
    return juce::String (hash);
}

juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& plugin, const juce::String& id)
{
    const auto number = vst3NumberForId (id);

    // Hosted parameters may report either the plain id or its VST3 number, so both are compared;
    // other parameters with an id match the plain id only, and any parameter of neither kind is
    // skipped. The first match wins.
    for (auto* parameter : plugin.getParameters())
    {
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
        {
            const auto hostedId = hosted->getParameterID();
            if (hostedId == id || hostedId == number)
                return parameter;
        }
        else if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
        {
            if (withId->getParameterID() == id)
                return parameter;
        }
    }

    return nullptr;
}

bool setParameter (juce::AudioProcessor& plugin, const juce::String& id, const juce::String& valueText,
                   juce::String& error)
{
    auto* parameter = findParameter (plugin, id);

    if (parameter == nullptr)
    {
        error = "unknown parameter id \"" + id + "\" for " + plugin.getName();
        return false;
    }

    const auto text = valueText.trim();
    const auto steps = parameter->getNumSteps();
    // A boolean, or a parameter with 2 to 32 steps, is set by name or index; one with more steps,
    // or reporting none, takes a number.
    const bool named = parameter->isBoolean() || (steps >= 2 && steps <= maxNamedSteps);

    if (named)
    {
        const int count = parameter->isBoolean() ? 2 : steps;
        juce::StringArray names;

        // Names are read at evenly spaced normalised values: for 3 steps, i / 2 gives 0, 0.5 and
        // 1.
        for (int i = 0; i < count; ++i)
            names.add (parameter->getText ((float)i / (float)(count - 1), 64));

        // Passing true makes the match ignore case, so "Off" finds a name shown as "off".
        int index = names.indexOf (text, true);

        if (index < 0 && parameter->isBoolean())
        {
            if (text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("on") || text.equalsIgnoreCase ("yes"))
                index = 1;
            else if (text.equalsIgnoreCase ("false") || text.equalsIgnoreCase ("off") || text.equalsIgnoreCase ("no"))
                index = 0;
        }

        // The index is tried only after the names, so a choice whose names are digits still
        // matches by name. "3" on a 3-step choice is out of range and falls through to the error.
        if (index < 0 && text.containsOnly ("0123456789") && text.isNotEmpty() && text.getIntValue() < count)
            index = text.getIntValue();

        if (index < 0)
        {
            error = "value \"" + text + "\" does not fit parameter \"" + id +
                    "\" (one of: " + names.joinIntoString (", ") + ")";
            return false;
        }

        // Index 2 of 3 becomes 2 / 2 = 1.0, the top of the normalised range.
        parameter->setValueNotifyingHost ((float)index / (float)(count - 1));
        return true;
    }

    if (!looksNumeric (text))
    {
        error = "value \"" + text + "\" for parameter \"" + id + "\" is not a number";
        return false;
    }

    // getValueForText reads the number in the parameter's own units; its result is clamped to 0..1
    // before it is sent.
    parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, parameter->getValueForText (text)));
    return true;
}

// The current normalised value is shown through the plug-in's own getText, at most 64 characters.
juce::String parameterText (juce::AudioProcessor& plugin, const juce::String& id)
{
    if (auto* parameter = findParameter (plugin, id))
        return parameter->getText (parameter->getValue(), 64);

    return {};
}
} // namespace zqk::session
