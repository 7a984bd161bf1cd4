#pragma once

// The preferences file lives below the kit (the Sum's engine stores the update
// check's results there too); editors keep including it through the kit.
#include "ui/kit/prefs/ZQKPreferences.h"
