// Reads the symbol names of an ELF64 little-endian image given only its start address, as
// cuModuleLoadData receives it: the headers say how far the image extends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t fake_elf_max_extent = uint64_t{256} << 20;  // refuse larger images unread
constexpr unsigned fake_elf_max_sections = 4096;

constexpr uint32_t fake_elf_symtab = 2;   // SHT_SYMTAB
constexpr uint32_t fake_elf_dynsym = 11;  // SHT_DYNSYM

struct fake_elf_symbol {
  std::string name;
  unsigned type = 0;     // STT_*: 1 object, 2 function
  unsigned binding = 0;  // STB_*: 0 local, 1 global, 2 weak
  bool defined = false;  // st_shndx != SHN_UNDEF
  uint64_t size = 0;
};

enum class fake_elf_status { ok, not_elf, malformed };

// Reads the symbols of every section of `section_type` (symbol tables of that kind). `image`
// must hold at least the extent the headers declare; the header itself is read byte by byte up
// to the first byte that is not ELF, so a short non-ELF buffer is never overrun.
fake_elf_status fake_elf_read_symbols(const uint8_t* image, uint32_t section_type,
                                      std::vector<fake_elf_symbol>* symbols);
// The image's extent from its headers, or 0 when it is not a well-formed ELF64 image.
uint64_t fake_elf_extent(const uint8_t* image);
