# The fuzz build (make fuzz, tree build-fuzz): clang with libFuzzer's coverage
# instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer on every
# object, optimised a little so the engine gets through many inputs. Only the
# targets in fuzz/ are built there (qor_fuzz_targets), without the test
# seams. The Makefile's other builds are make test's (clang too, with the
# sanitizers and the seams) and the g++ builds: make build, run, demo, bench
# and tsan.
if(QOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QOR_FUZZ needs clang (make fuzz configures clang++-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
endif()
