# The only commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench format format-check lint clean

all: build

deps:
	BX_MCP_PEERS_DIR=$(abspath $(BUILD_DIR))/mcp-peers ./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/src/app/brindlet

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DBX_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Style: `make format` rewrites the sources to .clang-format, `make format-check` only reports (CI runs it).
format: deps
	./scripts/check-format.sh --fix

format-check: deps
	./scripts/check-format.sh

# clang-tidy with the checks of .clang-tidy over every source of the build (slow: not part of CI).
lint: build
	./scripts/install-deps.sh --lint
	./scripts/lint.sh $(BUILD_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
