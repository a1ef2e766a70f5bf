// Every fixed text the program writes, in one list. The program uses the
// named constants; a test walks the whole list and checks that the manual
// page shows each text, so that the documents cannot drift from what a
// user's log holds.
//
// In the formats, "%s" stands for a text inserted as it is, "%v" for an
// error's message and "%q" for a text already put in quotes by quoteText.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// X(name, text) for every message, format and cause, each named for what
// its text says.
#define KEYSPLIT_MESSAGES(X)                                                     \
  /* The run's one log line. */                                                  \
  X(kSuccess, "- Archivos procesados correctamente.")                            \
  X(kEnvFileFailed, "Error cargando el archivo .env: %v")                        \
  X(kTxtDirUnset, "Error - La variable TXT_DIR no está definida en el entorno.") \
  X(kSearchFailed, "Error - buscando archivos .txt: %v")                         \
  X(kNothingFound, "Error - No se encontraron archivos .txt en la carpeta: %s")  \
  X(kInputFailed, "Error - procesando archivo %s: %v")                           \
  /* Why one input failed. */                                                    \
  X(kOpenInputFailed, "al intentar abrir archivo %s: %v")                        \
  X(kCreateOutputFailed, "al crear el archivo %s: %v")                           \
  X(kWriteOutputFailed, "al intentar escribir el archivo %s: %v")                \
  X(kReadInputFailed, "al leer el archivo %s: %v")                               \
  /* Why ".env" does not parse. */                                               \
  X(kUnexpectedCharacter, "unexpected character %q in variable name near %q")    \
  X(kZeroLengthString, "zero length string")                                     \
  X(kUnterminatedValue, "unterminated quoted value %s")                          \
  /* Causes the program names itself, where the system has no error number. */   \
  X(kPatternSyntaxError, "syntax error in pattern")                              \
  X(kLineTooLong, "line too long")                                               \
  X(kInvalidFileName, "invalid file name")                                       \
  X(kSymbolicLink, "is a symbolic link")                                         \
  X(kNotRegularFile, "not a regular file")                                       \
  X(kNotRegularFileOrFifo, "not a regular file or FIFO")                         \
  X(kInputItself, "is the input being read")                                     \
  X(kOtherHardLinks, "has other hard links")                                     \
  X(kChangedWhileOpened, "changed while being opened")                           \
  X(kChangedWhileWritten, "changed while being written")                         \
  X(kDirectoryBusy, "another run is working in this directory")                  \
  X(kNoBytesWritten, "no bytes written")

// True at `i` when `text` has a placeholder there.
constexpr bool isPlaceholder(std::string_view text, size_t i) {
  return text[i] == '%' && i + 1 < text.size() &&
         (text[i + 1] == 's' || text[i + 1] == 'v' || text[i + 1] == 'q');
}

// The number of placeholders in `text`.
consteval size_t countPlaceholders(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isPlaceholder(text, i)) {
      ++count;
      ++i;
    }
  }
  return count;
}

// A message text that takes `N` values. The count is part of the type, so a
// call that fills it with another number of values does not build.
template <size_t N>
struct MessageFormat {
  // A text with another number of placeholders stops the build here.
  consteval MessageFormat(std::string_view format) : text(format) {
    if (countPlaceholders(format) != N) throw "the text's placeholders are not N";
  }

  std::string_view text;

  // Only a text without placeholders stands for itself; one with them must
  // be filled.
  constexpr operator std::string_view() const requires(N == 0) { return text; }
  friend constexpr bool operator==(MessageFormat a, std::string_view b) { return a.text == b; }
};

// `name` is the name being declared, which parentheses would not leave one.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KEYSPLIT_DEFINE_MESSAGE(name, text) \
  inline constexpr MessageFormat<countPlaceholders(text)> name{text};
// NOLINTEND(bugprone-macro-parentheses)
KEYSPLIT_MESSAGES(KEYSPLIT_DEFINE_MESSAGE)
#undef KEYSPLIT_DEFINE_MESSAGE

// Every text of the list, in its order.
#define KEYSPLIT_MESSAGE_TEXT(name, text) text,
inline constexpr std::string_view kMessageTexts[] = {KEYSPLIT_MESSAGES(KEYSPLIT_MESSAGE_TEXT)};
#undef KEYSPLIT_MESSAGE_TEXT

// `text` with its placeholders replaced, in order, by as many `values`.
// fillMessage is the way in; it has checked the count.
std::string fillPlaceholders(std::string_view text, std::initializer_list<std::string_view> values);

// `format` with its placeholders replaced, in order, by `values`. Inserted
// text is not looked at again.
template <size_t N, typename... Values>
requires(sizeof...(Values) == N) std::string
    fillMessage(MessageFormat<N> format, const Values&... values) {
  return fillPlaceholders(format.text, {std::string_view(values)...});
}
