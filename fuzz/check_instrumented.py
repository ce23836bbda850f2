#!/usr/bin/env python3
"""Fails when an executable holds a function, among those whose mangled name
matches --pattern, that carries no sanitizer coverage instrumentation.

A function compiled with -fsanitize=fuzzer(-no-link) has an entry in the
executable's coverage PC table (section __sancov_pcs: pairs of a PC and its
flags, one pair per instrumented block, the function's entry block first).
A function whose address range holds no such PC was compiled without it, and
the fuzzer neither sees its branches nor ASan its bytes. A function with no
reachable block (an abstract class's deleting destructor: a trap) has no PC
entry either; it counts as instrumented when its body calls the sanitizer
runtime.
"""
import argparse
import bisect
import re
import subprocess
import sys


def text_functions(executable):
    """(mangled name, start, size) of every sized function in the executable."""
    out = subprocess.run(["nm", "--defined-only", "--print-size", executable],
                         check=True, capture_output=True, text=True).stdout
    functions = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) != 4 or fields[2] not in ("t", "T", "W", "w"):
            continue
        functions.append((fields[3], int(fields[0], 16), int(fields[1], 16)))
    return functions


def coverage_pcs(executable):
    """The PCs of the coverage PC table, sorted."""
    out = subprocess.run(["readelf", "--wide", "--hex-dump=__sancov_pcs", executable],
                         check=True, capture_output=True, text=True).stdout
    data = bytearray()
    for line in out.splitlines():
        match = re.match(r"\s*0x[0-9a-f]+\s+((?:[0-9a-f]{8}\s){1,4})", line)
        if match:
            data += bytes.fromhex("".join(match.group(1).split()))
    words = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - 7, 8)]
    return sorted(words[0::2])  # each entry: PC, then flags


def has_pc_in(pcs, start, size):
    at = bisect.bisect_left(pcs, start)
    return at < len(pcs) and pcs[at] < start + size


def calls_sanitizer_runtime(executable, start, size):
    out = subprocess.run(["objdump", "-d", f"--start-address={start:#x}",
                          f"--stop-address={start + size:#x}", executable],
                         check=True, capture_output=True, text=True).stdout
    return re.search(r"call.*<__(asan|ubsan|sanitizer)_", out) is not None


def instrumented(executable, pcs, start, size):
    return has_pc_in(pcs, start, size) or calls_sanitizer_runtime(executable, start, size)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("executable")
    parser.add_argument("--pattern", required=True, help="regex on mangled names")
    args = parser.parse_args()
    pattern = re.compile(args.pattern)
    pcs = coverage_pcs(args.executable)
    checked = [f for f in text_functions(args.executable) if pattern.search(f[0]) and f[2] > 0]
    bare = [name for name, start, size in checked 
            if not instrumented(args.executable, pcs, start, size)]
    print(f"{args.executable}: {len(checked)} functions checked, {len(bare)} uninstrumented")
    if not pcs:
        print("no coverage PC table: the executable is not instrumented")
        return 1
    if not checked:
        print(f"no function matches {args.pattern}")
        return 1
    if bare:
        names = subprocess.run(["c++filt"], input="\n".join(bare), check=True,
                               capture_output=True, text=True).stdout.splitlines()
        for name in names:
            print(f"  uninstrumented: {name}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
