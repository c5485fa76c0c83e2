// SPDX-License-Identifier: BSD-2-Clause
// The envelope hulls of the phase bounds, by gift wrapping from the oldest
// slot to the newest, and the two cross lines against them. Slopes stay
// true divisions; a zero time step gives the IEEE infinity or not-a-number.
#include "discipline.h"

namespace {

double bound_of(const sample_slot& s, bound_kind which)
{
    return which == bound_kind::low ? s.low_us : s.high_us;
}

const sample_slot& slot(const ring_state& ring, int i)
{
    return ring.d_ring[static_cast<std::size_t>(i)];
}

static_assert((ring_size & (ring_size - 1)) == 0, "ring positions wrap by mask");
constexpr int next_slot(int i) { return (i + 1) & (ring_size - 1); }

// Seconds from slot `from` to slot `to`, modulo 2^32.
double seconds_between(const ring_state& ring, int from, int to)
{
    return static_cast<double>(slot(ring, to).arrival_s - slot(ring, from).arrival_s);
}

}  // namespace

int search(const ring_state& ring, int newest, int start, bound_kind candidate, bound_kind from,
           extreme ext, trend_line& out)
{
    if (start == newest)
        return 0;   // no candidate: the output stays as it was
    const sample_slot& origin = slot(ring, start);
    const double start_us = bound_of(origin, from);
    const bool lowest = ext == extreme::lowest;
    // The first candidate is always taken.
    int j = next_slot(start);
    int best = j;
    double best_slope = (bound_of(slot(ring, j), candidate) - start_us) /
                        static_cast<double>(slot(ring, j).arrival_s - origin.arrival_s);
    while (j != newest) {
        j = next_slot(j);
        const sample_slot& s = slot(ring, j);
        const double slope = (bound_of(s, candidate) - start_us) /
                             static_cast<double>(s.arrival_s - origin.arrival_s);
        // Lowest: a tie keeps the nearer candidate. Highest: a tie gives the
        // farther one. A not-a-number slope fails the first test and passes
        // the second, whichever side of the comparison it is on. Selected
        // without branches: which slope wins is data, not pattern.
        const bool take = lowest ? slope < best_slope : !(slope < best_slope);
        best = take ? j : best;
        best_slope = take ? slope : best_slope;
    }
    // The phase of the line taken last, at the newest slot.
    out.slope_ppm = best_slope;
    out.phase_us =
        bound_of(slot(ring, best), candidate) + seconds_between(ring, best, newest) * best_slope;
    return best;
}

namespace {

// Each hull step ends at a slot strictly nearer the newest than it starts
// from, so a hull has at most 15 lines.

// Lower hull of the upper bounds into maxseg, and save_min: from a hull
// point, the least steep line to the later lower bounds, kept when it lies
// strictly between the hull slopes on either side of that point.
void max_hull(const ring_state& ring, hull_set& hulls, cross_lines& cross, const trace& tr)
{
    int start = (ring.rp + 1) % ring_size;
    double previous = -500.0;
    cross.min_found = false;
    for (int i = 1;; ++i) {
        trend_line& seg = hulls.maxseg[static_cast<std::size_t>(i)];
        const int next =
            search(ring, ring.rp, start, bound_kind::high, bound_kind::high, extreme::lowest, seg);
        trend_line line{};
        search(ring, ring.rp, start, bound_kind::low, bound_kind::high, extreme::highest, line);
        const bool below_hull = line.slope_ppm < seg.slope_ppm;
        const bool above_previous = line.slope_ppm > previous;
        const bool better = !cross.min_found || line.slope_ppm < cross.save_min.slope_ppm;
        if (below_hull && above_previous && better) {
            cross.save_min = line;
            cross.min_found = true;
        }
        previous = seg.slope_ppm;
        if (tr.on)
            std::fprintf(tr.out, "maxseg[%d] = %f *x+ %f\n", i, seg.slope_ppm, seg.phase_us);
        if (next == ring.rp) {
            hulls.n_max = i;
            break;
        }
        start = next;
    }
    if (tr.on && cross.min_found)
        std::fprintf(tr.out, "mincross %f *x+ %f\n", cross.save_min.slope_ppm,
                     cross.save_min.phase_us);
}

// Upper hull of the lower bounds into minseg, and save_max, the mirror image.
// A later candidate replaces save_max only with a smaller slope, as on the
// max side.
void min_hull(const ring_state& ring, hull_set& hulls, cross_lines& cross, const trace& tr)
{
    int start = (ring.rp + 1) % ring_size;
    double previous = 500.0;
    cross.max_found = false;
    for (int i = 1;; ++i) {
        trend_line& seg = hulls.minseg[static_cast<std::size_t>(i)];
        const int next =
            search(ring, ring.rp, start, bound_kind::low, bound_kind::low, extreme::highest, seg);
        trend_line line{};
        search(ring, ring.rp, start, bound_kind::high, bound_kind::low, extreme::lowest, line);
        const bool above_hull = line.slope_ppm > seg.slope_ppm;
        const bool below_previous = line.slope_ppm < previous;
        const bool better = !cross.max_found || line.slope_ppm < cross.save_max.slope_ppm;
        if (above_hull && below_previous && better) {
            cross.save_max = line;
            cross.max_found = true;
        }
        previous = seg.slope_ppm;
        if (tr.on)
            std::fprintf(tr.out, "minseg[%d] = %f *x+ %f\n", i, seg.slope_ppm, seg.phase_us);
        if (next == ring.rp) {
            hulls.n_min = i;
            break;
        }
        start = next;
    }
}

}  // namespace

bool build_hulls(const ring_state& ring, hull_set& hulls, cross_lines& cross, const trace& tr)
{
    max_hull(ring, hulls, cross, tr);
    min_hull(ring, hulls, cross, tr);
    if (!cross.max_found)
        return false;
    if (tr.on)
        std::fprintf(tr.out, "maxcross %f *x+ %f\n", cross.save_max.slope_ppm,
                     cross.save_max.phase_us);
    return cross.min_found;
}
