# make run  - boot Vorix under QEMU, serial console on this terminal
# make test - build everything and run every test
JOBS ?= $(shell nproc)
BUILD := build
BUILD_ASAN := build-asan
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build build-asan test run bench clean

all: build

deps:
	@tools/deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

$(BUILD_ASAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DVORIX_SANITIZE=ON -DVORIX_HOST_ONLY=ON

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)

test: build build-asan
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	ctest --test-dir $(BUILD_ASAN) -j $(JOBS) --output-on-failure

run: build
	tools/qemu-run --image $(BUILD)/vorix.elf $(RUN_ARGS)

# In-kernel benchmarks (bench/README.md); BENCH=NAME runs one.
bench: build
	tools/qemu-run --image $(BUILD)/vorix-test.elf --timeout 600 \
	  --cmdline "earlyprintk=serial,ttyS0,115200,keep kbench$(if $(BENCH),=$(BENCH))" | grep '^kbench:' || true

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
