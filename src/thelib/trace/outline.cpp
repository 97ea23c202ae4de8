#include "thelib/trace/outline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <tuple>
#include <utility>

namespace dalvern::thelib::trace::outline {

namespace {

// Directions of travel along pixel edges; +1 is a right turn on screen (y down).
enum Dir : int { kRight = 0, kDown = 1, kLeft = 2, kUp = 3 };
constexpr int kDx[4] = {1, 0, -1, 0};
constexpr int kDy[4] = {0, 1, 0, -1};
// Relative to the corner just reached, the pixel ahead on the right and the one
// ahead on the left of each direction.
constexpr int kAheadRightX[4] = {0, -1, -1, 0};
constexpr int kAheadRightY[4] = {0, 0, -1, -1};
constexpr int kAheadLeftX[4] = {0, 0, -1, -1};
constexpr int kAheadLeftY[4] = {-1, 0, 0, -1};

// At most this many points are replaced by one chord.
constexpr std::size_t kMaxSimplifyWindow = 256;
// How far a dropped point may lie from the chord that replaces it, in pixels.
constexpr double kSimplifyTolerance = 0.5;
// How far a fitted curve may stray from the smoothed outline before it is split.
constexpr double kFitTolerance = 0.3;

Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point operator*(Point a, double k) { return {a.x * k, a.y * k}; }
double dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }
double cross(Point a, Point b) { return a.x * b.y - a.y * b.x; }
double length(Point a) { return std::sqrt(a.x * a.x + a.y * a.y); }

Point unit(Point a) {
    const double len = length(a);
    return len > 0 ? a * (1.0 / len) : Point{};
}

// atan2 within 1e-5 radians, several times faster than the library's.
double fast_atan2(double y, double x) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double hi = std::max(ax, ay), lo = std::min(ax, ay);
    if (hi == 0) return 0.0;
    const double a = lo / hi, s = a * a;
    double r = ((-0.0464964749 * s + 0.15931422) * s - 0.327622764) * s * a + a;
    if (ay > ax) r = std::numbers::pi / 2 - r;
    if (x < 0) r = std::numbers::pi - r;
    return y < 0 ? -r : r;
}

// The signed angle by which the direction turns at b on the way a -> b -> c.
double turn_angle(Point a, Point b, Point c) {
    const Point u = b - a, v = c - b;
    if ((u.x == 0 && u.y == 0) || (v.x == 0 && v.y == 0)) return 0.0;
    return fast_atan2(cross(u, v), dot(u, v));
}

