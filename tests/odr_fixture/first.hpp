// One of two headers that define an inline function of one name.
#pragma once

inline int fixture_offset(int x) { return x + 3; }
