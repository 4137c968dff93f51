"""Time import_transform on schedules whose time map reaches far.

Compressions by millions after the signal, at a hop of one sample or where
only the last frames reach, take the first frames of zeros after the signal
instead of skipping to the ones the map names; a compression to one sample
does the same for its last hops; a curve that stretches a million times under
a "pbf" that cuts it to one sample stops there; a curve with 100,000
breakpoints before 0 s is set up in one pass. Prints the best of a few calls
per case and what the call gave (the output length or the start of the
refusal).

    PYTHONPATH=build/py python3 bench/extreme_schedules.py
    PYTHONPATH=build/py python3 bench/extreme_schedules.py --reference OTHER_BUILD_FOLDER

With --reference, the same cases run first on the module in that folder (an
older build, say), once each, so that both columns come from one run.
"""
import argparse
import importlib
import sys
import time

import numpy as np

from timing import best_time


def curve(times, amounts):
    return {"tsfs_ts": np.array(times, np.float32), "tsfs_vs": np.array(amounts, np.float32)}


def noise(n):
    return np.random.default_rng(2).normal(0.0, 0.1, n).astype(np.float32)


def far_before_zero(points):
    times = np.linspace(-1000.0, -1.0, points).astype(np.float32)
    return curve(times, np.random.default_rng(0).uniform(-2.0, 2.0, points))


# (name, signal, rate, series, options)
CASES = [
    ("-5.5e6 after 0.5 s, hop 1", noise(16000), 16000.0, curve([0.0, 0.5, 0.5001], [0.0, 0.0, -5.5e6]),
     {"timestep": 1}),
    ("-1.5e8 after 0.5 s, 250 Hz", noise(250), 250.0, curve([0.0, 0.5, 0.5001], [0.0, 0.0, -1.5e8]), {}),
    ("-1e30 20 ms after the signal", noise(1600), 16000.0, curve([0.0, 0.12, 0.1201], [0.0, 0.0, -1e30]), {}),
    ('"pbf" 3.83e6 on 2e6 samples', np.zeros(2000000, np.float32), 16000.0, {}, {"pbf": 3.83e6}),
    ('"pbf" 3.84e6 on 2e6 samples', np.zeros(2000000, np.float32), 16000.0, {}, {"pbf": 3.84e6}),
    ('stretch 1e6 under "pbf" 1e5', np.zeros(241, np.float32), 48000.0, curve([0.0], [1e6]), {"pbf": 1e5}),
    ("100,000 points before 0 s", noise(1600), 16000.0, far_before_zero(100000), {}),
]


def outcome(module, signal, rate, series, options):
    try:
        y, _ = module.import_transform(signal, rate, series, **options)
    except ValueError as error:
        return "refused: " + str(error)[:60]
    return f"{len(y)} samples"


def load(folder):
    sys.path.insert(0, folder)
    try:
        return importlib.import_module("sdk_python3_module")
    finally:
        sys.path.pop(0)
        del sys.modules["sdk_python3_module"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", help="folder of another build of the module, timed once per case")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    reference = load(args.reference) if args.reference else None
    import sdk_python3_module as module

    print(f"{'case':36} {'seconds':>8} {'reference':>10}  outcome")
    for name, signal, rate, series, options in CASES:
        before = ""
        if reference is not None:
            start = time.perf_counter()
            outcome(reference, signal, rate, series, options)
            before = f"{time.perf_counter() - start:10.3f}"
        seconds = best_time(lambda: outcome(module, signal, rate, series, options), args.repeats)
        print(f"{name:36} {seconds:8.3f} {before:>10}  {outcome(module, signal, rate, series, options)}")


if __name__ == "__main__":
    main()
