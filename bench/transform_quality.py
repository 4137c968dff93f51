"""Quality and speed of import_transform beside open peers, measured in one run.

Material is made at run time: two espeak-ng voices (one low, one high; 20 s each,
resampled to 44.1 kHz) and two synthetic voices with a known F0 track (harmonic
glides between 80 and 400 Hz with vibrato, jitter and gaps). Every job runs on every
file through this library and through the peers (Rubber Band, SoundTouch, sox and a
Praat PSOLA script), and an independent judge, SPTK's RAPT, measures F0 on input and
output. Output frames are paired with input frames through the job's known time map.

Per job and tool: median |error| in cents against the requested pitch, share of paired
frames within 50 cents, share of input-voiced frames still voiced, cepstral envelope
distance (c1-c30 of a 1024-point frame, in dB, below the input's bandwidth, over frames
voiced in both), job-specific figures (identity SNR, length error, autotune distance to
the nearest semitone), CPU seconds per call (median of several runs), real-time factor
(audio seconds per CPU second) and how many times faster this library ran than the peer.

    apt-get install espeak-ng sptk rubberband-cli soundstretch sox praat
    PYTHONPATH=build/py python3 bench/transform_quality.py [--repeats 3] [--workers 3]
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from voice_signals import f0_glide, gap_envelope  # noqa: E402

RATE = 44100
SECONDS = 20.0
HOP_S = 0.01  # judge frame step
JUDGE_RANGE = (50.0, 650.0)
RAPT = "/usr/libexec/sptk/bin/pitch"
PRAAT_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "praat_psola.praat")
ENV_FRAME = 1024
ENV_ORDER = 30
GLIDE_SECONDS = 8.0  # period of the synthetic voices' F0 triangle
MAX_LAG_FRAMES = 20  # output delay search, +-200 ms
warnings.filterwarnings("ignore", category=wavfile.WavFileWarning)  # extra chunks of some writers

SENTENCES = (
    "Seven bright kites drifted over the harbour while the fishermen mended their nets. "
    "Would you rather walk along the river, or climb the hill before supper? "
    "Quiet voices carried across the valley as the evening light slowly faded. "
    "Numbers like forty two and nineteen ninety are easy to remember. "
    "She asked whether the parcel had arrived, and he said it came on Tuesday. "
)
VOICES = (("speech low (en+m3)", "en+m3"), ("speech high (en-us+f3)", "en-us+f3"))


def semitones(s):
    return 2.0 ** (s / 12.0)


# ----------------------------------------------------------------------------------------------
# Material

@dataclass
class Material:
    name: str
    x: np.ndarray  # float32, 44.1 kHz
    wav: str = ""
    truth: np.ndarray = None  # known F0 per judge frame (0 = unvoiced), synthetic voices only
    f0: np.ndarray = None  # judge F0 per frame
    bandwidth: float = 0.0
    median_f0: float = 0.0


def espeak_voice(voice, workdir):
    """SENTENCES spoken by one espeak-ng voice, repeated with short pauses to SECONDS, at RATE."""
    path = os.path.join(workdir, voice.replace("+", "_") + "_22k.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", path, SENTENCES], check=True)
    rate, speech = read_wav(path)
    pause = np.zeros(int(0.3 * rate), np.float32)
    pieces, total = [], 0
    while total < SECONDS * rate:
        pieces += [speech, pause]
        total += len(speech) + len(pause)
    x = np.concatenate(pieces)[: int(SECONDS * rate)]
    x = resample_poly(x.astype(np.float64), RATE, rate)
    return (0.5 * x / np.max(np.abs(x))).astype(np.float32)


def formant_gain(f, formants):
    gain = np.ones_like(f)
    for centre, width, level in formants:
        gain += level * np.exp(-(((f - centre) / width) ** 2))
    return gain / (1.0 + f / 400.0)  # falling source spectrum


def synthetic_voice(seed, formants, phase):
    """Harmonic voice whose F0 glides on a log scale between 80 and 400 Hz (8 s triangle,
    started `phase` of the way in), with 5.5 Hz vibrato of +-40 cents, 0.5 % jitter and
    unvoiced gaps of 150-350 ms holding faint noise, under a formant envelope. Returns the
    signal and its F0 per sample (0 where not fully voiced)."""
    rng = np.random.default_rng(seed)
    n = int(SECONDS * RATE)
    t = np.arange(n) / RATE
    f0 = f0_glide((t + phase * GLIDE_SECONDS) % GLIDE_SECONDS, GLIDE_SECONDS, vibrato_cents=40.0)
    knots = rng.standard_normal(int(SECONDS * 200) + 2) * 0.005  # jitter, 5 ms knots
    f0 *= np.exp(np.interp(t, np.arange(len(knots)) / 200.0, knots))

    gaps, start = [], rng.uniform(0.8, 1.6)
    while start < SECONDS:
        length = rng.uniform(0.15, 0.35)
        gaps.append((start, start + length))
        start += length + rng.uniform(1.0, 2.0)
    gate = gap_envelope(n, RATE, gaps)

    phase_acc = 2 * np.pi * np.cumsum(f0) / RATE
    top = 10000.0
    x = np.zeros(n)
    for k in range(1, int(top / 80.0) + 1):
        fk = k * f0
        amplitude = formant_gain(fk, formants) * np.clip((top - fk) / 500.0, 0.0, 1.0)
        if amplitude.any():
            x += amplitude * np.sin(k * phase_acc + rng.uniform(0, 2 * np.pi))
    x = x * gate + 0.001 * rng.standard_normal(n)
    x = 0.5 * x / np.max(np.abs(x))
    return x.astype(np.float32), f0 * (gate >= 1.0)


def make_material(workdir):
    files = [Material(name, espeak_voice(voice, workdir)) for name, voice in VOICES]
    synthetic = (
        ("synthetic glide A", 11, ((700, 250, 3.0), (1200, 300, 2.0), (2600, 400, 1.0)), 0.0),
        ("synthetic glide B", 12, ((400, 200, 3.0), (2000, 300, 2.5), (2900, 400, 1.0)), 0.5),
    )
    for name, seed, formants, phase in synthetic:
        x, f0 = synthetic_voice(seed, formants, phase)
        frames = np.arange(int(len(x) / RATE / HOP_S) + 1)
        truth = f0[np.minimum((frames * HOP_S * RATE).astype(int), len(x) - 1)]
        files.append(Material(name, x, truth=truth))
    for i, m in enumerate(files):
        # 16-bit samples for every tool: SoundTouch reads no float WAV files
        pcm = np.round(m.x * 32767.0).astype(np.int16)
        m.x = (pcm / 32768.0).astype(np.float32)
        m.wav = os.path.join(workdir, f"input{i}.wav")
        wavfile.write(m.wav, RATE, pcm)
        m.f0 = rapt(m.x)
        m.bandwidth = bandwidth(m.x)
        m.median_f0 = float(np.median(m.f0[m.f0 > 0]))
    return files


# ----------------------------------------------------------------------------------------------
# Judge

def read_wav(path):
    rate, data = wavfile.read(path)
    if data.dtype.kind in "iu":
        data = data / float(np.iinfo(data.dtype).max + 1)
    if data.ndim > 1:
        data = data[:, 0]
    return rate, data.astype(np.float32)


def rapt(x):
    """F0 per HOP_S frame (frame i centred at i * HOP_S), 0 when unvoiced, by SPTK's RAPT."""
    scaled = (np.asarray(x, np.float32) * 32768.0).astype(np.float32)
    out = subprocess.run(
        [RAPT, "-a", "0", "-s", str(RATE / 1000.0), "-p", str(int(HOP_S * RATE)),
         "-L", str(JUDGE_RANGE[0]), "-H", str(JUDGE_RANGE[1]), "-o", "1"],
        input=scaled.tobytes(), capture_output=True, check=True).stdout
    return np.frombuffer(out, np.float32).astype(np.float64)


