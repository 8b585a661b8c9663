#pragma once
// Where the bridge's own roots come from. Every other tree it works in is
// handed to it open, or named by its caller (a request's project, the
// provider's data folder); this file is the bridge's one place that makes a
// root name.

#include "support/fs/root_name.h"

namespace qor::bridge {

// The folder that holds `root`, a project the user named that is to be made
// there: the user's name with its last name taken off (lexically; trailing
// separators and "." are no name). Its names are the user's, as the root's own are.
support::RootName root_holding_named_root(const support::RootName& root);

}  // namespace qor::bridge
