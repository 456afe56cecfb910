# Thin wrapper for the README's commands.  Every target installs what it needs first, so
# each works on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps build test test-normal test-asan test-fuzz test-install test-python run gui bench fuzz clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite: a normal build, a sanitizer build, the fuzz corpora under libFuzzer, and a
# C program built against an installed copy of the library.
test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-fuzz
	$(MAKE) test-install

# Tests that open windows need a display; without one they run under a virtual X server.
CTEST = $(if $(DISPLAY),,xvfb-run -a -s "-screen 0 1024x768x24") ctest --output-on-failure -j $(JOBS)

test-normal: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)
	cd build && $(CTEST)

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKIRVA_SANITIZE=ON -DKIRVA_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

test-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIRVA_FUZZ=ON -DKIRVA_READER=OFF -DKIRVA_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	bash scripts/replay-fuzz-corpora.sh build-fuzz/fuzz fuzz/corpus

# The demo: sample recordings made with the library, then the headless reader over them.
SAMPLES ?= $(BUILD)/samples
run: build
	rm -rf $(SAMPLES)
	$(BUILD)/src/kirva-make-samples $(SAMPLES)
	$(BUILD)/src/kirva-report -v $(SAMPLES) || true
	@echo; for f in $$(find $(SAMPLES) -name '*.txt' | sort); do echo "== $$f"; cat $$f; done

# The window; choose a folder (for example $(SAMPLES) after `make run`) and press Execute.
gui: build
	$(BUILD)/src/kirva-reader -v

test-install: build
	bash scripts/check-install.sh $(BUILD)

# Only the Python package's suite (pytest with Debian's interpreter, on the build tree).
test-python: build
	cd $(BUILD) && ctest --output-on-failure -R python_package

bench: build
	bash scripts/run-benchmarks.sh $(BUILD)

# Fuzz each target for FUZZ_SECONDS more, adding what it finds to the corpus folders.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIRVA_FUZZ=ON -DKIRVA_READER=OFF -DKIRVA_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	for f in build-fuzz/fuzz/fuzz_*; do \
	  name=$$(basename $$f); mkdir -p fuzz/corpus/$${name#fuzz_}; \
	  $$f -max_total_time=$(FUZZ_SECONDS) fuzz/corpus/$${name#fuzz_}; done

clean:
	rm -rf build build-asan build-fuzz
