// Module common: shared utilities of the agent's modules.
#pragma once

#include "common/atomicbool.h"
#include "common/errlogger.h"
#include "common/fatal.h"
#include "common/hosts.h"
#include "common/prettyprint.h"
#include "common/queryid.h"
