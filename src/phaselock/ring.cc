// Placeholder of the discipline: stores nothing and keeps the frequency.
#include "phaselock.h"

double min_delay = 800.0;

std::int32_t contemplate_data(std::uint32_t, std::int32_t freq, double, double)
{
    return freq;
}
