/*
 * A second translation unit that calls the same first.hpp fixture_offset.
 */
#include "first.hpp"

int use_first_again(int x) { return fixture_offset(x); }
