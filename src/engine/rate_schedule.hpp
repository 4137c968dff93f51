// Signed stretch amounts and the playback-rate schedule.
//
// A signed amount a stands for the stretch factor 1 + a when a > 0, 1 / (1 - a)
// when a < 0 and 1 when a = 0 (output seconds per input second). A playback
// rate above 1 shortens the output; its amount is that of the factor 1 / rate.
#pragma once

#include <cstdint>
#include <deque>

namespace sdk {

// Stretch factor of a signed amount, in single precision.
float amount_factor(float amount);

// 1 / amount_factor(amount): input seconds per output second.
float amount_reciprocal(float amount);

// The signed amount of the stretch factor 1 / rate.
float rate_amount(float rate);

// Playback-rate breakpoints: three queues that always hold equally many
// entries, appended at the back together and dropped from the front together.
struct RateSchedule {
    int32_t cursor = 0;
    std::deque<float> input_times;   // seconds
    std::deque<float> output_times;  // seconds
    std::deque<float> rates;

    // Present when it holds at least one breakpoint.
    bool present() const { return !rates.empty(); }

    // Empties the queues and rewinds the cursor.
    void clear();

    // The rate in force at output time t: a rate applies from its breakpoint's
    // output time up to the next one's. With consume set, the breakpoints that t
    // has passed are dropped. Requires a present schedule.
    float value_at(double t, bool consume);

    // Appends one breakpoint at input time t (seconds). The first breakpoint of
    // an empty schedule sits at (0, 0) whatever t is; a later one gets the output
    // time that the last rate reaches at t.
    void push_breakpoint(float t, float rate);
};

}  // namespace sdk
