// Connects ZQKSumProcessor::createEditor to the Sum's own editor.
#pragma once

namespace zqk::sumui
{
// Makes every ZQKSumProcessor of this module open ZQKSumAudioProcessorEditor.
// The plug-in calls it from its factory function; tests and tools that host the
// processor in-process call it too. Without it the engine's generic editor stands in.
void installSumEditor();
} // namespace zqk::sumui
