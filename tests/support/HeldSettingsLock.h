// Another process holding the preferences lock, started by a test: it takes the lock
// through the plug-ins' own code and keeps it for the given time. A call that waits
// for the lock without a bound comes back only when the holder lets go, so a test
// measures its calls against settingsWaitLimitMs and fails with the figure instead
// of hanging.
#pragma once

#include <juce_core/juce_core.h>

#ifndef ZQK_SETTINGS_LOCK_HOLDER
#error "ZQK_SETTINGS_LOCK_HOLDER must name the settings_lock_holder program (zqk_test_holds_settings_lock)"
#endif

namespace zqk::test
{
// No preferences call may wait more than 200 ms for the lock; the rest is room for a
// loaded machine, still well below two waits in a row.
inline constexpr double settingsWaitLimitMs = 350.0;

// What opening an editor may take beyond the same opening with the lock free: one
// wait, and generous room, since an editor's own work varies much more on a loaded
// machine than one call does. The holder keeps the lock far longer than this.
inline constexpr double openingWithHeldLockLimitMs = 1500.0;

class HeldSettingsLock
{
public:
    // The holder inherits HOME: start it after the test's home folder is in place.
    explicit HeldSettingsLock (int holdMs = 8000)
    {
        if (holder.start (juce::StringArray{ZQK_SETTINGS_LOCK_HOLDER, juce::String (holdMs)},
                          juce::ChildProcess::wantStdOut))
        {
            char said[5] = {};
            held = holder.readProcessOutput (said, 5) == 5 && juce::String (said, 4) == "held";
        }
    }

    ~HeldSettingsLock()
    {
        holder.kill();
        holder.waitForProcessToFinish (5000); // the lock is free once the holder is gone
    }

    HeldSettingsLock (const HeldSettingsLock&) = delete;
    HeldSettingsLock& operator= (const HeldSettingsLock&) = delete;

    // False once the holder has let go: figures measured after that prove nothing.
    bool stillHeld() const { return held && holder.isRunning(); }

private:
    juce::ChildProcess holder;
    bool held = false;
};

template <typename Call> double millisecondsTaken (Call&& call)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    call();
    return juce::Time::getMillisecondCounterHiRes() - start;
}
} // namespace zqk::test
