# Thin wrapper for the README's commands.  Every target installs what it needs first, so
# each works on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps build test test-normal test-asan test-fuzz test-install test-python test-style run gui bench fuzz clean install

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite: a normal build, a sanitizer build, the fuzz corpora under libFuzzer, a
# C program built against an installed copy of the library, and the style checks.
test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-fuzz
	$(MAKE) test-install
	$(MAKE) test-style

# Tests that open windows need a display; without one they run under a virtual X server.
CTEST = $(if $(DISPLAY),,xvfb-run -a -s "-screen 0 1024x768x24") ctest --output-on-failure -j $(JOBS)

test-normal: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRVA_WERROR=ON
	cmake --build build -j $(JOBS)
	cd build && $(CTEST)

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKIRVA_SANITIZE=ON -DKIRVA_BENCH=OFF \
	  -DKIRVA_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

test-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIRVA_FUZZ=ON -DKIRVA_READER=OFF -DKIRVA_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	bash scripts/replay-fuzz-corpora.sh build-fuzz/fuzz fuzz/corpus

# The demo: sample recordings made with the library, then the headless reader over them, then
# the station workflow of the toolbox on a simulated raw capture with a GPS channel, then the
# archive's table and its health site.  It builds only the programs it runs (no tests, no
# benchmarks).
SAMPLES ?= $(BUILD)/samples
DEMO_TARGETS = kirva-cli kirva-report kirva-make-samples kirva_python_module kirva_python_files
STATION_NAME = RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav
run: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	rm -rf $(SAMPLES)
	$(BUILD)/src/kirva-make-samples $(SAMPLES)
	$(BUILD)/src/kirva-report -v $(SAMPLES) || true
	@echo; for f in $$(find $(SAMPLES) -name '*.txt' | sort); do echo "== $$f"; cat $$f; done
	@echo; echo "== the station workflow: simulate -> info -> pps -> stamp -> info -> timing -> spectrogram"
	mkdir -p $(SAMPLES)/raw $(SAMPLES)/station
	$(BUILD)/src/kirva simulate $(SAMPLES)/raw/capture.wav --seconds 60 --ppm 23 --tone 1000
	$(BUILD)/src/kirva info $(SAMPLES)/raw/capture.wav
	$(BUILD)/src/kirva pps $(SAMPLES)/raw/capture.wav --gps-channel 2 | tail -n 3
	printf '%s\n' '{"beacon_code": "BEDOUR", "beacon_frequency": 49970000.0, "lo_frequency": 49969000.0,' \
	  '"station_code": "BEABCD", "antenna_id": 1, "observer_code": "OBS1", "antenna_azimuth": 135.5,' \
	  '"description": "Yagi on the roof"}' > $(SAMPLES)/station.json
	$(BUILD)/src/kirva stamp $(SAMPLES)/raw/capture.wav $(SAMPLES)/station/$(STATION_NAME) \
	  --gps-channel 2 --station $(SAMPLES)/station.json --calibrate
	$(BUILD)/src/kirva info --pps $(SAMPLES)/station/$(STATION_NAME) | tail -n 5
	$(BUILD)/src/kirva timing $(SAMPLES)/raw/capture.wav --gps-channel 2 --plot $(SAMPLES)/timing.png
	$(BUILD)/src/kirva timing $(SAMPLES)/station/$(STATION_NAME)
	$(BUILD)/src/kirva spectrogram $(SAMPLES)/station/$(STATION_NAME) -o $(SAMPLES)/spectrogram.png
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 examples/plot_recording.py \
	  $(SAMPLES)/raw/capture.wav $(SAMPLES)/plot_recording.png --gps-channel 2
	@echo "pictures: $(SAMPLES)/timing.png $(SAMPLES)/spectrogram.png $(SAMPLES)/plot_recording.png"
	@echo; echo "== a network's health: a small archive, the table of its recordings, then the site"
	/usr/bin/python3 examples/make_network.py $(BUILD)/src/kirva $(SAMPLES)/network
	$(BUILD)/python/kirva-archive summary $(SAMPLES)/network --out $(SAMPLES)/network.csv \
	  --gps-channel 1
	$(BUILD)/python/kirva-archive report $(SAMPLES)/network.csv -o $(SAMPLES)/health \
	  --duty-cycle 4s/1h
	$(BUILD)/python/kirva-archive days $(SAMPLES)/network.csv -o $(SAMPLES)/network-days.csv \
	  --duty-cycle 4s/1h
	@echo "open file://$(abspath $(SAMPLES))/health/index.html"

# The window; choose a folder (for example $(SAMPLES) after `make run`) and press Execute.
gui: build
	$(BUILD)/src/kirva-reader -v

# Installs the library, kirva.h, kirva.pc, the programs and their manual pages under PREFIX
# (DESTDIR is honoured for packaging).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

test-install: build
	bash scripts/check-install.sh $(BUILD)

# The formatter and linter settings we follow (scripts/check-style.sh tells what it runs).
test-style: deps
	bash scripts/check-style.sh

# Only the Python package's suite (pytest with Debian's interpreter, on the build tree).
test-python: build
	cd $(BUILD) && ctest --output-on-failure -R python_package

bench: build
	bash scripts/run-benchmarks.sh $(BUILD)

# Fuzz each target for FUZZ_SECONDS more, adding what it finds to the corpus folders; a target's
# own libFuzzer options, if any, are in fuzz/<target>.options.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIRVA_FUZZ=ON -DKIRVA_READER=OFF -DKIRVA_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	for f in build-fuzz/fuzz/fuzz_*; do \
	  name=$$(basename $$f); mkdir -p fuzz/corpus/$${name#fuzz_}; \
	  $$f -max_total_time=$(FUZZ_SECONDS) $$(cat fuzz/$$name.options 2>/dev/null) \
	    fuzz/corpus/$${name#fuzz_}; done

clean:
	rm -rf build build-asan build-fuzz
