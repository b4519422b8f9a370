// A pool's byte stream on a fresh connection: line framing, the subscribe and authorize replies of
// the dialect chosen by the first byte, then every received line as the connection thread takes it
// (pool requests and job notifications first, anything else as a reply to a submit).
#include <curl/curl.h>

#include <optional>
#include <string>

#include "fuzz_support.h"
#include "net/gen_work.h"
#include "net/session.h"
#include "net/stratum_ctx.h"
#include "net/transport.h"
#include "net/work.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return 0;
}

namespace {

// The most lines one input can hold is bounded by its length; this bounds the loop on its own too.
constexpr int max_lines = 4096;

const char* user_of(fuzz::dialect kind) {
  switch (kind) {
    case fuzz::dialect::htn: return "hoosat:qyp4nvaq3pdq7609z09fvdgwtc0j4j9n0ksjp3lrcqfmmd6nwpjjmc5pv3zhz.rig1";
    case fuzz::dialect::xelis: return "xel:ys4peuzztwl67rzhsdu0yxfzwcfmgt85uu53hycpeeary7n8qvysqmxznt0.rig1";
    default: return "PBr6Lm3Uh8jS9HLFvNfjrZ5jYWY3XCVxs4.rig1";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  const fuzz::dialect kind = fuzz::dialect_of(in.byte());
  const uint8_t flags = in.byte();
  fuzz::reset_settings(kind, flags & 1);
  const std::string stream = in.rest();

  fuzz::socket_pair pair;
  if (!pair.send_and_close(stream)) return 0;
  stratum_ctx ctx("User", connection_role::user);
  {
    mutex_lock guard(ctx.sock_lock);
    ctx.curl.reset(curl_easy_init());
    ctx.sock = pair.ours;
    ctx.sockbuf_size = sockbuf_step;
  }
  ctx.url = "stratum+tcp://127.0.0.1:5555";

  if (flags & 2) {
    const char* user = user_of(kind);
    if (stratum_subscribe(&ctx, user)) stratum_authorize(&ctx, user, "x");
  }
  for (int i = 0; i < max_lines; i++) {
    std::optional<std::string> line = stratum_recv_line(&ctx);
    if (!line) break;
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    FUZZ_CHECK(line->size() <= stream.size());
    if (!stratum_handle_method(&ctx, *line)) stratum_handle_response(&ctx, line->c_str());
    // The miners' next work is built from whatever job the pool left.
    if (flags & 4) {
      work next;
      stratum_gen_work(&ctx, next);
    }
  }
  // Nothing a pool sends can leave more buffered than it sent, or a session outside its bounds.
  FUZZ_CHECK(ctx.sockbuf.size() <= stream.size());
  {
    mutex_lock guard(ctx.work_lock);
    FUZZ_CHECK(ctx.xnonce1.size() == ctx.xnonce1_size);
    FUZZ_CHECK(ctx.xnonce2_size <= 32);
    FUZZ_CHECK(ctx.vek_header_len <= sizeof(ctx.vek_header));
    FUZZ_CHECK(ctx.vek_job_id[sizeof(ctx.vek_job_id) - 1] == '\0');
    FUZZ_CHECK(ctx.xel_worker[sizeof(ctx.xel_worker) - 1] == '\0');
    if (!ctx.job.coinbase.empty()) FUZZ_CHECK(ctx.job.xnonce2_offset <= ctx.job.coinbase.size());
  }
  stratum_disconnect(&ctx);
  work_forget_session(&ctx);
  return 0;
}
