# make run   - set up (Debian packages when root), build, start skarnveld serving the bridge check page;
#              ARGS=... passes options instead
# make test  - set up (also the interop tests' npm packages), build, run every test
# make sanitize - the same tests in an AddressSanitizer + UBSan build, then in a
#              ThreadSanitizer build
# make fuzz  - build the fuzz targets with clang and run each for FUZZ_TIME seconds;
#              fails if any finds a crash
# make windows - cross-build build-windows/skarnveld.exe for 64-bit Windows with
#              MinGW-w64 (cmake/mingw-w64.cmake), and its unit tests
# make windows-test - the Windows unit tests and skarnveld.exe itself, run under
#              Wine (`make test` runs them too)
# make package-windows - skarnveld-<version>-windows-x86_64.zip in PACKAGE_DIR:
#              the .exe, skarnveld-local.cmd and the players' text, the README,
#              the security note and the licence; then checks the zip
# make arm64 - cross-build build-arm64/skarnveld for 64-bit ARM Linux with
#              Debian's aarch64 cross compiler (cmake/aarch64-linux-gnu.cmake),
#              and its unit tests
# make arm64-test - the ARM unit tests and the ARM skarnveld itself, run under
#              qemu-aarch64 (`make test` runs them too)
# make package-arm64 - skarnveld_<version>_arm64.deb and skarnveld-<version>-linux-aarch64.tar.gz
#              in PACKAGE_DIR, made from build-arm64's program
# make bench - Release build in BENCH_DIR, then the bridge benchmark against raw TCP
#              (bench/bridge_bench.sh); writes its table into docs/PERFORMANCE.md.
#              BENCH_OLD=/path/skarnveld adds an older build's throughput and set-up,
#              measured in the same rounds; BENCH_BASE=COMMIT builds that commit's
#              skarnveld in BENCH_DIR-old with the same flags and uses it as the old build
# make soak  - build skarnveld and the soak client, then the long soak and fault
#              scenarios (tests/soak/soak.sh); `make test` runs a short version of each
# make package - Release build in PACKAGE_DIR, then the .deb and the Linux tarball
#              there (CPack), and the Windows zip and the arm64 packages beside
#              them; build/ is not touched
# make package-check - (root) packs build/'s program with the same CPack
#              configuration, installs the .deb with dpkg, starts the installed
#              program as its unit would with /etc/default/skarnveld, asks /ping,
#              upgrades it to a rebuild with that instance running (a restart must
#              be asked for), removes and purges it again; then the same for
#              build-arm64's program, run under qemu-aarch64

BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR     ?= build-tsan
FUZZ_DIR     ?= build-fuzz
FUZZ_TIME    ?= 60
FUZZ_CXX     ?= clang++-14
BENCH_DIR    ?= build-bench
WINDOWS_DIR  ?= build-windows
ARM64_DIR    ?= build-arm64
PACKAGE_DIR  ?= build-package
BENCH_ROUNDS ?= 5
BENCH_SECONDS ?= 5
BENCH_IDLE   ?= 10000
BENCH_OLD    ?=
BENCH_BASE   ?=
BENCH_FLAGS  := -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
                -DSKARNVELD_SANITIZE=OFF -DSKARNVELD_TESTS=OFF
BUILD_TYPE   ?= RelWithDebInfo
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)
ARGS         ?= -www examples/bridge-check
# CI sets SKARNVELD_WERROR=ON so that warnings fail the build there.
SKARNVELD_WERROR ?= OFF
# NODE_TESTS=OFF leaves out the Node.js interop and browser tests.
NODE_TESTS   ?= ON

# Debian 12 packages the build and the tests need; chromium is the browser
# test's; nginx, openssl (a throw-away certificate) and iproute2 (network
# namespaces) the deployment test's; prometheus (for its promtool) and
# prometheus-node-exporter the metrics file's. Node.js and npm are added below
# only when missing, so that a newer Node.js installed some other way is kept.
PACKAGES := g++ cmake ninja-build libboost1.81-dev libgtest-dev libgmock-dev libssl-dev chromium \
            nginx openssl iproute2 prometheus prometheus-node-exporter
INTEROP_DIR := tests/interop

# What the fuzz build needs on top: clang and its libFuzzer runtime.
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev

# What the Windows cross build needs: MinGW-w64's g++ with POSIX threads,
# the Boost headers, which it uses from the host, GoogleTest's sources, built
# with the cross compiler for the tests, and Wine, which runs them.
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix cmake ninja-build libboost1.81-dev googletest wine wine64
# What the 64-bit ARM cross build needs: Debian's cross compilers (the C
# one for GoogleTest's checks), which bring the ARM C and C++ runtimes into
# /usr/aarch64-linux-gnu, the Boost headers from the host, GoogleTest's
# sources, qemu-user's qemu-aarch64, which runs the tests, and dpkg-dev,
# whose dpkg-architecture names the .deb's architecture.
ARM64_PACKAGES := g++-aarch64-linux-gnu gcc-aarch64-linux-gnu cmake ninja-build libboost1.81-dev googletest \
                  qemu-user dpkg-dev

