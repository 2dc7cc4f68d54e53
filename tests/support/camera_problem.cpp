/*
 * Builds reference values for one camera's calibration: OpenCV's own calibration as a start, and
 * the sum of squares, normal equations and Gauss-Newton optimum of the problem that
 * camera_refinement::makeProblem builds from the same views. Each function rebuilds that problem
 * itself, so they share no state.
 */
#include "camera_problem.h"

#include <opencv2/calib3d.hpp>

namespace synth {

OpenCvCalibration openCvCalibration(const CameraViews& v, const cv::Mat& K0, int flags,
                                    const cv::TermCriteria& c, cv::Mat* stdDevIntrinsics,
                                    cv::Mat* perViewErrors)
{
    OpenCvCalibration r;
    r.calib.K = K0.clone();
    // With neither output requested, the shorter overload runs; otherwise the extended one
    // computes the deviations and per-view errors, and the extrinsic deviations in stdEx are
    // discarded.
    if (!stdDevIntrinsics && !perViewErrors) {
        r.rms = cv::calibrateCamera(v.obj, v.img, v.size, r.calib.K, r.calib.kc, r.calib.rvecs, r.calib.tvecs,
                                    flags, c);
        return r;
    }
    cv::Mat stdIn, stdEx, perView;
    r.rms = cv::calibrateCamera(v.obj, v.img, v.size, r.calib.K, r.calib.kc, r.calib.rvecs, r.calib.tvecs,
                                stdIn, stdEx, perView, flags, c);
    if (stdDevIntrinsics)
        *stdDevIntrinsics = stdIn;
    if (perViewErrors)
        *perViewErrors = perView;
    return r;
}

double sumOfSquares(const CameraViews& v, const CameraCalibration& c, int flags)
{
    camera_refinement::CameraProblem P = camera_refinement::makeProblem(v.obj, v.img, c, flags);
    return P.evaluate(P.param, nullptr, nullptr, nullptr);
}

Linearised linearise(const CameraViews& v, const CameraCalibration& c, int flags)
{
    Linearised L{camera_refinement::makeProblem(v.obj, v.img, c, flags), {}, {}, 0};
    const int n = L.P.param.rows;
    L.JtJ = cv::Mat::zeros(n, n, CV_64F);
    L.JtErr = cv::Mat::zeros(n, 1, CV_64F);
    L.sumSq = L.P.evaluate(L.P.param, nullptr, &L.JtJ, &L.JtErr);
    // Copies the lower triangle into the upper one, so JtJ comes back as a full symmetric matrix.
    cv::completeSymm(L.JtJ);
    return L;
}

CameraOptimum cameraOptimum(const CameraViews& v, const CameraCalibration& start, int flags)
{
    camera_refinement::CameraProblem P = camera_refinement::makeProblem(v.obj, v.img, start, flags);
    CameraOptimum o;
    static_cast<testing_support::Descent&>(o) = testing_support::gaussNewtonDescent(
        [&P](cv::Mat& p, cv::Mat* JtJ, cv::Mat* JtErr) { return P.evaluate(p, nullptr, JtJ, JtErr); },
        P.param, P.mask);
    // Two residuals per point less the free parameters: 100 points and 8 unmasked entries give
    // sigma2 = sumSq / 192.
    o.sigma2 = o.sumSq / (2.0 * P.pointsTotal - cv::countNonZero(P.mask));
    return o;
}

} // namespace synth
