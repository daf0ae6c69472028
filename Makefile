# Build, demo and test entry points. Each installs the Debian packages it needs first.
#
#   make              the component, its libraries and velaplay (no tests, no GoogleTest)
#   make QT=6 ...     the same for Qt 6, in build-qt6/ (every target takes QT=6)
#   make test         the whole suite: normal, ThreadSanitizer, ASan + UBSan
#   make bench        the benchmarks; make fuzz: the libFuzzer programs, each for a while
#   make deb          the Debian packages of both Qt majors, in build/deb/ (deb-check: tried
#                     in a Debian 12 chroot)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CLIPS := $(CURDIR)/build/clips
XVFB := xvfb-run -a -s "-screen 0 1920x1080x24"

PREFIX ?= /usr/local

QT ?= 5
ifeq ($(QT),6)
SUFFIX := -qt6
else ifeq ($(QT),5)
SUFFIX :=
else
$(error QT must be 5 or 6)
endif
# One build folder per Qt major and kind, so that all of them live side by side.
B := build$(SUFFIX)
TSAN := build-tsan$(SUFFIX)
ASAN := build-asan$(SUFFIX)
FUZZB := build-fuzz$(SUFFIX)
CONFIGURE := cmake -S . -G Ninja -DVELA_QT_MAJOR=$(QT) -DVELA_CLIPS_DIR=$(CLIPS)
DEPS := bash scripts/install-deps.sh qt$(QT)

.PHONY: all deps test-deps build demo install deb deb-check test test-normal test-tsan test-asan test-stress bench \
	fuzz fuzz-build clean format

all: build

deps:
	@$(DEPS)

test-deps:
	@$(DEPS) test

# The library build: the component, its libraries and velaplay (and whatever else the folder was
# configured for: after `make test` the tests too).
build: deps
	$(CONFIGURE) -B $(B) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(B) -j $(JOBS)

demo: build
	./$(B)/bin/velaplay$(SUFFIX) --demo --out $(B)/demo

# The component, its libraries, headers, CMake and pkg-config files, effects and velaplay.
install: build
	cmake --install $(B) --prefix $(PREFIX)

# The Debian packages of both majors, for /usr, in build/deb/: libvelaplayer1, libvelaplayer-dev,
# libvelaplayerqt6-1, libvelaplayerqt6-dev, velaplay and velaplayer-effects.
deb:
	$(MAKE) build QT=5
	$(MAKE) build QT=6
	cd build && cpack -G DEB -B $(CURDIR)/build/deb
	cd build-qt6 && cpack -G DEB -B $(CURDIR)/build/deb
	rm -rf build/deb/_CPack_Packages
	@ls build/deb/*.deb

# The packages installed side by side in a minimal Debian 12 chroot, hosts built against both
# majors, then removed (root, debootstrap and a mirror; a few minutes). Uses the install
# prefixes of both test builds.
deb-check: deb
	$(MAKE) test-normal QT=5 CTEST_ARGS="-R install"
	$(MAKE) test-normal QT=6 CTEST_ARGS="-R install"
	bash tests/install/deb_check.sh build/deb build build-qt6

test-normal: test-deps
	$(CONFIGURE) -B $(B) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELA_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(B) -j $(JOBS)
	$(XVFB) ctest --test-dir $(B) --output-on-failure -j $(JOBS) -LE stress $(CTEST_ARGS)

test-tsan: test-deps
	$(CONFIGURE) -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DVELA_SANITIZE=thread -DVELA_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN) -j $(JOBS)
	$(XVFB) ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS)

test-asan: test-deps
	$(CONFIGURE) -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DVELA_SANITIZE=address -DVELA_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	$(XVFB) ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

# The benchmarks, built in the library build's folder; each prints its figures when run.
bench: test-deps
	$(CONFIGURE) -B $(B) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELA_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(B) -j $(JOBS)

# libFuzzer programs (clang, AddressSanitizer with UBSan), each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz-build: test-deps
	CC=clang CXX=clang++ $(CONFIGURE) -B $(FUZZB) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DVELA_SANITIZE=address -DVELA_FUZZ=ON -DVELA_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZB) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash tests/fuzz/run.sh $(FUZZB)

# The stress checks (velaplay under address-space caps, every clip at five caps, three times),
# apart from the suite.
test-stress: test-deps
	$(CONFIGURE) -B $(B) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELA_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(B) -j $(JOBS)
	$(XVFB) ctest --test-dir $(B) --output-on-failure -j $(JOBS) -L stress

# The whole suite three times: normal, ThreadSanitizer, AddressSanitizer with UBSan.
test: test-normal test-tsan test-asan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-tsan build-asan build-fuzz build-qt6 build-tsan-qt6 build-asan-qt6 build-fuzz-qt6
