// The work on one input file: every line goes, in order, to "TR_<key>.txt"
// beside the input, where the key is the line's bytes before its first ";".
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// Splits `inputFile` into its outputs. Files of the call are all closed on
// return, and when std::bad_alloc leaves it; on failure what is still
// buffered is not written out.
Error processFile(const std::string& inputFile);
