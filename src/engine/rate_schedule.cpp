/*
 * Converts between signed stretch amounts, stretch factors and playback rates, and keeps the rate
 * schedule's breakpoints. push_breakpoint appends one breakpoint, deriving its output time from
 * the previous rate; value_at finds the rate in force at an output time and, when consuming, drops
 * the passed breakpoints from all three queues together.
 */
#include "engine/rate_schedule.hpp"

namespace sdk {

float amount_factor(float amount) {
    if (amount > 0.0f) return 1.0f + amount;
    if (amount < 0.0f) return 1.0f / (1.0f - amount);
    return 1.0f;
}

float amount_reciprocal(float amount) { return 1.0f / amount_factor(amount); }

float rate_amount(float rate) {
    const float c = 1.0f / rate;
    if (c > 1.0f) return c - 1.0f;
    // A rate below 1 gives a positive amount; e.g. rate 2 gives c = 0.5 and amount -1, whose
    // factor is 1 / (1 + 1) = 0.5.
    if (c < 1.0f) return -(1.0f / c - 1.0f);
    return 0.0f;
}

void RateSchedule::clear() {
    cursor = 0;
    input_times.clear();
    output_times.clear();
    rates.clear();
}

float RateSchedule::value_at(double t, bool consume) {
    const int32_t count = static_cast<int32_t>(rates.size());
    if (cursor == 0 && t <= static_cast<double>(output_times.front())) return rates.front();
    if (t >= static_cast<double>(output_times.back())) return rates.back();
    // Scans from the cursor, stopping at the second-to-last breakpoint at most; times at or past
    // the last one returned above.
    int32_t i = cursor;
    while (i + 1 < count - 1 && t >= static_cast<double>(output_times[i + 1])) ++i;
    if (i >= count - 1) {
        if (consume) cursor = i;
        return rates.back();
    }
    const float result = rates[i];
    if (consume) {
        input_times.erase(input_times.begin(), input_times.begin() + i);
        output_times.erase(output_times.begin(), output_times.begin() + i);
        rates.erase(rates.begin(), rates.begin() + i);
        cursor = 0;
    }
    return result;
}

void RateSchedule::push_breakpoint(float t, float rate) {
    if (rates.empty()) {
        input_times.push_back(0.0f);
        output_times.push_back(0.0f);
    } else {
        // E.g. last breakpoint at input 1 s, output 1 s, rate 2: t = 3 gives (3 - 1) / 2 + 1 = 2
        // s.
        const float output_time = (t - input_times.back()) / rates.back() + output_times.back();
        input_times.push_back(t);
        output_times.push_back(output_time);
    }
    rates.push_back(rate);
}

}  // namespace sdk