double distance_to_segment(Point p, Point a, Point b) {
    const Point ab = b - a, ap = p - a;
    const double len2 = dot(ab, ab);
    if (len2 <= 0) return length(ap);
    const double t = std::clamp(dot(ap, ab) / len2, 0.0, 1.0);
    return length(ap - ab * t);
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// The turn angle at every point of a closed loop.
std::vector<double> turn_angles(const std::vector<Point>& pts) {
    const std::size_t n = pts.size();
    std::vector<double> out(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) out[i] = turn_angle(pts[(i + n - 1) % n], pts[i], pts[(i + 1) % n]);
    return out;
}

// Subdivides, pass after pass, every segment longer than the threshold;
// corners act as ends of the curve on either side.
//
// A new point lies on the cubic through the segment's ends whose tangents
// follow the neighbours (the chord from the point before to the point after,
// or the segment itself at a corner), each as long as the segment: for evenly
// spaced points this is the four-point scheme. How far it may move off the
// segment is bounded: the thinned outline lies within `bend` of each of its
// segments, and half a segment may bend a quarter as far as the whole (as an
// arc does), so a slight turn between a long and a short segment cannot carry
// the outline far from the pixels.
void subdivide(std::vector<Point>& pts, std::vector<char>& corner, double bend, const CurveSettings& s) {
    std::vector<double> budget(pts.size(), bend);  // per segment, starting at its point
    std::vector<Point> next_pts;
    std::vector<char> next_corner;
    std::vector<double> next_budget;
    for (int pass = 0; pass < s.max_iterations; ++pass) {
        const std::size_t n = pts.size();
        bool inserted = false;
        next_pts.clear();
        next_corner.clear();
        next_budget.clear();
        next_pts.reserve(n * 2);
        next_corner.reserve(n * 2);
        next_budget.reserve(n * 2);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = (i + 1) % n;
            const Point a = pts[i], b = pts[j];
            const double len = length(b - a);
            next_pts.push_back(a);
            next_corner.push_back(corner[i]);
            if (len <= s.length_threshold) {
                next_budget.push_back(budget[i]);
                continue;
            }
            const Point ta = unit(corner[i] ? b - a : b - pts[(i + n - 1) % n]);
            const Point tb = unit(corner[j] ? b - a : pts[(j + 1) % n] - a);
            Point offset = (ta - tb) * (len / 8.0);
            const double off = length(offset);
            if (off > budget[i]) offset = offset * (budget[i] / off);
            next_budget.push_back(budget[i] / 4);
            next_pts.push_back((a + b) * 0.5 + offset);
            next_corner.push_back(0);
            next_budget.push_back(budget[i] / 4);
            inserted = true;
        }
        pts.swap(next_pts);
        corner.swap(next_corner);
        budget.swap(next_budget);
        if (!inserted) break;
    }
}

double bernstein(int i, double u) {
    const double v = 1.0 - u;
    switch (i) {
        case 0: return v * v * v;
        case 1: return 3 * u * v * v;
        case 2: return 3 * u * u * v;
        default: return u * u * u;
    }
}

Point bezier_at(const Cubic& c, Point v0, double t) {
    return v0 * bernstein(0, t) + c.c1 * bernstein(1, t) + c.c2 * bernstein(2, t) + c.end * bernstein(3, t);
}

// The piece of a loop that one cubic is fitted to: pts[first] to
// pts[first + count], indices taken around the loop.
struct Piece {
    const std::vector<Point>& pts;
    std::size_t first;
    std::size_t count;
    Point at(std::size_t k) const { return pts[(first + k) % pts.size()]; }
};

// Least squares on the two handle lengths, the ends and their unit tangents
// fixed (t_end points back into the curve), for the given parameters.
Cubic fit_handles(const Piece& piece, const std::vector<double>& u, Point t_start, Point t_end) {
    const Point v0 = piece.at(0), v3 = piece.at(piece.count);
    const double chord = length(v3 - v0);
    double alpha1 = chord / 3.0, alpha2 = chord / 3.0;
    if (piece.count >= 2 && chord > 0) {
        double c11 = 0, c12 = 0, c22 = 0, x1 = 0, x2 = 0;
        for (std::size_t k = 0; k <= piece.count; ++k) {
            const double t = u[k];
            const double b0 = bernstein(0, t), b1 = bernstein(1, t), b2 = bernstein(2, t), b3 = bernstein(3, t);
            const Point a1 = t_start * b1, a2 = t_end * b2;
            c11 += dot(a1, a1);
            c12 += dot(a1, a2);
            c22 += dot(a2, a2);
            const Point rest = piece.at(k) - (v0 * (b0 + b1) + v3 * (b2 + b3));
            x1 += dot(rest, a1);
            x2 += dot(rest, a2);
        }
        const double det = c11 * c22 - c12 * c12;
        if (std::fabs(det) > 1e-12) {
            const double a = (x1 * c22 - x2 * c12) / det;
            const double b = (c11 * x2 - c12 * x1) / det;
            const double eps = 1e-6 * chord;
            if (a > eps && b > eps && a <= chord * 1.5 && b <= chord * 1.5) {
                alpha1 = a;
                alpha2 = b;
            }
        }
    }
    return {v0 + t_start * alpha1, v3 + t_end * alpha2, v3};
}

