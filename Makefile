# Thin wrappers over CMake.
#   make demo    build (Release) and segment the bundled photograph into build/demo/
#   make test    build and run the whole test suite
#   make bench   build and run the benchmarks
#   make fuzz    build the fuzz targets with clang and run each for FUZZ_SECONDS
#   make tidy    run clang-tidy (checks in .clang-tidy) over the sources, shellcheck over the scripts
#   make pictures  remake the README pictures in docs/ (needs netpbm)
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build test demo clean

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

clean:
	rm -rf $(BUILD)

.PHONY: tidy pictures

# Every project source in the compile database, findings are errors; and the shell scripts,
# where shellcheck is installed.
tidy: build
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet '^$(CURDIR)/[a-z]+/'
	if command -v shellcheck >/dev/null; then shellcheck .ci/run $$(find . -name '*.sh' -not -path './build*'); fi

pictures: build
	docs/make_pictures.sh $(BUILD)/tarvel
