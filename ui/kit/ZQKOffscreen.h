// Rendering editors and widgets without a display, for tests, pictures and benchmarks.
//
// How an editor's tests and tools use it (message thread, ScopedJuceInitialiser_GUI alive):
//   auto image = zqk::offscreen::render (editor);        // whole editor, children included
//   zqk::offscreen::writePng (image, file);                // a picture to look at
//   editor.setVisible (true);                              // hidden components drop repaints
//   juce::RectangleList<int> tick;
//   {
//       zqk::offscreen::RepaintRecorder recorder (editor);
//       editor.timerCallback();                            // one tick
//       tick = recorder.region();                          // what it asked to repaint
//   }
//   auto timing = zqk::offscreen::timePaint (editor, tick, 50); // software-rendered cost
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace zqk::offscreen
{
// Paints the component and its children over an opaque background into a software
// RGB image of the component's size, as the window would show it.
juce::Image render (juce::Component& component, juce::Colour background = juce::Colours::black);

// The same on a display of `deviceScale` device pixels per logical pixel (2 on a
// HiDPI screen): an image that many times the component's size, painted through a
// context that scales by it.
juce::Image renderAtDeviceScale (juce::Component& component, float deviceScale,
                                 juce::Colour background = juce::Colours::black);

// The same, painting only what lies in `region` (the rest stays background), as a
// window does when only part of it was asked to repaint.
juce::Image renderRegion (juce::Component& component, const juce::RectangleList<int>& region,
                          juce::Colour background = juce::Colours::black);

// Paints the areas a component asked to repaint into the picture `shown` (as made
// by renderAtDeviceScale) the way the Linux window does: each area, in the
// component's own coordinates, is scaled to the display's pixels and widened to
// whole ones, and all of them are painted at once, later than they were asked for,
// from whatever the component then holds.
void paintAskedAsTheWindowDoes (juce::Component& component, juce::Image& shown, const juce::RectangleList<int>& asked,
                                float deviceScale, juce::Colour background = juce::Colours::black);

// Writes a PNG, replacing the file; false when it cannot be written.
bool writePng (const juce::Image& image, const juce::File& file);

// Records every area the component (or any of its children) asks to repaint while
// the recorder lives, in the component's own coordinates. The component must be
// visible: the framework drops repaints of hidden components. Don't render the
// component while a recorder is attached.
class RepaintRecorder
{
public:
    explicit RepaintRecorder (juce::Component& component);
    ~RepaintRecorder();

    const std::vector<juce::Rectangle<int>>& areas() const noexcept { return *recorded; }
    juce::RectangleList<int> region() const;
    void clear() { recorded->clear(); }

    // True when some recorded area contains the given point.
    bool covers (juce::Point<int> point) const;

private:
    juce::Component& target;
    std::shared_ptr<std::vector<juce::Rectangle<int>>> recorded;

    JUCE_DECLARE_NON_COPYABLE (RepaintRecorder)
};

struct PaintTiming
{
    double medianMs = 0.0;
    double minMs = 0.0;
    int iterations = 0;
};

// Paints `region` of the component (empty: all of it) with the software renderer
// into one reused image, `iterations` times, and reports the per-paint times. With
// a `deviceScale` other than 1, as on such a display: the image that many times
// the component's size, the context scaled by it, `region` in the component's own
// coordinates.
PaintTiming timePaint (juce::Component& component, const juce::RectangleList<int>& region, int iterations,
                       float deviceScale = 1.0f);
} // namespace zqk::offscreen