// The largest distance between a point and the curve at its parameter, and
// the index of that point.
std::pair<double, std::size_t> fit_error(const Piece& piece, const Cubic& c, const std::vector<double>& u) {
    const Point v0 = piece.at(0);
    double worst = 0;
    std::size_t at = piece.count / 2;
    for (std::size_t k = 1; k < piece.count; ++k) {
        const double d = length(bezier_at(c, v0, u[k]) - piece.at(k));
        if (d > worst) {
            worst = d;
            at = k;
        }
    }
    return {worst, at};
}

// One Newton step per parameter towards the nearest point of the curve.
void reparameterize(const Piece& piece, const Cubic& c, std::vector<double>& u) {
    const Point v0 = piece.at(0);
    const Point d1[3] = {(c.c1 - v0) * 3.0, (c.c2 - c.c1) * 3.0, (c.end - c.c2) * 3.0};
    const Point d2[2] = {(d1[1] - d1[0]) * 2.0, (d1[2] - d1[1]) * 2.0};
    for (std::size_t k = 1; k < piece.count; ++k) {
        const double t = u[k], v = 1 - t;
        const Point q = bezier_at(c, v0, t);
        const Point q1 = d1[0] * (v * v) + d1[1] * (2 * t * v) + d1[2] * (t * t);
        const Point q2 = d2[0] * v + d2[1] * t;
        const Point diff = q - piece.at(k);
        const double den = dot(q1, q1) + dot(diff, q2);
        if (std::fabs(den) > 1e-12) u[k] = std::clamp(t - dot(diff, q1) / den, 0.0, 1.0);
    }
}

// Fits cubics to the piece, splitting it where one curve strays further than
// `tolerance` from the points (at the point that strays most; both halves share
// the tangent there).
void fit_piece(const Piece& whole, Point t_start, Point t_end, double tolerance, std::vector<Cubic>& out) {
    struct Todo {
        std::size_t first, count;
        Point t_start, t_end;
    };
    // Right halves wait on the stack, so the curves come out in order.
    std::vector<Todo> todo{{whole.first, whole.count, t_start, t_end}};
    std::vector<double> u;
    while (!todo.empty()) {
        const Todo job = todo.back();
        todo.pop_back();
        const Piece piece{whole.pts, job.first, job.count};
        u.assign(piece.count + 1, 0.0);
        for (std::size_t k = 1; k <= piece.count; ++k) u[k] = u[k - 1] + length(piece.at(k) - piece.at(k - 1));
        const double total = u[piece.count];
        if (total > 0)
            for (double& v : u) v /= total;
        Cubic c = fit_handles(piece, u, job.t_start, job.t_end);
        if (piece.count < 2) {
            out.push_back(c);
            continue;
        }
        auto [err, split] = fit_error(piece, c, u);
        for (int pass = 0; pass < 3 && err > tolerance && err < tolerance * 4; ++pass) {
            reparameterize(piece, c, u);
            c = fit_handles(piece, u, job.t_start, job.t_end);
            std::tie(err, split) = fit_error(piece, c, u);
        }
        if (err <= tolerance) {
            out.push_back(c);
            continue;
        }
        split = std::clamp<std::size_t>(split, 1, piece.count - 1);
        const Point back = unit(piece.at(split - 1) - piece.at(split + 1));
        todo.push_back({job.first + split, job.count - split, back * -1.0, job.t_end});
        todo.push_back({job.first, split, job.t_start, back});
    }
}

