/*
 * Recovers a camera's orientation and position in a Manhattan frame from vanishing points.
 * findManhattanAxes runs the vanishing-point search and numbers its clusters from 1. It reduces
 * them to three, either completing a pair with a third from the cross product or picking the most
 * orthogonal triple, and orders these around the principal point into a right-handed set of axes.
 * invertAxis and assignVanishingPointToAxis let a caller edit those axes, and both keep them
 * right-handed. manhattanCameraPose snaps the axes to the nearest rotation, picks the axis along
 * the segment OP, and scales the translation so that OP has its known length.
 */
#include "core/calib/manhattan_pose.h"

#include "core/geometry/finite_checks.h"
#include "core/geometry/vanishing_points.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace {

// A camera matrix is usable only as a 3x3 single-channel matrix whose entries are finite once
// converted to double, with positive fx and fy and a non-zero determinant, so the K.inv() calls
// below are defined.
bool validCamera(const cv::Mat& K)
{
    if (K.empty() || K.rows != 3 || K.cols != 3 || K.channels() != 1)
        return false;
    cv::Mat K64;
    // Converting first lets the checks accept any element depth.
    K.convertTo(K64, CV_64F);
    if (!allFinite(K64))
        return false;
    return K64.at<double>(0, 0) > 0 && K64.at<double>(1, 1) > 0 && std::abs(cv::determinant(K64)) > 0;
}

// Called only after validCamera has accepted K; gives the fixed-size double matrix the geometry
// below works with.
cv::Matx33d toMatx(const cv::Mat& K)
{
    cv::Mat K64;
    K.convertTo(K64, CV_64F);
    return cv::Matx33d(K64);
}

// d / |d| also for lengths whose square leaves the range of double: d is
// scaled by its largest component first. None for a zero or non-finite d.
std::optional<cv::Vec3d> unitDirection(const cv::Vec3d& d)
{
    // Example: d = (1e200, 1e200, 0) has a squared length that overflows; divided by m = 1e200 it
    // becomes (1, 1, 0), which normalises to about (0.707, 0.707, 0).
    const double m = std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])});
    // The negated comparison also rejects m = NaN, since every comparison with NaN is false.
    if (!(m > 0) || !std::isfinite(m))
        return std::nullopt;
    return cv::normalize(cv::Vec3d(d / m));
}

} // namespace

// The back-projected ray K^-1 (x, y, 1) of an image point as a unit vector: the 3-D direction, in
// camera coordinates, of the lines meeting at that vanishing point.
cv::Vec3d vanishingDirection(const cv::Matx33d& K, const cv::Point2f& vp)
{
    // unitDirection keeps the length within double for any focal length
    const cv::Vec3d d = K.inv() * cv::Vec3d(vp.x, vp.y, 1.0);
    const std::optional<cv::Vec3d> unit = unitDirection(d);
    // The fallback runs only for a zero or non-finite ray; findManhattanAxes rejects any axis
    // whose direction then is not of unit length.
    return unit ? *unit : cv::normalize(d);
}

double angleDeg(const cv::Vec3d& a, const cv::Vec3d& b)
{
    const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
    // Rounding can push the cosine of nearly parallel or opposite vectors just past plus or minus
    // 1, where acos has no value; the clamp keeps 0 and 180 degrees reachable.
    return std::acos(std::max(-1.0, std::min(1.0, c))) * 180.0 / CV_PI;
}

cv::Point2f thirdVanishingPoint(const cv::Matx33d& K, const cv::Point2f& vp1, const cv::Point2f& vp2)
{
    // The third Manhattan direction is orthogonal to the other two, so it is their cross product,
    // and K d3 is its image in homogeneous form.
    const cv::Vec3d d3 = vanishingDirection(K, vp1).cross(vanishingDirection(K, vp2));
    const cv::Vec3d p = K * d3;
    const double r = std::hypot(p[0], p[1]);
    // Written as a product so that p[2] = 0, a point at infinity, takes the second branch without
    // dividing; the first branch returns a point within kFarVanishingPoint pixels of the image
    // origin.
    if (std::abs(p[2]) * kFarVanishingPoint > r)
        return {float(p[0] / p[2]), float(p[1] / p[2])};
    // at (or beyond) the far distance: along its direction from the principal point
    const double sign = p[2] < 0 ? -1.0 : 1.0;
    // The sign keeps the returned point on the side where p / p[2] lies: a small negative p[2]
    // puts the true point along -(p[0], p[1]).
    return {float(K(0, 2) + sign * kFarVanishingPoint * p[0] / r),
            float(K(1, 2) + sign * kFarVanishingPoint * p[1] / r)};
}

