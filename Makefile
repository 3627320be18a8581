# The two commands of the README, and the ones around them. Each installs what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: deps build run test bench fuzz package clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

run: build
	$(BUILD)/quillmarrow

# Every test once, then the unit and HTTP tests again under ASan and UBSan.
test: build
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DQM_SANITIZE=ON -DQM_BUILD_SHELL=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600

# A Debian package of the installed layout, copied here: apt install ./quillmarrow_*.deb
package: build
	@rm -f $(BUILD)/quillmarrow_*.deb
	@cd $(BUILD) && cpack -G DEB
	@cp $(BUILD)/quillmarrow_*.deb .
	@ls quillmarrow_*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-release build-fuzz compile_commands.json
