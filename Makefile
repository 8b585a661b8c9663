# Every target installs what is missing, builds, then acts.
#   make build   release programs in build/bin/
#   make run     starts qor_wyk_provider on ./data (warehouse in ./data/warehouse), reading frames from standard input
#   make test    sanitizer build with the test seams, then every test through ctest
#   make bench   optimised build of bench/, then every benchmark
#   make tsan    the test build under ThreadSanitizer (not part of CI)
#   make fuzz    clang libFuzzer build of fuzz/, then every target for FUZZ_SECONDS each

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja
DATA ?= $(CURDIR)/data

.PHONY: deps build run test bench tsan fuzz clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_BUILD_TESTS=OFF >/dev/null
	cmake --build build -j $(JOBS)

run: build
	@bash scripts/run-provider "$(DATA)"

test: deps
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQOR_TESTING=ON \
	  -DQOR_SANITIZE=address,undefined -DQOR_WERROR=ON >/dev/null
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQOR_TESTING=ON \
	  -DQOR_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQOR_TESTING=ON \
	  -DQOR_BUILD_TESTS=OFF -DQOR_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	@bash scripts/run-benchmarks build-bench

fuzz: deps
	cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQOR_FUZZ=ON -DQOR_BUILD_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target qor_fuzz_targets
	@bash scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-tsan build-bench build-fuzz
