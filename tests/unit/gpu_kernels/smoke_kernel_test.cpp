// The torture kernel's value and the smoke images the program carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/kernels/kernel_abi.h"
#include "gpu/kernels/kernel_host.h"
#include "gpu/kernels/smoke_images.h"
#include "gpu/kernels/smoke_kernel_body.h"

namespace {

// Runs the smoke kernel's host body over thread indices 0 to blocks * threads and returns the
// counter. The counter starts at zero. Each parameters entry points at an argument's value, so the
// single entry is the address of the pointer to the counter.
uint32_t run_smoke(unsigned blocks, unsigned threads) {
  uint32_t counter = 0;
  uint32_t* counter_ptr = &counter;
  void* parameters[1] = {&counter_ptr};
  gpu_host_launch launch;
  launch.grid = blocks;
  launch.block = threads;
  launch.parameters = parameters;
  // The thread count is multiplied in 64 bits so that large grids cannot overflow unsigned.
  gpu_host_kernel(gpu_smoke_kernel_name)(launch, 0, (uint64_t)blocks * threads);
  return counter;
}

}  // namespace

TEST(smoke_kernel, full_launch_leaves_the_expected_value) {
  EXPECT_EQ(run_smoke(gpu_smoke_blocks, gpu_smoke_threads), gpu_smoke_expected_value);
}

TEST(smoke_kernel, every_thread_counts) {
  // One thread more or less changes the sum: no thread's value is lost to the others.
  const uint32_t missing_last = run_smoke(gpu_smoke_blocks * gpu_smoke_threads - 1, 1);
  EXPECT_EQ(missing_last + smoke_thread_value(gpu_smoke_blocks * gpu_smoke_threads - 1),
            gpu_smoke_expected_value);
  // Makes sure the missing thread really contributes, or the sum check above would prove nothing.
  EXPECT_NE(smoke_thread_value(gpu_smoke_blocks * gpu_smoke_threads - 1), 0u);
}

TEST(smoke_images, picks_the_same_or_the_highest_lower_minor_of_the_major) {
  static const unsigned char bytes[1] = {0};
  // The table is in ascending capability order.
  const gpu_embedded_image table[] = {{75, bytes, 1}, {80, bytes, 1}, {86, bytes, 1},
                                      {89, bytes, 1}, {90, bytes, 1}, {100, bytes, 1},
                                      {120, bytes, 1}};
  struct row {
    int device, image;  // 0: none
  };
  // Examples: 87 and 88 fall back to 86 because 89 is above them, and 103 falls back to 100. 72
  // gets no image because 75 is higher, and 61, 110 and 130 get none because their major has no
  // image at or below them.
  const row rows[] = {{75, 75}, {72, 0},  {61, 0},    {80, 80}, {86, 86},   {87, 86}, {89, 89},
                      {88, 86}, {90, 90}, {103, 100}, {110, 0}, {121, 120}, {130, 0}};
  for (const row& r : rows) {
    const gpu_embedded_image* got = gpu_pick_image(table, std::size(table), r.device);
    EXPECT_EQ(got == nullptr ? 0 : got->capability, r.image) << "device " << r.device;
  }
  // An empty table yields no image.
  EXPECT_EQ(gpu_pick_image(nullptr, 0, 86), nullptr);
}

TEST(smoke_images, the_program_carries_one_cubin_per_built_capability) {
  // Images must appear in the same order as the built list.
  const std::vector<int> built = {VEK_IMAGE_CAPABILITIES};  // empty without nvcc
  const gpu_embedded_image_table table = gpu_smoke_images();
  ASSERT_EQ(table.count, built.size());
  const std::string kernel = gpu_smoke_kernel_name;
  for (size_t i = 0; i < table.count; ++i) {
    const gpu_embedded_image& image = table.images[i];
    EXPECT_EQ(image.capability, built[i]);
    ASSERT_GT(image.size, 64u);
    EXPECT_EQ(memcmp(image.bytes,
                     "\x7f"
                     "ELF",
                     4),
              0)
        << image.capability;
    // The kernel name has to appear in the image bytes as plain text.
    const std::string text(reinterpret_cast<const char*>(image.bytes), image.size);
    EXPECT_NE(text.find(kernel), std::string::npos) << image.capability;
    // The lookup by capability must return the entry inside the same table, not a copy.
    EXPECT_EQ(gpu_smoke_image_for(image.capability), &image);
  }
}
