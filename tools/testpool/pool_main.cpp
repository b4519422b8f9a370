// vek_testpool: a local stratum pool for tests and the demo (HTN, bitcoin-style PEPEPOW, XELIS).
#include <jansson.h>

#include <csignal>
#include <cstdio>

#include "core/log.h"
#include "pool_options.h"
#include "pool_server.h"

int main(int argc, char** argv) {
  pool_config config;
  std::string message;
  switch (parse_pool_options(argc, argv, config, message)) {
    case options_result::help:
      std::fputs(pool_usage(argv[0]).c_str(), stdout);
      return 0;
    case options_result::error:
      std::fprintf(stderr, "%s: %s (see --help)\n", argv[0], message.c_str());
      return 2;
    case options_result::ok:
      break;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the pool
  json_object_seed(0);            // seed the JSON hash tables once, before the connection threads
  pool_server server(config);
  if (!server.start(message)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], message.c_str());
    return 1;
  }
  // Tests and the demo read the port from this first line.
  std::printf("listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  return server.run();
}
