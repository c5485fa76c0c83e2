# SPDX-License-Identifier: BSD-2-Clause
# Benchmarks of the frequency discipline (Google Benchmark). The discipline's
# objects are linked alone, with the benchmark defining the debug setting
# that the driver normally owns.
find_package(benchmark REQUIRED)
add_executable(bench_contemplate ${CMAKE_CURRENT_LIST_DIR}/bench_contemplate.cc)
target_link_libraries(bench_contemplate PRIVATE phaselock benchmark::benchmark)

# The adaptive discipline's decision at its largest window.
add_executable(bench_adaptive ${CMAKE_CURRENT_LIST_DIR}/bench_adaptive.cc)
target_link_libraries(bench_adaptive PRIVATE adaptive phaselock benchmark::benchmark)
