// Fake CUDA driver: kernel launches (the host-compiled kernel bodies on the device's CPU threads),
// launch faults, streams and events.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fake_cuda_state.h"
#include "gpu/kernels/kernel_abi.h"

namespace {

using guard = std::lock_guard<std::mutex>;

// One kernel argument: its size and, for a pointer, the bytes it must reach (0: not a pointer).
struct argument_layout {
  size_t bytes;
  size_t pointee_bytes;
};
constexpr argument_layout mining_arguments[] = {
    {8, sizeof(gpu_job_block)}, {8, 4}, {8, sizeof(gpu_result_record)}, {8, 8}, {8, 0}, {4, 0}};
constexpr argument_layout smoke_arguments[] = {{8, 4}};

void* find_symbol(void* context, const char* name) {
  const auto& globals = static_cast<fake_module*>(context)->globals;
  auto it = globals.find(std::string_view(name));
  return it == globals.end() ? nullptr : reinterpret_cast<void*>(it->second.begin);
}

template <typename T>
T* argument_pointer(const fake_launch& launch, size_t index) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(launch.argument_words[index]));
}

// Copies the arguments (the caller's variables may be gone before the launch runs) and checks
// that every pointer reaches memory the driver handed out; a stray one fails the launch as an
// illegal address, as the device would, instead of letting the body write through it.
cu_result copy_arguments(fake_cuda& state, void** parameters, const argument_layout* layout,
                         size_t count, fake_launch* launch) {
  if (!parameters) return cu::error_invalid_value;
  launch->argument_words.assign(count, 0);
  launch->arguments.resize(count);
  for (size_t i = 0; i < count; i++) {
    if (!parameters[i]) return cu::error_invalid_value;
    std::memcpy(&launch->argument_words[i], parameters[i], layout[i].bytes);
    launch->arguments[i] = &launch->argument_words[i];
    if (layout[i].pointee_bytes != 0 &&
        !state.find_region(static_cast<uintptr_t>(launch->argument_words[i]),
                           layout[i].pointee_bytes))
      launch->outcome = cu::error_illegal_address;
  }
  return cu::success;
}

// The faults that act once a launch's body has run.
void plan_after_effects(fake_device& device, const fake_function& function, fake_launch* launch) {
  const fake_faults& faults = device.gpu.faults;
  if (function.kind == fake_kernel_kind::smoke && faults.smoke_wrong) {
    launch->after = [](fake_launch& ended) {
      if (ended.outcome == cu::success) *argument_pointer<uint32_t>(ended, 0) += 1;
    };
  } else if (function.kind == fake_kernel_kind::mining && faults.bad_digest_every != 0) {
    const uint32_t every = faults.bad_digest_every;
    uint64_t* hits = &device.hits;
    launch->after = [every, hits](fake_launch& ended) {
      if (ended.outcome != cu::success) return;
      if (*argument_pointer<uint32_t>(ended, 1) != gpu_found_complete) return;
      if (++*hits % every == 0) argument_pointer<gpu_result_record>(ended, 2)->digest[0] ^= 0xff;
    };
  }
}

std::chrono::microseconds modelled_time(const fake_device& device, const fake_function& function,
                                        unsigned grid, unsigned block, unsigned shared_bytes) {
  if (device.gpu.wave_us == 0) return std::chrono::microseconds(0);
  const int per_sm =
      fake_blocks_per_sm(function, device.gpu.capability(), static_cast<int>(block), shared_bytes);
  const uint64_t per_wave =
      uint64_t{device.gpu.sms} * static_cast<uint64_t>(per_sm > 0 ? per_sm : 1);
  const uint64_t waves = (grid + per_wave - 1) / per_wave;
  return std::chrono::microseconds(waves * device.gpu.wave_us);
}

// A timing launch of a mining kernel counts its hashes instead of hashing them, and takes the
// modelled time on the device clock at once.
void model_timing_launch(const fake_device& device, const fake_function& function, unsigned grid, unsigned block,
                         unsigned shared_bytes, fake_launch* launch) {
  fake_launch_shape shape;
  shape.sms = device.gpu.sms;
  shape.blocks_per_sm = fake_blocks_per_sm(function, device.gpu.capability(), static_cast<int>(block), shared_bytes);
  shape.grid = grid;
  shape.block = block;
  shape.hashes_asked = launch->argument_words[4];
  launch->body = fake_timing_launch_body;
  launch->device_ns = fake_modelled_ns(device.gpu.timing, shape);
}

