// ELF64 symbol-table reader for the fake driver's module loader and its tests.
#include "fake_elf.h"

#include <cstring>

namespace {

// Section types from the ELF standard: a string table, and NOBITS, which occupies no file bytes.
constexpr uint32_t section_strtab = 3;
constexpr uint32_t section_nobits = 8;
// Fixed ELF64 record sizes, which are used to check the entry sizes declared in the header.
constexpr size_t header_bytes = 64;
constexpr size_t section_header_bytes = 64;
constexpr size_t program_header_bytes = 56;
constexpr size_t symbol_bytes = 24;
constexpr size_t max_symbol_name = 4096;

template <typename T>
T read(const uint8_t* at) {
  T value;
  // memcpy allows reads at unaligned offsets inside the image.
  std::memcpy(&value, at, sizeof value);  // little-endian host, as the images are
  return value;
}

struct section {
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint64_t entry_size;
};

// In an ELF64 section header, the offsets 4, 24, 32, 40 and 56 hold sh_type, sh_offset, sh_size,
// sh_link and sh_entsize.
section section_at(const uint8_t* image, uint64_t table, unsigned index) {
  const uint8_t* at = image + table + uint64_t{index} * section_header_bytes;
  return {read<uint32_t>(at + 4), read<uint64_t>(at + 24), read<uint64_t>(at + 32),
          read<uint32_t>(at + 40), read<uint64_t>(at + 56)};
}

// Dividing the limit by unit before multiplying keeps count * unit from overflowing, and a unit of
// 0 is treated as 1; offset 1000 with 3 entries of 64 bytes gives end 1192.
bool within(uint64_t offset, uint64_t count, uint64_t unit, uint64_t* end) {
  if (offset > fake_elf_max_extent || count > fake_elf_max_extent / (unit ? unit : 1)) return false;
  *end = offset + count * unit;
  return *end <= fake_elf_max_extent;
}

// Checks the identification bytes one at a time so a short buffer that is not ELF is not overrun.
fake_elf_status check_identification(const uint8_t* image) {
  static const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
  for (size_t i = 0; i < sizeof magic; i++)
    if (image[i] != magic[i]) return fake_elf_status::not_elf;
  // Byte 4 is the class (2 means 64-bit), byte 5 the data encoding (1 means little-endian) and
  // byte 6 the version.
  const bool is_64_bit_little_endian = image[4] == 2 && image[5] == 1 && image[6] == 1;
  return is_64_bit_little_endian ? fake_elf_status::ok : fake_elf_status::malformed;
}

}  // namespace

uint64_t fake_elf_extent(const uint8_t* image) {
  if (!image || check_identification(image) != fake_elf_status::ok) return 0;
  // These header fields are e_phoff, e_shoff, e_phentsize, e_phnum, e_shentsize and e_shnum.
  const uint64_t program_table = read<uint64_t>(image + 32);
  const uint64_t section_table = read<uint64_t>(image + 40);
  const unsigned program_entry = read<uint16_t>(image + 54);
  const unsigned program_count = read<uint16_t>(image + 56);
  const unsigned section_entry = read<uint16_t>(image + 58);
  const unsigned section_count = read<uint16_t>(image + 60);
  if (section_count == 0 || section_count > fake_elf_max_sections ||
      section_entry != section_header_bytes)
    return 0;
  if (program_count != 0 && program_entry != program_header_bytes) return 0;
  uint64_t extent = header_bytes, end = 0;
  if (!within(program_table, program_count, program_header_bytes, &end)) return 0;
  if (program_count != 0 && end > extent) extent = end;
  if (!within(section_table, section_count, section_header_bytes, &end) ||
      section_table < header_bytes)
    return 0;
  if (end > extent) extent = end;
  for (unsigned i = 0; i < section_count; i++) {
    const section s = section_at(image, section_table, i);
    // Entry 0 is the null section and NOBITS sections have no file bytes, so neither one extends
    // the extent.
    if (s.type == section_nobits || i == 0) continue;
    if (!within(s.offset, s.size, 1, &end)) return 0;
    if (end > extent) extent = end;
  }
  // The extent is the furthest end among the header, both tables and every section with file
  // contents.
  return extent;
}

fake_elf_status fake_elf_read_symbols(const uint8_t* image, uint32_t section_type,
                                      std::vector<fake_elf_symbol>* symbols) {
  symbols->clear();
  if (!image) return fake_elf_status::not_elf;
  if (fake_elf_status status = check_identification(image); status != fake_elf_status::ok)
    return status;
  // Checking the extent first bounds every table, section and string offset read below, given that
  // the caller supplies at least that many bytes.
  if (fake_elf_extent(image) == 0) return fake_elf_status::malformed;
  const uint64_t table = read<uint64_t>(image + 40);
  const unsigned count = read<uint16_t>(image + 60);
  for (unsigned i = 1; i < count; i++) {
    const section symbols_section = section_at(image, table, i);
    if (symbols_section.type != section_type) continue;
    // The link must name another existing section, and that section must be the symbols' string
    // table.
    if (symbols_section.entry_size != symbol_bytes || symbols_section.size % symbol_bytes != 0 ||
        symbols_section.link == 0 || symbols_section.link >= count)
      return fake_elf_status::malformed;
    const section names = section_at(image, table, symbols_section.link);
    if (names.type != section_strtab) return fake_elf_status::malformed;
    const char* name_base = reinterpret_cast<const char*>(image + names.offset);
    for (uint64_t offset = 0; offset < symbols_section.size; offset += symbol_bytes) {
      const uint8_t* at = image + symbols_section.offset + offset;
      const uint32_t name_offset = read<uint32_t>(at);
      if (name_offset >= names.size) return fake_elf_status::malformed;
      const size_t room = static_cast<size_t>(names.size - name_offset);
      const size_t length =
          strnlen(name_base + name_offset, room < max_symbol_name ? room : max_symbol_name);
      // If the length reaches room, the name has no terminator inside the string table; if it
      // reaches the cap, the name is too long.
      if (length == room || length == max_symbol_name) return fake_elf_status::malformed;
      fake_elf_symbol symbol;
      symbol.name.assign(name_base + name_offset, length);
      // The low nibble of st_info is the type and the high nibble is the binding; st_shndx sits at
      // offset 6 and st_size at offset 16.
      symbol.type = at[4] & 0x0f;
      symbol.binding = at[4] >> 4;
      symbol.defined = read<uint16_t>(at + 6) != 0;
      symbol.size = read<uint64_t>(at + 16);
      symbols->push_back(std::move(symbol));
    }
  }
  return fake_elf_status::ok;
}
