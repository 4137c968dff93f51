"""Time import_transform on schedules that need very many frames.

A stretch curve that holds a strong stretch, then compresses without end,
is refused from the count of frames its output would need; one that
compresses strongly after the signal at a hop of one sample runs through
many skipped frames at its end. Prints the best of a few calls per case and
what the call gave (the output length or the start of the refusal).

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


# (name, signal, rate, series, options)
CASES = [
    ("stretch 8e6, then -1e30, 250 Hz", np.zeros(250, np.float32), 250.0,
     curve([0.0, 0.5, 0.50001], [8e6, 8e6, -1e30]), {}),
    ("stretch 1.3e5, then -1e30, hop 1", np.zeros(16000, np.float32), 16000.0,
     curve([0.0, 0.5, 0.50001], [1.3e5, 1.3e5, -1e30]), {"timestep": 1}),
    ("-5.5e6 after 0.5 s, hop 1", noise(16000), 16000.0, curve([0.0, 0.5, 0.5001], [0.0, 0.0, -5.5e6]),
     {"timestep": 1}),
    ("-1.5e8 after 0.5 s, 250 Hz", noise(250), 250.0, curve([0.0, 0.5, 0.5001], [0.0, 0.0, -1.5e8]), {}),
    ('"pbf" 3.83e6 on 2e6 samples', np.zeros(2000000, np.float32), 16000.0, {}, {"pbf": 3.83e6}),
    ('"pbf" 3.84e6 on 2e6 samples', np.zeros(2000000, np.float32), 16000.0, {}, {"pbf": 3.84e6}),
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
