"""Time import_ola's refusal of frames whose window sums fall below the floor.

Each geometry below is refused from the frame length, the hop and the signal
length before any frame is built. Prints the best of a few calls per geometry
and the count the refusal names.

    PYTHONPATH=build/py python3 bench/ola_floor_refusal.py
"""
import re

import numpy as np

import sdk_python3_module as sdk
from timing import best_time

RATE = 16000.0

# (winlen, timestep, signal length)
GEOMETRIES = [
    (900000000, 173741823, 1000),   # the longest hop the output ring allows beside these frames
    (300000010, 150000005, 16000),  # both derived from a rate of 3e10 Hz
    (200000000, 100000000, 16000),  # both derived from a rate of 2e10 Hz
    (700000000, 350000001, 16000),
    (500000000, 39500000, 3500000),  # counted sample by sample: 4.55e7 window values, some floored
    (33554433, 3355444, 4500000),    # 4.95e7 window values, the window sum from 2.4e7 central points
]


def refusal(x, winlen, timestep):
    try:
        sdk.import_ola(x, RATE, winlen=winlen, timestep=timestep)
    except ValueError as error:
        return str(error)
    raise AssertionError(f"winlen {winlen} and timestep {timestep} ran")


def main():
    print(f"{'winlen':>12} {'timestep':>11} {'samples':>9} {'floored':>9} {'seconds':>8}")
    for winlen, timestep, n in GEOMETRIES:
        x = np.zeros(n, np.float32)
        floored = re.search(r"leave (\d+) of", refusal(x, winlen, timestep)).group(1)
        seconds = best_time(lambda: refusal(x, winlen, timestep), repeats=3)
        print(f"{winlen:>12} {timestep:>11} {n:>9} {floored:>9} {seconds:>8.3f}")


if __name__ == "__main__":
    main()
