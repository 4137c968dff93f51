// The other header: the same name and the same size of code, another constant.
#pragma once

inline int fixture_offset(int x) { return x + 5; }
