// Command line of the test pool.
#include "pool_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pool_control.h"

namespace {

enum option_id {
  opt_port = 1000, opt_dialect, opt_style, opt_diff_format, opt_difficulty, opt_job_interval, opt_extranonce,
  opt_extranonce_size, opt_extranonce2_size, opt_keep_jobs, opt_no_duplicate_check, opt_strict_lines,
  opt_max_line, opt_ping_interval, opt_seed, opt_tls_cert, opt_tls_key, opt_record, opt_control_file,
  opt_verbose, opt_silent, opt_silent_after_jobs, opt_silent_after_ms, opt_drop_after_jobs, opt_drop_after_ms,
  opt_split_lines, opt_garbage_after_jobs, opt_oversized_after_jobs, opt_oversized_bytes,
  opt_reconnect_after_jobs, opt_reconnect_to, opt_extranonce_after_jobs, opt_new_extranonce,
  opt_extranonce_prefixed, opt_reject_all, opt_stop_listening_after_ms, opt_stop_listening_after_connections,
  opt_exit_after_ms, opt_no_hash_check, opt_answer_first, opt_help,
};

const option long_options[] = {
    {"port", required_argument, nullptr, opt_port},
    {"dialect", required_argument, nullptr, opt_dialect},
    {"style", required_argument, nullptr, opt_style},
    {"diff-format", required_argument, nullptr, opt_diff_format},
    {"difficulty", required_argument, nullptr, opt_difficulty},
    {"job-interval-ms", required_argument, nullptr, opt_job_interval},
    {"extranonce", required_argument, nullptr, opt_extranonce},
    {"extranonce-size", required_argument, nullptr, opt_extranonce_size},
    {"extranonce2-size", required_argument, nullptr, opt_extranonce2_size},
    {"keep-jobs", required_argument, nullptr, opt_keep_jobs},
    {"no-duplicate-check", no_argument, nullptr, opt_no_duplicate_check},
    {"no-hash-check", no_argument, nullptr, opt_no_hash_check},
    {"answer-first", no_argument, nullptr, opt_answer_first},
    {"strict-lines", no_argument, nullptr, opt_strict_lines},
    {"max-line", required_argument, nullptr, opt_max_line},
    {"ping-interval-ms", required_argument, nullptr, opt_ping_interval},
    {"seed", required_argument, nullptr, opt_seed},
    {"tls-cert", required_argument, nullptr, opt_tls_cert},
    {"tls-key", required_argument, nullptr, opt_tls_key},
    {"record", required_argument, nullptr, opt_record},
    {"control-file", required_argument, nullptr, opt_control_file},
    {"verbose", no_argument, nullptr, opt_verbose},
    {"silent", no_argument, nullptr, opt_silent},
    {"silent-after-jobs", required_argument, nullptr, opt_silent_after_jobs},
    {"silent-after-ms", required_argument, nullptr, opt_silent_after_ms},
    {"drop-after-jobs", required_argument, nullptr, opt_drop_after_jobs},
    {"drop-after-ms", required_argument, nullptr, opt_drop_after_ms},
    {"split-lines", required_argument, nullptr, opt_split_lines},
    {"garbage-after-jobs", required_argument, nullptr, opt_garbage_after_jobs},
    {"oversized-after-jobs", required_argument, nullptr, opt_oversized_after_jobs},
    {"oversized-bytes", required_argument, nullptr, opt_oversized_bytes},
    {"reconnect-after-jobs", required_argument, nullptr, opt_reconnect_after_jobs},
    {"reconnect-to", required_argument, nullptr, opt_reconnect_to},
    {"set-extranonce-after-jobs", required_argument, nullptr, opt_extranonce_after_jobs},
    {"new-extranonce", required_argument, nullptr, opt_new_extranonce},
    {"mining-set-extranonce", no_argument, nullptr, opt_extranonce_prefixed},
    {"reject-all", required_argument, nullptr, opt_reject_all},
    {"stop-listening-after-ms", required_argument, nullptr, opt_stop_listening_after_ms},
    {"stop-listening-after-connections", required_argument, nullptr, opt_stop_listening_after_connections},
    {"exit-after-ms", required_argument, nullptr, opt_exit_after_ms},
    {"help", no_argument, nullptr, opt_help},
    {nullptr, 0, nullptr, 0},
};

bool parse_long(const char* text, long long low, long long high, long long& out) {
  errno = 0;
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

bool parse_int(const char* text, int low, int high, int& out) {
  long long value = 0;
  if (!parse_long(text, low, high, value)) return false;
  out = static_cast<int>(value);
  return true;
}

bool is_hex(const char* text) {
  size_t n = std::strlen(text);
  return n > 0 && n % 2 == 0 && std::strspn(text, "0123456789abcdefABCDEF") == n;
}

}  // namespace

options_result parse_pool_options(int argc, char** argv, pool_config& config, std::string& message) {
  bool diff_format_given = false, ping_given = false;
  optind = 1;
  opterr = 0;
  int c = 0;
  auto bad = [&](const char* what) {
    message = std::string("invalid value for --") + what + ": " + (optarg ? optarg : "");
    return options_result::error;
  };
  auto& s = config.script;
  while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
    int n = 0;
    long long big = 0;
    switch (c) {
      case opt_port:
        if (!parse_int(optarg, 0, 65535, config.port)) return bad("port");
        break;
      case opt_dialect:
        if (!std::strcmp(optarg, "htn")) config.dialect = pool_dialect::htn;
        else if (!std::strcmp(optarg, "pepepow")) config.dialect = pool_dialect::pepepow;
        else if (!std::strcmp(optarg, "xelis")) config.dialect = pool_dialect::xelis;
        else return bad("dialect");
        break;
      case opt_style:
        if (!std::strcmp(optarg, "bridge")) config.style = htn_style::bridge;
        else if (!std::strcmp(optarg, "miningcore")) config.style = htn_style::miningcore;
        else return bad("style");
        break;
      case opt_diff_format:
        if (!std::strcmp(optarg, "go")) config.diff_format = diff_style::go;
        else if (!std::strcmp(optarg, "miningcore")) config.diff_format = diff_style::miningcore;
        else return bad("diff-format");
        diff_format_given = true;
        break;
      case opt_difficulty: {
        char* end = nullptr;
        config.difficulty = std::strtod(optarg, &end);
        if (end == optarg || *end || !(config.difficulty > 0) || config.difficulty > 1e300) return bad("difficulty");
        break;
      }
      case opt_job_interval: {
        std::string text(optarg);
        size_t dash = text.find('-');
        std::string low = text.substr(0, dash), high = dash == std::string::npos ? low : text.substr(dash + 1);
        if (!parse_int(low.c_str(), 10, 3600000, config.job_interval_min_ms) ||
            !parse_int(high.c_str(), config.job_interval_min_ms, 3600000, config.job_interval_max_ms))
          return bad("job-interval-ms");
        break;
      }
      case opt_extranonce:
        if (!is_hex(optarg) || std::strlen(optarg) > 64) return bad("extranonce");
        config.extranonce = optarg;
        break;
      case opt_extranonce_size:
        if (!parse_int(optarg, 0, 8, config.extranonce_size)) return bad("extranonce-size");
        break;
      case opt_extranonce2_size:
        if (!parse_int(optarg, 1, 32, config.extranonce2_size)) return bad("extranonce2-size");
        break;
      case opt_keep_jobs:
        if (!parse_int(optarg, 1, 100000, config.keep_jobs)) return bad("keep-jobs");
        break;
      case opt_no_duplicate_check: config.duplicate_check = false; break;
      case opt_no_hash_check: config.xel_hash_check = false; break;
      case opt_answer_first: config.xel_answer_first = true; break;
      case opt_strict_lines: config.strict_lines = true; break;
      case opt_max_line:
        if (!parse_int(optarg, 64, 1 << 26, n)) return bad("max-line");
        config.max_line = static_cast<size_t>(n);
        break;
      case opt_ping_interval:
        if (!parse_int(optarg, 0, 3600000, config.ping_interval_ms)) return bad("ping-interval-ms");
        ping_given = true;
        break;
      case opt_seed:
        if (!parse_long(optarg, 0, INT64_MAX, big)) return bad("seed");
        config.seed = static_cast<uint64_t>(big);
        break;
      case opt_tls_cert: config.tls_cert = optarg; break;
      case opt_tls_key: config.tls_key = optarg; break;
      case opt_record: config.record_path = optarg; break;
      case opt_control_file: config.control_file = optarg; break;
      case opt_verbose: config.verbose = true; break;
      case opt_silent: s.silent = true; break;
      case opt_silent_after_jobs: if (!parse_int(optarg, 0, 1 << 30, s.silent_after_jobs)) return bad("silent-after-jobs"); break;
      case opt_silent_after_ms: if (!parse_int(optarg, 0, 1 << 30, s.silent_after_ms)) return bad("silent-after-ms"); break;
      case opt_drop_after_jobs: if (!parse_int(optarg, 0, 1 << 30, s.drop_after_jobs)) return bad("drop-after-jobs"); break;
      case opt_drop_after_ms: if (!parse_int(optarg, 0, 1 << 30, s.drop_after_ms)) return bad("drop-after-ms"); break;
      case opt_split_lines: if (!parse_int(optarg, 0, 60000, s.split_delay_ms)) return bad("split-lines"); break;
      case opt_garbage_after_jobs: if (!parse_int(optarg, 0, 1 << 30, s.garbage_after_jobs)) return bad("garbage-after-jobs"); break;
      case opt_oversized_after_jobs: if (!parse_int(optarg, 0, 1 << 30, s.oversized_after_jobs)) return bad("oversized-after-jobs"); break;
      case opt_oversized_bytes:
        if (!parse_int(optarg, 16, 1 << 26, n)) return bad("oversized-bytes");
        s.oversized_bytes = static_cast<size_t>(n);
        break;
      case opt_reconnect_after_jobs: if (!parse_int(optarg, 0, 1 << 30, s.reconnect_after_jobs)) return bad("reconnect-after-jobs"); break;
      case opt_reconnect_to: {
        std::string error;
        if (!parse_control_command(std::string("reconnect ") + optarg, error)) return bad("reconnect-to");
        s.reconnect_to = optarg;
        break;
      }
      case opt_extranonce_after_jobs: if (!parse_int(optarg, 0, 1 << 30, s.extranonce_after_jobs)) return bad("set-extranonce-after-jobs"); break;
      case opt_new_extranonce:
        if (!is_hex(optarg) || std::strlen(optarg) > 64) return bad("new-extranonce");
        s.new_extranonce = optarg;
        break;
      case opt_extranonce_prefixed: s.extranonce_mining_prefix = true; break;
      case opt_reject_all: {
        const char* colon = std::strchr(optarg, ':');
        std::string code(optarg, colon ? static_cast<size_t>(colon - optarg) : std::strlen(optarg));
        if (!colon || !parse_int(code.c_str(), -100000, 100000, s.reject_code) || s.reject_code == 0)
          return bad("reject-all (CODE:MESSAGE)");
        s.reject_message = colon + 1;
        break;
      }
      case opt_stop_listening_after_ms: if (!parse_int(optarg, 0, 1 << 30, s.stop_listening_after_ms)) return bad("stop-listening-after-ms"); break;
      case opt_stop_listening_after_connections: if (!parse_int(optarg, 1, 1 << 30, s.stop_listening_after_connections)) return bad("stop-listening-after-connections"); break;
      case opt_exit_after_ms: if (!parse_int(optarg, 0, 1 << 30, s.exit_after_ms)) return bad("exit-after-ms"); break;
      case opt_help: return options_result::help;
      default:
        message = std::string("unknown option ") + (optind > 0 && optind <= argc ? argv[optind - 1] : "");
        return options_result::error;
    }
  }
  if (optind < argc) {
    message = std::string("unexpected argument ") + argv[optind];
    return options_result::error;
  }
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    message = "--tls-cert and --tls-key go together";
    return options_result::error;
  }
  if (!diff_format_given && config.style == htn_style::miningcore) config.diff_format = diff_style::miningcore;
  if (!ping_given && config.dialect == pool_dialect::xelis) config.ping_interval_ms = 25000;
  if (config.dialect == pool_dialect::pepepow && config.extranonce_size == 0) config.extranonce_size = 4;
  if (config.dialect == pool_dialect::xelis) config.extranonce_size = 32;
  return options_result::ok;
}

