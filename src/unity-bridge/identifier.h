#pragma once
// The identifier rule, as the bridge names it (see orchestrator/identifier.h).

#include "orchestrator/identifier.h"
#include "unity-bridge/io_error.h"

namespace qor::bridge {

using orchestrator::INVALID_IDENTIFIER;
using orchestrator::validate_identifier;

}  // namespace qor::bridge
