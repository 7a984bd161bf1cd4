// Connects ZQKDuvaProcessor::createEditor to the Duva's own editor.
#pragma once

namespace zqk::duvaui
{
// Makes every ZQKDuvaProcessor of this module open ZQKDuvaAudioProcessorEditor.
// The plug-in calls it from its factory function; tests and tools that host the
// processor in-process call it too. Without it the engine's generic editor stands in.
void installDuvaEditor();
} // namespace zqk::duvaui
