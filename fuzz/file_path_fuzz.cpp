// Fuzzes the lexical path helpers.
//
// The input is a path, a NUL byte, then a second path. Cleaning must give a
// clean, non-empty path equal to what an element stack gives, and must not
// change a clean path. Joining must clean the two parts with one "/" between
// them; taking the directory of a joined name must give back the directory
// joined to, and joining a path's directory with its last element must give
// the cleaned path again, as the record splitter relies on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "file_path.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b,
                       const std::string& got) {
  std::fprintf(stderr, "property violated: %s\n  a=\"%.*s\" b=\"%.*s\" got=\"%s\"\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data(),
               got.c_str());
  std::abort();
}

// Cleaning by a stack of elements: "" and "." elements go, ".." pops a name
// or, when there is none, stays at the start of a relative path and vanishes
// after the root.
std::string modelClean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> stack;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(elem);
      }
      continue;
    }
    stack.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < stack.size(); ++k) {
    if (k > 0) out += '/';
    out += stack[k];
  }
  return out.empty() ? "." : out;
}

void checkClean(std::string_view path, std::string_view other) {
  const std::string c = cleanPath(path);
  if (c.empty()) fail("cleaned path is empty", path, other, c);
  if (cleanPath(c) != c) fail("cleaning a clean path changed it", path, other, c);
  if (c != modelClean(path)) fail("cleaned path differs from the element stack", path, other, c);

  const size_t slash = path.rfind('/');
  const std::string d = dirPath(path);
  const std::string wantDir =
      slash == std::string_view::npos ? "." : modelClean(path.substr(0, slash + 1));
  if (d != wantDir)
    fail("directory differs from the cleaned path before the last \"/\"", path, other, d);
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string rejoined = joinPath(d, last);
  if (rejoined != c)
    fail("directory joined with last element is not the cleaned path", path, other, rejoined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  checkClean(a, b);
  checkClean(b, a);

  // Joining two empty parts is left out: no caller does it.
  if (!a.empty() || !b.empty()) {
    const std::string j = joinPath(a, b);
    std::string want;
    if (a.empty()) {
      want = modelClean(b);
    } else if (b.empty()) {
      want = modelClean(a);
    } else {
      want = modelClean(std::string(a) + "/" + std::string(b));
    }
    if (j != want) fail("joined path is not the cleaned parts with one \"/\"", a, b, j);
  }

  // An output name joined to an input's directory lies directly in it.
  const bool plainName =
      !b.empty() && b != "." && b != ".." && b.find('/') == std::string_view::npos;
  if (plainName) {
    const std::string dir = dirPath(a);
    const std::string joined = joinPath(dir, b);
    if (dirPath(joined) != dir)
      fail("directory of a joined name is not the directory joined to", a, b, joined);
    if (!joined.ends_with(b)) fail("joined name does not end with the name", a, b, joined);
  }
  return 0;
}
