#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#ifndef ZQK_KIT_DUVA
#define ZQK_KIT_DUVA 0
#endif

// The "Quick Start" card each editor lays over itself the first time it opens.
// It only draws and reports: the owner hides it and records "Don't Show Again".
class ZQKTutorialCard : public juce::Component
{
public:
    enum class Deliverable
    {
        sum,
        duva
    };

    // Fixed per-deliverable proportions of the card; the sizes in the fields below
    // are the full-size values, which the owner rewrites for its UI scale.
    struct Style
    {
        int cardWidth, cardHeight;
        float titleFontHeight, bodyFontHeight, stepBlockHeight;
        int stepMaxLines;
        float buttonRowDistance, buttonHeight, buttonSideMargin, buttonGap; // of cardHeight / cardWidth
        float shadowOffsetX, shadowOffsetY, cornerRadius, outlineFactor;    // of cardWidth / cardHeight
        float titleExtraHeight, dividerOffset, dividerInset, stepTextInset;

        static Style forDeliverable (Deliverable);
    };

    // The plug-in this build belongs to: the Duva build defines ZQK_KIT_DUVA.
    static constexpr Deliverable buildDeliverable = ZQK_KIT_DUVA ? Deliverable::duva : Deliverable::sum;

    ZQKTutorialCard();
    explicit ZQKTutorialCard (Deliverable);
    ~ZQKTutorialCard() override = default;

    void paint (juce::Graphics&) override;
    void resized() override;

    // The three setup steps both editors show.
    static juce::StringArray defaultSteps();

    std::function<void (bool dontShowAgain)> onDismiss;
    int cardWidth = 0, cardHeight = 0;
    float titleFontHeight = 0.0f;
    float bodyFontHeight = 0.0f;
    float stepBlockHeight = 0.0f;
    int stepMaxLines = 0;
    juce::StringArray steps;
    juce::Rectangle<float> cardBounds;
    juce::TextButton gotItButton{"Got It"};
    juce::TextButton dontShowAgainButton{"Don't Show Again"};

    const Style& getStyle() const noexcept
    {
        return style;
    }

private:
    Style style;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQKTutorialCard)
};
