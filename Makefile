# Makefile -- the set-up commands: build, demo, test (see README).
JOBS ?= $(shell nproc)
CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev

.PHONY: all deps build demo test clean windows windows-stdcall windows-zip

all: build

# What `make test` needs; `make build` asks only for what building needs (scripts/install-deps).
deps:
	@scripts/install-deps test

# The tests are built too when their packages are there; without them the module, cvdk and
# cvdk-milter still build, and the line below says what is left out.
build:
	@scripts/install-deps build
	@if scripts/install-deps --check test 2>/dev/null; then tests=ON; else tests=OFF; \
		echo "make build: the tests are not built (scripts/install-deps --check test names" \
			"what they need; make test installs it)"; fi; \
		$(CMAKE_CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release -DCVDK_TESTS=$$tests >/dev/null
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

.PHONY: format check-format bench bench-milter fuzz deb install-check
# clang-format over the tracked C and C++ files; make test runs the check.
format:
	@scripts/format

check-format:
	@scripts/format --check

bench:
	@scripts/install-deps all
	@$(MAKE) --no-print-directory build
	@scripts/bench

# The benchmark's own packages come first (perf for --profile), then the Release build it drives.
bench-milter:
	@scripts/install-deps all
	@$(CMAKE_CONFIGURE) -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS)
	@scripts/bench-milter

fuzz: deps
	@scripts/fuzz

deb: build
	@scripts/deb

install-check: deps build
	@scripts/install-check
