// How many worker threads the kernels may use.
#pragma once

#include <cstddef>

namespace ruvo::kernels {

// OMP_NUM_THREADS when it holds a positive number (OpenMP's form: digits, possibly
// followed by nested levels after a comma), at most 1024; else the CPUs this process
// may run on, at most `cap` when it is not 0 (memory-bound passes gain little from
// more threads, and on a busy machine each extra one is a straggler).
std::size_t thread_count(std::size_t cap = 0);

// The CPUs this process may run on (its affinity mask), at least 1.
std::size_t usable_cpus();

}  // namespace ruvo::kernels
