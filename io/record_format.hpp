// The fixed-width text of a trajectory record.
//
// A field is the exact binary value of a float rounded to 5 decimals (ties to
// even), right-justified in 15 columns, always with a full stop.  A record is
// eight fields, in the underscored layout each followed by '_', and ends in
// CR LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace io {

inline constexpr int field_width = 15;
inline constexpr int fields_per_record = 8;

enum class record_layout { plain, underscored };

constexpr std::size_t record_length(record_layout layout) noexcept {
    const std::size_t per_field = layout == record_layout::plain ? field_width : field_width + 1;
    return per_field * fields_per_record + 2;  // + CR LF
}
inline constexpr std::size_t max_record_length = record_length(record_layout::underscored);
inline constexpr std::size_t fields_text_length = field_width * fields_per_record;

// Writes exactly field_width characters (no terminator).  Negative values,
// negative zero included, carry a minus sign; values >= 1e9 or <= -1e8 become
// asterisks; NaN is "NaN" and infinities "Infinity" / "-Infinity".
void format_field(float value, char* out) noexcept;
// The same for a double: its exact value rounded to 5 decimals (ties to even)
// as std::to_chars writes it in fixed notation; asterisks where that text
// would not fit in the columns (9 integer digits, 8 when negative).
void format_field(double value, char* out) noexcept;

// The eight fields side by side, as in the plain layout without its CR LF.
void format_fields(const float (&values)[fields_per_record], char (&out)[fields_text_length]) noexcept;

// Lays formatted fields out as one whole record, CR LF included; returns
// record_length(layout).  Formatting once serves both layouts.
std::size_t lay_out_record(const char (&fields)[fields_text_length], record_layout layout,
                           char* out) noexcept;

// format_fields and lay_out_record in one.
std::size_t format_record(const float (&values)[fields_per_record], record_layout layout,
                          char* out) noexcept;

// ---- Reading records back ---------------------------------------------------

// The layout a line of this many characters (without its line end) has.
std::optional<record_layout> layout_of_line(std::size_t length) noexcept;

enum class field_status { number, asterisks, not_a_number, infinity, malformed };

struct parsed_field {
    field_status status = field_status::malformed;
    double value = 0;  // for a number: the 5-decimal value as written
};

// Reads one field_width-character field as format_field writes it.
parsed_field parse_field(std::string_view text) noexcept;

// The text of field `index` (0 .. 7) of a line in `layout`.
std::string_view field_text(std::string_view line, record_layout layout, int index) noexcept;

}  // namespace io
