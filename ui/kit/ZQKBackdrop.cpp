/*
 * Paints whatever the parent paints beneath a child into the child's own context, and keeps it as
 * a picture. The picture is keyed by the child's size and the pixel scale, and also by the child's
 * bounds in the parent and the parent's size. paint rebuilds it through paintParentBeneath
 * whenever any of these differs.
 */
#include "ui/kit/ZQKBackdrop.h"

void ZQKBackdrop::paintParentBeneath (const juce::Component& child, juce::Graphics& g)
{
    auto* parent = child.getParentComponent();
    if (parent == nullptr)
        return;

    juce::Graphics::ScopedSaveState state (g);
    // Moving the origin back by the child's position puts the child's corner at the parent's (0,
    // 0), so parent coordinates land in the child's place. The clip, in parent coordinates, keeps
    // only what lies under the child. Example: a child at (40, 10) gets the parent's point (40,
    // 10) at its own (0, 0).
    g.setOrigin (-child.getPosition());
    g.reduceClipRegion (child.getBounds());
    parent->paint (g);
}

void ZQKBackdrop::paint (const juce::Component& child, juce::Graphics& g)
{
    auto* parent = child.getParentComponent();
    if (parent == nullptr || child.getWidth() <= 0 || child.getHeight() <= 0)
        return;

    const auto size = child.getLocalBounds().getBottomRight();
    const auto scale = ZQKPixelCache::deviceScaleOf (g);

    // The picture's own key misses two cases: a move at the same size, and a parent resized around
    // the child. The two stored rectangles catch both.
    if (!picture.holds (size, scale) || boundsInParent != child.getBounds() || parentBounds != parent->getLocalBounds())
    {
        picture.build (size, scale, true, [&child] (juce::Graphics& pg) { paintParentBeneath (child, pg); });
        boundsInParent = child.getBounds();
        parentBounds = parent->getLocalBounds();
    }

    picture.drawAt (g, {});
}
