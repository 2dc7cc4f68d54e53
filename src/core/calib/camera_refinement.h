#pragma once

// The refinement that continues OpenCV's calibration of one camera (or of a
// projector seen as a camera): from the result of cv::calibrateCamera, over
// the same model and the same free parameters, with the solver of the stereo
// runs (LevMarq), until a further full Gauss-Newton step would move the
// reprojected points by less than epsilon pixels, and a report of how it
// ended.
//
// cv::calibrateCamera reads the epsilon of its criteria as a bound on the
// relative change of the parameters from one step to the next. Where focal
// lengths of hundreds of pixels and translations of hundreds of millimetres
// change by less than that share per step, the error can still lie far
// above its optimum, with nothing to tell so: on OpenCV's left photographs
// an epsilon of 0.05 stops at an RMS of 1.23 px and fx 3.5 % off, where the
// optimum lies at 0.225 px. The refinement goes on from there and measures
// the end in the unit the user reads (pixels of the image), as the stereo
// refinement does.
//
// Also here: what the joint stereo refinement shares with it, the flags'
// free intrinsics and the accumulation of the normal equations.
//
// Conventions as cv::calibrateCamera's: a view's pose maps board to camera,
// x_cam = R(rvec) x_board + tvec; board points in mm, image points in px.

#include "core/calib/lev_marq.h"
#include "core/calib/stereo_calib.h"

#include <opencv2/core.hpp>

#include <vector>

// How the refinement ended: the joint refinement's report, whose fields mean
// the same here (the same solver), over the steps the refinement took after
// OpenCV's own. `iterations` counts those steps only (0 where OpenCV's
// result was converged already and no step from it lowered the error), and
// `maxIterations` is the criteria's count, which bounds them. The shift is
// measured at the result also when converged.
using CameraRefinementReport = StereoRefinementReport;

// A calibration of one camera: its intrinsics and the board pose of every
// view.
struct CameraCalibration {
    cv::Mat K;  // 3x3 CV_64F
    cv::Mat kc; // distortion coefficients, one row or column of 4, 5, 8, 12 or 14, CV_64F
    std::vector<cv::Mat> rvecs, tvecs; // per view, 3x1 CV_64F, board to camera (tvec in mm)
};

// The refined calibration and everything reported of it, all at the
// refinement's result.
struct CameraRefinement : CameraCalibration {
    // RMS reprojection error over all points, px: the root of the mean of
    // the squared point distances, as cv::calibrateCamera returns it.
    double rms = 0;
    std::vector<double> viewErrors; // per view, RMS over its points, px
    // Standard deviations of the 18 intrinsic values in OpenCV's layout
    // (fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6, s1..s4, taux, tauy;
    // 18x1 CV_64F): the deviation of a free value sqrt(sigma^2 [(J^T
    // J)^-1]_ii) over the free parameters (poses included), the inverse by
    // SVD, with sigma^2 = sum of squares / (residuals - free parameters) the
    // variance of one coordinate, residuals being x and y of every point; 0
    // for a fixed value (fx under CALIB_FIX_ASPECT_RATIO, which follows fy).
    // (OpenCV 4.6 divides by the points less the free parameters, which
    // makes its deviations about sqrt(2) times the spread of its results.)
    cv::Mat stdDevIntrinsics;
    CameraRefinementReport report;
};

// Continues cv::calibrateCamera's result `start` on the same views with the
// same `flags` and `criteria` (those cv::calibrateCamera was called with):
//
//  - Free: what the flags leave free in OpenCV's calibration. fx, fy (both
//    fixed under CALIB_FIX_FOCAL_LENGTH; under CALIB_FIX_ASPECT_RATIO fx
//    follows fy at the start's ratio fx / fy), cx, cy (fixed under
//    CALIB_FIX_PRINCIPAL_POINT), k1, k2, k3 (CALIB_FIX_K1..K3), p1, p2
//    (fixed under CALIB_ZERO_TANGENT_DIST, which OpenCV has set to 0, and
//    CALIB_FIX_TANGENT_DIST), with CALIB_RATIONAL_MODEL k4, k5, k6
//    (CALIB_FIX_K4..K6), and every view's pose. The projection uses every
//    coefficient of `start.kc`; those the model does not select stay as
//    they are.
//  - Steps: at most criteria.maxCount accepted steps (COUNT, else 30);
//    beyond LevMarq::kMaxIterations in consecutive runs of the solver.
//  - End: converged once a further full step would move the reprojected
//    points by less than criteria.epsilon pixels (EPS, else DBL_EPSILON), as
//    the RMS over the points of the length of each point's part of J d;
//    that step is then taken too unless it raises the error, and where it
//    lands where a further step would move the points by epsilon or more
//    (a model far from linear), the refinement goes on from there.
//    Otherwise at the step limit, where no damped step lowers the error,
//    where the error no longer changes at double precision, or (with the
//    rational model only) along a direction the views leave nearly free;
//    the report says which (LevMarq::Stop) and by how much a further step
//    would still move the points. Every accepted step lowers the sum of
//    squares, so the result lies at least as close to the least-squares
//    optimum as `start`.
//
// objectPoints and imagePoints: one vector per view, of equal lengths (at
// least 4), as cv::calibrateCamera took them. `start`: cv::calibrateCamera's
// result for them, one pose per view. The result keeps kc's length, shape
// and its entries the model does not select. Raises cv::Exception for
// malformed input (StsBadArg) and where the normal equations are not finite
// (StsNoConv).
CameraRefinement refineCameraCalibration(const std::vector<std::vector<cv::Point3f>>& objectPoints,
                                         const std::vector<std::vector<cv::Point2f>>& imagePoints,
                                         const CameraCalibration& start, int flags,
                                         const cv::TermCriteria& criteria);

