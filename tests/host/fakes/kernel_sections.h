#pragma once
// Included ahead of every kernel source in the host tests' build: the
// kernel's variables go to sections of their own, which the link gathers
// into one block (tests/host/fakes/kernel_state.ld). The tests can then
// give each test a kernel as freshly loaded, whatever the test before it
// left in the modules' state (fake::reload_kernel).
//
// The names are not C identifiers on purpose: AddressSanitizer leaves
// variables in such sections unguarded, and these keep their guards.
#pragma clang section bss = ".qos.bss" data = ".qos.data"
