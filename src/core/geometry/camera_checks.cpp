/*
 * Checks camera intrinsics and calibration output for plausibility. isCameraMatrix is the base
 * test that the other K helpers call first; startIntrinsicsWithinBound bounds K and kc against the
 * image size, and calibratedResultFault adds an RMS limit proportional to a corner spacing such as
 * cornerSpacing measures, which refuseCalibratedDevices applies to each device in turn. Range
 * checks are written as value >= low && value <= high so that NaN fails them. The bound checkers
 * report through a string out-parameter that they clear before testing.
 */
#include "core/geometry/camera_checks.h"

#include "core/geometry/finite_checks.h"

#include <algorithm>
#include <cmath>
#include <limits>

bool isCameraMatrix(const cv::Mat& K)
{
    // Only a single-channel 2-D 3x3 matrix qualifies; converting to CV_64F lets any depth be read
    // with at<double>.
    if (K.dims != 2 || K.rows != 3 || K.cols != 3 || K.channels() != 1)
        return false;
    cv::Mat K64;
    K.convertTo(K64, CV_64F);
    // Only fx and fy must be positive; skew and principal point need only be finite.
    return allFinite(K64) && K64.at<double>(0, 0) > 0.0 && K64.at<double>(1, 1) > 0.0;
}

bool hasShowableFocalLengths(const cv::Mat& K)
{
    if (!isCameraMatrix(K))
        return false;
    cv::Mat K64;
    K.convertTo(K64, CV_64F);
    // isCameraMatrix has already made fx and fy positive and finite; this adds the
    // kSmallestFocalLengthPx floor.
    return K64.at<double>(0, 0) >= kSmallestFocalLengthPx && K64.at<double>(1, 1) >= kSmallestFocalLengthPx;
}

cv::Mat checkedCameraMatrix(const cv::Mat& K)
{
    // An empty Mat signals a rejected K, so callers test empty() rather than a flag.
    if (!isCameraMatrix(K))
        return {};
    cv::Mat K64;
    K.convertTo(K64, CV_64F);
    return K64;
}

bool isAllowedDistortionCount(int count)
{
    // The coefficient counts OpenCV's distortion models take: 4, 5, 8, 12 or 14.
    return count == 4 || count == 5 || count == 8 || count == 12 || count == 14;
}

cv::Mat checkedDistortionRow(const cv::Mat& kc)
{
    // A row or a column vector is accepted; reshape needs continuous data, so a non-continuous kc
    // is cloned first.
    if (kc.empty() || kc.dims != 2 || kc.channels() != 1 || (kc.rows != 1 && kc.cols != 1))
        return {};
    cv::Mat row;
    (kc.isContinuous() ? kc : kc.clone()).reshape(1, 1).convertTo(row, CV_64F);
    if (!allFinite(row))
        return {};
    return row.clone();
}

std::string focalLengthsText(const cv::Mat& K)
{
    cv::Mat K64;
    K.convertTo(K64, CV_64F);
    return cv::format("fx = %g px, fy = %g px", K64.at<double>(0, 0), K64.at<double>(1, 1));
}

bool imagePointsWithinBound(const std::vector<cv::Point2f>& points, cv::Size imageSize, std::string& error)
{
    error.clear();
    // A known size allows points up to one image size beyond each edge: for 640x480, x in
    // -640..1280 and y in -480..960. An unknown size falls back to plus or minus
    // kImagePointBoundPx on both axes.
    const bool sized = imageSize.width > 0 && imageSize.height > 0;
    const double w = imageSize.width, h = imageSize.height;
    const double low[2] = {sized ? -w : -kImagePointBoundPx, sized ? -h : -kImagePointBoundPx};
    const double high[2] = {sized ? 2 * w : kImagePointBoundPx, sized ? 2 * h : kImagePointBoundPx};
    const std::string where = sized ? cv::format("for a %dx%d image", imageSize.width, imageSize.height)
                                    : std::string("for an image of unknown size");
    for (size_t k = 0; k < points.size(); ++k) {
        const double value[2] = {points[k].x, points[k].y};
        for (int axis = 0; axis < 2; ++axis) {
            // Written so that NaN fails too.
            if (value[axis] >= low[axis] && value[axis] <= high[axis])
                continue;
            // Only the first offending coordinate is reported, naming the point's index and axis.
            error = cv::format("point %zu has %c = %g px, outside %g to %g px ", k, axis == 0 ? 'x' : 'y',
                               value[axis], low[axis], high[axis]) +
                    where;
            return false;
        }
    }
    return true;
}

const char* distortionCoefficientName(int index)
{
    static const char* const names[14] = {"k1", "k2", "p1", "p2", "k3", "k4",   "k5",
                                          "k6", "s1", "s2", "s3", "s4", "taux", "tauy"};
    // Indices follow OpenCV's coefficient order; anything outside 0..13 gets "?".
    return index >= 0 && index < 14 ? names[index] : "?";
}

