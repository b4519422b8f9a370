// The fake CUDA driver's state: registries, memory regions, per-capability limits, fork handling.
#include "fake_cuda_state.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {

// Region sizes are rounded up to a multiple of this before allocation, because std::aligned_alloc
// requires the size to be a multiple of the alignment.
constexpr size_t region_alignment = 256;

// A reference to the pointer is returned so that the fork handler can swap in a new state;
// fake_state dereferences whatever the slot holds at that moment.
fake_cuda*& state_slot() {
  static fake_cuda* slot = new fake_cuda;  // never destroyed: launch threads may outlive main
  return slot;
}

// A forked child has none of the parent's launch threads, and the parent's lock may have been
// held at the fork: the child starts over with an uninitialised driver.
void start_over_in_child() {
  fake_cuda* fresh = new fake_cuda;
  // The old state is linked, not deleted: destroying it could mean destroying a mutex that is
  // still marked locked by a thread that does not exist in the child.
  fresh->parent = state_slot();
  state_slot() = fresh;
  // Only the forking thread survives in the child, so this clears the single thread-local that
  // could still point into the old state's contexts array.
  fake_thread_context() = nullptr;
}

// The GNU constructor attribute runs this at load time, so the handler is in place before any
// entry point can be called; only the child hook is set.
[[gnu::constructor]] void register_fork_handler() {
  pthread_atfork(nullptr, nullptr, start_over_in_child);
}

}  // namespace

fake_cuda& fake_state() { return *state_slot(); }

fake_context*& fake_thread_context() {
  thread_local fake_context* current = nullptr;
  return current;
}

// Capabilities not listed fall to the default; for example, 86 gives 1536 threads and 16 blocks
// per multiprocessor, 100 KiB shared per multiprocessor and 99 KiB per block opt-in.
fake_sm_limits fake_limits_for(int capability) {
  switch (capability) {
    case 75:
      return {1024, 16, 64 * 1024, 64 * 1024};
    case 80:
    case 87:
      return {2048, 32, 164 * 1024, 163 * 1024};
    case 86:
      return {1536, 16, 100 * 1024, 99 * 1024};
    case 89:
      return {1536, 24, 100 * 1024, 99 * 1024};
    case 90:
    case 100:
    case 103:
      return {2048, 32, 228 * 1024, 227 * 1024};
    case 120:
    case 121:
      return {1536, 32, 100 * 1024, 99 * 1024};
    case 70:
    case 72:
      return {2048, 32, 96 * 1024, 96 * 1024};
    default:
      return {2048, 32, 64 * 1024, 48 * 1024};
  }
}

cu_result fake_cuda::current(fake_context** context) {
  if (cu_result status = ready(); status != cu::success) return status;
  fake_context* candidate = fake_thread_context();
  // A handle is accepted only if it points into the first devices.size() slots of this state's
  // contexts array, so a pointer into a parent state's array is refused.
  const bool ours = candidate >= contexts.data() && candidate < contexts.data() + devices.size();
  // A slot whose references have dropped to 0 is rejected even though the pointer lies in range.
  if (!ours || candidate->references == 0) return cu::error_invalid_context;
  *context = candidate;
  return cu::success;
}

const fake_region* fake_cuda::find_region(uintptr_t address, size_t bytes) const {
  // upper_bound returns the first region starting after address, so the one before it is the only
  // region that can contain it; with regions at 4096 (300 bytes) and 8192, address 4200 steps back
  // to 4096 with offset 104.
  auto it = regions.upper_bound(address);
  if (it == regions.begin()) return nullptr;
  --it;
  const fake_region& region = it->second;
  const uintptr_t offset = address - region.begin;
  // Comparing bytes with region.bytes - offset avoids overflowing offset + bytes; the recorded
  // size is the unrounded one, so the padding is out of range.
  if (offset >= region.bytes || bytes > region.bytes - offset) return nullptr;
  return &region;
}

void* fake_cuda::add_region(size_t bytes, fake_region_kind kind, fake_context* owner,
                            uint8_t fill) {
  // A zero size is refused, and so is any size above 2^40 bytes, which also keeps the rounding
  // below from overflowing.
  if (bytes == 0 || bytes > (size_t{1} << 40)) return nullptr;
  // For example, 300 bytes rounds to 512.
  const size_t rounded = (bytes + region_alignment - 1) / region_alignment * region_alignment;
  void* memory = std::aligned_alloc(region_alignment, rounded);
  if (!memory) return nullptr;
  // The padding is filled as well as the requested bytes.
  std::memset(memory, fill, rounded);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(memory);
  regions[begin] = fake_region{begin, bytes, kind, owner};
  return memory;
}

void fake_cuda::remove_region(uintptr_t begin) {
  auto it = regions.find(begin);
  if (it == regions.end()) return;
  // Only registered start addresses get here, and each of them came from aligned_alloc, so free is
  // the matching release.
  std::free(reinterpret_cast<void*>(begin));
  regions.erase(it);
}

void fake_cuda::destroy_context_resources(fake_context* context) {
  for (auto it = modules.begin(); it != modules.end();) {
    fake_module& module = *it->second;
    if (module.context != context) {
      ++it;
      continue;
    }
    // The functions registry holds raw pointers owned by the module, so they are unregistered
    // before the module erase frees them.
    for (auto& function : module.functions) functions.erase(function.get());
    it = modules.erase(it);
  }
  std::erase_if(streams, [&](const auto& entry) { return entry.second->context == context; });
  std::erase_if(events, [&](const auto& entry) { return entry.second->context == context; });
  // Regions of every kind owned by the context are freed, not only device memory.
  for (auto it = regions.begin(); it != regions.end();) {
    if (it->second.owner != context) {
      ++it;
      continue;
    }
    std::free(reinterpret_cast<void*>(it->first));
    it = regions.erase(it);
  }
  fake_device& device = device_of(context);
  // The count is reset outright because every region owned by the context is gone; the allocations
  // and launches counters are left as they are.
  device.allocated_bytes = 0;
  device.runner.reset();
}
