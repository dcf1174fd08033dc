// All text, number, time, address and file helpers of the foundation in one include.
#pragma once

#include "foundation/numtext.h"
#include "foundation/strutil.h"