def bandwidth(x):
    """Highest frequency where the long-term spectrum stays within 60 dB of its peak."""
    frames = frame_matrix(x, np.arange(ENV_FRAME // 2, len(x) - ENV_FRAME, ENV_FRAME // 2))
    power = np.mean(np.abs(np.fft.rfft(frames * np.hanning(ENV_FRAME), axis=1)) ** 2, axis=0)
    level = 10 * np.log10(power + 1e-30)
    above = np.nonzero(level >= level.max() - 60.0)[0]
    return min(above[-1] * RATE / ENV_FRAME, 0.95 * RATE / 2)


def frame_matrix(x, centres):
    index = np.asarray(centres, int)[:, None] + np.arange(ENV_FRAME)[None, :] - ENV_FRAME // 2
    padded = np.concatenate([np.zeros(ENV_FRAME), x, np.zeros(ENV_FRAME)])
    return padded[index + ENV_FRAME]


def cepstra(x, times, band_hz):
    """c1..c30 of the natural-log magnitude spectrum of 1024-point Hann frames centred at
    `times`, taken as a cosine series over the bins below band_hz (the real cepstrum when
    the band is the whole spectrum)."""
    bins = max(int(band_hz * ENV_FRAME / RATE), ENV_ORDER + 2)
    frames = frame_matrix(x, np.round(np.asarray(times) * RATE))
    magnitude = np.abs(np.fft.rfft(frames * np.hanning(ENV_FRAME), axis=1))[:, :bins]
    log_magnitude = np.log(magnitude + 1e-7)
    k = np.arange(1, ENV_ORDER + 1)[:, None]
    basis = np.cos(np.pi * k * (np.arange(bins)[None, :] + 0.5) / bins) / bins
    return log_magnitude @ basis.T


def energy_db(x, count):
    frames = frame_matrix(x, np.arange(count) * HOP_S * RATE)
    return 10 * np.log10(np.mean(frames ** 2, axis=1) + 1e-12)


def output_lag(x, y, in_per_out):
    """Delay in judge frames of y against x mapped through the time map, from the
    correlation of the two energy contours (pitch changes leave those alike)."""
    count = int(len(y) / RATE / HOP_S)
    e_in = np.interp(np.arange(count) * in_per_out, np.arange(int(len(x) / RATE / HOP_S)),
                     energy_db(x, int(len(x) / RATE / HOP_S)))
    e_out = energy_db(y, count)
    best, best_lag = -np.inf, 0
    for lag in range(-MAX_LAG_FRAMES, MAX_LAG_FRAMES + 1):
        a = e_out[max(lag, 0): count + min(lag, 0)]
        b = e_in[max(-lag, 0): count - max(lag, 0)]
        score = float(np.corrcoef(a, b)[0, 1])
        if score > best:
            best, best_lag = score, lag
    return best_lag


def snr_db(x, y):
    """SNR of y against x after the best whole-sample alignment within +-2048 samples."""
    n = min(len(x), len(y))
    edge = int(0.05 * RATE)
    a, b = x[:n].astype(np.float64), y[:n].astype(np.float64)
    size = 1 << int(math.ceil(math.log2(2 * n)))
    corr = np.fft.irfft(np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size)), size)
    lags = np.r_[np.arange(0, 2049), np.arange(-2048, 0)]
    lag = int(lags[np.argmax(corr[lags])])
    shifted = np.roll(b, -lag)
    a, shifted = a[edge + 2048: n - edge - 2048], shifted[edge + 2048: n - edge - 2048]
    return 10 * np.log10(np.sum(a ** 2) / max(np.sum((shifted - a) ** 2), 1e-30)), lag


