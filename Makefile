# The two commands of the README, `make run` and `make test`, and their helpers.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SANITIZE ?= 0
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DQFH_SANITIZE=ON
else
BUILD ?= build
endif
CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build test soak load-run run bench fuzz clean

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Long checks carry the label `soak` and are left out here. The C++ format and the include
# order of app/src are checked first.
test: build
	@./scripts/check-format
	@./scripts/check-includes
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900 -LE soak

soak: build
	@ctest --test-dir $(BUILD) --output-on-failure -L soak

# The whole suite RUNS times over on two loaded cores (scripts/load-run).
load-run: build
	@./scripts/load-run -n $(or $(RUNS),5) -b $(BUILD)

# Starts the desktop program; until it exists, the most complete program that does.
run: build
	@if [ -x $(BUILD)/bin/app ]; then exec $(BUILD)/bin/app; \
	else echo "make run: app is not built yet"; exit 1; fi

bench: build
	@for b in $$(find $(BUILD) -name '*-bench' -type f -executable | sort); do echo "== $$b"; $$b; done

fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQFH_FUZZ=ON -DQFH_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@echo "fuzzers: $$(find build-fuzz -name '*-fuzz' -type f -executable | tr '\n' ' ')"

clean:
	rm -rf build build-asan build-fuzz
