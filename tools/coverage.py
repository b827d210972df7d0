#!/usr/bin/env python3
"""make coverage: runs the coverage build's host tests (the whole program,
once) and replays each fuzzer's corpus, then prints the line coverage of
every kernel module and writes the annotated sources as HTML.

usage: coverage.py BUILD_DIR HTML_DIR FUZZER...

The corpora are the checked-in ones (tests/fuzz/corpus/NAME) and, where
`make fuzz` has grown one, its scratch corpus (build/fuzz/work-NAME)."""
import glob
import os
import shutil
import subprocess
import sys

# Debian's version-neutral tools (package llvm), of the version of the
# version-neutral clang++ that builds the host tests: the profile formats match.
PROFDATA, COV = "llvm-profdata", "llvm-cov"
# Everything but the kernel: the tests, their fakes, the generated font and
# the system's headers.
IGNORE = r"(/tests/|/usr/|/gen/)"


def run(cmd, profile, **kw):
    env = dict(os.environ, LLVM_PROFILE_FILE=profile)
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def main():
    build, html, fuzzers = sys.argv[1], sys.argv[2], sys.argv[3:]
    profiles = os.path.join(build, "profiles")
    shutil.rmtree(profiles, ignore_errors=True)
    os.makedirs(profiles)

    binaries = [os.path.join(build, "host_tests")]
    print("  COVER   host tests")
    run([binaries[0], "--gtest_brief=1"], os.path.join(profiles, "host-%p.profraw"))
    for name in fuzzers:
        binary = os.path.join(build, f"{name}_fuzz")
        corpora = [c for c in (f"tests/fuzz/corpus/{name}", f"build/fuzz/work-{name}") if os.path.isdir(c)]
        print(f"  COVER   {name} fuzzer over {', '.join(corpora)}")
        run([binary, "-runs=0", *corpora], os.path.join(profiles, f"{name}-%p.profraw"))
        binaries.append(binary)

    merged = os.path.join(profiles, "all.profdata")
    subprocess.run([PROFDATA, "merge", "-sparse", "-o", merged, *glob.glob(os.path.join(profiles, "*.profraw"))],
                   check=True)
    objects = [binaries[0]] + [a for b in binaries[1:] for a in ("-object", b)]
    common = ["-instr-profile", merged, "-ignore-filename-regex", IGNORE]
    shutil.rmtree(html, ignore_errors=True)
    subprocess.run([COV, "show", *objects, *common, "-format=html", "-output-dir", html], check=True)

    report = subprocess.run([COV, "report", *objects, *common], check=True, capture_output=True, text=True).stdout
    print(f"  {'module':32s} {'lines':>6s} {'missed':>7s} {'cover':>7s}")
    for line in report.splitlines():
        # Filename, then regions, missed, cover, functions, missed, cover,
        # lines, missed, cover, branches, missed, cover.
        fields = line.split()
        if len(fields) != 13 or fields[0] == "Filename" or fields[7] == "0":
            continue
        lines, missed, cover = fields[7], fields[8], fields[9]
        print(f"  {fields[0]:32s} {lines:>6s} {missed:>7s} {cover:>7s}")
    print(f"  annotated sources: {html}/index.html")


if __name__ == "__main__":
    main()
