#pragma once
// Output lines of the library and warehouse routes made comparable: the ids
// and times the provider makes itself become fixed marks.

#include <string>

namespace qor::e2e::library_lines {

// Times become "T", warehouse item ids whi-X, copy ids "cpy-X" and task ids
// "taskId":"X".
std::string masked(std::string line);

}  // namespace qor::e2e::library_lines
