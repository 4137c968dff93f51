/* Counts heap allocations while counting is switched on; preloaded into a process
 * (LD_PRELOAD) and driven through ctypes by bench/transform_allocations.py.
 * operator new, fftwf_malloc and the aligned allocators all end in these calls. */
#define _GNU_SOURCE
#include <stddef.h>
#include <errno.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static volatile int counting;
static volatile long count;

void alloc_counter_start(void) { count = 0; counting = 1; }
long alloc_counter_stop(void) { counting = 0; return count; }

static void note(void) { if (counting) __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED); }

void* malloc(size_t n) { note(); return __libc_malloc(n); }
void* calloc(size_t n, size_t m) { note(); return __libc_calloc(n, m); }
void* realloc(void* p, size_t n) { note(); return __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { note(); return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { note(); return __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    note();
    void* p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
