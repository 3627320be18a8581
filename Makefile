# The two commands of the README, and the ones around them. Each installs what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: deps configure build run test format-check bench fuzz fuzz-ci package package-check install-check clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program and its website/ copy, not the tests.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillmarrow quillmarrow_website
	$(BUILD)/quillmarrow

# Every test once, then the unit, HTTP and stress tests again under ASan and UBSan (a
# Debug build: with the sanitizers, optimising the test tables costs minutes of compiling),
# then the HTTP and stress tests, where event loops share state, under ThreadSanitizer.
# Each run ends with the tests it skipped and why.
TSAN_TARGETS := qm_http_tests qm_stress_tests

test: build
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DQM_SANITIZE=ON -DQM_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DQM_TSAN=ON -DQM_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@scripts/run-tests $(BUILD) -j $(JOBS)
	@scripts/run-tests $(ASAN_BUILD) -j $(JOBS)
	@scripts/run-tests $(TSAN_BUILD) -j $(JOBS) -L 'http|stress'

# Fails when a C or C++ file of the tree differs from what clang-format makes of it with the
# repository's .clang-format, and shows where.
format-check:
	@scripts/install-deps format
	@git ls-files -z --cached --others --exclude-standard '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror

# A Debian package of the installed layout from a hardened Release build of its own, copied
# here: apt install ./quillmarrow_*.deb. package-check builds it afresh and runs Debian's
# checks on it; install-check installs it in a clean Debian 12 root and runs it there.
PACKAGE_BUILD ?= build-package

package:
	@scripts/install-deps package
	@cmake -S . -B $(PACKAGE_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	@rm -f $(PACKAGE_BUILD)/quillmarrow_*.deb quillmarrow_*.deb
	@cd $(PACKAGE_BUILD) && cpack -G DEB >/dev/null
	@cp $(PACKAGE_BUILD)/quillmarrow_*.deb .
	@ls quillmarrow_*.deb

package-check:
	@rm -rf $(PACKAGE_BUILD)
	@$(MAKE) --no-print-directory package
	@scripts/package-check quillmarrow_*.deb

install-check: package
	@scripts/install-deps install-check
	@QM_SHOT_DIR=$(PACKAGE_BUILD) scripts/install-check quillmarrow_*.deb

# Every libFuzzer target for FUZZ_SECONDS on a scratch copy of its seed corpus, FUZZ_JOBS at
# once (half the cores by default), in a clang build of its own; fails when a target does.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= $(shell n=$$(nproc); echo $$(( n > 3 ? n / 2 : 1 )))

fuzz:
	@scripts/install-deps fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DQM_FUZZ=ON \
	  -DQM_BUILD_SHELL=OFF -DQM_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qm_fuzzers
	@fuzz/run-fuzzers $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The short run CI makes (.ci/run): every target for FUZZ_CI_SECONDS.
FUZZ_CI_SECONDS ?= 15

fuzz-ci:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_CI_SECONDS)

# The server core against nginx on loopback, in a Release build of its own (bench/README.md);
# the report also goes to bench/results/YYYY-MM-DD-HHMM.md.
# BENCH_SECONDS per wrk run, BENCH_ROUNDS alternating rounds; BENCH_SHELL=OFF skips the
# start-up workload, which needs the shipped program; BENCH_ONLY=NAME,... runs those alone.
# BENCH_WORKERS, BENCH_IDLE, BENCH_NEIGHBOUR_SECONDS, BENCH_MICRO, BENCH_SYSCALLS, BENCH_KEEP,
# BENCH_MINIBROWSER and BENCH_RESULTS reach the driver from the environment or the command line.
BENCH_BUILD   ?= build-release
BENCH_SECONDS ?= 5
BENCH_ROUNDS  ?= 3
BENCH_SHELL   ?= ON
BENCH_ONLY    ?=
BENCH_TARGETS := bench_server bench_floor bench_probe micro_bench $(if $(filter ON,$(BENCH_SHELL)),quillmarrow)

bench:
	@scripts/install-deps bench
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON \
	  -DQM_BUILD_SHELL=$(BENCH_SHELL) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	@BENCH_SECONDS=$(BENCH_SECONDS) BENCH_ROUNDS=$(BENCH_ROUNDS) BENCH_SHELL=$(BENCH_SHELL) \
	  bench/run.py $(if $(BENCH_ONLY),--only $(BENCH_ONLY)) $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(PACKAGE_BUILD) build-release build-fuzz compile_commands.json
