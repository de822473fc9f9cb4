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
# The compiler of the program's own build; the sanitizer build is always
# clang 19. clang builds this tree in under half gcc's time (most of it
# gcc's system time) for code as fast.
CC_RELEASE ?= clang-19
CXX_RELEASE ?= clang++-19

.PHONY: deps web build run test web-test sanitize sanitize-test fuzz install bench clean \
  web-dist native native-test e2e sanitize-native sanitize-ctest

deps:
	scripts/install-deps

# The web interface: npm ci when the lock file changed (npm's own cache keeps
# it fast), then type-check and build into web/dist, which the native build embeds.
web/node_modules/.package-lock.json: web/package.json web/package-lock.json
	cd web && npm ci --no-audit --no-fund && touch node_modules/.package-lock.json

web: deps web/node_modules/.package-lock.json
	$(MAKE) --no-print-directory web-dist

build: deps web
	$(MAKE) --no-print-directory native

# Opens the window, or serves the interface on 127.0.0.1 without a display
# (ARGS=--browser does that on purpose).
run: build
	$(BUILD)/tallowmere $(ARGS)

# Every step of `make test` prints its wall time, and the table with the
# total comes at the end (or where a step fails).
STEP = scripts/step $(BUILD)/test-steps.tsv
test:
	@$(STEP) begin
	@$(STEP) dependencies scripts/install-deps
	@$(STEP) "npm ci" $(MAKE) --no-print-directory web/node_modules/.package-lock.json
	@$(STEP) "web build" $(MAKE) --no-print-directory web-dist
	@$(STEP) "native build" $(MAKE) --no-print-directory native
	@$(STEP) ctest $(MAKE) --no-print-directory native-test
	@$(STEP) vitest sh -c 'cd web && npm test'
	@$(STEP) e2e $(MAKE) --no-print-directory e2e
	@$(STEP) "sanitizer build" $(MAKE) --no-print-directory sanitize-native
	@$(STEP) "sanitizer ctest" $(MAKE) --no-print-directory sanitize-ctest
	@$(STEP) fuzz fuzz/run --build $(SANITIZE_BUILD) --seconds $(TEST_FUZZ_SECONDS) --seeds $(TEST_FUZZ_SEEDS) --random-seed 1 --jobs $(JOBS)
	@$(STEP) end

# The steps themselves, without their prerequisites.
web-dist:
	cd web && npm run build

native:
	CC=$(CC_RELEASE) CXX=$(CXX_RELEASE) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

native-test:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The end-to-end files start a program and a browser each and mostly wait on
# them, so they run a few at a time even on two cores.
E2E_CONCURRENCY ?= 3
e2e:
	cd web && TALLOWMERE_BIN=$(abspath $(BUILD))/tallowmere E2E_CONCURRENCY=$(E2E_CONCURRENCY) npm run e2e

# The native tests again, built with AddressSanitizer and UndefinedBehavior-
# Sanitizer by clang 19; the same build holds the fuzz targets (fuzz/). It
# builds what its tests and fuzz targets need, not the benchmarks.
sanitize-native:
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTM_SANITIZE=ON -DTM_FUZZ=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

sanitize: deps web
	$(MAKE) --no-print-directory sanitize-native

sanitize-ctest:
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(abspath tests/ubsan.supp) \
	  LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp):print_suppressions=0 \
	  ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19 ctest --output-on-failure -j $(JOBS)

sanitize-test: sanitize
	$(MAKE) --no-print-directory sanitize-ctest

# Every fuzz target for FUZZ_SECONDS, seeded from the agent homes beside the
# repository (fuzz/run --help).
fuzz: sanitize
	fuzz/run --build $(SANITIZE_BUILD) --seconds $(FUZZ_SECONDS)

# Interface logic under vitest, then the interface end to end: headless
# chromium against `tallowmere --browser` on a fixture home.
web-test:
	cd web && npm test
	$(MAKE) --no-print-directory e2e

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target tm_benches
	bench/run --size $(BENCH_SIZE) --call $(BUILD)/tallowmere-call $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
