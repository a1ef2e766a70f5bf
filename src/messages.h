// Every fixed text the program writes, in one place. A test checks that the
// README and the manual page show each of them, so that the documents cannot
// drift from what a user's log holds.
//
// In the formats, "%s" stands for a text inserted as it is, "%v" for an
// error's message and "%q" for a text already put in quotes by quoteText.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The run's one log line.
inline constexpr std::string_view kSuccessMessage = "- Archivos procesados correctamente.";
inline constexpr std::string_view kEnvFileFailedMessage = "Error cargando el archivo .env: %v";
inline constexpr std::string_view kTxtDirUnsetMessage =
    "Error - La variable TXT_DIR no está definida en el entorno.";
inline constexpr std::string_view kSearchFailedMessage = "Error - buscando archivos .txt: %v";
inline constexpr std::string_view kNothingFoundMessage =
    "Error - No se encontraron archivos .txt en la carpeta: %s";
inline constexpr std::string_view kInputFailedMessage = "Error - procesando archivo %s: %v";

// Why one input failed.
inline constexpr std::string_view kOpenInputFailed = "al intentar abrir archivo %s: %v";
inline constexpr std::string_view kCreateOutputFailed = "al crear el archivo %s: %v";
inline constexpr std::string_view kWriteOutputFailed = "al intentar escribir el archivo %s: %v";
inline constexpr std::string_view kReadInputFailed = "al leer el archivo %s: %v";

// Why ".env" does not parse.
inline constexpr std::string_view kUnexpectedCharacter =
    "unexpected character %q in variable name near %q";
inline constexpr std::string_view kZeroLengthString = "zero length string";
inline constexpr std::string_view kUnterminatedValue = "unterminated quoted value %s";

// Causes the program names itself, where the system has no error number.
inline constexpr std::string_view kPatternSyntaxError = "syntax error in pattern";
inline constexpr std::string_view kLineTooLong = "line too long";
inline constexpr std::string_view kInvalidFileName = "invalid file name";
inline constexpr std::string_view kSymbolicLink = "is a symbolic link";
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kInputItself = "is the input being read";
inline constexpr std::string_view kOtherHardLinks = "has other hard links";
inline constexpr std::string_view kChangedWhileOpened = "changed while being opened";
inline constexpr std::string_view kNoBytesWritten = "no bytes written";

// `format` with its placeholders replaced, in order, by `values`.
std::string fillMessage(std::string_view format, std::initializer_list<std::string_view> values);
