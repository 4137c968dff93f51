/*
 * Wraps the inline fixture_offset from first.hpp, whose body adds 3.
 */
#include "first.hpp"

int use_first(int x) { return fixture_offset(x); }
