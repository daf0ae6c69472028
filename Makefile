# Build, demo and test entry points. Each installs the Debian packages it needs first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CLIPS := $(CURDIR)/build/clips
XVFB := xvfb-run -a -s "-screen 0 1920x1080x24"

PREFIX ?= /usr/local

.PHONY: all deps build demo install deb test test-normal test-tsan test-asan fuzz fuzz-build clean format

all: build

deps:
	@bash scripts/install-deps.sh

build/build.ninja: | deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELA_CLIPS_DIR=$(CLIPS) $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

demo: build
	./build/bin/velaplay --demo --out build/demo

# The component, its libraries, headers, CMake and pkg-config files, effects and velaplay.
install: build
	cmake --install build --prefix $(PREFIX)

# A Debian package of the same (build/velaplayer_<version>_<arch>.deb), for /usr.
deb: build
	cd build && cpack -G DEB

build-tsan/build.ninja: | deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DVELA_SANITIZE=thread -DVELA_CLIPS_DIR=$(CLIPS) $(CMAKE_FLAGS)

build-asan/build.ninja: | deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DVELA_SANITIZE=address -DVELA_CLIPS_DIR=$(CLIPS) $(CMAKE_FLAGS)

test-normal: build
	$(XVFB) ctest --test-dir build --output-on-failure -j $(JOBS)

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	$(XVFB) ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	$(XVFB) ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# libFuzzer programs (clang, AddressSanitizer with UBSan), each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
build-fuzz/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DVELA_SANITIZE=address -DVELA_FUZZ=ON -DVELA_CLIPS_DIR=$(CLIPS) $(CMAKE_FLAGS)

fuzz-build: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash tests/fuzz/run.sh build-fuzz

# The whole suite three times: normal, ThreadSanitizer, AddressSanitizer with UBSan.
test: test-normal test-tsan test-asan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-tsan build-asan build-fuzz
