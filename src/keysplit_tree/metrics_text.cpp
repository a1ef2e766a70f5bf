#include "metrics_text.h"

#include <cstdio>

namespace {

void gauge(std::string& out, const char* name, const char* help, const char* value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " " +
         value + "\n";
}

std::string number(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string metricsText(const TreeMetrics& m) {
  std::string out;
  gauge(out, "keysplit_tree_directories", "Working directories of the last run.",
        std::to_string(m.directories).c_str());
  gauge(out, "keysplit_tree_failed_directories",
        "Directories of the last run that did not succeed, those never run included.",
        std::to_string(m.failed).c_str());
  gauge(out, "keysplit_tree_duration_seconds", "How long the last run took.",
        number(m.seconds, "%.3f").c_str());
  gauge(out, "keysplit_tree_last_run_timestamp_seconds",
        "When the last run ended, in seconds since the epoch.", number(m.endTime, "%.3f").c_str());
  gauge(out, "keysplit_tree_last_run_success",
        "1 when every directory of the last run succeeded, else 0.", m.success ? "1" : "0");
  return out;
}
