// SPDX-License-Identifier: BSD-2-Clause
// The polygon of the (phase, frequency) plane that holds every line a
// window of samples allows: each sample's bar is a strip, and the polygon
// is clipped by one strip after another. No system calls, nothing
// allocated.
#include <algorithm>
#include <cmath>

#include "adaptive_unit.h"

namespace {

// The value of ca * a + cb * b - h at a vertex: not above 0 is inside.
double side(line_point p, double ca, double cb, double h)
{
    return ca * p.a + cb * p.b - h;
}

}  // namespace

void start_polygon(polygon& p, const strip& s)
{
    // Along b = -B and b = +B the strip holds the phases [lo - b dt, hi - b dt].
    const double shift = slope_bound_ppm * s.dt_s;
    p.n = 4;
    p.v[0] = {s.lo_us + shift, -slope_bound_ppm};
    p.v[1] = {s.hi_us + shift, -slope_bound_ppm};
    p.v[2] = {s.hi_us - shift, slope_bound_ppm};
    p.v[3] = {s.lo_us - shift, slope_bound_ppm};
    p.tag[0] = bound_tag;   // along b = -B
    p.tag[1] = s.seq;       // along a + b dt = hi
    p.tag[2] = bound_tag;   // along b = +B
    p.tag[3] = s.seq;       // along a + b dt = lo
    p.b_low = -slope_bound_ppm;
    p.b_high = slope_bound_ppm;
    p.along_dt = s.dt_s;
    p.along_low = s.lo_us;
    p.along_high = s.hi_us;
}

