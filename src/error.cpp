#include "error.h"

#include <cstring>

Error makeError(std::string message) { return Error{std::move(message)}; }

Error systemError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 48);
  text.append(op).append(" ").append(path).append(": ");
  text.append(std::strerror(errnum));
  return Error{std::move(text)};
}