def semitone_distance(f0):
    """Cents from each F0 to its nearest equal-tempered semitone (A4 = 440 Hz)."""
    steps = 12 * np.log2(f0 / 440.0)
    return 100 * np.abs(steps - np.round(steps))


@dataclass
class Judged:
    errors: list = field(default_factory=list)  # cents, frames voiced in both
    kept: list = field(default_factory=list)  # per input-voiced frame: output voiced
    env: list = field(default_factory=list)  # dB per frame voiced in both
    snr_signal: float = 0.0
    snr_noise: float = 0.0
    length_errors: list = field(default_factory=list)
    before: list = field(default_factory=list)
    after: list = field(default_factory=list)
    lags: list = field(default_factory=list)
    cpu: list = field(default_factory=list)  # CPU seconds per call, one list per file
    audio_seconds: float = 0.0


def judge(job, m, y, into):
    """Adds the figures of output y of `job` on material m to `into`."""
    in_per_out = 1.0 / job.length_factor
    f_out = rapt(y)
    lag = output_lag(m.x, y, in_per_out)
    into.lags.append(lag * HOP_S * 1000.0)
    frames = np.arange(len(f_out))
    t_out = (frames - lag) * HOP_S  # output time each output frame stands for
    t_in = t_out * in_per_out
    i_in = np.round(t_in / HOP_S).astype(int)
    valid = (t_out >= 0) & (i_in >= 0) & (i_in < len(m.f0))
    frames, t_out, t_in, i_in = frames[valid], t_out[valid], t_in[valid], i_in[valid]
    f_in = m.f0[i_in]
    requested = job.requested(m, t_out, f_in)
    voiced_in = f_in > 0
    both = voiced_in & (f_out[frames] > 0)
    into.kept += list(f_out[frames][voiced_in] > 0)
    into.errors += list(1200 * np.log2(f_out[frames][both] / requested[both]))
    band = m.bandwidth
    if both.any():
        c_in = cepstra(m.x, t_in[both], band)
        c_out = cepstra(y, frames[both] * HOP_S, band)
        into.env += list(10 / math.log(10) * np.sqrt(2 * np.sum((c_in - c_out) ** 2, axis=1)))
    if job.name == "identity":
        snr, _ = snr_db(m.x, y)
        power = float(np.sum(m.x.astype(np.float64) ** 2))
        into.snr_signal += power
        into.snr_noise += power / 10 ** (snr / 10)
    if job.exact_length is not None:
        into.length_errors.append(len(y) - job.exact_length(len(m.x)))
    if job.name == "autotune":
        into.before += list(semitone_distance(f_in[voiced_in]))
        into.after += list(semitone_distance(f_out[f_out > 0]))


