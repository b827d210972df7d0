# quorvelinOS: `make run` boots the system, `make test` runs every test.
# Each goal first installs the Debian packages it needs that are missing
# (tools/deps.sh); `make CLANG=clang-19 run` builds the kernel with another clang.

BUILD      := build
KERNEL     := $(BUILD)/kernel.elf
ISO        := $(BUILD)/quorvelinos.iso
HOST_BUILD := $(BUILD)/host
HOST_ASAN_BUILD := $(BUILD)/host-asan
HOST_SHARING_BUILD := $(BUILD)/host-sharing
PYTHON     := /usr/bin/python3
FONT_PSF   := /usr/share/consolefonts/default8x16.psf.gz
GEN        := $(BUILD)/gen

include kernel.mk

# The kernel's compiler: Debian's default clang, or any clang-N of its own.
# Its runtime library (64-bit division) and its linker are asked of it
# only when linking, once tools/deps.sh has installed it.
CLANG      ?= clang
CXX_TARGET := $(CLANG) $(KERNEL_TARGET)

INCLUDES := $(addprefix -I,$(KERNEL_INCLUDE_DIRS)) -I$(GEN)

# -fstack-usage leaves each function's frame size beside its object, for
# `make stack`.
KERNEL_CXXFLAGS := $(KERNEL_LANGUAGE_FLAGS) $(KERNEL_CODEGEN_FLAGS) -g $(KERNEL_WARNING_FLAGS) $(INCLUDES) \
	-MMD -MP -fstack-usage

KERNEL_SRCS := $(wildcard $(KERNEL_SOURCE_PATTERNS))
KERNEL_OBJS := $(patsubst %,$(BUILD)/kernel/%.o,$(KERNEL_SRCS))

QEMU       := qemu-system-i386
QEMU_FLAGS := -m 64 -cdrom $(ISO) -boot d -no-reboot
# UEFI: 64-bit firmware (OVMF); GRUB's x86_64-efi loader starts the 32-bit kernel.
OVMF_CODE  := /usr/share/OVMF/OVMF_CODE_4M.fd
OVMF_VARS  := /usr/share/OVMF/OVMF_VARS_4M.fd
QEMU_UEFI_FLAGS := -m 256 -drive if=pflash,format=raw,readonly=on,file=$(OVMF_CODE) \
	-drive if=pflash,format=raw,file=$(BUILD)/ovmf-vars.fd -cdrom $(ISO) -no-reboot

.PHONY: all iso run run-serial run-uefi debug lint format compile_commands host-configure test host-test host-test-asan host-test-sharing system-test web-test soak fuzz fuzz-build fuzz-regress fuzz-regress-sharing coverage bochs-check stack bench screenshots deps clean web web-serve fresh-machine
all: iso

# The package groups of tools/deps.sh each goal needs: the image needs the
# compiler and GRUB, booting it QEMU, `make debug` gdb as well, the page
# npm and the emulator's firmware; every other goal needs them all, the
# test tools included. One check for all the goals of a make command.
DEPS_all       := build
DEPS_iso       := build
DEPS_run       := build qemu
DEPS_run-uefi  := build qemu
DEPS_debug     := build qemu debug
DEPS_web       := build web
DEPS_web-serve := build web
DEPS_stack     := build
DEPS_GROUPS    := $(sort $(foreach goal,$(or $(MAKECMDGOALS),all),$(or $(DEPS_$(goal)),build qemu debug test web)))

deps:
	@CLANG=$(CLANG) tools/deps.sh $(DEPS_GROUPS)

# Nothing is built before the packages are there, even with -j.
$(GEN)/vga_font.inc $(KERNEL_OBJS) $(KERNEL) $(ISO): | deps

# The kernel's objects are rebuilt when CLANG names another compiler.
$(BUILD)/kernel-compiler: FORCE
	@mkdir -p $(@D)
	@echo '$(CLANG)' | cmp -s - $@ || echo '$(CLANG)' >$@
.PHONY: FORCE

iso: $(ISO)

# `make V=1` shows the full commands.
Q := $(if $(V),,@)

$(GEN)/vga_font.inc: tools/psf2inc.py
	@mkdir -p $(@D)
	@echo "  FONT    $@"
	$(Q)$(PYTHON) tools/psf2inc.py $(FONT_PSF) $@

