#pragma once

// One table of the report's figures, feeding both the text table and the
// JSON line. A row is a line of the text table and carries the JSON fields of
// the figures it shows, each under its path, where a dot nests an object
// ("bare.cpu_us_per_pass"). A row without a label is in the JSON line only.
// The two present the figures in different orders (the text by figure
// across the runs, the JSON by run), so the JSON line's order is a layout
// of its own: the paths in order.

#include <deque>
#include <string>
#include <vector>

namespace stickbridge::bench {

struct JsonField {
  std::string path;
  std::string value;  // as JSON: a number, null, true/false, a quoted string or an array
};

struct FigureRow {
  std::string label, value, limit, ratio;
  std::vector<JsonField> json;

  FigureRow& Json(std::string path, std::string value);
};

class FigureTable {
 public:
  FigureRow& Line(std::string label, std::string value, std::string limit, std::string ratio);
  // A row for fields of the JSON line that no line of the text shows.
  FigureRow& JsonOnly();

  // The heading and every row with a label, in the table's order.
  void PrintText() const;
  // One JSON object of every field, ordered by the layout. A field missing
  // from the layout, or a path of the layout without its field, is the
  // benchmark's own fault and ends it.
  std::string JsonLine(const std::vector<std::string>& layout) const;

 private:
  std::deque<FigureRow> rows_;  // a row stays where it is while others are added
};

// The value with this many decimals, or null when there is none (NaN).
std::string Number(double value, int decimals);
// value / limit with three decimals, or "-" when there is no limit.
std::string Ratio(double value, double limit);

}  // namespace stickbridge::bench