// Follows one boundary loop from the top side of the set pixel (sx, sy), the
// shape on the right, calling mark(x, y) for the top side of each pixel it
// follows. `in(x, y)` tells whether a pixel is part of the shape; it is asked
// about the pixels just outside the image too.
template <typename In, typename Mark>
std::vector<PointI> walk_loop(const In& in, std::int32_t sx, std::int32_t sy, const Mark& mark) {
    std::vector<PointI> pts;
    std::int32_t cx = sx, cy = sy;
    int dir = kRight;
    do {
        if (dir == kRight) mark(cx, cy);
        cx += kDx[dir];
        cy += kDy[dir];
        int next;
        if (!in(cx + kAheadRightX[dir], cy + kAheadRightY[dir]))
            next = (dir + 1) & 3;  // turn right: hug the shape, so diagonal neighbours stay apart
        else if (!in(cx + kAheadLeftX[dir], cy + kAheadLeftY[dir]))
            next = dir;
        else
            next = (dir + 3) & 3;
        if (next != dir) pts.push_back({cx, cy});
        dir = next;
    } while (!(cx == sx && cy == sy && dir == kRight));
    // Start at the top left corner of the first pixel when it is a corner.
    if (!pts.empty() && pts.back() == PointI{sx, sy}) std::rotate(pts.begin(), pts.end() - 1, pts.end());
    return pts;
}

}  // namespace

std::vector<std::vector<PointI>> boundary_loops(std::uint8_t* mask, std::uint32_t width, std::uint32_t height) {
    std::vector<std::vector<PointI>> loops;
    const std::size_t stride = static_cast<std::size_t>(width) + 2;
    auto in = [&](std::int32_t x, std::int32_t y) {
        return (mask[static_cast<std::size_t>(y + 1) * stride + static_cast<std::size_t>(x + 1)] & 1) != 0;
    };
    // A walk adds 2 to each pixel whose top side it follows. A loop starts at a
    // pixel that is 1 under one that is not set; the rows are searched for
    // such pixels eight at a time.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = mask + (static_cast<std::size_t>(y) + 1) * stride + 1;
        const std::uint8_t* above = row - stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            for (; x + 8 <= width; x += 8) {
                std::uint64_t r, a;
                std::memcpy(&r, row + x, 8);
                std::memcpy(&a, above + x, 8);
                const std::uint64_t v = (r ^ kOnes) | (a & kOnes);  // a zero byte marks a start
                if ((v - kOnes) & ~v & kHighs) break;
            }
            if (x >= width) break;
            if (row[x] != 1 || (above[x] & 1)) continue;
            loops.push_back(walk_loop(
                in, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), [&](std::int32_t cx, std::int32_t cy) {
                    mask[static_cast<std::size_t>(cy + 1) * stride + static_cast<std::size_t>(cx + 1)] |= 2;
                }));
        }
    }
    return loops;
}

std::vector<std::vector<std::vector<PointI>>> label_loops(const std::uint32_t* label, std::uint32_t width,
                                                          std::uint32_t height, const std::vector<char>& wanted) {
    std::vector<std::vector<std::vector<PointI>>> loops(wanted.size());
    const std::size_t stride = static_cast<std::size_t>(width) + 2;
    std::vector<std::uint8_t> walked(static_cast<std::size_t>(width) * height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t* row = label + (static_cast<std::size_t>(y) + 1) * stride + 1;
        const std::uint32_t* above = row - stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t g = row[x];
            if (g >= wanted.size() || !wanted[g] || above[x] == g || walked[static_cast<std::size_t>(y) * width + x])
                continue;
            auto in = [&](std::int32_t px, std::int32_t py) {
                return label[static_cast<std::size_t>(py + 1) * stride + static_cast<std::size_t>(px + 1)] == g;
            };
            loops[g].push_back(walk_loop(
                in, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), [&](std::int32_t cx, std::int32_t cy) {
                    walked[static_cast<std::size_t>(cy) * width + static_cast<std::size_t>(cx)] = 1;
                }));
        }
    }
    return loops;
}

