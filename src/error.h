// Error values: every operation that can fail returns one of these instead of
// throwing, and callers wrap the cause's text into their own message. The one
// failure that is thrown is running out of memory: std::bad_alloc goes up to
// the step of the run it ended, which reports it.
#pragma once

#include <string>
#include <string_view>

struct [[nodiscard]] Error {
  // The failure's text; empty means success.
  std::string message;

  bool failed() const { return !message.empty(); }
  explicit operator bool() const { return failed(); }
};

// The failure `message`, which must not be empty: an empty text is success.
Error makeError(std::string message);

// "<op> <path>: <reason>", the wording of every failed file operation.
Error fileError(std::string_view op, std::string_view path, std::string_view reason);

// fileError with the system's description of `errnum` as the reason.
Error systemError(std::string_view op, std::string_view path, int errnum);
