/*
 * Reads an aerodynamic CSV table into one or two Mach tables. parse_aero_tables walks the text
 * line by line and takes the first line that is neither blank nor a '#' comment as the header.
 * header_columns turns that header into a list of pointers to aero_tables members, in the file's
 * column order. Each later row is checked and then appended to every listed table at the same
 * index, so the listed tables share one Mach column and one row count. Faults go through
 * table_fault with the file name and a line number.
 */
#include "sim/aero.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "sim/csv_text.hpp"

namespace sim {

aero_tables load_aero_tables(const std::string& path) {
    return parse_aero_tables(read_table_file(path, "the aerodynamic table"), path);
}

namespace {

// The header's coefficient columns, in the file's order.
std::vector<mach_table aero_tables::*> header_columns(const std::vector<std::string>& f, const std::string& name,
                                                      std::size_t line) {
    const std::string form = "the header must be mach, then drag_coefficient, lift_to_drag or both";
    // The first name is checked before the count so that a wrong first column is reported with
    // what was found; the count check then allows mach plus one or two coefficient columns only.
    if (f[0] != "mach") table_fault(name, line, form + " (got '" + f[0] + "')");
    if (f.size() < 2 || f.size() > 3) table_fault(name, line, form);
    std::vector<mach_table aero_tables::*> columns;
    for (std::size_t c = 1; c < f.size(); ++c) {
        // Maps each name to its aero_tables member, and a column's position in columns is its file
        // column minus one. For example, the header mach,lift_to_drag,drag_coefficient gives
        // {&lift_to_drag, &drag_coefficient}.
        mach_table aero_tables::* const column = f[c] == drag_coefficient_column ? &aero_tables::drag_coefficient
                                                 : f[c] == lift_to_drag_column   ? &aero_tables::lift_to_drag
                                                                                 : nullptr;
        if (column == nullptr) table_fault(name, line, form + " (got '" + f[c] + "')");
        if (std::find(columns.begin(), columns.end(), column) != columns.end())
            table_fault(name, line, "the column '" + f[c] + "' is given twice");
        columns.push_back(column);
    }
    return columns;
}

}  // namespace

aero_tables parse_aero_tables(const std::string& text, const std::string& name) {
    aero_tables t;
    std::vector<mach_table aero_tables::*> columns;
    std::size_t line_no = 0, from = 0;
    while (from < text.size()) {
        // find returns npos when the last line has no newline; the min clamps that to the text's
        // end, and from then passes the size, which ends the loop.
        const std::size_t newline = std::min(text.find('\n', from), text.size());
        const std::string line = trimmed(std::string_view(text).substr(from, newline - from));
        from = newline + 1;
        // Counted before the skip, so reported line numbers include blank and comment lines.
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = csv_fields(line);
        if (columns.empty()) {
            columns = header_columns(f, name, line_no);
            continue;
        }
        if (f.size() != columns.size() + 1)
            table_fault(name, line_no,
                        "expected " + std::to_string(columns.size() + 1) + " values, found " + std::to_string(f.size()));
        // Three slots fit the widest row: mach plus two coefficients.
        std::array<double, 3> v{};
        for (std::size_t c = 0; c < f.size(); ++c)
            if (!finite_number(f[c], v[c])) table_fault(name, line_no, "'" + f[c] + "' is not a finite number");
        // All listed tables grow together, so the first one's size and last Mach stand for every
        // table's.
        const mach_table& first = t.*columns[0];
        if (first.size == mach_table::capacity)
            table_fault(name, line_no, "more than " + std::to_string(mach_table::capacity) + " rows");
        if (v[0] < 0) table_fault(name, line_no, "the Mach number must not be negative");
        if (first.size > 0 && !(v[0] > first.rows[first.size - 1][0]))
            table_fault(name, line_no, "Mach numbers must increase strictly from row to row");
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const bool drag = columns[c] == &aero_tables::drag_coefficient;
            if (drag && !(v[c + 1] > 0)) table_fault(name, line_no, "the drag coefficient must be positive");
            if (!drag && v[c + 1] < 0) table_fault(name, line_no, "the lift-to-drag ratio must not be negative");
            mach_table& table = t.*columns[c];
            // Example: the row 2.0,0.3,1.1 under the header above stores {2.0, 0.3} in
            // lift_to_drag and {2.0, 1.1} in drag_coefficient, both at the same index.
            table.rows[table.size++] = {v[0], v[c + 1]};
        }
    }
    if (columns.empty()) table_fault(name, 0, "no header: the first line must name the columns (mach, ...)");
    if ((t.*columns[0]).size < 2)
        table_fault(name, 0, "an aerodynamic table needs at least two rows, found " +
                                 std::to_string((t.*columns[0]).size));
    return t;
}

}  // namespace sim