std::string pool_usage(const char* program) {
  std::string text = std::string("Usage: ") + program + " [options]\n" +
R"(A local stratum pool for tests: listens on 127.0.0.1, prints "listening on 127.0.0.1:PORT" first.

  --port N                     port to listen on (0: any free port; default 0)
  --dialect htn|pepepow|xelis  protocol spoken (default htn)
  --style bridge|miningcore    HTN server family imitated (default bridge)
  --diff-format go|miningcore  difficulty numbers as 1e-07 / 1E-05 (default: by style)
  --difficulty D               share difficulty (default 1)
  --job-interval-ms N[-M]      a new job every N ms, or randomly every N to M ms (default 1000)
  --extranonce HEX             fixed extranonce (HTN: sent with set_extranonce; PEPEPOW: extranonce1)
  --extranonce-size N          HTN: per-connection extranonce of N bytes; PEPEPOW: extranonce1 bytes (4)
  --extranonce2-size N         PEPEPOW extranonce2 bytes (default 4)
  --keep-jobs N                jobs kept for submits, older ones are "not found" (default 32)
  --no-duplicate-check         accept the same share more than once
  --no-hash-check              XELIS: take any well-formed nonce without hashing it
  --answer-first               XELIS: answer true before checking, as the official pool does
                               (the record keeps the real verdict)
  --strict-lines               close on an empty line or a line received in pieces
  --max-line N                 close when N bytes arrive without a newline (default 10240)
  --ping-interval-ms N         send mining.ping every N ms (default 25000 for xelis, else off)
  --seed N                     fixed random seed for the jobs
  --tls-cert FILE --tls-key FILE  speak TLS with this certificate and key (PEM)
  --record FILE                JSON lines of every line received and sent, and share verdicts
  --control-file FILE          read control commands appended to FILE (also read from stdin)
  --verbose                    print every line received and sent
Misbehaviour ("after N jobs": after the Nth notify on a connection; 0: right after authorize):
  --silent                     never send or answer anything
  --silent-after-jobs N | --silent-after-ms N     stop sending and answering
  --drop-after-jobs N | --drop-after-ms N         close the connection
  --split-lines MS             send every line in two writes, MS ms apart
  --garbage-after-jobs N       send a line that is not JSON
  --oversized-after-jobs N     send a line of --oversized-bytes bytes (default 20000)
  --reconnect-after-jobs N     send client.reconnect to --reconnect-to HOST:PORT
  --set-extranonce-after-jobs N  send set_extranonce with --new-extranonce HEX
                               (--mining-set-extranonce: the "mining." form)
  --reject-all CODE:MESSAGE    reject every share with this error
  --stop-listening-after-ms N  refuse new connections after N ms
  --stop-listening-after-connections N  refuse new connections after N accepted ones
  --exit-after-ms N            end the pool after N ms
  --help                       this text
)";
  return text + control_command_help();
}
