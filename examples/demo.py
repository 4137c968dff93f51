"""Rebuilds a short voice-like signal with import_ola and reports how close it came."""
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


if __name__ == "__main__":
    main()
