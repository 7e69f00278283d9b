// Module xnet: what the agent does to reach the network below HTTP.
#pragma once

#include "xnet/addr.h"
#include "xnet/netsetup.h"
