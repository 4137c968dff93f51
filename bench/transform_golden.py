"""Bit-exact regression check of import_transform over a table of transforms.

Runs every case on a deterministic synthetic voice at 16 and 44.1 kHz and
hashes the output samples (their float32 bits) together with the statistics
text. `--write` stores the hashes in transform_golden.txt next to this script;
the default mode compares against that file and lists every case that
changed, with the largest difference in units in the last place when the
reference outputs were kept (`--keep DIR` stores them as .npy files).

The hashes hold for one machine and build: FFTW's code paths and the standard
library's normal distribution differ between platforms. Record them before an
optimisation and compare after it on the same machine.

    PYTHONPATH=build/py python3 bench/transform_golden.py --write --keep /tmp/golden
    PYTHONPATH=build/py python3 bench/transform_golden.py --keep /tmp/golden
"""
import argparse
import hashlib
import os
import sys

import numpy as np

import sdk_python3_module as sdk
from voice_signals import voiced_signal

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "transform_golden.txt")
RATES = (16000.0, 44100.0)
SECONDS = 3.0


def curve(name, times, values):
    return {f"{name}_ts": np.array(times, np.float32), f"{name}_vs": np.array(values, np.float32)}


CASES = {
    "defaults": ({}, {}),
    "eq off": ({}, {"eq": False}),
    "psf +3 esp": ({}, {"psf": 2.0 ** (3 / 12)}),
    "psf +3 no esp": ({}, {"psf": 2.0 ** (3 / 12), "esp": False}),
    "psf -5 esp": ({}, {"psf": 2.0 ** (-5 / 12)}),
    "psf -5 no esp": ({}, {"psf": 2.0 ** (-5 / 12), "esp": False}),
    "psf +3 esp cst f0": ({}, {"psf": 2.0 ** (3 / 12), "es_order_cst_f0": 150.0}),
    "set_f0 180": ({}, {"set_f0": 180.0}),
    "set_f0s curve": (curve("set_f0s", [0.0, 1.5, 3.0], [120.0, 260.0, 150.0]), {}),
    "psfs curve": (curve("psfs", [0.0, 1.5, 3.0], [2.0 ** (-2 / 12), 2.0 ** (2 / 12), 1.0]), {}),
    "autotune chromatic": ({}, {"psf_autotune_enable": True, "psf_autotune_snapping_scale": "chromatic",
                                "psf_autotune_amount_coef": 1.0, "psf_autotune_retune_delay": 0.0}),
    "autotune default": ({}, {"psf_autotune_enable": True}),
    "tsfs 1.25": (curve("tsfs", [0.0], [0.25]), {}),
    "tsfs 0.8": (curve("tsfs", [0.0], [-0.2]), {}),
    "pbf 1.25": ({}, {"pbf": 1.25}),
    "pbf 0.8": ({}, {"pbf": 0.8}),
    "esf 1.2": ({}, {"esf": 1.2}),
    "esf 0.85 no esp": ({}, {"esf": 0.85, "esp": False}),
    "phase rand psf 1.3": ({}, {"psf": 1.3, "phase_rand_std": 0.5}),
    "phase rand psf 1.1": ({}, {"psf": 1.1, "phase_rand_std": 0.3, "phase_rand_transition_low": 2000.0}),
    "psf 2.5 psf_max 3": ({}, {"psf": 2.5, "psf_max": 3.0}),
    "psf 0.7 long inner": ({}, {"psf": 0.7, "winlen_inner": 1500}),
    "psf 1.2 short hop": ({}, {"psf": 1.2, "timestep": 64, "winlen_inner": 200}),
    "defaults psf_max 1": ({}, {"psf_max": 1.0}),
}


def case_key(rate, name):
    return f"{int(rate)} {name}"


def run_case(signal, rate, series, options):
    y, statistics = sdk.import_transform(signal, rate, series, **options)
    y = np.ascontiguousarray(y, dtype=np.float32)
    digest = hashlib.sha256(y.tobytes() + str(statistics).encode()).hexdigest()[:16]
    return digest, y


def ulp_difference(a, b):
    """Largest difference in units in the last place between two float32 arrays."""
    if a.shape != b.shape:
        return None
    ia = a.view(np.int32).astype(np.int64)
    ib = b.view(np.int32).astype(np.int64)
    # Map the sign-magnitude bit patterns onto a monotonic integer line.
    ia = np.where(ia < 0, -(ia & 0x7FFFFFFF), ia)
    ib = np.where(ib < 0, -(ib & 0x7FFFFFFF), ib)
    return int(np.max(np.abs(ia - ib))) if a.size else 0


def read_golden():
    table = {}
    with open(GOLDEN) as f:
        for line in f:
            key, digest = line.rstrip("\n").rsplit(" ", 1)
            table[key] = digest
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", action="store_true", help="store the hashes instead of comparing")
    parser.add_argument("--keep", help="directory for the reference outputs (.npy), written or compared")
    args = parser.parse_args()

    results = {}
    for rate in RATES:
        signal = voiced_signal(rate, seconds=SECONDS, snr_db=40.0, seed=1).samples
        for name, (series, options) in CASES.items():
            results[case_key(rate, name)] = run_case(signal, rate, series, options)

    if args.write:
        with open(GOLDEN, "w") as f:
            for key, (digest, _) in results.items():
                f.write(f"{key} {digest}\n")
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for key, (_, y) in results.items():
                np.save(os.path.join(args.keep, key.replace(" ", "_") + ".npy"), y)
        print(f"wrote {len(results)} hashes to {GOLDEN}")
        return 0

    golden = read_golden()
    changed = 0
    for key, (digest, y) in results.items():
        if golden.get(key) == digest:
            continue
        changed += 1
        detail = ""
        path = os.path.join(args.keep, key.replace(" ", "_") + ".npy") if args.keep else None
        if path and os.path.exists(path):
            reference = np.load(path)
            detail = f", max {ulp_difference(reference, y)} ulp, max abs {np.max(np.abs(reference - y)):.3g}" \
                if reference.shape == y.shape else f", length {y.size} against {reference.size}"
        print(f"CHANGED {key}{detail}")
    print(f"{len(results) - changed} of {len(results)} cases bit-identical")
    return 1 if changed else 0


if __name__ == "__main__":
    sys.exit(main())
