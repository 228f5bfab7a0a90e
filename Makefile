# The two commands of the README: `make test` and `make demo`; `make build` sets up and builds.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

PREFIX ?= /var/lib/vantor
PLUGIN_DIR ?= $(PREFIX)/plugins

.PHONY: all deps build test demo clean install

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@bash scripts/setup-interop.sh
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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
