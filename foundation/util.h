// All text, number, time, address, file and random helpers of the foundation in one include.
#pragma once

#include "foundation/numtext.h"
#include "foundation/strutil.h"
#include "foundation/webtext.h"
#include "foundation/timeutil.h"
#include "foundation/parsers.h"
#include "foundation/keysub.h"
#include "foundation/netaddr.h"
#include "foundation/files.h"
#include "foundation/errtext.h"
#include "foundation/random.h"
#include "foundation/tlsinit.h"
