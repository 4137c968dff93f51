#include "foundations/soft_clipper.hpp"

#include "foundations/lookup_table.hpp"

namespace sdk {

namespace {

struct Clipper {
    float knee;
    float span;        // ceiling - knee
    float reciprocal;  // 1 / span, so the loop multiplies instead of dividing
    float scale;       // points per unit of the clipper curve
    const float* curve;

    // knee + span * C((a - knee) / span) for a > knee.
    float bend(float a) const {
        const float t = (a - knee) * reciprocal * scale;
        float c = 1.0f;  // the curve's end value, also past its last point
        if (t < static_cast<float>(kClipperCurveLast)) {
            const int32_t i = static_cast<int32_t>(t);
            const float f = t - static_cast<float>(i);
            c = (1.0f - f) * curve[i] + f * curve[i + 1];
        }
        return c * span + knee;
    }

    float operator()(float v) const {
        if (v > knee) return bend(v);
        if (v < -knee) return -bend(-v);
        return v;
    }
};

struct HardClipper {
    float ceiling;

    float operator()(float v) const {
        if (v > ceiling) return ceiling;
        if (v < -ceiling) return -ceiling;
        return v;
    }
};

// Applies clip to every sample of the ring.
template <typename Clip>
void clip_ring(RingBuffer<float>& ring, const Clip& clip) {
    ring_for_each_run(ring, [&clip](float* samples, int32_t count) {
        for (int32_t j = 0; j < count; ++j) samples[j] = clip(samples[j]);
    });
}

}  // namespace

void soft_clip(RingBuffer<float>& ring, float knee, float ceiling) {
    const float span = ceiling - knee;
    // The curve needs a positive span; otherwise there is no room to bend and
    // the samples are clipped hard at the ceiling.
    if (!(span > 0.0f)) {
        clip_ring(ring, HardClipper{ceiling});
        return;
    }
    const float reciprocal = 1.0f / span;
    clip_ring(ring, Clipper{knee, span, reciprocal, clipper_curve_table.scale, clipper_curve_table.values});
}

}  // namespace sdk
