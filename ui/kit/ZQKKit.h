#pragma once

// Everything both editors take from the kit (ZQKSegmented is included by the Sum only).
#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/kit/OVButtonLookAndFeel.h"
#include "ui/kit/OVKnobLookAndFeel.h"
#include "ui/kit/ZQKBusChip.h"
#include "ui/kit/ZQKFonts.h"
#include "ui/kit/ZQKGrMeter.h"
#include "ui/kit/ZQKLinkLauncher.h"
#include "ui/kit/ZQKLookAndFeel.h"
#include "ui/kit/ZQKPalette.h"
#include "ui/kit/ZQKPreferences.h"
#include "ui/kit/ZQKSettingsMenu.h"
#include "ui/kit/ZQKTutorialCard.h"
