// Kernel images: the ELF reader on sound and spoiled images, then modules through the driver
// (kernels and device symbols by the image's symbol table), kernel attributes and occupancy.
#include <fstream>
#include <functional>
#include <iterator>

#include "elf_image_builder.h"
#include "fake_driver_harness.h"
#include "fake_elf.h"
#include "gpu/kernels/kernel_abi.h"

namespace {

using namespace fake_test;

// Entries that give only a name become function symbols, so the image holds the two mining
// kernels, then four data objects, the last of them one the driver does not list.
elf_image mining_image() {
  return build_elf({{gpu_hoohash_kernel_name},
                    {gpu_pepew_kernel_name},
                    {"c_PrevHeader", elf_object, 32},
                    {"c_Target", elf_object, 32},
                    {"const_mat", elf_object, 32768},
                    {"unlisted_symbol", elf_object, 8}});
}

TEST(FakeElf, ReadsNamesTypesAndExtent) {
  const elf_image image = mining_image();
  // The builder appends 64 bytes after the region that the headers describe, so the extent must
  // stop short of the buffer's end by exactly that much.
  EXPECT_EQ(fake_elf_extent(image.bytes.data()), image.bytes.size() - 64);  // all but the padding
  std::vector<fake_elf_symbol> symbols;
  ASSERT_EQ(fake_elf_read_symbols(image.bytes.data(), fake_elf_symtab, &symbols),
            fake_elf_status::ok);
  // Index 0 is ELF's null symbol, and the six built entries follow in build order, which is why
  // const_mat, the fifth entry, sits at index 5.
  ASSERT_EQ(symbols.size(), 7u);  // with the null symbol
  EXPECT_EQ(symbols[1].name, gpu_hoohash_kernel_name);
  EXPECT_EQ(symbols[1].type, elf_function);
  EXPECT_TRUE(symbols[1].defined);
  EXPECT_EQ(symbols[5].name, "const_mat");
  EXPECT_EQ(symbols[5].type, elf_object);
  EXPECT_EQ(symbols[5].size, 32768u);
}

// Each case spoils a fresh image in the one header or symbol-table field named by its label; only
// the wrong magic counts as not ELF, and every other fault counts as malformed.
TEST(FakeElf, RefusesSpoiledImages) {
  struct spoil_case {
    const char* what;
    std::function<void(elf_image&)> spoil;
    fake_elf_status expected;
  };
  // Offsets relative to symtab_header reach into the symbol table's section header, and the header
  // 64 bytes before it belongs to the string table, whose size field the last case shrinks to 5
  // bytes so the names lose their terminators.
  const spoil_case cases[] = {
      {"magic", [](elf_image& i) { i.bytes[1] = 'e'; }, fake_elf_status::not_elf},
      {"32-bit class", [](elf_image& i) { i.bytes[4] = 1; }, fake_elf_status::malformed},
      {"big-endian", [](elf_image& i) { i.bytes[5] = 2; }, fake_elf_status::malformed},
      {"section header size", [](elf_image& i) { put<uint16_t>(&i.bytes, 58, 40); },
       fake_elf_status::malformed},
      {"no sections", [](elf_image& i) { put<uint16_t>(&i.bytes, 60, 0); },
       fake_elf_status::malformed},
      {"section table far away",
       [](elf_image& i) { put<uint64_t>(&i.bytes, 40, uint64_t{1} << 40); },
       fake_elf_status::malformed},
      {"section data far away",
       [](elf_image& i) { put<uint64_t>(&i.bytes, i.symtab_header + 64 + 24, uint64_t{1} << 40); },
       fake_elf_status::malformed},
      {"names in a code section",
       [](elf_image& i) { put<uint32_t>(&i.bytes, i.symtab_header + 40, 3); },
       fake_elf_status::malformed},
      {"names link out of range",
       [](elf_image& i) { put<uint32_t>(&i.bytes, i.symtab_header + 40, 9); },
       fake_elf_status::malformed},
      {"symbol size", [](elf_image& i) { put<uint64_t>(&i.bytes, i.symtab_header + 56, 16); },
       fake_elf_status::malformed},
      {"name offset", [](elf_image& i) { put<uint32_t>(&i.bytes, i.first_symbol, 0xffff); },
       fake_elf_status::malformed},
      {"unterminated names",
       [](elf_image& i) { put<uint64_t>(&i.bytes, i.symtab_header - 64 + 32, 5); },  // strtab size
       fake_elf_status::malformed},
  };
  // Every case starts from a new mining_image, so each spoil is checked on its own and never on
  // top of an earlier one.
  for (const spoil_case& c : cases) {
    elf_image image = mining_image();
    c.spoil(image);
    std::vector<fake_elf_symbol> symbols;
    EXPECT_EQ(fake_elf_read_symbols(image.bytes.data(), fake_elf_symtab, &symbols), c.expected)
        << c.what;
  }
  // A short buffer that is not ELF is read only up to its first wrong byte.
  const std::vector<uint8_t> short_text = {0x7f, 'E', 0};
  std::vector<fake_elf_symbol> symbols;
  EXPECT_EQ(fake_elf_read_symbols(short_text.data(), fake_elf_symtab, &symbols),
            fake_elf_status::not_elf);
}

// Loads the mining image and checks that kernels and data symbols are looked up by exact name and
// type from its symbol table.
TEST(FakeModules, KernelsAndListedSymbolsComeFromTheImage) {
  run_isolated({{"VEK_FAKE_GPUS", "1"}}, [](libraries& l) {
    use_device(l, 0);
    elf_image image = mining_image();
    cu_module module = nullptr;
    ASSERT_EQ(l.cu.module_load_data(&module, image.bytes.data()), cu::success);
    // Zeroing the caller's bytes right after loading proves that the lookups below depend only on
    // what the module copied during load.
    image.bytes.assign(image.bytes.size(), 0);  // the caller frees its copy after loading
    cu_function hoohash = nullptr, again = nullptr, missing = nullptr;
    ASSERT_EQ(l.cu.module_get_function(&hoohash, module, gpu_hoohash_kernel_name), cu::success);
    ASSERT_EQ(l.cu.module_get_function(&again, module, gpu_hoohash_kernel_name), cu::success);
    // Looking up the same kernel twice yields the same handle, so callers may compare function
    // handles.
    EXPECT_EQ(hoohash, again);
    EXPECT_EQ(l.cu.module_get_function(&again, module, gpu_pepew_kernel_name), cu::success);
    // A kernel name missing from the image, a data object, and a plain missing name all give
    // not_found.
    for (const char* absent : {gpu_smoke_kernel_name, "c_Target", "hoohash"})
      EXPECT_EQ(l.cu.module_get_function(&missing, module, absent), cu::error_not_found) << absent;

    cu_device_ptr target = 0, matrix = 0;
    size_t bytes = 0;
    ASSERT_EQ(l.cu.module_get_global(&target, &bytes, module, "c_Target"), cu::success);
    EXPECT_EQ(bytes, 32u);
    ASSERT_EQ(l.cu.module_get_global(&matrix, &bytes, module, "const_mat"), cu::success);
    EXPECT_EQ(bytes, 32768u);
    // unlisted_symbol is a data object in the image and is still refused, so globals are served
    // only for names on the driver's list; a kernel name is never a global.
    for (const char* absent : {"d_mat_fp64_gbl", "unlisted_symbol", gpu_hoohash_kernel_name})
      EXPECT_EQ(l.cu.module_get_global(&matrix, &bytes, module, absent), cu::error_not_found)
          << absent;

    uint8_t written[32], read[32];
    for (int i = 0; i < 32; i++) written[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(l.cu.memcpy_dtoh(read, target, 32), cu::success);
    // Unlike mem_alloc memory, a module's symbol storage starts zeroed.
    EXPECT_EQ(read[0] | read[31], 0) << "symbols start zeroed";
    ASSERT_EQ(l.cu.memcpy_htod(target, written, 32), cu::success);
    ASSERT_EQ(l.cu.memcpy_dtoh(read, target, 32), cu::success);
    EXPECT_EQ(std::memcmp(read, written, 32), 0);
    // A global's bounds come from its symbol size, so 33 bytes run one past c_Target.
    EXPECT_EQ(l.cu.memcpy_htod(target, written, 33), cu::error_invalid_value) << "past the symbol";

    // After unload, the module handle, its functions and its symbol memory are all gone, and a
    // second unload is refused.
    ASSERT_EQ(l.cu.module_unload(module), cu::success);
    EXPECT_EQ(l.cu.module_get_function(&again, module, gpu_hoohash_kernel_name),
              cu::error_invalid_handle);
    EXPECT_EQ(l.cu.memcpy_htod(target, written, 4), cu::error_invalid_value);
    EXPECT_EQ(l.cu.module_unload(module), cu::error_invalid_handle);
  });
}

// Load failures in order: no current context yet, text that is not ELF, an ELF whose name offset
// is spoiled (the same spoil as the "name offset" case above), and an image with data objects but
// no kernel.
TEST(FakeModules, RefusesImagesWithoutKernels) {
  run_isolated({{"VEK_FAKE_GPUS", "1"}}, [](libraries& l) {
    ASSERT_EQ(l.cu.init(0), cu::success);
    const elf_image image = mining_image();
    cu_module module = nullptr;
    // Only init has run here; the context comes from use_device on the next line.
    EXPECT_EQ(l.cu.module_load_data(&module, image.bytes.data()), cu::error_invalid_context);
    use_device(l, 0);
    const char ptx[] = "//\n.version 8.0\n.target sm_86\n";
    EXPECT_EQ(l.cu.module_load_data(&module, ptx), cu::error_invalid_image);
    elf_image spoiled = mining_image();
    put<uint32_t>(&spoiled.bytes, spoiled.first_symbol, 0xffff);
    EXPECT_EQ(l.cu.module_load_data(&module, spoiled.bytes.data()), cu::error_invalid_image);
    const elf_image symbols_only = build_elf({{"c_Target", elf_object, 32}});
    EXPECT_EQ(l.cu.module_load_data(&module, symbols_only.bytes.data()),
              cu::error_no_binary_for_gpu);
  });
}

// Kernel limits come from the record's compute capability, here 8.6.
TEST(FakeModules, KernelAttributesAndOccupancyFollowTheDevice) {
  run_isolated({{"VEK_FAKE_GPUS", "cc=8.6"}}, [](libraries& l) {
    use_device(l, 0);
    const elf_image image = mining_image();
    cu_module module = nullptr;
    cu_function kernel = nullptr;
    ASSERT_EQ(l.cu.module_load_data(&module, image.bytes.data()), cu::success);
    ASSERT_EQ(l.cu.module_get_function(&kernel, module, gpu_hoohash_kernel_name), cu::success);
    int registers = 0, threads = 0, shared = 0;
    ASSERT_EQ(l.cu.func_get_attribute(&registers, cu::func_attr_num_regs, kernel), cu::success);
    ASSERT_EQ(l.cu.func_get_attribute(&threads, cu::func_attr_max_threads_per_block, kernel),
              cu::success);
    EXPECT_GT(registers, 0);
    // A block of the largest allowed size, multiplied by the kernel's register count, must fit a
    // register file of 65536 registers.
    EXPECT_LE(threads * registers, 65536) << "a full block fits the register file";

    EXPECT_EQ(l.cu.func_set_attribute(kernel, cu::func_attr_preferred_shared_memory_carveout, 50),
              cu::success);
    // The carveout is a percentage, so 101 is out of range.
    EXPECT_EQ(l.cu.func_set_attribute(kernel, cu::func_attr_preferred_shared_memory_carveout, 101),
              cu::error_invalid_value);
    EXPECT_EQ(
        l.cu.func_set_attribute(kernel, cu::func_attr_max_dynamic_shared_size_bytes, 99 * 1024),
        cu::success);
    EXPECT_EQ(
        l.cu.func_set_attribute(kernel, cu::func_attr_max_dynamic_shared_size_bytes, 100 * 1024),
        cu::error_invalid_value)
        << "beyond what a block may have on 8.6";
    ASSERT_EQ(l.cu.func_get_attribute(&shared, cu::func_attr_max_dynamic_shared_size_bytes, kernel),
              cu::success);
    EXPECT_EQ(shared, 99 * 1024);
    EXPECT_EQ(l.cu.func_set_cache_config(kernel, cu::func_cache_prefer_l1), cu::success);
    // 4 is outside the cache configurations that the driver accepts.
    EXPECT_EQ(l.cu.func_set_cache_config(kernel, 4), cu::error_invalid_value);

    // Occupancy: never more threads than an SM holds, fewer blocks for bigger blocks and for
    // more shared memory, none for a block that cannot run.
    int previous = 1 << 30;
    // Block sizes double from one warp to 1024 threads; previous starts at 1 << 30 so that the
    // first size passes the check that blocks never rise.
    for (int block : {32, 64, 128, 256, 512, 1024}) {
      int blocks = -1;
      ASSERT_EQ(l.cu.occupancy_max_active_blocks(&blocks, kernel, block, 0), cu::success);
      EXPECT_GE(blocks, 1) << block;
      // An SM holds at most 1536 resident threads.
      EXPECT_LE(blocks * block, 1536) << block;
      EXPECT_LE(blocks, previous) << block;
      previous = blocks;
      int with_shared = -1;
      ASSERT_EQ(l.cu.occupancy_max_active_blocks(&with_shared, kernel, block, 36 * 1024),
                cu::success);
      EXPECT_LE(with_shared, blocks);
      // Three blocks of 36 KiB would need 108 KiB, more than the 100 KiB available, so at most two
      // fit.
      EXPECT_LE(with_shared, 2) << "36 KiB a block in 100 KiB";
    }
    int blocks = -1;
    // 1025 threads exceeds the largest block size, which gives zero blocks rather than an error; a
    // block of 0 threads is an error.
    ASSERT_EQ(l.cu.occupancy_max_active_blocks(&blocks, kernel, 1025, 0), cu::success);
    EXPECT_EQ(blocks, 0);
    EXPECT_EQ(l.cu.occupancy_max_active_blocks(&blocks, kernel, 0, 0), cu::error_invalid_value);
  });
}

// The same loader on an image in nvcc's own format (built with the tests where nvcc exists).
TEST(FakeModules, LoadsAnNvccBuiltImage) {
#ifndef VEK_FAKE_TEST_CUBIN
  // Without the macro the build holds no image file, so the test is skipped rather than failed.
  GTEST_SKIP() << "nvcc was not found when the build was configured";
#else
  run_isolated({{"VEK_FAKE_GPUS", "cc=7.5"}}, [](libraries& l) {
    use_device(l, 0);
    std::ifstream file(VEK_FAKE_TEST_CUBIN, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty()) << VEK_FAKE_TEST_CUBIN;
    // A real image has no trailing padding, so the extent must cover the whole file.
    ASSERT_EQ(fake_elf_extent(reinterpret_cast<const uint8_t*>(image.data())), image.size())
        << "the headers give the whole file";
    cu_module module = nullptr;
    cu_function kernel = nullptr;
    ASSERT_EQ(l.cu.module_load_data(&module, image.data()), cu::success);
    EXPECT_EQ(l.cu.module_get_function(&kernel, module, gpu_hoohash_kernel_name), cu::success);
    EXPECT_EQ(l.cu.module_get_function(&kernel, module, gpu_smoke_kernel_name), cu::success);
    // This image lacks the pepew kernel, and the lookup reports that as not_found.
    EXPECT_EQ(l.cu.module_get_function(&kernel, module, gpu_pepew_kernel_name),
              cu::error_not_found);
    struct symbol_case {
      const char* name;
      cu_result result;
      size_t bytes;
    };
    // Which globals are served depends on this image's symbol table: const_mat was found in the
    // built image but is absent here, and its expected byte count of 0 means bytes is left at the
    // 0 it starts with.
    const symbol_case symbols[] = {{"c_PrevHeader", cu::success, 32},
                                   {"d_mat_fp64_gbl", cu::success, 32768},
                                   {"g_abort_flag", cu::success, 4},
                                   {"const_mat", cu::error_not_found, 0}};
    for (const symbol_case& c : symbols) {
      cu_device_ptr pointer = 0;
      size_t bytes = 0;
      EXPECT_EQ(l.cu.module_get_global(&pointer, &bytes, module, c.name), c.result) << c.name;
      EXPECT_EQ(bytes, c.bytes) << c.name;
    }
  });
#endif
}

}  // namespace
