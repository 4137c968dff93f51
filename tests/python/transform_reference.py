"""Stored outputs of import_transform for a table of transforms, and their writer.

test_transform_reference.py runs every case of CASES on `voice()` and compares
the output with the one stored in data/transform_reference.npz: same length,
and an SNR against the stored output of at least 60 dB. The outputs are stored
as int16 with one scale per case; quantisation alone leaves them above 85 dB.

The cases are built so that other rounding (FFTW choosing other codelets on
another processor) moves the outputs far less than the tolerance:
- The voice is clean and steady: 200 Hz, whose period is the 80-sample hop at
  16 kHz, so that every full frame sees the same waveform. Its harmonics reach
  up to 7.8 kHz, so no band of the envelope rests on rounding noise, and a
  bump at 7.2 kHz gives the top band, which the top-band limit and the
  low-passes shape, a level that shows in the output.
- Most cases run at 16 kHz. A case that names another rate gets the same voice
  at that rate, its F0 again the rate over the hop the engine derives (44100 /
  220 Hz at 44.1 kHz), so that the lengths and limits derived from the rate
  (frames, analysis segment, envelope order, alignment lags, top band) act on
  a steady input.
- The pitch factors are ratios of whole periods (4/3, 0.8, 2/3, 80/72): the
  alignment lags then settle near whole samples, and the correlation peaks of
  neighbouring periods stay apart.
- A factor computed from the estimated F0 changes in its last bits with that
  estimate, and the frame alignment carries such changes on from frame to
  frame. The cases that steer the pitch from an F0 therefore end on a factor
  that does not depend on those bits: set_f0 is cut to psf_max, and autotune
  snaps a set_f0 target that lies at least 0.3 semitones from the midpoint
  between two scale degrees.
- The phase noise cases rely on the sequence of std::normal_distribution over
  std::mt19937 of libstdc++.

Regenerate the data only after a deliberate change of the transform's output,
never to make a failing test pass without knowing why. From the repository
root, with the module to record on PYTHONPATH:

    PYTHONPATH=build/py python3 tests/python/transform_reference.py

It prints for every case the quantisation SNR and the lowest SNR of the output
for the voice plus noise at 1e-6 of its RMS; a case below 80 dB there sits near
a decision of the engine and should be changed rather than stored.
"""
import os

import numpy as np

RATE = 16000.0
SECONDS = 0.25
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "transform_reference.npz")
FLOOR_DB = 60.0

# (centre Hz, width Hz, gain) of the formant bumps on the voice's 1/k slope
FORMANTS = ((800.0, 300.0, 1.5), (1800.0, 400.0, 1.0), (3000.0, 500.0, 0.8), (5000.0, 800.0, 0.6),
            (7200.0, 800.0, 8.0))


def hop(rate):
    """The hop that the engine derives from the rate: 5 ms in whole samples."""
    return int(rate * 0.005)


def voice(rate=RATE):
    """Harmonics of rate / hop(rate) (200 Hz at 16 kHz) up to 0.49 rate with
    amplitudes 0.05 / k under the formant bumps, fades of one hop at both
    ends; float64."""
    f0 = rate / hop(rate)
    n = int(round(rate * SECONDS))
    t = np.arange(n) / rate
    x = np.zeros(n)
    for k in range(1, int(0.49 * rate / f0) + 1):
        f = k * f0
        gain = 1.0 + sum(g * np.exp(-(((f - c) / w) ** 2)) for c, w, g in FORMANTS)
        x += 0.05 * gain / k * np.sin(2.0 * np.pi * f * t + 0.7 * k)
    fade = hop(rate)
    x[:fade] *= np.arange(fade) / fade
    x[n - fade:] *= np.arange(fade)[::-1] / fade
    return x


def series(base, times, values):
    return {base + "_ts": np.array(times, np.float32), base + "_vs": np.array(values, np.float32)}


def step(base, before, after):
    """A series holding `before` up to 0.1 s and `after` from 0.12 s on."""
    return series(base, [0.0, 0.1, 0.12, SECONDS], [before, before, after, after])


WHOLE_OFFSET_AT_ONCE = {"psf_autotune_amount_coef": 1.0, "psf_autotune_retune_delay": 0.0}
CHROMATIC = {"psf_autotune_snapping_scale": "chromatic", **WHOLE_OFFSET_AT_ONCE}

# A stretch by 1.5 whose breakpoints at 0.1 s and 0.12 s of input reach the
# output at 0.15 s and 0.18 s, and a pitch step from 4/3 to 0.8 between its
# second and third values. The pitch values follow the stretch breakpoints'
# output times; "psfs_ts" puts the step at 0.04 s, far from both, and is not
# read.
STRETCHED_STEP = {**series("tsfs", [0.0, 0.1, 0.12, SECONDS], [0.5, 0.5, 0.5, 0.5]),
                  **series("psfs", [0.0, 0.04, 0.06, SECONDS], [4.0 / 3.0, 4.0 / 3.0, 0.8, 0.8])}

