// Fake CUDA driver: modules from ELF images in memory, their kernels and device symbols, kernel
// attributes and the occupancy model.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "fake_cuda_state.h"
#include "fake_elf.h"
#include "gpu/kernels/kernel_abi.h"

namespace {

using guard = std::lock_guard<std::mutex>;

constexpr unsigned symbol_type_function = 2;

fake_kernel_kind kind_of(const std::string& name) {
  if (name == gpu_hoohash_kernel_name || name == gpu_pepew_kernel_name)
    return fake_kernel_kind::mining;
  if (name == gpu_smoke_kernel_name) return fake_kernel_kind::smoke;
  return fake_kernel_kind::other;
}

// Plausible register counts: the hash kernels are the heavy ones.
int registers_of(const std::string& name) {
  if (name == gpu_hoohash_kernel_name) return 64;
  if (name == gpu_pepew_kernel_name) return 48;
  if (name == gpu_smoke_kernel_name) return 16;
  return 32;
}

fake_module* find_module(fake_cuda& state, cu_module module) {
  auto it = state.modules.find(module);
  return it == state.modules.end() ? nullptr : it->second.get();
}

fake_function* find_function(fake_cuda& state, cu_function function) {
  auto it = state.functions.find(function);
  return it == state.functions.end() ? nullptr : it->second;
}

int capability_of(fake_cuda& state, const fake_function& function) {
  return state.device_of(function.module->context).gpu.capability();
}

}  // namespace

int fake_blocks_per_sm(const fake_function& function, int capability, int block_size,
                       size_t shared_bytes) {
  if (block_size <= 0 || block_size > 1024) return 0;
  if (shared_bytes > static_cast<size_t>(function.max_dynamic_shared)) return 0;
  const fake_sm_limits limits = fake_limits_for(capability);
  const int threads = (block_size + 31) / 32 * 32;  // whole warps
  int blocks = std::min(limits.blocks_per_sm, limits.threads_per_sm / threads);
  blocks = std::min(blocks, fake_registers_per_sm / (function.registers * threads));
  if (shared_bytes > 0)
    blocks = std::min(blocks,
                      static_cast<int>(static_cast<size_t>(limits.shared_per_sm) / shared_bytes));
  return std::max(blocks, 0);
}

