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

// Where a cut puts its points: the next one's place, and the end
// of the room (two short of the capacity: an edge puts two points at most).
struct strip_cut {
    line_point* put;
    std::uint64_t* put_tag;
    const line_point* full;
};

// One edge of a strip's cut, from vertex from (its value vi, its code ci:
// -1 below lo, 1 above hi, 0 within) to to: from when it is within, then
// the points where the edge leaves or comes back, in order along it.
void cut_edge(strip_cut& c, const strip& s, line_point from, std::uint64_t edge, double vi,
              int ci, line_point to, double vj, int cj)
{
    if (c.put >= c.full)
        return;
    const auto put = [&c](line_point q, std::uint64_t t) {
        *c.put++ = q;
        *c.put_tag++ = t;
    };
    if (ci == 0)
        put(from, edge);
    if (ci == cj)
        return;   // no bound crossed
    const auto crossing = [&](double bound) {
        const double t = (bound - vi) / (vj - vi);   // 0..1
        return line_point{from.a + t * (to.a - from.a), from.b + t * (to.b - from.b)};
    };
    const double near = ci > 0 ? s.hi_us : s.lo_us;   // the bound beyond which from lies
    if (ci == 0) {
        put(crossing(cj > 0 ? s.hi_us : s.lo_us), s.seq);   // leaves
    } else if (cj == 0) {
        put(crossing(near), edge);   // comes back
    } else {   // from beyond one bound to beyond the other
        put(crossing(near), edge);
        put(crossing(ci > 0 ? s.lo_us : s.hi_us), s.seq);
    }
}

// The slopes' range of the m points cut into spare, and their count.
void finish_cut(polygon& spare, int m)
{
    spare.n = m;
    double b_low = spare.v[0].b;
    double b_high = b_low;
    for (int i = 1; i < m; ++i) {
        b_low = std::min(b_low, spare.v[static_cast<std::size_t>(i)].b);
        b_high = std::max(b_high, spare.v[static_cast<std::size_t>(i)].b);
    }
    spare.b_low = b_low;
    spare.b_high = b_high;
}

// The part of p where lo <= ca * a + cb * b <= hi, in one pass around it
// (value[i] is that sum at vertex i, code[i] -1 below lo, 1 above hi, 0
// within), cut edge by edge as a strip's is. A convex polygon stays convex.
// Into out, with its slopes' range.
void cut_slab(const polygon& p, const double* value, const int* code, double lo, double hi,
              std::uint64_t seq, polygon& out)
{
    const strip bounds{0.0, lo, hi, seq};   // the cut reads its bounds and tag alone
    strip_cut cut{out.v.data(), out.tag.data(), out.v.data() + (polygon_capacity - 2)};
    for (int i = 0; i < p.n; ++i) {
        const int j = i + 1 == p.n ? 0 : i + 1;
        cut_edge(cut, bounds, p.v[static_cast<std::size_t>(i)], p.tag[static_cast<std::size_t>(i)],
                 value[i], code[i], p.v[static_cast<std::size_t>(j)], value[j], code[j]);
    }
    finish_cut(out, static_cast<int>(cut.put - out.v.data()));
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
    // clip_band and cut_slab for a strip (ca = 1, cb = dt_s: the value at a
    // vertex is a + dt_s * b, as 1 * a is a and less 0 is itself) in one
    // pass: each edge is cut into spare as soon as both its ends are known,
    // and what was cut is dropped when the polygon turns out to lie wholly
    // within the strip or beyond it. Every vertex and bound comes out as
    // the two passes give it.
    const double dt = s.dt_s;
    const double lo = s.lo_us;
    const double hi = s.hi_us;
    const int n = p.n;
    const line_point* v = p.v.data();
    const auto code_of = [lo, hi](double x) { return (x > hi ? 1 : 0) - (x < lo ? 1 : 0); };
    const double value0 = v[0].a + dt * v[0].b;
    const int code0 = code_of(value0);
    double low = value0;
    double high = value0;
    double vi = value0;
    int ci = code0;
    strip_cut cut{spare.v.data(), spare.tag.data(), spare.v.data() + (polygon_capacity - 2)};
    for (int i = 0; i < n; ++i) {
        const int j = i + 1 == n ? 0 : i + 1;
        double vj = value0;
        int cj = code0;
        if (j != 0) {
            vj = v[j].a + dt * v[j].b;
            cj = code_of(vj);
            low = std::min(low, vj);
            high = std::max(high, vj);
        }
        cut_edge(cut, s, v[i], p.tag[static_cast<std::size_t>(i)], vi, ci, v[j], vj, cj);
        vi = vj;
        ci = cj;
    }
    if (high < lo || low > hi)
        return clip_result::empty;
    const bool within = low >= lo && high <= hi;
    polygon& q = within ? p : spare;
    // Within the strip, its range along dt is what the strip leaves of it.
    q.along_dt = dt;
    q.along_low = std::max(low, lo);
    q.along_high = std::min(high, hi);
    if (within)
        return clip_result::in_place;
    finish_cut(spare, static_cast<int>(cut.put - spare.v.data()));
    return clip_result::in_spare;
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
// of its extent. The extent is taken in the same pass, vertex by vertex
// as polygon_extent takes it.
line_point polygon_centroid(const polygon& p, line_point& low, line_point& high)
{
    const line_point o = p.v[0];
    low = high = o;
    double area2 = 0.0;
    double ca = 0.0;
    double cb = 0.0;
    for (int i = 1; i < p.n; ++i) {
        const line_point q = p.v[static_cast<std::size_t>(i)];
        low = {std::min(low.a, q.a), std::min(low.b, q.b)};
        high = {std::max(high.a, q.a), std::max(high.b, q.b)};
        if (i + 1 == p.n)
            break;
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

line_point polygon_centroid(const polygon& p)
{
    line_point low{};
    line_point high{};
    return polygon_centroid(p, low, high);
}
