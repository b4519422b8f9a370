// Device memory within the device's budget, copies bounded by what the driver handed out, and
// pinned host memory mapped into the device's address space.
#include "fake_driver_harness.h"

namespace {

using namespace fake_test;

// The record "mem=1" gives the device the 1 MiB budget that the second half of this test spends
// exactly.
TEST(FakeMemory, CopiesStayInsideAllocationsAndTheBudgetHolds) {
  run_isolated({{"VEK_FAKE_GPUS", "mem=1"}}, [](libraries& l) {
    use_device(l, 0);
    cu_device_ptr block = 0;
    ASSERT_EQ(l.cu.mem_alloc(&block, 96), cu::success);
    uint8_t read[96], written[96];
    ASSERT_EQ(l.cu.memcpy_dtoh(read, block, 96), cu::success);
    // Only one of the two end bytes has to be non-zero, so a caller that counts on mem_alloc
    // zeroing its memory would read stale bytes here.
    EXPECT_NE(read[0] | read[95], 0) << "fresh device memory is not zeroed";
    for (int i = 0; i < 96; i++) written[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(l.cu.memcpy_htod(block, written, 96), cu::success);
    ASSERT_EQ(l.cu.memcpy_dtoh(read, block, 96), cu::success);
    EXPECT_EQ(std::memcmp(read, written, 96), 0);
    // written[i] holds i, so byte 0 of a read at offset 72 must be 72 if offset arithmetic inside
    // the allocation is honoured.
    ASSERT_EQ(l.cu.memcpy_dtoh(read, block + 72, 16), cu::success);
    EXPECT_EQ(read[0], 72) << "an inner range is the same memory";
    // 90 + 7 = 97 ends one byte past the 96-byte allocation, so the whole copy is refused, not
    // only the byte beyond the end.
    EXPECT_EQ(l.cu.memcpy_htod(block + 90, written, 7), cu::error_invalid_value)
        << "straddles the end";
    EXPECT_EQ(l.cu.memcpy_htod(block + 96, written, 1), cu::error_invalid_value) << "just past it";
    // 0x1000 is an address that mem_alloc never returned, so no allocation covers it.
    EXPECT_EQ(l.cu.memcpy_htod(0x1000, written, 1), cu::error_invalid_value) << "never handed out";
    // A zero-byte request is refused instead of returning an empty allocation.
    EXPECT_EQ(l.cu.mem_alloc(&block, 0), cu::error_invalid_value);

    // The budget: 1 MiB in all.
    cu_device_ptr big = 0, more = 0;
    // The 96 bytes held by block count against the budget, so (1 << 20) - 96 fills it exactly and
    // the 1-byte request after it has no room.
    EXPECT_EQ(l.cu.mem_alloc(&big, (1 << 20) - 96), cu::success);
    EXPECT_EQ(l.cu.mem_alloc(&more, 1), cu::error_out_of_memory);
    ASSERT_EQ(l.cu.mem_free(big), cu::success);
    EXPECT_EQ(l.cu.mem_free(big), cu::error_invalid_value) << "freed twice";
    // Freeing big returned its room to the budget, so the same 1-byte request now fits.
    EXPECT_EQ(l.cu.mem_alloc(&more, 1), cu::success);
    // block + 8 lies inside a live allocation, but mem_free accepts only the address that
    // mem_alloc handed out.
    EXPECT_EQ(l.cu.mem_free(block + 8), cu::error_invalid_value) << "not the start";
  });
}

TEST(FakeMemory, MappedHostMemoryHasTheSameAddressOnTheDevice) {
  run_isolated({{"VEK_FAKE_GPUS", "1"}}, [](libraries& l) {
    use_device(l, 0);
    void* mapped = nullptr;
    ASSERT_EQ(l.cu.mem_host_alloc(&mapped, 48,
                                  cu::mem_host_alloc_device_map | cu::mem_host_alloc_portable),
              cu::success);
    cu_device_ptr device = 0;
    ASSERT_EQ(l.cu.mem_host_get_device_pointer(&device, mapped, 0), cu::success);
    // A mapped host allocation gets a device address equal to its host address, so no translation
    // table is needed between the two.
    EXPECT_EQ(device, reinterpret_cast<uintptr_t>(mapped));
    // An address inside the mapped allocation maps to the same offset on the device, so device now
    // points 40 bytes in.
    ASSERT_EQ(l.cu.mem_host_get_device_pointer(&device, static_cast<uint8_t*>(mapped) + 40, 0),
              cu::success);
    EXPECT_EQ(device, reinterpret_cast<uintptr_t>(mapped) + 40);
    // The flags argument must be 0.
    EXPECT_EQ(l.cu.mem_host_get_device_pointer(&device, mapped, 1), cu::error_invalid_value);

    // Writes through the device pointer land in host memory, and the other way round.
    const uint64_t value = 0x1122334455667788;
    ASSERT_EQ(l.cu.memcpy_htod(device, &value, 8), cu::success);
    uint64_t seen = 0;
    std::memcpy(&seen, static_cast<uint8_t*>(mapped) + 40, 8);
    EXPECT_EQ(seen, value);

    void* pinned = nullptr;
    ASSERT_EQ(l.cu.mem_host_alloc(&pinned, 8, 0), cu::success);
    EXPECT_EQ(l.cu.mem_host_get_device_pointer(&device, pinned, 0), cu::error_invalid_value)
        << "allocated without the mapped flag";
    uint64_t on_stack = 0;
    // A stack address never came from mem_host_alloc, so it has no device pointer.
    EXPECT_EQ(l.cu.mem_host_get_device_pointer(&device, &on_stack, 0), cu::error_invalid_value);
    // A flag value outside the accepted ones makes the whole allocation fail.
    EXPECT_EQ(l.cu.mem_host_alloc(&pinned, 8, 0x100), cu::error_invalid_value);
    EXPECT_EQ(l.cu.mem_free_host(pinned), cu::success);
    EXPECT_EQ(l.cu.mem_free_host(mapped), cu::success);
    // The second free of the same host allocation is refused.
    EXPECT_EQ(l.cu.mem_free_host(mapped), cu::error_invalid_value);
    // Once freed, the host memory no longer has a device address.
    EXPECT_EQ(l.cu.mem_host_get_device_pointer(&device, mapped, 0), cu::error_invalid_value);
  });
}

}  // namespace