extern "C" {

cu_result cuModuleLoadData(cu_module* module, const void* image) {
  if (!module || !image) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_context* context = nullptr;
  if (cu_result status = state.current(&context); status != cu::success) return status;
  std::vector<fake_elf_symbol> symbols;
  if (fake_elf_read_symbols(static_cast<const uint8_t*>(image), fake_elf_symtab, &symbols) !=
      fake_elf_status::ok)
    return cu::error_invalid_image;
  auto loaded = std::make_unique<fake_module>();
  loaded->context = context;
  for (const fake_elf_symbol& symbol : symbols)
    if (symbol.defined && symbol.type == symbol_type_function)
      loaded->kernel_names.push_back(symbol.name);
  if (loaded->kernel_names.empty()) return cu::error_no_binary_for_gpu;
  std::vector<gpu_symbol_info> known(std::begin(gpu_module_symbols), std::end(gpu_module_symbols));
  known.push_back(gpu_prepared_matrix_symbol);
  for (const gpu_symbol_info& wanted : known) {
    const bool present = std::any_of(symbols.begin(), symbols.end(), [&](const auto& symbol) {
      return symbol.defined && symbol.type != symbol_type_function && symbol.name == wanted.name;
    });
    if (!present) continue;
    void* storage = state.add_region(wanted.bytes, fake_region_kind::module_global, context, 0);
    if (!storage) {
      for (auto& entry : loaded->globals) state.remove_region(entry.second.begin);
      return cu::error_out_of_memory;
    }
    loaded->globals[wanted.name] = *state.find_region(reinterpret_cast<uintptr_t>(storage), 1);
  }
  fake_module* handle = loaded.get();
  state.modules[handle] = std::move(loaded);
  *module = reinterpret_cast<cu_module>(handle);
  return cu::success;
}

cu_result cuModuleUnload(cu_module module) {
  fake_cuda& state = fake_state();
  fake_launch_runner* runner = nullptr;
  {
    guard hold(state.lock);
    if (cu_result status = state.ready(); status != cu::success) return status;
    fake_module* found = find_module(state, module);
    if (!found) return cu::error_invalid_handle;
    runner = &state.device_of(found->context).runner;
  }
  runner->wait_until_settled();  // its kernels may still be running
  guard hold(state.lock);
  fake_module* found = find_module(state, module);
  if (!found) return cu::error_invalid_handle;
  for (auto& function : found->functions) state.functions.erase(function.get());
  for (auto& entry : found->globals) state.remove_region(entry.second.begin);
  state.modules.erase(module);
  return cu::success;
}

cu_result cuModuleGetFunction(cu_function* function, cu_module module, const char* name) {
  if (!function || !name) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_module* found = find_module(state, module);
  if (!found) return cu::error_invalid_handle;
  const std::string wanted(name, strnlen(name, 4096));
  if (std::find(found->kernel_names.begin(), found->kernel_names.end(), wanted) ==
      found->kernel_names.end())
    return cu::error_not_found;
  for (auto& existing : found->functions)
    if (existing->name == wanted) {
      *function = reinterpret_cast<cu_function>(existing.get());
      return cu::success;
    }
  auto created = std::make_unique<fake_function>();
  created->module = found;
  created->name = wanted;
  created->body = gpu_host_kernel(wanted.c_str());
  created->kind = kind_of(wanted);
  created->registers = registers_of(wanted);
  fake_function* handle = created.get();
  found->functions.push_back(std::move(created));
  state.functions[handle] = handle;
  *function = reinterpret_cast<cu_function>(handle);
  return cu::success;
}

cu_result cuModuleGetGlobal_v2(cu_device_ptr* pointer, size_t* bytes, cu_module module,
                               const char* name) {
  if (!name) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_module* found = find_module(state, module);
  if (!found) return cu::error_invalid_handle;
  auto it = found->globals.find(std::string(name, strnlen(name, 4096)));
  if (it == found->globals.end()) return cu::error_not_found;
  if (pointer) *pointer = it->second.begin;
  if (bytes) *bytes = it->second.bytes;
  return cu::success;
}

cu_result cuFuncGetAttribute(int* value, int attribute, cu_function function) {
  if (!value) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_function* found = find_function(state, function);
  if (!found) return cu::error_invalid_handle;
  switch (attribute) {
    case cu::func_attr_max_threads_per_block:
      *value = std::min(1024, fake_registers_per_sm / found->registers / 32 * 32);
      return cu::success;
    case cu::func_attr_shared_size_bytes:
    case cu::func_attr_const_size_bytes:
    case cu::func_attr_local_size_bytes:
      *value = 0;
      return cu::success;
    case cu::func_attr_num_regs:
      *value = found->registers;
      return cu::success;
    case cu::func_attr_max_dynamic_shared_size_bytes:
      *value = found->max_dynamic_shared;
      return cu::success;
    case cu::func_attr_preferred_shared_memory_carveout:
      *value = found->carveout;
      return cu::success;
    default:
      return cu::error_invalid_value;
  }
}

cu_result cuFuncSetAttribute(cu_function function, int attribute, int value) {
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_function* found = find_function(state, function);
  if (!found) return cu::error_invalid_handle;
  if (attribute == cu::func_attr_max_dynamic_shared_size_bytes) {
    if (value < 0 || value > fake_limits_for(capability_of(state, *found)).shared_per_block_max)
      return cu::error_invalid_value;
    found->max_dynamic_shared = value;
    return cu::success;
  }
  if (attribute == cu::func_attr_preferred_shared_memory_carveout) {
    if (value < -1 || value > 100) return cu::error_invalid_value;
    found->carveout = value;
    return cu::success;
  }
  return cu::error_invalid_value;
}

cu_result cuFuncSetCacheConfig(cu_function function, int config) {
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_function* found = find_function(state, function);
  if (!found) return cu::error_invalid_handle;
  if (config < cu::func_cache_prefer_none || config > cu::func_cache_prefer_equal)
    return cu::error_invalid_value;
  found->cache_config = config;
  return cu::success;
}

cu_result cuOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, cu_function function,
                                                      int block_size, size_t shared_bytes) {
  if (!blocks || block_size <= 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_function* found = find_function(state, function);
  if (!found) return cu::error_invalid_handle;
  *blocks = fake_blocks_per_sm(*found, capability_of(state, *found), block_size, shared_bytes);
  return cu::success;
}

}  // extern "C"
