# The only commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps test-deps configure build run test bench sanitize format format-check lint clean

all: build

# What the client needs to build and run.
deps:
	./scripts/install-deps.sh

# That, and the peers the tests start (database servers, keyring, virtual display, MCP servers).
test-deps:
	BX_MCP_PEERS_DIR=$(abspath $(BUILD_DIR))/mcp-peers ./scripts/install-deps.sh --test

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS); \
	fi

# Everything: the client, the tools and every test.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the client and what it links: no test is built.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brindlet
	./$(BUILD_DIR)/src/app/brindlet

test: test-deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DBX_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The core's quick tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of
# their own: only the libraries they link are built, at low priority beside other work.
SANITIZE_DIR ?= build-sanitize
SANITIZE_JOBS ?= 4
SANITIZE_TESTS ?= tst_iso_time tst_json_util tst_canonical tst_stream_decoder tst_artifact_link
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DBX_SANITIZE=ON $(CMAKE_FLAGS)
	nice cmake --build $(SANITIZE_DIR) -j $(SANITIZE_JOBS) --target $(SANITIZE_TESTS)
	@set -e; for t in $(SANITIZE_TESTS); do \
	  echo "== $$t"; \
	  QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ./$(SANITIZE_DIR)/tests/$$t; \
	done

# Style: `make format` rewrites the sources to .clang-format, `make format-check` only reports (CI runs it).
format:
	./scripts/install-deps.sh --format
	./scripts/check-format.sh --fix

format-check:
	./scripts/install-deps.sh --format
	./scripts/check-format.sh

# clang-tidy with the checks of .clang-tidy over every source of the build (slow: not part of CI).
lint: build
	./scripts/install-deps.sh --lint
	./scripts/lint.sh $(BUILD_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
