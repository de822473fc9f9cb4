# The two entry points of the README.
#   make run   installs what is missing, builds, and starts the program
#   make test  installs what is missing, builds everything, and runs every test
#   make install PREFIX=DIR  installs the executables, the desktop entry and icons
#   make bench builds, generates a home of BENCH_SIZE once (cached in bench/out), times the commands
#   make fuzz  builds the fuzz targets and runs each for FUZZ_SECONDS
BUILD ?= build
# The ASan+UBSan build (clang 19) that holds the native tests and the fuzz targets.
SANITIZE_BUILD ?= build-sanitize
FUZZ_SECONDS ?= 300
# How long `make test` runs each fuzz target, and from how many of its seeds.
TEST_FUZZ_SECONDS ?= 20
TEST_FUZZ_SEEDS ?= 40
JOBS ?= $(shell nproc)
BENCH_SIZE ?= 2G
PREFIX ?= /usr/local

.PHONY: deps web build run test web-test sanitize sanitize-test fuzz install bench clean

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
	$(MAKE) sanitize-test
	fuzz/run --build $(SANITIZE_BUILD) --seconds $(TEST_FUZZ_SECONDS) --seeds $(TEST_FUZZ_SEEDS) --random-seed 1

# The native tests again, built with AddressSanitizer and UndefinedBehavior-
# Sanitizer by clang 19; the same build holds the fuzz targets (fuzz/).
sanitize: deps web
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTM_SANITIZE=ON -DTM_FUZZ=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

sanitize-test: sanitize
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(abspath tests/ubsan.supp) \
	  LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp):print_suppressions=0 \
	  ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19 ctest --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS, seeded from the agent homes beside the
# repository (fuzz/run --help).
fuzz: sanitize
	fuzz/run --build $(SANITIZE_BUILD) --seconds $(FUZZ_SECONDS)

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
	rm -rf $(BUILD) $(SANITIZE_BUILD)
