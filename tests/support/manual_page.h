// The manual pages as a reader sees them, for the tests that check that
// every text a program writes is shown there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Runs of white space (line breaks and no-break spaces included) as one blank.
std::string collapseSpace(const std::string& text);

// The manual page at `path` as text (mandoc), on lines too long to wrap,
// without the overstriking that marks bold and underlined words; empty when
// it cannot be rendered.
std::string renderedManualPage(const std::string& path);

// The fixed pieces of a message format, between its placeholders; pieces of
// punctuation alone say nothing and are left out.
std::vector<std::string> fixedPieces(std::string_view format);

// The section of the rendered manual page headed `name`: its lines up to the
// next heading, which starts at the left margin; empty when there is none.
std::string manualSection(const std::string& page, const std::string& name);
