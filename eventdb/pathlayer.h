#pragma once
// The path layer lives in foundation/pathlayer.h, where the settings can use it too.
#include "foundation/pathlayer.h"
