"""import_ola on 60 s of 44.1 kHz float32 noise, beside numpy.copy of the same array.

Prints seconds per call (best of several runs), the ratio to numpy.copy, the
real-time factor, and the peak memory that one call adds, measured in a fresh
process from VmHWM (tracemalloc does not see the C++ allocations).

    PYTHONPATH=build/py python3 bench/bench_ola.py
"""
import subprocess
import sys

import numpy as np

import sdk_python3_module as sdk
from timing import best_time

RATE = 44100.0
SECONDS = 60.0

MEMORY_PROBE = r"""
import numpy as np
import sdk_python3_module as sdk

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)

signal = np.random.default_rng(1).standard_normal(int({rate} * {seconds})).astype(np.float32)
sdk.import_ola(signal[:4410], {rate})  # first call: lazy set-up outside the measurement
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the peak (VmHWM) from the current resident size
result = sdk.import_ola(signal, {rate})
print(status("VmHWM") - before, signal.nbytes, result.nbytes)
"""


def peak_memory():
    probe = MEMORY_PROBE.format(rate=RATE, seconds=SECONDS)
    out = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True, text=True).stdout
    return [int(value) for value in out.split()]


def main():
    signal = np.random.default_rng(0).standard_normal(int(RATE * SECONDS)).astype(np.float32)
    sdk.import_ola(signal[:4410], RATE)
    ola = best_time(lambda: sdk.import_ola(signal, RATE))
    copy = best_time(lambda: np.copy(signal))
    peak, input_bytes, output_bytes = peak_memory()
    mib = 1024.0 * 1024.0
    print(f"signal: {signal.size} float32 samples ({SECONDS:g} s at {RATE:g} Hz)")
    print(f"import_ola : {ola * 1e3:9.3f} ms per call")
    print(f"numpy.copy : {copy * 1e3:9.3f} ms per call")
    print(f"ratio      : {ola / copy:9.1f} x numpy.copy")
    print(f"real time  : {SECONDS / ola:9.0f} x (goal >= 1000 x)")
    budget = input_bytes + output_bytes + mib
    print(f"peak added by one call: {peak / mib:.2f} MiB; input + output + 1 MiB = {budget / mib:.2f} MiB"
          f" ({'within' if peak <= budget else 'over'} the goal)")


if __name__ == "__main__":
    main()
