#include "foundations/lookup_table.hpp"

#include <cmath>

namespace sdk {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kQuarterPi = 0.7853982f;

// Allocates count values and samples f at x_first, x_first + step, ... with x
// accumulated in single precision; x_last and scale are what the sum reached.
template <typename F>
void build_by_addition(LookupTable& table, float x_first, float step, int32_t count, F f) {
    lookup_table_release(table);
    table.x_first = x_first;
    table.step = step;
    table.count = count;
    table.values = new float[count];
    float x = x_first;
    float last = x_first;
    for (int32_t k = 0; k < count; ++k) {
        table.values[k] = f(x);
        last = x;
        x = x + step;
    }
    table.x_last = last;
    table.scale = static_cast<float>(count - 1) / (last - x_first);
}

float sinc(float y) {
    if (y == 0.0f) return 1.0f;
    const float a = kPi * y;
    return std::sin(a) / a;
}

}  // namespace

LookupTable::~LookupTable() {
    lookup_table_release(*this);
}

// The process-wide tables. Each is filled by the loader below, which this
// translation unit initialises after them; no table reads another.
LookupTable db2lin_table;
LookupTable cos_table;
LookupTable sin_table;
LookupTable clipper_curve_table;

namespace {
struct TableLoader {
    TableLoader() {
        build_db2lin_table(db2lin_table);
        build_cos_table(cos_table);
        build_sin_table(sin_table);
        build_clipper_curve_table(clipper_curve_table);
    }
};
const TableLoader table_loader;
}  // namespace

void build_db2lin_table(LookupTable& table) {
    build_by_addition(table, -300.0f, 300.0f / 1199.0f, 1200,
                      [](float x) { return std::pow(10.0f, 0.05f * x); });
}

void build_cos_table(LookupTable& table) {
    build_by_addition(table, 0.0f, 6.2831855f / 999.0f, 1000, [](float x) { return std::cos(x); });
}

void build_sin_table(LookupTable& table) {
    build_by_addition(table, 0.0f, 6.2831855f / 999.0f, 1000, [](float x) { return std::sin(x); });
}

void build_clipper_curve_table(LookupTable& table) {
    lookup_table_release(table);
    table.x_first = 0.0f;
    table.x_last = 3.0f;
    table.step = 0.005f;
    table.count = kClipperCurveCount;
    table.scale = static_cast<float>(kClipperCurveLast) / (3.0f - table.x_first);
    table.values = new float[kClipperCurveCount];
    // 1 - (1 - x/3)^3 at x = 0.005 k, in double and rounded once to single.
    for (int32_t k = 0; k < kClipperCurveCount; ++k) {
        const double rest = 1.0 - 0.005 * k / 3.0;
        table.values[k] = static_cast<float>(1.0 - rest * rest * rest);
    }
}

void build_raised_cosine_table(RaisedCosineTable& table, float beta) {
    table.taps = 5;
    table.beta = beta;
    const float pole = 1.0f / (2.0f * beta);
    build_by_addition(table, 0.0f, 6.0f / 239.0f, 240, [beta, pole](float x) {
        // At the pole the quotient is 0/0; its limit is pi/4 times the sinc there.
        if (std::fabs(x) == pole) return kQuarterPi * sinc(pole);
        const float t = 2.0f * beta * x;
        return sinc(x) * std::cos(kPi * beta * x) / (1.0f - t * t);
    });
}

void lookup_table_release(LookupTable& table) {
    delete[] table.values;
    table.values = nullptr;
}

}  // namespace sdk
