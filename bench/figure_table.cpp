/*
 * Collects the report's figures as rows and presents them twice, as a text table in row order and
 * as one JSON object in the layout's order. JsonLine first indexes the fields by path, then takes
 * them out one by one as the layout names them, so that a duplicate, a missing or a leftover field
 * ends the program. NestedObjectWriter turns the ordered dotted paths into nested objects.
 */
#include "bench/figure_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

namespace stickbridge::bench {
namespace {

void PrintRow(const char* figure, const std::string& value, const std::string& limit, const std::string& ratio) {
  std::printf("%-44s %14s %14s %9s\n", figure, value.c_str(), limit.c_str(), ratio.c_str());
}

// Cuts at each dot: "bare.periods" gives "bare" and "periods"; a path without a dot is one part.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (std::size_t dot; (dot = path.find('.', begin)) != std::string::npos; begin = dot + 1)
    parts.push_back(path.substr(begin, dot - begin));
  parts.push_back(path.substr(begin));
  return parts;
}

[[noreturn]] void LayoutFault(const char* what, const std::string& path) {
  std::fprintf(stderr, "stickbridge_bench: JSON field %s: %s\n", what, path.c_str());
  std::abort();
}

// Writes members into nested objects, opening and closing them as the
// paths, taken in order, enter and leave them.
class NestedObjectWriter {
 public:
  // Paths of one object must follow each other, since a closed object is not reopened but written
  // again under the same key. After "a.x", "a.y" adds to the open object, while "b.z" closes "a"
  // and opens "b".
  void Member(const std::string& path, const std::string& value) {
    const std::vector<std::string> parts = Split(path);
    // Counts the open objects this path stays in. The last part is the member's own key, so it is
    // never matched against them.
    std::size_t shared = 0;
    while (shared < open_.size() && shared + 1 < parts.size() && open_[shared] == parts[shared]) ++shared;
    while (open_.size() > shared) Close();
    for (std::size_t level = shared; level + 1 < parts.size(); ++level) {
      Key(parts[level]);
      text_ += "{";
      open_.push_back(parts[level]);
      hasMembers_.push_back(false);
    }
    Key(parts.back());
    text_ += value;
  }

  std::string Finish() {
    while (!open_.empty()) Close();
    return text_ + "}";
  }

 private:
  void Key(const std::string& key) {
    // hasMembers_ holds one entry more than open_, for the outermost object, so back() is the
    // innermost open one. Its first key gets no comma.
    if (hasMembers_.back()) text_ += ",";
    hasMembers_.back() = true;
    text_ += "\"" + key + "\":";
  }
  void Close() {
    text_ += "}";
    open_.pop_back();
    hasMembers_.pop_back();
  }

  std::string text_ = "{";
  std::vector<std::string> open_;           // the objects open below the outermost
  std::vector<bool> hasMembers_ = {false};  // of the outermost and of each open one
};

}  // namespace

FigureRow& FigureRow::Json(std::string path, std::string value) {
  json.push_back({std::move(path), std::move(value)});
  return *this;
}

FigureRow& FigureTable::Line(std::string label, std::string value, std::string limit, std::string ratio) {
  rows_.push_back({std::move(label), std::move(value), std::move(limit), std::move(ratio), {}});
  // The reference stays valid as later rows are added, so calls to Json can be chained on it.
  return rows_.back();
}

FigureRow& FigureTable::JsonOnly() {
  rows_.emplace_back();
  return rows_.back();
}

void FigureTable::PrintText() const {
  std::printf("\n%-44s %14s %14s %9s\n", "figure", "value", "limit (bare)", "ratio");
  for (const FigureRow& row : rows_)
    if (!row.label.empty()) PrintRow(row.label.c_str(), row.value, row.limit, row.ratio);
}

std::string FigureTable::JsonLine(const std::vector<std::string>& layout) const {
  // Points into the rows, which do not change during this call.
  std::map<std::string, const std::string*> values;
  for (const FigureRow& row : rows_)
    for (const JsonField& field : row.json)
      if (!values.emplace(field.path, &field.value).second) LayoutFault("given twice", field.path);
  NestedObjectWriter writer;
  for (const std::string& path : layout) {
    const auto found = values.find(path);
    if (found == values.end()) LayoutFault("in the layout but not in the table", path);
    writer.Member(path, *found->second);
    // Taking each used field out leaves the forgotten ones for the check below, and makes a path
    // listed twice fail as missing.
    values.erase(found);
  }
  if (!values.empty()) LayoutFault("in the table but not in the layout", values.begin()->first);
  return writer.Finish();
}

std::string Number(double value, int decimals) {
  if (std::isnan(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A limit of zero, below zero or NaN gives "-"; 3 against 2 gives "1.500".
std::string Ratio(double value, double limit) { return limit > 0 ? Number(value / limit, 3) : "-"; }

}  // namespace stickbridge::bench
