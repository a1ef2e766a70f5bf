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

  // True when this value carries a failure.
  bool failed() const { return !message.empty(); }
  explicit operator bool() const { return failed(); }
};

// A failure with the given text.
Error makeError(std::string message);

// "<op> <path>: <reason>", the wording of every failed file operation.
Error fileError(std::string_view op, std::string_view path, std::string_view reason);

// fileError with the system's description of `errnum` as the reason.
Error systemError(std::string_view op, std::string_view path, int errnum);
