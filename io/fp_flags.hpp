// The floating-point exception flags accumulated over a run, and the note
// that reports them at a regular end.
#pragma once

#include <cstdio>

namespace io {

// Bit set of the reported flags, in the order of the note.
enum fp_flag : unsigned {
    fp_invalid = 1u << 0,
    fp_divide_by_zero = 1u << 1,
    fp_overflow = 1u << 2,
    fp_underflow = 1u << 3,
    fp_denormal = 1u << 4,  // denormal operand, where the processor records it
};

void clear_fp_flags() noexcept;
unsigned raised_fp_flags() noexcept;

// Writes "Note: The following floating-point exceptions are signalling: ..."
// and a line feed when any flag in `raised` is set; nothing otherwise.
void write_fp_note(std::FILE* out, unsigned raised);

}  // namespace io
