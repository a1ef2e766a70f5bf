// The work on one input file: every line goes, in order, to "TR_<key>.txt"
// beside the input, where the key is the line's bytes before its first ";".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "input_directory.h"

// While at most this many outputs of an input are open, its lines are taken
// one at a time; past it, when the outputs and their buffers no longer stay
// in the cache, a batch at a time, with the misses of the batch's lines
// overlapped. Both ways write the same bytes with the same calls and stop at
// the same failure; a test of the batched way needs more keys than this.
inline constexpr size_t kFewOutputs = 64;

// Splits `inputFile` into its outputs, reaching the input and them through
// `directory`, which it first makes hold the input's directory, opened and
// locked, unless it holds it already; it is left holding it. Files the call
// opens are all closed on return, and when std::bad_alloc leaves it; on
// failure what is still buffered is not written out.
Error processFile(InputDirectory& directory, const std::string& inputFile);
