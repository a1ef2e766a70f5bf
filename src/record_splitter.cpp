#include "record_splitter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "buffer_arena.h"
#include "buffered_writer.h"
#include "file_path.h"
#include "key_table.h"
#include "line_reader.h"
#include "messages.h"
#include "output_open.h"
#include "random_seed.h"
#include "read_open.h"
#include "unique_fd.h"

namespace {

// Each output's writer is handed one of the arena's blocks as its buffer.
static_assert(BufferArena::kBlockSize == BufferedWriter::kBufferSize);

constexpr std::string_view kPrefix = "TR_";
constexpr std::string_view kSuffix = ".txt";

struct Output {
  Output(std::string_view recordKey, const KeyTable<Output>& table, BufferedWriter w,
         const FileIdentity& opened)
      : key(recordKey), ref(table.prepare(key)), writer(std::move(w)), file(opened) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  const std::string key;  // the record key, the part of the line before its first ";"
  const KeyRef ref;       // `key` prepared for lookups; it points into `key`
  BufferedWriter writer;
  const FileIdentity file;  // the file opened for it
};

// "TR_<key>.txt".
std::string outputFileName(std::string_view key) {
  std::string name;
  name.reserve(kPrefix.size() + key.size() + kSuffix.size());
  name.append(kPrefix).append(key).append(kSuffix);
  return name;
}

// Output `name` in `dir`, a cleaned directory path, as it is opened and as
// messages show it. The name is not cleaned: one that holds "/" is shown as
// written, where cleaning would turn "a/../b" into another name.
std::string outputPath(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// `format`, one of the failures of an input, filled with `name` and `cause`.
Error wrap(MessageFormat<2> format, std::string_view name, const Error& cause) {
  return makeError(fillMessage(format, name, cause.message));
}

Error writeError(std::string_view key, const Error& cause) {
  return wrap(kWriteOutputFailed, outputFileName(key), cause);
}

// The length of the line's record key: the bytes before its first ";", or
// the whole line. Keys are mostly short, so the first eight bytes are tested
// at once before a longer search is handed to memchr: a call to memchr for
// every line costs a dozen more instructions a line, a tenth of the user
// time with few keys.
inline size_t keyLength(std::string_view line) {
  size_t from = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (line.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, line.data(), 8);
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
      const uint64_t x = w ^ (kOnes * ';');
      // The lowest marked byte is the first ";"; marks above it may be false.
      const uint64_t marks = (x - kOnes) & ~x & kHighs;
      if (marks) return static_cast<size_t>(std::countr_zero(marks)) / 8;
      from = 8;
    }
  }
  const void* semi = std::memchr(line.data() + from, ';', line.size() - from);
  return semi ? static_cast<size_t>(static_cast<const char*>(semi) - line.data()) : line.size();
}

// The open outputs of one input, by key, in the order they were opened.
class Writers {
 public:
  // Outputs are opened relative to `dirFd`, the input's directory, which
  // messages show as `dir`; `input` is the file being read.
  Writers(int dirFd, std::string dir, const FileIdentity& input)
      : dirFd_(dirFd), dir_(std::move(dir)), nameAt_(outputPath(dir_, "").size()), input_(input) {}
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // Closes what is still open, the most recently opened first, without
  // writing out what it buffers: the path that gets here has failed.
  ~Writers() {
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) (*it)->writer.discard();
  }

  // The key of `line` prepared for find().
  KeyRef prepareKey(std::string_view line) const {
    return byKey_.prepare(line.substr(0, keyLength(line)));
  }

  // How many outputs are open.
  size_t size() const { return opened_.size(); }

  // Starts bringing in the slot of the table where find(key) begins.
  void prefetchSlot(const KeyRef& key) const { byKey_.prefetchSlot(key); }

  // The output that find(key) most likely returns, found without reading
  // any output and started on its way into the cache; nullptr when `key` is
  // new. The caller confirms it with sameKey() once it has arrived.
  Output* guess(const KeyRef& key) const {
    Output* out = byKey_.firstWithHash(key);
    if (out) {
      const auto* bytes = reinterpret_cast<const char*>(out);
      for (size_t at = 0; at < sizeof(Output); at += 64) __builtin_prefetch(bytes + at);
    }
    return out;
  }

  // The output for `key`, or nullptr when none is open yet.
  Output* find(const KeyRef& key) {
    // Records of one key often come in runs: check the last one first.
    if (last_ && sameKey(last_->ref, key)) return last_;
    Output* out = byKey_.find(key);
    if (out) last_ = out;
    return out;
  }

  // Creates (or empties) the output for `key` and adds it to the table.
  Error open(std::string_view key, Output*& out) {
    const std::string name = outputFileName(key);
    const std::string path = outputPath(dir_, name);
    if (key.find('/') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
      return fileError("open", path, kInvalidFileName);
    }
    UniqueFd fd;
    FileIdentity file;
    if (Error err = openOutput(dirFd_, name, path, input_, fd, file)) return err;
    opened_.push_back(std::make_unique<Output>(
        key, byKey_, BufferedWriter(std::move(fd), path, arena_.allocate()), file));
    out = opened_.back().get();
    byKey_.insert(out);
    last_ = out;
    return {};
  }

  // Writes out every output's buffer, stopping at the first failure.
  Error flushAll() {
    for (auto& o : opened_) {
      if (Error err = o->writer.flush()) return writeError(o->key, err);
    }
    return {};
  }

  // Closes every output, each right after a check that its name still
  // leads to the file written (checkOutput), which needs it open; reports
  // the first check or close that fails, and once one has, the later
  // outputs are only closed. The most recently opened goes first, as on
  // every other way out of a call: files are released in the reverse order
  // of opening, the input (opened first) last, whichever path ends the call.
  Error closeAll() {
    Error first;
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
      Output& o = **it;
      if (!first) {
        // The name is the end of the path, NUL-terminated with it.
        const std::string& path = o.writer.path();
        if (Error err = checkOutput(dirFd_, path.c_str() + nameAt_, path, o.file)) {
          first = writeError(o.key, err);
        }
      }
      Error err = o.writer.close();
      if (err && !first) first = writeError(o.key, err);
    }
    return first;
  }

 private:
  int dirFd_;
  std::string dir_;
  size_t nameAt_;       // where an output's name starts in its path
  FileIdentity input_;  // no output may be this file
  BufferArena arena_;   // declared first so that it outlives the writers
  std::vector<std::unique_ptr<Output>> opened_;
  // Keys of one input are hashed with a seed of their own.
  KeyTable<Output> byKey_{randomSeed()};
  Output* last_ = nullptr;
};

