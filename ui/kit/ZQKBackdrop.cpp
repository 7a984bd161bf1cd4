#include "ui/kit/ZQKBackdrop.h"

#include <cmath>

bool ZQKBackdrop::isOneToOne (juce::Graphics& g)
{
    return std::abs (g.getInternalContext().getPhysicalPixelScaleFactor() - 1.0f) < 1.0e-6f;
}

void ZQKBackdrop::paintParentBeneath (const juce::Component& child, juce::Graphics& g)
{
    auto* parent = child.getParentComponent();
    if (parent == nullptr)
        return;

    juce::Graphics::ScopedSaveState state (g);
    g.setOrigin (-child.getPosition());
    g.reduceClipRegion (child.getBounds());
    parent->paint (g);
}

void ZQKBackdrop::paint (const juce::Component& child, juce::Graphics& g)
{
    auto* parent = child.getParentComponent();
    if (parent == nullptr || child.getWidth() <= 0 || child.getHeight() <= 0)
        return;

    if (!isOneToOne (g))
    {
        image = {};
        paintParentBeneath (child, g);
        return;
    }

    if (!image.isValid() || boundsInParent != child.getBounds() || parentBounds != parent->getLocalBounds())
    {
        image = juce::Image (juce::Image::RGB, child.getWidth(), child.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics ig (image);
        paintParentBeneath (child, ig);
        boundsInParent = child.getBounds();
        parentBounds = parent->getLocalBounds();
    }

    g.drawImageAt (image, 0, 0);
}
