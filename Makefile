# Thin wrapper over CMake so the everyday commands are short.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build run test test-asan test-tsan bench clean

all: build

# Installs missing Debian packages (needs root or sudo the first time).
deps:
	@./scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Builds and runs the relay on its defaults (UDP 40001); Ctrl-C stops it.
run: build
	./$(BUILD)/tarnwick

# Builds and runs every test.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DTARNWICK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

# The tests that run the receive thread, under ThreadSanitizer.
test-tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_ARGS="-DTARNWICK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L threaded

# Interleaved runs of tarnwick and the baseline relay; prints a table.
bench: build
	python3 bench/run_matrix.py --build $(BUILD)

clean:
	rm -rf build build-asan build-tsan
