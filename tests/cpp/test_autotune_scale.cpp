/*
 * Tests the autotune scale. Name parsing maps scale texts to codes and key texts to semitones. The
 * build step turns a key and a scale code into a list of pitch classes, shifted by the key modulo
 * 12 and closed by the lowest class plus 12. Snapping returns the offset to the nearest entry, and
 * release empties the scale. Each case builds a fresh scale through the build helper, so no case
 * depends on another's state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/autotune_scale.hpp"

namespace {

// Copies only the first length entries, so the comparison sees what build wrote and never spare
// capacity.
std::vector<float> classes_of(const sdk::AutotuneScale& scale) {
    return std::vector<float>(scale.classes.data, scale.classes.data + scale.classes.length);
}

// Sets both the key text and the scale code before build(), since build reads both fields.
void build(sdk::AutotuneScale& scale, const std::string& key, int32_t code) {
    scale.key = key;
    scale.scale = code;
    scale.build();
}

struct NameCase {
    const char* text;
    int32_t expected;
};

// Only the six exact names give codes 1 to 6. A change of case, a trailing blank, an extra
// character or a bare prefix all give 0.
TEST(AutotuneScaleParse, ScaleNamesMatchExactly) {
    const NameCase cases[] = {
        {"chromatic", 1},        {"chord_major", 2},       {"chord_major7", 3},
        {"chord_minor", 4},      {"pentatonic_major", 5},  {"pentatonic_minor", 6},
        {"Chord_major7", 0},     {"chord_major7 ", 0},     {"chord_major77", 0},
        {"chord", 0},            {"", 0},
    };
    for (const NameCase& c : cases) EXPECT_EQ(sdk::parse_scale_name(c.text), c.expected) << '"' << c.text << '"';
}

// Case is folded and at most two characters are read, so "Ab7" reads as "Ab" (8). Spellings that
// fall outside C to B, such as "E#", "Cb" or "B#", give -1.
TEST(AutotuneScaleParse, KeyNamesFoldCaseAndReadTwoCharacters) {
    const NameCase cases[] = {
        {"C", 0},  {"c", 0},  {"c#", 1}, {"Db", 1}, {"DB", 1}, {"db", 1},  {"E", 4},  {"E#", -1},
        {"Eb", 3}, {"Fb", -1}, {"F#", 6}, {"Gb", 6}, {"G#", 8}, {"Ab7", 8}, {"a", 9}, {"A#", 10},
        {"Bb", 10}, {"B", 11}, {"B#", -1}, {"Cb", -1}, {"Cx", -1}, {"H", -1}, {"#", -1}, {"", -1},
    };
    for (const NameCase& c : cases) EXPECT_EQ(sdk::parse_key_name(c.text), c.expected) << '"' << c.text << '"';
}

struct BuildCase {
    const char* key;
    int32_t code;
    std::vector<float> classes;
};

// Worked case: E (4) on chord_major7 {0, 4, 7, 10} gives 4, 8, 11, and 14, which wraps to 2. The
// lowest entry, 2, plus 12 is then appended as 14.
TEST(AutotuneScaleBuild, ShiftsByKeyAndAppendsLowestPlusOctave) {
    const BuildCase cases[] = {
        {"C", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"C", 3, {0, 4, 7, 10, 12}},
        {"E", 3, {4, 8, 11, 2, 14}},
        {"Eb", 3, {3, 7, 10, 1, 13}},
        {"A", 4, {9, 0, 4, 7, 12}},
        {"D", 2, {2, 6, 9, 1, 13}},
        {"G", 5, {7, 9, 11, 2, 4, 14}},
        {"B", 6, {11, 2, 4, 6, 9, 14}},
        // A text that names no key builds as C.
        {"H", 3, {0, 4, 7, 10, 12}},
        {"", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        // A scale code outside the table builds the key's tonic and the tonic an octave up.
        {"C", 0, {0, 12}},
        {"E", 0, {4, 16}},
        {"Bb", 9, {10, 22}},
        {"x", -3, {0, 12}},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + std::to_string(c.code));
        sdk::AutotuneScale scale;
        build(scale, c.key, c.code);
        EXPECT_EQ(classes_of(scale), c.classes);
        // Build allocates exactly as many entries as it fills, on a 32-byte boundary.
        EXPECT_EQ(scale.classes.capacity, scale.classes.length);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(scale.classes.data) % 32, 0u);
    }
}

// Changing the fields and calling build again replaces the set, and an unchanged rebuild repeats
// it. For example, Ab chord_major {0, 4, 7, 11} gives 8, 0, 3, 7, then 0 + 12.
TEST(AutotuneScaleBuild, RebuildReplacesPreviousSet) {
    sdk::AutotuneScale scale;
    scale.build();  // the defaults: key C, chord_major7
    EXPECT_EQ(classes_of(scale), (std::vector<float>{0, 4, 7, 10, 12}));
    scale.scale = 1;
    scale.key = "Ab";
    scale.build();
    EXPECT_EQ(classes_of(scale), (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 12}));
    scale.scale = 2;
    scale.build();
    EXPECT_EQ(classes_of(scale), (std::vector<float>{8, 0, 3, 7, 12}));
    scale.build();
    EXPECT_EQ(classes_of(scale), (std::vector<float>{8, 0, 3, 7, 12}));
}

struct SnapCase {
    const char* key;
    float p;
    float offset;
};

// The offset is the chosen entry minus p. C at p = 8.5 is 1.5 from both 7 and 10, and the earlier
// entry, 7, gives -1.5.
TEST(AutotuneScaleSnap, NearestEntryEarlierWinsTies) {
    const SnapCase cases[] = {
        // 0, 4, 7, 10, 12
        {"C", 0.0f, 0.0f},   {"C", 1.0f, -1.0f},  {"C", 2.0f, -2.0f},   {"C", 5.5f, -1.5f},
        {"C", 8.5f, -1.5f},  {"C", 11.0f, -1.0f}, {"C", 11.5f, 0.5f},   {"C", 11.99f, 0.01f},
        // 4, 8, 11, 2, 14: no entry below 0, so p just above 0 snaps up to 2;
        // p = 3 is as far from 4 as from 2 and takes 4, the earlier entry.
        {"E", 0.2f, 1.8f},   {"E", 3.0f, 1.0f},  {"E", 12.5f, -1.5f},  {"E", 6.0f, -2.0f},
    };
    for (const SnapCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " p=" + std::to_string(c.p));
        sdk::AutotuneScale scale;
        build(scale, c.key, 3);
        EXPECT_NEAR(scale.snapping_offset(c.p), c.offset, 1e-5f);
    }
}

// After the key shift wraps, the smallest class can sit anywhere in the list, as 2 does for E, so
// every entry is checked.
TEST(AutotuneScaleSnap, LowestClassIsSmallestEntryAnywhereInList) {
    const struct {
        const char* key;
        int32_t code;
        float lowest;
    } cases[] = {{"E", 3, 2.0f}, {"Eb", 3, 1.0f}, {"C", 1, 0.0f}, {"B", 6, 2.0f}};
    for (const auto& c : cases) {
        sdk::AutotuneScale scale;
        build(scale, c.key, c.code);
        EXPECT_EQ(scale.lowest_class(), c.lowest) << c.key;
    }
}

// After release, snapping_offset and lowest_class throw std::invalid_argument rather than read an
// empty set.
TEST(AutotuneScaleLifecycle, ReleaseFreesAndUnbuiltScaleIsRejected) {
    sdk::AutotuneScale scale;
    build(scale, "F#", 5);
    scale.release();
    EXPECT_EQ(scale.classes.data, nullptr);
    EXPECT_EQ(scale.classes.capacity, 0);
    EXPECT_EQ(scale.classes.length, 0);
    EXPECT_TRUE(scale.key.empty());
    scale.release();  // releasing what is empty does nothing
    EXPECT_THROW(scale.snapping_offset(1.0f), std::invalid_argument);
    EXPECT_THROW(scale.lowest_class(), std::invalid_argument);
}

}  // namespace