fake_stream* find_stream(fake_cuda& state, cu_stream stream) {
  auto it = state.streams.find(stream);
  return it == state.streams.end() ? nullptr : it->second.get();
}

fake_event* find_event(fake_cuda& state, cu_event event) {
  auto it = state.events.find(event);
  return it == state.events.end() ? nullptr : it->second.get();
}

cu_result launch_locked(fake_cuda& state, cu_function function, unsigned grid, unsigned block,
                        unsigned shared_bytes, cu_stream stream, void** parameters) {
  fake_context* context = nullptr;
  if (cu_result status = state.current(&context); status != cu::success) return status;
  auto found = state.functions.find(function);
  if (found == state.functions.end()) return cu::error_invalid_handle;
  fake_function& kernel = *found->second;
  fake_stream* queue = stream ? find_stream(state, stream) : nullptr;
  if (stream && !queue) return cu::error_invalid_handle;
  if (kernel.module->context != context || (queue && queue->context != context))
    return cu::error_invalid_context;
  fake_device& device = state.device_of(context);
  if (cu_result status = device.runner.error(); status != cu::success) return status;
  if (shared_bytes > static_cast<unsigned>(kernel.max_dynamic_shared))
    return cu::error_invalid_value;
  if (static_cast<uint64_t>(block) * kernel.registers > fake_registers_per_sm)
    return cu::error_launch_out_of_resources;

  const uint32_t launch_number = ++device.launches;
  const fake_faults& faults = device.gpu.faults;
  if (faults.launch_fail_from != 0 && launch_number >= faults.launch_fail_from)
    return cu::error_launch_failed;
  if (!kernel.body || kernel.kind == fake_kernel_kind::other) {
    std::fprintf(stderr, "fake libcuda: no host body for kernel %s\n", kernel.name.c_str());
    return cu::error_launch_failed;
  }
  auto launch = std::make_unique<fake_launch>();
  const bool mining = kernel.kind == fake_kernel_kind::mining;
  const cu_result copied = mining ? copy_arguments(state, parameters, mining_arguments,
                                                   std::size(mining_arguments), launch.get())
                                  : copy_arguments(state, parameters, smoke_arguments,
                                                   std::size(smoke_arguments), launch.get());
  if (copied != cu::success) return copied;
  if (faults.exec_fail_at == launch_number) launch->outcome = cu::error_launch_failed;
  launch->body = kernel.body;
  if (mining && launch->argument_words[5] == gpu_mode_timing) model_timing_launch(device, kernel, grid, block, shared_bytes, launch.get());
  launch->launch.grid = grid;
  launch->launch.block = block;
  launch->launch.parameters = launch->arguments.data();
  launch->launch.capability = device.gpu.capability();
  launch->launch.symbols = gpu_host_symbols{find_symbol, kernel.module};
  launch->modelled = launch->device_ns ? std::chrono::microseconds(0)
                                       : modelled_time(device, kernel, grid, block, shared_bytes);
  plan_after_effects(device, kernel, launch.get());

  const bool hangs = kernel.kind == fake_kernel_kind::smoke && faults.smoke_hang;
  const uint64_t sequence =
      hangs ? device.runner.submit_hung() : device.runner.submit(std::move(launch));
  if (queue) queue->last_launch = sequence;
  return cu::success;
}

}  // namespace

