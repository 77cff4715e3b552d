# Makefile -- the set-up commands: build, demo, test (see README).
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev

.PHONY: all deps build demo test clean windows windows-stdcall windows-zip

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

# The same for hosts that call the entry points __stdcall, into build-windows-stdcall/.
windows-stdcall: deps
	@$(CMAKE_CONFIGURE) -B build-windows-stdcall -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
		-DCMAKE_BUILD_TYPE=Release -DCVDK_STDCALL=ON >/dev/null
	@cmake --build build-windows-stdcall -j $(JOBS)

# build-windows/CVDomainKeys-VERSION-win32.zip, the package for Windows administrators.
windows-zip: windows
	@cmake --build build-windows --target windows_zip
	@ls build-windows/CVDomainKeys-*-win32.zip

clean:
	rm -rf build build-asan build-tsan build-fuzz build-reliability build-reliability-tsan \
		build-windows build-windows-stdcall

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
