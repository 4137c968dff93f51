"""Where the transform engine's frames land against the stretch curve's time map.

For a grid of "tsfs" curves (long sines and random steps that turn many times,
single turns, ramps and steps within one hop, curves that begin far before
0 s, held curves, a curve under "pbf") at several sample rates, runs the engine's own scheduling
decisions through `frame_trace` (built from bench/frame_trace.cpp) and
compares the input position of every synthesised frame with the input time
that an independent model of the map (the reciprocal factor integrated
numerically) puts at the frame's output time. Prints per family, in hops: the
largest distance of a frame from the map before the curve first changes
(where the accumulator decides, as for a constant curve) and from then on,
and the largest lag (map position minus frame position) at the end of the
output: the median over its last tenth, and at its last hop within the
signal.

    python3 bench/time_map_grid.py build/dev/bench/frame_trace
    python3 bench/time_map_grid.py NEW/frame_trace --reference OLD/frame_trace

With --reference, both programs run on every curve and the table shows both.
"""
import argparse
import math
import subprocess
import sys
from collections import defaultdict
from concurrent.futures import ProcessPoolExecutor

import numpy as np


def reciprocal(amount):
    """Input seconds per output second of a signed amount, in single precision."""
    one = np.float32(1)
    amount = np.float32(amount)
    factor = one + amount if amount > 0 else (one / (one - amount) if amount < 0 else one)
    return float(one / np.float32(factor))


class Map:
    """The time map of a curve from input time 0 to `seconds`, by the trapezoid
    rule on a grid of `per_sample` points per sample."""

    def __init__(self, times, amounts, seconds, rate, per_sample=4):
        times = np.array(times, np.float32).astype(np.float64)
        recips = np.array([reciprocal(a) for a in amounts])
        # Breakpoints inside the span are grid points, so that kinks cost no accuracy.
        grid = np.linspace(0.0, seconds, int(seconds * rate * per_sample) + 2)
        inside = times[(times > 0.0) & (times < seconds)]
        self.x = np.union1d(grid, inside)
        r = np.interp(self.x, times, recips)
        steps = np.diff(self.x) * 0.5 * (1.0 / r[1:] + 1.0 / r[:-1])
        self.out = np.concatenate([[0.0], np.cumsum(steps)])
        self.seconds = seconds

    def input_at(self, tau):
        return np.interp(tau, self.out, self.x)


def trace(program, rate, n, times, amounts, pbf=0.0):
    text = f"{len(times)}\n" + "".join(f"{float(t)!r} {float(a)!r}\n" for t, a in zip(times, amounts))
    run = subprocess.run([program, repr(rate), str(n), repr(pbf)], input=text, capture_output=True, text=True,
                         check=True)
    lines = run.stdout.splitlines()
    header = lines[0].split()
    hop = int(header[2])
    target = int(header[6])
    frames = np.array([[int(v) for v in line.split()] for line in lines[1:]], np.int64).reshape(-1, 2)
    return hop, target, frames


def measure(program, rate, n, times, amounts, pbf=0.0):
    hop, target, frames = trace(program, rate, n, times, amounts, pbf)
    model = Map(times, amounts, n / rate, rate)
    positions, inputs = frames[:, 0], frames[:, 1]
    expected = model.input_at(positions / rate) * rate
    # Frames whose input lies within the signal (not the zeros after it).
    inside = (positions >= 0) & (expected <= n - hop) & (positions / rate <= model.out[-1])
    distance = (inputs[inside] - expected[inside]) / hop
    # Before the curve first changes the accumulator decides, as for a curve
    # that never changes.
    change = next((i for i in range(1, len(amounts)) if amounts[i] != amounts[0]), None)
    first_change = float(np.float32(times[change - 1])) * rate if change is not None else math.inf
    changed = expected[inside] >= first_change
    last = positions[inside] >= 0.9 * positions[inside].max()

    def worst(values):
        return float(np.max(np.abs(values))) if values.size else math.nan

    return {
        "held start": worst(distance[~changed]),
        "after change": worst(distance[changed]),
        "end lag": float(np.median(-distance[last])),
        "last hop": float(-distance[-1]),
    }


def sine_curve(seconds, low, high, period, points_per_period=20):
    """A sine between low and high, its last point 0.45 s before the end at amount 0."""
    end = seconds - 0.45
    times = list(np.arange(0.0, end, period / points_per_period))
    amounts = [low + (high - low) * (1 + math.sin(2 * math.pi * t / period)) / 2 for t in times]
    return times + [end], amounts + [0.0]


