# The two set-up commands of the README, `make run` and `make test`, and the other build variants
# of CMakePresets.json.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps build run test test-build tsan fuzz check clean

deps:
	scripts/install-deps

build: deps
	cmake --preset release -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build --preset release -j $(JOBS)

run: build
	scripts/run

test-build: deps
	cmake --preset asan-test
	cmake --build --preset asan-test -j $(JOBS)

# Every test runs inside a network namespace of its own, with a private X server, D-Bus session
# and sound server; nothing is left running afterwards. A test that finds no namespace fails
# (ORU_REQUIRE_NETNS=1) instead of skipping.
test: test-build
	ORU_REQUIRE_NETNS=1 scripts/test-services --netns -- ctest --preset asan-test -j $(JOBS)

# The unit, WebRTC and audio tests under ThreadSanitizer (build/tsan).
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ORU_REQUIRE_NETNS=1 scripts/test-services --netns -- ctest --preset tsan -j $(JOBS)

# The libFuzzer targets (build/fuzz); tests/fuzz/CMakeLists.txt says how to run each.
fuzz: deps
	cmake --preset fuzz-clang
	cmake --build --preset fuzz-clang -j $(JOBS)

# clang-format over the tracked sources, the includes against the link graph, and clang-tidy over
# src/ (after `make test-build`).
check:
	scripts/check format
	scripts/check includes
	scripts/check tidy

clean:
	rm -rf build
