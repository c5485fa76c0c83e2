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
}

// One pass of Sutherland and Hodgman's clipping: every edge that crosses the
// line is cut where it crosses, and the vertices outside are dropped. A
// convex polygon stays convex and gains at most one vertex.
bool clip_half_plane(polygon& p, double ca, double cb, double h, polygon& scratch)
{
    double low = 0.0;
    double high = 0.0;
    for (int i = 0; i < p.n; ++i) {
        const double v = side(p.v[static_cast<std::size_t>(i)], ca, cb, h);
        low = i == 0 ? v : std::min(low, v);
        high = i == 0 ? v : std::max(high, v);
    }
    if (high <= 0.0)
        return true;    // wholly inside: nothing to cut
    if (low > 0.0)
        return false;   // wholly outside
    scratch.n = 0;
    line_point prev = p.v[static_cast<std::size_t>(p.n - 1)];
    double v_prev = side(prev, ca, cb, h);
    for (int i = 0; i < p.n && scratch.n < polygon_capacity - 1; ++i) {
        const line_point cur = p.v[static_cast<std::size_t>(i)];
        const double v_cur = side(cur, ca, cb, h);
        if ((v_prev <= 0.0) != (v_cur <= 0.0)) {
            const double t = v_prev / (v_prev - v_cur);   // 0..1: the two signs differ
            scratch.v[static_cast<std::size_t>(scratch.n++)] = {prev.a + t * (cur.a - prev.a),
                                                                prev.b + t * (cur.b - prev.b)};
        }
        if (v_cur <= 0.0)
            scratch.v[static_cast<std::size_t>(scratch.n++)] = cur;
        prev = cur;
        v_prev = v_cur;
    }
    if (scratch.n == 0)
        return false;
    p.n = scratch.n;
    std::copy_n(scratch.v.begin(), scratch.n, p.v.begin());
    return true;
}

namespace {

// The range of ca * a + cb * b over the polygon: convex, so every value between
// its least and greatest vertex value is taken somewhere.
void value_range(const polygon& p, double ca, double cb, double& low, double& high)
{
    low = high = side(p.v[0], ca, cb, 0.0);
    for (int i = 1; i < p.n; ++i) {
        const double v = side(p.v[static_cast<std::size_t>(i)], ca, cb, 0.0);
        low = std::min(low, v);
        high = std::max(high, v);
    }
}

// lo <= ca * a + cb * b <= hi: empty exactly when the polygon's range of
// values misses [lo, hi], which is looked at first, so that p is cut only
// when something is left.
bool clip_band(polygon& p, double ca, double cb, double lo, double hi, polygon& scratch)
{
    double low = 0.0;
    double high = 0.0;
    value_range(p, ca, cb, low, high);
    if (high < lo || low > hi)
        return false;
    if (high > hi)
        (void)clip_half_plane(p, ca, cb, hi, scratch);
    if (low < lo)
        (void)clip_half_plane(p, -ca, -cb, -lo, scratch);
    return true;
}

}  // namespace

bool clip_strip(polygon& p, const strip& s, polygon& scratch)
{
    return clip_band(p, 1.0, s.dt_s, s.lo_us, s.hi_us, scratch);
}

bool clip_slope(polygon& p, double lo_ppm, double hi_ppm, polygon& scratch)
{
    return clip_band(p, 0.0, 1.0, lo_ppm, hi_ppm, scratch);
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
        const line_point r = p.v[static_cast<std::size_t>(i + 1)];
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
