"""Flat perf profile of import_transform's frame path, one table per job.

A child interpreter calls import_transform several times on 20 s of espeak-ng speech
at 44.1 kHz under `perf record`; the report keeps the samples of the extension module,
FFTW and the C library (the interpreter's own start-up stays out) and prints the top
entries with their share of those samples.

    apt-get install linux-perf espeak-ng
    PYTHONPATH=build/py python3 bench/transform_profile.py [--calls 10] [--top 15]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from transform_quality import RATE, espeak_voice  # noqa: E402

JOBS = {
    "defaults": "{}",
    '+3 st "esp"': "{'psf': 2 ** 0.25, 'esp': True}",
    '-5 st "esp"': "{'psf': 2 ** (-5 / 12), 'esp': True}",
}
CALLER = r"""
import numpy as np
import sdk_python3_module as sdk
x = np.load({path!r})
for _ in range({calls}):
    sdk.import_transform(x, float({rate}), {{}}, **{options})
"""
KEPT = ("sdk_python3_module", "libfftw3f", "libc.so", "libm.so")


def profile(signal_path, options, calls, top, folder):
    data = os.path.join(folder, "perf.data")
    code = CALLER.format(path=signal_path, calls=calls, rate=RATE, options=options)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    subprocess.run(["perf", "record", "-q", "-F", "4000", "-o", data, sys.executable, "-c", code],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    report = subprocess.run(
        ["perf", "report", "-i", data, "--no-children", "--sort", "dso,symbol", "--stdio", "-q",
         "--percent-limit", "0"], check=True, capture_output=True, text=True).stdout
    entries = []
    for line in report.splitlines():
        parts = line.split()
        if len(parts) < 4 or not parts[0].endswith("%"):
            continue
        dso, symbol = parts[1], " ".join(parts[3:]).rstrip(" -")
        if dso.startswith(KEPT):
            entries.append((float(parts[0][:-1]), dso.split(".")[0], symbol))
    total = sum(share for share, _, _ in entries)
    fftw = sum(share for share, dso, _ in entries if dso.startswith("libfftw3f"))
    print("| share of kept samples | library | function |")
    print("|---|---|---|")
    print(f"| {100 * fftw / total:.1f} % | libfftw3f | (all FFTW, unnamed symbols) |")
    shown = [e for e in entries if not e[1].startswith("libfftw3f")][:top]
    for share, dso, symbol in shown:
        print(f"| {100 * share / total:.1f} % | {dso} | `{symbol}` |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--top", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        signal_path = os.path.join(folder, "speech.npy")
        np.save(signal_path, espeak_voice("en+m3", folder))
        for name, options in JOBS.items():
            print(f"\n{name}, {args.calls} calls on 20 s:\n")
            profile(signal_path, options, args.calls, args.top, folder)


if __name__ == "__main__":
    main()
