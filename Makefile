# The one entry point for people and CI. Each configuration has its own build folder.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: setup test tsan bench release run fuzz clean
FUZZ_SECONDS ?= 60

setup:
	@bash tools/setup

# AddressSanitizer + UndefinedBehaviorSanitizer, RelWithDebInfo: what CI runs. The benchmarks
# are built by make bench alone, in Release: here no test ran them, and their 55 sanitized
# objects cost minutes of a two-core build.
build/dev/build.ninja: Makefile | setup
	cmake -S . -B build/dev $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_SANITIZE=address -DKS_BUILD_BENCH=OFF

test: setup build/dev/build.ninja
	cmake --build build/dev -j $(JOBS)
	cd build/dev && ctest --output-on-failure -j $(JOBS) --timeout 300

build/tsan/build.ninja: Makefile | setup
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_SANITIZE=thread

tsan: setup build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tools/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600

build/bench/build.ninja: Makefile | setup
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKS_SANITIZE=none -DKS_WERROR=OFF -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON

bench: setup build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/libs/*/*_bench build/bench/app/*_bench; do echo "== $$b"; "$$b" || exit 1; done

build/release/build.ninja: Makefile | setup
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKS_SANITIZE=none -DKS_WERROR=OFF -DKS_RELEASE=ON -DKS_BUILD_TESTS=OFF

release: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS)

build/run/build.ninja: Makefile | setup
	cmake -S . -B build/run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_SANITIZE=none -DKS_WERROR=OFF -DKS_BUILD_TESTS=OFF

# Builds the program (with the front end) and starts it; KS_DATA_DIR, KS_LOG and KS_MOCK pass through.
run: setup build/run/build.ninja
	cmake --build build/run -j $(JOBS) --target kestrun
	./build/run/app/kestrun

# Each fuzz target runs for FUZZ_SECONDS under AddressSanitizer; a crash input stops the run.
fuzz: setup
	bash tools/fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
