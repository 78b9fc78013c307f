# Thin wrappers over CMake.
#   make demo    build (Release) and segment the bundled photograph into build/demo/
#   make test    build and run the whole test suite
#   make bench   build and run the benchmarks
#   make fuzz    build the fuzz targets with clang and run each for FUZZ_SECONDS
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build test demo bench clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	mkdir -p $(BUILD)/demo
	./$(BUILD)/tarvel 0.5 500 20 examples/earth_1024x512.ppm $(BUILD)/demo/earth_segmented.ppm 1 1 csr 1
	@echo "wrote $(BUILD)/demo/earth_segmented.ppm"

# Always an optimised build of its own, whatever BUILD was configured as.
BENCH_BUILD ?= build-bench
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTARVEL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target tarvel tarvel_bench
	mkdir -p $(BENCH_BUILD)/inputs
	./$(BENCH_BUILD)/bench/tarvel_bench $(BENCH_BUILD)/inputs

clean:
	rm -rf $(BUILD)
