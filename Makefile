# Convenience entry points; the build itself is CMake (see CMakePresets.json).
#   make demo   builds both tools and runs them on a bundled sample archive
#   make check  installs what the tests need, then runs every test: g++ build,
#               the end-to-end suite again on the portable POSIX build and on
#               the ARM64 build under qemu, clang build under AddressSanitizer
#               and UndefinedBehaviorSanitizer, and short fuzz runs
#   make test-fast  the debug build's unit tests: the loop after an edit
#   make windows  cross-builds build/windows/imgunpack.exe with mingw-w64
#   make dist     the release artefacts in build/dist: .deb, tarball, zip,
#                 SHA256SUMS (reproducible: see tools/make-dist.sh)
#   make bench    the benchmark against the yardstick (see README.md, Performance)
JOBS ?= $(shell nproc)
# Where make install puts things; DESTDIR stages them below another root.
PREFIX ?= /usr/local
DEMO := build/demo

.PHONY: all demo check test-fast test-deps bench install clean fuzz windows dist

# A user's build never stops on a warning; make check asks for -Werror.
all:
	cmake --preset release -DIMGUNPACK_WERROR=OFF
	cmake --build --preset release -j $(JOBS)

# The demo shows its own output only: the build's goes to a log, shown
# whole if the build fails.
demo:
	@mkdir -p build && echo "building imgunpack and imgpack (log: build/demo-build.log)"
	@{ cmake --preset release -DIMGUNPACK_WERROR=OFF && cmake --build --preset release -j $(JOBS); } \
	  >build/demo-build.log 2>&1 || { cat build/demo-build.log; exit 1; }
	@rm -rf $(DEMO) && mkdir -p $(DEMO)/frames
	@build/release/tools/make_sample $(DEMO)/image.dat
	@echo "--- imgpack list: what the sample archive holds"
	@cd $(DEMO) && ../release/imgpack list
	@echo "--- imgunpack: every image out as a BMP file"
	@cd $(DEMO) && ../release/imgunpack
	@echo "--- written in $(DEMO):"
	@cd $(DEMO) && ls -l *.bmp frames/*.bmp
	@echo "--- imgpack sheet: a page with a thumbnail of every image"
	@cd $(DEMO) && ../release/imgpack sheet
	@echo "open $(CURDIR)/$(DEMO)/image.dat.html in a browser to see it"
	@echo "--- the round trip: the images put back, and the archive is the same"
	@cp $(DEMO)/image.dat $(DEMO)/before.dat
	@cd $(DEMO) && ../release/imgpack replace image.dat gradient.bmp frames/checker.bmp bars-odd-width.bmp
	@cmp $(DEMO)/image.dat $(DEMO)/before.dat && echo "image.dat: unchanged, byte for byte"

test-deps:
	tools/install-test-deps.sh

windows:
	cmake --preset windows -DIMGUNPACK_WERROR=OFF
	cmake --build --preset windows -j $(JOBS)

# The Windows build comes first: the debug build's tests run its .exe under
# wine beside the Linux binary.
check: test-deps
	cmake --preset release -DIMGUNPACK_WERROR=ON
	cmake --build --preset release -j $(JOBS)
	@if command -v x86_64-w64-mingw32-g++-posix >/dev/null || [ "$${CI:-}" = true ]; then \
	  set -e; cmake --preset windows -DIMGUNPACK_WERROR=ON; cmake --build --preset windows -j $(JOBS); \
	  ctest --preset windows -j $(JOBS); \
	else echo "warning: no mingw-w64: the Windows build and its tests are skipped" >&2; fi
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset portable
	cmake --build --preset portable -j $(JOBS)
	IMGUNPACK_TEST_BINARY=$(CURDIR)/build/portable/imgunpack IMGPACK_TEST_BINARY=$(CURDIR)/build/portable/imgpack \
	  IMGUNPACK_TEST_WITHOUT_OPENAT2=1 build/debug/tests/imgunpack_e2e_tests
	cmake --preset arm64 -DIMGUNPACK_WERROR=ON
	cmake --build --preset arm64 -j $(JOBS) --target imgunpack imgpack
	IMGUNPACK_TEST_BINARY=$(CURDIR)/build/arm64/imgunpack IMGPACK_TEST_BINARY=$(CURDIR)/build/arm64/imgpack \
	  IMGUNPACK_TEST_RUNNER=$$(command -v qemu-aarch64-static) \
	  IMGUNPACK_TEST_WITHOUT_OPENAT2=1 build/debug/tests/imgunpack_e2e_tests --gtest_filter=-Strace.*
	tools/fuzz-smoke.sh build/asan/tools/fuzz_archive
	tools/fuzz-smoke.sh build/asan/tools/fuzz_names 5000 tools/fuzz/names-corpus ""
	tools/fuzz-smoke.sh build/asan/tools/fuzz_windows_names 50000 tools/fuzz/windows-names-corpus ""
	tools/fuzz-smoke.sh build/asan/tools/fuzz_bmp 10000 tests/data/bmpsuite/g ""
	tools/test-dist.sh

# The quick loop: the debug build, then its in-process tests.
test-fast:
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS) >build/test-fast-build.log 2>&1 || \
	  { cat build/test-fast-build.log; exit 1; }
	@ctest --preset debug -L unit -j $(JOBS)

dist:
	tools/make-dist.sh

bench: all
	tools/install-test-deps.sh valgrind:valgrind
	cmake --build --preset release -j $(JOBS) --target bench_gen yardstick
	bench/run.py --build build/release

install: all
	DESTDIR=$(DESTDIR) cmake --install build/release --prefix $(PREFIX)

clean:
	rm -rf build

# A long fuzz run of the archive reader: make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 300
fuzz:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target fuzz_archive fuzz_names fuzz_windows_names fuzz_bmp
	mkdir -p build/fuzz-corpus && cp -n tools/fuzz/corpus/* build/fuzz-corpus/
	build/asan/tools/fuzz_archive -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	  -dict=tools/fuzz/archive.dict -print_final_stats=1 build/fuzz-corpus
	mkdir -p build/fuzz-names-corpus && cp -n tools/fuzz/names-corpus/* build/fuzz-names-corpus/
	build/asan/tools/fuzz_names -max_total_time=$(FUZZ_SECONDS) -max_len=64 \
	  -print_final_stats=1 build/fuzz-names-corpus
	mkdir -p build/fuzz-windows-names-corpus
	cp -n tools/fuzz/windows-names-corpus/* build/fuzz-windows-names-corpus/
	build/asan/tools/fuzz_windows_names -max_total_time=$(FUZZ_SECONDS) -max_len=24 \
	  -print_final_stats=1 build/fuzz-windows-names-corpus
	mkdir -p build/fuzz-bmp-corpus && cp -n tests/data/bmpsuite/g/* build/fuzz-bmp-corpus/
	build/asan/tools/fuzz_bmp -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	  -print_final_stats=1 build/fuzz-bmp-corpus
