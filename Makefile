# make run  - boot Vorix under QEMU, serial console on this terminal
# make test - build everything and run every test
JOBS ?= $(shell nproc)
BUILD := build
BUILD_ASAN := build-asan
BUILD_NOCHECKS := build-nochecks
# A compiler cache, where the machine has one, shares objects between work trees.
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	$(if $(CCACHE),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build build-asan test run bench bench-compare bench-check bench-smp bench-nochecks clean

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

# Machine cases run on an emulator that shares the host with the rest of
# the suite: one that fails is run once more, a second failure fails the
# run, and the cases that needed their second run are named at the end
# (tools/machine-tests). Host tests are deterministic and get no second try.
test: build build-asan
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -LE machine
	ctest --test-dir $(BUILD_ASAN) -j $(JOBS) --output-on-failure
	tools/machine-tests $(BUILD) $(JOBS)

# The serial console shows the start-up messages and the shell. KVM inside
# a virtual machine (the processor reports a hypervisor) is nested and far
# slower than the emulator, so there the emulator is used; VORIX_ACCEL=kvm
# or tcg chooses.
RUN_CMDLINE ?= earlyprintk=serial,ttyS0,115200 console=ttyS0,115200
RUN_ACCEL := $(or $(VORIX_ACCEL),$(if $(shell grep -qw hypervisor /proc/cpuinfo 2>/dev/null && echo y),tcg))
run: build
	tools/qemu-run --image $(BUILD)/vorix.elf --cmdline "$(RUN_CMDLINE)" $(if $(RUN_ACCEL),--$(RUN_ACCEL)) $(RUN_ARGS)

# Benchmarks (bench/README.md): instructions per operation under the
# emulator with exact instruction counting; BENCH=NAME runs one,
# BENCH_ACCEL=kvm runs under KVM instead (figures in cycles).
BENCH_ACCEL ?= tcg
BENCH_ARGS = --build $(BUILD) --accel $(BENCH_ACCEL) $(if $(BENCH),--only $(BENCH))
bench: build
	bench/run $(BENCH_ARGS)

# The figures beside bench/baseline.txt, with the ratio.
bench-compare: build
	bench/run $(BENCH_ARGS) --compare bench/baseline.txt

# Fails when a figure is more than 2% above or below bench/baseline.txt,
# naming it: a shorter path updates the baseline in the commit that makes it.
bench-check: build
	bench/run $(BENCH_ARGS) --check bench/baseline.txt

# The same figures from a kernel without lock debugging and scheduler
# statistics (its own build tree): what those checks cost each path.
$(BUILD_NOCHECKS)/build.ninja: | deps
	cmake -S . -B $(BUILD_NOCHECKS) $(CMAKE_FLAGS) -DVORIX_BENCH_NO_CHECKS=ON

bench-nochecks: $(BUILD_NOCHECKS)/build.ninja
	cmake --build $(BUILD_NOCHECKS) -j $(JOBS) --target vorix vorix-test loader tests/machine/usb_images/stick.img \
		$$(ninja -C $(BUILD_NOCHECKS) -t targets all | sed -n 's/^\(vorix-archive-bench-[a-z0-9]*\): phony$$/\1/p')
	bench/run --build $(BUILD_NOCHECKS) --accel $(BENCH_ACCEL) $(if $(BENCH),--only $(BENCH)) $(if $(BENCH_JOBS),-j $(BENCH_JOBS)) \
		--compare bench/baseline.txt

# Throughput on 1, 2, 4 and 8 processors and the ratio to one (bench/smp);
# host time, not instructions: never a gate.
bench-smp: build
	bench/smp --build $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
