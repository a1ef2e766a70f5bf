// The figures of a keysplit-tree run in the text format that node exporters'
// text-file collectors read, so that a scheduled run can be watched and
// alerted on without reading its lines.
#pragma once

#include <cstddef>
#include <string>

struct TreeMetrics {
  std::string tree;        // the tree label's value: what names this tree among others
  size_t directories = 0;  // every directory with a line, and those never run
  size_t failed = 0;       // those that did not succeed, the never run included
  double seconds = 0;      // from start to end
  double endTime = 0;      // seconds since the epoch at the end
  bool success = false;    // exit status 0
};

// The metrics as "# HELP", "# TYPE" and value lines, ending with a line feed;
// each value carries the label tree="<tree>", so that the metrics of several
// trees can share a collector's directory as distinct series.
std::string metricsText(const TreeMetrics& m);
