// Miner thread placement on CPUs (spread and NUMA) and scheduling priority.
#include "cpu/placement.h"

#include <numa.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"

constexpr int max_cpu_set = 1024;

int spread_cpu(int r, int cpu_count) {
  const int h = (cpu_count + 1) / 2;
  const int cpu = r < h ? 2 * r : 2 * (r - h) + 1;
  return cpu < cpu_count ? cpu : r;
}

int plain_cpu_for(int u, int cpu_count, int total_threads) {
  if (u < cpu_count) return spread_cpu(u, cpu_count);
  const int reserve = total_threads > 0 ? total_threads - cpu_count : 0;
  const int step = reserve > 0 ? std::max(1, cpu_count / reserve) : 1;
  return spread_cpu((step * (u - cpu_count)) % cpu_count, cpu_count);
}

int numa_cpu_for(int u, int cpu_count, int nodes, const std::vector<int>& node_cpus, int total_threads) {
  const int j = static_cast<int>(node_cpus.size());
  if (j == 0 || nodes <= 0) return -1;
  std::vector<int> even, odd;
  for (int cpu : node_cpus) (cpu % 2 == 0 ? even : odd).push_back(cpu);
  if (u < cpu_count) {
    const int k = (u / nodes) % j;
    if (k < static_cast<int>(even.size())) return even[k];
    const int o = k - static_cast<int>(even.size());
    return o < static_cast<int>(odd.size()) ? odd[o] : node_cpus[0];
  }
  const int reserve = total_threads > 0 ? total_threads - cpu_count : 0;
  const int c = (u - cpu_count) / nodes;
  int step = 1;
  if (reserve > 0) {
    const int q = (reserve + nodes - 1) / nodes;
    if (q > 0) step = std::max(1, j / q);
  }
  return node_cpus[(step * c) % j];
}

int gpu_control_cpu_for(int id, int gpu_threads, int cpu_count) {
  if (cpu_count < 2) return -1;
  const int reserved = std::min((gpu_threads + 7) / 8, cpu_count);
  if (reserved <= 0) return -1;
  const int slot = id % reserved;
  return cpu_count - reserved + slot;
}

priority_plan priority_for(int p, bool benchmark) {
  priority_plan plan;
  if (p != 0 || benchmark) {
    plan.nice = (p >= 1 && p <= 5) ? 10 - 5 * p : 18;
    plan.idle_class = p == 0;
  } else {
    plan.nice = 19;
    plan.idle_class = true;
  }
  return plan;
}

namespace {
bool bind_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

int numa_placed_cpu(int u) {
  const int nodes = numa_num_configured_nodes();
  if (nodes <= 0) return -1;
  const int node = u % nodes;
  bitmask* mask = numa_allocate_cpumask();
  if (!mask) return -1;
  std::vector<int> cpus;
  if (numa_node_to_cpus(node, mask) == 0)
    for (int cpu = 0; cpu < std::min(cpu_count, max_cpu_set); cpu++)
      if (numa_bitmask_isbitset(mask, cpu)) cpus.push_back(cpu);
  numa_free_cpumask(mask);
  return numa_cpu_for(u, cpu_count, nodes, cpus, thread_count);
}
}  // namespace

bool numa_placement_active() {
  return (numa_placement || settings.numa_force) && numa_available() >= 0;
}

void place_miner_thread(int id, bool is_gpu) {
  if (cpu_count < 2) return;
  if (is_gpu) {
    if (!settings.pin_gpu_threads) return;
    const int cpu = gpu_control_cpu_for(id, gpu_thread_count, cpu_count);
    if (cpu < 0 || cpu >= max_cpu_set) return;
    const int reserved = std::min((gpu_thread_count + 7) / 8, cpu_count);
    if (!bind_to_cpu(cpu))
      log_printf(LOG_WARNING, "GPU control thread %d: failed to set affinity to CPU %d: %s", id, cpu, strerror(errno));
    else
      log_printf(LOG_INFO, "\033[38;5;214mGPU control thread %d: pinned to CPU %d (reserved core %d/%d for GPUs)", id,
                 cpu, id % reserved + 1, reserved);
    return;
  }
  const int u = std::max(id, 0);
  const bool numa_on = numa_placement_active();
  int cpu = numa_on ? numa_placed_cpu(u) : -1;
  if (cpu < 0) cpu = plain_cpu_for(u, cpu_count, thread_count);
  if (!settings.cpu_affinity_given) {
    if (thread_count >= 2) {
      if (settings.opt_debug) log_printf(LOG_DEBUG, "Binding thread %d to cpu %d", id, cpu);
      if (cpu >= max_cpu_set)
        log_printf(LOG_ERR, "Invalid cpu_id=%d (CPU_SETSIZE=%d)\n", cpu, max_cpu_set);
      else if (!bind_to_cpu(cpu))
        fprintf(stderr, "pthread_setaffinity_np failed for thread %d: %s\n", id, strerror(errno));
    }
  } else {
    if (settings.opt_debug)
      log_printf(LOG_DEBUG, "Binding thread %d to cpu mask %lx\n", id,
                 static_cast<unsigned long>(settings.cpu_affinity));
    cpu_set_t set;
    CPU_ZERO(&set);
    // The mask has 64 bits; CPUs beyond it are left out of a masked binding.
    for (int i = 0; i < std::min(cpu_count, 64); i++)
      if (settings.cpu_affinity & (1ull << i)) CPU_SET(i, &set);
    if (CPU_COUNT(&set) > 0) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  if (settings.opt_debug) {
    if (numa_on)
      log_printf(LOG_DEBUG, "Thread %d running on CPU %d (NUMA node %d)\n", id, sched_getcpu(),
                 numa_node_of_cpu(sched_getcpu()));
    else
      log_printf(LOG_DEBUG, "Thread %d running on CPU %d (non-NUMA mode)\n", id, sched_getcpu());
  }
}

void apply_miner_priority(int id) {
  const priority_plan plan = priority_for(settings.cpu_priority, settings.benchmark_mode);
  if (settings.opt_debug && (settings.cpu_priority != 0 || settings.benchmark_mode))
    log_printf(LOG_DEBUG, "Thread %d priority %d (nice %d)", id, settings.cpu_priority, plan.nice);
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), plan.nice);
  if (plan.idle_class) {
    sched_param param{};
    if (sched_setscheduler(tid, SCHED_IDLE, &param) != 0) sched_setscheduler(tid, SCHED_BATCH, &param);
  }
}