$(BUILD)/kernel/%.cpp.o: %.cpp $(GEN)/vga_font.inc kernel.mk $(BUILD)/kernel-compiler
	@mkdir -p $(@D)
	@echo "  CXX     $<"
	$(Q)$(CXX_TARGET) $(KERNEL_CXXFLAGS) -c $< -o $@

$(BUILD)/kernel/%.S.o: %.S kernel.mk $(BUILD)/kernel-compiler
	@mkdir -p $(@D)
	@echo "  AS      $<"
	$(Q)$(CXX_TARGET) -g $(INCLUDES) -MMD -MP -c $< -o $@

$(KERNEL): $(KERNEL_OBJS) boot/linker.ld
	@echo "  LD      $@"
	$(Q)builtins="$$($(CLANG) --target=i686-linux-gnu -rtlib=compiler-rt -print-libgcc-file-name)" && \
	{ [ -f "$$builtins" ] || { echo "$(CLANG) has no runtime library for i386 ($$builtins)" >&2; exit 1; }; } && \
	"$$($(CLANG) -print-prog-name=ld.lld)" -m elf_i386 -T boot/linker.ld -o $@ $(KERNEL_OBJS) "$$builtins"

# GRUB for BIOS (i386-pc) and UEFI (x86_64-efi, i386-efi) on one image, with
# only the modules the boot uses on each: normal reads grub.cfg, test is its
# `[`, multiboot2 loads the kernel (and on BIOS brings the VBE driver), and
# all_video is there for the EFI platforms' GOP driver, which grub.cfg loads.
# A name must exist on all three platforms. No translations, fonts or themes.
# Normal mode costs the page's boot 0.3 to 0.4 s, but without it GRUB has
# no menu for the hardware report (docs/hacking.md, Where the web page's time goes).
# The modules stay uncompressed: GRUB would spend more time unpacking them
# than reading them, most of all in the web page's emulator, where it runs
# 34 million instructions from its first disk read to the kernel's screen
# mode with them as they are, 56 million gzip-compressed and 106 million
# xz-compressed, for an image of 5.2, 4.6 and 4.5 MB (and the page fetches
# only the parts the boot reads). The kernel goes on the image without its
# debug information; build/kernel.elf keeps it for gdb and the tests.
GRUB_MODULES := normal test multiboot2 all_video
# Each of grub-mkrescue's loaders first loads every partition map that
# GRUB's installation lists, whatever the image holds: built into the
# loaders, the maps need no file on the image, and a boot shows no "file
# not found" for each of them (and the page's emulator runs some 1.4
# million fewer instructions). Read when the image is made, once GRUB is installed.
GRUB_PARTITION_MAPS := /usr/lib/grub/i386-pc/partmap.lst

$(ISO): $(KERNEL) boot/grub/grub.cfg Makefile
	@echo "  ISO     $@"
	@rm -rf $(BUILD)/isodir && mkdir -p $(BUILD)/isodir/boot/grub
	$(Q)objcopy --strip-debug $(KERNEL) $(BUILD)/isodir/boot/kernel.elf
	@cp boot/grub/grub.cfg $(BUILD)/isodir/boot/grub/grub.cfg
	$(Q)grub-mkrescue -o $@ --install-modules="$(GRUB_MODULES)" \
		--modules="$$(cat $(GRUB_PARTITION_MAPS))" --locales= --fonts= --themes= --compress=no \
		$(BUILD)/isodir 2>$(BUILD)/grub-mkrescue.log || { cat $(BUILD)/grub-mkrescue.log; exit 1; }

# A window where there is a display, otherwise VNC on the loopback address;
# the PC speaker plays on the sound server, if there is one.
run: iso
	@sound="$$(tools/qemu_sound.sh)"; \
	if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		$(QEMU) $(QEMU_FLAGS) $$sound; \
	else \
		echo "No display here: the screen is served by VNC at 127.0.0.1:5900 (Ctrl+C stops);"; \
		echo "make run-serial shows it in this terminal instead."; \
		$(QEMU) $(QEMU_FLAGS) $$sound -display vnc=127.0.0.1:0 -monitor none; \
	fi

