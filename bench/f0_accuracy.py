"""Accuracy and speed of import_estimation_f0 on synthetic voices (bench/voice_signals.py).

Accuracy, per sample rate (16 kHz, 44.1 kHz), clean and with noise at 20 dB SNR,
over an 8 s voice gliding 80 -> 400 -> 80 Hz with vibrato and three silent gaps.
Only frames whose whole window is voiced (or whole window silent) are scored:
  - gross pitch error rate: voiced frames whose estimate is 0 or more than 20 % off;
  - median |error| in cents over the voiced frames with a non-zero estimate;
  - voicing decision error: frames whose decision (voicing >= 0.5) differs from
    the truth, over voiced and silent frames.
Speed: import_estimation_f0 on 60 s at 44.1 kHz (best of several runs), as a
real-time factor, beside numpy.fft.rfft over the same frames as a reference.

    PYTHONPATH=build/py python3 bench/f0_accuracy.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sdk_python3_module as sdk  # noqa: E402
from timing import best_time  # noqa: E402
from voice_signals import voiced_signal  # noqa: E402

VOICING_THRESHOLD = 0.5


def score(rate, snr_db, seconds=8.0):
    sig = voiced_signal(rate, seconds=seconds, snr_db=snr_db)
    rows = sdk.import_estimation_f0(sig.samples, rate).reshape(-1, 3)
    times, f0, voicing = rows[:, 0], rows[:, 1], rows[:, 2]
    winlen = int(2 * (0.02 * rate))
    labels = sig.labels(times, 0.5 * winlen / rate)
    truth = sig.f0_at(times)

    voiced = labels == 1
    estimate = f0[voiced]
    reference = truth[voiced]
    gross = (estimate <= 0) | (np.abs(estimate / reference - 1.0) > 0.2)
    found = estimate > 0
    cents = np.abs(1200.0 * np.log2(estimate[found] / reference[found]))

    scored = labels >= 0
    decision = (voicing >= VOICING_THRESHOLD) & (f0 > 0)
    voicing_error = np.mean(decision[scored] != (labels[scored] == 1))
    return {
        "frames": int(voiced.sum()),
        "silent": int((labels == 0).sum()),
        "gpe": float(np.mean(gross)),
        "cents": float(np.median(cents)),
        "vde": float(voicing_error),
    }


def numpy_reference(signal, winlen, timestep, fft_size):
    """The FFT work alone, in NumPy: every frame windowed and transformed."""
    window = np.blackman(winlen).astype(np.float32)
    starts = np.arange(0, len(signal) - winlen + 1, timestep)
    for block in range(0, len(starts), 2048):
        chunk = starts[block:block + 2048]
        frames = signal[chunk[:, None] + np.arange(winlen)] * window
        np.abs(np.fft.rfft(frames, fft_size, axis=1))


def main():
    print("accuracy (8 s voice, 80-400-80 Hz glide, vibrato, 3 gaps)")
    print(f"{'rate':>8} {'noise':>8} {'voiced':>7} {'silent':>7} {'GPE %':>7} {'median cents':>13} {'VDE %':>7}")
    for rate in (16000.0, 44100.0):
        for snr_db in (None, 20.0):
            r = score(rate, snr_db)
            noise = "clean" if snr_db is None else f"{snr_db:.0f} dB"
            print(f"{rate:8.0f} {noise:>8} {r['frames']:7d} {r['silent']:7d} {100 * r['gpe']:7.2f} "
                  f"{r['cents']:13.2f} {100 * r['vde']:7.2f}")

    rate, seconds = 44100.0, 60.0
    signal = voiced_signal(rate, seconds=seconds, snr_db=20.0).samples
    sdk.import_estimation_f0(signal[:44100], rate)  # plans and tables outside the measurement
    elapsed = best_time(lambda: sdk.import_estimation_f0(signal, rate))
    reference = best_time(lambda: numpy_reference(signal, 1764, 220, 4096), repeats=2)
    print(f"\nspeed: 60 s at 44.1 kHz in {elapsed:.3f} s, {seconds / elapsed:.0f}x real time "
          f"(goal >= 200x); numpy rfft of the same frames: {reference:.3f} s "
          f"({reference / elapsed:.2f}x our time)")


if __name__ == "__main__":
    main()
