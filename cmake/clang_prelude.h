// The first header of the precompiled headers, so ahead of every C++ file.
//
// libstdc++ 12's std::stable_sort takes its buffer through
// std::get_temporary_buffer, which the same library marks deprecated; g++
// keeps a system header's own uses quiet, clang reports this one at every
// instantiation, in whichever file sorts. The use is the library's, so the
// warning is turned off for the library's own lines only: clang judges a
// warning by the pragmas in force where its line is, and the pop below puts
// every later line, ours included, back under the usual warnings.
#pragma once
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <algorithm>
#include <memory>
#pragma clang diagnostic pop
#endif
