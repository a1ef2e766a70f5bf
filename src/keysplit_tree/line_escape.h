// The one-line form of the texts in keysplit-tree's lines: a backslash is
// written "\\" and a line feed "\n", so that every line is one physical line
// and a name can be read back exactly. Nothing else is changed.
#pragma once

#include <string>
#include <string_view>

// Appends `text` in its one-line form to `out`.
void appendEscaped(std::string& out, std::string_view text);
