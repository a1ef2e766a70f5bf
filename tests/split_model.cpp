/*
 * Predicts the calls, resulting files and error text of a run in memory, without touching the
 * disk. cutLines() cuts an input into views, and splitModel() turns these into an ordered list of
 * steps plus the full content of each output. modelRun() replays the steps input by input, applies
 * the injected fault and keeps only the bytes whose writes went through. The views point into the
 * caller's bytes, which must outlive them.
 */
#include "split_model.h"

#include <cerrno>
#include <cstring>

namespace {

// Output `name` of directory `dir` as messages show it.
std::string outputPath(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

// A write as the interposer logs it.
std::string writeCall(const std::string& path, const std::string& size, const std::string& result) {
  std::string call = "write ";
  call.append(path).append(" ").append(size).append(" -> ").append(result);
  return call;
}

// An output's buffer: text that does not fit fills it, and the full buffer
// goes out whole; text larger than an empty buffer goes out directly, in
// one write.
class ModelBuffer {
 public:
  explicit ModelBuffer(std::string name) : name_(std::move(name)) {}

  void append(std::string_view text, ModelSplit& s) {
    // Text that fits exactly stays buffered, and the full buffer goes out at the next non-empty
    // append. With 4,000 bytes held, 200 more send one write of 4,096 and leave 104.
    while (text.size() > kLoad - buffered_.size()) {
      if (buffered_.empty()) {
        send(text, s);
        return;
      }
      const size_t room = kLoad - buffered_.size();
      buffered_.append(text.substr(0, room));
      text.remove_prefix(room);
      flush(s);
    }
    buffered_.append(text);
  }

  void flush(ModelSplit& s) {
    // An empty buffer logs no write.
    if (!buffered_.empty()) send(buffered_, s);
    buffered_.clear();
  }

 private:
  void send(std::string_view bytes, ModelSplit& s) {
    s.steps.push_back({ModelStep::Kind::kWrite, name_, bytes.size()});
    s.contents[name_].append(bytes);
  }

  std::string name_;
  std::string buffered_;
};

}  // namespace

ModelLines cutLines(std::string_view bytes) {
  ModelLines m;
  // A final LF adds no empty line after it, but an empty line between two LFs counts: "a\n\nb"
  // gives "a", "" and "b".
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t lf = bytes.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    std::string_view line = bytes.substr(pos, end - pos);
    // Measured before the CR is dropped, so 65,535 bytes and a CR are too long. The lines already
    // cut are kept.
    if (line.size() > kLongestLine) {
      m.tooLong = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    m.lines.push_back(line);
    pos = end + 1;
  }
  return m;
}

ModelSplit splitModel(std::string_view bytes, const std::string& inputPath, const std::string& dir,
                      size_t nameMax) {
  ModelSplit s;
  s.lines = cutLines(bytes);
  std::map<std::string, ModelBuffer> buffers;
  for (std::string_view line : s.lines.lines) {
    // Without a ";" find() gives npos and the whole line is the key; an empty line goes to
    // "TR_.txt".
    const std::string name = "TR_" + std::string(line.substr(0, line.find(';'))) + ".txt";
    auto it = buffers.find(name);
    if (it == buffers.end()) {
      const std::string prefix = "al crear el archivo " + name + ": open " + outputPath(dir, name);
      if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        s.error = prefix + ": invalid file name";
        break;
      }
      // The limit covers "TR_" and ".txt" too: 255 leaves 248 bytes for the key.
      if (name.size() > nameMax) {
        s.error = prefix + ": " + std::strerror(ENAMETOOLONG);
        break;
      }
      it = buffers.emplace(name, ModelBuffer(name)).first;
      s.opened.push_back(name);
      // Makes the entry even if no write follows, since modelRun() looks up each opened output
      // with at().
      s.contents[name];
      s.steps.push_back({ModelStep::Kind::kOpen, name});
    }
    it->second.append(std::string(line) + "\n", s);
  }
  // A bad name in an earlier line wins, as the reader would not have reached the long line.
  if (s.error.empty() && s.lines.tooLong) {
    s.error = "al leer el archivo " + inputPath + ": line too long";
  }
  // After a failure the buffered rest is dropped, but the closes below still happen.
  if (s.error.empty()) {
    for (const std::string& name : s.opened) buffers.at(name).flush(s);
  }
  for (auto name = s.opened.rbegin(); name != s.opened.rend(); ++name) {
    s.steps.push_back({ModelStep::Kind::kClose, *name});
  }
  return s;
}

ModelRun modelRun(const std::string& dir, const Files& before, const Inputs& inputs,
                  const ModelFault& fault) {
  ModelRun run;
  run.files = before;
  for (const auto& [name, bytes] : inputs) run.files[name] = bytes;
  // Declared outside the loop, so the count goes on across inputs that write to the same path.
  std::map<std::string, int> writes;  // per path, as the interposer counts them
  for (const auto& [input, bytes] : inputs) {
    const std::string inputPath = outputPath(dir, input);
    const ModelSplit s = splitModel(bytes, inputPath, dir);
    std::string error = s.error;
    bool stopped = false;  // by the injected failure of a write
    // Bytes written per output; having an entry also marks the output as opened.
    std::map<std::string, size_t> sent;
    run.calls.push_back("open " + inputPath);
    for (const ModelStep& step : s.steps) {
      const std::string path = outputPath(dir, step.name);
      switch (step.kind) {
        case ModelStep::Kind::kOpen:
          if (stopped) break;
          sent[step.name] = 0;
          run.calls.push_back("open " + path);
          break;
        case ModelStep::Kind::kWrite: {
          if (stopped) break;
          const std::string size = std::to_string(step.size);
          // The count moves only for the faulty path: with `after` 2, two writes pass and the
          // third fails.
          if (fault.kind == ModelFault::Kind::kWrite && fault.path == path &&
              writes[path]++ == fault.after) {
            run.calls.push_back(writeCall(path, size, "Input/output error"));
            // Replaces an error from splitModel(), which the run would have met only after this
            // write.
            error = "al intentar escribir el archivo ";
            error.append(step.name).append(": write ").append(path).append(": Input/output error");
            stopped = true;
            break;
          }
          run.calls.push_back(writeCall(path, size, size));
          sent[step.name] += step.size;
          break;
        }
        case ModelStep::Kind::kClose:
          if (!sent.contains(step.name)) break;
          if (fault.kind == ModelFault::Kind::kClose && fault.path == path) {
            run.calls.push_back("close " + path + " -> Input/output error");
            // An earlier error stays the one reported; the failed close is still logged.
            if (error.empty()) {
              error = "al intentar escribir el archivo " + step.name + ": close " + path +
                      ": Input/output error";
            }
          } else {
            run.calls.push_back("close " + path);
          }
          break;
      }
    }
    run.calls.push_back("close " + inputPath);
    // Cuts the full content to what went through: if the second of two 4,096-byte writes fails,
    // 4,096 bytes remain.
    for (const auto& [name, size] : sent) run.files[name] = s.contents.at(name).substr(0, size);
    if (!error.empty()) {
      run.error = error;
      run.failedInput = inputPath;
      break;
    }
  }
  return run;
}
