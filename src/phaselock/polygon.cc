// SPDX-License-Identifier: BSD-2-Clause
// The feasible polygon of (slope, phase) points outlined by the cross lines
// and the hulls, its frequency bounds df, the centring term and the new
// kernel frequency. Plain arithmetic and printing; nothing allocated.
#include "discipline.h"

#include <cinttypes>
#include <cstring>

#include "fixed_format.h"

namespace {

// The run of max-hull lines from `first` up to save_max's slope, and the run
// of min-hull lines down to save_min's; a line equal to the cross slope is
// passed, and so is a not-a-number slope.
void pass_max_run(df_bounds& df, const hull_set& hulls, int first, double save_max_slope,
                  const trace& tr)
{
    for (int j = first; j <= hulls.n_max; ++j) {
        const trend_line& seg = hulls.maxseg[static_cast<std::size_t>(j)];
        if (seg.slope_ppm > save_max_slope)
            break;
        polygon_point(df, seg, tr);
    }
}

void pass_min_run(df_bounds& df, const hull_set& hulls, int first, double save_min_slope,
                  const trace& tr)
{
    for (int j = first; j <= hulls.n_min; ++j) {
        const trend_line& seg = hulls.minseg[static_cast<std::size_t>(j)];
        if (seg.slope_ppm < save_min_slope)
            break;
        polygon_point(df, seg, tr);
    }
}

// The first max-hull line steeper than save_min; 0 when a line steeper than
// save_max comes first, or none is steeper than save_min.
int first_max_line(const hull_set& hulls, const cross_lines& cross)
{
    for (int k = 1; k <= hulls.n_max; ++k) {
        const double slope = hulls.maxseg[static_cast<std::size_t>(k)].slope_ppm;
        if (slope > cross.save_min.slope_ppm)
            return k;
        if (slope > cross.save_max.slope_ppm)
            return 0;
    }
    return 0;
}

// The first min-hull line less steep than save_max; 0 for the mirror failure.
int first_min_line(const hull_set& hulls, const cross_lines& cross)
{
    for (int m = 1; m <= hulls.n_min; ++m) {
        const double slope = hulls.minseg[static_cast<std::size_t>(m)].slope_ppm;
        if (slope < cross.save_max.slope_ppm)
            return m;
        if (slope < cross.save_min.slope_ppm)
            return 0;
    }
    return 0;
}

// Walks the polygon into df: save_min, the max-hull run, save_max, the
// min-hull run. False when a hull contradicts a cross line. The extra passes
// of save_min in debug mode only repeat its lines: a bound equal to a
// constraint already applied is not lowered again.
bool walk_polygon(df_bounds& df, const hull_set& hulls, const cross_lines& cross, int& bsn,
                  const trace& tr)
{
    df.left = 20.0;
    df.right = 20.0;
    bsn = 0;
    polygon_point(df, cross.save_min, tr);
    const int k = first_max_line(hulls, cross);
    if (k == 0) {
        if (tr.on)
            std::fputs("found maxseg vs. save_min inconsistency\n", tr.out);
        bsn = 1;   // the walk goes on, the decision fails after it
    } else {
        pass_max_run(df, hulls, k, cross.save_max.slope_ppm, tr);
    }
    polygon_point(df, cross.save_max, tr);
    const int m = first_min_line(hulls, cross);
    if (m == 0) {
        if (tr.on) {
            std::fputs("found minseg vs. save_max inconsistency\n", tr.out);
            polygon_point(df, cross.save_min, tr);
        }
        return false;
    }
    pass_min_run(df, hulls, m, cross.save_min.slope_ppm, tr);
    if (tr.on)
        polygon_point(df, cross.save_min, tr);
    return bsn == 0;
}

}  // namespace

// The rate that takes phase b to zero, on top of rate a: the smaller of the
// 600 s pull and the 6000 s pull with 0.3 ppm allowance, never below 0.
double find_shift(double a, double b, const trace& tr)
{
    double c = a - b / 600;
    const double c2 = (a + 0.3) - b / 6000;
    if (c > c2)
        c = c2;   // a not-a-number c2 leaves c as it is
    if (tr.on)
        std::fprintf(tr.out, "find_shift %f %f -> %f\n", a, b, c);
    if (c < 0)
        return 0.0;
    return c;
}

void polygon_point(df_bounds& df, const trend_line& line, const trace& tr)
{
    if (tr.on)
        std::fprintf(tr.out, "loop %f %f\n", line.slope_ppm, line.phase_us);
    const double left = find_shift(-line.slope_ppm, line.phase_us, tr);
    const double right = find_shift(line.slope_ppm, -line.phase_us, tr);
    if (left < df.left)
        df.left = left;   // strict: an equal or not-a-number constraint changes nothing
    if (right < df.right)
        df.right = right;
    if (tr.on) {
        std::fprintf(tr.out, "constraint left:  %f %f \n", left, df.left);
        std::fprintf(tr.out, "constraint right: %f %f \n", right, df.right);
    }
}

