"""How much of a tone at the very end of a long input a stretch curve keeps.

The input is noise followed by a final 200 ms tone of 1 kHz; the "tsfs" curve
turns many times over the noise and comes to amount 0 at least 0.45 s before
the end, so the tone's 200 ms should come out whole at the end of the output.
For each curve and length the table shows:

- "tone only": how many 10 ms windows of the output, on a grid that ends with
  its last sample, hold nothing but the tone (a least-squares 1 kHz fit within
  10 % of the tone's level, leaving a residual below a tenth of it), times 10 ms;
- "tone at half level or more": the same count for windows whose 1 kHz fit
  reaches half the tone's level, whatever else they hold;
- "tone only from" and "half level from": where the tone begins in the output
  (the first of the 1 ms blocks, in the run that lasts to the tone's end, that
  hold only the tone, or the tone at half its level or more) against where the
  time map puts the input's tone onset, in ms (negative: early);
- "end": where the last block that holds only the tone ends against the
  output's length, in ms (negative: the output's last samples are not the tone).

    PYTHONPATH=build/py python3 bench/end_tone.py
    PYTHONPATH=build/py python3 bench/end_tone.py --seconds 10 30 60 --rates 16000 44100
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from time_map import stretch_seconds  # noqa: E402
from time_map_grid import random_steps, sine_curve  # noqa: E402

import sdk_python3_module as sdk  # noqa: E402

TONE_HZ, TONE_LEVEL, TONE_SECONDS = 1000.0, 0.3, 0.2


def step_curve(seconds, low, high, seed):
    """Random steps every 150 to 300 ms, then amount 0 from 0.45 s before the end."""
    times, amounts = random_steps(seconds - 0.5, low, high, seed)
    return times + [seconds - 0.45], amounts + [0.0]


FAMILIES = {
    "sine [-0.2, 0.25] 0.4 s": lambda s: sine_curve(s, -0.2, 0.25, 0.4),
    "sine [-0.5, 1] 0.4 s": lambda s: sine_curve(s, -0.5, 1.0, 0.4),
    "sine [-0.8, 2] 0.25 s": lambda s: sine_curve(s, -0.8, 2.0, 0.25),
    "steps [-0.8, 3] 150-300 ms": lambda s: step_curve(s, -0.8, 3.0, 1),
    "steps [-0.5, 1] 150-300 ms": lambda s: step_curve(s, -0.5, 1.0, 2),
}


def tone_fit(y, rate, block):
    """Per block of `block` samples: the level of a least-squares 1 kHz fit and
    the rms of what the fit leaves."""
    count = len(y) // block
    t = np.arange(block) / rate
    basis = np.stack([np.cos(2 * np.pi * TONE_HZ * t), np.sin(2 * np.pi * TONE_HZ * t)], axis=1)
    blocks = y[: count * block].astype(np.float64).reshape(count, block)
    coefficients, *_ = np.linalg.lstsq(basis, blocks.T, rcond=None)
    residual = blocks - (basis @ coefficients).T
    return np.hypot(coefficients[0], coefficients[1]), np.sqrt(np.mean(residual ** 2, axis=1))


def tone_alone(level, residual_rms):
    return (np.abs(level - TONE_LEVEL) <= 0.1 * TONE_LEVEL) & (residual_rms <= 0.1 * TONE_LEVEL / np.sqrt(2))


def tone_heard(level, residual_rms):
    return level >= 0.5 * TONE_LEVEL


def longest_run(flags):
    best = run = 0
    for flag in flags:
        run = run + 1 if flag else 0
        best = max(best, run)
    return best


def measure(rate, seconds, times, amounts):
    n = int(round(seconds * rate))
    tone_n = int(round(TONE_SECONDS * rate))
    x = np.random.default_rng(5).normal(0.0, 0.1, n).astype(np.float32)
    x[n - tone_n:] = TONE_LEVEL * np.sin(2 * np.pi * TONE_HZ * np.arange(tone_n) / rate)
    series = {"tsfs_ts": np.array(times, np.float32), "tsfs_vs": np.array(amounts, np.float32)}
    y, _ = sdk.import_transform(x, rate, series)
    tail = y[-int(0.5 * rate):]
    offset = len(y) - len(tail)
    window = int(round(0.01 * rate))
    windows = tone_fit(tail[len(tail) % window:], rate, window)
    whole, heard = longest_run(tone_alone(*windows)), longest_run(tone_heard(*windows))
    millisecond = int(round(0.001 * rate))
    onset = stretch_seconds(times, amounts, (n - tone_n) / rate) * rate

    def final_run(flags):
        """The first and one past the last block of the run of flags that ends last."""
        last = int(np.flatnonzero(flags)[-1])
        first = last
        while first > 0 and flags[first - 1]:
            first -= 1
        return offset + first * millisecond, offset + (last + 1) * millisecond

    blocks = tone_fit(tail, rate, millisecond)
    start, end = final_run(tone_alone(*blocks))
    heard_from, _ = final_run(tone_heard(*blocks))
    to_ms = 1000.0 / rate
    return whole * 10, heard * 10, (start - onset) * to_ms, (heard_from - onset) * to_ms, (end - len(y)) * to_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, nargs="+", default=[10.0, 30.0, 60.0])
    parser.add_argument("--rates", type=float, nargs="+", default=[16000.0, 44100.0])
    args = parser.parse_args()
    print("| curve | rate (Hz) | input (s) | tone only (ms) | tone at half level or more (ms) "
          "| tone only from (ms) | half level from (ms) | end (ms) |")
    print("|---|---|---|---|---|---|---|---|")
    for name, family in FAMILIES.items():
        for rate in args.rates:
            for seconds in args.seconds:
                times, amounts = family(seconds)
                whole, heard, start, heard_from, end = measure(rate, seconds, times, amounts)
                print(f"| {name} | {rate:g} | {seconds:g} | {whole} | {heard} | {start:+.1f} | {heard_from:+.1f} "
                      f"| {end:+.1f} |", flush=True)


if __name__ == "__main__":
    main()
