// The work on one input file: every line goes, in order, to "TR_<key>.txt"
// beside the input, where the key is the line's bytes before its first ";".
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// Cause given when a key would make an output name that is not a single file
// name in the input's directory (it holds "/" or a NUL byte).
inline constexpr std::string_view kInvalidFileName = "invalid file name";

// "TR_<id>.txt".
std::string outputFileName(std::string_view id);

// Splits `inputFile` into its outputs. Files of the call are all closed on
// return; on failure (running out of memory included) what is still
// buffered is not written out.
Error processFile(const std::string& inputFile);

// Raises the soft limit on open files to the hard limit, since every output
// of one input stays open until that input is done. Failure is ignored.
void raiseOpenFileLimit();
