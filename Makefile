# Top-level commands. Everything real lives in CMake; this file installs what
# is missing, configures and drives the builds.
#   make        build the image (build/ovrin.img) and the host tools
#   make demo   build, then boot the image under QEMU with the test kernel
#   make demo-efi  the same under UEFI firmware (OVMF)
#   make check  build and run every test (host tests, sanitizer build, fuzz
#               targets on their corpora, boots)
#   make fuzz   fuzz every parser for FUZZ_SECONDS each (default 180), at most
#               JOBS at once; findings land in build-fuzz/fuzz/findings/
#   make KERNEL=path/to/kernel.elf
#               build/ovrin.img with that kernel instead of the test kernel;
#               a later make without KERNEL (or KERNEL= empty) goes back
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G "Unix Makefiles"
# The kernel the image carries, as an absolute path; empty: the test kernel.
KERNEL_PATH := $(if $(strip $(KERNEL)),$(abspath $(strip $(KERNEL))))

.PHONY: all demo demo-efi check check-kernel unit boot clean deps-build deps-run deps-uefi deps-test deps-fuzz \
        configure asan fuzz fuzz-build

all: deps-build configure
	cmake --build $(BUILD) -j $(JOBS)

# Configures once, and again whenever the kernel asked for is not the one
# the build was configured with.
configure:
	@if ! test -f $(BUILD)/CMakeCache.txt || \
	    [ "$$(sed -n 's/^OVRIN_KERNEL:[A-Z]*=//p' $(BUILD)/CMakeCache.txt)" != '$(KERNEL_PATH)' ]; then \
	  cmake -S . -B $(BUILD) $(CMAKE_GEN) '-DOVRIN_KERNEL:FILEPATH=$(KERNEL_PATH)'; \
	fi

deps-build:
	@scripts/install-deps.sh build
deps-run:
	@scripts/install-deps.sh run
deps-uefi:
	@scripts/install-deps.sh uefi
deps-test:
	@scripts/install-deps.sh test
deps-fuzz:
	@scripts/install-deps.sh fuzz

demo: deps-run all
	scripts/demo.sh $(BUILD)

demo-efi: deps-uefi all
	scripts/demo-efi.sh $(BUILD)

asan: deps-build
	@test -f $(ASAN_BUILD)/CMakeCache.txt || cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) \
	    -DOVRIN_HOST_ONLY=ON -DOVRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The libFuzzer targets (tests/fuzz): clang, host code only, nothing else.
fuzz-build: deps-fuzz
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) \
	    -DOVRIN_HOST_ONLY=ON -DOVRIN_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	python3 tests/fuzz/run.py --build $(FUZZ_BUILD) --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

# Under make check a boot row whose peer (GRUB, ISOLINUX, OVMF, ...) is missing
# fails, naming the Debian package, instead of skipping.
check: check-kernel deps-test all asan fuzz-build
	OVRIN_BOOT_STRICT=1 ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure
	ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure

# The image and boot tests boot the test kernel.
check-kernel:
	@if [ -n '$(KERNEL_PATH)' ]; then \
	  echo "make check builds and boots the test kernel: run it without KERNEL=" >&2; exit 2; \
	fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
