// One line of the test interposer's call log (tests/preload/fault_injection.cpp),
// taken apart: "<word> <path>[ <rest>]". Header-only and free of the test
// framework, so that the model, which the fuzz targets build too, reads
// call logs the same way the tests do.
#pragma once

#include <string>

struct CallLine {
  std::string word;  // the kind of call: open, read, write, ...
  std::string path;
  std::string rest;  // sizes and the result, when logged
};

inline CallLine parseCall(const std::string& line) {
  const size_t a = line.find(' ');
  const size_t b = line.find(' ', a + 1);
  CallLine c{line.substr(0, a), line.substr(a + 1, b == std::string::npos ? b : b - a - 1), ""};
  if (b != std::string::npos) c.rest = line.substr(b + 1);
  return c;
}
