#include "run_end.h"

#include "signal_channel.h"
#include "tree_messages.h"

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
    // Its text, "cannot enter: ..." or "cannot start: ...", is the worker's.
    end.line = "(" + withoutFinalLineFeed(facts.output) + ")";
    return end;
  }
  if (facts.outputLost) {
    end.line = fillMessage(kCannotReadOutput, facts.output);
    return end;
  }
  // A line written before the end is the run's own account, whatever ended it.
  if (!facts.output.empty()) {
    end.line = withoutFinalLineFeed(facts.output);
    return end;
  }
  char name[32];
  if (!facts.killed) {
    end.line = fillMessage(kNoLineExited, std::to_string(facts.code));
  } else if (facts.timedOut) {
    end.line = fillMessage(kStoppedAtLimit, timeoutText);
  } else if (facts.stoppedBy != 0) {
    end.line = fillMessage(kStoppedBy, signalName(facts.stoppedBy, name));
  } else {
    end.line = fillMessage(kNoLineKilled, signalName(facts.code, name));
  }
  return end;
}
