/*
 * Turns a key name and a scale code into pitch classes in semitones and snaps a pitch to the
 * nearest of them. build parses the key, shifts each stored class by it and wraps the result into
 * 0..12, then appends the lowest class plus 12. lowest_class and snapping_offset read that buffer,
 * so build must run first; they throw while it is empty.
 */
#include "engine/autotune_scale.hpp"

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace sdk {

namespace {

struct ScaleEntry {
    const char* name;
    std::vector<float> classes;  // semitones above the key's root, in stored order
};

// Index + 1 is the scale code.
const std::vector<ScaleEntry>& scale_table() {
    static const std::vector<ScaleEntry> table = {
        {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"chord_major", {0, 4, 7, 11}},
        {"chord_major7", {0, 4, 7, 10}},
        {"chord_minor", {0, 3, 7, 10}},
        {"pentatonic_major", {0, 2, 4, 7, 9}},
        {"pentatonic_minor", {0, 3, 5, 7, 10}},
    };
    return table;
}

// Semitones of a note letter alone, sharpened and flattened; -1 where the
// name is not used (E#, Fb, B#, Cb).
struct KeyEntry {
    char letter;
    int32_t natural;
    int32_t sharp;
    int32_t flat;
};
constexpr KeyEntry kKeyTable[] = {
    {'C', 0, 1, -1}, {'D', 2, 3, 1}, {'E', 4, -1, 3}, {'F', 5, 6, -1},
    {'G', 7, 8, 6},  {'A', 9, 10, 8}, {'B', 11, -1, 10},
};

constexpr int32_t kDefaultKey = 0;  // C
constexpr float kOctave = 12.0f;

// Classes of a scale code; a code outside the table gets the key's root alone,
// so that with the appended root + 12 autotune always has a class to snap to.
const std::vector<float>& scale_classes(int32_t code) {
    static const std::vector<float> root_only = {0.0f};
    const auto& table = scale_table();
    if (code < 1 || code > static_cast<int32_t>(table.size())) return root_only;
    return table[code - 1].classes;
}

float wrap_to_octave(float v) {
    while (v < 0.0f) v += kOctave;
    while (v >= kOctave) v -= kOctave;
    return v;
}

void require_classes(const AlignedBuffer<float>& classes) {
    if (classes.length < 1) throw std::invalid_argument("autotune scale: no pitch classes (not built)");
}

}  // namespace

int32_t parse_scale_name(const std::string& name) {
    const auto& table = scale_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Codes are 1-based, so 0 marks an unknown name, which scale_classes turns into the root
        // alone.
        if (name == table[i].name) return static_cast<int32_t>(i + 1);
    }
    return 0;
}

int32_t parse_key_name(const std::string& name) {
    // Only the first two characters are read, and a third is ignored. The letter is uppercased and
    // the sign lowercased, so "bB" gives B flat, 10. Any other sign gives -1.
    auto letter = static_cast<unsigned char>(name.empty() ? '\0' : name[0]);
    auto sign = static_cast<unsigned char>(name.size() >= 2 ? name[1] : '\0');
    if (std::islower(letter)) letter = static_cast<unsigned char>(std::toupper(letter));
    if (std::isupper(sign)) sign = static_cast<unsigned char>(std::tolower(sign));
    for (const KeyEntry& entry : kKeyTable) {
        if (entry.letter != letter) continue;
        if (sign == '\0') return entry.natural;
        if (sign == '#') return entry.sharp;
        if (sign == 'b') return entry.flat;
        return -1;
    }
    return -1;
}

void AutotuneScale::build() {
    classes.length = 0;
    const int32_t parsed_key = parse_key_name(key);
    // An unparsable key falls back to C, so build never fails on the key name.
    const float shift = static_cast<float>(parsed_key < 0 ? kDefaultKey : parsed_key);
    const std::vector<float>& stored = scale_classes(scale);
    const auto needed = static_cast<int32_t>(stored.size()) + 1;
    // The buffer is reallocated only when its capacity differs from the stored count plus one
    // slot, for example 6 for pentatonic_major.
    if (classes.capacity != needed) aligned_buffer_allocate(classes, needed);
    // For key "D" (2) and chord_minor, this gives 2, 5, 9, 0, since 2 + 10 wraps to 0.
    for (const float v : stored) classes[classes.length++] = wrap_to_octave(shift + v);
    // lowest_class scans only the wrapped classes here, because length has not yet grown; the
    // example above appends 12.
    classes[classes.length] = lowest_class() + kOctave;
    ++classes.length;
}

float AutotuneScale::lowest_class() const {
    require_classes(classes);
    float lowest = classes[0];
    for (int32_t i = 1; i < classes.length; ++i) {
        if (classes[i] < lowest) lowest = classes[i];
    }
    return lowest;
}

float AutotuneScale::snapping_offset(float p) const {
    require_classes(classes);
    // Returns the signed offset from p to the nearest class. A tie keeps the earlier class. With
    // classes 2, 5, 9, 0, 12 and p = 11, the offsets are -9, -6, -2, -11 and 1, so it returns 1.
    float nearest = classes[0] - p;
    for (int32_t i = 1; i < classes.length; ++i) {
        const float d = classes[i] - p;
        if (std::fabs(nearest) > std::fabs(d)) nearest = d;
    }
    return nearest;
}

void AutotuneScale::release() {
    // Swapping with an empty string frees the key's storage, which clear() might keep.
    std::string().swap(key);
    aligned_buffer_release(classes);
}

}  // namespace sdk
