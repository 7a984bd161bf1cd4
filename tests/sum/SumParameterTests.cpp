// The Sum's 20 parameters: layout order, types, ranges and texts.
#include "engine/params/ParameterTexts.h"
#include "engine/sum/ZQKSumProcessor.h"

#include <gtest/gtest.h>

namespace
{
// Picks which JUCE parameter class a row expects and which row fields the layout test compares:
// range and skew for floating, start and end for integer, the choice texts for choice, and only
// the class for boolean. Every kind has its default checked.
enum class Kind
{
    floating,
    boolean,
    choice,
    integer
};

// One expected parameter, in the order getParameters returns them. For boolean and choice rows
// start, end, interval and skew are never compared, and choices stays empty for every kind but
// choice.
struct LayoutRow
{
    const char* id;
    const char* name;
    Kind kind;
    float start, end, interval, skew, defaultValue;
    std::vector<const char*> choices;
};

// A function-local static, so the table is built on the first call and shared after that. Row
// order is itself under test: row i is matched with parameter i, with paramIds[i] and with
// ParamIndex i.
const std::vector<LayoutRow>& expectedLayout()
{
    static const std::vector<LayoutRow> rows{
        {"threshold", "Threshold", Kind::floating, -60.0f, 0.0f, 0.1f, 1.0f, -18.0f, {}},
        {"ratio", "Ratio", Kind::floating, 1.0f, 20.0f, 0.1f, 0.5f, 4.0f, {}},
        {"knee", "Knee", Kind::floating, 0.0f, 24.0f, 0.1f, 1.0f, 6.0f, {}},
        {"attack", "Attack", Kind::floating, 0.03f, 100.0f, 0.01f, 0.3f, 10.0f, {}},
        {"release", "Release", Kind::floating, 10.0f, 2000.0f, 1.0f, 0.35f, 200.0f, {}},
        {"autorelease", "Auto Release", Kind::boolean, 0, 1, 1, 1, 0.0f, {}},
        {"collapse", "Collapse", Kind::floating, 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, {}},
        {"makeup", "Makeup", Kind::floating, -12.0f, 24.0f, 0.1f, 1.0f, 0.0f, {}},
        {"detector", "Detector", Kind::choice, 0, 1, 1, 1, 0.0f, {"Peak", "RMS"}},
        {"dist", "Distribution", Kind::choice, 0, 3, 1, 1, 0.0f, {"Standard", "Adaptive", "Density", "Peer"}},
        {"releasesync",
         "Release Sync",
         Kind::choice,
         0,
         6,
         1,
         1,
         0.0f,
         {"Off", "1/32", "1/16", "1/8T", "1/8", "1/4T", "1/4"}},
        {"mix", "Mix", Kind::floating, 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, {}},
        {"bus", "Bus", Kind::integer, 0.0f, 15.0f, 1.0f, 1.0f, 0.0f, {}},
        {"bypass", "Bypass", Kind::boolean, 0, 1, 1, 1, 0.0f, {}},
        {"null", "Null Test", Kind::boolean, 0, 1, 1, 1, 0.0f, {}},
        {"unison", "Cohesion", Kind::floating, 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, {}},
        {"stereolink", "LR Link", Kind::floating, 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, {}},
        {"globaldethpf", "Global Detector HPF", Kind::floating, 20.0f, 2000.0f, 1.0f, 0.3f, 20.0f, {}},
        {"globaldetlpf", "Global Detector LPF", Kind::floating, 200.0f, 20000.0f, 1.0f, 0.3f, 20000.0f, {}},
        {"lag", "Lag", Kind::floating, 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, {}},
    };
    return rows;
}
} // namespace

