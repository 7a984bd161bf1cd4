/*
 * Registers a JuceGuiEnvironment as a global GoogleTest environment for every test here.
 */
#include "../kit/KitTestSupport.h"

namespace
{
// The variable exists only so registration runs during static initialisation; GoogleTest owns the
// environment.
[[maybe_unused]] auto* const juceGui = ::testing::AddGlobalTestEnvironment (new zqk::test::JuceGuiEnvironment());
}
