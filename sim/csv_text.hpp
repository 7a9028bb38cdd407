// The small CSV tables a scenario names (an atmosphere profile, aerodynamic
// coefficients): reading the file, splitting a line, reading a number, and
// the one form of their errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Throws std::runtime_error "NAME:LINE: what" ("NAME: what" for line 0).
[[noreturn]] void table_fault(const std::string& name, std::size_t line, const std::string& what);

// The whole file; `what` names it in messages ("the atmosphere table").
// Refuses a file over 64 MiB, one that cannot be opened or read; drops a
// UTF-8 byte-order mark at its start.
std::string read_table_file(const std::string& path, const std::string& what);

// A line without its blanks at either end ("" for a blank line).
std::string trimmed(std::string_view line);

// The comma-separated fields of a line, each trimmed.
std::vector<std::string> csv_fields(const std::string& line);

// The field as a finite number; false if it is anything else (NaN, inf,
// 1e999, "0.1x", "").
bool finite_number(const std::string& field, double& value);

}  // namespace sim
