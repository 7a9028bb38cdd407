/*
 * Reads and clears the floating-point exception flags raised during a run and reports them. The
 * standard fenv flags are joined with a denormal-operand bit that x86 keeps in MXCSR and AArch64
 * in FPSR; other targets report no denormals. clear_fp_flags is called before the run,
 * raised_fp_flags after it, and write_fp_note prints the resulting bits.
 */
#include "io/fp_flags.hpp"

#include <cfenv>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace io {
namespace {

// The processor's own record of denormal operands, where it keeps one
// outside the standard flags: MXCSR.DE on x86, FPSR.IDC on AArch64.
#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned mxcsr_denormal = 1u << 1;
bool denormal_raised() noexcept { return (_mm_getcsr() & mxcsr_denormal) != 0; }
// Clears only that bit, keeping the register's rounding and mask settings.
void clear_denormal() noexcept { _mm_setcsr(_mm_getcsr() & ~mxcsr_denormal); }
#elif defined(__aarch64__)
constexpr unsigned long fpsr_idc = 1ul << 7;
unsigned long read_fpsr() noexcept {
    unsigned long v;
    __asm__ volatile("mrs %0, fpsr" : "=r"(v));
    return v;
}
bool denormal_raised() noexcept { return (read_fpsr() & fpsr_idc) != 0; }
void clear_denormal() noexcept {
    const unsigned long v = read_fpsr() & ~fpsr_idc;
    __asm__ volatile("msr fpsr, %0" : : "r"(v));
}
#else
// Targets without such a record never report fp_denormal.
bool denormal_raised() noexcept { return false; }
void clear_denormal() noexcept {}
#endif

}  // namespace

void clear_fp_flags() noexcept {
    std::feclearexcept(FE_ALL_EXCEPT);
    clear_denormal();
}

unsigned raised_fp_flags() noexcept {
    // Inexact is cleared above but never tested, so it never appears in the note.
    const int raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
    unsigned bits = 0;
    if (raised & FE_INVALID) bits |= fp_invalid;
    if (raised & FE_DIVBYZERO) bits |= fp_divide_by_zero;
    if (raised & FE_OVERFLOW) bits |= fp_overflow;
    if (raised & FE_UNDERFLOW) bits |= fp_underflow;
    if (denormal_raised()) bits |= fp_denormal;
    return bits;
}

void write_fp_note(std::FILE* out, unsigned raised) {
    if (raised == 0) return;
    static constexpr struct {
        unsigned bit;
        const char* name;
    } names[] = {
        {fp_invalid, " IEEE_INVALID_FLAG"},     {fp_divide_by_zero, " IEEE_DIVIDE_BY_ZERO"},
        {fp_overflow, " IEEE_OVERFLOW_FLAG"},   {fp_underflow, " IEEE_UNDERFLOW_FLAG"},
        {fp_denormal, " IEEE_DENORMAL"},
    };
    std::fputs("Note: The following floating-point exceptions are signalling:", out);
    // Names print in the table's order, matching the bit order of fp_flag.
    for (const auto& n : names)
        if (raised & n.bit) std::fputs(n.name, out);
    std::fputc('\n', out);
}

}  // namespace io