# The console in this terminal, over the PC's first serial port, with no
# window: the terminal's keys reach the guest (Ctrl+C included), and
# Ctrl+A X quits QEMU.
run-serial: iso
	@echo "The console on COM1 in this terminal; Ctrl+A X quits."
	@$(QEMU) $(QEMU_FLAGS) $$(tools/qemu_sound.sh) -display none -serial mon:stdio

# The same image booted by UEFI firmware instead of the BIOS.
run-uefi: iso
	@cp $(OVMF_VARS) $(BUILD)/ovmf-vars.fd
	@sound="$$(tools/qemu_sound.sh)"; \
	if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		qemu-system-x86_64 $(QEMU_UEFI_FLAGS) $$sound; \
	else \
		echo "No display here: the screen is served by VNC at 127.0.0.1:5900 (Ctrl+C stops)."; \
		qemu-system-x86_64 $(QEMU_UEFI_FLAGS) $$sound -display vnc=127.0.0.1:0 -monitor none; \
	fi

# QEMU paused at the first instruction, gdb stub on 127.0.0.1:1234.
debug: iso
	@echo "QEMU waits for gdb on 127.0.0.1:1234; in another terminal: gdb -x tools/debug.gdb"
	$(QEMU) $(QEMU_FLAGS) -S -gdb tcp:127.0.0.1:1234 $$( [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] || echo "-display vnc=127.0.0.1:0 -monitor none")

# Each test in a process of its own (CTest), then the whole program once in
# one process, in an order shuffled by SHUFFLE_SEED: every test must start
# from the kernel as loaded whatever ran before it. A failure is replayed
# with the same seed.
SHUFFLE_SEED ?= 20261215
define run_shuffled
	@echo "  SHUFFLE $(1) with seed $(SHUFFLE_SEED) (replay: make $(2) SHUFFLE_SEED=$(SHUFFLE_SEED))"
	$(Q)$(1) --gtest_shuffle --gtest_random_seed=$(SHUFFLE_SEED) --gtest_brief=1
endef

host-test: host-configure
	cmake --build $(HOST_BUILD) -j2
	ctest --test-dir $(HOST_BUILD) --output-on-failure -j2
	$(call run_shuffled,$(HOST_BUILD)/host_tests,host-test)

