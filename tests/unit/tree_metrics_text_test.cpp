#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "metrics_text.h"

namespace {

// The text read back as a collector would: each sample's name, labels and
// value, and the names that have a "# HELP" and a "# TYPE ... gauge" line
// before their sample.
struct Parsed {
  std::map<std::string, std::string> values;  // "name{labels}" -> value
  std::map<std::string, int> described;       // name -> HELP and TYPE lines seen
};

Parsed parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ")) {
      ++p.described[line.substr(7, line.find(' ', 7) - 7)];
    } else if (line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      if (rest.ends_with(" gauge")) ++p.described[rest.substr(0, rest.find(' '))];
    } else {
      const size_t blank = line.rfind(' ');
      const std::string sample = line.substr(0, blank);
      const std::string name = sample.substr(0, sample.find('{'));
      // A sample without both lines before it is not a described gauge.
      EXPECT_EQ(p.described[name], 2) << line;
      p.values[sample] = line.substr(blank + 1);
    }
  }
  return p;
}

TEST(TreeMetricsTextTest, EveryFigureAGaugeWithItsTreeLabel) {
  TreeMetrics m;
  m.tree = "/srv/data";
  m.directories = 1000;
  m.failed = 3;
  m.seconds = 12.3456;
  m.endTime = 1797500000.5;
  m.success = false;
  const std::string text = metricsText(m);
  EXPECT_TRUE(text.ends_with("\n"));
  const std::string t = "{tree=\"/srv/data\"}";
  EXPECT_EQ(parse(text).values,
            (std::map<std::string, std::string>{
                {"keysplit_tree_directories" + t, "1000"},
                {"keysplit_tree_failed_directories" + t, "3"},
                {"keysplit_tree_duration_seconds" + t, "12.346"},
                {"keysplit_tree_last_run_timestamp_seconds" + t, "1797500000.500"},
                {"keysplit_tree_last_run_success" + t, "0"},
            }));
  m.success = true;
  EXPECT_EQ(parse(metricsText(m)).values["keysplit_tree_last_run_success" + t], "1");
}

// A name holds what a label value must escape, and bytes that are not UTF-8,
// which would make a collector drop the whole file.
TEST(TreeMetricsTextTest, TheTreeLabelIsEscapedAndValidUtf8) {
  const struct {
    std::string tree, label;
  } cases[] = {
      {"/a\\b", "/a\\\\b"},
      {"/a\"b", "/a\\\"b"},
      {"/a\nb", "/a\\nb"},
      {"/dí\xff", "/dí\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    TreeMetrics m;
    m.tree = c.tree;
    EXPECT_EQ(
        parse(metricsText(m)).values.count("keysplit_tree_directories{tree=\"" + c.label + "\"}"),
        1u)
        << metricsText(m);
  }
}

}  // namespace
