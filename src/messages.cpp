#include "messages.h"

std::string fillMessage(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string text;
  size_t size = format.size();
  for (std::string_view v : values) size += v.size();
  text.reserve(size);
  const std::string_view* value = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const bool placeholder = format[i] == '%' && i + 1 < format.size() &&
                             (format[i + 1] == 's' || format[i + 1] == 'v' || format[i + 1] == 'q');
    if (placeholder && value != values.end()) {
      text.append(*value++);
      ++i;
    } else {
      text.push_back(format[i]);
    }
  }
  return text;
}
