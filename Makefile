# Makefile -- the set-up commands: build, demo, test (see README).
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev

.PHONY: all deps build demo test clean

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

clean:
	rm -rf build build-asan build-tsan build-fuzz build-reliability build-reliability-tsan

.PHONY: bench fuzz deb install-check
bench: build
	@scripts/bench

fuzz: deps
	@scripts/fuzz

deb: build
	@scripts/deb

install-check: build
	@scripts/install-check
