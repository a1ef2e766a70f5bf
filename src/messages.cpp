/*
 * Fills a message format in one left-to-right pass over its text.
 */
#include "messages.h"

std::string fillPlaceholders(std::string_view text,
                             std::initializer_list<std::string_view> values) {
  std::string filled;
  // An upper bound, since replaced placeholders are counted too; the appends below never
  // reallocate.
  size_t size = text.size();
  for (std::string_view v : values) size += v.size();
  filled.reserve(size);
  const std::string_view* value = values.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    // With the values used up, a placeholder is copied as it stands: "%s %s" with only "a" gives
    // "a %s".
    if (isPlaceholder(text, i) && value != values.end()) {
      filled.append(*value++);
      ++i;
    } else {
      filled.push_back(text[i]);
    }
  }
  return filled;
}
