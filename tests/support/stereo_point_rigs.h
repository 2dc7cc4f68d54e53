#pragma once

// The rigs of the stereo calibration's tests, as corner coordinates only:
// two devices with known intrinsics and relative pose, board views that both
// see whole with Gaussian noise on every corner, and the measure of how far
// a full step of the joint refinement would still move the points. Shared by
// the stereo tests and the tool that compares how the refinement ends.
//
// Relative pose: x2 = R x1 + T (mm).

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "core/calib/lev_marq.h"
#include "core/calib/stereo_calib.h"
#include "reference_descent.h"
#include "synthetic.h"

namespace synth {

struct PointRig {
    const char* name;
    Camera cam1, cam2;
    cv::Matx33d R;
    cv::Vec3d T;
};

// Device 1: 1280x1024 with 5 coefficients; device 2: 1920x1080 with the
// rational model, about 150 mm to the right and turned 6 degrees inwards.
PointRig mixedPointRig();
// Two devices of different size with the same focal length, for
// CALIB_SAME_FOCAL_LENGTH.
PointRig sameFocalPointRig();
// Two devices of the same size, for the comparison with OpenCV's calibration.
PointRig equalPointRig();

// The board of the rigs' views: 9 x 7 corners of 30 mm squares.
inline const cv::Size kPointRigPattern(9, 7);
constexpr double kPointRigSquare = 30;

struct StereoPoints {
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image1, image2;
};

// Up to n views of the board seen whole by both devices (15 px inside device
// 2's image), with Gaussian noise of sigma pixels added to every corner;
// fewer when too few of 8 n random views of device 1 fit device 2.
StereoPoints stereoPoints(const PointRig& rig, int n, double sigma, std::uint64_t seed);

// How far the full step from `param` moves the reprojected points (RMS over
// the points of both devices), solved by SVD of the normal equations over
// the free parameters scaled to a unit diagonal: a step that no spread of
// the parameters' units (pixels of focal length against coefficients of the
// sixth power of the radius) can shorten.
double scaledFullStepShift(stereo_calib::StereoProblem& P, const cv::Mat& param, const cv::Mat& mask);

// The joint refinement of a problem initStereoProblem prepared, with the
// solver stereoCalibrateDual sets up (stereo_calib::refinementSolver) and
// driven as it drives it, with what the solver itself does not keep. With
// allowFreeStop false the solver is never stopped along a nearly free
// direction (LevMarq::allowStopAlongFreeDirection), whatever
// refinementSolver chose: it walks along the valley until it converges,
// stalls or reaches the step limit.
struct DrivenRefinement {
    LevMarq solver;            // as the refinement left it
    cv::Mat lastLinearisation; // the parameters of its last linearisation
    double sumSq = 0;          // the sum of squared residuals at solver.param
};
DrivenRefinement driveRefinement(stereo_calib::StereoProblem& P, const cv::TermCriteria& criteria,
                                 bool allowFreeStop = true);

// The least-squares optimum of P over its free parameters (mask), reached
// by the reference descent (testing_support::gaussNewtonDescent) from
// `start`: for a measure of how far above it a refinement ended, start it
// from the lowest end found.
testing_support::Descent referenceOptimum(stereo_calib::StereoProblem& P, const cv::Mat& start,
                                          const cv::Mat& mask);

// The variance of one scalar residual (a corner's x or y) that a sum of
// squares at the optimum gives: sumSq over the residuals (4 per board
// point: x and y in both devices) less the free parameters.
double residualVariance(const stereo_calib::StereoProblem& P, double optimumSumSq, const cv::Mat& mask);

// The optimum referenceOptimum reaches from `start` on a copy of P over P's
// free parameters, and the variance of one scalar residual there
// (residualVariance): dchi2 is how far above it a sum of squares lies, in
// units of that variance.
struct StereoOptimum : testing_support::Descent {
    double variance = 0;
    double dchi2(double sumSq) const { return (sumSq - this->sumSq) / variance; }
};
StereoOptimum stereoOptimum(const stereo_calib::StereoProblem& P, const cv::Mat& start);

// The spectrum of P's normal equations at `param` (testing_support::scaledSpectrum).
testing_support::ScaledSpectrum scaledSpectrum(stereo_calib::StereoProblem& P, const cv::Mat& param,
                                               const cv::Mat& mask);

// Start intrinsics off the rig's: each device's fx and fy (by one factor,
// so that their ratio holds), cx and cy each off by a fraction drawn from
// [lo, hi] with a random sign; no distortion.
struct StartIntrinsics {
    cv::Mat K1, D1, K2, D2;
};
StartIntrinsics offStart(const PointRig& rig, double lo, double hi, std::uint64_t seed);

} // namespace synth
