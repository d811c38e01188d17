#pragma once

#include <string>
#include <vector>

#include "bench/figure_table.h"
#include "bench/report.h"

namespace stickbridge::bench {

// Every figure of the findings, in the text table's order, each row with its
// JSON fields.
void AddFigureRows(FigureTable& table, const Findings& findings);
// The order of the JSON line's fields: those of AddFigureRows, then
// "verdicts" and "healthy".
std::vector<std::string> JsonLayout(const Findings& findings);

}  // namespace stickbridge::bench
