#include "engine/loudness_weighting.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace sdk {

namespace {

// ISO 226:2003, table 1: the standard's frequencies with the exponent for
// loudness perception a_f, the magnitude of the linear transfer function
// normalised at 1 kHz L_U (dB) and the threshold of hearing T_f (dB).
constexpr std::size_t kIsoPoints = 29;
using IsoColumn = std::array<double, kIsoPoints>;

constexpr IsoColumn kIsoHz = {20,   25,   31.5, 40,   50,   63,   80,   100,  125,  160,
                              200,  250,  315,  400,  500,  630,  800,  1000, 1250, 1600,
                              2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500};
constexpr IsoColumn kIsoAf = {0.532, 0.506, 0.480, 0.455, 0.432, 0.409, 0.387, 0.367, 0.349, 0.330,
                              0.315, 0.301, 0.288, 0.276, 0.267, 0.259, 0.253, 0.250, 0.246, 0.244,
                              0.243, 0.243, 0.243, 0.242, 0.242, 0.245, 0.254, 0.271, 0.301};
constexpr IsoColumn kIsoLu = {-31.6, -27.2, -23.0, -19.1, -15.9, -13.0, -10.3, -8.1, -6.2, -4.5,
                              -3.1,  -2.0,  -1.1,  -0.4,  0.0,   0.3,   0.5,   0.0,  -2.7, -4.1,
                              -1.0,  1.7,   2.5,   1.2,   -2.1,  -7.1,  -11.2, -10.7, -3.1};
constexpr IsoColumn kIsoTf = {78.5, 68.7, 59.5, 51.1, 44.0, 37.5, 31.5, 26.5, 22.1, 17.9,
                              14.4, 11.4, 8.6,  6.2,  4.4,  3.0,  2.2,  2.4,  3.5,  1.7,
                              -1.3, -4.2, -6.0, -5.4, -1.5, 6.0,  12.6, 13.9, 12.3};

constexpr double kLoudnessLevelPhon = 50.0;
constexpr float kZeroHzLevelDb = 1000000.0f;

// Cubic spline through (kIsoHz, y) with not-a-knot ends, stored as the second
// derivatives at the knots. Outside the knots the end pieces are continued.
class NotAKnotSpline {
public:
    explicit NotAKnotSpline(const IsoColumn& y) : y_(y) { solve_second_derivatives(); }

    double operator()(double x) const {
        std::size_t i = 0;
        while (i + 2 < kIsoPoints && x > kIsoHz[i + 1]) ++i;
        const double h = kIsoHz[i + 1] - kIsoHz[i];
        const double right = kIsoHz[i + 1] - x;
        const double left = x - kIsoHz[i];
        return m_[i] * right * right * right / (6.0 * h) + m_[i + 1] * left * left * left / (6.0 * h) +
               (y_[i] / h - m_[i] * h / 6.0) * right + (y_[i + 1] / h - m_[i + 1] * h / 6.0) * left;
    }

private:
    // Continuity of the second derivative at the interior knots, and equal
    // third derivatives on both sides of the second and the second-to-last knot.
    void solve_second_derivatives() {
        constexpr std::size_t n = kIsoPoints;
        std::array<std::array<double, n + 1>, n> a{};  // augmented matrix
        auto h = [](std::size_t i) { return kIsoHz[i + 1] - kIsoHz[i]; };
        a[0][0] = h(1);
        a[0][1] = -(h(0) + h(1));
        a[0][2] = h(0);
        for (std::size_t i = 1; i + 1 < n; ++i) {
            a[i][i - 1] = h(i - 1);
            a[i][i] = 2.0 * (h(i - 1) + h(i));
            a[i][i + 1] = h(i);
            a[i][n] = 6.0 * ((y_[i + 1] - y_[i]) / h(i) - (y_[i] - y_[i - 1]) / h(i - 1));
        }
        a[n - 1][n - 3] = h(n - 2);
        a[n - 1][n - 2] = -(h(n - 3) + h(n - 2));
        a[n - 1][n - 1] = h(n - 3);
        solve_in_place(a);
        for (std::size_t i = 0; i < n; ++i) m_[i] = a[i][n];
    }

    // Gaussian elimination with partial pivoting; leaves the solution in the
    // last column.
    template <typename Matrix>
    static void solve_in_place(Matrix& a) {
        constexpr std::size_t n = kIsoPoints;
        for (std::size_t col = 0; col < n; ++col) {
            std::size_t pivot = col;
            for (std::size_t r = col + 1; r < n; ++r) {
                if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
            }
            std::swap(a[col], a[pivot]);
            for (std::size_t r = 0; r < n; ++r) {
                if (r == col || a[r][col] == 0.0) continue;
                const double factor = a[r][col] / a[col][col];
                for (std::size_t c = col; c <= n; ++c) a[r][c] -= factor * a[col][c];
            }
        }
        for (std::size_t r = 0; r < n; ++r) a[r][n] /= a[r][r];
    }

    IsoColumn y_;
    IsoColumn m_{};
};

// Sound pressure level (dB) of the contour of kLoudnessLevelPhon at f Hz.
double contour_level_db(double f, const NotAKnotSpline& af, const NotAKnotSpline& lu, const NotAKnotSpline& tf) {
    const double a = af(f);
    const double l = lu(f);
    const double t = tf(f);
    const double big_a = 4.47e-3 * (std::pow(10.0, 0.025 * kLoudnessLevelPhon) - 1.15) +
                         std::pow(0.4 * std::pow(10.0, (t + l) / 10.0 - 9.0), a);
    return 10.0 / a * std::log10(big_a) - l + 94.0;
}

struct LoudnessWeightingCurve {
    LoudnessWeightingTable hz{};
    LoudnessWeightingTable db{};

    LoudnessWeightingCurve() {
        const NotAKnotSpline af(kIsoAf), lu(kIsoLu), tf(kIsoTf);
        hz[0] = 0.0f;
        db[0] = kZeroHzLevelDb;
        for (int32_t k = 1; k < kLoudnessWeightingPoints; ++k) {
            const double f = std::pow(10.0, static_cast<double>(k - 1) / 100.0);
            hz[k] = static_cast<float>(f);
            db[k] = static_cast<float>(contour_level_db(f, af, lu, tf));
        }
    }
};

const LoudnessWeightingCurve& curve() {
    static const LoudnessWeightingCurve instance;
    return instance;
}

}  // namespace

const LoudnessWeightingTable& loudness_weighting_hz() { return curve().hz; }

const LoudnessWeightingTable& loudness_weighting_db() { return curve().db; }

}  // namespace sdk