VERSION := $(shell sed -n "s/^project.skarnveld VERSION \([0-9.]*\).*/\1/p" CMakeLists.txt)
WINDOWS_ZIP := skarnveld-$(VERSION)-windows-x86_64.zip

# What the packages need on top: dpkg-shlibdeps (in dpkg-dev) and file, with
# which CPack finds the libraries the program links and their versions, and
# systemd, whose systemd-analyze the package check reads the units with.
PACKAGING_PACKAGES := g++ cmake ninja-build libboost1.81-dev dpkg-dev file systemd

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSKARNVELD_WERROR=$(SKARNVELD_WERROR) \
               -DSKARNVELD_NODE_TESTS=$(NODE_TESTS)

.PHONY: all deps interop-deps build run test sanitize fuzz-deps fuzz windows-deps windows windows-test \
        arm64-deps arm64 arm64-test package-arm64 \
        package-windows bench soak package-deps package package-linux package-check clean

all: build

deps:
	@extra=""; \
	command -v node >/dev/null 2>&1 || extra="$$extra nodejs"; \
	command -v npm >/dev/null 2>&1 || extra="$$extra npm"; \
	scripts/ensure-packages $(PACKAGES) $$extra

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/skarnveld $(ARGS)

# The interop tests' npm packages, installed again only when the lock changes.
$(INTEROP_DIR)/node_modules/.package-lock.json: $(INTEROP_DIR)/package-lock.json $(INTEROP_DIR)/package.json | deps
	cd $(INTEROP_DIR) && npm ci --no-audit --no-fund
	touch $@

interop-deps: $(INTEROP_DIR)/node_modules/.package-lock.json

test: build interop-deps
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) windows-test
	$(MAKE) arm64-test

sanitize: deps interop-deps
	cmake -S . -B $(SANITIZE_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DSKARNVELD_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)
	cmake -S . -B $(TSAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DSKARNVELD_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch $$(uname -m) -R \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

fuzz-deps:
	@scripts/ensure-packages $(FUZZ_PACKAGES)

# The fuzz targets, <name>_fuzz each, with committed seeds in fuzz/corpus/<name>
# that are only read; new inputs go to $(FUZZ_DIR)/corpus/<name>, crash inputs
# to $(FUZZ_DIR)/<name>-crash-*. Every target runs, JOBS at a time, then the
# run fails if any of them found a crash.
FUZZ_TARGETS := frame_decoder request_target destination header_tokens byte_ranges \
                static_path options request

fuzz: deps fuzz-deps
	CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSKARNVELD_FUZZ=ON -DSKARNVELD_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_TIME) $(JOBS) $(FUZZ_TARGETS)

# The Windows build is the one that ships: Release, at -O2 (g++ 12's -O3
# warns wrongly about a string copy in the C++ library), without debug
# information, which would make the cross build slower and the .exe ten
# times larger.
windows-deps:
	@scripts/ensure-packages $(WINDOWS_PACKAGES)

windows: windows-deps
	cmake -S . -B $(WINDOWS_DIR) -G Ninja --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DSKARNVELD_WERROR=$(SKARNVELD_WERROR) -DSKARNVELD_NODE_TESTS=$(NODE_TESTS)
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

windows-test: windows interop-deps
	ctest --test-dir $(WINDOWS_DIR) --output-on-failure

# The .exe without its debug information, in one folder of the archive with
# what a player reads first (PLAYERS.txt) and starts (skarnveld-local.cmd),
# both with Windows line ends, and the README, the security note and the
# licence. The zip is checked here, where it is made: `make package-check`
# checks the Linux packages and builds no Windows program.
WINDOWS_TEXTS := packaging/windows/PLAYERS.txt packaging/windows/skarnveld-local.cmd

package-windows: windows
	rm -rf $(WINDOWS_DIR)/package && mkdir -p $(WINDOWS_DIR)/package/skarnveld-$(VERSION)
	x86_64-w64-mingw32-strip -o $(WINDOWS_DIR)/package/skarnveld-$(VERSION)/skarnveld.exe $(WINDOWS_DIR)/skarnveld.exe
	cp README.md LICENSE docs/SECURITY.md $(WINDOWS_DIR)/package/skarnveld-$(VERSION)/
	for text in $(WINDOWS_TEXTS); do \
	  sed 's/$$/\r/' $$text >$(WINDOWS_DIR)/package/skarnveld-$(VERSION)/$$(basename $$text) || exit 1; \
	done
	mkdir -p $(PACKAGE_DIR) && rm -f $(PACKAGE_DIR)/$(WINDOWS_ZIP)
	cd $(WINDOWS_DIR)/package && cmake -E tar cf $(abspath $(PACKAGE_DIR))/$(WINDOWS_ZIP) --format=zip skarnveld-$(VERSION)
	@ls -l $(PACKAGE_DIR)/$(WINDOWS_ZIP)
	@# What is unpacked from the zip runs alone, also through its .cmd.
	scripts/check-windows-zip $(PACKAGE_DIR)/$(WINDOWS_ZIP) $(abspath $(WINDOWS_DIR))/wine-prefix

