// vek_hashcheck: prints the Hoohash v110, PEPEW or XELIS v3 digest of each input line, for checking
// against other sources.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "algo/hoohash.h"
#include "algo/pepew.h"
#include "algo/xelis_v3.h"
#include "blake3.h"
#include "core/hex.h"

namespace {

struct options {
  bool detail = false;
  bool node_form = false;
};

// The XELIS scratchpad, allocated on the first xelis line and reused.
struct xelis_pad {
  std::unique_ptr<xelis_scratch> scratch;
  xelis_scratch* get() {
    if (!scratch) scratch = std::make_unique<xelis_scratch>();
    return scratch.get();
  }
};

struct matrix_cache {
  std::unique_ptr<hoohash_matrix> matrix = std::make_unique<hoohash_matrix>();
  uint8_t seed[32] = {};
  bool valid = false;

  const hoohash_matrix& for_seed(const uint8_t new_seed[32]) {
    if (!valid || memcmp(seed, new_seed, 32) != 0) {
      hoohash_generate_matrix(new_seed, matrix.get());
      memcpy(seed, new_seed, 32);
      valid = true;
    }
    return *matrix;
  }
};

bool parse_u64(const char* text, uint64_t* value) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  *value = strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// Checked digit by digit first: hex2bin logs what it rejects, and stdout carries only digests.
bool parse_hex(const char* text, uint8_t* out, size_t size) {
  if (!text || strlen(text) != 2 * size) return false;
  for (const char* p = text; *p; ++p)
    if (!isxdigit((unsigned char)*p)) return false;
  return hex2bin(out, text, size);
}

void print_result(const options& opt, const uint8_t header_digest[32], const hoohash_detail& detail,
                  bool pepew) {
  uint8_t shown[32];
  if (opt.node_form) {
    for (int i = 0; i < 32; ++i)
      shown[i] = pepew ? detail.unlimited_result[31 - i] : detail.unlimited_result[i];
  } else {
    memcpy(shown, detail.result, 32);
  }
  if (!opt.detail) {
    printf("%s\n", bin2hex(shown, 32).c_str());
    return;
  }
  printf("%s header_digest=%s P=%" PRIu32 " transforms=%d product=%s\n", bin2hex(shown, 32).c_str(),
         bin2hex(header_digest, 32).c_str(), detail.product_seed, detail.transform_count,
         bin2hex(detail.folded, 32).c_str());
}

// One input line; false (with a message on stderr) when it is not a valid request.
bool handle_line(char* line, const char* source, long line_number, const options& opt,
                 matrix_cache& cache, xelis_pad& pad) {
  char* saveptr = nullptr;
  char* first = strtok_r(line, " \t\r\n", &saveptr);
  if (!first || first[0] == '#') return true;
  char* second = strtok_r(nullptr, " \t\r\n", &saveptr);
  char* third = strtok_r(nullptr, " \t\r\n", &saveptr);
  char* extra = strtok_r(nullptr, " \t\r\n", &saveptr);
  auto detail = std::make_unique<hoohash_detail>();
  if (strcmp(first, "pepew") == 0) {
    uint8_t header[80];
    if (!parse_hex(second, header, 80) || third) {
      fprintf(stderr, "%s:%ld: expected \"pepew HEADER80_HEX\" (160 hex digits)\n", source,
              line_number);
      return false;
    }
    uint8_t seed[32], digest[32];
    pepew_matrix_seed(header, seed);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, header, 80);
    blake3_hasher_finalize(&hasher, digest, 32);
    const uint32_t nonce = (uint32_t)header[76] | (uint32_t)header[77] << 8 |
                           (uint32_t)header[78] << 16 | (uint32_t)header[79] << 24;
    hoohash_matrix_hash_detail(cache.for_seed(seed), digest, nonce, detail.get());
    print_result(opt, digest, *detail, true);
    return true;
  }
  if (strcmp(first, "xelis") == 0) {
    uint8_t work[xelis_work_size];
    if (!parse_hex(second, work, sizeof work) || third) {
      fprintf(stderr, "%s:%ld: expected \"xelis MINERWORK_HEX\" (224 hex digits)\n", source,
              line_number);
      return false;
    }
    uint8_t hash[xelis_hash_size];
    xelis_hash_v3(work, pad.get(), hash);
    printf("%s\n", bin2hex(hash, sizeof hash).c_str());
    return true;
  }
  uint8_t pre_pow_hash[32];
  uint64_t timestamp = 0, nonce = 0;
  if (!parse_hex(first, pre_pow_hash, 32) || !parse_u64(second, &timestamp) ||
      !parse_u64(third, &nonce) || extra) {
    fprintf(stderr,
            "%s:%ld: expected \"PRE_POW_HASH_HEX TIMESTAMP NONCE\" (64 hex digits, two decimals)\n",
            source, line_number);
    return false;
  }
  uint8_t digest[32];
  hoohash_header_digest(pre_pow_hash, timestamp, nonce, digest);
  hoohash_matrix_hash_detail(cache.for_seed(pre_pow_hash), digest, nonce, detail.get());
  print_result(opt, digest, *detail, false);
  return true;
}

