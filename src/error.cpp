/*
 * Builds failure values: systemError turns the error number into text and passes it to fileError,
 * which joins the parts.
 */
#include "error.h"

#include <cstring>

Error makeError(std::string message) { return Error{std::move(message)}; }

Error fileError(std::string_view op, std::string_view path, std::string_view reason) {
  std::string text;
  // The 3 counts the space and the ": ".
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return Error{std::move(text)};
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  return fileError(op, path, std::strerror(errnum));
}
