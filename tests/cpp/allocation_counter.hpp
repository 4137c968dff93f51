// Counts the allocations made through the global operator new while counting
// is switched on (the counting operator new is defined in
// test_ola_engine.cpp), to show that streaming allocates nothing.
#pragma once

#include <atomic>

namespace sdk_test {

extern std::atomic<bool> counting_allocations;
extern std::atomic<long> allocation_count;

// Counts the allocations made by f.
template <typename F>
long allocations_during(F&& f) {
    allocation_count = 0;
    counting_allocations = true;
    f();
    counting_allocations = false;
    return allocation_count.load();
}

}  // namespace sdk_test
