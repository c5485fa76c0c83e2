// SPDX-License-Identifier: BSD-2-Clause
// Heap allocations counted for a benchmark: the malloc family replaced by
// counting versions that hand on to the C library's own. Included once, by
// the one source file of each benchmark program (it defines malloc, calloc,
// realloc and free for that program).
#pragma once

#include <atomic>
#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__)
// The malloc family, counted and handed on to the C library's own; operator
// new comes here through malloc. (The aligned allocators are not counted.)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long> allocations{0};
}  // namespace

extern "C" void* malloc(std::size_t n) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) noexcept { __libc_free(p); }

namespace {
[[maybe_unused]] long allocation_count() { return allocations.load(std::memory_order_relaxed); }
}  // namespace
#else
namespace {
[[maybe_unused]] long allocation_count() { return 0; }   // ASan owns malloc here: nothing counted
}  // namespace
#endif
