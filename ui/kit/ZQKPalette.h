#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

// Fixed colour vocabulary shared by both editors and every widget of the kit.
// The values never change at run time; both plug-ins carry the same table.
namespace ZQKPalette
{
inline const juce::Colour surfaceRaised{0xff45204f};
inline const juce::Colour surface{0xff331839};
// well and ink share a value but play different roles, so they stay two names.
inline const juce::Colour well{0xff140a18};
inline const juce::Colour ink{0xff140a18};
inline const juce::Colour text{0xfffdf0e4};
inline const juce::Colour textDim = text.withAlpha (0.66f);
inline const juce::Colour textFaint = text.withAlpha (0.16f);
inline const juce::Colour accentOrange{0xffff8a4c};
inline const juce::Colour accentOrangeDeep{0xffe0662a};
inline const juce::Colour accentYellow{0xffffce54};
inline const juce::Colour capGoldLight{0xfff4cf7a};
inline const juce::Colour capGoldDark{0xffd49e2e};
inline const juce::Colour accentPink{0xffff3d9a};
inline const juce::Colour capPinkLight{0xfff59ec0};
inline const juce::Colour capPinkDark{0xffd44d80};
inline const juce::Colour accentCyan{0xff2fe6d9};
inline const juce::Colour capTealLight{0xff8fe9de};
inline const juce::Colour capTealDark{0xff39b3a4};
inline const juce::Colour accentAmber{0xffffd166};
} // namespace ZQKPalette

// One colour per bus id; read it through busColour(), which clamps the index.
inline const std::array<juce::Colour, 16> busColours{
    juce::Colour (0xfff275a0), juce::Colour (0xfff97775), juce::Colour (0xfff47f46), juce::Colour (0xffe58e00),
    juce::Colour (0xffcb9e00), juce::Colour (0xffa7ae00), juce::Colour (0xff76ba4b), juce::Colour (0xff27c27c),
    juce::Colour (0xff00c4a8), juce::Colour (0xff00c0d0), juce::Colour (0xff00b7ef), juce::Colour (0xff41abff),
    juce::Colour (0xff7e9dff), juce::Colour (0xffa98fff), juce::Colour (0xffca83e9), juce::Colour (0xffe37ac8)};

inline juce::Colour busColour (int bus) noexcept
{
    return busColours[(size_t)juce::jlimit (0, 15, bus)];
}

// Styling hints a control carries in its property set. The identifiers are made
// once and deliberately never destroyed, so no editor can outlive them while the
// library is being unloaded.
inline const juce::Identifier& ovAccentColour = *new juce::Identifier ("ovAccentColour");
inline const juce::Identifier& ovBipolar = *new juce::Identifier ("ovBipolar");

// Accent a look-and-feel should use for a control: the stored ARGB value (int,
// int64 or numeric text all convert through var) or the look's own default.
inline juce::Colour readAccentColour (const juce::Component& c, juce::Colour fallback)
{
    const auto* value = c.getProperties().getVarPointer (ovAccentColour);

    if (value == nullptr || value->isVoid())
        return fallback;

    return juce::Colour ((juce::uint32) static_cast<int> (*value));
}
