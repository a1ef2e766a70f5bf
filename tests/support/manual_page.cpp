#include "manual_page.h"

#include <algorithm>
#include <cstdio>

#include "messages.h"

// Runs of white space (line breaks and no-break spaces included) as one blank.
std::string collapseSpace(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool nbsp = text.compare(i, 2, "\xc2\xa0") == 0;
    if (nbsp || text[i] == ' ' || text[i] == '\n' || text[i] == '\t') {
      if (nbsp) ++i;
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The manual page as text, on lines too long to wrap, without the
// overstriking that marks bold and underlined words.
std::string renderedManualPage(const std::string& path) {
  const std::string command = "mandoc -T utf8 -O width=1000 '" + path + "' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string raw;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) raw.append(buf, n);
  if (::pclose(pipe) != 0) return "";
  std::string text;
  for (char c : raw) {
    if (c != '\b') {
      text.push_back(c);
      continue;
    }
    // "x\bx" is bold, "_\bx" underlined: drop what the backspace takes back,
    // a whole UTF-8 character.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
      text.pop_back();
    }
    if (!text.empty()) text.pop_back();
  }
  return text;
}

// The fixed pieces of a message format, between its placeholders; pieces of
// punctuation alone say nothing and are left out.
std::vector<std::string> fixedPieces(std::string_view format) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= format.size(); ++i) {
    if (i < format.size() && !isPlaceholder(format, i)) continue;
    std::string piece = collapseSpace(std::string(format.substr(start, i - start)));
    while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    if (piece.size() > 2) pieces.push_back(piece);
    start = i + 2;
    ++i;
  }
  return pieces;
}

// The section of the rendered manual page headed `name`: its lines up to the
// next heading, which starts at the left margin.
std::string manualSection(const std::string& page, const std::string& name) {
  const size_t head = page.find("\n" + name + "\n");
  if (head == std::string::npos) return "";
  size_t end = head + name.size() + 2;
  while (end < page.size() && (page[end] == ' ' || page[end] == '\n')) {
    end = std::min(page.find('\n', end), page.size()) + 1;
  }
  return page.substr(head, end - head);
}
