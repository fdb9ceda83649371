# SPDX-License-Identifier: MIT
# Thin wrapper over CMake so the everyday commands are short.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=
ARGS ?=

FUZZ_SECONDS ?= 60

MAKEFLAGS += --no-print-directory

VERSION := $(shell awk '/^project.tarnwick VERSION/ {print $$3}' CMakeLists.txt)

.PHONY: all deps deps-run deps-client configure build run probe client client-windows unity uninstall image js-deps test test-asan test-tsan fuzz bench bench-forgery bench-rosters clean

all: build

# Installs missing Debian packages (needs root or sudo the first time):
# deps-run only what the relay needs, deps everything.
deps:
	@./scripts/install-deps all
deps-run:
	@./scripts/install-deps run
deps-client:
	@./scripts/install-deps client

# Configured again every time (quick), so libraries installed since are found.
configure:
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) > $(BUILD).configure.log 2>&1 || \
	  { cat $(BUILD).configure.log; exit 1; }

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the relay, quietly, and runs it on its defaults (UDP 40001);
# Ctrl-C stops it. Options: make run ARGS="--port 40100 --verbose".
run: deps-run configure
	@echo "building the relay (about 40 s the first time on 2 cores; the log in $(BUILD).run.log)..."
	@cmake --build $(BUILD) -j $(JOBS) --target tarnwick > $(BUILD).run.log 2>&1 || \
	  { cat $(BUILD).run.log; exit 1; }
	./$(BUILD)/tarnwick $(ARGS)

# Just tarnwick-probe, to check a running relay.
probe: deps-run configure
	@cmake --build $(BUILD) -j $(JOBS) --target tarnwick-probe > $(BUILD).probe.log 2>&1 || \
	  { cat $(BUILD).probe.log; exit 1; }

# Only the client library (shared and static), its header, pkg-config file
# and CMake package, installed under PREFIX: no relay, tools or tests.
PREFIX ?= /usr/local
client: deps-client
	@cmake -S . -B build-client -DTARNWICK_CLIENT_ONLY=ON -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) > build-client.configure.log 2>&1 || \
	  { cat build-client.configure.log; exit 1; }
	cmake --build build-client -j $(JOBS) --target tarnwick-client tarnwick-client-static
	cmake --install build-client
	@libdir=$$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build-client/CMakeCache.txt); \
	case "$$libdir" in /*) ;; *) libdir="$(abspath $(PREFIX))/$$libdir" ;; esac; \
	if [ "$(PREFIX)" = /usr/local ] || [ "$(PREFIX)" = /usr ]; then \
	  echo "installed into $(PREFIX): run 'sudo ldconfig' once, then build with pkg-config tarnwick-client"; \
	else \
	  echo "installed into $(PREFIX), outside the system's search paths; to build and run against it:"; \
	  echo "  export PKG_CONFIG_PATH=$$libdir/pkgconfig\$${PKG_CONFIG_PATH:+:\$$PKG_CONFIG_PATH}"; \
	  echo "  export LD_LIBRARY_PATH=$$libdir\$${LD_LIBRARY_PATH:+:\$$LD_LIBRARY_PATH}"; \
	  echo "  export TARNWICK_CLIENT_LIB=$$libdir/libtarnwick-client.so.2   # for the LuaJIT example"; \
	fi

# Removes what `cmake --install` (or make client) installed from these builds.
uninstall:
	@for b in $(BUILD) build-client; do \
	  if [ -f $$b/install_manifest.txt ]; then cmake --build $$b --target uninstall; fi; \
	done

# The client library for 64-bit Windows, cross-built with MinGW-w64:
# build-windows/libtarnwick-client.dll, its import library
# libtarnwick-client.dll.a, the static library and the C example ghosts.exe.
client-windows:
	@./scripts/install-deps windows
	@cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DTARNWICK_CLIENT_ONLY=ON -DCMAKE_BUILD_TYPE=Release > build-windows.configure.log 2>&1 || \
	  { cat build-windows.configure.log; exit 1; }
	cmake --build build-windows -j $(JOBS)

# The Unity package (clients/unity with the C# client inside):
# $(BUILD)/com.tarnwick.client-VERSION.tgz, for Unity's "Add package from tarball".
unity:
	@mkdir -p $(BUILD)
	@./scripts/unity-package . $(BUILD) $(VERSION)

# The container image tarnwick:$(VERSION) (and :latest) from the relay and the
# probe, written to $(BUILD)/tarnwick-image-$(VERSION).tar as well.
image: deps configure
	@cmake --build $(BUILD) -j $(JOBS) --target tarnwick tarnwick-probe > $(BUILD).image.log 2>&1 || \
	  { cat $(BUILD).image.log; exit 1; }
	./scripts/build-image $(BUILD) $(VERSION)

# The browser test's npm packages (playwright-core drives Debian's Chromium;
# typescript checks the client's declarations), as package-lock.json pins
# them; nothing is fetched again once they are there.
js-deps: deps
	@if [ ! -f tests/browser/node_modules/.package-lock.json ] || \
	    [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then \
	  echo "installing the browser test's npm packages (tests/browser)"; \
	  cd tests/browser && npm ci --no-audit --no-fund --loglevel=error; \
	fi

# Builds and runs every test.
test: build js-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The soak test is left out (its memory bound means nothing under ASan), and
# so are the package, the LuaJIT example (LuaJIT cannot load ASan code) and
# the Windows build (cross-compiled, nothing of it sanitized).
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DTARNWICK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_MAN=OFF" CTEST_ARGS="-LE 'soak|package|example|windows'"

# The tests that run the receive thread, under ThreadSanitizer.
test-tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_ARGS="-DTARNWICK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_MAN=OFF"
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L threaded

# Each fuzz target for FUZZ_SECONDS, with ASan and UBSan (clang's libFuzzer);
# only the targets are built.
FUZZ_TARGETS = packet_fuzzer loop_fuzzer args_fuzzer sealed_fuzzer stun_fuzzer
fuzz: deps
	$(MAKE) configure BUILD=build-fuzz CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_FUZZ=ON -DTARNWICK_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DTARNWICK_MAN=OFF"
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	./tests/fuzz/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# Interleaved runs of tarnwick and the baseline relay; prints a table.
bench: build
	python3 bench/run_matrix.py --build $(BUILD)

# How often a newcomer is named before its first pose arrives, under load,
# with pushed rosters and without.
bench-rosters: build
	$(BUILD)/bench/roster_bench 200 $(BUILD)/tarnwick-loadgen 256

# A million forged, altered and replayed datagrams at the relay, at a C
# player and at a C# one: how many got through.
bench-forgery: build
	$(BUILD)/bench/forgery_bench 1000000
	TARNWICK_FORGERIES=1000000 TARNWICK_VECTORS=tests/vectors tests/with_relay.sh \
	  $(BUILD)/tarnwick --verify-senders -- mono $(BUILD)/tests/ClientTests.exe \
	  | grep -E 'forgeries in|each forgery|session kept'

clean:
	rm -rf build build-asan build-tsan build-fuzz build-client build-windows *.configure.log \
	  *.run.log *.probe.log
