# The two commands of the README: `make test` and `make demo`; `make build` sets up and builds.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

PREFIX ?= /var/lib/vantor
PLUGIN_DIR ?= $(PREFIX)/plugins

.PHONY: all deps build test bench demo clean install check-asan check-tsan check-sanitizers fuzz-build fuzz-smoke

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@bash scripts/setup-interop.sh
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Every benchmark of bench/ and the side-by-side comparisons (Node.js pipeline,
# reference JSONata implementation); the comparison table is printed last.
bench: build
	@bash scripts/setup-bench.sh
	@python3 bench/run.py --build-dir $(BUILD_DIR)

# The test suite under sanitizers, each build in a directory of its own whose
# tests use its own plugin: AddressSanitizer with UndefinedBehaviorSanitizer in
# build-asan/, ThreadSanitizer in build-tsan/ (scripts/check-sanitizers.sh).
check-asan: deps
	@JOBS=$(JOBS) bash scripts/check-sanitizers.sh address

check-tsan: deps
	@JOBS=$(JOBS) bash scripts/check-sanitizers.sh thread

check-sanitizers: check-asan check-tsan

# Every libFuzzer target (fuzz/*/, built with clang-19 in build-fuzz/) for
# FUZZ_SECONDS each (default 60), JOBS at a time (scripts/fuzz-smoke.sh).
FUZZ_SECONDS ?= 60
fuzz-build: deps
	@[ -f build-fuzz/build.ninja ] || bash fuzz/jsonata/configure.sh build-fuzz >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

fuzz-smoke: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz-smoke.sh

# The demo needs only the plugin and the two tools.
demo: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vantor-korimo-datasource plugin-host sample-api
	@BUILD_DIR=$(BUILD_DIR) bash scripts/demo.sh

# Copies the plugin directory into the host's plugin folder.
install: build
	@mkdir -p "$(DESTDIR)$(PLUGIN_DIR)"
	@rm -rf "$(DESTDIR)$(PLUGIN_DIR)/vantor-korimo-datasource"
	@cp -R $(BUILD_DIR)/dist/vantor-korimo-datasource "$(DESTDIR)$(PLUGIN_DIR)/"
	@echo "installed $(DESTDIR)$(PLUGIN_DIR)/vantor-korimo-datasource"

clean:
	rm -rf $(BUILD_DIR)
