#pragma once
// A detector of kernel variables that interrupt handlers share with the code
// they interrupt without going through shared.h.
//
// In the builds that ask for it (QOS_SHARING), the kernel's modules are
// compiled with clang's load and store tracing, and every access they make
// to the kernel's variables (the block of tests/host/fakes/kernel_state.ld)
// comes here with its address and width. Each is filed by who made it:
//
//   - handler code: anything running inside an interrupt handler (the
//     fake's raise_irq), at its nesting depth;
//   - interruptible code: anything running with the interrupt flag on, at
//     its depth (0 for the idle loop, 1 for a program that a handler
//     started and that turned interrupts back on).
//
// An access announced by arch_interrupt_point just before it (shared_load,
// shared_store) is the annotated one and is not filed as interruptible.
// A byte is shared unannotated when a handler deeper than some
// interruptible access of it could have run in the middle of that access,
// and one of the two writes it. Each such variable is reported once, by
// name, with a function on either side, unless the allow-list
// (sharing_allow_list.h) says why it is safe.
//
// Whether an interrupt really came at that moment does not matter: the
// detector needs each side to have run once, anywhere, not the unlucky
// interleaving.
#include <functional>
#include <string>
#include <vector>

namespace fake::sharing {

struct side_t {
    bool write;
    int depth;
    std::string function;  // where the access was made
};

struct finding_t {
    std::string variable;
    size_t offset;  // of the first byte found shared, within the variable
    side_t handler, interrupted;
};

std::string describe(const finding_t& f);

// Called once for each variable shared unannotated that the allow-list does
// not name. Unset, as in the fuzzers, the finding is printed and the
// program aborts.
extern std::function<void(const finding_t&)> on_finding;

// The allow-list's variables that were found shared, in the order found.
const std::vector<std::string>& allowed_seen();

// Traced accesses of the kernel's variables so far: none means the kernel
// was built without the tracing and nothing can be found.
long traced_accesses();

// Forgets every access and finding so far.
void forget();

// arch_interrupt_point's word: the next access to it at this depth is the
// annotated one.
void announce(const volatile void* word);

}  // namespace fake::sharing
