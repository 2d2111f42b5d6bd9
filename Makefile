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

.PHONY: all demo check test-fast test-deps bench install clean fuzz fuzz-keep windows dist

# Make's own "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

# A user's build never stops on a warning; make check asks for -Werror
# (in build/release-strict, so this build is left as it is).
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
	@echo "--- the programs are in $(CURDIR)/build/release; to run them by name in this shell:"
	@echo "    export PATH=\"$(CURDIR)/build/release:\$$PATH\""
	@echo "or install them: make install (PREFIX=\$$HOME/.local for your own prefix)"

test-deps:
	tools/install-test-deps.sh

windows:
	cmake --preset windows -DIMGUNPACK_WERROR=OFF
	cmake --build --preset windows -j $(JOBS)

# One line per step with its time; each step's output in build/check/.
# The order and the steps are in tools/check.sh.
check:
	@tools/check.sh $(JOBS)

# The quick loop: the debug build, then its in-process tests.
test-fast:
	@tools/install-test-deps.sh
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

# Long fuzz runs of every target: make fuzz FUZZ_SECONDS=600. Each corpus
# (build/fuzz/TARGET) starts from the bundled seeds and the inputs kept in
# tools/fuzz/TARGET-found.hex; a crash input goes to build/fuzz/artifacts/.
# make fuzz-keep then merges each corpus (-merge=1) into its found file, for
# make check to replay. Paths are absolute: the archive target works in a
# temp folder of its own.
FUZZ_SECONDS ?= 300
FUZZ_TARGETS := archive names windows_names bmp png png_header png_write
FUZZ_OUT := $(CURDIR)/build/fuzz
FUZZ_BIN := $(CURDIR)/build/asan/tools
fuzz_seeds_archive := tools/fuzz/corpus
fuzz_seeds_names := tools/fuzz/names-corpus
fuzz_seeds_windows_names := tools/fuzz/windows-names-corpus
fuzz_seeds_bmp := tests/data/bmpsuite/g
fuzz_seeds_png := tests/data/pngsuite
fuzz_seeds_png_header := tools/fuzz/png-header-corpus
fuzz_seeds_png_write := tools/fuzz/png-write-corpus
fuzz_flags_archive := -max_len=65536 -dict=$(CURDIR)/tools/fuzz/archive.dict
fuzz_flags_names := -max_len=64
fuzz_flags_windows_names := -max_len=24
fuzz_flags_bmp := -max_len=65536
fuzz_flags_png := -max_len=65536
fuzz_flags_png_header := -max_len=4111 -malloc_limit_mb=256 -rss_limit_mb=256
fuzz_flags_png_write := -max_len=8197
# AddressSanitizer holds freed memory back (its quarantine, 256 MB unless
# told), and the RSS limit counts it: the reader's frames and blocks, freed
# run after run, filled it within 1,500 runs, libFuzzer calling that out of
# memory with 24 MB live. A small quarantine leaves the limit to what the
# reader holds.
fuzz_env_png_header := ASAN_OPTIONS=quarantine_size_mb=16
fuzz:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) $(FUZZ_TARGETS:%=--target fuzz_%)
	mkdir -p $(FUZZ_OUT)/artifacts
	$(foreach t,$(FUZZ_TARGETS),mkdir -p $(FUZZ_OUT)/$(t) && cp -n $(fuzz_seeds_$(t))/* $(FUZZ_OUT)/$(t)/ && \
	  tools/fuzz/unpack-found.py tools/fuzz/$(t)-found.hex $(FUZZ_OUT)/$(t) && \
	  $(fuzz_env_$(t)) $(FUZZ_BIN)/fuzz_$(t) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_OUT)/artifacts/ $(fuzz_flags_$(t)) $(FUZZ_OUT)/$(t) &&) true

# The seeds go into the merge first, so that only what adds to them is kept.
fuzz-keep:
	$(foreach t,$(FUZZ_TARGETS),rm -rf $(FUZZ_OUT)/merged-$(t) && mkdir -p $(FUZZ_OUT)/merged-$(t) && \
	  cp $(fuzz_seeds_$(t))/* $(FUZZ_OUT)/merged-$(t)/ && \
	  $(fuzz_env_$(t)) $(FUZZ_BIN)/fuzz_$(t) -merge=1 $(fuzz_flags_$(t)) $(FUZZ_OUT)/merged-$(t) $(FUZZ_OUT)/$(t) && \
	  (cd $(fuzz_seeds_$(t)) && for seed in *; do rm -f $(FUZZ_OUT)/merged-$(t)/$$seed; done) && \
	  tools/fuzz/pack-found.py $(FUZZ_OUT)/merged-$(t) tools/fuzz/$(t)-found.hex &&) true
