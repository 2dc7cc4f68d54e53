#pragma once

// The one check of a pinhole camera's intrinsics that every reader, solver
// and view uses: a camera matrix K = [fx 0 cx; 0 fy cy; 0 0 1] (px) and
// distortion coefficients in OpenCV's order (k1 k2 p1 p2 [k3 [k4 k5 k6
// [s1 s2 s3 s4 [tx ty]]]]).

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// True when K is a 3x3 one-channel matrix of any depth whose elements are
// finite and whose focal lengths fx = K(0, 0) and fy = K(1, 1) are positive.
bool isCameraMatrix(const cv::Mat& K);

// The smallest focal length a scene holds, px. The sensor tree shows and
// hands out every value with six decimals, where a smaller one reads as 0;
// no camera comes near it.
constexpr double kSmallestFocalLengthPx = 1e-6;

// True when isCameraMatrix(K) and both its focal lengths are at least
// kSmallestFocalLengthPx.
bool hasShowableFocalLengths(const cv::Mat& K);

// K as a 3x3 CV_64F copy when isCameraMatrix(K), else an empty matrix.
cv::Mat checkedCameraMatrix(const cv::Mat& K);

// True for the numbers of distortion coefficients that OpenCV's camera
// models take: 4, 5, 8, 12 and 14.
bool isAllowedDistortionCount(int count);

// The distortion coefficients as one row (1xN CV_64F copy) when kc is one
// row or one column of finite numbers in one channel, else an empty matrix.
// The number of coefficients is not checked here (see isAllowedDistortionCount).
cv::Mat checkedDistortionRow(const cv::Mat& kc);

// "fx = <K(0,0)> px, fy = <K(1,1)> px" of a 3x3 camera matrix of any depth:
// the values a refusal of focal lengths that are not positive names.
std::string focalLengthsText(const cv::Mat& K);

// How far outside its image an image point may lie and still be taken for a
// measurement in that image: up to one image width left or right of it and
// one image height above or below it, that is -w <= x <= 2w and
// -h <= y <= 2h (px) for a w x h image. When the image size is not known
// (width or height not positive), |x| and |y| up to kImagePointBoundPx.
// The bound is generous on purpose: it only keeps out numbers that no image
// can hold. Points near the end of the float range make OpenCV's
// cv::calibrateCamera end the whole program (LAPACK's error handler exits)
// instead of raising an error, so every run checks its image points with
// imagePointsWithinBound() before it calibrates.
constexpr double kImagePointBoundPx = 1e6;

// True when every point is finite and within the bound above. Otherwise
// false, with `error` naming the first point that is not (its index in
// `points`), its coordinate and value, and the range it had to lie in, for
// example "point 3 has x = 9.46e+35 px, outside -640 to 1280 px for a
// 640x480 image"; `error` is cleared on success.
bool imagePointsWithinBound(const std::vector<cv::Point2f>& points, cv::Size imageSize, std::string& error);

// Whether intrinsics calibrated for images of `intrinsicsSize` may be used
// on images of `imageSize` (px): K's focal lengths and principal point
// belong to the pixel grid they were calibrated on, and on images of
// another size every ray they give is wrong, by far more than a run's
// errors show. True when both sizes are equal, or when either is unknown
// (width or height not positive: a sensor whose size was never recorded,
// or a run that has read no image yet).
bool imageSizeFitsIntrinsics(cv::Size intrinsicsSize, cv::Size imageSize);

// Bounds of start intrinsics: the values a run hands to a calibration as its
// start (CALIB_USE_INTRINSIC_GUESS, or held under CALIB_FIX_INTRINSIC). A
// start beyond them belongs to no lens, and beyond them OpenCV's
// cv::calibrateCamera may hand LAPACK a system that is not finite, whose
// error handler ends the whole program (status 0) instead of raising an
// error. The bounds sit far above any real lens and inside the values where
// the calibration still returned. Where it ended, measured without the
// bounds on six noise-free views of a 9 x 6 board by a 640x480 camera of
// fx = fy = 800 px, one entry at a time under flags 0x1, 0x9, 0x81 and 0x89:
// - radial k1 k2 k3 k4 k5 k6: |k| <= 1e6. Real lenses have |k| below 10; a
//   rational-model fit can reach the hundreds with k1 and k4 nearly
//   cancelling. Every start up to 1e135 returned; k1 = 1e143, k2 = 1e139
//   and k3 = 1e136 ended the program, k4..k6 never (up to 1e300).
// - tangential p1 p2, thin prism s1..s4, tilt taux tauy: |v| <= 1. Real
//   lenses have them below 0.1. |p1| from 22 and |p2| from 16 ended the
//   program with k3 free (from 41 and 39 with k3 fixed), though not at every
//   value up to 59; up to 15 they returned. s1, s3 first ended it at 1e95
//   and s2, s4 at 1e56 (by decades).
// - fx, fy within [1e-3 D, 1e4 D] px, D = max(w, h) (a field of view from
//   about 0.006 to nearly 180 degrees), and fx / fy within [1/100, 100].
//   On those views fx or fy = 6.1e-310 px returned; on degenerate ones (all
//   views alike, or repeated) starts of fx = 4e-314 px and of focal lengths
//   of 2e-31 px ended the program.
// - cx within [-10 w, 11 w] and cy within [-10 h, 11 h] px.
// For an image of unknown size (width or height not positive) the union of
// these bounds over all images up to kImagePointBoundPx: fx, fy within
// [1e-3, 1e4 kImagePointBoundPx] px, cx and cy within
// [-10 kImagePointBoundPx, 11 kImagePointBoundPx] px.
constexpr double kStartRadialBound = 1e6;
constexpr double kStartNonRadialBound = 1;
constexpr double kStartFocalMinPerSide = 1e-3;
constexpr double kStartFocalMaxPerSide = 1e4;
constexpr double kStartAspectBound = 100;
constexpr double kStartPrincipalBelow = 10;
constexpr double kStartPrincipalAbove = 11;

