# Makefile -- the set-up commands: build, demo, test (see README).
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev

.PHONY: all deps build demo test clean windows

all: build

deps:
	@scripts/install-deps

build: deps
	@$(CMAKE_CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS)

demo: build
	@scripts/demo

test: deps
	@scripts/run-tests

# The 32-bit Windows build (mingw-w64), into build-windows/; its tests run under Wine.
windows: deps
	@$(CMAKE_CONFIGURE) -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
		-DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-windows -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-reliability build-reliability-tsan \
		build-windows

.PHONY: bench bench-milter fuzz deb install-check
bench: build
	@scripts/bench

# The benchmark's own packages come first, so that the build finds the Go driver's toolchain.
bench-milter: deps
	@scripts/install-deps --bench
	@$(CMAKE_CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS)
	@scripts/bench-milter

fuzz: deps
	@scripts/fuzz

deb: build
	@scripts/deb

install-check: build
	@scripts/install-check
