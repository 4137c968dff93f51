"""An independent model of the stretch curve's time map, in double precision,
and a probe of which input stands behind each hop of an output."""
import bisect
import functools
import math

import numpy as np


@functools.lru_cache(maxsize=None)
def reciprocal(amount):
    """Input seconds per output second of a signed amount, in single precision."""
    one = np.float32(1)
    amount = np.float32(amount)
    factor = one + amount if amount > 0 else (one / (one - amount) if amount < 0 else one)
    return float(one / np.float32(factor))


def _curve(times, amounts):
    """The breakpoint times as the module holds them (single precision), and the
    reciprocals of the amounts."""
    return [float(np.float32(t)) for t in times], [reciprocal(float(a)) for a in amounts]


def _reciprocal_at(curve, t):
    """The curve's reciprocal at input second t: linear between breakpoints, the
    end values outside them."""
    times, reciprocals = curve
    if t <= times[0]:
        return reciprocals[0]
    if t >= times[-1]:
        return reciprocals[-1]
    i = bisect.bisect_right(times, t)
    r0, r1 = reciprocals[i - 1], reciprocals[i]
    return r0 + (r1 - r0) * (t - times[i - 1]) / (times[i] - times[i - 1])


def _stretch_seconds(curve, x):
    total = 0.0
    edges = [0.0] + [t for t in curve[0] if 0.0 < t < x] + [x]
    for lo, hi in zip(edges, edges[1:]):
        r0, r1 = _reciprocal_at(curve, lo), _reciprocal_at(curve, hi)
        if r1 < 0.5 * r0:
            total += (hi - lo) * math.log(r1 / r0) / (r1 - r0)
        else:
            z = (r1 - r0) / r0
            total += (hi - lo) / r0 * (1.0 if z == 0 else math.log1p(z) / z)
    return total


def stretch_seconds(times, amounts, x):
    """Output seconds that a stretch curve maps input second x >= 0 to; output
    time 0 is input time 0."""
    return _stretch_seconds(_curve(times, amounts), x)


def input_seconds(times, amounts, tau):
    """The input second that the time map puts at output second tau (bisection)."""
    curve = _curve(times, amounts)
    lo, hi = 0.0, 1.0
    while _stretch_seconds(curve, hi) < tau:
        hi *= 2.0
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        if _stretch_seconds(curve, mid) < tau:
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
    x = x.astype(np.float64)
    # Every stretch of hop input samples against a block of output hops at
    # once: one matrix product instead of a long transform per hop.
    windows = np.lib.stride_tricks.sliding_window_view(x, hop)[: len(x) - hop]
    energy = np.concatenate([[0.0], np.cumsum(x * x)])
    window_energy = energy[hop: len(x)] - energy[: len(x) - hop]
    sources = np.full(max(len(y) // hop, 1), math.nan)
    hops = []
    for j in range(1, len(y) // hop):
        segment = y[j * hop - hop // 2: j * hop - hop // 2 + hop].astype(np.float64)
        if len(segment) == hop and np.any(segment):
            hops.append((j, segment))
    block = max(1, (1 << 22) // max(len(windows), 1))
    for first in range(0, len(hops), block):
        chosen = hops[first: first + block]
        segments = np.array([segment for _, segment in chosen])
        matches = windows @ segments.T
        for (j, segment), match in zip(chosen, matches.T):
            norms = np.sqrt(window_energy * np.dot(segment, segment)) + 1e-30
            best = int(np.argmax(match / norms))
            if match[best] / norms[best] >= clarity:
                sources[j] = best + hop // 2
    return sources
