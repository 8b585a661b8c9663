# Every target but clean runs scripts/install-deps first (which installs
# whatever is missing of its one list, the packages of every build and of
# the tests), then builds, then acts. Each build keeps the compiler's
# temporary files in tmp/ of its own tree (TMPDIR points there for the
# configure and the build): no build leaves anything in /tmp.
#   make build   release programs in build/bin/
#   make run     starts qor_wyk_provider on ./data (warehouse in ./data/warehouse), reading frames from standard input
#   make demo    test-seam build of the provider and its stand-ins, then a bought product walked to an uploaded
#                avatar in a fresh demo-runs/<time>/ folder (see README.md, "Making an avatar")
#   make test    sanitizer build (clang) with the test seams, then every test through ctest (each benchmark run
#                once on its smallest input, timing nothing)
#   make bench   optimised build of bench/, then every benchmark (exit status 2 when one failed)
#   make tsan    the test build under ThreadSanitizer (not part of CI), ctest at TEST_JOBS as make test
#   make fuzz    clang (TEST_CC, TEST_CXX) libFuzzer build of fuzz/, then every target for FUZZ_SECONDS each

JOBS ?= $(shell nproc)
# Test entries spend about a third of their time waiting on the programs and
# stand-ins they start, so on a small machine ctest runs twice as many at once
# as the build does; on a larger one, as many as the build.
TEST_JOBS ?= $(shell j=$(JOBS); echo $$(( j <= 4 ? j * 2 : j )))
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja
# The sanitizer test build compiles with clang: at -O0 with AddressSanitizer
# and UndefinedBehaviorSanitizer g++ takes about twice as long over the same
# sources, and the build is most of a cold `make test`. clang's runtime also
# checks for use of a stack frame after its return, which g++'s leaves off.
# The other builds (make build, run, demo, bench, tsan) compile with g++, the
# compiler the programs ship from, named here (not CMake's default c++, nor
# a CXX of the environment). Every build turns warnings into errors, as the
# test build does, so that a warning one compiler alone gives fails the
# developer's own run of that build.
TEST_CC := clang-19
TEST_CXX := clang++-19
GXX_CC := gcc
GXX_CXX := g++
GXX := -DCMAKE_C_COMPILER=$(GXX_CC) -DCMAKE_CXX_COMPILER=$(GXX_CXX) -DQOR_WERROR=ON
DATA ?= $(CURDIR)/data
# The programs the demo walk starts, built with the test seams.
DEMO_TARGETS := qor_wyk_provider unity-standin qor-https-test-server qor-demo-walk

# Standard output of `make run` and `make demo` carries the provider's frames
# (or the demo's step lines) only: build output and make's own notes go to
# standard error.
MAKEFLAGS += --no-print-directory

# A build tree first configured with another compiler is configured afresh:
# CMake, told of a new compiler, empties its cache and configures once
# without any of the options given, leaving a tree without them.
#   $(call fresh_for,<tree>,<compiler>)
fresh_for = if [ -f $(1)/CMakeCache.txt ] && \
	    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?$(2)$$' $(1)/CMakeCache.txt; then \
	  echo "$(1)/ was configured with another compiler: configuring it afresh" >&2; \
	  rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; fi

.PHONY: deps build run demo test bench tsan fuzz clean

deps:
	@bash scripts/install-deps >&2

build: deps
	@echo "cmake --build build" >&2
	@mkdir -p build/tmp
	@$(call fresh_for,build,$(GXX_CXX))
	@TMPDIR=$(CURDIR)/build/tmp cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_BUILD_TESTS=OFF \
	  $(GXX) >/dev/null
	@TMPDIR=$(CURDIR)/build/tmp cmake --build build -j $(JOBS) >&2

run: build
	@bash scripts/run-provider "$(DATA)"

demo: deps
	@echo "cmake --build build-demo --target $(DEMO_TARGETS)" >&2
	@mkdir -p build-demo/tmp
	@$(call fresh_for,build-demo,$(GXX_CXX))
	@TMPDIR=$(CURDIR)/build-demo/tmp cmake -S . -B build-demo $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQOR_TESTING=ON \
	  $(GXX) >/dev/null
	@TMPDIR=$(CURDIR)/build-demo/tmp cmake --build build-demo -j $(JOBS) --target $(DEMO_TARGETS) >&2
	@bash scripts/run-demo build-demo

# The test builds keep every temporary file (the compiler's, the tests',
# GoogleTest's) in tmp/ of their build tree: TMPDIR points there for ctest
# too.
test: deps
	@mkdir -p build-test/tmp
	@$(call fresh_for,build-test,$(TEST_CXX))
	TMPDIR=$(CURDIR)/build-test/tmp cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQOR_TESTING=ON \
	  -DQOR_SANITIZE=address,undefined -DQOR_WERROR=ON -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) >/dev/null
	TMPDIR=$(CURDIR)/build-test/tmp cmake --build build-test -j $(JOBS)
	cd build-test && TMPDIR=$(CURDIR)/build-test/tmp TEST_TMPDIR=$(CURDIR)/build-test/tmp \
	  ctest --output-on-failure -j $(TEST_JOBS)

tsan: deps
	@mkdir -p build-tsan/tmp
	@$(call fresh_for,build-tsan,$(GXX_CXX))
	TMPDIR=$(CURDIR)/build-tsan/tmp cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQOR_TESTING=ON \
	  -DQOR_SANITIZE=thread $(GXX) >/dev/null
	TMPDIR=$(CURDIR)/build-tsan/tmp cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TMPDIR=$(CURDIR)/build-tsan/tmp TEST_TMPDIR=$(CURDIR)/build-tsan/tmp \
	  ctest --output-on-failure -j $(TEST_JOBS)

bench: deps
	@mkdir -p build-bench/tmp
	@$(call fresh_for,build-bench,$(GXX_CXX))
	TMPDIR=$(CURDIR)/build-bench/tmp cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQOR_TESTING=ON \
	  -DQOR_BUILD_TESTS=OFF -DQOR_BENCH=ON $(GXX) >/dev/null
	TMPDIR=$(CURDIR)/build-bench/tmp cmake --build build-bench -j $(JOBS)
	@bash scripts/run-benchmarks build-bench

# The fuzz build has no test seams, as the programs ship: like make build,
# it prints CMake's warning of the unset release trust key.
fuzz: deps
	@mkdir -p build-fuzz/tmp
	@$(call fresh_for,build-fuzz,$(TEST_CXX))
	TMPDIR=$(CURDIR)/build-fuzz/tmp cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQOR_FUZZ=ON \
	  -DQOR_BUILD_TESTS=OFF -DQOR_WERROR=ON -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) >/dev/null
	TMPDIR=$(CURDIR)/build-fuzz/tmp cmake --build build-fuzz -j $(JOBS) --target qor_fuzz_targets
	@TMPDIR=$(CURDIR)/build-fuzz/tmp bash scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-tsan build-bench build-fuzz build-demo
