// Prints which input frame the transform engine synthesises for each output
// hop under a stretch curve: its own scheduling decisions, with the per-frame
// processing reduced to the analysis window so that a minute of signal runs in
// milliseconds. Builds against any version of the engine's interface.
//
//   frame_trace RATE SAMPLES [PBF [TIMESTEP]] < curve
//
// The curve is read as a count, then that many "time amount" pairs; PBF 0
// means none. Each output line is "output_position input_position" of one
// synthesis step, in samples.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/transform_engine.hpp"

namespace {

class TracingEngine : public sdk::TransformEngine {
public:
    std::vector<long long> trace;

    void process_frame(const sdk::AlignedBuffer<float>& frame_in, sdk::AlignedBuffer<float>& frame_out,
                       const sdk::OlaFrameInfo& info) override {
        trace.push_back(info.output_position);
        trace.push_back(info.input_position);
        frame_out.length = frame_in.length;
        for (int32_t i = 0; i < frame_in.length; ++i) frame_out[i] = frame_in[i] * window[i];
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: frame_trace RATE SAMPLES [PBF [TIMESTEP]] < curve\n");
        return 2;
    }
    const float rate = std::strtof(argv[1], nullptr);
    const int32_t n = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
    const float pbf = argc > 3 ? std::strtof(argv[3], nullptr) : 0.0f;
    int points = 0;
    if (std::scanf("%d", &points) != 1 || points < 0) return 2;
    sdk::AlignedBuffer<float> times, amounts;
    sdk::aligned_buffer_allocate(times, points);
    sdk::aligned_buffer_allocate(amounts, points);
    times.length = amounts.length = points;
    for (int i = 0; i < points; ++i) {
        if (std::scanf("%f %f", &times[i], &amounts[i]) != 2) return 2;
    }
    sdk::TransformParams params;
    params.rate = rate;
    if (argc > 4) params.timestep = static_cast<int32_t>(std::strtol(argv[4], nullptr, 10));
    if (points > 0) params.set_tsfs(times, amounts);
    TracingEngine engine;
    engine.configure(params);
    if (pbf > 0.0f) engine.push_rate_breakpoint(pbf);
    sdk::RingBuffer<float> in, out;
    sdk::ring_reset(in, n);
    sdk::ring_fill(in, 0.0f, n);
    const long long target = engine.target_length_for(n);
    sdk::ring_reset(out, static_cast<int32_t>((target > 0 ? target : n) + engine.timestep));
    engine.push(in, &out);
    engine.flush(-1, &out);
    std::printf("# timestep %d winlen %d target %lld output %d\n", engine.timestep, engine.window.length, target,
                out.count);
    for (size_t i = 0; i < engine.trace.size(); i += 2) std::printf("%lld %lld\n", engine.trace[i], engine.trace[i + 1]);
    return 0;
}
