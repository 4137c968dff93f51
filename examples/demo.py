"""A tour on a short voice-like signal: rebuild it with import_ola, shift it up three
semitones with its formants kept, and check the shift with the F0 estimator."""
import json

import numpy as np

import sdk_python3_module as sdk


def voice_like(rate, seconds):
    """Ten harmonics of an F0 that glides from 110 Hz to 180 Hz and back, with a
    falling spectral tilt, a syllable-like amplitude envelope and a little breath noise."""
    t = np.arange(int(rate * seconds)) / rate
    f0 = 145.0 + 35.0 * np.sin(2.0 * np.pi * 0.5 * t - np.pi / 2.0)
    phase = 2.0 * np.pi * np.cumsum(f0) / rate
    voiced = sum(np.sin(k * phase) / k**1.2 for k in range(1, 11))
    envelope = 0.5 - 0.5 * np.cos(2.0 * np.pi * 2.0 * t)
    breath = 0.01 * np.random.default_rng(0).standard_normal(t.size)
    return (0.3 * envelope * voiced + breath).astype(np.float32)


def median_shift_cents(before, after, rate):
    """Median pitch change in cents over the frames voiced in both signals
    (import_estimation_f0 gives time, F0 and voicing per frame)."""
    a = sdk.import_estimation_f0(before, rate).reshape(-1, 3)
    b = sdk.import_estimation_f0(after, rate).reshape(-1, 3)
    n = min(len(a), len(b))
    a, b = a[:n], b[:n]
    both = (a[:, 2] > 0.5) & (b[:, 2] > 0.5)
    return float(np.median(1200.0 * np.log2(b[both, 1] / a[both, 1])))


def main():
    rate = 44100.0
    signal = voice_like(rate, 2.0)
    rebuilt = sdk.import_ola(signal, rate)
    error = np.abs(rebuilt.astype(np.float64) - signal)
    power = np.mean(signal.astype(np.float64) ** 2)
    snr = 10.0 * np.log10(power / max(np.mean(error**2), 1e-300))
    print(f"sdk_python3_module {sdk.import_version}")
    print(f"input {signal.size} samples at {rate:g} Hz, output {rebuilt.size} samples")
    print(f"reconstruction: max |error| {error.max():.3g}, SNR {snr:.1f} dB")
    print("info:", sdk.import_info_str)
    json.loads(sdk.import_info_str)  # the info text is JSON

    factor = 2.0 ** (3.0 / 12.0)
    shifted, statistics = sdk.import_transform(signal, rate, {}, psf=factor, esp=True)
    print(f"pitch shift x{factor:.4f} with formants kept: output {shifted.size} samples, "
          f"measured {median_shift_cents(signal, shifted, rate):+.1f} cents (asked +300.0)")
    print("statistics:", statistics)


if __name__ == "__main__":
    main()