extern "C" {

cu_result cuLaunchKernel(cu_function function, unsigned int grid_x, unsigned int grid_y,
                         unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                         unsigned int block_z, unsigned int shared_bytes, cu_stream stream,
                         void** parameters, void** extra) {
  // The host bodies index threads along x only, as the engine launches them.
  if (grid_x == 0 || grid_x > 0x7fffffffu || block_x == 0 || block_x > 1024 || grid_y != 1 ||
      grid_z != 1 || block_y != 1 || block_z != 1 || extra)
    return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  return launch_locked(state, function, grid_x, block_x, shared_bytes, stream, parameters);
}

cu_result cuStreamCreate(cu_stream* stream, unsigned int flags) {
  if (!stream || (flags & ~cu::stream_non_blocking) != 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_context* context = nullptr;
  if (cu_result status = state.current(&context); status != cu::success) return status;
  auto created = std::make_unique<fake_stream>();
  created->context = context;
  *stream = reinterpret_cast<cu_stream>(created.get());
  state.streams[created.get()] = std::move(created);
  return cu::success;
}

cu_result cuStreamDestroy_v2(cu_stream stream) {
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  return state.streams.erase(stream) == 1 ? cu::success : cu::error_invalid_handle;
}

cu_result cuStreamSynchronize(cu_stream stream) {
  fake_cuda& state = fake_state();
  fake_launch_runner* runner = nullptr;
  uint64_t target = 0;
  {
    guard hold(state.lock);
    fake_context* context = nullptr;
    if (!stream) {
      if (cu_result status = state.current(&context); status != cu::success) return status;
      runner = &state.device_of(context).runner;
      target = runner->last_submitted();
    } else {
      if (cu_result status = state.ready(); status != cu::success) return status;
      fake_stream* found = find_stream(state, stream);
      if (!found) return cu::error_invalid_handle;
      runner = &state.device_of(found->context).runner;
      target = found->last_launch;
    }
  }
  return runner->wait_through(target);
}

cu_result cuEventCreate(cu_event* event, unsigned int flags) {
  constexpr unsigned known = 0x01 | cu::event_disable_timing | 0x04;  // blocking, timing, IPC
  if (!event || (flags & ~known) != 0) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  fake_context* context = nullptr;
  if (cu_result status = state.current(&context); status != cu::success) return status;
  auto created = std::make_unique<fake_event>();
  created->context = context;
  created->timing = (flags & cu::event_disable_timing) == 0;
  *event = reinterpret_cast<cu_event>(created.get());
  state.events[created.get()] = std::move(created);
  return cu::success;
}

cu_result cuEventRecord(cu_event event, cu_stream stream) {
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_event* found = find_event(state, event);
  if (!found) return cu::error_invalid_handle;
  fake_launch_runner& runner = state.device_of(found->context).runner;
  uint64_t target = 0;
  if (stream) {
    fake_stream* queue = find_stream(state, stream);
    if (!queue) return cu::error_invalid_handle;
    if (queue->context != found->context) return cu::error_invalid_handle;
    target = queue->last_launch;
  } else {
    // The default stream orders after everything submitted to the device so far.
    fake_context* context = nullptr;
    if (cu_result status = state.current(&context); status != cu::success) return status;
    if (context != found->context) return cu::error_invalid_handle;
    target = runner.last_submitted();
  }
  if (cu_result status = runner.error(); status != cu::success) return status;
  found->recorded = true;
  found->target = target;
  // The device runs every launch in submission order, so the event's time is the clock once all
  // of them so far ended, whichever stream it is on.
  found->clock_target = runner.last_submitted();
  return cu::success;
}

cu_result cuEventQuery(cu_event event) {
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_event* found = find_event(state, event);
  if (!found) return cu::error_invalid_handle;
  if (!found->recorded) return cu::success;
  cu_result error = cu::success;
  if (!state.device_of(found->context).runner.done_through(found->target, &error))
    return cu::error_not_ready;
  return error;
}

cu_result cuEventElapsedTime(float* milliseconds, cu_event start, cu_event end) {
  if (!milliseconds) return cu::error_invalid_value;
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  fake_event* first = find_event(state, start);
  fake_event* last = find_event(state, end);
  if (!first || !last || first->context != last->context || !first->timing || !last->timing ||
      !first->recorded || !last->recorded)
    return cu::error_invalid_handle;
  fake_launch_runner& runner = state.device_of(first->context).runner;
  uint64_t from = 0, to = 0;
  if (cu_result status = runner.clock_at(first->clock_target, &from); status != cu::success) return status;
  if (cu_result status = runner.clock_at(last->clock_target, &to); status != cu::success) return status;
  *milliseconds = static_cast<float>((static_cast<double>(to) - static_cast<double>(from)) / 1e6);
  return cu::success;
}

cu_result cuEventDestroy_v2(cu_event event) {
  fake_cuda& state = fake_state();
  guard hold(state.lock);
  if (cu_result status = state.ready(); status != cu::success) return status;
  return state.events.erase(event) == 1 ? cu::success : cu::error_invalid_handle;
}

}  // extern "C"
