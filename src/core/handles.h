// Owning handles for the C libraries' resources: libcurl easy handles and lists, jansson values and
// stdio files. Each frees its resource when it goes out of scope; use these instead of a deleter of
// one's own.
#pragma once

#include <curl/curl.h>
#include <jansson.h>

#include <cstdio>
#include <memory>

struct curl_easy_closer {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct curl_list_closer {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct json_releaser {
  void operator()(json_t* value) const { json_decref(value); }
};
struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

using curl_handle = std::unique_ptr<CURL, curl_easy_closer>;
using curl_list = std::unique_ptr<curl_slist, curl_list_closer>;
using json_ref = std::unique_ptr<json_t, json_releaser>;
// For files whose close can fail in a way that matters (a written backup), close explicitly with
// std::fclose(handle.release()) and check the result.
using owned_file = std::unique_ptr<FILE, file_closer>;
