// Loads the reference vector tables under tests/fixtures/vectors for the hash tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/hex.h"

namespace vectors {

using row = std::vector<std::string>;

// Rows of a tab-separated table, header line dropped.
inline std::vector<row> load(const std::string& name) {
  std::ifstream in(std::string(VEK_SOURCE_DIR) + "/tests/fixtures/vectors/" + name);
  std::vector<row> rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    row fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

inline std::vector<uint8_t> bytes(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  if (!hex2bin(out.data(), hex.c_str(), out.size())) out.clear();
  return out;
}

inline std::string hex(const uint8_t* data, size_t size) { return bin2hex(data, size); }

}  // namespace vectors
