# The two entry points of the README.
#   make run   installs what is missing, builds, and starts the program
#   make test  installs what is missing, builds everything, and runs every test
#   make bench builds, generates a home of BENCH_SIZE once (cached in bench/out), times the commands
BUILD ?= build
JOBS ?= $(shell nproc)
BENCH_SIZE ?= 2G

.PHONY: deps build run test bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Until the desktop window is built, `run` answers one command through the
# same dispatcher the program uses.
run: build
	@if [ -x $(BUILD)/tallowmere ]; then $(BUILD)/tallowmere $(ARGS); \
	else echo "No desktop window yet; the data directory, through tallowmere-call:"; \
	$(BUILD)/tallowmere-call data_directory '{}'; fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bench/run --size $(BENCH_SIZE) --call $(BUILD)/tallowmere-call $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
