// Round-trips a signal through the overlap-add engine and prints how far the
// output strays from the input.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/ola_engine.hpp"

int main() {
    const float rate = 44100.0f;
    // Two seconds of signal at 44100 Hz gives n = 88200 samples.
    const int32_t n = 2 * static_cast<int32_t>(rate);

    // A chirp from 100 Hz to 4 kHz under a slow tremolo.
    std::vector<float> signal(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / static_cast<double>(rate);
        // The integral of a frequency that rises linearly as 100 + 1950·t, reaching 4000 Hz at t =
        // 2 s.
        const double phase = 2.0 * M_PI * (100.0 * t + 0.5 * (3900.0 / 2.0) * t * t);
        // The gain swings between 0.2 and 1.0 three times a second, so the peak amplitude ranges
        // from 0.16 to 0.8.
        const double tremolo = 0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t);
        signal[static_cast<size_t>(i)] = static_cast<float>(0.8 * std::sin(phase) * tremolo);
    }

    sdk::OlaParams params;
    params.rate = rate;
    sdk::OlaEngine engine;
    engine.configure(params);

    sdk::RingBuffer<float> in;
    sdk::RingBuffer<float> out;
    sdk::ring_reset(in, n);
    sdk::ring_write(in, signal.data(), n);
    // The output ring gets room for exactly n samples, the length a perfect round trip should
    // yield.
    sdk::ring_reset(out, n);
    engine.push(in, &out);
    engine.flush(-1, &out);

    float max_error = 0.0f;
    // Output sample i is compared with input sample i over the shorter of the two lengths, so a
    // short output is not read past its end.
    for (int32_t i = 0; i < std::min(out.count, n); ++i) {
        max_error = std::max(max_error, std::fabs(out.at(i) - signal[static_cast<size_t>(i)]));
    }
    std::printf("rate %.0f Hz, winlen %d, timestep %d\n", rate, params.winlen, params.timestep);
    std::printf("input %d samples, output %d samples\n", n, out.count);
    std::printf("max reconstruction error %.3g\n", max_error);
    std::printf("overflows %d, imperfect reconstruction %d\n", engine.nb_output_buffer_overflows,
                engine.nb_imperfect_reconstruction);
    // The exit status checks only the output length: a large reconstruction error still returns 0.
    return out.count == n ? 0 : 1;
}
