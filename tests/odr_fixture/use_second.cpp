/*
 * Includes second.hpp, whose same-named fixture_offset adds 5 instead of 3.
 */
#include "second.hpp"

int use_second(int x) { return fixture_offset(x); }