# ----------------------------------------------------------------------------------------------
# Jobs

def psfs_curve(t):
    return semitones(2.0 * np.sin(2 * np.pi * np.asarray(t) / 4.0))


def target_curve(m, t):
    return m.median_f0 * semitones(3.0 * np.sin(2 * np.pi * np.asarray(t) / 5.0))


def nearest_semitone(f0):
    return 440.0 * semitones(np.round(12 * np.log2(np.maximum(f0, 1e-9) / 440.0)))


@dataclass
class Job:
    name: str
    label: str
    ours: object  # m -> (series dict, options dict)
    requested: object  # (m, t_out, f_in) -> requested F0 per frame
    peers: dict  # tool -> m -> argument spec (see PEER_COMMANDS)
    length_factor: float = 1.0
    exact_length: object = None  # n -> expected output length, for the stretch jobs
    peer_key: str = ""  # jobs with the same key share the peers' runs


def curve_series(times, values, name):
    return {name + "_ts": np.asarray(times, np.float32), name + "_vs": np.asarray(values, np.float32)}


def curve_times(m):
    return np.arange(0.0, len(m.x) / RATE + 0.05, 0.05)


def freqmap(m, workdir, curve):
    """A Rubber Band frequency-map file of `curve` (factor per input time) every 10 ms."""
    t = np.arange(0.0, len(m.x) / RATE, HOP_S)
    path = os.path.join(workdir, f"freqmap_{abs(hash((m.name, curve.__name__)))}.txt")
    with open(path, "w") as f:
        for ti, v in zip(t, curve(t)):
            f.write(f"{int(round(ti * RATE))} {v:.6f}\n")
    return path


def pitch_job(st):
    factor = semitones(st)
    name = f"{st:+d} st"
    return Job(
        name, f'{name} "esp"', lambda m: ({}, {"psf": factor, "esp": True}),
        lambda m, t, f: f * factor,
        {"rubberband -F": ["-F", "-p", str(st)], "rubberband -3 -F": ["-3", "-F", "-p", str(st)],
         "soundstretch": ("soundstretch", [f"-pitch={st}"]), "sox": ("sox", ["pitch", str(100 * st)]),
         "praat PSOLA": ("praat", f"self * {factor:.8f}", 1.0)},
        peer_key=name)


def stretch_job(name, label, factor, ours):
    return Job(
        name, label, ours, lambda m, t, f: f,
        {"rubberband -F": ["-F", "-t", str(factor)], "rubberband -3 -F": ["-3", "-F", "-t", str(factor)],
         "soundstretch": ("soundstretch", [f"-tempo={100 * (1 / factor - 1):+.4f}"]),
         "sox": ("sox", ["tempo", "-s", f"{1 / factor:.6f}"]),
         "praat PSOLA": ("praat", "self", factor)},
        length_factor=factor, exact_length=lambda n: int(math.ceil(n * factor - 1e-9)),
        peer_key=f"time {factor}")


