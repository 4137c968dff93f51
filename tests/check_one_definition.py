#!/usr/bin/env python3
"""Fails when one symbol of vague linkage has definitions from two source locations.

Inline functions, template instantiations and inline variables are emitted as
weak symbols into every object that uses them, and the linker keeps one copy
for all callers. Two inline functions of one name from different headers
therefore link without a word, and every caller runs whichever body the linker
kept (an unoptimised build calls it; an optimised one mostly inlines its own).
The linker's own check (gold's --detect-odr-violations) compares locations only
when the two copies differ in size or type; this one compares the source
location of every copy, whatever its size.

    check_one_definition.py PATH...

Each PATH is an object file or a folder searched for *.o. The objects need line
information (-g); `nm -l` reads it. DWARF 4 is wanted: binutils 2.40's nm names
the compilation unit's own file instead of the header for some aliases (the
complete-object constructors) in DWARF 5 line tables.
"""
import collections
import os
import subprocess
import sys

# nm's letters for weak definitions (functions, objects) and unique globals
# (static locals of inline functions, inline variables).
VAGUE_TYPES = frozenset("WwVvu")
# Strong definitions take part too: a plain function of the name of an inline
# one replaces it for every caller just the same.
STRONG_TYPES = frozenset("TDBR")


def object_files(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, _, names in os.walk(path):
            yield from (os.path.join(folder, name) for name in sorted(names) if name.endswith(".o"))


def located_definitions(obj):
    """(symbol, type letter, (file, line)) of every definition nm places in a source line."""
    listing = subprocess.run(["nm", "-l", "--defined-only", obj], check=True, capture_output=True, text=True)
    for row in listing.stdout.splitlines():
        fields, _, location = row.partition("\t")
        parts = fields.split()
        if len(parts) != 3 or not location:
            continue
        _, kind, symbol = parts
        file, _, line = location.rpartition(":")
        if file and line.isdigit():
            yield symbol, kind, (os.path.realpath(file), int(line))


def demangled(symbol):
    result = subprocess.run(["c++filt", symbol], capture_output=True, text=True)
    return result.stdout.strip() or symbol


def main(paths):
    objects = list(object_files(paths))
    if not objects:
        print(f"check_one_definition: no object files under {' '.join(paths)}", file=sys.stderr)
        return 2
    places = collections.defaultdict(lambda: collections.defaultdict(list))
    vague = set()
    for obj in objects:
        for symbol, kind, location in located_definitions(obj):
            if kind in VAGUE_TYPES:
                vague.add(symbol)
            elif kind not in STRONG_TYPES:
                continue
            places[symbol][location].append(obj)
    if not vague:
        print("check_one_definition: the objects carry no line information (build with -g)", file=sys.stderr)
        return 2
    violations = sorted(symbol for symbol in vague if len(places[symbol]) > 1)
    for symbol in violations:
        print(f"one symbol, several definitions: {demangled(symbol)} ({symbol})", file=sys.stderr)
        for (file, line), objs in sorted(places[symbol].items()):
            more = f" and {len(objs) - 1} more" if len(objs) > 1 else ""
            print(f"  {file}:{line}  in {os.path.relpath(objs[0])}{more}", file=sys.stderr)
    if violations:
        return 1
    print(f"check_one_definition: {len(vague)} vague-linkage symbols in {len(objects)} objects, "
          "each defined at one source location")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: check_one_definition.py PATH...", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
