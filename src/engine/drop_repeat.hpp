// The drop/repeat decisions that stretch or compress a stream frame by frame.
//
// An accumulator of the frames' signed amounts decides which frames are not
// synthesised (a compressing amount b < 0) and which are synthesised again
// without advancing the input (a lengthening amount b > 0). Over many frames
// an amount b < 0 synthesises a fraction 1 / (1 - b) of the frames and an
// amount b > 0 synthesises each frame 1 + b times on average.
#pragma once

namespace sdk {

// Asked before a frame's synthesis step: false skips the frame. The first
// frame of a stream is always synthesised, so that the output starts with the
// start of the input: when its amount would skip it, the accumulator is left
// where a synthesis that just reached the threshold leaves it, so the next
// frames are skipped as for every later synthesised frame.
bool drop_repeat_synthesize(double& accumulator, double amount, bool first_frame);

// Asked after a frame's synthesis step: false keeps the input where it is, so
// the same frame is synthesised again.
bool drop_repeat_advance(double& accumulator, double amount);

}  // namespace sdk
