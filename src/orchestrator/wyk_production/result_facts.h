#pragma once
// Reading members of a line's Unity result (`result`, any JSON value kept as
// Unity reported it): a walk down object members that answers none as soon
// as a member is missing or a value on the way is no object. Pure.

#include <initializer_list>
#include <string_view>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// The value at `keys` below `root`, or null when the walk cannot go on.
const codec::Value* find_result_member(const codec::Value& root, std::initializer_list<std::string_view> keys);

}  // namespace qor::orchestrator