namespace {

// Whether `value` lies in [low, high]; written so that NaN fails too.
bool within(double value, double low, double high)
{
    return value >= low && value <= high;
}

// The radial coefficients k1..k6 in OpenCV's order; the others are
// tangential, thin prism or tilt.
bool isRadialCoefficient(int index)
{
    return index == 0 || index == 1 || (index >= 4 && index <= 7);
}

} // namespace

bool imageSizeFitsIntrinsics(cv::Size intrinsicsSize, cv::Size imageSize)
{
    const auto known = [](cv::Size s) { return s.width > 0 && s.height > 0; };
    // A size with a zero or negative side counts as unknown and never causes a mismatch; when both
    // are known they must be equal exactly.
    return !known(intrinsicsSize) || !known(imageSize) || intrinsicsSize == imageSize;
}

bool startIntrinsicsWithinBound(const cv::Mat& K, const cv::Mat& kc, cv::Size imageSize, std::string& error)
{
    error.clear();
    if (!K.empty()) {
        if (K.dims != 2 || K.rows != 3 || K.cols != 3 || K.channels() != 1) {
            error = cv::format("the camera matrix is %dx%d with %d channel(s), not 3x3", K.rows, K.cols,
                               K.channels());
            return false;
        }
        cv::Mat K64;
        K.convertTo(K64, CV_64F);
        const bool sized = imageSize.width > 0 && imageSize.height > 0;
        // Without a size, w and h become kImagePointBoundPx, so the principal point and the upper
        // focal bound are checked against that instead.
        const double w = sized ? imageSize.width : kImagePointBoundPx;
        const double h = sized ? imageSize.height : kImagePointBoundPx;
        // The lower focal bound scales with the longer side only when the size is known; otherwise
        // it is kStartFocalMinPerSide in pixels.
        const double focalLow = kStartFocalMinPerSide * (sized ? std::max(w, h) : 1.0);
        const double focalHigh = kStartFocalMaxPerSide * std::max(w, h);
        const std::string where = sized ? cv::format(" for a %dx%d image", imageSize.width, imageSize.height)
                                        : std::string(" for an image of unknown size");
        const struct {
            const char* name;
            double value, low, high;
        } entries[] = {
            {"fx", K64.at<double>(0, 0), focalLow, focalHigh},
            {"fy", K64.at<double>(1, 1), focalLow, focalHigh},
            {"cx", K64.at<double>(0, 2), -kStartPrincipalBelow * w, kStartPrincipalAbove * w},
            {"cy", K64.at<double>(1, 2), -kStartPrincipalBelow * h, kStartPrincipalAbove * h},
        };
        for (const auto& e : entries)
            if (!within(e.value, e.low, e.high)) {
                error = cv::format("%s = %g px, outside %g to %g px", e.name, e.value, e.low, e.high) + where;
                return false;
            }
        const double aspect = K64.at<double>(0, 0) / K64.at<double>(1, 1);
        // The range is symmetric in ratio, so fx/fy and fy/fx must both stay within
        // kStartAspectBound.
        if (!within(aspect, 1 / kStartAspectBound, kStartAspectBound)) {
            error =
                cv::format("fx/fy = %g, outside %g to %g", aspect, 1 / kStartAspectBound, kStartAspectBound);
            return false;
        }
    }
    if (!kc.empty()) {
        // An empty kc is not checked at all; otherwise it must be one row or column of at most 14
        // values.
        if (kc.dims != 2 || kc.channels() != 1 || (kc.rows != 1 && kc.cols != 1) || kc.total() > 14) {
            error = cv::format("the distortion coefficients are %dx%d with %d channel(s), not one row or "
                               "column of at most 14",
                               kc.rows, kc.cols, kc.channels());
            return false;
        }
        cv::Mat row;
        (kc.isContinuous() ? kc : kc.clone()).reshape(1, 1).convertTo(row, CV_64F);
        for (int i = 0; i < row.cols; ++i) {
            // With 5 coefficients, indices 0, 1 and 4 (k1, k2, k3) get kStartRadialBound and 2, 3
            // (p1, p2) get kStartNonRadialBound.
            const double bound = isRadialCoefficient(i) ? kStartRadialBound : kStartNonRadialBound;
            const double value = row.at<double>(0, i);
            if (!within(value, -bound, bound)) {
                error = cv::format("%s = %g, outside %g to %g", distortionCoefficientName(i), value, -bound,
                                   bound);
                return false;
            }
        }
    }
    return true;
}

namespace {

// The median of `values` (reordered); the mean of the two middle values for
// an even count. 0 for none.
double medianOf(std::vector<double>& values)
{
    if (values.empty())
        return 0;
    // nth_element leaves every element before half no larger than values[half], so the lower
    // middle is the largest of them; for {4, 1, 3, 2}, half is 2, upper is 3, lower is 2 and the
    // median 2.5.
    const size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
    const double upper = values[half];
    if (values.size() % 2 == 1)
        return upper;
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
    return (lower + upper) / 2;
}

} // namespace

