/*
 * Copies the stretches between backslashes and line feeds whole, so text holding neither is
 * appended in one piece.
 */
#include "line_escape.h"

void appendEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  size_t from = 0;
  for (size_t at; (at = text.find_first_of("\\\n", from)) != std::string_view::npos;
       from = at + 1) {
    out.append(text.substr(from, at - from));
    out.append(text[at] == '\\' ? "\\\\" : "\\n");
  }
  out.append(text.substr(from));
}
