#include "run_end.h"

#include "signal_channel.h"

namespace {

std::string withoutFinalLineFeed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

RunEnd endOf(const RunFacts& facts, const std::string& timeoutText) {
  RunEnd end;
  end.succeeded = !facts.killed && facts.code == 0 && !facts.outputLost;
  if (!facts.killed && facts.code == kRunNotStarted) {
    end.line = "(" + withoutFinalLineFeed(facts.output) + ")";
    return end;
  }
  if (facts.outputLost) {
    end.line = "(cannot read its output: " + facts.output + ")";
    return end;
  }
  // A line written before the end is the run's own account, whatever ended it.
  if (!facts.output.empty()) {
    end.line = withoutFinalLineFeed(facts.output);
    return end;
  }
  char name[32];
  if (!facts.killed) {
    end.line = "(no log line, exit status " + std::to_string(facts.code) + ")";
  } else if (facts.timedOut) {
    end.line = "(stopped after the " + timeoutText + " s limit)";
  } else if (facts.stoppedBy != 0) {
    end.line = std::string("(stopped by ") + signalName(facts.stoppedBy, name) + ")";
  } else {
    end.line = std::string("(no log line, killed by ") + signalName(facts.code, name) + ")";
  }
  return end;
}
