"""Heap allocations made by one import_transform call, for signals of several lengths.

bench/alloc_counter.c is compiled into a small shared library and preloaded into a
fresh interpreter; it counts every malloc, calloc, realloc and aligned allocation
(operator new and fftwf_malloc end there too) between alloc_counter_start() and
alloc_counter_stop(). A warm-up call with the same options runs first, outside the
count. An engine that allocated per frame would show a count that grows with the
number of frames; a count that stays flat shows that the frame path allocates nothing.

    PYTHONPATH=build/py python3 bench/transform_allocations.py
"""
import os
import subprocess
import sys
import tempfile

RATE = 44100
HOP = 220  # the default hop at 44.1 kHz (5 ms)
SECONDS = (1, 4, 16)
COUNTER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "alloc_counter.c")
JOBS = (
    ("defaults", "{}", "{}"),
    ('+3 st "esp"', "{'psf': 2 ** 0.25, 'esp': True}", "{}"),
    ('"tsfs" x1.25', "{}", "{'tsfs_ts': np.zeros(1, np.float32), 'tsfs_vs': np.full(1, 0.25, np.float32)}"),
    ('"pbf" 0.8', "{'pbf': 0.8}", "{}"),
    ("autotune chromatic", "{'psf_autotune_enable': True, 'psf_autotune_snapping_scale': 'chromatic'}", "{}"),
)

PROBE = r"""
import ctypes
import numpy as np
import sdk_python3_module as sdk

counter = ctypes.CDLL({library!r})
counter.alloc_counter_stop.restype = ctypes.c_long
options = {options}
series = {series}
for seconds in {seconds}:
    t = np.arange(int({rate} * seconds)) / {rate}
    x = (0.3 * np.sin(2 * np.pi * 150 * t) + 0.01 * np.sin(2 * np.pi * 2500 * t)).astype(np.float32)
    sdk.import_transform(x[: {rate} // 10], float({rate}), series, **options)
    counter.alloc_counter_start()
    result = sdk.import_transform(x, float({rate}), series, **options)
    print(counter.alloc_counter_stop())
"""


def build_counter(folder):
    library = os.path.join(folder, "alloc_counter.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, COUNTER_SOURCE], check=True)
    return library


def count_allocations(library, options, series):
    code = PROBE.format(library=library, rate=RATE, seconds=SECONDS, options=options, series=series)
    env = dict(os.environ, LD_PRELOAD=library)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return [int(value) for value in out.stdout.split()]


def main():
    with tempfile.TemporaryDirectory() as folder:
        library = build_counter(folder)
        header = ["job"] + [f"{s} s ({s * RATE // HOP} frames)" for s in SECONDS] + ["per extra frame"]
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for name, options, series in JOBS:
            counts = count_allocations(library, options, series)
            per_frame = (counts[-1] - counts[0]) / ((SECONDS[-1] - SECONDS[0]) * RATE / HOP)
            print(f"| {name} | " + " | ".join(str(c) for c in counts) + f" | {per_frame:.4f} |")


if __name__ == "__main__":
    main()