// Tries every ordered triple, repeats included, and scores it by 1 - |det| of the matrix with
// those directions as columns: 0 for three mutually orthogonal unit directions, 1 for coplanar
// ones or a repeated index. Only a score below 1 is kept, so false means every triple is coplanar;
// on equal scores the first triple in loop order stays, and k, l, m are written only when one is
// found.
bool bestOrthogonalTriple(const cv::Matx33d& K, const std::vector<cv::Point2f>& vps, int& k, int& l, int& m)
{
    const int n = int(vps.size());
    std::vector<cv::Vec3d> d;
    for (const auto& v : vps)
        d.push_back(vanishingDirection(K, v));
    double best = 1.0;
    bool found = false;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            for (int c = 0; c < n; ++c) {
                const cv::Matx33d D(d[a][0], d[b][0], d[c][0], d[a][1], d[b][1], d[c][1], d[a][2], d[b][2],
                                    d[c][2]);
                const double score = 1.0 - std::abs(cv::determinant(D));
                // The score >= 0 test drops triples whose |det| exceeds 1 through rounding.
                if (score >= 0 && score < best) {
                    best = score;
                    k = a;
                    l = b;
                    m = c;
                    found = true;
                }
            }
    return found;
}

// Orders points around c: those left of c (ad.x < 0) come first; within one half, a precedes b
// when the cross product of their offsets is positive; collinear offsets put the nearer point
// first. Points both on the vertical through c go by ascending y when either offset has y >= 0,
// else by descending y.
bool compareByAngleAroundPrincipalPoint(const cv::Point2f& c, const cv::Point2f& a, const cv::Point2f& b)
{
    const cv::Point2f ad = a - c, bd = b - c;
    if (ad.x < 0 && bd.x >= 0)
        return true;
    if (ad.x >= 0 && bd.x < 0)
        return false;
    if (ad.x == 0 && bd.x == 0) {
        if (ad.y >= 0 || bd.y >= 0)
            return a.y < b.y;
        return a.y > b.y;
    }
    const float cross = ad.x * bd.y - ad.y * bd.x;
    if (cross > 0)
        return true;
    if (cross < 0)
        return false;
    return ad.x * ad.x + ad.y * ad.y < bd.x * bd.x + bd.y * bd.y;
}

// The order around the principal point decides which point becomes the first, second and third
// axis. A left-handed result (negative triple product) has its third axis negated and marked
// inverted, and *flipped, when given, records that.
std::vector<AxisAssignment> assignAxes(const cv::Matx33d& K, const std::vector<cv::Point2f>& vps,
                                       bool* flipped)
{
    CV_Assert(vps.size() == 3);
    std::vector<int> order{0, 1, 2};
    const cv::Point2f c(float(K(0, 2)), float(K(1, 2)));
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return compareByAngleAroundPrincipalPoint(c, vps[a], vps[b]); });
    std::vector<AxisAssignment> axes(3);
    for (int i = 0; i < 3; ++i) {
        axes[i].vpIndex = order[i];
        axes[i].inverted = false;
        axes[i].direction = vanishingDirection(K, vps[order[i]]);
    }
    const double det = axes[0].direction.dot(axes[1].direction.cross(axes[2].direction));
    if (flipped)
        *flipped = det < 0;
    if (det < 0) {
        axes[2].inverted = true;
        axes[2].direction = -axes[2].direction;
    }
    return axes;
}

// Negating two axes together keeps the sign of the triple product, so the frame stays
// right-handed; inverting axis 2 also inverts axis 0. Out-of-range indices are ignored.
void invertAxis(std::vector<AxisAssignment>& axes, int i, int vpCount)
{
    if (i < 0 || i >= vpCount || i > 2 || axes.size() != 3)
        return;
    for (int a : {i, (i + 1) % 3}) {
        axes[a].inverted = !axes[a].inverted;
        axes[a].direction = -axes[a].direction;
    }
}

// Swapping two axes reverses handedness, so the one that receives vanishing point a is also
// negated to restore it. Equal, out-of-range or unassigned indices change nothing.
void assignVanishingPointToAxis(std::vector<AxisAssignment>& axes, int a, int b, int vpCount)
{
    if (a < 0 || b < 0 || a >= vpCount || b >= vpCount || axes.size() != 3 || a == b)
        return;
    int ia = -1, ib = -1;
    for (int i = 0; i < 3; ++i) {
        if (axes[i].vpIndex == a)
            ia = i;
        if (axes[i].vpIndex == b)
            ib = i;
    }
    if (ia < 0 || ib < 0)
        return;
    std::swap(axes[ia], axes[ib]);
    // axes[ib] now holds a
    axes[ib].inverted = !axes[ib].inverted;
    axes[ib].direction = -axes[ib].direction;
}