namespace {

// The part of p where lo <= ca * a + cb * b <= hi, in one pass around it
// (value[i] is that sum at vertex i, code[i] -1 below lo, 1 above hi, 0
// within): each vertex within is kept, and each edge that crosses a bound
// gives the point where it does, in order along the edge. A convex polygon
// stays convex. Into out, with its slopes' range.
void cut_slab(const polygon& p, const double* value, const int* code, double lo, double hi,
              std::uint64_t seq, polygon& out)
{
    int m = 0;
    // Each point starts an edge: a kept vertex, or the point where the
    // polygon comes back within the bounds, the rest of its old edge; the
    // point where it leaves them, an edge along the bound: the strip's.
    const auto put = [&out, &m](line_point q, std::uint64_t tag) {
        out.v[static_cast<std::size_t>(m)] = q;
        out.tag[static_cast<std::size_t>(m++)] = tag;
    };
    const auto crossing = [&p, value](int i, int j, double bound) {
        const line_point from = p.v[static_cast<std::size_t>(i)];
        const line_point to = p.v[static_cast<std::size_t>(j)];
        const double t = (bound - value[i]) / (value[j] - value[i]);   // 0..1
        return line_point{from.a + t * (to.a - from.a), from.b + t * (to.b - from.b)};
    };
    for (int i = 0; i < p.n && m < polygon_capacity - 2; ++i) {
        const int j = i + 1 == p.n ? 0 : i + 1;
        const int ci = code[i];
        const int cj = code[j];
        const std::uint64_t edge = p.tag[static_cast<std::size_t>(i)];
        if (ci == 0)
            put(p.v[static_cast<std::size_t>(i)], edge);
        if (ci == cj)
            continue;   // no bound crossed
        if (ci == 0) {
            put(crossing(i, j, cj > 0 ? hi : lo), seq);        // leaves
        } else if (cj == 0) {
            put(crossing(i, j, ci > 0 ? hi : lo), edge);       // comes back
        } else {   // from beyond one bound to beyond the other
            put(crossing(i, j, ci > 0 ? hi : lo), edge);
            put(crossing(i, j, ci > 0 ? lo : hi), seq);
        }
    }
    out.n = m;
    double b_low = out.v[0].b;
    double b_high = b_low;
    for (int i = 1; i < m; ++i) {
        b_low = std::min(b_low, out.v[static_cast<std::size_t>(i)].b);
        b_high = std::max(b_high, out.v[static_cast<std::size_t>(i)].b);
    }
    out.b_low = b_low;
    out.b_high = b_high;
}

// lo <= ca * a + cb * b <= hi. Empty exactly when the polygon's range of
// values, [low, high], misses [lo, hi]; otherwise cut into spare where it
// reaches beyond.
clip_result clip_band(polygon& p, polygon& spare, double ca, double cb, double lo, double hi,
                      std::uint64_t seq, double& low, double& high)
{
    std::array<double, polygon_capacity> value;
    std::array<int, polygon_capacity> code;
    low = high = side(p.v[0], ca, cb, 0.0);
    for (int i = 0; i < p.n; ++i) {
        const double v = side(p.v[static_cast<std::size_t>(i)], ca, cb, 0.0);
        value[static_cast<std::size_t>(i)] = v;
        code[static_cast<std::size_t>(i)] = (v > hi ? 1 : 0) - (v < lo ? 1 : 0);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (high < lo || low > hi)
        return clip_result::empty;
    if (low >= lo && high <= hi)
        return clip_result::in_place;
    cut_slab(p, value.data(), code.data(), lo, hi, seq, spare);
    return clip_result::in_spare;
}

}  // namespace

clip_result clip_strip_exact(polygon& p, polygon& spare, const strip& s)
{
    double exact_low = 0.0;
    double exact_high = 0.0;
    const clip_result r = clip_band(p, spare, 1.0, s.dt_s, s.lo_us, s.hi_us, s.seq, exact_low,
                                    exact_high);
    if (r != clip_result::empty) {
        polygon& q = r == clip_result::in_spare ? spare : p;
        // Within the strip, its range along dt is what the strip leaves of it.
        q.along_dt = s.dt_s;
        q.along_low = std::max(exact_low, s.lo_us);
        q.along_high = std::min(exact_high, s.hi_us);
        if (r == clip_result::in_place) {
            q.b_low = p.b_low;
            q.b_high = p.b_high;
        }
    }
    return r;
}

clip_result clip_slope(polygon& p, polygon& spare, double lo_ppm, double hi_ppm)
{
    double low = 0.0;
    double high = 0.0;
    const clip_result r = clip_band(p, spare, 0.0, 1.0, lo_ppm, hi_ppm, prior_tag, low, high);
    if (r == clip_result::in_spare) {   // the along range is that of p's last strip, narrowed
        spare.along_dt = p.along_dt;
        spare.along_low = p.along_low;
        spare.along_high = p.along_high;
    }
    return r;
}

void copy_polygon(const polygon& from, polygon& to)
{
    to.n = from.n;
    to.b_low = from.b_low;
    to.b_high = from.b_high;
    to.along_dt = from.along_dt;
    to.along_low = from.along_low;
    to.along_high = from.along_high;
    std::copy_n(from.v.begin(), from.n, to.v.begin());
    std::copy_n(from.tag.begin(), from.n, to.tag.begin());
}

bool bound_by(const polygon& p, std::uint64_t seq)
{
    for (int i = 0; i < p.n; ++i)
        if (p.tag[static_cast<std::size_t>(i)] == seq)
            return true;
    return false;
}

void move_polygon(polygon& p, double dt_s, double dz_us)
{
    for (int i = 0; i < p.n; ++i) {
        line_point& q = p.v[static_cast<std::size_t>(i)];
        q.a = q.a + q.b * dt_s - dz_us;
    }
    // The range along the last strip's direction: that strip now lies dt_s
    // further back, and every phase is dz_us lower.
    p.along_dt -= dt_s;
    p.along_low -= dz_us;
    p.along_high -= dz_us;
}

void polygon_extent(const polygon& p, line_point& low, line_point& high)
{
    low = high = p.v[0];
    for (int i = 1; i < p.n; ++i) {
        const line_point q = p.v[static_cast<std::size_t>(i)];
        low = {std::min(low.a, q.a), std::min(low.b, q.b)};
        high = {std::max(high.a, q.a), std::max(high.b, q.b)};
    }
}

// The shoelace formula, about the first vertex so that nothing cancels. A
// polygon too thin to have an area (a segment, a point) gives the middle
// of its extent.
line_point polygon_centroid(const polygon& p)
{
    line_point low{};
    line_point high{};
    polygon_extent(p, low, high);
    const line_point o = p.v[0];
    double area2 = 0.0;
    double ca = 0.0;
    double cb = 0.0;
    for (int i = 1; i + 1 < p.n; ++i) {
        const line_point q = p.v[static_cast<std::size_t>(i)];
        const line_point r = p.v[static_cast<std::size_t>(i) + 1];
        const double qa = q.a - o.a;
        const double qb = q.b - o.b;
        const double ra = r.a - o.a;
        const double rb = r.b - o.b;
        const double cross = qa * rb - ra * qb;   // twice the triangle (o, q, r)
        area2 += cross;
        ca += (qa + ra) * cross;
        cb += (qb + rb) * cross;
    }
    const double box = (high.a - low.a) * (high.b - low.b);
    if (!(std::fabs(area2) > 1e-9 * box) || !(box > 0.0))
        return {(low.a + high.a) * 0.5, (low.b + high.b) * 0.5};
    return {o.a + ca / (3.0 * area2), o.b + cb / (3.0 * area2)};
}
