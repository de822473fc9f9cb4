# The two entry points of the README.
#   make run   installs what is missing, builds, and starts the program
#   make test  installs what is missing, builds everything, and runs every test
#   make install PREFIX=DIR  installs the executables, the desktop entry and icons
#   make bench builds, generates a home of BENCH_SIZE once (cached in bench/out), times the commands
BUILD ?= build
JOBS ?= $(shell nproc)
BENCH_SIZE ?= 2G
PREFIX ?= /usr/local

.PHONY: deps web build run test web-test install bench clean

deps:
	scripts/install-deps

# The web interface: npm ci when the lock file changed (npm's own cache keeps
# it fast), then type-check and build into web/dist, which the native build embeds.
web/node_modules/.package-lock.json: web/package.json web/package-lock.json
	cd web && npm ci --no-audit --no-fund && touch node_modules/.package-lock.json

web: deps web/node_modules/.package-lock.json
	cd web && npm run build

build: deps web
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Opens the window, or serves the interface on 127.0.0.1 without a display
# (ARGS=--browser does that on purpose).
run: build
	$(BUILD)/tallowmere $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) web-test

# Interface logic under vitest, then the interface end to end: headless
# chromium against `tallowmere --browser` on a fixture home.
web-test:
	cd web && npm test
	cd web && TALLOWMERE_BIN=$(abspath $(BUILD))/tallowmere npm run e2e

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	bench/run --size $(BENCH_SIZE) --call $(BUILD)/tallowmere-call $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