// Name of the distortion coefficient at `index` in OpenCV's order: "k1",
// "k2", "p1", "p2", "k3", "k4", "k5", "k6", "s1" .. "s4", "taux", "tauy";
// "?" outside 0..13.
const char* distortionCoefficientName(int index);

// True when the start intrinsics K (3x3, one channel, any depth; empty: none
// given) and kc (one row or one column of at most 14 coefficients in
// OpenCV's order; empty: none given) lie within the bounds above for an
// image of `imageSize`. Otherwise false, with `error` naming the first
// entry that does not (fx, fy, cx, cy, fx/fy, then the coefficients in
// order), its value and its range, e.g. "k2 = 1e+140, outside -1e+06 to
// 1e+06" or "fy = 6.1e-310 px, outside 0.64 to 6.4e+06 px for a 640x480
// image"; a value that is not finite fails too, and a matrix of another
// shape is named as such. `error` is cleared on success.
bool startIntrinsicsWithinBound(const cv::Mat& K, const cv::Mat& kc, cv::Size imageSize, std::string& error);

// How far apart neighbouring corners lie in a run's images, px: per view,
// the median over its corners of the distance from a corner to the nearest
// other corner of that view; then the median over the views (the mean of the
// two middle values for an even count). Any set of points will do: a
// chessboard gives about one square's side, a corner file of measured points
// their typical nearest distance. Points that are not finite are left out,
// and so are views with fewer than two finite points; 0 when no view has two.
double cornerSpacing(const std::vector<std::vector<cv::Point2f>>& views);

// The RMS over all the points of a set of views, px, from each view's own
// RMS error (px) and its number of points: sqrt(sum n_v e_v^2 / sum n_v).
// 0 when there are no points; the two vectors must have the same length
// (else cv::Exception).
double pooledRms(const std::vector<double>& viewRms, const std::vector<size_t>& viewPoints);

// The RMS of one device of a joint calibration over its views, px: the
// pooledRms of column `device` of `perViewErrors` (one row per view, one
// CV_64F column per device, each view's RMS in that device) with each view's
// number of points, the size of its entry in `views`. Raises cv::Exception
// when the matrix is not CV_64F, has another number of rows than `views`
// has entries, or no column `device`.
double deviceRms(const cv::Mat& perViewErrors, int device,
                 const std::vector<std::vector<cv::Point3f>>& views);

// The largest RMS reprojection error a calibrated device may have, as a
// fraction of its cornerSpacing(): beyond half the distance to the
// neighbouring corner the model does not even put the corners on their own
// squares, whatever its parameters are.
constexpr double kResultRmsPerCornerSpacing = 0.5;

// Why the calibrated intrinsics of one device are no result.
enum class CalibratedResultFault {
    None,
    // K or kc lies outside startIntrinsicsWithinBound for the device's image
    // size: no lens has it, and no run could start from it.
    OutsideStartBound,
    // The RMS reprojection error is above kResultRmsPerCornerSpacing times
    // the corner spacing (or not a number).
    RmsAboveHalfCornerSpacing
};

// The check every calibration run applies to each device it calibrated:
// K (3x3) and kc (one row or column) against the start bound for
// `imageSize`, then `rmsPx`, the device's RMS reprojection error, against
// kResultRmsPerCornerSpacing times `cornerSpacingPx` (cornerSpacing() of the
// device's corners). On a fault `error` names the entry, its value and range
// as startIntrinsicsWithinBound does ("fx = 0.044594 px, outside 0.64 to
// 6.4e+06 px for a 640x480 image"), or the RMS, the limit and the spacing
// ("RMS reprojection error = 1962.92 px, above 14.1 px, half the 28.2 px
// between neighbouring corners"); it is cleared otherwise.
CalibratedResultFault calibratedResultFault(const cv::Mat& K, const cv::Mat& kc, cv::Size imageSize,
                                            double rmsPx, double cornerSpacingPx, std::string& error);

// A calibrated device that calibratedResultFault refused, in a run of one or
// two devices.
struct ResultRefusal {
    int device = -1; // which device, as the run numbers them; -1: none refused
    CalibratedResultFault fault = CalibratedResultFault::None;
    std::string reason; // calibratedResultFault's text, without the device
    bool refused() const { return device >= 0; }
};

// What a run calibrated for one device, as calibratedResultFault takes it.
struct CalibratedDevice {
    cv::Mat K, kc;
    cv::Size imageSize;
    double rmsPx = 0;           // the device's own RMS reprojection error
    double cornerSpacingPx = 0; // cornerSpacing() of the device's own corners
};

// calibratedResultFault over the devices a run calibrated together: the
// first device, in the run's order, that it refuses. Nothing refused when
// every device passes. (In a joint solve a bad view of one device raises the
// other's error too, so the device named need not be the one whose corners
// are wrong.)
ResultRefusal refuseCalibratedDevices(const std::vector<CalibratedDevice>& devices);
