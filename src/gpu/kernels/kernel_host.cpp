// The kernel bodies compiled as C++: the fake driver and the tests run launches through these, one
// range of global thread indices at a time. Compiled with strict binary64 (no contraction), like
// the device images (-fmad=false), so both give the same bits.
#include "gpu/kernels/kernel_host.h"

#include <cstring>

#include "gpu/kernels/hoohash_kernel_body.h"
#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/pepew_kernel_body.h"
#include "gpu/kernels/smoke_kernel_body.h"

namespace {

// Device symbols as the module stores them; null where the module lacks one.
struct host_symbols {
  const double* matrix = nullptr;
  const double* scaled = nullptr;  // d_mat_scaled_gbl: only in the integer-chain images
  const uint32_t* abort_flag = nullptr;
  const uint8_t* pepew_header = nullptr;
  const uint8_t* target_be = nullptr;

  double element(int k) const { return matrix[k]; }
  bool abort_requested() const { return abort_flag != nullptr && kernel_flag_set(abort_flag); }
  uint32_t header_le32(int offset) const { return kernel_load_le32(pepew_header + offset); }
  uint32_t word_be(int i) const { return kernel_load_be32(target_be + 4 * i); }
};

// The same symbols read as an integer-chain image reads them: its plain path takes the prepared
// entries' bits.
struct host_integer_symbols : host_symbols {
  static constexpr bool integer_chain = true;
  uint64_t scaled_bits(int k) const { return kernel_double_bits(scaled[k]); }
};

void* find_symbol(const gpu_host_launch& launch, const char* name) {
  return launch.symbols.find != nullptr ? launch.symbols.find(launch.symbols.context, name)
                                        : nullptr;
}

host_symbols symbols_of(const gpu_host_launch& launch) {
  host_symbols s;
  // The host fills const_mat only on full double-rate devices, d_mat_fp64_gbl on the others.
  const char* matrix = gpu_full_fp64_capability(launch.capability) ? "const_mat" : "d_mat_fp64_gbl";
  s.matrix = static_cast<const double*>(find_symbol(launch, matrix));
  s.scaled = static_cast<const double*>(find_symbol(launch, gpu_prepared_matrix_symbol.name));
  s.abort_flag = static_cast<const uint32_t*>(find_symbol(launch, "g_abort_flag"));
  s.pepew_header = static_cast<const uint8_t*>(find_symbol(launch, "c_PepewHdr76"));
  s.target_be = static_cast<const uint8_t*>(find_symbol(launch, "c_Target"));
  return s;
}

// Each launch parameter is passed by address, as to the driver's launch call.
template <class T>
T parameter(const gpu_host_launch& launch, int index) {
  T value;
  memcpy(&value, launch.parameters[index], sizeof value);
  return value;
}

mining_parameters parameters_of(const gpu_host_launch& launch) {
  return mining_parameters{parameter<const gpu_job_block*>(launch, 0),
                           parameter<uint32_t*>(launch, 1),
                           parameter<gpu_result_record*>(launch, 2),
                           parameter<uint64_t*>(launch, 3),
                           parameter<uint64_t>(launch, 4),
                           parameter<uint32_t>(launch, 5)};
}

uint64_t thread_count(const gpu_host_launch& launch) {
  return (uint64_t)launch.grid * launch.block;
}

// Runs body(params, symbols, thread, threads, scratch) over the range with the arithmetic the
// loaded image carries: the integer chain when it defines the prepared matrix.
template <class Body>
void run_threads(const gpu_host_launch& launch, const host_symbols& symbols,
                 uint64_t first_thread, uint64_t end_thread, Body body) {
  const mining_parameters params = parameters_of(launch);
  uint32_t scratch[kernel_hoohash::scratch_words];
  const host_integer_symbols integer{symbols};
  for (uint64_t t = first_thread; t < end_thread; ++t) {
    if (symbols.scaled != nullptr) {
      body(params, integer, t, thread_count(launch), scratch);
    } else {
      body(params, symbols, t, thread_count(launch), scratch);
    }
  }
}

void hoohash_host(const gpu_host_launch& launch, uint64_t first_thread, uint64_t end_thread) {
  const host_symbols symbols = symbols_of(launch);
  if (symbols.matrix == nullptr || parameters_of(launch).job == nullptr) return;
  run_threads(launch, symbols, first_thread, end_thread,
              [](const mining_parameters& p, const auto& s, uint64_t t, uint64_t n, uint32_t* w) {
                hoohash_mining_thread(p, s, t, n, w);
              });
}

void pepew_host(const gpu_host_launch& launch, uint64_t first_thread, uint64_t end_thread) {
  const host_symbols symbols = symbols_of(launch);
  if (symbols.matrix == nullptr || symbols.pepew_header == nullptr ||
      symbols.target_be == nullptr || parameters_of(launch).job == nullptr)
    return;
  run_threads(launch, symbols, first_thread, end_thread,
              [](const mining_parameters& p, const auto& s, uint64_t t, uint64_t n, uint32_t* w) {
                pepew_mining_thread(p, s, t, n, w);
              });
}

void smoke_host(const gpu_host_launch& launch, uint64_t first_thread, uint64_t end_thread) {
  uint32_t* counter = parameter<uint32_t*>(launch, 0);
  if (counter == nullptr) return;
  for (uint64_t t = first_thread; t < end_thread; ++t) smoke_thread(counter, t);
}

}  // namespace

gpu_host_kernel_fn gpu_host_kernel(const char* name) {
  if (name == nullptr) return nullptr;
  if (strcmp(name, gpu_hoohash_kernel_name) == 0) return hoohash_host;
  if (strcmp(name, gpu_pepew_kernel_name) == 0) return pepew_host;
  if (strcmp(name, gpu_smoke_kernel_name) == 0) return smoke_host;
  return nullptr;
}