def make_jobs(workdir):
    autotune = {"psf_autotune_enable": True, "psf_autotune_snapping_scale": "chromatic",
                "psf_autotune_amount_coef": 1, "psf_autotune_retune_delay": 0}
    return [
        Job("identity", "identity (defaults)", lambda m: ({}, {}), lambda m, t, f: f,
            {"rubberband -F": ["-F", "-p", "0"], "rubberband -3 -F": ["-3", "-F", "-p", "0"],
             "soundstretch": ("soundstretch", ["-pitch=0"]), "sox": ("sox", ["pitch", "0"]),
             "praat PSOLA": ("praat", "self", 1.0)}, exact_length=lambda n: n, peer_key="identity"),
        pitch_job(3),
        pitch_job(-5),
        Job("set_f0s", '"set_f0s" target curve',
            lambda m: (curve_series(curve_times(m), target_curve(m, curve_times(m)), "set_f0s"), {}),
            lambda m, t, f: target_curve(m, t),
            {"praat PSOLA": lambda m: ("praat", f"{m.median_f0:.4f} * 2^(3 * sin(2 * pi * x / 5) / 12)", 1.0)},
            peer_key="set_f0s"),
        Job("psfs", '"psfs" +-2 st curve',
            lambda m: (curve_series(curve_times(m), psfs_curve(curve_times(m)), "psfs"), {}),
            lambda m, t, f: f * psfs_curve(t),
            {"rubberband -F": lambda m: ["-F", "--freqmap", freqmap(m, workdir, psfs_curve)],
             "rubberband -3 -F": lambda m: ["-3", "-F", "--freqmap", freqmap(m, workdir, psfs_curve)],
             "praat PSOLA": ("praat", "self * 2^(2 * sin(2 * pi * x / 4) / 12)", 1.0)},
            peer_key="psfs"),
        Job("autotune", "autotune chromatic", lambda m: ({}, autotune),
            lambda m, t, f: nearest_semitone(f),
            {"praat PSOLA": ("praat", "440 * 2^(round(12 * log2(self / 440)) / 12)", 1.0)},
            peer_key="autotune"),
        stretch_job("tsfs 1.25", '"tsfs" x1.25', 1.25, lambda m: (curve_series([0.0], [0.25], "tsfs"), {})),
        stretch_job("tsfs 0.8", '"tsfs" x0.8', 0.8, lambda m: (curve_series([0.0], [-0.25], "tsfs"), {})),
        stretch_job("pbf 1.25", '"pbf" 1.25', 0.8, lambda m: ({}, {"pbf": 1.25})),
        stretch_job("pbf 0.8", '"pbf" 0.8', 1.25, lambda m: ({}, {"pbf": 0.8})),
    ]


# ----------------------------------------------------------------------------------------------
# Running

def peer_command(spec, src, dst):
    if isinstance(spec, list):
        return ["rubberband", "-q", *spec, src, dst]
    if spec[0] == "soundstretch":
        return ["soundstretch", src, dst, *spec[1], "-speech"]
    if spec[0] == "sox":
        return ["sox", src, dst, *spec[1]]
    return ["praat", "--run", PRAAT_SCRIPT, src, dst, spec[1], repr(float(spec[2]))]


