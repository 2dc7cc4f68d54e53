// The refinement that continues OpenCV's calibration of one camera: views
// of a known camera, OpenCV's result under poor criteria as the start, and
// the end checked against the truth, an independent optimum (a Gauss-Newton
// descent solved by SVD) and an independent measure of the shift; the free
// parameters against OpenCV's flags; the deviations against OpenCV's.

#include "core/calib/camera_refinement.h"

#include "camera_problem.h"
#include "synthetic.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace {

using camera_refinement::CameraProblem;
using camera_refinement::kIntrinsicCount;

const cv::Size kPattern(9, 6);
constexpr double kSquare = 25;
constexpr int kForm = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;

cv::TermCriteria criteria(int count, double eps)
{
    return {cv::TermCriteria::COUNT + cv::TermCriteria::EPS, count, eps};
}

// Views of a camera (800 x 600, fx 900, radial distortion) with Gaussian
// corner noise.
struct Views : synth::CameraViews {
    synth::Camera cam = synth::makeCamera(cv::Size(800, 600), 900, {-0.18, 0.07, 0, 0, 0});

    Views(int n, double noise, std::uint64_t seed = 11)
    {
        synth::CameraViews::operator=(synth::noisyBoardViews(cam, kPattern, kSquare, n, seed, noise, seed));
    }

    // cv::calibrateCamera's result from K0 (may be empty) under these flags and criteria.
    CameraCalibration openCv(const cv::Mat& K0, int flags, const cv::TermCriteria& c) const
    {
        return synth::openCvCalibration(*this, K0, flags, c).calib;
    }
};

// How far a full step from `c` would move the points (SVD, scaled), px.
double independentShift(const Views& v, const CameraCalibration& c, int flags)
{
    const synth::Linearised L = synth::linearise(v, c, flags);
    return testing_support::scaledFullStepShift(L.JtJ, L.JtErr, L.P.mask, L.P.pointsTotal);
}

// The free intrinsic values of a problem, by index (fx fy cx cy k1 k2 p1 p2 k3 k4 k5 k6 ...).
std::string freeIntrinsics(const CameraProblem& P)
{
    static const char* names[] = {"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3",
                                  "k4", "k5", "k6", "s1", "s2", "s3", "s4", "tx", "ty"};
    std::string s;
    for (int i = 0; i < kIntrinsicCount; ++i)
        if (P.mask.at<uchar>(i))
            s += std::string(s.empty() ? "" : " ") + names[i];
    return s;
}

} // namespace

// The gradient the problem accumulates is that of half its sum of squares,
// parameter by parameter (central differences), with the aspect ratio's tie
// folded into fy and the rational model's coefficients.
TEST(CameraRefinement, NormalEquationsMatchFiniteDifferences)
{
    const Views v(4, 0.5);
    for (const int flags : {kForm, int(cv::CALIB_RATIONAL_MODEL)}) {
        SCOPED_TRACE(flags);
        const cv::Mat K0 = (flags & cv::CALIB_FIX_ASPECT_RATIO) ? cv::Mat::eye(3, 3, CV_64F) : cv::Mat();
        const synth::Linearised L = synth::linearise(v, v.openCv(K0, flags, criteria(5, 0)), flags);
        CameraProblem P = L.P;
        for (int i = 0; i < P.param.rows; ++i) {
            if (!P.mask.at<uchar>(i))
                continue;
            const double h = 1e-6 * std::max(1.0, std::fabs(P.param.at<double>(i)));
            cv::Mat plus = P.param.clone(), minus = P.param.clone();
            plus.at<double>(i) += h;
            minus.at<double>(i) -= h;
            const double derivative =
                (P.evaluate(plus, nullptr, nullptr, nullptr) - P.evaluate(minus, nullptr, nullptr, nullptr)) /
                (4 * h);
            EXPECT_NEAR(L.JtErr.at<double>(i), derivative, 1e-4 * (1 + std::fabs(derivative))) << i;
        }
    }
}