# name: (series dict, options) or (series dict, options, rate in Hz); RATE when
# no rate is given
CASES = {
    "psf up": ({}, {"psf": 4.0 / 3.0}),
    "psf up no esp": ({}, {"psf": 4.0 / 3.0, "esp": False}),
    "psf down": ({}, {"psf": 0.8}),
    "psf down no esp": ({}, {"psf": 0.8, "esp": False}),
    "psfs step": (step("psfs", 4.0 / 3.0, 0.8), {}),
    "set_f0 cut to psf_max": ({}, {"set_f0": 300.0, "psf_max": 1.25}),
    # In semitones above A, 210 Hz lies at 11.19 (0.31 below the chromatic
    # midpoint 11.5); 230 Hz at 0.77 and 170 Hz at 7.54, at least 0.96 from
    # the midpoints of the default degrees 0, 4, 7, 10.
    "autotune chromatic set_f0": ({}, {"set_f0": 210.0, "psf_autotune_enable": True, **CHROMATIC}),
    "autotune defaults set_f0s step": (step("set_f0s", 230.0, 170.0), {"psf_autotune_enable": True}),
    "tsfs curve": (series("tsfs", [0.0, SECONDS], [0.3, -0.2]), {}),
    "pbf": ({}, {"pbf": 1.25}),
    "phase noise full": ({}, {"psf": 4.0 / 3.0, "phase_rand_std": 0.3}),
    "phase noise ramped": ({}, {"psf": 80.0 / 72.0, "phase_rand_std": 0.5, "phase_rand_transition_low": 2000.0}),
    "eq off psf down": ({}, {"psf": 0.8, "eq": False}),
    "lowpass slope psf down": ({}, {"psf": 2.0 / 3.0, "ps_lowpass_slope": -0.004}),
    "esf psf down no esp": ({}, {"esf": 1.2, "psf": 0.8, "esp": False}),
    "esf psf up esp": ({}, {"esf": 1.2, "psf": 4.0 / 3.0}),
    "psfs on tsfs output times": (STRETCHED_STEP, {}),
    # In semitones above A, 270 Hz lies at 3.55. The default chord has the
    # degrees 1, 3, 7, 10 in key Eb and snaps it down to 3, where key C (0, 4,
    # 7, 10) snaps it up to 4; the nearest midpoint between degrees is 1.45 away.
    "autotune key Eb set_f0": ({}, {"set_f0": 270.0, "psf_autotune_enable": True,
                                    "psf_autotune_snapping_key": "Eb", **WHOLE_OFFSET_AT_ONCE}),
    "psf down 44.1 kHz": ({}, {"psf": 0.8}, 44100.0),
}


def case(name):
    """(series dict, options, rate) of case `name`."""
    series_dict, options, *rate = CASES[name]
    return series_dict, options, rate[0] if rate else RATE


def run(sdk, name, signal=None):
    """The output of case `name` for `signal` (the voice at the case's rate in
    float32 when None)."""
    series_dict, options, rate = case(name)
    x = voice(rate).astype(np.float32) if signal is None else signal
    y, _ = sdk.import_transform(x, rate, series_dict, **options)
    return np.asarray(y, np.float32)


def snr_db(reference, y):
    """Level of reference over that of y - reference, in dB (inf when equal)."""
    reference = np.asarray(reference, np.float64)
    error = np.sum((np.asarray(y, np.float64) - reference) ** 2)
    return np.inf if error == 0.0 else 10.0 * np.log10(np.sum(reference ** 2) / error)


def load():
    """{name: stored output as float64}."""
    with np.load(DATA) as data:
        return {name: data[name] * float(data[name + " scale"]) for name in data.files if not name.endswith(" scale")}


def noisy_voices(rate, seeds):
    """The voice at `rate` plus noise at 1e-6 of its RMS, one float32 array per seed."""
    x = voice(rate)
    rms = np.sqrt(np.mean(x ** 2))
    return [(x + 1e-6 * rms * np.random.default_rng(seed).standard_normal(x.size)).astype(np.float32)
            for seed in range(seeds)]


def write(sdk, seeds=4):
    arrays = {}
    for name in CASES:
        noisy = noisy_voices(case(name)[2], seeds)
        y = run(sdk, name)
        scale = max(float(np.max(np.abs(y))), 1e-30) / 32767.0
        arrays[name] = np.round(y / scale).astype(np.int16)
        arrays[name + " scale"] = np.float64(scale)
        margin = min(snr_db(y, run(sdk, name, signal)) for signal in noisy)
        print(f"{name:32s} {y.size:5d} samples, quantised {snr_db(y, arrays[name] * scale):5.1f} dB, "
              f"noisy input {margin:5.1f} dB")
    os.makedirs(os.path.dirname(DATA), exist_ok=True)
    np.savez_compressed(DATA, **arrays)
    print(f"wrote {DATA} ({os.path.getsize(DATA)} bytes)")


if __name__ == "__main__":
    import sdk_python3_module

    write(sdk_python3_module)
