"""stft_compare written again with NumPy, for the tests and the benchmark.

It follows the same definition (float32 frames, float32 spectra and moduli,
float64 levels) with NumPy's own FFT and reductions, so it agrees with the
extension to within float rounding, not bit for bit.
"""
import numpy as np

LEVEL_FLOOR = 2.0 ** -52
SHORT_RESULT = [-np.inf, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0]


def geometry(rate):
    """(window, hop, fft_size) for a sample rate, from float32 products."""
    rate = np.float32(rate)
    truncated = int(np.float32(0.02) * rate)
    window = max(4, truncated)
    hop = max(1, int(np.float32(0.005) * rate))
    fft_size = int(2.0 ** int(np.ceil(np.log2(np.float32(truncated)))))
    return window, hop, fft_size


def comparison_window(size):
    """Hann window of size points, scaled in float32 so that it sums to 2."""
    angle = (np.arange(size) * 6.283185307179586 / (size - 1)).astype(np.float32)
    window = np.float32(0.5) - np.float32(0.5) * np.cos(angle)
    total = np.cumsum(window[1:], dtype=np.float32)[-1]
    return window * (np.float32(2.0) / total)


def frames(signal, length, window, starts):
    """One windowed frame per start, centred there; zero outside [0, length)."""
    size = window.size
    offset = (size - 1) // 2
    padded = np.zeros(starts[-1] + 2 * size, np.float32)
    padded[size : size + length] = signal[:length]
    views = np.lib.stride_tricks.sliding_window_view(padded, size)
    return views[starts - offset + size] * window


def stft_compare(x, y, rate):
    """The nine numbers of stft_compare (x and y are taken as float32)."""
    x = np.ascontiguousarray(x, np.float32).ravel()
    y = np.ascontiguousarray(y, np.float32).ravel()
    window_size, hop, fft_size = geometry(rate)
    length = min(x.size, y.size)
    if length < window_size:
        return list(SHORT_RESULT)
    window = comparison_window(window_size)
    starts = np.arange(0, length + hop, hop)  # t <= length + hop - 1
    spectrum_x = np.fft.rfft(frames(x, length, window, starts), n=fft_size, axis=1).astype(np.complex64)
    spectrum_y = np.fft.rfft(frames(y, length, window, starts), n=fft_size, axis=1).astype(np.complex64)
    complex_db = 20.0 * np.log10(np.abs(spectrum_x - spectrum_y).astype(np.float64) + LEVEL_FLOOR)
    modulus_x = np.abs(spectrum_x).astype(np.float64)
    modulus_y = np.abs(spectrum_y).astype(np.float64)
    magnitude_db = 20.0 * np.log10(np.abs(modulus_x - modulus_y) + LEVEL_FLOOR)

    rate32 = np.float32(rate)

    def peak(levels):
        frame, bin_ = divmod(int(np.argmax(levels)), levels.shape[1])
        time = np.float32(starts[frame]) / rate32
        frequency = np.float32(bin_) * rate32 / np.float32(fft_size)
        return [float(levels[frame, bin_]), float(time), float(frequency)]

    return (peak(complex_db) + [float(complex_db.mean())] + peak(magnitude_db) + [float(magnitude_db.mean())]
            + [x.size - y.size])
