"""import_transform on 10 s of a 44.1 kHz harmonic voice, beside import_ola on
the same signal (the plain overlap-add engine, same rate) as the reference.

Prints seconds per call (best of several runs), the ratio to import_ola and
the real-time factor for the defaults, a pitch shift, autotune and a time
stretch.

    PYTHONPATH=build/py python3 bench/bench_transform.py
"""
import numpy as np

import sdk_python3_module as sdk
from timing import best_time

RATE = 44100.0
SECONDS = 10.0


def voice():
    t = np.arange(int(RATE * SECONDS)) / RATE
    f0 = 140.0 + 20.0 * np.sin(2.0 * np.pi * 0.3 * t)
    phase = 2.0 * np.pi * np.cumsum(f0) / RATE
    return (0.3 * sum(np.sin(k * phase) / k for k in range(1, 40))).astype(np.float32)


CASES = {
    "defaults": ({}, {}),
    "psf 1.5": ({}, {"psf": 1.5}),
    "autotune": ({}, {"psf_autotune_enable": True, "psf_autotune_snapping_scale": "chromatic"}),
    "stretch +0.25": ({"tsfs_ts": np.array([0.0], np.float32), "tsfs_vs": np.array([0.25], np.float32)}, {}),
}


def main():
    signal = voice()
    sdk.import_ola(signal[:4410], RATE)
    reference = best_time(lambda: sdk.import_ola(signal, RATE), repeats=5)
    print(f"import_ola (reference): {reference * 1e3:8.1f} ms, real-time factor {SECONDS / reference:8.0f}")
    for name, (series, options) in CASES.items():
        sdk.import_transform(signal[:4410], RATE, series, **options)
        seconds = best_time(lambda: sdk.import_transform(signal, RATE, series, **options), repeats=3)
        print(f"import_transform {name:14s}: {seconds * 1e3:8.1f} ms, {seconds / reference:6.1f} x import_ola, "
              f"real-time factor {SECONDS / seconds:6.1f}")


if __name__ == "__main__":
    main()
