/*
 * Supplies the stereo tests' rigs and the measures taken on them. The fixed rigs come from
 * makeCamera with some principal points set by hand. Noisy corner pairs are made by carrying
 * random device-1 board views through the rig's relative pose and keeping those that device 2 sees
 * whole. The remaining functions evaluate a StereoProblem and pass its normal equations to the
 * testing_support measures, or run its LevMarq solver to the end while recording what the solver
 * does not keep.
 */
#include "stereo_point_rigs.h"

#include <opencv2/calib3d.hpp>

#include <cmath>

#include "test_helpers.h"

namespace synth {

PointRig mixedPointRig()
{
    PointRig rig;
    rig.name = "mixed";
    rig.cam1 = makeCamera({1280, 1024}, 1500, {-0.21, 0.12, 0.0008, -0.0005, -0.03});
    rig.cam2 = makeCamera({1920, 1080}, 1650, {0.12, -0.08, -0.0006, 0.0004, 0.01, 0.35, -0.12, 0.05});
    // makeCamera puts the principal point at a fixed offset from the image centre; device 2's is
    // overridden here with explicit values.
    rig.cam2.K(0, 2) = 950.0;
    rig.cam2.K(1, 2) = 548.0;
    cv::Rodrigues(cv::Vec3d(0.02, -6 * CV_PI / 180, 0.01), rig.R);
    rig.T = cv::Vec3d(-150, 4, 6);
    return rig;
}

PointRig sameFocalPointRig()
{
    PointRig rig = mixedPointRig();
    rig.name = "sameFocal";
    rig.cam1.kc = (cv::Mat_<double>(1, 5) << -0.21, 0.12, 0.0008, -0.0005, -0.03);
    // Device 2 gets the same focal length of 1500 as device 1, which the copied rig keeps; the
    // rotation and translation stay those of the mixed rig.
    rig.cam2 = makeCamera({1920, 1080}, 1500, {-0.15, 0.06, -0.0003, 0.0006, 0.0});
    rig.cam2.K(0, 2) = 950.0;
    rig.cam2.K(1, 2) = 548.0;
    return rig;
}

PointRig equalPointRig()
{
    PointRig rig;
    rig.name = "equal";
    rig.cam1 = makeCamera({1280, 1024}, 1450, {-0.2, 0.1, 0.0005, -0.0004, -0.02});
    rig.cam2 = makeCamera({1280, 1024}, 1520, {-0.15, 0.06, -0.0003, 0.0006, 0.0});
    // Only cx is set; cy keeps makeCamera's value, (1024 - 1) / 2 - 2.25 = 509.25.
    rig.cam2.K(0, 2) = 652.0;
    cv::Rodrigues(cv::Vec3d(-0.01, -5 * CV_PI / 180, 0.015), rig.R);
    rig.T = cv::Vec3d(-120, 2, -5);
    return rig;
}

namespace {

// True when every point lies at least margin pixels inside the pixel-centre range [0, size - 1] on
// both axes; an empty list counts as inside.
bool inside(const std::vector<cv::Point2f>& pts, cv::Size size, float margin)
{
    for (const auto& p : pts)
        if (p.x < margin || p.y < margin || p.x > size.width - 1 - margin || p.y > size.height - 1 - margin)
            return false;
    return true;
}

} // namespace

StereoPoints stereoPoints(const PointRig& rig, int n, double sigma, std::uint64_t seed)
{
    StereoPoints data;
    const auto board = boardPoints(kPointRigPattern, kPointRigSquare);
    // Eight times as many views as asked are drawn, because boardViews already keeps each one
    // whole inside device 1 and only device 2's check below can reject it.
    const auto views = boardViews(rig.cam1, kPointRigPattern, kPointRigSquare, 8 * n, seed);
    // The noise generator is seeded apart from the one boardViews uses for placing views.
    cv::RNG rng(seed + 17);
    for (const auto& v1 : views) {
        if ((int)data.object.size() == n)
            break;
        cv::Matx33d R1;
        cv::Rodrigues(v1.rvec, R1);
        View v2;
        // Device 2 sees the board at x2 = R x1 + T applied to device 1's board pose: rotation R·R1
        // and translation R·t1 + T.
        cv::Rodrigues(rig.R * R1, v2.rvec);
        v2.tvec = rig.R * v1.tvec + rig.T;
        auto p1 = projectBoard(rig.cam1, kPointRigPattern, kPointRigSquare, v1);
        auto p2 = projectBoard(rig.cam2, kPointRigPattern, kPointRigSquare, v2);
        // Views that device 2 does not see whole, at least 15 px inside its image, are dropped
        // before any noise is drawn, so they consume no noise.
        if (!inside(p2, rig.cam2.size, 15))
            continue;
        // Both devices' corners draw from the one generator, device 1's first and y before x per
        // corner, so each view's noise depends on the views accepted before it.
        addCornerNoise(p1, sigma, rng, NoiseOrder::YFirst);
        addCornerNoise(p2, sigma, rng, NoiseOrder::YFirst);
        data.object.push_back(board);
        data.image1.push_back(p1);
        data.image2.push_back(p2);
    }
    return data;
}

double scaledFullStepShift(stereo_calib::StereoProblem& P, const cv::Mat& param, const cv::Mat& mask)
{
    const int n = param.rows;
    cv::Mat p = param.clone();
    cv::Mat JtJ = cv::Mat::zeros(n, n, CV_64F), JtErr = cv::Mat::zeros(n, 1, CV_64F);
    P.evaluate(p, nullptr, &JtJ, &JtErr);
    // With false, completeSymm copies the upper triangle into the lower, so the measure gets a
    // full symmetric matrix.
    cv::completeSymm(JtJ, false);
    // 2·pointsTotal is the count of reprojected points, one per board point in each device, over
    // which the RMS is taken.
    return testing_support::scaledFullStepShift(JtJ, JtErr, mask, 2 * P.pointsTotal);
}

DrivenRefinement driveRefinement(stereo_calib::StereoProblem& P, const cv::TermCriteria& criteria,
                                 bool allowFreeStop)
{
    DrivenRefinement r{stereo_calib::refinementSolver(P, criteria), cv::Mat(), 0};
    LevMarq& solver = r.solver;
    if (!allowFreeStop)
        solver.allowStopAlongFreeDirection(false);
    double linearisedSumSq = 0;
    cv::Mat *JtJ, *JtErr;
    double* errNorm;
    // updateAlt hands back pointers into the solver; evaluations for which JtJ comes back null are
    // not recorded as linearisations.
    while (solver.updateAlt(JtJ, JtErr, errNorm)) {
        r.sumSq = P.evaluate(solver.param, &solver.prevParam, JtJ, JtErr);
        *errNorm = r.sumSq;
        if (JtJ) {
            linearisedSumSq = r.sumSq;
            solver.param.copyTo(r.lastLinearisation);
        }
    }
    // A refused last step leaves the parameters of the last linearisation.
    if (solver.lastEvaluationRefused())
        r.sumSq = linearisedSumSq;
    return r;
}

testing_support::Descent referenceOptimum(stereo_calib::StereoProblem& P, const cv::Mat& start,
                                          const cv::Mat& mask)
{
    // Adapts P.evaluate to the descent's three-argument callback, passing no previous parameters.
    return testing_support::gaussNewtonDescent(
        [&P](cv::Mat& param, cv::Mat* JtJ, cv::Mat* JtErr) { return P.evaluate(param, nullptr, JtJ, JtErr); },
        start, mask);
}

double residualVariance(const stereo_calib::StereoProblem& P, double optimumSumSq, const cv::Mat& mask)
{
    // The degrees of freedom are 4 scalar residuals per board point less the free parameters; e.g.
    // 630 board points with 30 free parameters give 2520 - 30 = 2490.
    return optimumSumSq / (4.0 * P.pointsTotal - cv::countNonZero(mask));
}

StereoOptimum stereoOptimum(const stereo_calib::StereoProblem& P, const cv::Mat& start)
{
    // referenceOptimum takes a non-const problem, so the descent runs on Q, a copy of the const P.
    stereo_calib::StereoProblem Q = P;
    StereoOptimum o;
    // Assigns only the Descent base part of o, so variance can then be computed from its sumSq.
    static_cast<testing_support::Descent&>(o) = referenceOptimum(Q, start, P.mask);
    o.variance = residualVariance(P, o.sumSq, P.mask);
    return o;
}

testing_support::ScaledSpectrum scaledSpectrum(stereo_calib::StereoProblem& P, const cv::Mat& param,
                                               const cv::Mat& mask)
{
    const int n = param.rows;
    cv::Mat p = param.clone();
    cv::Mat JtJ = cv::Mat::zeros(n, n, CV_64F), JtErr = cv::Mat::zeros(n, 1, CV_64F);
    P.evaluate(p, nullptr, &JtJ, &JtErr);
    cv::completeSymm(JtJ, false);
    return testing_support::scaledSpectrum(JtJ, JtErr, mask);
}

StartIntrinsics offStart(const PointRig& rig, double lo, double hi, std::uint64_t seed)
{
    cv::RNG rng(seed);
    // A magnitude drawn from [lo, hi), with a sign set by an integer draw from {0, 1}.
    auto off = [&] { return (rng.uniform(0, 2) ? 1 : -1) * rng.uniform(lo, hi); };
    auto offK = [&](const cv::Matx33d& truth) {
        cv::Mat K = cv::Mat(truth).clone();
        // One factor scales both fx and fy so that their ratio holds; e.g. off() = -0.1 turns 1500
        // into 1350 for both.
        const double f = 1 + off();
        K.at<double>(0, 0) *= f;
        K.at<double>(1, 1) *= f;
        // cx and cy each get their own factor; e.g. cx 950 with off() = 0.05 becomes 997.5.
        K.at<double>(0, 2) *= 1 + off();
        K.at<double>(1, 2) *= 1 + off();
        return K;
    };
    StartIntrinsics s;
    s.K1 = offK(rig.cam1.K);
    s.K2 = offK(rig.cam2.K);
    // Distortion starts at five zero coefficients per device, whatever model the rig's camera
    // uses.
    s.D1 = cv::Mat::zeros(1, 5, CV_64F);
    s.D2 = cv::Mat::zeros(1, 5, CV_64F);
    return s;
}

} // namespace synth