// The free intrinsics follow OpenCV's flags; the fixed ones keep their
// values through the refinement, fx keeps its ratio to fy under the fixed
// aspect ratio, and OpenCV's own optimum under the same flags is where the
// refinement ends.
TEST(CameraRefinement, FreeParametersFollowOpenCvsFlags)
{
    const Views v(6, 0.3);
    cv::Mat guess = cv::Mat(v.cam.K).clone();
    guess.at<double>(0, 0) *= 1.01;
    guess.at<double>(1, 1) *= 1.012;
    const struct {
        const char* what;
        int flags;
        cv::Mat K0;
        const char* free;
        // Whether the views determine every free value, so that OpenCV's
        // optimum is the refinement's end (the rational model's k1 to k6
        // trade off along a nearly free direction instead).
        bool determined;
    } cases[] = {
        {"the dialogs' defaults", kForm, cv::Mat::eye(3, 3, CV_64F), "fy cx cy k1 k2", true},
        {"none", 0, cv::Mat(), "fx fy cx cy k1 k2 p1 p2 k3", true},
        {"rational", cv::CALIB_RATIONAL_MODEL | cv::CALIB_FIX_K5, cv::Mat(),
         "fx fy cx cy k1 k2 p1 p2 k3 k4 k6", false},
        {"fixed focal length", cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_FOCAL_LENGTH | cv::CALIB_FIX_K1,
         guess, "cx cy k2 p1 p2 k3", true},
        {"fixed principal point and aspect ratio",
         cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_PRINCIPAL_POINT | cv::CALIB_FIX_ASPECT_RATIO |
             cv::CALIB_FIX_K2 | cv::CALIB_FIX_TANGENT_DIST,
         guess, "fy k1 k3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CameraCalibration start = v.openCv(c.K0, c.flags, criteria(2, 0));
        const CameraProblem P = camera_refinement::makeProblem(v.obj, v.img, start, c.flags);
        EXPECT_EQ(freeIntrinsics(P), c.free);
        for (int i = kIntrinsicCount; i < P.mask.rows; ++i)
            EXPECT_TRUE(P.mask.at<uchar>(i)) << "pose value " << i;

        const CameraRefinement r = refineCameraCalibration(v.obj, v.img, start, c.flags, criteria(100, 1e-6));
        EXPECT_EQ(r.kc.size(), start.kc.size());
        const double* s = P.param.ptr<double>();
        cv::Mat kc = r.kc.reshape(1, 1);
        const double after[] = {r.K.at<double>(0, 0), r.K.at<double>(1, 1), r.K.at<double>(0, 2),
                                r.K.at<double>(1, 2)};
        for (int i = 0; i < kIntrinsicCount; ++i) {
            if (P.mask.at<uchar>(i) || (i == 0 && (c.flags & cv::CALIB_FIX_ASPECT_RATIO)))
                continue;
            const double value = i < 4 ? after[i] : (i - 4 < kc.cols ? kc.at<double>(i - 4) : 0.0);
            EXPECT_EQ(value, s[i]) << "fixed value " << i;
        }
        if (c.flags & cv::CALIB_FIX_ASPECT_RATIO) {
            EXPECT_NEAR(after[0] / after[1], s[0] / s[1], 1e-12);
        }
        if (!c.determined)
            continue;
        // OpenCV's own optimum under the same flags.
        EXPECT_TRUE(r.report.converged()) << int(r.report.end);
        const CameraCalibration tight = v.openCv(c.K0, c.flags, criteria(1000, 1e-12));
        EXPECT_MAT_NEAR(r.K, tight.K, 1e-4);
        EXPECT_MAT_NEAR(r.kc, tight.kc, 1e-4);
    }
}

// Hard cases: few views, heavy noise, the rational model, a fixed aspect
// ratio and a fixed principal point, from OpenCV's results under poor
// criteria. Whatever the report says holds at the result, measured
// independently: converged, a full step (SVD) would move the points by less
// than epsilon; at any other end the reported shift is that step's and is
// not below epsilon (to 0.5 % with the rational model, whose nearly free
// directions lie near the cut of the SVD's threshold, which differs from
// the solver's). With the forms' epsilon of 0.001 px a converged
// five-coefficient run lies within 0.01 noise variances of the least-squares
// optimum (a parameter within 0.1 of its standard error), where OpenCV's
// own result under an epsilon of 0.05 lies hundreds above it.
TEST(CameraRefinement, EveryEndIsTrueAtTheResultAndConvergedRunsReachTheOptimum)
{
    cv::Mat guess = cv::Mat(synth::makeCamera(cv::Size(800, 600), 900).K).clone();
    guess.at<double>(0, 0) *= 1.02;
    guess.at<double>(1, 1) *= 1.02;
    cv::Mat aspect = cv::Mat::eye(3, 3, CV_64F);
    aspect.at<double>(0, 0) = 1.002;
    const struct {
        const char* what;
        int flags;
        cv::Mat K0;
    } sets[] = {
        {"defaults", kForm, cv::Mat::eye(3, 3, CV_64F)},
        {"rational", cv::CALIB_RATIONAL_MODEL | cv::CALIB_ZERO_TANGENT_DIST, cv::Mat()},
        {"fixed principal point",
         cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_PRINCIPAL_POINT | cv::CALIB_FIX_K3 |
             cv::CALIB_ZERO_TANGENT_DIST,
         guess},
        {"fixed aspect ratio 1.002", cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST, aspect},
    };
    const struct {
        int count;
        double eps;
    } runs[] = {{100, 1e-3}, {1, 1e-3}, {100, 0.05}, {100, 0.5}, {100, 22.7}};
    int converged = 0, warned = 0;
    for (const int n : {3, 4, 8})
        for (const double noise : {0.1, 1.0, 4.0}) {
            const Views v(n, noise, 20 + n);
            for (const auto& set : sets)
                for (const auto& run : runs) {
                    SCOPED_TRACE(cv::format("%d views, noise %.1f px, %s, criteria (%d, %g)", n, noise,
                                            set.what, run.count, run.eps));
                    const CameraCalibration start = v.openCv(set.K0, set.flags, criteria(run.count, run.eps));
                    const CameraRefinement r =
                        refineCameraCalibration(v.obj, v.img, start, set.flags, criteria(run.count, run.eps));
                    EXPECT_LE(synth::sumOfSquares(v, r, set.flags), synth::sumOfSquares(v, start, set.flags));
                    EXPECT_LE(r.report.iterations, run.count);
                    EXPECT_EQ(r.report.maxIterations, run.count);
                    EXPECT_EQ(r.report.epsilon, run.eps);
                    const double shift = independentShift(v, r, set.flags);
                    if (r.report.converged()) {
                        ++converged;
                        EXPECT_LT(shift, run.eps);
                    } else {
                        ++warned;
                        EXPECT_NEAR(r.report.remainingShift, shift,
                                    (camera_refinement::usesFiveCoefficients(set.flags) ? 1e-6 : 5e-3) *
                                        shift);
                        EXPECT_GE(r.report.remainingShift, run.eps);
                    }
                    if (run.eps == 1e-3 && run.count == 100 &&
                        camera_refinement::usesFiveCoefficients(set.flags)) {
                        ASSERT_TRUE(r.report.converged()) << int(r.report.end);
                        const synth::CameraOptimum best = synth::cameraOptimum(v, r, set.flags);
                        EXPECT_TRUE(best.ended);
                        EXPECT_LT((synth::sumOfSquares(v, r, set.flags) - best.sumSq) / best.sigma2, 0.01);
                    }
                }
        }
    EXPECT_GT(converged, 0);
    EXPECT_GT(warned, 0);
}

// OpenCV's photographs' failure mode, on views of a known camera: under an
// epsilon of 0.05 OpenCV stops far from the optimum; the refinement from
// there converges to it (the truth within its deviation), and with Max
// iterations 1 it warns with the shift that is left.
TEST(CameraRefinement, LooseCriteriaEndAtTheOptimumOrSaySo)
{
    const Views v(10, 0.3, 5);
    const cv::Mat K0 = cv::Mat::eye(3, 3, CV_64F);
    const CameraCalibration tight = v.openCv(K0, kForm, criteria(1000, 1e-12));
    const CameraCalibration loose = v.openCv(K0, kForm, criteria(100, 0.05));
    const double fxTight = tight.K.at<double>(0, 0);
    ASSERT_GT(std::fabs(loose.K.at<double>(0, 0) - fxTight), 1e-3 * fxTight)
        << "OpenCV alone stops short under 0.05";
    const CameraRefinement r = refineCameraCalibration(v.obj, v.img, loose, kForm, criteria(100, 0.05));
    EXPECT_TRUE(r.report.converged());
    EXPECT_NEAR(r.K.at<double>(0, 0), fxTight, 5e-4 * fxTight);
    // The truth within three of the deviations the result reports (fx
    // follows fy, whose deviation it has).
    EXPECT_NEAR(r.K.at<double>(0, 0), 900, 3 * r.stdDevIntrinsics.at<double>(1)) << "the truth";

    const CameraCalibration one = v.openCv(K0, kForm, criteria(1, 1e-3));
    const CameraRefinement stopped = refineCameraCalibration(v.obj, v.img, one, kForm, criteria(1, 1e-3));
    EXPECT_EQ(stopped.report.end, LevMarq::Stop::IterationLimit);
    EXPECT_EQ(stopped.report.iterations, 1);
    EXPECT_EQ(stopped.report.maxIterations, 1);
    EXPECT_FALSE(stopped.report.settled);
    EXPECT_GT(stopped.report.remainingShift, 1e-3);

    // A count beyond the solver's own limit bounds the steps as given.
    const CameraRefinement many = refineCameraCalibration(v.obj, v.img, one, kForm, criteria(5000, 1e-3));
    EXPECT_TRUE(many.report.converged());
    EXPECT_EQ(many.report.maxIterations, 5000);
}

// Everything reported is of the result: the RMS and each view's error from
// its pose, and the deviations in OpenCV's layout. At OpenCV's own optimum
// they are OpenCV's deviations rescaled from its sigma^2 over (points - free
// parameters) to the variance of one coordinate, over (2 points - free
// parameters); a fixed value has none, fx under a fixed aspect ratio neither.
TEST(CameraRefinement, ReportedFiguresAreOfTheResult)
{
    const Views v(6, 0.5, 9);
    for (const int flags : {kForm, 0, int(cv::CALIB_RATIONAL_MODEL)}) {
        SCOPED_TRACE(flags);
        const cv::Mat K0 = (flags & cv::CALIB_FIX_ASPECT_RATIO) ? cv::Mat::eye(3, 3, CV_64F) : cv::Mat();
        cv::Mat stdIn, perView;
        const synth::OpenCvCalibration opencv =
            synth::openCvCalibration(v, K0, flags, criteria(1000, 1e-12), &stdIn, &perView);
        const CameraRefinement r =
            refineCameraCalibration(v.obj, v.img, opencv.calib, flags, criteria(1000, 1e-12));
        EXPECT_NEAR(r.rms, opencv.rms, 1e-6);
        ASSERT_EQ(r.viewErrors.size(), v.obj.size());
        double sum = 0;
        for (size_t k = 0; k < v.obj.size(); ++k) {
            std::vector<cv::Point2f> projected;
            cv::projectPoints(v.obj[k], r.rvecs[k], r.tvecs[k], r.K, r.kc, projected);
            double s = 0;
            for (size_t j = 0; j < projected.size(); ++j)
                s += std::pow(cv::norm(projected[j] - v.img[k][j]), 2);
            EXPECT_NEAR(r.viewErrors[k], std::sqrt(s / projected.size()), 1e-5) << k; // float projections
            EXPECT_NEAR(r.viewErrors[k], perView.at<double>(int(k)), 1e-5) << k;
            sum += s;
        }
        EXPECT_NEAR(r.rms, std::sqrt(sum / (v.obj.size() * 54.0)), 1e-5);

        const CameraProblem P = camera_refinement::makeProblem(v.obj, v.img, r, flags);
        const int points = P.pointsTotal, free = cv::countNonZero(P.mask);
        const double rescale = std::sqrt(double(points - free) / (2 * points - free));
        ASSERT_EQ(r.stdDevIntrinsics.size(), cv::Size(1, kIntrinsicCount));
        for (int i = 0; i < kIntrinsicCount; ++i) {
            const double opencvDeviation = stdIn.at<double>(i);
            if (!P.mask.at<uchar>(i)) {
                EXPECT_EQ(r.stdDevIntrinsics.at<double>(i), 0.0) << i;
                EXPECT_EQ(opencvDeviation, 0.0) << i;
                continue;
            }
            EXPECT_NEAR(r.stdDevIntrinsics.at<double>(i), opencvDeviation * rescale, 1e-4 * opencvDeviation)
                << i;
        }
    }
}

// Malformed input is an error, not a result: each case for its own reason.
TEST(CameraRefinement, MalformedInputIsAnError)
{
    const Views v(3, 0.1);
    const CameraCalibration good = v.openCv(cv::Mat(), 0, criteria(30, 1e-6));
    CameraCalibration fewPoses = good;
    fewPoses.rvecs.pop_back();
    CameraCalibration badKc = good;
    badKc.kc = cv::Mat::zeros(1, 6, CV_64F);
    CameraCalibration notFinite = good;
    notFinite.tvecs[1] = good.tvecs[1].clone(); // a copied cv::Mat shares its data with good
    notFinite.tvecs[1].at<double>(2) = NAN;
    ASSERT_TRUE(cv::checkRange(good.tvecs[1]));
    const struct {
        const CameraCalibration* calibration;
        std::string message;
    } cases[] = {
        {&fewPoses, "one list of points and one pose per view are needed"},
        {&badKc, "a 3x3 camera matrix and 4, 5, 8, 12 or 14 coefficients are needed"},
        {&notFinite, "the start is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        int code = 0;
        EXPECT_EQ(
            testing_support::cvErrorMessage(
                [&] { refineCameraCalibration(v.obj, v.img, *c.calibration, 0, criteria(30, 1e-6)); }, &code),
            c.message);
        EXPECT_EQ(code, cv::Error::StsBadArg);
    }
}
