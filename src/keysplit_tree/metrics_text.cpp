#include "metrics_text.h"

#include <cstdio>
#include <string_view>

#include "utf8.h"

namespace {

// A label's value as the text format writes it: a backslash, a double quote
// and a line feed escaped. The format is UTF-8, and a collector drops a file
// that is not: a byte of a name outside a valid sequence becomes U+FFFD.
std::string labelValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8(text, i);
    if (c.codePoint == '\\' || c.codePoint == '"') {
      out += '\\';
      out += static_cast<char>(c.codePoint);
    } else if (c.codePoint == '\n') {
      out += "\\n";
    } else if (c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      appendUtf8(out, kReplacementChar);
    }
    i += c.length;
  }
  return out;
}

void gauge(std::string& out, const std::string& labels, const char* name, const char* help,
           const char* value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name +
         labels + " " + value + "\n";
}

std::string number(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string metricsText(const TreeMetrics& m) {
  std::string out;
  const std::string labels = "{tree=\"" + labelValue(m.tree) + "\"}";
  gauge(out, labels, "keysplit_tree_directories", "Working directories of the last run.",
        std::to_string(m.directories).c_str());
  gauge(out, labels, "keysplit_tree_failed_directories",
        "Directories of the last run that did not succeed, those never run included.",
        std::to_string(m.failed).c_str());
  gauge(out, labels, "keysplit_tree_duration_seconds", "How long the last run took.",
        number(m.seconds, "%.3f").c_str());
  gauge(out, labels, "keysplit_tree_last_run_timestamp_seconds",
        "When the last run ended, in seconds since the epoch.", number(m.endTime, "%.3f").c_str());
  gauge(out, labels, "keysplit_tree_last_run_success",
        "1 when every directory of the last run succeeded, else 0.", m.success ? "1" : "0");
  return out;
}