def random_steps(seconds, low, high, seed):
    """Steps of 1 ms every 150 to 300 ms between amounts in [low, high]."""
    rng = np.random.default_rng(seed)
    times, amounts, t, a = [0.0], [float(rng.uniform(low, high))], 0.0, None
    a = amounts[0]
    while True:
        t += float(rng.uniform(0.15, 0.3))
        if t > seconds:
            break
        b = float(rng.uniform(low, high))
        times += [t, t + 0.001]
        amounts += [a, b]
        a = b
    return times, amounts


def families(long_seconds):
    cases = defaultdict(list)
    for rate in (16000.0, 44100.0):
        for seconds in (10.0, long_seconds):
            n = int(seconds * rate)
            for low, high, period in ((-0.2, 0.25, 0.4), (-0.5, 1.0, 0.4), (-0.8, 2.0, 0.25)):
                cases[f"sine [{low}, {high}] {period} s"].append((rate, n, *sine_curve(seconds, low, high, period)))
            for k, (low, high) in enumerate(((-0.3, 0.5), (-0.5, 1.0), (-0.8, 3.0))):
                cases[f"steps [{low}, {high}]"].append((rate, n, *random_steps(seconds, low, high, k)))
            cases['sine [-0.5, 1.0] 0.4 s, "pbf" 0.8'].append((rate, n, *sine_curve(seconds, -0.5, 1.0, 0.4), 0.8))
    for rate in (8000.0, 16000.0, 48000.0):
        n = int(2.0 * rate)
        for s, q in ((3.0, -0.2), (10.0, -0.5), (1.0, -3.0), (0.5, -40.0)):
            cases["turn stretch to compression"].append((rate, n, [0.2, 0.201], [s, q]))
        for q, s in ((-2.0, 5.0), (-59.0, 10.0), (-0.5, 0.5), (-9.0, 1.0)):
            cases["turn compression to stretch"].append((rate, n, [0.2, 0.201], [q, s]))
        for c in (10.0, 60.0, 1000.0):
            for hops in (0.4, 2.2):
                span = hops * (rate * 0.005) / rate * c
                cases["compression within a hop"].append(
                    (rate, n, [0.0, 0.25, 0.25 + span, 0.25 + span + 1e-4], [0.0, 1 - c, 1 - c, 0.0]))
        for length in (0.001, 0.01, 0.1, 1.0):
            for a, b in ((0.0, 3.0), (3.0, -9.0), (-9.0, 0.5), (-50.0, 0.0)):
                cases["ramp"].append((rate, n, [0.3, 0.3 + length], [a, b]))
        cases["far before 0 s"] += [
            (rate, n, [-1e6, 0.3], [0.0, -9.0]),
            (rate, n, [-1e3, 1.0], [3.0, -0.5]),
            (rate, n, [-1e6, 0.5, 1.5], [-3.0, 2.0, -0.5]),
        ]
        cases["held"] += [(rate, n, [0.0], [a]) for a in (-3.0, -0.25, 0.25, 1.0)]
        cases["held"] += [(rate, n, [0.0, 0.5, 1.0], [0.7, 0.7, 0.7])]
    return cases


def run_one(args):
    programs, case = args
    return [measure(program, *case) for program in programs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="frame_trace built from this tree")
    parser.add_argument("--reference", help="frame_trace built from another tree, run on the same curves")
    parser.add_argument("--long", type=float, default=60.0, help="seconds of the long signals (default 60)")
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    programs = [args.program] + ([args.reference] if args.reference else [])
    names = ["new", "reference"][: len(programs)]
    columns = ("held start", "after change", "end lag", "last hop")
    print(f"{'family':36} {'runs':>4}" + "".join(" | " + " ".join(f"{c:>12}" for c in columns) for _ in names))
    print(f"{'':41}" + "".join(f" | {name:>51}" for name in names))
    with ProcessPoolExecutor(args.workers) as pool:
        for family, cases in families(args.long).items():
            results = list(pool.map(run_one, [(programs, case) for case in cases]))
            row = f"{family:36} {len(cases):4}"
            for k in range(len(programs)):
                values = [[r[k][c] for r in results if not math.isnan(r[k][c])] for c in columns]
                row += " | " + " ".join(
                    f"{max(v, key=abs) if v else math.nan:12.2f}" for v in values)
            print(row, flush=True)


if __name__ == "__main__":
    sys.exit(main())
