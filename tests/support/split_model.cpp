#include "split_model.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "call_log.h"

namespace {

// Output `name` of directory `dir` as messages show it.
std::string outputPath(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

// The line of a run that failed in `input` with `cause`.
std::string failedLine(const std::string& input, const std::string& cause) {
  return "Error - procesando archivo " + input + ": " + cause;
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
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t lf = bytes.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    std::string_view line = bytes.substr(pos, end - pos);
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
    const std::string name = "TR_" + std::string(line.substr(0, line.find(';'))) + ".txt";
    auto it = buffers.find(name);
    if (it == buffers.end()) {
      const std::string prefix = "al crear el archivo " + name + ": open " + outputPath(dir, name);
      if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        s.error = prefix + ": invalid file name";
        break;
      }
      if (name.size() > nameMax) {
        s.error = prefix + ": " + std::strerror(ENAMETOOLONG);
        break;
      }
      it = buffers.emplace(name, ModelBuffer(name)).first;
      s.opened.push_back(name);
      s.contents[name];
      s.steps.push_back({ModelStep::Kind::kOpen, name});
    }
    it->second.append(std::string(line) + "\n", s);
  }
  if (s.error.empty() && s.lines.tooLong) {
    s.error = "al leer el archivo " + inputPath + ": line too long";
  }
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
  std::map<std::string, int> writes;  // per path, as the interposer counts them
  for (const auto& [input, bytes] : inputs) {
    const std::string inputPath = outputPath(dir, input);
    const ModelSplit s = splitModel(bytes, inputPath, dir);
    std::string error = s.error;
    bool stopped = false;  // by the injected failure of a write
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
          if (fault.kind == ModelFault::Kind::kWrite && fault.path == path &&
              writes[path]++ == fault.after) {
            run.calls.push_back(writeCall(path, size, "Input/output error"));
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
    for (const auto& [name, size] : sent) {
      run.files[name] = s.contents.at(name).substr(0, size);
      run.opened.insert(name);
    }
    if (!error.empty()) {
      run.error = error;
      run.failedInput = inputPath;
      break;
    }
  }
  return run;
}

ModelOutcome ModelRun::outcome() const {
  if (error.empty()) return {0, kOk, false};
  return {1, failedLine(failedInput, error), false};
}

namespace {

// The bytes a logged read or write moved ("<asked> -> <moved>").
size_t bytesMoved(const CallLine& c) { return std::stoul(c.rest.substr(c.rest.find("-> ") + 3)); }

}  // namespace

ModelScenario::ModelScenario(std::string dir, Files before, Inputs inputs)
    : dir_(std::move(dir)), before_(std::move(before)), inputs_(std::move(inputs)) {
  for (const auto& [name, bytes] : inputs_) {
    const std::string path = outputPath(dir_, name);
    splits_[path] = splitModel(bytes, path, dir_);
  }
  run_ = modelRun(dir_, before_, inputs_);
}

bool ModelScenario::isInput(const std::string& path) const {
  for (const auto& [name, bytes] : inputs_) {
    if (path == outputPath(dir_, name)) return true;
  }
  return false;
}

bool ModelScenario::isOutput(const std::string& path) const {
  const std::string prefix = outputPath(dir_, "TR_");
  return path.starts_with(prefix) && path.ends_with(".txt") &&
         path.find('/', prefix.size()) == std::string::npos;
}

std::string ModelScenario::inputAt(const std::vector<std::string>& calls, size_t at) const {
  std::string path = parseCall(calls.at(at)).path;
  if (isInput(path)) return path;
  std::string last;
  for (size_t i = 0; i < calls.size(); ++i) {
    const CallLine c = parseCall(calls[i]);
    if (!isInput(c.path) || (c.word != "open" && c.word != "inspect")) continue;
    if (i < at) last = c.path;
    if (i > at && !isOutput(path)) return c.path;
  }
  return last;
}

bool ModelScenario::isCheck(const std::vector<std::string>& calls, size_t at) const {
  const CallLine c = parseCall(calls.at(at));
  if (c.word != "stat" || !isOutput(c.path)) return false;
  for (size_t i = at; i-- > 0;) {
    const CallLine before = parseCall(calls[i]);
    if (before.word == "open" && before.path == c.path) return true;
    // An input's look or open starts its work.
    if (isInput(before.path) && (before.word == "inspect" || before.word == "open")) return false;
  }
  return false;
}

Files ModelScenario::outputsBefore(const std::vector<std::string>& calls, size_t at) const {
  Files files = before_;
  std::set<std::string> opened;
  std::string input;
  std::map<std::string, size_t> sent;
  for (size_t i = 0; i < at; ++i) {
    const CallLine c = parseCall(calls.at(i));
    if (isInput(c.path) && c.word == "open") {
      input = c.path;
      sent.clear();
    }
    if (!isOutput(c.path)) continue;
    const std::string name = c.path.substr(c.path.rfind('/') + 1);
    if (c.word == "open") {
      files[name];  // created when missing
      opened.insert(name);
      sent[name] = 0;
    } else if (c.word == "ftruncate") {
      files[name].resize(std::stoul(c.rest));
    } else if (c.word == "write" || c.word == "writev") {
      // At the descriptor's offset, which starts at 0 with each open.
      const size_t n = bytesMoved(c);
      std::string& file = files[name];
      if (file.size() < sent[name] + n) file.resize(sent[name] + n);
      file.replace(sent[name], n, splits_.at(input).contents.at(name).substr(sent[name], n));
      sent[name] += n;
    }
  }
  Files outputs;
  for (const std::string& name : opened) outputs[name] = files[name];
  return outputs;
}

ModelOutcome ModelScenario::failingAt(const std::vector<std::string>& calls, size_t at,
                                      const std::string& reason) const {
  const CallLine c = parseCall(calls.at(at));
  const std::string& w = c.word;
  if (c.path == "<stdout>") return {0, "", true};
  // Closing what was only read or looked at: the run has what it needed.
  if (w == "uninspect" || w == "closedir" || (w == "close" && !isOutput(c.path))) {
    return {0, kOk, false};
  }
  if (c.path == ".env") {
    return {1, "Error cargando el archivo .env: " + (w == "read" ? w : "open") + " .env: " + reason,
            false};
  }
  // A listing that cannot be made finds nothing.
  if (w == "opendir" || w == "readdir") {
    return {1, "Error - No se encontraron archivos .txt en la carpeta: " + dir_, false};
  }
  const std::string input = inputAt(calls, at);
  const std::string failed = failedLine(input, "");
  if (c.path == dir_ && w == "flock") {
    // What file systems without such locks answer: the run goes on unlocked.
    for (int unlocked : {ENOLCK, EOPNOTSUPP, EBADF, EINVAL}) {
      if (reason == std::strerror(unlocked)) return {0, kOk, false};
    }
    return {1, failed + "lock " + dir_ + ": " + reason, false};
  }
  // The directory is opened on the way to its first input, and fails as
  // that input's open would.
  if (c.path == dir_ || isInput(c.path)) {
    const std::string what = w == "read" ? "al leer el archivo " + input + ": read "
                                         : "al intentar abrir archivo " + input + ": open ";
    return {1, failed + what + input + ": " + reason, false};
  }
  if (isOutput(c.path)) {
    const std::string name = c.path.substr(c.path.rfind('/') + 1);
    const bool writing = w == "write" || w == "writev" || w == "close" || isCheck(calls, at);
    const std::string what =
        (writing ? "al intentar escribir el archivo " : "al crear el archivo ") + name +
        (w == "close" ? ": close "
         : writing    ? ": write "
                      : ": open ");
    return {1, failed + what + c.path + ": " + reason, false};
  }
  throw std::logic_error("no line is known for a failure of " + calls.at(at));
}

RaceOutcome raceOutcome(RaceSite site, RaceKind kind) {
  using K = RaceKind;
  using O = RaceOutcome::Kind;
  const std::string kChanged = "changed while being opened";
  const std::string kChangedWritten = "changed while being written";
  const std::string kGone = std::strerror(ENOENT);
  const std::string kNotDir = std::strerror(ENOTDIR);
  const std::string kIsDir = std::strerror(EISDIR);
  switch (site) {
    case RaceSite::kEnvLook: {
      // .env is read through whatever its name leads to when it is looked at.
      const std::string kBadEnv = "Error cargando el archivo .env: unexpected character ";
      switch (kind) {
        case K::kExchange:
          return {O::kEnds, kBadEnv + R"(";" in variable name near "line 1")", ""};
        case K::kHardLink:  // files whose first line has no separator
        case K::kFile:
          return {O::kEnds, kBadEnv + R"("\n" in variable name near "line 1")", ""};
        case K::kFifo:  // no writer: an empty file, which sets no TXT_DIR
          return {O::kEnds, "Error - La variable TXT_DIR no está definida en el entorno.", ""};
        case K::kDirectory:
          return {O::kFails, kIsDir, "read"};
        case K::kRemove:
          return {O::kFails, kGone, ""};
        case K::kRenameDirectory:
          return {O::kEnds, "Error - No se encontraron archivos .txt en la carpeta: in", ""};
        case K::kSymlink:
          return {};
      }
      break;
    }
    case RaceSite::kEnvOpen:
      // What was looked at is opened, whatever its name leads to now.
      if (kind == K::kRenameDirectory) {
        return {O::kEnds, "Error - No se encontraron archivos .txt en la carpeta: in", ""};
      }
      return {};
    case RaceSite::kDirOpen:
      // The directory is opened by its name, links followed, as the search
      // that found the inputs followed them; what it then is holds the inputs
      // or not.
      switch (kind) {
        case K::kSymlink:
          return {};
        case K::kHardLink:
        case K::kFifo:
        case K::kFile:
          return {O::kFails, kNotDir, ""};
        default:
          return {O::kFails, kGone, ""};
      }
    case RaceSite::kDirLock:
      // From its open on, the directory is reached through the handle: its
      // name no longer matters for the inputs of the run or their outputs.
    case RaceSite::kInputOpen:
      // And what an input's look found is opened, whatever its name leads
      // to now.
      return {};
    case RaceSite::kInputLook:
      switch (kind) {
        case K::kExchange:
          return {O::kInputReadsAs, kSwapBytes, ""};
        case K::kHardLink:
          return {O::kInputReadsAs, kVictimBytes, ""};
        case K::kFile:
          return {O::kInputReadsAs, kPlantedBytes, ""};
        case K::kFifo:  // no writer: an empty input, never a hang
          return {O::kInputReadsAs, "", ""};
        case K::kDirectory:
          return {O::kFails, kIsDir, "read"};
        case K::kRemove:
          return {O::kFails, kGone, ""};
        case K::kSymlink:
        case K::kRenameDirectory:
          return {};
      }
      break;
    case RaceSite::kOutputLook:
      // What the look finds is judged as if it had always stood there: a
      // regular file of one link is the output, and is emptied.
      switch (kind) {
        case K::kSymlink:
          return {O::kFails, "is a symbolic link", ""};
        case K::kHardLink:
          return {O::kFails, "has other hard links", ""};
        case K::kFifo:
          return {O::kFails, "not a regular file", ""};
        case K::kDirectory:
          return {O::kFails, kIsDir, ""};
        default:
          return {};
      }
    case RaceSite::kOutputOpen:
    case RaceSite::kOutputCreate:
      // Whatever stands there now is not what was looked at, and nothing is
      // written to it. (A regular file that took over the inode number of
      // the file looked at, deleted meanwhile, could not be told from it:
      // it would be emptied and become the output, as it would have had it
      // stood there at the look. kFile keeps that number in use.)
      if (kind == K::kRenameDirectory) return {};
      return {O::kFails, kChanged, ""};
    case RaceSite::kOutputWrite:
    case RaceSite::kOutputCheck:
      // Lines go to the file that was opened, wherever it has gone; before
      // the output is closed its name must still lead to that file.
      if (kind == K::kRenameDirectory) return {};
      return {O::kFails, kChangedWritten, site == RaceSite::kOutputWrite ? "stat" : ""};
  }
  throw std::logic_error("no outcome for this race");
}
