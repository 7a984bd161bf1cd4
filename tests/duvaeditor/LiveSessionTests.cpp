#include "DuvaEditorFixture.h"
