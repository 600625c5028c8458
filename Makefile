# The two set-up commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps build run test test-build clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORU_BUILD_TESTS=OFF
	ninja -C build/release -j $(JOBS)

run: build
	scripts/run

test-build: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORU_SANITIZE=ON
	ninja -C build/test -j $(JOBS)

# Every test runs inside a network namespace of its own, with a private X server, D-Bus session
# and sound server; nothing is left running afterwards.
test: test-build
	scripts/test-services --netns -- ctest --test-dir build/test --output-on-failure -j $(JOBS)

clean:
	rm -rf build
