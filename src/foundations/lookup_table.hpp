// Functions sampled at evenly spaced points and read back by linear
// interpolation, and the process-wide tables built from them at library load.
#pragma once

#include <cstdint>

namespace sdk {

struct LookupTable {
    float x_first = 0.0f;  // abscissa of the first point
    float x_last = 0.0f;   // abscissa of the last point, as the build reached it
    float scale = 0.0f;    // points per unit of x: (count - 1) / (x_last - x_first)
    float step = 0.0f;     // spacing of the points
    int32_t count = 0;     // number of points
    float* values = nullptr;  // count values, owned; freed by lookup_table_release

    LookupTable() = default;
    LookupTable(const LookupTable&) = delete;
    LookupTable& operator=(const LookupTable&) = delete;
    ~LookupTable();
};

// The interpolation kernel of a resampler: a raised-cosine (sinc times
// roll-off) kernel sampled over x = 0..6.
struct RaisedCosineTable : LookupTable {
    int32_t taps = 5;    // kernel taps the resampler may use
    float beta = 0.0f;   // roll-off factor
};

// Number of points of the clipper curve and its last index.
constexpr int32_t kClipperCurveCount = 601;
constexpr int32_t kClipperCurveLast = kClipperCurveCount - 1;

// Gain of x dB over -300..0 dB, cosine and sine over 0..2pi, and the clipper
// curve 1 - (1 - x/3)^3 over 0..3. Built when the library loads, read-only after.
extern LookupTable db2lin_table;
extern LookupTable cos_table;
extern LookupTable sin_table;
extern LookupTable clipper_curve_table;

void build_db2lin_table(LookupTable& table);
void build_cos_table(LookupTable& table);
void build_sin_table(LookupTable& table);
void build_clipper_curve_table(LookupTable& table);

// Sets taps and beta, frees any previous values and samples the kernel
// K(x) = sinc(x) cos(pi beta x) / (1 - (2 beta x)^2) at 240 points over 0..6.
void build_raised_cosine_table(RaisedCosineTable& table, float beta);

// Frees the values and sets the pointer to null.
void lookup_table_release(LookupTable& table);

// Clamped linear read: the end values outside the sampled range, except less
// than one step below x_first, where the first two points are extrapolated.
inline float lookup_table_read(const LookupTable& table, float x) {
    const float t = (x - table.x_first) * table.scale;
    // Truncation towards zero maps t in (-1, 0) to index 0; NaN reads the first value.
    if (!(t > -1.0f)) return table.values[0];
    if (t >= static_cast<float>(table.count - 1)) return table.values[table.count - 1];
    const int32_t i = static_cast<int32_t>(t);
    const float f = t - static_cast<float>(i);
    return (1.0f - f) * table.values[i] + f * table.values[i + 1];
}

}  // namespace sdk
