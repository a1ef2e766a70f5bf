// The files named for keysplit-tree to write (--failed, --succeeded, --log,
// --metrics), checked before any run so that none of them can take another's
// place or land inside a directory.
#pragma once

#include <string>
#include <vector>

#include "error.h"

struct OutputTarget {
  std::string option;  // "--failed" and the like
  std::string path;    // as given; empty when the option was not given
};

// Fails, with the text of keysplit-tree's refusal, when a target is an
// existing directory or a link to one ("--failed FILE: is a directory"), or
// when two options name the same file ("--failed and --succeeded name the
// same file FILE"): the same name once cleaned, the same existing file, or
// the same name in the same directory reached by two ways.
Error checkOutputTargets(const std::vector<OutputTarget>& targets);