TEST (SumParameters, LayoutMatchesTheTableInOrder)
{
    ZQKSumProcessor sum;
    const auto& params = sum.getParameters();
    const auto& rows = expectedLayout();
    // ASSERT rather than EXPECT: a count mismatch would make params[(int)i] below run past the
    // end.
    ASSERT_EQ (params.size(), (int)rows.size());

    for (size_t i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows[i];
        auto* param = params[(int)i];
        // Every parameter must be a RangedAudioParameter, the type that carries the ID, the label
        // and the range conversion used for all kinds. The ASSERT ends the row before a null
        // pointer is used.
        auto* withId = dynamic_cast<juce::RangedAudioParameter*> (param);
        ASSERT_NE (withId, nullptr) << row.id;
        EXPECT_EQ (withId->getParameterID(), row.id);
        EXPECT_EQ (withId->getVersionHint(), 0) << row.id;
        // The processor's own ID table must list the IDs in the same order as its parameters.
        EXPECT_EQ (ZQKSumProcessor::paramIds[i], juce::String (row.id));
        // The 100-character limit is above every expected name, so no name is shortened here.
        EXPECT_EQ (param->getName (100), row.name);
        EXPECT_EQ (withId->getLabel(), "") << row.id;
        EXPECT_TRUE (param->isAutomatable()) << row.id;

        switch (row.kind)
        {
        case Kind::floating:
        {
            auto* f = dynamic_cast<juce::AudioParameterFloat*> (param);
            ASSERT_NE (f, nullptr) << row.id;
            // Checked on the range object itself rather than through conversions, so a skew of 0.5
            // on ratio or 0.3 on attack must match exactly.
            EXPECT_FLOAT_EQ (f->range.start, row.start) << row.id;
            EXPECT_FLOAT_EQ (f->range.end, row.end) << row.id;
            EXPECT_FLOAT_EQ (f->range.interval, row.interval) << row.id;
            EXPECT_FLOAT_EQ (f->range.skew, row.skew) << row.id;
            // With symmetricSkew false, the skew bends the whole range from its start rather than
            // around its centre.
            EXPECT_FALSE (f->range.symmetricSkew) << row.id;
            break;
        }
        case Kind::boolean:
            EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (param), nullptr) << row.id;
            break;
        case Kind::choice:
        {
            auto* c = dynamic_cast<juce::AudioParameterChoice*> (param);
            ASSERT_NE (c, nullptr) << row.id;
            // ASSERT so the loop below never indexes past either list.
            ASSERT_EQ (c->choices.size(), (int)row.choices.size());
            for (size_t k = 0; k < row.choices.size(); ++k)
                EXPECT_EQ (c->choices[(int)k], row.choices[k]);
            break;
        }
        case Kind::integer:
        {
            auto* n = dynamic_cast<juce::AudioParameterInt*> (param);
            ASSERT_NE (n, nullptr) << row.id;
            // Integer bounds are held as floats in the row and cast to int for the comparison, so
            // bus 15.0f becomes 15.
            EXPECT_EQ (n->getRange().getStart(), (int)row.start);
            EXPECT_EQ (n->getRange().getEnd(), (int)row.end);
            break;
        }
        }

        // The default is stored normalised, and convertFrom0to1 maps it back to the parameter's
        // own units. For threshold, -18 on [-60, 0] with skew 1 is 0.7, which converts back to
        // -18. The 1e-3 margin absorbs float error on skewed ranges such as release.
        EXPECT_NEAR (withId->convertFrom0to1 (param->getDefaultValue()), row.defaultValue, 1.0e-3f) << row.id;
        // The processor's own getter, indexed by ParamIndex cast from the row position, must give
        // the same default. This holds only while that enum follows the layout order.
        EXPECT_NEAR (sum.getParamValue ((ZQKSumProcessor::ParamIndex)i), row.defaultValue, 1.0e-3f) << row.id;
    }
}

TEST (SumParameters, StateTypeIsZQKSum)
{
    ZQKSumProcessor sum;
    // The state tree's type becomes the XML tag of saved states, which the round-trip test in the
    // processor tests checks again.
    EXPECT_EQ (sum.apvts.state.getType().toString(), "ZQKSum");
}

