"""stft_compare on two 60 s 44.1 kHz signals, beside NumPy computing the same nine numbers.

Prints seconds per call (best of several runs) for both, the speed-up over
NumPy and the real-time factor, and checks that the two results agree.

    PYTHONPATH=build/py python3 bench/bench_stft_compare.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import sdk_python3_module as sdk  # noqa: E402
import stft_compare_reference as reference  # noqa: E402
from timing import best_time  # noqa: E402

RATE = 44100.0
SECONDS = 60.0


def main():
    rng = np.random.default_rng(0)
    n = int(RATE * SECONDS)
    x = rng.standard_normal(n).astype(np.float32)
    y = (x + 0.05 * rng.standard_normal(n)).astype(np.float32)

    ours = sdk.stft_compare(x, y, RATE)  # first call also creates the FFT plan
    theirs = reference.stft_compare(x, y, RATE)
    compare = best_time(lambda: sdk.stft_compare(x, y, RATE))
    numpy_time = best_time(lambda: reference.stft_compare(x, y, RATE), repeats=3)

    print(f"signals: 2 x {n} float32 samples ({SECONDS:g} s at {RATE:g} Hz)")
    print(f"stft_compare : {compare * 1e3:9.2f} ms per call")
    print(f"NumPy        : {numpy_time * 1e3:9.2f} ms per call")
    print(f"speed-up     : {numpy_time / compare:9.1f} x NumPy (goal >= 20 x)")
    print(f"real time    : {SECONDS / compare:9.0f} x (goal >= 100 x)")
    largest = max(abs(a - b) for a, b in zip(ours[:8], theirs[:8]))
    print(f"results agree: largest difference {largest:.2e} (same peak places: {ours[1:3] == theirs[1:3]})")


if __name__ == "__main__":
    main()
