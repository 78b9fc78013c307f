# Thin wrappers over CMake.
#   make demo    build the program alone (Release) and segment the bundled photograph into
#                build-demo/
#   make test    build and run the whole test suite (needs GoogleTest)
#   make bench   build and run the benchmarks
#   make fuzz    build the fuzz targets with clang and run each for FUZZ_SECONDS (`make -j N fuzz`:
#                N at once)
#   make tidy    run clang-tidy (checks in .clang-tidy) over the sources, shellcheck over the scripts
#   make pictures  remake the README pictures in docs/ (needs netpbm)
# `make demo`, and every target that builds the tests, first install the Debian packages they
# need that the machine lacks (tools/install-packages.sh); INSTALL_PACKAGES=no leaves the machine
# as it is, for packagers and machines that are not Debian.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# More ctest options for `make test`, such as -E REGEX to leave tests out.
CTEST_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_TARGETS = ppm_fuzz pipeline_fuzz pnm_fuzz png_fuzz jpeg_fuzz tiff_fuzz tiff_window_fuzz
# Inputs up to a long header for the PPM and PNM readers; parameters and a full 64 x 64 raster for
# the pipeline; a few small images' worth for the PNG and JPEG decoders.
FUZZ_FLAGS_ppm_fuzz = -max_len=4096
FUZZ_FLAGS_pipeline_fuzz = -max_len=12303
FUZZ_FLAGS_pnm_fuzz = -max_len=4096
FUZZ_FLAGS_png_fuzz = -max_len=8192
FUZZ_FLAGS_jpeg_fuzz = -max_len=8192
FUZZ_FLAGS_tiff_fuzz = -max_len=8192
FUZZ_FLAGS_tiff_window_fuzz = -max_len=8192

.PHONY: all build test demo bench fuzz fuzz-build clean packages-demo packages-test

all: build

INSTALL_PACKAGES ?= yes
packages-demo packages-test:
	@if [ "$(INSTALL_PACKAGES)" != no ]; then tools/install-packages.sh $(@:packages-%=%); fi

build: packages-test
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# ctest shows no output of a passing test; the pytest suite's summary line is shown from its log.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)
	@grep -E '^=+ .*[0-9]+ (passed|failed).* in .*=+$$' $(BUILD)/Testing/Temporary/LastTest.log || true

# The program alone, in a build of its own: neither GoogleTest nor the benchmarks are needed.
DEMO_BUILD ?= build-demo
demo: packages-demo
	cmake -S . -B $(DEMO_BUILD) -DTARVEL_TESTS=OFF -DTARVEL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target tarvel
	./$(DEMO_BUILD)/tarvel 0.5 500 20 examples/earth_1024x512.ppm $(DEMO_BUILD)/earth_segmented.ppm 1 1 csr 1
	@echo "wrote $(DEMO_BUILD)/earth_segmented.ppm"

# Always an optimised build of its own, whatever BUILD was configured as. BUSY_OTHER=<a tarvel>
# times that program beside this one in the busy-machine tables.
BENCH_BUILD ?= build-bench
bench: packages-demo
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF -DTARVEL_BENCH=ON \
		$(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target tarvel tarvel_bench preprocess_bench \
		formats_bench busy_bench tarvel_engine_bench tarvel_photo_image
	mkdir -p $(BENCH_BUILD)/inputs
	./$(BENCH_BUILD)/bench/tarvel_bench $(BENCH_BUILD)/inputs
	./$(BENCH_BUILD)/bench/preprocess_bench
	./$(BENCH_BUILD)/bench/formats_bench $(BENCH_BUILD)/inputs
	./$(BENCH_BUILD)/bench/busy_bench $(BENCH_BUILD)/inputs $(BUSY_OTHER)
	./$(BENCH_BUILD)/bench/tarvel_engine_bench $(BENCH_BUILD)/inputs
	bench/out_of_core.sh $(BENCH_BUILD) 1536M 3

# `make fuzz` builds and runs every target; `make fuzz-<target>` runs one. The targets are built
# once and are independent of each other: `make -j N --output-sync=target fuzz` runs N at once,
# each one's output shown whole when it ends. New corpus entries go to $(FUZZ_BUILD)/corpus/,
# findings to $(FUZZ_BUILD)/findings/; any finding fails the run.
fuzz: $(addprefix fuzz-,$(FUZZ_TARGETS))

fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTARVEL_FUZZ=ON -DTARVEL_TESTS=OFF \
		-DTARVEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz-%: fuzz-build
	mkdir -p $(FUZZ_BUILD)/corpus/$* $(FUZZ_BUILD)/findings
	@echo "== fuzzing $* for $(FUZZ_SECONDS) s"
	OMP_WAIT_POLICY=passive ASAN_OPTIONS=detect_leaks=1 ./$(FUZZ_BUILD)/fuzz/$* \
		-max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 $(FUZZ_FLAGS_$*) \
		-artifact_prefix=$(FUZZ_BUILD)/findings/$*- $(FUZZ_BUILD)/corpus/$* fuzz/corpus/$*

clean:
	rm -rf $(BUILD) $(DEMO_BUILD)

.PHONY: tidy pictures

# Every project source in the compile database, findings are errors; and the shell scripts,
# where shellcheck is installed. The test files are read without their precompiled header, which
# clang cannot load from GCC: each must include what it uses.
tidy: build
	mkdir -p $(BUILD)/tidy
	sed -E 's# -include [^ ]*/cmake_pch\.hxx##' $(BUILD)/compile_commands.json \
		>$(BUILD)/tidy/compile_commands.json
	run-clang-tidy -p $(BUILD)/tidy -j $(JOBS) -quiet '^$(CURDIR)/[a-z]+/.*\.cpp$$'
	if command -v shellcheck >/dev/null; then shellcheck .ci/run $$(find . -name '*.sh' -not -path './build*'); fi

pictures: build
	docs/make_pictures.sh $(BUILD)/tarvel
