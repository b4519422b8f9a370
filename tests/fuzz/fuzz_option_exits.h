// For targets linked with the option exits wrapped (see CMakeLists.txt): a refused option value
// would end the program through usage_error() or cleanup_and_exit(); here it throws instead, and
// the target catches it, so one refused value does not end the fuzzing run.
#pragma once

namespace fuzz {

struct refused_option {
  int status;
};

}  // namespace fuzz

extern "C" [[noreturn]] void __wrap__Z11usage_errorv() { throw fuzz::refused_option{1}; }
extern "C" [[noreturn]] void __wrap__Z16cleanup_and_exiti(int status) {
  throw fuzz::refused_option{status};
}