def run_child(command):
    """Runs a command; returns the CPU seconds (user + system) of that child alone."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    error = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {error.strip()[-400:]}")
    return usage.ru_utime + usage.ru_stime


def run_peer(spec, m, out, repeats):
    cpu = [run_child(peer_command(spec, m.wav, out)) for _ in range(repeats)]
    return cpu, read_wav(out)[1]


def run_ours(sdk, job, m, repeats):
    series, options = job.ours(m)
    sdk.import_transform(m.x[: RATE // 10], float(RATE), series, **options)  # warm the plan cache
    cpu = []
    for _ in range(repeats):
        start = time.thread_time()  # the engine runs on the calling thread
        y, _ = sdk.import_transform(m.x, float(RATE), series, **options)
        cpu.append(time.thread_time() - start)
    return cpu, np.asarray(y, np.float32)


def load_module():
    try:
        import sdk_python3_module as sdk
    except ImportError as error:
        print(f"# sdk_python3_module not importable ({error}); measuring the peers only", file=sys.stderr)
        return None
    if not hasattr(sdk, "import_transform"):
        print("# sdk_python3_module has no import_transform yet; measuring the peers only", file=sys.stderr)
        return None
    return sdk


def record(results, job, tool, i, m, y, cpu):
    """Judges one output; keeps the figures per file, (job, tool, i), and pooled, (job, tool)."""
    one = Judged(cpu=[statistics.median(cpu)], audio_seconds=len(m.x) / RATE)
    judge(job, m, y, one)
    results[(job.name, tool, i)] = one
    pooled = results.setdefault((job.name, tool), Judged())
    for name, value in vars(one).items():
        if isinstance(value, list):
            getattr(pooled, name).extend(value)
        elif name.startswith("snr"):
            setattr(pooled, name, getattr(pooled, name) + value)
    pooled.audio_seconds = one.audio_seconds


def measure(files, jobs, sdk, workdir, repeats, workers, only_peers):
    """results[(job name, tool)] = Judged. Peers run in a pool (CPU time is taken per child);
    this library runs first, alone, on the main thread."""
    results = {}
    ours = "this library"
    if sdk is not None:
        for job in jobs:
            for i, m in enumerate(files):
                cpu, y = run_ours(sdk, job, m, repeats)
                record(results, job, ours, i, m, y, cpu)
            print(f"# {job.label}: this library done", file=sys.stderr)

    tasks = {}
    for job in jobs:
        for tool, spec in job.peers.items():
            if only_peers and tool not in only_peers:
                continue
            for i, m in enumerate(files):
                key = (job.peer_key, tool, i)
                if key not in tasks:
                    concrete = spec(m) if callable(spec) else spec
                    out = os.path.join(workdir, f"out_{len(tasks)}.wav")
                    tasks[key] = (concrete, m, out)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {key: pool.submit(run_peer, spec, m, out, repeats) for key, (spec, m, out) in tasks.items()}
        done = {key: future.result() for key, future in futures.items()}
    print(f"# {len(done)} peer runs done", file=sys.stderr)
    for job in jobs:
        for tool in job.peers:
            for i, m in enumerate(files):
                if (job.peer_key, tool, i) not in done:
                    continue
                cpu, y = done[(job.peer_key, tool, i)]
                record(results, job, tool, i, m, y, cpu)
    return results


# ----------------------------------------------------------------------------------------------
# Report

def cpu_per_call(entry):
    return statistics.mean(entry.cpu)  # each value: median of the repeats on one file


def row(job, tool, entry, ours_cpu):
    errors = np.abs(np.asarray(entry.errors))
    cells = [job.label, tool]
    cells.append(f"{np.median(errors):.1f}" if len(errors) else "-")
    cells.append(f"{100 * np.mean(errors <= 50):.1f}" if len(errors) else "-")
    cells.append(f"{100 * np.mean(entry.kept):.1f}" if entry.kept else "-")
    cells.append(f"{np.mean(entry.env):.2f}" if entry.env else "-")
    extra = []
    if entry.snr_noise:
        snr = 10 * np.log10(entry.snr_signal / entry.snr_noise)
        extra.append(f"SNR {snr:.1f} dB" if snr < 150 else "SNR > 150 dB (bit-exact)")
    if entry.length_errors and job.name != "identity":
        extra.append("length " + ("exact" if not any(entry.length_errors)
                                  else "/".join(f"{e:+d}" for e in entry.length_errors)))
    if entry.before:
        extra.append(f"semitone dist {np.median(entry.before):.1f} -> {np.median(entry.after):.1f} c")
    cells.append("; ".join(extra) or "")
    cells.append(f"{statistics.median(entry.lags):+.0f}")
    cpu = cpu_per_call(entry)
    cells.append(f"{cpu:.3f}")
    cells.append(f"{entry.audio_seconds / cpu:.0f}")
    cells.append("" if ours_cpu is None or tool == "this library" else f"{cpu / ours_cpu:.1f}")
    return cells


HEADER = ["job", "tool", "median \\|err\\| (cents)", "within 50 c (%)", "voiced kept (%)",
          "envelope dist (dB)", "other", "lag (ms)", "CPU s / call", "x real time", "ours faster by"]


def per_file(files, jobs, results):
    """Median |error| in cents / share within 50 cents, per job, tool and material."""
    print("| job | tool | " + " | ".join(m.name for m in files) + " |")
    print("|" + "---|" * (len(files) + 2))
    for job in jobs:
        for tool in ["this library"] + list(job.peers):
            cells = []
            for i in range(len(files)):
                entry = results.get((job.name, tool, i))
                if entry is None:
                    break
                e = np.abs(np.asarray(entry.errors))
                cells.append(f"{np.median(e):.1f} / {100 * np.mean(e <= 50):.0f} %" if len(e) else "-")
            if cells:
                print(f"| {job.label} | {tool} | " + " | ".join(cells) + " |")


def report(files, jobs, results):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for job in jobs:
        ours = results.get((job.name, "this library"))
        ours_cpu = cpu_per_call(ours) if ours else None
        tools = ["this library"] + list(job.peers)
        for tool in tools:
            if (job.name, tool) in results:
                lines.append("| " + " | ".join(row(job, tool, results[(job.name, tool)], ours_cpu)) + " |")
    print("\n".join(lines))
    print()
    per_file(files, jobs, results)
    print()
    print("| material | judge median F0 (Hz) | bandwidth (kHz) | judge vs known F0: median \\|err\\| (cents), voiced agreement (%) |")
    print("|---|---|---|---|")
    for m in files:
        check = "-"
        if m.truth is not None:
            n = min(len(m.truth), len(m.f0))
            both = (m.truth[:n] > 0) & (m.f0[:n] > 0)
            err = np.median(np.abs(1200 * np.log2(m.f0[:n][both] / m.truth[:n][both])))
            agree = 100 * np.mean((m.truth[:n] > 0) == (m.f0[:n] > 0))
            check = f"{err:.1f}, {agree:.1f}"
        print(f"| {m.name} | {m.median_f0:.0f} | {m.bandwidth / 1000:.1f} | {check} |")


def goals(results):
    """The targets of this library, checked on the pooled figures."""
    def get(job, tool="this library"):
        return results.get((job, tool))

    checks = []
    identity = get("identity")
    if identity is None:
        return
    checks.append(("identity SNR >= 60 dB", 10 * np.log10(identity.snr_signal / identity.snr_noise) >= 60))
    for job, cents, share in (("+3 st", 6, 95), ("-5 st", 10, 85)):
        e = np.abs(get(job).errors)
        checks.append((f"{job}: median <= {cents} c and >= {share} % within 50 c",
                       np.median(e) <= cents and 100 * np.mean(e <= 50) >= share))
    for job in ("tsfs 1.25", "tsfs 0.8", "pbf 1.25", "pbf 0.8"):
        e = get(job)
        checks.append((f"{job}: exact length, median <= 8 c",
                       not any(e.length_errors) and np.median(np.abs(e.errors)) <= 8))
    for job in ("+3 st", "-5 st"):
        rb = get(job, "rubberband -F")
        if rb is not None:
            checks.append((f"{job}: envelope distance <= Rubber Band -F's",
                           np.mean(get(job).env) <= np.mean(rb.env)))
    ps = get("+3 st")
    checks.append(("+3 st: >= 100 x real time", ps.audio_seconds / cpu_per_call(ps) >= 100))
    checks.append(("defaults: >= 150 x real time", identity.audio_seconds / cpu_per_call(identity) >= 150))
    rb = get("+3 st", "rubberband -F")
    if rb is not None:
        checks.append(("+3 st: >= 3 x Rubber Band -F's speed", cpu_per_call(rb) / cpu_per_call(ps) >= 3))
    print()
    for text, ok in checks:
        print(f"- [{'x' if ok else ' '}] {text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3, help="timed runs per call (median taken)")
    parser.add_argument("--workers", type=int, default=3, help="peer processes at once")
    parser.add_argument("--jobs", nargs="*", help="job names to run (default: all)")
    parser.add_argument("--peers", nargs="*", help="peer tools to run (default: all)")
    parser.add_argument("--keep", help="folder to keep the material and outputs in")
    args = parser.parse_args()

    for tool in ("espeak-ng", "rubberband", "soundstretch", "sox", "praat"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: apt-get install espeak-ng sptk rubberband-cli soundstretch sox praat")
    workdir = args.keep or tempfile.mkdtemp(prefix="transform_quality_")
    os.makedirs(workdir, exist_ok=True)
    try:
        files = make_material(workdir)
        jobs = [j for j in make_jobs(workdir) if not args.jobs or j.name in args.jobs]
        sdk = load_module()
        results = measure(files, jobs, sdk, workdir, args.repeats, args.workers, args.peers)
        print(f"\n{len(files)} files of {SECONDS:.0f} s at {RATE} Hz; CPU time per call is the median of "
              f"{args.repeats} runs, averaged over the files; x real time = audio seconds per CPU second.\n")
        report(files, jobs, results)
        goals(results)
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