# The same tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
host-test-asan: deps $(GEN)/vga_font.inc
	cmake -S . -B $(HOST_ASAN_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DQOS_SANITIZE=ON >/dev/null
	cmake --build $(HOST_ASAN_BUILD) -j2
	ctest --test-dir $(HOST_ASAN_BUILD) --output-on-failure -j2
	$(call run_shuffled,$(HOST_ASAN_BUILD)/host_tests,host-test-asan)

# Kernel variables shared with the interrupt handlers without shared.h,
# found by tracing the kernel's loads and stores while tests/host/sharing_test.cpp
# boots and drives it (docs/architecture.md, "Sharing found by a test").
host-test-sharing: deps $(GEN)/vga_font.inc
	cmake -S . -B $(HOST_SHARING_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DQOS_SHARING=ON >/dev/null
	cmake --build $(HOST_SHARING_BUILD) -j2
	ctest --test-dir $(HOST_SHARING_BUILD) --output-on-failure -j2

system-test: iso
	$(PYTHON) -m pytest -q tests/system

# The system in a web page: build/web is a static site (relative URLs only)
# with the page, the emulator (npm package v86, pinned in package-lock.json),
# the PC's firmware (Debian's seabios) and the ISO, whole for its download
# link and in parts (build/web/iso/) for the emulator, which fetches a part
# when the machine first reads it. bundle.json lists the size and checksum
# of everything the page downloads, each part included.
WEB           := $(BUILD)/web
WEB_PORT      := 8000
V86_PACKAGE   := node_modules/v86
SEABIOS       := /usr/share/seabios
WEB_PAGE      := $(addprefix $(WEB)/,index.html style.css quorvelin.js LICENSES.txt)
WEB_EMULATOR  := $(addprefix $(WEB)/,libv86.js v86.wasm v86-fallback.wasm)
WEB_FIRMWARE  := $(addprefix $(WEB)/,bios.bin vgabios-stdvga.bin)
WEB_FILES     := $(WEB_PAGE) $(WEB_EMULATOR) $(WEB_FIRMWARE) $(WEB)/quorvelinos.iso \
	$(WEB)/LICENSE.v86 $(WEB)/seabios-copyright.txt

# npm writes node_modules/.package-lock.json on every install.
node_modules/.package-lock.json: package.json package-lock.json | deps
	npm ci --no-audit --no-fund

$(WEB_PAGE): $(WEB)/%: web/%
	@mkdir -p $(@D)
	$(Q)cp $< $@

$(WEB_EMULATOR): $(WEB)/%: node_modules/.package-lock.json
	@mkdir -p $(@D)
	$(Q)cp $(V86_PACKAGE)/build/$* $@

$(WEB)/LICENSE.v86: node_modules/.package-lock.json
	@mkdir -p $(@D)
	$(Q)cp $(V86_PACKAGE)/LICENSE $@

$(WEB_FIRMWARE): $(WEB)/%: $(SEABIOS)/% | deps
	@mkdir -p $(@D)
	$(Q)cp $< $@

$(WEB)/seabios-copyright.txt: /usr/share/doc/seabios/copyright
	@mkdir -p $(@D)
	$(Q)cp $< $@

$(WEB)/quorvelinos.iso: $(ISO)
	@mkdir -p $(@D)
	$(Q)cp $< $@

$(WEB)/bundle.json: $(WEB_FILES) tools/web_bundle.py
	@echo "  BUNDLE  $@"
	$(Q)$(PYTHON) tools/web_bundle.py $@ $(WEB)/quorvelinos.iso $(WEB)/v86.wasm $(WEB_FIRMWARE)

serve_web = echo "Serving $(WEB)/ at http://127.0.0.1:$(WEB_PORT)/ (Ctrl+C stops)"; \
	$(PYTHON) -m http.server --bind 127.0.0.1 --directory $(WEB) $(WEB_PORT)

# `make web SERVE=1` serves the page as well, like `make web-serve`.
web: deps iso $(WEB)/bundle.json
	@echo "  WEB     $(WEB)/ is ready: serve it from any static web server, or run make web-serve"
	@$(if $(SERVE),$(serve_web),true)

web-serve: web
	@$(serve_web)

# The page in headless Chromium: boots the ISO, types, reads the canvas, listens.
web-test: web
	$(PYTHON) -m pytest -q tests/web

# libFuzzer harnesses (tests/fuzz): `make fuzz` runs each for FUZZ_SECONDS,
# growing a scratch corpus under build/fuzz, and prints its executions, their
# rate and its coverage from libFuzzer's final stats; `make fuzz-regress`
# replays the checked-in corpus once. A crash leaves its input in build/fuzz/.
# `make fuzz-... SHARING=1` builds the fuzzers with the sharing detector
# (build/fuzz-sharing): an input that makes the kernel share a variable with
# the interrupt handlers unannotated, and not allow-listed, aborts the run.
FUZZ_BUILD   := $(BUILD)/fuzz$(if $(SHARING),-sharing)
FUZZ_SECONDS ?= 60
FUZZERS      := shell keyboard program boot_report xhci_events usb_hub serial_keys
# The harnesses keep the kernel's state from one input to the next, so a long
# input is no deeper than several short ones in a row; capping the length
# keeps each execution short. A shell input holds several command lines.
FUZZ_OPTIONS_shell    := -max_len=1024
FUZZ_OPTIONS_keyboard := -max_len=512
FUZZ_OPTIONS_program  := -max_len=2048
# A hundred reports; sixty-four controller events and stimuli.
FUZZ_OPTIONS_boot_report := -max_len=900
FUZZ_OPTIONS_xhci_events := -max_len=513
FUZZ_OPTIONS_usb_hub := -max_len=516
FUZZ_OPTIONS_serial_keys := -max_len=512
.PHONY: $(addprefix fuzz-,$(FUZZERS))

fuzz-build: deps $(GEN)/vga_font.inc
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DQOS_FUZZ=ON -DQOS_SHARING=$(if $(SHARING),ON,OFF) >/dev/null
	cmake --build $(FUZZ_BUILD) -j2 --target $(addsuffix _fuzz,$(FUZZERS))

fuzz-regress: fuzz-build
	$(Q)for f in $(FUZZERS); do \
		echo "  REGRESS $$f"; \
		$(FUZZ_BUILD)/$${f}_fuzz -runs=0 tests/fuzz/corpus/$$f 2>$(FUZZ_BUILD)/$$f-regress.log \
			|| { cat $(FUZZ_BUILD)/$$f-regress.log; exit 1; }; \
	done

fuzz: $(addprefix fuzz-,$(FUZZERS))

$(addprefix fuzz-,$(FUZZERS)): fuzz-%: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/work-$*
	@echo "  FUZZ    $* for $(FUZZ_SECONDS) s"
	$(Q)$(FUZZ_BUILD)/$*_fuzz $(FUZZ_OPTIONS_$*) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
		-artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/work-$* tests/fuzz/corpus/$* \
		2>$(FUZZ_BUILD)/$*.log || { tail -40 $(FUZZ_BUILD)/$*.log; exit 1; }
	$(Q)$(PYTHON) tools/fuzz_stats.py $* $(FUZZ_BUILD)/$*.log

# A key pressed at kernel_main under Bochs, then a command typed; and a
# command typed on a USB keyboard on Bochs's xHCI controller (both also run
# by the system tests).
bochs-check: iso
	$(PYTHON) tools/bochs_stale_key.py $(ISO) $(KERNEL)
	$(PYTHON) tools/bochs_usb_keyboard.py $(ISO) $(KERNEL)

# Line coverage of every kernel module by the host tests and the replay of
# the fuzz corpora (clang's source-based coverage): a table per module here,
# the annotated sources in build/coverage/index.html.
coverage: deps $(GEN)/vga_font.inc
	cmake -S . -B $(BUILD)/coverage-build -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
		-DQOS_COVERAGE=ON -DQOS_FUZZ=ON >/dev/null
	cmake --build $(BUILD)/coverage-build -j2 --target host_tests $(addsuffix _fuzz,$(FUZZERS))
	$(PYTHON) tools/coverage.py $(BUILD)/coverage-build $(BUILD)/coverage $(FUZZERS)

# The fuzz corpora are replayed with the sharing detector on: the inputs
# that found anything before also look for unannotated sharing.
fuzz-regress-sharing:
	$(MAKE) fuzz-regress SHARING=1

test: host-test host-test-asan host-test-sharing fuzz-regress-sharing system-test web-test

# A first contact in a new Debian root (debootstrap): `make iso` as root must
# install no test tool and link on the first try, `make run` as a user must
# name just the QEMU packages it lacks.
fresh-machine: deps
	tools/fresh_machine.sh

# The deepest use of the one 16 KiB stack, from clang's -fstack-usage; fails
# when the margin falls below 4 KiB.
stack: $(KERNEL)
	$(PYTHON) tools/stack_depth.py $(BUILD)/kernel

# Random key storms in every program and the filesystem filled through the
# shell; SOAK_SECONDS (default 150) sets the storms' length, SOAK_SEED repeats one.
soak: iso
	$(PYTHON) tools/soak.py

bench: iso host-test web
	$(PYTHON) tools/bench.py

# docs/screenshots/*.png, taken from the booted image and overwritten.
screenshots: iso
	$(PYTHON) tools/screenshots.py

# The host build configured, with its compilation database and the font it
# includes, and nothing built: what clang-tidy and clangd read.
host-configure: deps
	cmake -S . -B $(HOST_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(HOST_BUILD) --target generated_sources

# clangd finds the host build's compilation database here.
compile_commands: host-configure
	@ln -sf host/compile_commands.json $(BUILD)/compile_commands.json
	@echo "  build/compile_commands.json -> build/host/compile_commands.json"

SOURCES = $(shell git ls-files '*.cpp' '*.h')
# The kernel's C++ as the host build compiles it (the checks in .clang-tidy),
# and every source in the style of .clang-format.
lint: host-configure
	@echo "  TIDY    kernel, drivers, interrupts, arch, libc"
	$(Q)$(PYTHON) -c 'import json; print("\n".join(sorted({e["file"] for e in json.load(open("$(HOST_BUILD)/compile_commands.json")) if "/tests/" not in e["file"]})))' \
		| xargs clang-tidy -p $(HOST_BUILD) --quiet
	@echo "  FORMAT  check"
	$(Q)clang-format --dry-run --Werror $(SOURCES)

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf $(BUILD)

-include $(KERNEL_OBJS:.o=.d)
