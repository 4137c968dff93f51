// The pitch-class set of the autotune key and scale, and the signed distance
// from a pitch position to its nearest class.
//
// Positions and classes are semitones above the pitch class of A; key names
// count from C (C = 0 ... B = 11) and shift every class by that number.
#pragma once

#include <cstdint>
#include <string>

#include "foundations/aligned_buffer.hpp"

namespace sdk {

// Scale code of a scale name: "chromatic" 1, "chord_major" 2, "chord_major7" 3,
// "chord_minor" 4, "pentatonic_major" 5, "pentatonic_minor" 6; any other text 0.
int32_t parse_scale_name(const std::string& name);

// Semitone 0 ... 11 of a key name such as "C", "c#", "Db" or "DB"; -1 when the
// text names no key. Only the first two characters are read.
int32_t parse_key_name(const std::string& name);

struct AutotuneScale {
    AlignedBuffer<float> classes;  // key-shifted classes in table order, then the lowest + 12
    std::string key = "C";
    int32_t scale = 3;  // chord_major7

    // Rebuilds classes from key and scale. A scale code outside the table
    // builds {tonic, tonic + 12}; a key text that names no key builds as "C".
    void build();
    // The smallest entry of classes. Throws std::invalid_argument when classes
    // is empty (build has not run), as does snapping_offset.
    float lowest_class() const;
    // Signed distance in semitones from position p to the nearest entry of
    // classes; the earlier entry wins a tie.
    float snapping_offset(float p) const;
    // Frees the key text and the class storage.
    void release();
};

}  // namespace sdk