# The ARM build is built as the Windows one is: Release at -O2, without
# debug information.
arm64-deps:
	@scripts/ensure-packages $(ARM64_PACKAGES)

arm64: arm64-deps
	cmake -S . -B $(ARM64_DIR) -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DSKARNVELD_WERROR=$(SKARNVELD_WERROR) -DSKARNVELD_NODE_TESTS=$(NODE_TESTS)
	cmake --build $(ARM64_DIR) -j $(JOBS)

arm64-test: arm64 interop-deps
	ctest --test-dir $(ARM64_DIR) --output-on-failure

# Release at -O2 without sanitizers, the load client and echo server beside
# the program; every scenario runs through skarnveld and directly in turn.
# BENCH_BASE's sources come from `git archive` into $(BENCH_DIR)-old/src
# (unpacked again only when the commit changes, so that a second run
# rebuilds nothing), its build goes to $(BENCH_DIR)-old/build.
ifneq ($(BENCH_BASE),)
BENCH_OLD := $(BENCH_DIR)-old/build/skarnveld
endif

bench: deps
	cmake -S . -B $(BENCH_DIR) $(BENCH_FLAGS) -DSKARNVELD_BENCH=ON -DSKARNVELD_WERROR=$(SKARNVELD_WERROR)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target skarnveld bridge_client echo_server
ifneq ($(BENCH_BASE),)
	@commit=$$(git rev-parse --verify "$(BENCH_BASE)^{commit}") && \
	if [ "$$(cat $(BENCH_DIR)-old/commit 2>/dev/null)" != "$$commit" ]; then \
	  echo "unpacking $(BENCH_BASE) ($$commit) into $(BENCH_DIR)-old/src"; \
	  rm -rf $(BENCH_DIR)-old && mkdir -p $(BENCH_DIR)-old/src && \
	  git archive --format=tar "$$commit" | tar -x -C $(BENCH_DIR)-old/src && \
	  echo "$$commit" >$(BENCH_DIR)-old/commit; \
	fi
	cmake -S $(BENCH_DIR)-old/src -B $(BENCH_DIR)-old/build $(BENCH_FLAGS) -DSKARNVELD_WERROR=OFF
	cmake --build $(BENCH_DIR)-old/build -j $(JOBS) --target skarnveld
endif
	BENCH_OLD=$(BENCH_OLD) bench/bridge_bench.sh $(BENCH_DIR) $(BENCH_ROUNDS) $(BENCH_SECONDS) $(BENCH_IDLE)

# The program as `make test` builds it, against thousands of bridges and
# hostile clients; prints the figures of each scenario.
soak: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target skarnveld soak_client
	tests/soak/soak.sh $(BUILD_DIR)

package-deps:
	@scripts/ensure-packages $(PACKAGING_PACKAGES)

# Every package of a release.
# The Windows zip and the arm64 packages come from the cross builds
# (build-windows, build-arm64), beside the others in PACKAGE_DIR.
package: package-linux package-windows package-arm64

# The .deb (skarnveld_<version>_amd64.deb) and the tarball
# (skarnveld-<version>-linux-x86_64.tar.gz) in $(PACKAGE_DIR), from a Release
# build of the program alone, at -O2 like the Windows one.
package-linux: package-deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	  -DSKARNVELD_TESTS=OFF -DSKARNVELD_WERROR=$(SKARNVELD_WERROR)
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack
	@ls -l $(PACKAGE_DIR)/*.deb $(PACKAGE_DIR)/*.tar.gz

# Installs, runs and removes a .deb made from the program `make test` built
# (build/ is RelWithDebInfo; CPack strips it, as it strips the Release one).
# `scripts/package-check $(PACKAGE_DIR)` does the same for `make package`'s.
package-check: build package-deps arm64
	scripts/package-check $(BUILD_DIR)
	scripts/package-check $(ARM64_DIR)

# The arm64 .deb (its dependencies read from the cross compiler's libraries,
# named as Debian's arm64 packages) and the linux-aarch64 tarball, packed by
# CPack in the cross build's folder and copied beside the other packages.
package-arm64: package-deps arm64
	cd $(ARM64_DIR) && cpack
	mkdir -p $(PACKAGE_DIR)
	cp $(ARM64_DIR)/skarnveld_$(VERSION)_arm64.deb $(ARM64_DIR)/skarnveld-$(VERSION)-linux-aarch64.tar.gz $(PACKAGE_DIR)/
	@ls -l $(PACKAGE_DIR)/skarnveld_$(VERSION)_arm64.deb $(PACKAGE_DIR)/skarnveld-$(VERSION)-linux-aarch64.tar.gz

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(BENCH_DIR) $(WINDOWS_DIR) $(ARM64_DIR) $(PACKAGE_DIR)