namespace camera_refinement {

// The number of a camera's intrinsic values in the parameter vectors: fx,
// fy, cx, cy and the 14 distortion coefficients (k1 k2 p1 p2 k3 k4 k5 k6 s1
// s2 s3 s4 taux tauy).
constexpr int kIntrinsicCount = 18;

// The problem of refineCameraCalibration, exposed so that its derivatives
// and its ends can be checked. Parameter vector (n views): 0..17 the
// intrinsic values above (OpenCV's layout), then 18 + 6i .. 18 + 6i + 5 the
// pose of view i (rotation vector, translation).
struct CameraProblem {
    cv::Mat objectPoints;     // 1 x pointsTotal, CV_64FC3
    cv::Mat imagePoints;      // 1 x pointsTotal, CV_64FC2
    std::vector<int> npoints; // points per view
    int pointsTotal = 0, maxPoints = 0;
    int distCount = 5;      // coefficients the projection uses: those of the start's kc
    double aspectRatio = 0; // fx / fy held under CALIB_FIX_ASPECT_RATIO, else 0
    int flags = 0;          // the completed flags (completeModelFlags)
    cv::Mat param;          // the start, CV_64F column
    cv::Mat mask;           // CV_8U column, 1 = free
    int views() const { return static_cast<int>(npoints.size()); }

    // Sum of squared residuals at `param`, after writing the aspect ratio's
    // tie into `param` and, if given, `prevParam`. When JtJ and JtErr are
    // given, adds J^T J into the upper triangle of JtJ and J^T e into JtErr,
    // e being "projected minus detected". viewErrors (one RMS per view, px)
    // is filled when given.
    double evaluate(cv::Mat& param, cv::Mat* prevParam, cv::Mat* JtJ, cv::Mat* JtErr,
                    std::vector<double>* viewErrors = nullptr);

private:
    cv::Mat projected_, jacobian_, residual_, G_, g_;
    std::vector<int> index_;
};

// The problem as refineCameraCalibration prepares it from `start`.
CameraProblem makeProblem(const std::vector<std::vector<cv::Point3f>>& objectPoints,
                          const std::vector<std::vector<cv::Point2f>>& imagePoints,
                          const CameraCalibration& start, int flags);

// The solver of P as refineCameraCalibration sets it up, with P's start and
// mask: one point per board point of two residuals (x and y), so that
// epsilon and the shift are displacements of the reprojected points in
// pixels; the criteria as given; LU under CALIB_USE_LU; a stop along a
// nearly free direction only with an extended model (the rational model):
// with five coefficients the views leave the camera none (the joint
// refinement decides the same, stereo_calib::refinementSolver).
LevMarq refinementSolver(const CameraProblem& P, const cv::TermCriteria& criteria);

// ---- Shared with the joint stereo refinement ----------------------------

// The five-coefficient model (k1, k2, p1, p2, k3): the flags select none of
// CALIB_RATIONAL_MODEL, CALIB_THIN_PRISM_MODEL, CALIB_TILTED_MODEL.
bool usesFiveCoefficients(int flags);

// The flags with the coefficients of every model they do not select marked
// fixed, as OpenCV completes them.
int completeModelFlags(int flags);

// Clears the entries of a device's kIntrinsicCount intrinsic values (fx, fy,
// cx, cy, then the 14 coefficients) that its completed flags hold fixed:
// all under CALIB_FIX_INTRINSIC; fx and fy under CALIB_FIX_FOCAL_LENGTH; cx
// and cy under CALIB_FIX_PRINCIPAL_POINT; p1 and p2 under
// CALIB_ZERO_TANGENT_DIST and CALIB_FIX_TANGENT_DIST; k1..k6, s1..s4 and
// taux, tauy under their CALIB_FIX_ flags. (A tie, such as the aspect
// ratio's, is the caller's.)
void clearFixedIntrinsics(int completedFlags, uchar* mask);

// Projected minus detected coordinates (n values) into res; returns their
// sum of squares.
double writeResiduals(const cv::Mat& projected, const double* detected, int n, double* res);

// Adds A^T A (upper triangle) and A^T r of one block of the Jacobian into
// the normal equations JtJ and JtErr, column a of A being parameter
// index[a], for its first m columns. The products are summed row by row into
// G and g first (the blocks are too narrow for a general matrix product to
// pay off).
void accumulateBlock(const cv::Mat& A, const double* res, const std::vector<int>& index, int m, cv::Mat& G,
                     cv::Mat& g, cv::Mat& JtJ, cv::Mat& JtErr);

} // namespace camera_refinement
