// Shared helpers for the option and configuration tests: argv building and a clean settings state.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/runtime.h"
#include "core/settings.h"

// A writable argv ("vek_cpu" first), as the parser may overwrite arguments in place.
class test_argv {
 public:
  test_argv(std::initializer_list<std::string> arguments) {
    add("vek_cpu");
    for (const std::string& argument : arguments) add(argument);
  }
  void add(const std::string& argument) {
    storage_.emplace_back(argument.begin(), argument.end());
    storage_.back().push_back('\0');
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() {
    pointers_.clear();
    for (auto& text : storage_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }
  // The bytes of argument i, including what follows an early terminator.
  std::string raw(int i) const { return std::string(storage_[i].begin(), storage_[i].end()); }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

class options_test : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    reset_options_state();
    saved_cpu_count_ = cpu_count;
    cpu_count = 8;
  }
  void TearDown() override {
    cpu_count = saved_cpu_count_;
    reset_options_state();
  }

  // Parses a command line; argv stays alive in the returned object for inspection.
  test_argv parse(std::initializer_list<std::string> arguments) {
    test_argv args(arguments);
    parse_command_line(args.argc(), args.argv());
    return args;
  }

 private:
  int saved_cpu_count_ = 1;
};

constexpr const char* usage_error_text = "Try `vek_gpu --help' for more information.";
