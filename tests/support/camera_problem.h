#pragma once

// One camera's calibration on views of a board, as the measures of where its
// refinement (refineCameraCalibration) ends need it: OpenCV's calibration as
// a start, the problem's sum of squares and normal equations at a
// calibration, and the least-squares optimum reached by the reference
// descent. Shared by the refinement's tests and the tool that compares how
// the intrinsic runs end.

#include <opencv2/core.hpp>

#include "core/calib/camera_refinement.h"
#include "reference_descent.h"
#include "synthetic.h"

namespace synth {

// cv::calibrateCamera's result on the views from K0 (may be empty) under
// these flags and criteria, and its RMS. stdDevIntrinsics and
// perViewErrors, when given, receive OpenCV's deviations of the intrinsics
// and its error per view.
struct OpenCvCalibration {
    CameraCalibration calib;
    double rms = 0;
};
OpenCvCalibration openCvCalibration(const CameraViews& v, const cv::Mat& K0, int flags,
                                    const cv::TermCriteria& c, cv::Mat* stdDevIntrinsics = nullptr,
                                    cv::Mat* perViewErrors = nullptr);

// The sum of squared residuals of the problem at c (camera_refinement::makeProblem).
double sumOfSquares(const CameraViews& v, const CameraCalibration& c, int flags);

// The problem at c linearised: its normal equations (complete) and sum of squares.
struct Linearised {
    camera_refinement::CameraProblem P;
    cv::Mat JtJ, JtErr;
    double sumSq = 0;
};
Linearised linearise(const CameraViews& v, const CameraCalibration& c, int flags);

// The least-squares optimum from `start` (the reference descent over the
// problem's free parameters), and sigma2, the variance of one coordinate
// there: the sum of squares over the residuals (two per point) less the
// free parameters; dchi2 is how far above it a sum of squares lies, in
// units of sigma2.
struct CameraOptimum : testing_support::Descent {
    double sigma2 = 0;
    double dchi2(double sumSq) const { return (sumSq - this->sumSq) / sigma2; }
};
CameraOptimum cameraOptimum(const CameraViews& v, const CameraCalibration& start, int flags);

} // namespace synth