// An inverted axis points away from its vanishing point, so its image point is that point
// reflected through the principal point: (900, 300) about (640, 360) gives (380, 420).
cv::Point2f axisImagePoint(const cv::Matx33d& K, const std::vector<cv::Point2f>& vps,
                           const AxisAssignment& axis)
{
    const cv::Point2f v = vps[std::size_t(axis.vpIndex)];
    if (!axis.inverted)
        return v;
    return {float(2 * K(0, 2) - v.x), float(2 * K(1, 2) - v.y)};
}

std::vector<cv::Point2f> pointsOf(const std::vector<NumberedVanishingPoint>& vps)
{
    std::vector<cv::Point2f> points;
    points.reserve(vps.size());
    for (const auto& v : vps)
        points.push_back(v.point);
    return points;
}

namespace {

// Reduces the vanishing points to the three of the axes (a third from two,
// or the best triple of more) and notes the angles between their directions.
// false, with the error set, when no three can be had.
bool chooseThree(const cv::Matx33d& K, ManhattanAxesResult& r)
{
    // vps is the result's own list, so dir reads it after any replacement, and the closing angles
    // refer to the chosen three.
    std::vector<NumberedVanishingPoint>& vps = r.vanishingPoints;
    const auto dir = [&](std::size_t i) { return vanishingDirection(K, vps[i].point); };
    if (vps.size() == 1) {
        r.error = ManhattanAxesError::OnlyOne;
        r.message = "only one vanishing point was found";
        return false;
    }
    if (vps.size() == 2) {
        r.selection = AxesSelection::FromTwo;
        r.angles[0] = angleDeg(dir(0), dir(1));
        // The completed point takes number 3, after the search's clusters 1 and 2; only the angle
        // of the found pair is measured.
        vps.push_back({thirdVanishingPoint(K, vps[0].point, vps[1].point), 3});
        return true;
    }
    if (vps.size() == 3) {
        r.selection = AxesSelection::Three;
    } else {
        int k = -1, l = -1, m = -1;
        if (!bestOrthogonalTriple(K, pointsOf(vps), k, l, m)) {
            r.error = ManhattanAxesError::Coplanar;
            r.message = "the directions of all vanishing points lie in one plane";
            return false;
        }
        r.selection = AxesSelection::BestTriple;
        // The kept entries carry their search numbers, so a caller can tell which clusters were
        // chosen.
        vps = {vps[std::size_t(k)], vps[std::size_t(l)], vps[std::size_t(m)]};
    }
    r.angles = {angleDeg(dir(0), dir(1)), angleDeg(dir(0), dir(2)), angleDeg(dir(1), dir(2))};
    return true;
}

} // namespace

// The order of the checks decides the reported error: a failed search, then no cluster, then an
// invalid camera, then one point or coplanar points.
ManhattanAxesResult findManhattanAxes(const ManhattanAxesInput& in, const SearchProgress& progress)
{
    ManhattanAxesResult r;
    r.search = searchVanishingPoints(in.search, progress);
    if (!r.search.ok()) {
        r.error = ManhattanAxesError::Search;
        r.message = r.search.message;
        return r;
    }
    for (std::size_t i = 0; i < r.search.clusters.size(); ++i)
        r.vanishingPoints.push_back({r.search.clusters[i].point, int(i) + 1});
    if (r.vanishingPoints.empty()) {
        r.error = ManhattanAxesError::NoVanishingPoint;
        r.message = "no vanishing point was found";
        return r;
    }
    if (!validCamera(in.K)) {
        r.error = ManhattanAxesError::NoCamera;
        r.message = "the camera has no valid camera matrix";
        return r;
    }
    const cv::Matx33d K = toMatx(in.K);
    if (!chooseThree(K, r))
        return r;
    r.axes = assignAxes(K, pointsOf(r.vanishingPoints), &r.flipped);
    for (const AxisAssignment& a : r.axes)
        if (!(std::abs(cv::norm(a.direction) - 1.0) < 1e-9)) {
            r.error = ManhattanAxesError::NoCamera;
            r.message = "the camera matrix gives no finite directions";
            r.axes.clear();
            r.selection = AxesSelection::None;
            return r;
        }
    return r;
}