bool handle_stream(FILE* in, const char* source, const options& opt, matrix_cache& cache,
                   xelis_pad& pad) {
  bool ok = true;
  char line[1024];
  long line_number = 0;
  while (fgets(line, sizeof line, in)) {
    ++line_number;
    if (!strchr(line, '\n') && !feof(in)) {
      fprintf(stderr, "%s:%ld: line too long\n", source, line_number);
      int c;
      while ((c = fgetc(in)) != EOF && c != '\n') {
      }
      ok = false;
      continue;
    }
    ok = handle_line(line, source, line_number, opt, cache, pad) && ok;
  }
  return ok;
}

void usage() {
  fprintf(
      stderr,
      "usage: vek_hashcheck [--detail] [--node] [--trig=auto|sleef-fma|sleef|libc] [FILE...]\n"
      "  reads lines \"PRE_POW_HASH_HEX TIMESTAMP NONCE\", \"pepew HEADER80_HEX\" or \"xelis "
      "MINERWORK_HEX\" (stdin without FILE)\n"
      "  --detail  also print the header digest, P, the transform count and the folded product\n"
      "  --node    print the digest as the node shows it (no transform limit; PEPEW "
      "byte-reversed)\n"
      "  --trig    force the sin/cos library (default: chosen for this CPU)\n");
}

bool parse_trig(const char* name) {
  static const struct {
    const char* name;
    hoohash_trig value;
  } choices[] = {{"auto", hoohash_trig::automatic},
                 {"sleef-fma", hoohash_trig::sleef_fma},
                 {"sleef", hoohash_trig::sleef_plain},
                 {"libc", hoohash_trig::libc}};
  for (const auto& c : choices) {
    if (strcmp(name, c.name) == 0) {
      hoohash_force_trig(c.value);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  int first_file = argc;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--detail") == 0) {
      opt.detail = true;
    } else if (strcmp(argv[i], "--node") == 0) {
      opt.node_form = true;
    } else if (strncmp(argv[i], "--trig=", 7) == 0) {
      if (!parse_trig(argv[i] + 7)) {
        usage();
        return 2;
      }
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage();
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      usage();
      return 2;
    } else {
      first_file = i;
      break;
    }
  }
  matrix_cache cache;
  xelis_pad pad;
  bool ok = true;
  if (first_file == argc) {
    ok = handle_stream(stdin, "stdin", opt, cache, pad);
  } else {
    for (int i = first_file; i < argc; ++i) {
      FILE* in = strcmp(argv[i], "-") == 0 ? stdin : fopen(argv[i], "r");
      if (!in) {
        fprintf(stderr, "%s: %s\n", argv[i], strerror(errno));
        ok = false;
        continue;
      }
      ok = handle_stream(in, argv[i], opt, cache, pad) && ok;
      if (in != stdin) fclose(in);
    }
  }
  fflush(stdout);
  return ok ? 0 : 1;
}
