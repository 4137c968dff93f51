"""An independent model of the stretch curve's time map, in double precision,
and a probe of which input stands behind each hop of an output."""
import math

import numpy as np


def reciprocal(amount):
    """Input seconds per output second of a signed amount, in single precision."""
    one = np.float32(1)
    amount = np.float32(amount)
    factor = one + amount if amount > 0 else (one / (one - amount) if amount < 0 else one)
    return float(one / np.float32(factor))


def reciprocal_at(times, amounts, t):
    """The curve's reciprocal at input second t: linear between breakpoints, the
    end values outside them."""
    times = [float(np.float32(u)) for u in times]
    if t <= times[0]:
        return reciprocal(amounts[0])
    if t >= times[-1]:
        return reciprocal(amounts[-1])
    i = int(np.searchsorted(times, t, side="right"))
    r0, r1 = reciprocal(amounts[i - 1]), reciprocal(amounts[i])
    return r0 + (r1 - r0) * (t - times[i - 1]) / (times[i] - times[i - 1])


def stretch_seconds(times, amounts, x):
    """Output seconds that a stretch curve maps input second x >= 0 to; output
    time 0 is input time 0."""
    total = 0.0
    edges = [0.0] + [float(np.float32(t)) for t in times if 0.0 < np.float32(t) < x] + [x]
    for lo, hi in zip(edges, edges[1:]):
        r0, r1 = reciprocal_at(times, amounts, lo), reciprocal_at(times, amounts, hi)
        if r1 < 0.5 * r0:
            total += (hi - lo) * math.log(r1 / r0) / (r1 - r0)
        else:
            z = (r1 - r0) / r0
            total += (hi - lo) / r0 * (1.0 if z == 0 else math.log1p(z) / z)
    return total


def input_seconds(times, amounts, tau):
    """The input second that the time map puts at output second tau (bisection)."""
    lo, hi = 0.0, 1.0
    while stretch_seconds(times, amounts, hi) < tau:
        hi *= 2.0
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        if stretch_seconds(times, amounts, mid) < tau:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def hop_sources(x, y, hop, clarity=0.5):
    """For each hop j >= 1 of y, the input sample whose neighbourhood the hop
    centred on output sample j * hop matches best (cross-correlation), or NaN
    where no stretch of the input matches it clearly: a silent or incomplete
    hop, or one that blends frames from far apart (normalised correlation
    below `clarity`)."""
    size = 1 << int(math.ceil(math.log2(2 * len(x) + 2 * hop)))
    x = x.astype(np.float64)
    spectrum = np.fft.rfft(x, size)
    energy = np.concatenate([[0.0], np.cumsum(x * x)])
    sources = [math.nan]
    for j in range(1, len(y) // hop):
        segment = y[j * hop - hop // 2: j * hop - hop // 2 + hop].astype(np.float64)
        if len(segment) < hop or not np.any(segment):
            sources.append(math.nan)
            continue
        match = np.fft.irfft(spectrum * np.conj(np.fft.rfft(segment, size)), size)[: len(x) - hop]
        norms = np.sqrt((energy[hop: len(x)] - energy[: len(x) - hop]) * np.dot(segment, segment)) + 1e-30
        best = int(np.argmax(match / norms))
        sources.append(best + hop // 2 if match[best] / norms[best] >= clarity else math.nan)
    return np.array(sources)