std::vector<Point> remove_staircase(const std::vector<PointI>& loop) {
    const std::size_t n = loop.size();
    std::vector<Point> out;
    if (n < 3) return out;
    auto at = [&](std::size_t i) { return loop[i % n]; };
    std::vector<char> convex(n), step(n);
    for (std::size_t i = 0; i < n; ++i) {
        const PointI a = at(i + n - 1), b = at(i), c = at(i + 1);
        const std::int64_t turn =
            static_cast<std::int64_t>(b.x - a.x) * (c.y - b.y) - static_cast<std::int64_t>(b.y - a.y) * (c.x - b.x);
        convex[i] = turn > 0;  // turns towards the shape
    }
    for (std::size_t i = 0; i < n; ++i) {
        const PointI a = at(i), b = at(i + 1);
        const std::int64_t len =
            std::abs(static_cast<std::int64_t>(b.x) - a.x) + std::abs(static_cast<std::int64_t>(b.y) - a.y);
        // A unit segment between a convex and a concave corner is one step of a
        // slanted edge; unit segments between two corners of the same kind are
        // the tip of a one-pixel spike or the end of a one-pixel notch.
        step[i] = len == 1 && convex[i] != convex[(i + 1) % n];
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!step[(i + n - 1) % n] && !step[i])
            out.push_back({static_cast<double>(at(i).x), static_cast<double>(at(i).y)});
        if (step[i]) {
            const PointI a = at(i), b = at(i + 1);
            out.push_back({(a.x + b.x) / 2.0, (a.y + b.y) / 2.0});
        }
    }
    return out;
}

std::vector<Point> simplify(const std::vector<Point>& loop, double tolerance, double sharp_deg) {
    const std::size_t n = loop.size();
    if (n < 3) return loop;
    // Sharp points are never dropped; the loop starts at the sharpest one.
    const std::vector<double> turns = turn_angles(loop);
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (std::fabs(turns[i]) > std::fabs(turns[start])) start = i;
    std::vector<Point> q(n);
    std::vector<char> keep(n);
    const double sharp = radians(sharp_deg) - 1e-9;
    for (std::size_t i = 0; i < n; ++i) {
        q[i] = loop[(start + i) % n];
        keep[i] = std::fabs(turns[(start + i) % n]) >= sharp;
    }
    std::vector<Point> out;
    out.push_back(q[0]);
    std::size_t i = 0;
    for (;;) {
        std::size_t j = i + 1;
        while (j < n && !keep[j] && j + 1 - i <= kMaxSimplifyWindow) {
            const std::size_t cand = j + 1;
            const Point a = q[i], b = q[cand % n];
            bool fits = true;
            for (std::size_t k = i + 1; k < cand; ++k) {
                if (distance_to_segment(q[k], a, b) > tolerance) {
                    fits = false;
                    break;
                }
            }
            if (!fits) break;
            j = cand;
        }
        if (j >= n) break;
        out.push_back(q[j]);
        i = j;
    }
    return out;
}

CurveLoop fit_loop(const std::vector<Point>& loop, const CurveSettings& settings) {
    CurveLoop out;
    if (loop.size() < 3) return out;
    std::vector<Point> pts = loop;
    std::vector<char> corner(pts.size());
    {
        const std::vector<double> turns = turn_angles(pts);
        const double limit = radians(settings.corner_threshold_deg) - 1e-9;
        for (std::size_t i = 0; i < pts.size(); ++i) corner[i] = std::fabs(turns[i]) >= limit;
    }
    subdivide(pts, corner, kSimplifyTolerance, settings);

    // Cut at the corners and wherever the direction has turned far enough.
    const std::size_t n = pts.size();
    const std::vector<double> turns = turn_angles(pts);
    const double splice = radians(settings.splice_threshold_deg) - 1e-9;
    std::vector<std::size_t> cuts{0};
    double turned = 0;
    for (std::size_t k = 1; k < n; ++k) {
        if (corner[k]) {
            cuts.push_back(k);
            turned = 0;
            continue;
        }
        turned += turns[k];
        if (std::fabs(turned) >= splice) {
            cuts.push_back(k);
            turned = 0;
        }
    }
    auto tangent_out = [&](std::size_t k) {  // leaving point k forwards
        const Point next = pts[(k + 1) % n];
        return unit(corner[k] ? next - pts[k] : next - pts[(k + n - 1) % n]);
    };
    auto tangent_in = [&](std::size_t k) {  // leaving point k backwards
        const Point prev = pts[(k + n - 1) % n];
        return unit(corner[k] ? prev - pts[k] : prev - pts[(k + 1) % n]);
    };
    out.start = pts[0];
    out.curves.reserve(cuts.size());
    for (std::size_t c = 0; c < cuts.size(); ++c) {
        const std::size_t first = cuts[c];
        const std::size_t last = c + 1 < cuts.size() ? cuts[c + 1] : n;
        fit_piece(Piece{pts, first, last - first}, tangent_out(first), tangent_in(last % n), kFitTolerance, out.curves);
    }
    return out;
}