// Only one side may still want a step; both open means no step from here.
double find_df(const df_bounds& df, int& bsn, const trace& tr)
{
    const bool left_open = df.left != 0.0;
    const bool right_open = df.right != 0.0;
    double f = 0.0;
    if (left_open && right_open)
        bsn = 1;
    else if (left_open)
        f = df.left;
    else if (right_open)
        f = -df.right;
    if (tr.on)
        std::fprintf(tr.out, "find_df() = %e\n", f);
    return f;
}

double nearest_to_zero(double p, double q)
{
    if (p > 0 && q > 0)
        return p < q ? p : q;
    if (p < 0 && q < 0)
        return p > q ? p : q;
    return 0.0;
}

// A pull of the centre line's phase toward zero over 600 to 1800 s, weighted
// by how narrow the box between the two cross lines is.
centring find_df_center(const trend_line& save_min, const trend_line& save_max, double f,
                        const trace& tr)
{
    const double cs = (save_max.slope_ppm + save_min.slope_ppm) * 0.5;
    const double cp = (save_max.phase_us + save_min.phase_us) * 0.5;
    const double p = -cp / 600 - (f + cs);
    const double q = -cp / 1800 - (f + cs);
    const bool far_below = save_max.phase_us < -1000;
    const bool far_above = save_min.phase_us > 1000;
    if (far_below || far_above)
        return centring{false, 0.0, 0.0};
    centring c{true, nearest_to_zero(p, q), 0.0};
    // Not guarded: a zero or negative denominator gives what it gives.
    c.w = 1000 / (((save_max.phase_us - save_min.phase_us) + 1000) +
                  (save_max.slope_ppm - save_min.slope_ppm) * 1200);
    if (tr.on)
        std::fprintf(tr.out, "find_df_center %f %f\n", c.g, c.w);
    return c;
}

// ppm to kernel units: +0.5 then toward zero, so negative steps round up.
std::int32_t to_delta_freq(double delta_f)
{
    return truncate_to_int32(delta_f * 65536 + 0.5);
}

std::int32_t clamp_freq(std::int64_t computed_freq)
{
    if (computed_freq >= freq_limit)
        return freq_limit;
    if (computed_freq < -freq_limit)
        return -freq_limit;
    return static_cast<std::int32_t>(computed_freq);
}

namespace {

// The "# box" line, printed at every debug level. It is assembled with the
// exact fixed-point formatter and written at once; values that formatter
// leaves to printf (not-a-number, infinities, 2^53 and beyond) take printf.
void print_box_line(std::FILE* out, const cross_lines& cross, double delta_f,
                    std::int64_t computed_freq)
{
    char line[200];
    const fixed_part parts[] = {
        {"# box [( ", cross.save_min.slope_ppm, 3},  {" , ", cross.save_min.phase_us, 1},
        {" )  ( ", cross.save_max.slope_ppm, 3},     {" , ", cross.save_max.phase_us, 1},
        {" )]  delta_f ", delta_f, 3},
    };
    std::size_t len = put_parts(line, 0, parts);
    if (len == 0) {
        std::fprintf(out,
                     "# box [( %.3f , %.1f )  ( %.3f , %.1f )]  delta_f %.3f  computed_freq "
                     "%" PRId64 "\n",
                     cross.save_min.slope_ppm, cross.save_min.phase_us, cross.save_max.slope_ppm,
                     cross.save_max.phase_us, delta_f, computed_freq);
        return;
    }
    len += put_text(line + len, "  computed_freq ");
    len += put_int64(line + len, computed_freq);
    line[len++] = '\n';
    (void)std::fwrite(line, 1, len, out);
}

}  // namespace

decision decide(const hull_set& hulls, const cross_lines& cross, df_bounds& df,
                std::int32_t freq, const trace& tr)
{
    decision d{};
    d.consistent = walk_polygon(df, hulls, cross, d.bsn, tr);
    if (!d.consistent)
        return d;
    d.f = find_df(df, d.bsn, tr);
    d.centre = find_df_center(cross.save_min, cross.save_max, d.f, tr);
    d.delta_f = d.centre.present ? d.f + d.centre.w * d.centre.g : d.f;
    d.delta_freq = to_delta_freq(d.delta_f);
    if (tr.on)
        std::fprintf(tr.out, "delta_f %f  delta_freq %d  bsn %d\n", d.delta_f, d.delta_freq,
                     d.bsn);
    // Exact in 64 bits: a saturated step of the sign opposite to freq leaves
    // the 32-bit range, and must still clamp on the side it truly lies.
    d.computed_freq = std::int64_t{freq} - std::int64_t{d.delta_freq};
    print_box_line(tr.out, cross, d.delta_f, d.computed_freq);
    d.result = clamp_freq(d.computed_freq);
    return d;
}
