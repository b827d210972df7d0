#include "arch.h"

// volatile keeps the compiler from dropping the loop, which does nothing else.
void arch_spin(u32 count) {
    for (volatile u32 n = 0; n < count; n = n + 1) {
    }
}
