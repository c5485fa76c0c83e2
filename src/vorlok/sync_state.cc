// SPDX-License-Identifier: BSD-2-Clause
// The kernel's NTP state in plain terms: errors from a decision, names of
// the status bits and clock states. No system calls here.
#include "sync_state.h"

#include <cmath>

#include "phaselock.h"

namespace {

struct bit_name {
    std::int32_t bit;
    const char* name;
};

// Linux's STA_* bits, in their order.
constexpr bit_name status_bits[] = {
    {0x0001, "PLL"},       {0x0002, "PPSFREQ"},   {0x0004, "PPSTIME"},  {0x0008, "FLL"},
    {0x0010, "INS"},       {0x0020, "DEL"},       {0x0040, "UNSYNC"},   {0x0080, "FREQHOLD"},
    {0x0100, "PPSSIGNAL"}, {0x0200, "PPSJITTER"}, {0x0400, "PPSWANDER"}, {0x0800, "PPSERROR"},
    {0x1000, "CLOCKERR"},  {0x2000, "NANO"},      {0x4000, "MODE"},     {0x8000, "CLK"},
};

constexpr const char* clock_states[] = {"TIME_OK", "TIME_INS", "TIME_DEL", "TIME_OOP",
                                        "TIME_WAIT", "TIME_ERROR"};

}  // namespace

sync_errors decision_errors(const decision_report& rep, double root_delay_us,
                            double root_dispersion_us)
{
    const double edge = std::fmax(std::fabs(rep.phase_low_us), std::fabs(rep.phase_high_us));
    const double distance = edge + std::fabs(root_delay_us) * 0.5 + std::fabs(root_dispersion_us);
    const double half_width = (rep.phase_high_us - rep.phase_low_us) * 0.5;
    // fmax takes a number over a not-a-number: a NaN edge must not vanish.
    const bool edges_known = rep.phase_low_us == rep.phase_low_us &&
                             rep.phase_high_us == rep.phase_high_us;
    sync_errors e;
    e.maxerror_us = edges_known ? kernel_error_us(distance) : kernel_error_limit_us;
    e.esterror_us = kernel_error_us(std::sqrt(half_width * half_width + rep.noise_us * rep.noise_us));
    return e;
}

const char* clock_state_name(int state)
{
    if (state < 0 || state > clock_state_error)
        return "unknown";
    return clock_states[state];
}

void print_status_bits(std::FILE* out, std::int32_t status)
{
    std::fprintf(out, "0x%04x", static_cast<unsigned>(status) & 0xFFFFu);
    for (const bit_name& b : status_bits)
        if ((status & b.bit) != 0)
            std::fprintf(out, " %s", b.name);
}
