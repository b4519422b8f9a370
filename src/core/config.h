// The JSON configuration: loading from a file or an http(s) URL and applying it through the options.
#pragma once

#include <jansson.h>
#include <string>

// Why a configuration was not applied. line is -1 when the problem has no line.
struct config_error {
  std::string source;
  int line = -1;
  std::string text;  // empty when the failure was already logged
};

// Loads source (a path, or a URL when it contains "://"), checks it is a JSON object and applies it.
// Returns false, with error filled, when nothing was applied. Loops through "config" keys stop here.
bool load_config(const char* source, config_error* error);

// Walks the option table in order and applies every option named by a key of object.
void apply_json_config(json_t* object);

// The -c action: load_config, with any failure printed to standard error; parsing goes on.
void apply_config_option(const char* source);

// Largest configuration accepted, from a file or over HTTP.
constexpr size_t max_config_bytes = 1 << 20;
// Nesting of configurations that load other configurations.
constexpr size_t max_config_depth = 8;