// One text-rule check: the rule as a plain function pointer, a value in the parameter's own units,
// and the exact text the rule must give.
struct TextCase
{
    juce::String (*rule) (float);
    float value;
    const char* text;
};

TEST (SumParameterTexts, EveryRuleAndSwitchPoint)
{
    using namespace zqk::texts;
    // The cases straddle each switch point. Attack shows two decimals below 1 ms and one decimal
    // from 1 ms. Release shows whole ms up to 999 and seconds with two decimals from 1000. The
    // high-pass reads Off at 20 and 20.5 but 21 Hz at 21. The low-pass reads 19.90 kHz at 19899
    // and Off from 19900. formatPercent gives 12 for 12.5 but 14 for 13.5.
    const TextCase cases[] = {
        {formatDecibels, -18.0f, "-18.0 dB"},   {formatDecibels, 24.0f, "24.0 dB"},
        {formatRatio, 4.0f, "4.0:1"},           {formatAttackTime, 0.03f, "0.03 ms"},
        {formatAttackTime, 0.99f, "0.99 ms"},   {formatAttackTime, 1.0f, "1.0 ms"},
        {formatAttackTime, 10.0f, "10.0 ms"},   {formatReleaseTime, 200.0f, "200 ms"},
        {formatReleaseTime, 999.0f, "999 ms"},  {formatReleaseTime, 1000.0f, "1.00 s"},
        {formatReleaseTime, 2000.0f, "2.00 s"}, {formatPercentTenths, 12.5f, "12.5 %"},
        {formatPercent, 100.0f, "100 %"},       {formatPercent, 12.5f, "12 %"},
        {formatPercent, 13.5f, "14 %"},         {formatHighPass, 20.0f, "Off"},
        {formatHighPass, 20.5f, "Off"},         {formatHighPass, 21.0f, "21 Hz"},
        {formatHighPass, 999.0f, "999 Hz"},     {formatHighPass, 1000.0f, "1.00 kHz"},
        {formatLowPass, 800.0f, "800 Hz"},      {formatLowPass, 8500.0f, "8.50 kHz"},
        {formatLowPass, 19899.0f, "19.90 kHz"}, {formatLowPass, 19900.0f, "Off"},
        {formatLowPass, 20000.0f, "Off"},
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.rule (c.value), c.text) << c.value;
}

TEST (SumParameterTexts, ParametersUseTheirRules)
{
    ZQKSumProcessor sum;
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // Each parameter is checked against one case its own rule decides. Mix, unison, stereolink and
    // lag give whole percent while collapse keeps tenths, dist shows its choice text, and bus
    // shows a plain integer.
    const Case cases[] = {{"threshold", -18.0f, "-18.0 dB"},
                          {"attack", 0.99f, "0.99 ms"},
                          {"release", 1000.0f, "1.00 s"},
                          {"collapse", 12.5f, "12.5 %"},
                          {"mix", 12.5f, "12 %"},
                          {"unison", 13.5f, "14 %"},
                          {"stereolink", 12.5f, "12 %"},
                          {"lag", 13.5f, "14 %"},
                          {"globaldethpf", 20.0f, "Off"},
                          {"globaldetlpf", 19899.0f, "19.90 kHz"},
                          {"makeup", -12.0f, "-12.0 dB"},
                          {"knee", 6.0f, "6.0 dB"},
                          {"ratio", 20.0f, "20.0:1"},
                          {"dist", 2.0f, "Density"},
                          {"bus", 15.0f, "15"}};
    for (const auto& c : cases)
    {
        auto* param = sum.apvts.getParameter (c.id);
        // getText takes a normalised value, so the real value is first mapped through the
        // parameter's own range. For example, dist 2.0 on [0, 3] becomes about 0.667 and must read
        // Density.
        EXPECT_EQ (param->getText (param->convertTo0to1 (c.value), 100), c.text) << c.id;
    }
}
