#pragma once
// Outlines of one traced shape: from a pixel mask to closed loops of cubic
// Bézier curves.
//
//   1. boundary_loops: the pixel-edge boundary of the mask as closed loops of
//      pixel corners, the shape always on the right of the direction of travel
//      (outer loops clockwise on screen, holes counter-clockwise, so that the
//      non-zero fill rule cuts the holes out).
//   2. remove_staircase: the one-pixel steps of slanted edges become straight
//      runs through the middle of the steps; one-pixel-wide tips and notches stay.
//   3. simplify: points within half a pixel of a chord that replaces them are
//      dropped; points that turn by the corner threshold or more stay.
//   4. fit_loop, smoothing: points where the outline turns by at least the
//      corner threshold stay sharp corners; elsewhere segments longer than the
//      length threshold are subdivided, pass after pass (at most the maximum
//      iterations), by an interpolating scheme that follows the neighbouring
//      segments' directions (the four-point scheme for even spacing) and bends
//      no further from the thinned outline than it strayed from the pixels.
//   5. fit_loop, curves: the smooth outline is cut at the corners and wherever
//      its direction has turned by the splice threshold, and each piece is
//      fitted with cubic curves by least squares (tangents shared at smooth
//      joins), split further where a curve strays more than 0.3 pixels.
#include <cstdint>
#include <string>
#include <vector>

namespace dalvern::thelib::trace::outline {

struct PointI {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PointI&) const = default;
};

struct Point {
    double x = 0;
    double y = 0;
};

struct Cubic {
    Point c1, c2, end;
};

// One closed outline: starts and ends at `start`.
struct CurveLoop {
    Point start;
    std::vector<Cubic> curves;
};

struct CurveSettings {
    double corner_threshold_deg = 60.0;
    double length_threshold = 4.0;
    int max_iterations = 10;
    double splice_threshold_deg = 45.0;
};

// A mask of width x height pixels with a border of one empty pixel around it:
// pixel (x, y) is mask[(y + 1) * (width + 2) + x + 1], 1 when set, else 0.
// A set pixel is 1; the walk marks pixels with bit 2 (so a mask is traced
// once). Answers every boundary loop as its corner points (where the direction
// changes), in pixel-corner coordinates of the unpadded mask. The first loop is
// the outer boundary of the first set pixel in row order. Set pixels that touch
// only diagonally are kept apart (4-connectivity).
std::vector<std::vector<PointI>> boundary_loops(std::uint8_t* mask, std::uint32_t width, std::uint32_t height);

// Step 2 on one loop of boundary_loops.
std::vector<Point> remove_staircase(const std::vector<PointI>& loop);

// Step 3: the loop rotated to start at its sharpest point, then thinned.
// Points that turn by `sharp_deg` or more are always kept.
std::vector<Point> simplify(const std::vector<Point>& loop, double tolerance, double sharp_deg);

// Steps 4 and 5 on a simplified loop. Answers an empty loop (no curves) when
// the loop has fewer than three points.
CurveLoop fit_loop(const std::vector<Point>& loop, const CurveSettings& settings);

// Every boundary loop of every wanted group of a label image laid out as
// cluster::BinaryGroups::label ((width + 2) x (height + 2) with a border):
// result[g] holds the loops of group g (g < wanted.size() and wanted[g]), its
// outer boundary first, in the form boundary_loops gives.
std::vector<std::vector<std::vector<PointI>>> label_loops(const std::uint32_t* label, std::uint32_t width,
                                                          std::uint32_t height, const std::vector<char>& wanted);

// Steps 2 to 5 for the loops of one shape; loops that vanish are left out.
// `offset_x`, `offset_y` are added to every coordinate.
std::vector<CurveLoop> fit_loops(const std::vector<std::vector<PointI>>& loops, std::int32_t offset_x,
                                 std::int32_t offset_y, const CurveSettings& settings);

// A number with at most `precision` decimals and no trailing zeros:
// 1.5 -> "1.5", 2.0 -> "2", -0.001 -> "0", 3.14159 -> "3.14".
std::string format_number(double value, int precision);

// Path data of the loops relative to `origin`: "M x y C x1 y1 x2 y2 x y ... Z "
// per loop.
std::string path_data(const std::vector<CurveLoop>& loops, Point origin, int precision);

}  // namespace dalvern::thelib::trace::outline
