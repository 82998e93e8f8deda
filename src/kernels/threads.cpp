/*
 * Picks the worker count: a positive OMP_NUM_THREADS (which ignores `cap`), else the process's
 * allowed CPUs, capped when `cap` is nonzero.
 */
#include "kernels/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace ruvo::kernels {

std::size_t thread_count(std::size_t cap) {
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(env, &end, 10);
        // "8" or "8,4" gives 8; "0", "abc" or "8x" fall through to the CPUs.
        if (end != env && v > 0 && (*end == '\0' || *end == ','))
            return static_cast<std::size_t>(std::min(v, 1024ull));
    }
    const std::size_t cpus = usable_cpus();
    return cap ? std::min(cpus, cap) : cpus;
}

std::size_t usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    // hardware_concurrency may answer 0, hence at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ruvo::kernels
