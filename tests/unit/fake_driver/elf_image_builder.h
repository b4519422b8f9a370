// Builds small ELF64 images with a symbol table, as stand-ins for kernel images: functions are the
// kernels, objects the device symbols. Offsets of the parts a test may want to spoil are returned.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fake_test {

constexpr unsigned elf_object = 1;    // STT_OBJECT
constexpr unsigned elf_function = 2;  // STT_FUNC

struct elf_symbol {
  std::string name;
  unsigned type = elf_function;
  uint64_t size = 0;
};

struct elf_image {
  std::vector<uint8_t> bytes;
  size_t symtab_header = 0;  // offset of the symbol table's section header
  size_t first_symbol = 0;   // offset of symbol 1 (symbol 0 is the null symbol)
};

template <typename T>
void put(std::vector<uint8_t>* bytes, size_t offset, T value) {
  std::memcpy(bytes->data() + offset, &value, sizeof value);
}

// Layout: header | names | symbols | 16 bytes of "text" | section headers (null, strtab, symtab,
// text) | 64 bytes of padding, so a test may spoil a header without reading past the buffer.
inline elf_image build_elf(const std::vector<elf_symbol>& symbols) {
  std::string names(1, '\0');
  std::vector<uint32_t> name_offsets;
  for (const elf_symbol& symbol : symbols) {
    name_offsets.push_back(static_cast<uint32_t>(names.size()));
    names += symbol.name;
    names += '\0';
  }
  const size_t names_at = 64;
  const size_t symbols_at = (names_at + names.size() + 7) / 8 * 8;
  const size_t symbols_size = 24 * (symbols.size() + 1);
  const size_t text_at = symbols_at + symbols_size;
  const size_t sections_at = text_at + 16;
  elf_image image;
  std::vector<uint8_t>& b = image.bytes;
  b.assign(sections_at + 4 * 64 + 64, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(b.data(), ident, sizeof ident);
  put<uint16_t>(&b, 16, 1);    // relocatable
  put<uint16_t>(&b, 18, 190);  // the CUDA machine number
  put<uint32_t>(&b, 20, 1);
  put<uint64_t>(&b, 40, sections_at);
  put<uint16_t>(&b, 52, 64);
  put<uint16_t>(&b, 58, 64);
  put<uint16_t>(&b, 60, 4);
  std::memcpy(b.data() + names_at, names.data(), names.size());
  for (size_t i = 0; i < symbols.size(); i++) {
    const size_t at = symbols_at + 24 * (i + 1);
    put<uint32_t>(&b, at, name_offsets[i]);
    b[at + 4] = static_cast<uint8_t>(1 << 4 | symbols[i].type);  // global binding
    put<uint16_t>(&b, at + 6, 3);                                // defined in the text section
    put<uint64_t>(&b, at + 16, symbols[i].size);
  }
  auto section = [&](int index, uint32_t type, size_t offset, size_t size, uint32_t link,
                     uint64_t entry_size) {
    const size_t at = sections_at + 64 * static_cast<size_t>(index);
    put<uint32_t>(&b, at + 4, type);
    put<uint64_t>(&b, at + 24, offset);
    put<uint64_t>(&b, at + 32, size);
    put<uint32_t>(&b, at + 40, link);
    put<uint64_t>(&b, at + 56, entry_size);
  };
  section(1, 3, names_at, names.size(), 0, 0);     // string table
  section(2, 2, symbols_at, symbols_size, 1, 24);  // symbol table
  section(3, 1, text_at, 16, 0, 0);                // code
  image.symtab_header = sections_at + 2 * 64;
  image.first_symbol = symbols_at + 24;
  return image;
}

}  // namespace fake_test
