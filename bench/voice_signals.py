"""Synthetic voiced signals with a known F0 track, for accuracy and speed benchmarks.

A signal is a harmonic series with partial amplitudes 1/k whose F0 glides
geometrically from a low to a high frequency and back (a triangle in
log-frequency), with sinusoidal vibrato, silent gaps with short fades, and
optionally white Gaussian noise at a given SNR over the whole signal.

    from voice_signals import voiced_signal
    sig = voiced_signal(44100.0, seconds=8.0, snr_db=20.0)
    sig.samples          # float32 array
    sig.f0_at(times)     # true F0 in Hz at the given times (0 inside gaps)
    sig.labels(times, half_window)   # 1 voiced, 0 unvoiced, -1 mixed (skip)

The generator is deterministic for a given seed.
"""
from dataclasses import dataclass, field

import numpy as np


@dataclass
class VoicedSignal:
    rate: float
    samples: np.ndarray  # float32, the signal
    f0: np.ndarray  # float64 per sample: the F0 of the harmonic series (also inside gaps)
    envelope: np.ndarray  # float64 per sample in [0, 1]: 0 in gaps, 1 fully voiced
    gaps: list = field(default_factory=list)  # (start s, end s) of each silent gap

    def _index(self, times):
        return np.clip(np.round(np.asarray(times) * self.rate).astype(np.int64), 0, len(self.samples) - 1)

    def f0_at(self, times):
        """True F0 in Hz at the given times; 0 where the signal is not fully voiced."""
        i = self._index(times)
        return np.where(self.envelope[i] >= 1.0, self.f0[i], 0.0)

    def labels(self, times, half_window):
        """Per time: 1 when every sample within half_window seconds is fully
        voiced, 0 when every one is silent (envelope 0), -1 otherwise."""
        env = self.envelope
        cumulative_voiced = np.concatenate([[0], np.cumsum(env >= 1.0)])
        cumulative_silent = np.concatenate([[0], np.cumsum(env <= 0.0)])
        half = int(round(half_window * self.rate))
        centre = np.round(np.asarray(times) * self.rate).astype(np.int64)
        lo = np.clip(centre - half, 0, len(env))
        hi = np.clip(centre + half + 1, 0, len(env))
        width = np.maximum(hi - lo, 1)
        voiced = (cumulative_voiced[hi] - cumulative_voiced[lo]) == width
        silent = (cumulative_silent[hi] - cumulative_silent[lo]) == width
        # Windows that reach beyond the signal are skipped.
        inside = (centre - half >= 0) & (centre + half < len(env))
        return np.where(inside & voiced, 1, np.where(inside & silent, 0, -1))


def f0_glide(t, seconds, f0_low=80.0, f0_high=400.0, vibrato_hz=5.5, vibrato_cents=30.0):
    """F0 at times t: geometric glide low -> high -> low over the whole length, with vibrato."""
    position = 1.0 - np.abs(2.0 * t / seconds - 1.0)  # 0 -> 1 -> 0
    base = f0_low * (f0_high / f0_low) ** position
    return base * 2.0 ** (vibrato_cents / 1200.0 * np.sin(2.0 * np.pi * vibrato_hz * t))


def gap_envelope(n, rate, gaps, fade_seconds=0.01):
    """1 outside the gaps, 0 inside, with linear fades of fade_seconds inside each gap's edges."""
    t = np.arange(n) / rate
    envelope = np.ones(n)
    for start, end in gaps:
        middle, half = (start + end) / 2.0, (end - start) / 2.0
        # 1 at the gap's edges, falling to 0 fade_seconds inside them.
        edge = np.clip((np.abs(t - middle) - (half - fade_seconds)) / fade_seconds, 0.0, 1.0)
        inside = np.abs(t - middle) <= half
        envelope[inside] = np.minimum(envelope[inside], edge[inside])
    return envelope


def default_gaps(seconds):
    """Three gaps of 0.25 s, 0.4 s and 0.15 s spread over the signal."""
    return [(seconds * 0.22, seconds * 0.22 + 0.25), (seconds * 0.5, seconds * 0.5 + 0.4),
            (seconds * 0.8, seconds * 0.8 + 0.15)]


def voiced_signal(rate, seconds=8.0, f0_low=80.0, f0_high=400.0, vibrato_hz=5.5, vibrato_cents=30.0,
                  gaps=None, snr_db=None, top_hz=8000.0, level=0.3, seed=0):
    """The synthetic voice described in the module text.

    Partials k * F0 up to min(top_hz, 0.45 * rate) have amplitude level / k.
    snr_db: None for a clean signal; otherwise white noise whose power is the
    mean power of the voiced part divided by 10^(snr_db / 10), also in the gaps.
    """
    n = int(round(rate * seconds))
    t = np.arange(n) / rate
    f0 = f0_glide(t, seconds, f0_low, f0_high, vibrato_hz, vibrato_cents)
    phase = 2.0 * np.pi * np.cumsum(f0) / rate
    limit = min(top_hz, 0.45 * rate)
    tone = np.zeros(n)
    for k in range(1, int(limit // f0_low) + 1):
        active = k * f0 < limit
        if not active.any():
            break
        tone += np.where(active, np.sin(k * phase), 0.0) * (level / k)
    gaps = default_gaps(seconds) if gaps is None else gaps
    envelope = gap_envelope(n, rate, gaps)
    signal = tone * envelope
    if snr_db is not None:
        voiced_power = np.mean(signal[envelope >= 1.0] ** 2)
        noise = np.random.default_rng(seed).standard_normal(n) * np.sqrt(voiced_power / 10.0 ** (snr_db / 10.0))
        signal = signal + noise
    return VoicedSignal(rate, signal.astype(np.float32), f0, envelope, list(gaps))
