/*
 * Implements the update check's shared pieces: comparing dotted versions, picking this platform's
 * lines out of a version file, vetting download links, and the per-process flag the editors poll.
 * refreshUpdateAvailable and getDownloadUrl read stored keys through withUserSettings in read
 * mode, so while the lock is held elsewhere they may see the values this process last read. The
 * flag changes only through setUpdateAvailable, called here after a successful read and by the
 * worker.
 */
#include "ui/kit/prefs/ZQKUpdateCheck.h"

#include "ui/kit/prefs/ZQKPreferences.h"

#include <atomic>

namespace
{
// One per process and plug-in file (each plug-in compiles its own copy); written
// by the worker and the editors' constructors, read by every editor tick.
std::atomic<bool> updateAvailableFlag{false};

// Splits at every dot and keeps empty fields: "1.2.3" gives "1","2","3", "1..2" gives "1","","2",
// and an empty string gives no fields at all.
juce::StringArray splitVersionFields (const juce::String& version)
{
    juce::StringArray fields;
    if (version.isEmpty())
        return fields;

    int start = 0;
    for (;;)
    {
        const auto dot = version.indexOfChar (start, '.');
        if (dot < 0)
        {
            fields.add (version.substring (start));
            return fields;
        }
        fields.add (version.substring (start, dot));
        start = dot + 1;
    }
}

bool isForbiddenLinkCharacter (juce::juce_wchar c)
{
    if (c <= 0x20 || (c >= 0x7f && c <= 0x9f))
        return true; // ASCII and C1 control characters, space
    if (c == '"' || c == '\'' || c == '`' || c == '\\')
        return true;
    // Unicode spaces and separators a terminal or parser might split on.
    return c == 0x00a0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200b) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000 || c == 0xfeff;
}
} // namespace

// An empty field reads as 0. Example: a "1.2", b "1.2.0" share two equal fields and a has fewer,
// so false; swapped, true. Two empty strings share nothing and tie, so false.
bool isNewerVersion (const juce::String& a, const juce::String& b)
{
    const auto fieldsA = splitVersionFields (a);
    const auto fieldsB = splitVersionFields (b);
    const auto shared = juce::jmin (fieldsA.size(), fieldsB.size());

    for (int i = 0; i < shared; ++i)
    {
        const auto numberA = fieldsA[i].getIntValue();
        const auto numberB = fieldsB[i].getIntValue();
        if (numberA != numberB)
            return numberA > numberB;
    }

    return fieldsA.size() > fieldsB.size();
}

juce::String versionFileOsName()
{
#if JUCE_MAC
    return "macOS";
#elif JUCE_WINDOWS
    return "Windows";
#else
    return "Linux";
#endif
}

VersionFile parseVersionFile (const juce::String& text, const juce::String& osName)
{
    const juce::String osPrefix = "ZQK-" + osName + ":";
    const juce::String genericPrefix = "ZQK:";
    const juce::String downloadPrefix = "download-ZQK:";

    // Breaking at every CR and LF gives empty lines for CR-LF pairs; those match nothing.
    juce::StringArray lines;
    lines.addTokens (text, "\r\n", {});

    VersionFile file;
    for (const auto& line : lines)
    {
        // A later line with the same prefix overwrites an earlier one, so the last one in the file
        // wins.
        if (line.startsWith (osPrefix))
            file.osVersion = line.substring (osPrefix.length()).trim();
        else if (line.startsWith (genericPrefix))
            file.genericVersion = line.substring (genericPrefix.length()).trim();
        else if (line.startsWith (downloadPrefix))
            file.downloadLink = line.substring (downloadPrefix.length()).trim();
    }
    return file;
}

bool isAcceptableDownloadLink (const juce::String& link)
{
    // A link is rejected on its scheme first, then on length, then on any forbidden character.
    if (!(link.startsWithIgnoreCase ("http://") || link.startsWithIgnoreCase ("https://")))
        return false;
    if (link.length() > 2048)
        return false;

    // Walks code points, not bytes, so non-ASCII letters pass and only the listed characters fail.
    for (auto p = link.getCharPointer(); !p.isEmpty(); ++p)
        if (isForbiddenLinkCharacter (*p))
            return false;

    return true;
}

bool refreshUpdateAvailable()
{
    // Tells an unavailable file apart from a missing key; a missing key reads as the build version
    // itself, which is never newer, so the flag goes false.
    bool opened = false;
    juce::String latest;
    withUserSettings (
        [&] (juce::PropertiesFile& settings)
        {
            opened = true;
            latest = settings.getValue ("latestKnownVersion", kZQKBuildVersion);
        },
        SettingsAccess::read);

    if (!opened)
        return false;

    const auto available = isNewerVersion (latest, kZQKBuildVersion);
    // Also stores false, so a flag left true by an earlier result clears once the stored version
    // is no longer newer.
    setUpdateAvailable (available);
    return available;
}

bool isUpdateAvailable() noexcept
{
    // Relaxed order is enough: only the flag's own value is read, and no other data is published
    // with it.
    return updateAvailableFlag.load (std::memory_order_relaxed);
}

void setUpdateAvailable (bool available) noexcept
{
    updateAvailableFlag.store (available, std::memory_order_relaxed);
}

juce::String getDownloadUrl()
{
    juce::String stored;
    withUserSettings ([&] (juce::PropertiesFile& settings)
                      { stored = settings.getValue ("latestKnownDownloadUrl", {}); },
                      SettingsAccess::read);

    // The file is the user's to edit: what comes back is checked like what went in.
    return isAcceptableDownloadLink (stored) ? stored : builtInDownloadsPage();
}

juce::String builtInDownloadsPage()
{
    return ZQK_DOWNLOADS_URL;
}

juce::String supportEmailAddress()
{
    return ZQK_SUPPORT_EMAIL;
}