double cornerSpacing(const std::vector<std::vector<cv::Point2f>>& views)
{
    std::vector<double> perView;
    std::vector<cv::Point2d> byX;
    for (const std::vector<cv::Point2f>& points : views) {
        byX.clear();
        for (const cv::Point2f& p : points)
            if (std::isfinite(p.x) && std::isfinite(p.y))
                byX.emplace_back(p.x, p.y);
        // Views with fewer than two finite corners have no neighbour distance and are left out;
        // with no view left the result is 0.
        if (byX.size() < 2)
            continue;
        // Each corner's nearest neighbour by a sweep along x: a corner need
        // only be compared with those whose x lies closer than the nearest
        // found so far, a few columns of a board, so that a board of
        // thousands of corners costs little more than a sort.
        std::sort(byX.begin(), byX.end(),
                  [](const cv::Point2d& a, const cv::Point2d& b) { return a.x < b.x; });
        std::vector<double> nearest(byX.size(), std::numeric_limits<double>::infinity());
        for (size_t a = 0; a < byX.size(); ++a) {
            double& best = nearest[a];
            // Scanning stops once the x gap alone reaches the best distance so far, since every
            // later point in x order is at least that far away.
            for (size_t b = a + 1; b < byX.size() && byX[b].x - byX[a].x < best; ++b)
                best = std::min(best, std::hypot(byX[b].x - byX[a].x, byX[b].y - byX[a].y));
            // The backward sweep covers points left of a; b-- > 0 tests before decrementing so the
            // unsigned index never wraps below zero.
            for (size_t b = a; b-- > 0 && byX[a].x - byX[b].x < best;)
                best = std::min(best, std::hypot(byX[b].x - byX[a].x, byX[b].y - byX[a].y));
        }
        // One number per view, the median nearest-neighbour distance, so a few stray corners do
        // not move it.
        perView.push_back(medianOf(nearest));
    }
    return medianOf(perView);
}

double pooledRms(const std::vector<double>& viewRms, const std::vector<size_t>& viewPoints)
{
    CV_Assert(viewRms.size() == viewPoints.size());
    double sum = 0, count = 0;
    for (size_t v = 0; v < viewRms.size(); ++v) {
        // Each view's squared RMS is weighted by its point count, giving the RMS over all points:
        // 10 points at 1 px and 30 at 3 px give sqrt((10 + 270) / 40), about 2.65 px.
        sum += double(viewPoints[v]) * viewRms[v] * viewRms[v];
        count += double(viewPoints[v]);
    }
    return count > 0 ? std::sqrt(sum / count) : 0.0;
}

double deviceRms(const cv::Mat& perViewErrors, int device, const std::vector<std::vector<cv::Point3f>>& views)
{
    // perViewErrors holds one row per view and one column per device; each view's point count
    // comes from views.
    CV_Assert(perViewErrors.type() == CV_64F && perViewErrors.rows == static_cast<int>(views.size()) &&
              device >= 0 && device < perViewErrors.cols);
    std::vector<double> viewRms(views.size());
    std::vector<size_t> viewPoints(views.size());
    for (size_t v = 0; v < views.size(); ++v) {
        viewRms[v] = perViewErrors.at<double>(static_cast<int>(v), device);
        viewPoints[v] = views[v].size();
    }
    return pooledRms(viewRms, viewPoints);
}

CalibratedResultFault calibratedResultFault(const cv::Mat& K, const cv::Mat& kc, cv::Size imageSize,
                                            double rmsPx, double cornerSpacingPx, std::string& error)
{
    // Start bounds are checked first, so a result outside them is reported as OutsideStartBound
    // whatever its RMS.
    if (!startIntrinsicsWithinBound(K, kc, imageSize, error))
        return CalibratedResultFault::OutsideStartBound;
    // The limit grows linearly with the measured corner spacing, so a board seen larger in the
    // image tolerates a larger RMS.
    const double limit = kResultRmsPerCornerSpacing * cornerSpacingPx;
    // Written so that NaN fails too.
    if (rmsPx <= limit)
        return CalibratedResultFault::None;
    error =
        cv::format("RMS reprojection error = %g px, above %g px, half the %g px between neighbouring corners",
                   rmsPx, limit, cornerSpacingPx);
    return CalibratedResultFault::RmsAboveHalfCornerSpacing;
}

ResultRefusal refuseCalibratedDevices(const std::vector<CalibratedDevice>& devices)
{
    // Stops at the first faulty device and returns its index with the fault and message; a
    // default-built result means every device passed.
    for (size_t k = 0; k < devices.size(); ++k) {
        const CalibratedDevice& d = devices[k];
        std::string why;
        const CalibratedResultFault fault =
            calibratedResultFault(d.K, d.kc, d.imageSize, d.rmsPx, d.cornerSpacingPx, why);
        if (fault != CalibratedResultFault::None)
            return {static_cast<int>(k), fault, std::move(why)};
    }
    return {};
}
