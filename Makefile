# Thin front over CMake. `make test` is the sanitizer build with every test;
# `make demo` runs the main job on the bundled simulator. Each target first
# makes sure of the Debian packages it needs (scripts/packages.txt, through
# scripts/deps.sh: installed when run as root, else the command that installs
# them is printed and make stops); the demo script does that itself.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX      ?= /usr/local

.PHONY: all deps build test demo bench install package clean

all: build

deps:
	@bash scripts/deps.sh build

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

demo:
	@bash scripts/demo.sh $(BUILD)

# `make install PREFIX=DIR`: the plain build installed under DIR (the tree
# can be moved afterwards). `make package`: its Debian package, in $(BUILD).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	@bash scripts/deps.sh package
	cd $(BUILD) && cpack -G DEB

bench:
	@bash scripts/deps.sh build bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BENCH=ON -DZEM_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@bash bench/run.sh build-bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench
