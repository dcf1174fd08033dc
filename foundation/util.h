// All text, number, time, address, file and random helpers of the foundation in one include.
#pragma once

#include "foundation/errtext.h"
#include "foundation/files.h"
#include "foundation/keysub.h"
#include "foundation/netaddr.h"
#include "foundation/numtext.h"
#include "foundation/parsers.h"
#include "foundation/random.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "foundation/tlsinit.h"
#include "foundation/webtext.h"
