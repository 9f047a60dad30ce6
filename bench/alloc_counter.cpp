#include "alloc_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<long> g_allocations{0};

void counted() noexcept { g_allocations.fetch_add(1, std::memory_order_relaxed); }

// Written with the C library's own calls only, once everything else has run.
__attribute__((destructor)) void write_total() {
    const char* path = std::getenv("TALVEX_ALLOC_COUNT_FILE");
    if (!path || !*path) return;
    if (std::FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%ld\n", g_allocations.load());
        std::fclose(f);
    }
}

}  // namespace

long alloc_counter::count() noexcept { return g_allocations.load(std::memory_order_relaxed); }

extern "C" {
__attribute__((visibility("default"))) void* malloc(std::size_t size) {
    counted();
    return __libc_malloc(size);
}
__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) {
    counted();
    return __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) {
    counted();
    return __libc_realloc(p, size);
}
__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    counted();
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

__attribute__((visibility("default"))) void* operator new(std::size_t size) {
    counted();
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((visibility("default"))) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((visibility("default"))) void operator delete(void* p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