// Appends `line` to the output of `key`, opening it at the key's first line;
// `out` is that output when the caller has found it already, or nullptr.
// Both loops of processFile() place lines here, so they cannot differ in
// what they write or how they fail; inlined, so that neither pays a call.
[[gnu::always_inline]] inline Error place(Writers& writers, const KeyRef& key, Output* out,
                                          std::string_view line) {
  if (!out && !(out = writers.find(key))) {
    if (Error err = writers.open(key.bytes, out)) {
      return wrap(kCreateOutputFailed, outputFileName(key.bytes), err);
    }
  }
  if (Error err = out->writer.appendLine(line)) return writeError(out->key, err);
  return {};
}

// With many outputs, the table slot, the output's record and the tail of its
// buffer are each a cache miss for nearly every line. Each of those steps is
// started here for a whole batch of `n` lines before its result is needed,
// so that the misses of the batch overlap instead of following one another:
// every key is prepared into `keys` and its slot prefetched, each slot's
// record guessed and prefetched, each guess confirmed and its buffer's tail
// prefetched. `outs` gets the confirmed outputs, nullptr where there is none
// yet or the guess was wrong; nothing is opened or written.
void lookAhead(const Writers& writers, const std::string_view* lines, size_t n, KeyRef* keys,
               Output** outs) {
  for (size_t i = 0; i < n; ++i) {
    keys[i] = writers.prepareKey(lines[i]);
    writers.prefetchSlot(keys[i]);
  }
  for (size_t i = 0; i < n; ++i) outs[i] = writers.guess(keys[i]);
  for (size_t i = 0; i < n; ++i) {
    if (outs[i] && sameKey(outs[i]->ref, keys[i])) {
      outs[i]->writer.prefetchTail();
    } else {
      outs[i] = nullptr;
    }
  }
}

}  // namespace

Error processFile(InputDirectory& directory, const std::string& inputFile) {
  // Everything in the input's directory is reached through its handle,
  // locked before anything in it is opened (input_directory.h says why).
  const std::string dir = dirPath(inputFile);
  if (!directory.holds(dir)) {
    if (Error err = directory.open(dir, inputFile)) return wrap(kOpenInputFailed, inputFile, err);
    if (Error err = directory.lock()) return err;
  }
  UniqueFd inFile;
  struct stat inStat;
  if (Error err = openForReading(directory.fd(), std::string(baseName(inputFile)), inputFile,
                                 inFile, inStat)) {
    return wrap(kOpenInputFailed, inputFile, err);
  }
  // The search takes entries of every kind, directories too; reading one
  // fails with EISDIR on every file system, said without trying.
  if (S_ISDIR(inStat.st_mode)) {
    return wrap(kReadInputFailed, inputFile, systemError("read", inputFile, EISDIR));
  }
  // Only a hint for read-ahead; the run does not depend on it.
  (void)::posix_fadvise(inFile.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // Declared after inFile so that the outputs are closed before it.
  Writers writers(directory.fd(), dir, {inStat.st_dev, inStat.st_ino});
  LineReader reader(inFile.get(), inputFile);
  // Lines one at a time while few outputs are open, then a batch at a time,
  // looked ahead at before they are placed in order.
  constexpr size_t kBatch = 16;
  std::string_view lines[kBatch];
  KeyRef keys[kBatch];
  Output* outs[kBatch];
  bool more = true;
  while (writers.size() <= kFewOutputs && (more = reader.nextLines(lines, 1) > 0)) {
    const KeyRef key = writers.prepareKey(lines[0]);
    if (Error err = place(writers, key, nullptr, lines[0])) return err;
  }
  while (more) {
    const size_t n = reader.nextLines(lines, kBatch);
    if (n == 0) break;
    lookAhead(writers, lines, n, keys, outs);
    // A key first seen in this batch is opened at its line; later lines of
    // the batch with the same key find it then.
    for (size_t i = 0; i < n; ++i) {
      if (Error err = place(writers, keys[i], outs[i], lines[i])) return err;
    }
  }
  if (reader.error()) return wrap(kReadInputFailed, inputFile, reader.error());

  if (Error err = writers.flushAll()) return err;
  return writers.closeAll();
}
