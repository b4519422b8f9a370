// The node client's shared state, for the files of the client only.
#pragma once

#include <jansson.h>

#include <string>
#include <string_view>

#include "core/thread_annotations.h"
#include "net/work.h"
#include "net/xelis_node.h"

// lock guards the flags, the template fields, node_work and the counters; url, address and
// endpoint are written by xelis_ws_init only.
struct node_client {
  annotated_mutex lock;
  std::string url;  // normalised
  std::string address;
  node_endpoint endpoint;
  bool connected GUARDED_BY(lock) = false;
  bool subscribed GUARDED_BY(lock) = false;
  work node_work GUARDED_BY(lock);
  bool work_available GUARDED_BY(lock) = false;
  std::string template_text GUARDED_BY(lock);
  double difficulty GUARDED_BY(lock) = 0;
  uint64_t height GUARDED_BY(lock) = 0;
  uint64_t topoheight GUARDED_BY(lock) = 0;
  std::string algorithm GUARDED_BY(lock);
  xelis_node_counters counters GUARDED_BY(lock);
};

extern node_client xelis_client;

// The compact JSON text of value (taken over and released); empty when there is none.
std::string xelis_json_text(json_t* value);

// Acts on one text message from the node (the receiver thread).
void xelis_handle_node_message(std::string_view text);