// Returns the pair whose angle lies furthest from 90 degrees; the -1 start makes the first pair
// always taken, and ties keep the earlier pair. Example: angles 88, 95 and 90 give pair (0, 2) at
// 95.
AxisPairAngle leastOrthogonalPair(const std::array<cv::Vec3d, 3>& d)
{
    AxisPairAngle worst;
    double worstDeparture = -1;
    for (const auto& [i, j] : {std::pair<int, int>{0, 1}, {0, 2}, {1, 2}}) {
        const double angle = angleDeg(d[std::size_t(i)], d[std::size_t(j)]);
        const double departure = std::abs(angle - 90.0);
        if (departure > worstDeparture) {
            worstDeparture = departure;
            worst = {i, j, angle};
        }
    }
    return worst;
}

namespace {

bool finitePoint(const cv::Point2f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// The nearest proper rotation to the matrix with the directions as columns;
// flipped tells whether they formed a left-handed frame.
cv::Mat nearestRotation(const std::array<cv::Vec3d, 3>& d, bool& flipped)
{
    cv::Mat A(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i)
        for (int r = 0; r < 3; ++r)
            A.at<double>(r, i) = d[std::size_t(i)][r];
    cv::Mat w, u, vt;
    cv::SVD::compute(A, w, u, vt);
    // With A = U W V^T, U V^T is the orthogonal matrix nearest A in the Frobenius norm; its
    // determinant is -1 when the directions are left-handed.
    cv::Mat R = u * vt;
    flipped = cv::determinant(R) < 0;
    if (flipped) {
        cv::Mat D = cv::Mat::eye(3, 3, CV_64F);
        D.at<double>(2, 2) = -1;
        // Negating the last singular direction, that of the smallest singular value since the SVD
        // sorts them in descending order, gives the nearest matrix with determinant +1.
        R = u * D * vt;
    }
    return R;
}

// The axis along OP: the smallest angle at O between OP and the direction
// from O towards the axis's vanishing point, taken from the homogeneous point
// K d (valid also at infinity).
int axisAlongSegment(const cv::Matx33d& K, const std::vector<cv::Vec3d>& directions, const cv::Point2f& O,
                     const cv::Point2f& P)
{
    const cv::Vec2d op(double(P.x) - O.x, double(P.y) - O.y);
    double bestSin = 2;
    int best = 0;
    for (int i = 0; i < 3; ++i) {
        const cv::Vec3d v = K * directions[std::size_t(i)];
        // towards is v[2] times the offset from O to the vanishing point, so it stays defined at
        // v[2] = 0; its sign does not matter, as only |sin| is compared.
        const cv::Vec2d towards(v[0] - v[2] * O.x, v[1] - v[2] * O.y);
        const double n = cv::norm(towards);
        // A zero direction scores 1, and bestSin starting at 2 makes sure some axis is returned.
        const double s = n > 0 ? std::abs(op[0] * towards[1] - op[1] * towards[0]) / (cv::norm(op) * n) : 1.0;
        if (s < bestSin) {
            bestSin = s;
            best = i;
        }
    }
    return best;
}

// Distance in pixels from vp to the image line through O and P.
double distanceToLineOP(const cv::Point2f& vp, const cv::Point2f& O, const cv::Point2f& P)
{
    // The cross product of two homogeneous points is the line (a, b, c) through them, and |a x + b
    // y + c| / hypot(a, b) is the pixel distance to it.
    const cv::Vec3d l = cv::Vec3d(O.x, O.y, 1).cross(cv::Vec3d(P.x, P.y, 1));
    return std::abs(l[0] * vp.x + l[1] * vp.y + l[2]) / std::hypot(l[0], l[1]);
}

} // namespace

ManhattanPoseResult manhattanCameraPose(const ManhattanPoseInput& in)
{
    ManhattanPoseResult res;
    // Each failure clears R, t and directions, so no partial pose is returned; leastOrthogonal
    // stays set, and the NotOrthogonal message reads it.
    const auto fail = [&](ManhattanPoseError e, const std::string& msg) {
        res.error = e;
        res.message = msg;
        res.R = cv::Mat();
        res.t = cv::Mat();
        res.directions.clear();
        return res;
    };
    if (!validCamera(in.K))
        return fail(ManhattanPoseError::NoIntrinsics, "no valid camera matrix");
    const bool oUnset = in.O.x == -1.f && in.O.y == -1.f;
    const bool pUnset = in.P.x == -1.f && in.P.y == -1.f;
    if (oUnset || pUnset)
        return fail(ManhattanPoseError::PointsUnset, "points O and P are not both set");
    if (!finitePoint(in.O) || !finitePoint(in.P))
        return fail(ManhattanPoseError::InvalidPoints, "point O or P is not a finite pixel position");
    if (!(in.length > 0) || !std::isfinite(in.length))
        return fail(ManhattanPoseError::NoLength, "the segment length is not positive");
    if (in.axes.size() != 3)
        return fail(ManhattanPoseError::MissingAxes, "three axes are needed");
    std::array<cv::Vec3d, 3> unit;
    for (std::size_t i = 0; i < 3; ++i) {
        const AxisAssignment& a = in.axes[i];
        if (a.vpIndex < 0 || a.vpIndex >= int(in.vanishingPoints.size()) ||
            !finitePoint(in.vanishingPoints[std::size_t(a.vpIndex)]))
            return fail(ManhattanPoseError::MissingAxes, "an axis has no vanishing point");
        const std::optional<cv::Vec3d> u = unitDirection(a.direction);
        if (!u)
            return fail(ManhattanPoseError::MissingAxes, "an axis has no direction");
        unit[i] = *u;
    }
    res.leastOrthogonal = leastOrthogonalPair(unit);
    if (std::abs(res.leastOrthogonal.angleDeg - 90.0) > kOrthogonalityToleranceDeg) {
        const char* names[] = {"X", "Y", "Z"};
        return fail(
            ManhattanPoseError::NotOrthogonal,
            cv::format("the axes %s and %s are %.1f degrees apart, more than %g degrees from a right angle",
                       names[res.leastOrthogonal.first], names[res.leastOrthogonal.second],
                       res.leastOrthogonal.angleDeg, kOrthogonalityToleranceDeg));
    }
    // This check also keeps op non-zero in axisAlongSegment, whose sine divides by its length.
    if (cv::norm(in.O - in.P) < 1e-3)
        return fail(ManhattanPoseError::SamePoints, "O and P are the same point");

    const cv::Matx33d K = toMatx(in.K);
    res.R = nearestRotation(unit, res.flippedDeterminant);
    for (int i = 0; i < 3; ++i)
        res.directions.emplace_back(res.R.at<double>(0, i), res.R.at<double>(1, i), res.R.at<double>(2, i));
    res.nearestAxis = axisAlongSegment(K, res.directions, in.O, in.P);
    // How far the chosen axis's vanishing point lies from the line OP, in pixels: 0 when OP points
    // exactly at it.
    res.vpDistance = distanceToLineOP(
        in.vanishingPoints[std::size_t(in.axes[std::size_t(res.nearestAxis)].vpIndex)], in.O, in.P);

    // O lies at s rO; the closest points of the line through O along the
    // axis and the ray of P give P, and so the scale.
    const cv::Matx33d Kinv = K.inv();
    // Rays through O and P at depth 1; O, the frame's origin, lies at s rO for an unknown factor
    // s.
    const cv::Vec3d rO = Kinv * cv::Vec3d(in.O.x, in.O.y, 1.0), rP = Kinv * cv::Vec3d(in.P.x, in.P.y, 1.0);
    const cv::Vec3d d = res.directions[std::size_t(res.nearestAxis)];
    cv::Point3d pa, pb;
    const cv::Point3d o(rO), dd(d);
    // pa lies on the line through rO along the axis and pb on the ray through P; their midpoint m
    // is taken as P at this scale. A false return is reported as Degenerate.
    if (!closestPointsOfLines(o, o + dd, cv::Point3d(rP), cv::Point3d(0, 0, 0), pa, pb))
        return fail(ManhattanPoseError::Degenerate, "the segment OP runs along the line of sight");
    const cv::Vec3d m = (cv::Vec3d(pa) + cv::Vec3d(pb)) * 0.5;
    const double sep = cv::norm(rO - m);
    if (!(sep > 0) || !std::isfinite(sep))
        return fail(ManhattanPoseError::Degenerate, "the segment OP runs along the line of sight");
    // sep is the segment's length at scale 1, so s stretches it to in.length. Example: length 2
    // and sep 0.5 give s = 4; with rO = (0.1, 0, 1), t = (0.4, 0, 4) and distance is about 4.02.
    const double s = in.length / sep;
    res.distance = s * cv::norm(rO);
    // t is O's position in camera coordinates, the translation of a pose whose origin is O.
    const cv::Vec3d t = s * rO;
    if (!std::isfinite(res.distance) || !std::isfinite(t[0]) || !std::isfinite(t[1]) || !std::isfinite(t[2]))
        return fail(ManhattanPoseError::NotFinite, "the translation is beyond the range of numbers");
    res.t = (cv::Mat_<double>(3, 1) << t[0], t[1], t[2]);
    return res;
}