std::vector<CurveLoop> fit_loops(const std::vector<std::vector<PointI>>& loops, std::int32_t offset_x,
                                 std::int32_t offset_y, const CurveSettings& settings) {
    std::vector<CurveLoop> out;
    const Point offset{static_cast<double>(offset_x), static_cast<double>(offset_y)};
    for (const auto& corners : loops) {
        CurveLoop loop =
            fit_loop(simplify(remove_staircase(corners), kSimplifyTolerance, settings.corner_threshold_deg), settings);
        if (loop.curves.empty()) continue;
        loop.start = loop.start + offset;
        for (Cubic& c : loop.curves) {
            c.c1 = c.c1 + offset;
            c.c2 = c.c2 + offset;
            c.end = c.end + offset;
        }
        out.push_back(std::move(loop));
    }
    return out;
}

namespace {

// Appends `value` with at most `precision` decimals, no trailing zeros, no "-0".
void append_number(std::string& out, double value, int precision) {
    static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    static constexpr std::uint64_t kDiv[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    precision = std::clamp(precision, 0, 8);
    const double scaled = std::round(value * kScale[precision]);
    if (!(std::fabs(scaled) < 9e15)) {  // far beyond any image; keep it readable all the same
        out += fmt::format("{:.{}f}", value, precision);
        return;
    }
    const auto units = static_cast<std::int64_t>(scaled);
    if (units == 0) {
        out += '0';
        return;
    }
    char buf[32];
    char* end = buf + sizeof buf;
    char* p = end;
    auto magnitude = static_cast<std::uint64_t>(units < 0 ? -units : units);
    std::uint64_t frac = magnitude % kDiv[precision];
    std::uint64_t whole = magnitude / kDiv[precision];
    if (frac) {
        int digits = precision;
        while (frac % 10 == 0) {
            frac /= 10;
            --digits;
        }
        for (; digits > 0; --digits, frac /= 10) *--p = static_cast<char>('0' + frac % 10);
        *--p = '.';
    }
    do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole);
    if (units < 0) *--p = '-';
    out.append(p, static_cast<std::size_t>(end - p));
}

}  // namespace

std::string format_number(double value, int precision) {
    std::string out;
    append_number(out, value, precision);
    return out;
}

std::string path_data(const std::vector<CurveLoop>& loops, Point origin, int precision) {
    std::string d;
    auto num = [&](double v) { append_number(d, v, precision); };
    for (const CurveLoop& loop : loops) {
        d += 'M';
        num(loop.start.x - origin.x);
        d += ' ';
        num(loop.start.y - origin.y);
        d += ' ';
        for (const Cubic& c : loop.curves) {
            d += 'C';
            for (const Point& p : {c.c1, c.c2, c.end}) {
                num(p.x - origin.x);
                d += ' ';
                num(p.y - origin.y);
                d += ' ';
            }
        }
        d += "Z ";
    }
    return d;
}

}  // namespace dalvern::thelib::trace::outline
