"""The kernel image holds only instructions a 486 runs.

The kernel is built for the 486 (kernel.mk), but the compiler is not the
only source of code: the assembly files, the compiler's runtime routines
linked in and the assembler's padding all are. So the linked image itself
is disassembled and searched for what the Pentium and later processors
brought: conditional moves, long NOPs (the padding of i686 code), MMX and
SSE registers, CMPXCHG8B, the model-specific registers. The Pentium
instructions the kernel does use sit in the arch seam and run only where
CPUID says the processor has them: RDTSC and CPUID itself, and for paging
(only where a device's registers lie above 4 GiB and CPUID says PAE) the
extended CPUID leaf and control register 4.
"""

import re
import subprocess

from kernel import KERNEL_ELF

NEWER_THAN_486 = re.compile(
    r"^(cmov\w*|fcmov\w*|f(u)?comip?|cmpxchg8b|rdmsr|wrmsr|rdpmc|rsm|sysenter|sysexit|nop[wl]|"
    r"fxsave|fxrstor|prefetch\w*|[lms]fence|movnti|emms)$"
)
# (function, instruction) of each guarded one, as often as it stands there.
ALLOWED = [("arch_rdtsc", "rdtsc"), ("arch_cpu_features", "cpuid"), ("arch_cpuid_address_bits", "cpuid"),
           ("arch_cpuid_address_bits", "cpuid"), ("arch_load_pae_tables", "%cr4"),
           ("arch_load_pae_tables", "%cr4")]  # fmt: skip
GUARDED = re.compile(r"^(rdtsc|cpuid)$")


def disassembly():
    """(function, mnemonic, operands) of every instruction of the image."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(KERNEL_ELF)],
                         capture_output=True, text=True, check=True).stdout  # fmt: skip
    function = None
    for line in out.splitlines():
        label = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if label:
            function = label.group(1)
            continue
        insn = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$", line)
        if insn:
            yield function, insn.group(1), insn.group(2)


def test_only_486_instructions_outside_the_guarded_arch_seam():
    found = list(disassembly())
    assert len(found) > 1000, "the disassembly came out empty"
    newer = [f"{f}: {m} {ops}" for f, m, ops in found if NEWER_THAN_486.match(m) or re.search(r"%x?mm\d", ops)]
    assert not newer, "instructions the 486 lacks:\n" + "\n".join(newer[:20])
    guarded = [(f, m) for f, m, _ in found if GUARDED.match(m)]
    guarded += [(f, "%cr4") for f, _, ops in found if "%cr4" in ops]
    assert sorted(guarded) == sorted(ALLOWED), guarded
