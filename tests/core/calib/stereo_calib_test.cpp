#include "core/calib/lev_marq.h"
#include "core/calib/stereo_calib.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "start_scan_rig.h"
#include "stereo_point_rigs.h"
#include "synthetic.h"
#include "test_helpers.h"

namespace {

using testing_support::cvErrorMessage;

using Points3 = std::vector<std::vector<cv::Point3f>>;
using Points2 = std::vector<std::vector<cv::Point2f>>;

using Rig = synth::PointRig;
using StereoData = synth::StereoPoints;
using synth::equalPointRig;
using synth::mixedPointRig;
using synth::sameFocalPointRig;

// n views of the board seen whole by both devices, with Gaussian noise of
// sigma pixels added to every corner.
StereoData stereoViews(const Rig& rig, int n, double sigma, std::uint64_t seed)
{
    StereoData data = synth::stereoPoints(rig, n, sigma, seed);
    EXPECT_EQ((int)data.object.size(), n) << "too few views fit both devices";
    return data;
}

struct Result {
    cv::Mat K1, D1, K2, D2, R, T, E, F, perView;
    double rms = -1;
};

Result calibrate(const StereoData& d, const Rig& rig, int flags1, int flags2, Result start = {},
                 cv::TermCriteria criteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                                              30, 1e-6),
                 StereoRefinementReport* report = nullptr)
{
    Result r = start;
    r.rms =
        stereoCalibrateDual(d.object, d.image1, d.image2, r.K1, r.D1, r.K2, r.D2, rig.cam1.size,
                            rig.cam2.size, r.R, r.T, r.E, r.F, r.perView, flags1, flags2, criteria, report);
    return r;
}

// Largest distance in pixels, over the given pixels, between the truth and
// the projection by the estimated intrinsics of the rays the truth sees there.
double projectionDifferencePx(const synth::Camera& truth, const cv::Mat& K, const cv::Mat& D,
                              const Points2& where)
{
    std::vector<cv::Point2d> pixels;
    for (const auto& view : where)
        pixels.insert(pixels.end(), view.begin(), view.end());
    std::vector<cv::Point2d> normalised;
    cv::undistortPoints(pixels, normalised, truth.K, truth.kc, cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-14));
    std::vector<cv::Point3d> rays;
    for (const auto& p : normalised)
        rays.emplace_back(p.x, p.y, 1.0);
    std::vector<cv::Point2d> a, b;
    cv::projectPoints(rays, cv::Vec3d(), cv::Vec3d(), truth.K, truth.kc, a);
    cv::projectPoints(rays, cv::Vec3d(), cv::Vec3d(), K, D, b);
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, cv::norm(a[i] - b[i]));
    return worst;
}

// The given intrinsics of both devices, for flag sets that read them.
Result givenIntrinsics(const Rig& rig)
{
    Result r;
    r.K1 = cv::Mat(rig.cam1.K).clone();
    r.K2 = cv::Mat(rig.cam2.K).clone();
    r.D1 = rig.cam1.kc.clone();
    r.D2 = rig.cam2.kc.clone();
    return r;
}

double fx(const cv::Mat& K)
{
    return K.at<double>(0, 0);
}
double fy(const cv::Mat& K)
{
    return K.at<double>(1, 1);
}
double cx(const cv::Mat& K)
{
    return K.at<double>(0, 2);
}
double cy(const cv::Mat& K)
{
    return K.at<double>(1, 2);
}

const cv::TermCriteria kOneStep(cv::TermCriteria::COUNT, 1, 0);

} // namespace

// Ground truth: views projected by two known devices of different size and
// distortion model, recovered exactly without noise and within the spread
// that 0.1 px of noise allows with it.
TEST(StereoCalibrateDual, RecoversMixedDevicesWithAndWithoutNoise)
{
    const Rig rig = mixedPointRig();
    struct Case {
        double sigma;
        double maxFocalPx, maxCentrePx, maxDeg, maxMm;
    } cases[] = {
        {0.0, 2e-3, 2e-3, 1e-5, 1e-3},
        {0.1, 3.0, 3.0, 0.15, 0.5},
    };
    const StereoData exact = stereoViews(rig, 20, 0.0, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE("noise sigma " + std::to_string(c.sigma));
        const StereoData d = stereoViews(rig, 20, c.sigma, 7);
        const Result r = calibrate(d, rig, 0, cv::CALIB_RATIONAL_MODEL);
        ASSERT_EQ(r.K1.size(), cv::Size(3, 3));
        ASSERT_EQ(r.K1.type(), CV_64F);
        EXPECT_EQ(r.D1.size(), cv::Size(5, 1));
        EXPECT_EQ(r.D2.size(), cv::Size(14, 1));
        EXPECT_EQ(r.D2.type(), CV_64F);
        EXPECT_EQ(r.R.size(), cv::Size(3, 3));
        EXPECT_EQ(r.T.size(), cv::Size(1, 3));
        EXPECT_NEAR(fx(r.K1), rig.cam1.K(0, 0), c.maxFocalPx);
        EXPECT_NEAR(fy(r.K1), rig.cam1.K(1, 1), c.maxFocalPx);
        EXPECT_NEAR(fx(r.K2), rig.cam2.K(0, 0), c.maxFocalPx);
        EXPECT_NEAR(fy(r.K2), rig.cam2.K(1, 1), c.maxFocalPx);
        EXPECT_NEAR(cx(r.K1), rig.cam1.K(0, 2), c.maxCentrePx);
        EXPECT_NEAR(cy(r.K1), rig.cam1.K(1, 2), c.maxCentrePx);
        EXPECT_NEAR(cx(r.K2), rig.cam2.K(0, 2), c.maxCentrePx);
        EXPECT_NEAR(cy(r.K2), rig.cam2.K(1, 2), c.maxCentrePx);
        EXPECT_POSE_NEAR(r.R, r.T, cv::Mat(rig.R), cv::Mat(rig.T), c.maxDeg, c.maxMm);

        // The RMS error is the point-weighted mean of the per-view errors of both devices.
        double sum = 0;
        int points = 0;
        for (int i = 0; i < r.perView.rows; ++i) {
            const int ni = (int)d.object[i].size();
            for (int k = 0; k < 2; ++k)
                sum += r.perView.at<double>(i, k) * r.perView.at<double>(i, k) * ni;
            points += 2 * ni;
        }
        EXPECT_NEAR(r.rms, std::sqrt(sum / points), 1e-12);

        if (c.sigma == 0) {
            // Exact data (up to the float storage of the corners).
            EXPECT_LT(r.rms, 1e-4);
            EXPECT_MAT_NEAR(r.perView, cv::Mat::zeros(20, 2, CV_64F), 1e-4);
            EXPECT_MAT_NEAR(r.D1, rig.cam1.kc, 1e-3);
            EXPECT_LT(projectionDifferencePx(rig.cam1, r.K1, r.D1, exact.image1), 2e-3);
            EXPECT_LT(projectionDifferencePx(rig.cam2, r.K2, r.D2, exact.image2), 2e-3);
        } else {
            // A point's error is the distance, sigma * sqrt(2) for Gaussian noise of sigma per axis.
            EXPECT_NEAR(r.rms, c.sigma * std::sqrt(2.0), 0.1 * c.sigma);
        }
    }
}

// E and F relate the two devices' views of the same points: x2^T E x1 = 0 for
// normalised and x2^T F x1 = 0 for (undistorted) pixel coordinates.
TEST(StereoCalibrateDual, EssentialAndFundamentalMatricesFitTheViews)
{
    const Rig rig = mixedPointRig();
    const StereoData d = stereoViews(rig, 12, 0.0, 11);
    const Result r = calibrate(d, rig, 0, cv::CALIB_RATIONAL_MODEL);
    cv::Mat tx = (cv::Mat_<double>(3, 3) << 0, -r.T.at<double>(2), r.T.at<double>(1), r.T.at<double>(2), 0,
                  -r.T.at<double>(0), -r.T.at<double>(1), r.T.at<double>(0), 0);
    EXPECT_MAT_NEAR(r.E, tx * r.R, 1e-12);
    EXPECT_DOUBLE_EQ(r.F.at<double>(2, 2), 1.0);
    double worstE = 0, worstF = 0;
    for (size_t i = 0; i < d.object.size(); ++i) {
        std::vector<cv::Point2d> n1, n2, u1, u2;
        const std::vector<cv::Point2d> p1(d.image1[i].begin(), d.image1[i].end()),
            p2(d.image2[i].begin(), d.image2[i].end());
        const cv::TermCriteria exactly(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-14);
        cv::undistortPoints(p1, n1, r.K1, r.D1, cv::noArray(), cv::noArray(), exactly);
        cv::undistortPoints(p2, n2, r.K2, r.D2, cv::noArray(), cv::noArray(), exactly);
        cv::undistortPoints(p1, u1, r.K1, r.D1, cv::noArray(), r.K1, exactly);
        cv::undistortPoints(p2, u2, r.K2, r.D2, cv::noArray(), r.K2, exactly);
        for (size_t j = 0; j < n1.size(); ++j) {
            const cv::Vec3d a(n1[j].x, n1[j].y, 1), b(n2[j].x, n2[j].y, 1);
            worstE = std::max(worstE, std::fabs(cv::Mat(cv::Mat(b).t() * r.E * cv::Mat(a)).at<double>(0)));
            const cv::Vec3d a1(u1[j].x, u1[j].y, 1), b1(u2[j].x, u2[j].y, 1);
            // Distance in pixels of the point in device 2 from its epipolar line.
            const cv::Mat line = r.F * cv::Mat(a1);
            const double dist =
                std::fabs(line.dot(cv::Mat(b1))) / std::hypot(line.at<double>(0), line.at<double>(1));
            worstF = std::max(worstF, dist);
        }
    }
    EXPECT_LT(worstE / cv::norm(r.T), 1e-6); // E scales with the baseline
    EXPECT_LT(worstF, 1e-3);
}

// With one image size and one flag set for both devices, the result is that
// of OpenCV's own stereo calibration on the same data. The thin prism model
// with tilt is the exception: the tilt and the relative pose share a valley
// in which these noisy views fix the rotation only to degrees (OpenCV's
// minimum lies 2.5 degrees from the true rotation). OpenCV walks it to the
// minimum; ours stops where it crawls along that nearly free direction
// (1.4 degrees from that minimum and 1.7 from the truth), with a sum of
// squares within one residual's variance of the minimum's.
TEST(StereoCalibrateDual, AgreesWithOpenCvForEqualSizes)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 20, 0.15, 3);
    const struct {
        int flags;
        bool valley;
    } cases[] = {
        {0, false},
        {cv::CALIB_FIX_INTRINSIC, false},
        {cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_PRINCIPAL_POINT, false},
        {cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3, false},
        {cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL | cv::CALIB_USE_LU, true},
    };
    int residuals = 0; // points in both devices
    for (const auto& view : d.object)
        residuals += 2 * (int)view.size();
    // Both run to convergence where the data allow it: they stop by different rules.
    const cv::TermCriteria tight(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-14);
    for (const auto& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        StereoRefinementReport report;
        const Result r = calibrate(d, rig, c.flags, c.flags, givenIntrinsics(rig), tight, &report);
        Result o = givenIntrinsics(rig);
        o.rms = cv::stereoCalibrate(d.object, d.image1, d.image2, o.K1, o.D1, o.K2, o.D2, rig.cam1.size, o.R,
                                    o.T, o.E, o.F, o.perView, c.flags, tight);
        if (c.valley) {
            EXPECT_EQ(report.end, StereoRefinementReport::End::AlongFreeDirection);
            EXPECT_LT((r.rms * r.rms - o.rms * o.rms) * residuals, r.rms * r.rms);
            EXPECT_GE(r.rms, o.rms - 1e-9);
            continue;
        }
        EXPECT_NEAR(r.rms, o.rms, 1e-9);
        EXPECT_LT(testing_support::rotationDiffDeg(r.R, o.R), 1e-7);
        EXPECT_MAT_NEAR(r.T, o.T, 1e-6);
        EXPECT_MAT_NEAR(r.K1, o.K1, 1e-5);
        EXPECT_MAT_NEAR(r.K2, o.K2, 1e-5);
        EXPECT_MAT_NEAR(r.D1, o.D1, 1e-6);
        EXPECT_MAT_NEAR(r.D2, o.D2, 1e-6);
        EXPECT_MAT_NEAR(r.perView, o.perView, 1e-8);
        EXPECT_MAT_NEAR(r.E, o.E, 1e-6);
        EXPECT_MAT_NEAR(r.F, o.F, 1e-9);
    }
}

// The rational model is poorly conditioned: different minimisers stop at
// different coefficients of nearly the same cost. Ours must not end higher.
TEST(StereoCalibrateDual, RationalModelEndsNoHigherThanOpenCv)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 20, 0.15, 3);
    const int flags = cv::CALIB_RATIONAL_MODEL;
    const Result r = calibrate(d, rig, flags, flags);
    Result o;
    o.rms = cv::stereoCalibrate(d.object, d.image1, d.image2, o.K1, o.D1, o.K2, o.D2, rig.cam1.size, o.R, o.T,
                                o.E, o.F, o.perView, flags);
    EXPECT_LE(r.rms, o.rms + 1e-9);
    EXPECT_LT(testing_support::rotationDiffDeg(r.R, o.R), 0.05);
    EXPECT_MAT_NEAR(r.T, o.T, 0.1);
}

// The normal equations the refinement accumulates, J^T J and J^T e, equal
// those of a Jacobian taken by central differences of the residuals, for
// every parameter (ties included), at a point away from the optimum.
TEST(StereoCalibrateDual, AccumulatedNormalEquationsMatchFiniteDifferences)
{
    const Rig rig = mixedPointRig();
    const StereoData d = stereoViews(rig, 4, 0.1, 5);
    const cv::Mat K[2] = {cv::Mat(rig.cam1.K).clone(), cv::Mat(rig.cam2.K).clone()};
    cv::Mat D[2] = {rig.cam1.kc.clone(), cv::Mat::zeros(1, 14, CV_64F)};
    rig.cam2.kc.copyTo(D[1].colRange(0, 8));
    D[1].at<double>(8) = 0.002;  // s1
    D[1].at<double>(12) = 0.001; // taux
    const cv::Size sizes[2] = {rig.cam1.size, rig.cam2.size};
    const int guess = cv::CALIB_USE_INTRINSIC_GUESS;
    const int full = cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;
    struct Case {
        const char* name;
        int flags1, flags2;
    } cases[] = {
        {"all intrinsics free", guess, guess | full},
        {"shared focal length", guess | cv::CALIB_SAME_FOCAL_LENGTH, guess | full},
        {"fixed aspect ratio, one device fixed", guess | cv::CALIB_FIX_ASPECT_RATIO,
         cv::CALIB_FIX_INTRINSIC | full},
        {"shared focal length led by device 2, aspect ratio", guess | cv::CALIB_FIX_ASPECT_RATIO,
         guess | cv::CALIB_FIX_FOCAL_LENGTH | cv::CALIB_SAME_FOCAL_LENGTH | full},
        {"poses only", cv::CALIB_FIX_INTRINSIC, cv::CALIB_FIX_INTRINSIC | full},
    };
    cv::RNG rng(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat D2 = (c.flags2 & full) ? D[1] : D[1].colRange(0, 5);
        const cv::Mat Ds[2] = {D[0], D2};
        stereo_calib::StereoProblem P = stereo_calib::initStereoProblem(
            d.object, d.image1, d.image2, K, Ds, sizes, cv::Mat(), cv::Mat(), c.flags1, c.flags2);
        const int n = P.param.rows;
        const bool bothFixed = (c.flags1 & cv::CALIB_FIX_INTRINSIC) && (c.flags2 & cv::CALIB_FIX_INTRINSIC);
        ASSERT_EQ(n, 6 * 5 + (bothFixed ? 0 : 36)); // 36 intrinsics unless both devices are fixed

        // Move away from the start: poses, focal lengths, principal points, coefficients.
        cv::Mat param = P.param.clone();
        for (int q = 0; q < n; ++q) {
            double& v = param.at<double>(q);
            if (q < 6 * 5)
                v += (q % 6 < 3) ? rng.uniform(-0.01, 0.01) : rng.uniform(-2.0, 2.0);
            else
                v += ((q - 30) % 18 < 4) ? rng.uniform(-3.0, 3.0) : rng.uniform(-0.003, 0.003);
        }
        std::vector<double> e;
        cv::Mat JtJ = cv::Mat::zeros(n, n, CV_64F), JtErr = cv::Mat::zeros(n, 1, CV_64F);
        const double sum = P.evaluate(param, nullptr, &JtJ, &JtErr, nullptr, &e);
        cv::completeSymm(JtJ, false);
        const cv::Mat ev(e, true);
        EXPECT_NEAR(sum, ev.dot(ev), 1e-9 * sum);

        cv::Mat J((int)e.size(), n, CV_64F);
        for (int q = 0; q < n; ++q) {
            const double h = 1e-6 * std::max(1.0, std::fabs(param.at<double>(q)));
            std::vector<double> ep, em;
            cv::Mat pp = param.clone(), pm = param.clone();
            pp.at<double>(q) += h;
            pm.at<double>(q) -= h;
            P.evaluate(pp, nullptr, nullptr, nullptr, nullptr, &ep);
            P.evaluate(pm, nullptr, nullptr, nullptr, nullptr, &em);
            for (size_t a = 0; a < e.size(); ++a)
                J.at<double>((int)a, q) = (ep[a] - em[a]) / (2 * h);
        }
        const cv::Mat JtJfd = J.t() * J, JtErrfd = J.t() * ev;
        int bad = 0;
        for (int a = 0; a < n && bad < 5; ++a) {
            const double sa = std::sqrt(std::max(JtJ.at<double>(a, a), JtJfd.at<double>(a, a)));
            for (int b = a; b < n && bad < 5; ++b) {
                const double sb = std::sqrt(std::max(JtJ.at<double>(b, b), JtJfd.at<double>(b, b)));
                const double diff = std::fabs(JtJ.at<double>(a, b) - JtJfd.at<double>(a, b));
                if (diff > 1e-6 * sa * sb + 1e-12) {
                    ++bad;
                    ADD_FAILURE() << "J^T J(" << a << ", " << b << ") = " << JtJ.at<double>(a, b)
                                  << ", by finite differences " << JtJfd.at<double>(a, b);
                }
            }
            const double diff = std::fabs(JtErr.at<double>(a) - JtErrfd.at<double>(a));
            if (diff > 1e-6 * sa * std::sqrt(sum) + 1e-12) {
                ++bad;
                ADD_FAILURE() << "J^T e(" << a << ") = " << JtErr.at<double>(a) << ", by finite differences "
                              << JtErrfd.at<double>(a);
            }
        }
    }
}

// CALIB_USE_EXTRINSIC_GUESS in either flag set: the caller's R and T are the
// start (one step from an exact guess stays exact, one step from a wrong
// guess does not get far), and they keep their storage, shape and type.
TEST(StereoCalibrateDual, ExtrinsicGuessFromEitherFlagSetIsTheStart)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 10, 0.0, 3);
    const int fixed = cv::CALIB_FIX_INTRINSIC, guess = cv::CALIB_USE_EXTRINSIC_GUESS;
    struct Case {
        const char* name;
        int flags1, flags2;
        bool rotationVector;
    } cases[] = {
        {"device 1, rotation vector", fixed | guess, fixed, true},
        {"device 2, rotation matrix", fixed, fixed | guess, false},
        {"both, rotation vector", fixed | guess, fixed | guess, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (double offDeg : {0.0, 10.0}) {
            SCOPED_TRACE("guess off by " + std::to_string(offDeg) + " degrees");
            cv::Matx33d Roff;
            cv::Rodrigues(cv::Vec3d(0, offDeg * CV_PI / 180, 0), Roff);
            Result s = givenIntrinsics(rig);
            const cv::Matx33d Rguess = Roff * rig.R;
            if (c.rotationVector) {
                cv::Vec3d rvec;
                cv::Rodrigues(Rguess, rvec);
                s.R = cv::Mat(rvec, true); // 3x1 CV_64F
            } else {
                cv::Mat(Rguess).convertTo(s.R, CV_32F);
            }
            cv::Mat(cv::Vec3f(rig.T + cv::Vec3d(5 * offDeg, 0, 0))).reshape(1, 1).copyTo(s.T); // 1x3 CV_32F
            const uchar* rData = s.R.data;
            const uchar* tData = s.T.data;
            const Result r = calibrate(d, rig, c.flags1, c.flags2, s, kOneStep);
            EXPECT_EQ(r.R.data, rData);
            EXPECT_EQ(r.T.data, tData);
            EXPECT_EQ(r.R.size(), c.rotationVector ? cv::Size(1, 3) : cv::Size(3, 3));
            EXPECT_EQ(r.R.type(), c.rotationVector ? CV_64F : CV_32F);
            EXPECT_EQ(r.T.size(), cv::Size(3, 1));
            EXPECT_EQ(r.T.type(), CV_32F);
            cv::Mat Rm = r.R;
            if (c.rotationVector)
                cv::Rodrigues(r.R, Rm);
            if (offDeg == 0)
                EXPECT_POSE_NEAR(Rm, r.T.t(), cv::Mat(rig.R), cv::Mat(rig.T), 1e-4, 1e-3);
            else
                EXPECT_GT(testing_support::rotationDiffDeg(Rm, cv::Mat(rig.R)), 0.1);
        }
    }
}

// A guess that is missing or malformed is an error, whichever set asks for it.
TEST(StereoCalibrateDual, MalformedExtrinsicGuessIsAnError)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 4, 0.0, 3);
    const std::string rMessage =
        "R must be a 3x3 rotation matrix or a 3x1 or 1x3 rotation vector of type CV_32F or "
        "CV_64F when CALIB_USE_EXTRINSIC_GUESS is set";
    const std::string tMessage = "T must be a 3x1 or 1x3 vector of type CV_32F or CV_64F when "
                                 "CALIB_USE_EXTRINSIC_GUESS is set";
    const cv::Mat goodR = cv::Mat(rig.R).clone(), goodT = cv::Mat(rig.T).clone();
    struct Case {
        const char* name;
        cv::Mat R, T;
        std::string message;
    } cases[] = {
        {"R empty", cv::Mat(), goodT, rMessage},
        {"R 2x2", cv::Mat::eye(2, 2, CV_64F), goodT, rMessage},
        {"R of integers", cv::Mat::eye(3, 3, CV_32S), goodT, rMessage},
        {"R with 4 values", cv::Mat::zeros(4, 1, CV_64F), goodT, rMessage},
        {"T empty", goodR, cv::Mat(), tMessage},
        {"T with 4 values", goodR, cv::Mat::zeros(4, 1, CV_64F), tMessage},
        {"T not finite", goodR, (cv::Mat_<double>(3, 1) << 1, NAN, 0),
         "R and T must be finite when CALIB_USE_EXTRINSIC_GUESS is set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result s = givenIntrinsics(rig);
        s.R = c.R;
        s.T = c.T;
        const cv::Mat K1before = s.K1.clone();
        int code = 0;
        EXPECT_EQ(cvErrorMessage(
                      [&] {
                          calibrate(d, rig, cv::CALIB_FIX_INTRINSIC,
                                    cv::CALIB_FIX_INTRINSIC | cv::CALIB_USE_EXTRINSIC_GUESS, s);
                      },
                      &code),
                  c.message);
        EXPECT_EQ(code, cv::Error::StsBadArg);
        EXPECT_MAT_NEAR(s.K1, K1before, 0);
    }
}

// Coefficient vectors of any length up to 14 keep their values in the
// leading entries; a device without an extended model returns 5, one with
// the rational model 14.
TEST(StereoCalibrateDual, DistortionCoefficientsOfAnyLengthUpTo14)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 4, 0.0, 3);
    const std::vector<double> all = {-0.2,  0.1,  5e-4,  -4e-4, -0.02, 0.01,  -0.005,
                                     0.002, 1e-3, -1e-3, 2e-3,  -2e-3, 0.003, -0.004};
    auto first = [&](int n) { return std::vector<double>(all.begin(), all.begin() + n); };
    auto padded = [&](int n, int to) {
        std::vector<double> v = first(n);
        v.resize(to, 0.0);
        return v;
    };
    const int fixed = cv::CALIB_FIX_INTRINSIC;
    struct Case {
        const char* name;
        std::vector<double> given;
        bool column;
        int model;
        std::vector<double> expected;
    } cases[] = {
        {"none", {}, false, 0, padded(0, 5)},
        {"4", first(4), false, 0, padded(4, 5)},
        {"5 as a column", first(5), true, 0, first(5)},
        {"6, the sixth zero", padded(5, 6), false, 0, first(5)},
        {"6, rational", first(6), false, cv::CALIB_RATIONAL_MODEL, padded(6, 14)},
        {"8, zeros beyond k3", padded(5, 8), true, 0, first(5)},
        {"12, thin prism", first(12), false, cv::CALIB_THIN_PRISM_MODEL, padded(12, 14)},
        {"14, tilted", first(14), true, cv::CALIB_TILTED_MODEL, first(14)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result s = givenIntrinsics(rig);
        s.D1 = cv::Mat(c.given, true);
        if (!c.column && !c.given.empty())
            s.D1 = s.D1.reshape(1, 1);
        s.D2 = cv::Mat(first(5), true).reshape(1, 1);
        const Result r = calibrate(d, rig, fixed | c.model, fixed | cv::CALIB_RATIONAL_MODEL, s);
        cv::Mat expected(c.expected, true);
        EXPECT_EQ(r.D1.type(), CV_64F);
        EXPECT_EQ(r.D1.cols == 1 && r.D1.rows > 1, c.column);
        EXPECT_MAT_NEAR(r.D1.reshape(1, 1), expected.reshape(1, 1), 0);
        EXPECT_MAT_NEAR(r.D2, cv::Mat(padded(5, 14), true).reshape(1, 1), 0);
    }
}

TEST(StereoCalibrateDual, DistortionCoefficientsBeyondTheModel)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 8, 0.0, 3);
    const std::vector<double> eight = {-0.2, 0.1, 5e-4, -4e-4, -0.02, 0.01, 0, 0};
    const std::vector<double> fifteen(15, 0.0);
    const int fixed = cv::CALIB_FIX_INTRINSIC;
    struct Case {
        const char* name;
        std::vector<double> d1, d2;
        int flags1, flags2, code;
        std::string message;
    } cases[] = {
        {"15 in device 1",
         fifteen,
         {},
         fixed,
         fixed,
         cv::Error::StsAssert,
         "(int)distCoeffs0.total() <= outputSize"},
        {"15 in device 2",
         {},
         fifteen,
         fixed,
         fixed,
         cv::Error::StsAssert,
         "(int)distCoeffs0.total() <= outputSize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result s = givenIntrinsics(rig);
        s.D1 = cv::Mat(c.d1, true);
        s.D2 = cv::Mat(c.d2, true);
        int code = 0;
        EXPECT_EQ(cvErrorMessage([&] { calibrate(d, rig, c.flags1, c.flags2, s); }, &code), c.message);
        EXPECT_EQ(code, c.code);
    }

    // A five-coefficient device given k4 (an earlier rational run, imported
    // intrinsics) reads and returns its first five, with the coefficients
    // fixed and as a guess; startCoefficientCut names the non-zero one left
    // out (k4, index 5), the zero k5 and k6 change nothing.
    const std::vector<double> firstFive(eight.begin(), eight.begin() + 5);
    for (const int flags : {int(cv::CALIB_FIX_INTRINSIC), int(cv::CALIB_USE_INTRINSIC_GUESS)}) {
        SCOPED_TRACE(flags);
        Result g = givenIntrinsics(rig);
        g.D1 = cv::Mat(eight, true).reshape(1, 1);
        g.D2 = cv::Mat(eight, true);
        for (const cv::Mat& given : {g.D1, g.D2}) {
            const CoefficientCut cut = startCoefficientCut(given, flags);
            EXPECT_EQ(cut.given, 8);
            ASSERT_EQ(cut.leftOut.size(), 1u);
            EXPECT_EQ(cut.leftOut[0], std::make_pair(5, 0.01));
            EXPECT_STREQ(distortionCoefficientName(cut.leftOut[0].first), "k4");
            EXPECT_TRUE(startCoefficientCut(given, flags | cv::CALIB_RATIONAL_MODEL).empty());
        }
        const Result r = calibrate(d, rig, flags, cv::CALIB_FIX_INTRINSIC, g);
        EXPECT_EQ(r.D1.total(), 5u);
        EXPECT_EQ(r.D2.total(), 5u);
        EXPECT_MAT_NEAR(r.D2.reshape(1, 1), cv::Mat(firstFive, true).reshape(1, 1), 0);
        if (flags == cv::CALIB_FIX_INTRINSIC) {
            EXPECT_MAT_NEAR(r.D1.reshape(1, 1), cv::Mat(firstFive, true).reshape(1, 1), 0);
        }
    }

    // Calibrated from scratch, the device does not read what it is given:
    // 8 coefficients in, the 5 of its model out.
    Result s;
    s.D1 = cv::Mat(eight, true);
    const Result r = calibrate(d, rig, 0, cv::CALIB_FIX_INTRINSIC, [&] {
        Result g = givenIntrinsics(rig);
        g.D1 = s.D1;
        g.K1 = cv::Mat();
        return g;
    }());
    EXPECT_EQ(r.D1.total(), 5u);
    EXPECT_MAT_NEAR(r.D1.reshape(1, 1), rig.cam1.kc, 1e-3);
    EXPECT_TRUE(startCoefficientCut(s.D1, 0).empty());
}

// The camera matrix must be given when the flags take it as it is.
TEST(StereoCalibrateDual, CameraMatrixRequiredByTheFlags)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 8, 0.0, 3);
    const cv::Mat zeroFocal = (cv::Mat_<double>(3, 3) << 0, 0, 640, 0, 1400, 512, 0, 0, 1);
    struct Case {
        const char* name;
        int device, flags;
        cv::Mat K;
        std::string message;
    } cases[] = {
        {"guess without matrix", 1, cv::CALIB_USE_INTRINSIC_GUESS, cv::Mat(),
         "cameraMatrix1 must be a 3x3 matrix when flags1 hold CALIB_USE_INTRINSIC_GUESS or "
         "CALIB_FIX_INTRINSIC"},
        {"fixed 3x4 matrix", 2, cv::CALIB_FIX_INTRINSIC, cv::Mat::eye(3, 4, CV_64F),
         "cameraMatrix2 must be a 3x3 matrix when flags2 hold CALIB_USE_INTRINSIC_GUESS or "
         "CALIB_FIX_INTRINSIC"},
        {"fixed zero focal length", 1, cv::CALIB_FIX_INTRINSIC, zeroFocal,
         "cameraMatrix1 must be finite with positive fx and fy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result s = givenIntrinsics(rig);
        (c.device == 1 ? s.K1 : s.K2) = c.K;
        const int other = cv::CALIB_FIX_INTRINSIC;
        int code = 0;
        EXPECT_EQ(cvErrorMessage(
                      [&] {
                          calibrate(d, rig, c.device == 1 ? c.flags : other, c.device == 2 ? c.flags : other,
                                    s);
                      },
                      &code),
                  c.message);
        EXPECT_EQ(code, cv::Error::StsBadArg);
    }

    // A fixed aspect ratio without a matrix starts from the identity: fx / fy stays 1.
    Result s = givenIntrinsics(rig);
    s.K1 = cv::Mat();
    const Result r = calibrate(d, rig, cv::CALIB_FIX_ASPECT_RATIO, cv::CALIB_FIX_INTRINSIC, s);
    EXPECT_DOUBLE_EQ(fx(r.K1) / fy(r.K1), 1.0);
    EXPECT_NEAR(fx(r.K1), rig.cam1.K(0, 0), 0.01);
}

// CALIB_SAME_FOCAL_LENGTH ties fx and fy of the two devices and nothing else:
// from either flag set, estimated from both devices, principal points apart.
TEST(StereoCalibrateDual, SameFocalLengthTiesOnlyTheFocalLengths)
{
    const Rig rig = sameFocalPointRig();
    const StereoData d = stereoViews(rig, 15, 0.1, 21);
    const int same = cv::CALIB_SAME_FOCAL_LENGTH;
    struct Case {
        const char* name;
        int flags1, flags2;
    } cases[] = {{"in flag set 1", same, 0}, {"in flag set 2", 0, same}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = calibrate(d, rig, c.flags1, c.flags2);
        EXPECT_EQ(fx(r.K1), fx(r.K2));
        EXPECT_EQ(fy(r.K1), fy(r.K2));
        EXPECT_NEAR(fx(r.K1), 1500, 1.5);
        EXPECT_NEAR(fy(r.K1), 1500, 1.5);
        EXPECT_NEAR(cx(r.K1), rig.cam1.K(0, 2), 2.0);
        EXPECT_NEAR(cy(r.K1), rig.cam1.K(1, 2), 2.0);
        EXPECT_NEAR(cx(r.K2), rig.cam2.K(0, 2), 2.0);
        EXPECT_NEAR(cy(r.K2), rig.cam2.K(1, 2), 2.0);
        EXPECT_POSE_NEAR(r.R, r.T, cv::Mat(rig.R), cv::Mat(rig.T), 0.1, 0.5);
        EXPECT_NEAR(r.rms, 0.1 * std::sqrt(2.0), 0.01);
    }
}

// The tie never moves a value that the flags hold: fixed principal points
// stay apart, and a fixed focal length is the one both devices share.
TEST(StereoCalibrateDual, SameFocalLengthKeepsFixedValues)
{
    const Rig rig = sameFocalPointRig();
    const StereoData d = stereoViews(rig, 10, 0.05, 22);
    const int same = cv::CALIB_SAME_FOCAL_LENGTH, guess = cv::CALIB_USE_INTRINSIC_GUESS;
    Result start = givenIntrinsics(rig);
    start.K1.at<double>(0, 0) = start.K1.at<double>(1, 1) = 1490; // starts apart from device 2
    start.K2.at<double>(0, 0) = start.K2.at<double>(1, 1) = 1508;
    struct Case {
        const char* name;
        int flags1, flags2;
        int leader; // device whose given focal length both must keep, 0 for none, -1 when both keep their own
        bool fixedCentres;
    } cases[] = {
        {"fixed principal points", guess | same | cv::CALIB_FIX_PRINCIPAL_POINT,
         guess | cv::CALIB_FIX_PRINCIPAL_POINT, 0, true},
        {"device 1 fixed", cv::CALIB_FIX_INTRINSIC, guess | same, 1, false},
        {"device 2 focal length fixed", guess | same, guess | cv::CALIB_FIX_FOCAL_LENGTH, 2, false},
        {"both focal lengths fixed", guess | same | cv::CALIB_FIX_FOCAL_LENGTH,
         guess | cv::CALIB_FIX_FOCAL_LENGTH, -1, false},
        {"both devices fixed", cv::CALIB_FIX_INTRINSIC | same, cv::CALIB_FIX_INTRINSIC, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = calibrate(d, rig, c.flags1, c.flags2, [&] {
            Result s = start;
            s.K1 = start.K1.clone();
            s.K2 = start.K2.clone();
            return s;
        }());
        if (c.leader < 0) {
            EXPECT_EQ(fx(r.K1), fx(start.K1));
            EXPECT_EQ(fy(r.K1), fy(start.K1));
            EXPECT_EQ(fx(r.K2), fx(start.K2));
            EXPECT_EQ(fy(r.K2), fy(start.K2));
        } else {
            EXPECT_EQ(fx(r.K1), fx(r.K2));
            EXPECT_EQ(fy(r.K1), fy(r.K2));
        }
        if (c.leader > 0) {
            const cv::Mat& given = c.leader == 1 ? start.K1 : start.K2;
            EXPECT_EQ(fx(r.K1), fx(given));
            EXPECT_EQ(fy(r.K1), fy(given));
        } else if (c.leader == 0) {
            EXPECT_NEAR(fx(r.K1), 1500, 1.0);
        }
        if (c.fixedCentres) {
            EXPECT_EQ(cx(r.K1), cx(start.K1));
            EXPECT_EQ(cy(r.K1), cy(start.K1));
            EXPECT_EQ(cx(r.K2), cx(start.K2));
            EXPECT_EQ(cy(r.K2), cy(start.K2));
        }
        if (c.leader == 1) {
            EXPECT_MAT_NEAR(r.K1, start.K1, 0);
        }
    }
}

// CALIB_FIX_INTRINSIC in one flag set fixes that device only; in both, only
// the poses are refined. The given values are slightly off the truth, so a
// free refinement would move them.
TEST(StereoCalibrateDual, FixIntrinsicPerDevice)
{
    const Rig rig = mixedPointRig();
    const StereoData d = stereoViews(rig, 12, 0.05, 23);
    const int fixed = cv::CALIB_FIX_INTRINSIC, rational = cv::CALIB_RATIONAL_MODEL;
    Result given = givenIntrinsics(rig);
    given.K1.at<double>(0, 0) += 2;
    given.K1.at<double>(0, 2) -= 1.5;
    given.D1.at<double>(0) += 0.002;
    given.K2.at<double>(1, 1) -= 2;
    given.D2.at<double>(1) += 0.003;
    struct Case {
        const char* name;
        int flags1, flags2;
    } cases[] = {
        {"device 1", fixed, rational},
        {"device 2", 0, fixed | rational},
        {"both", fixed, fixed | rational},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result s = given;
        s.K1 = given.K1.clone();
        s.K2 = given.K2.clone();
        s.D1 = given.D1.clone();
        s.D2 = given.D2.clone();
        const Result r = calibrate(d, rig, c.flags1, c.flags2, s);
        const bool fixed1 = c.flags1 & fixed, fixed2 = c.flags2 & fixed;
        if (fixed1) {
            EXPECT_MAT_NEAR(r.K1, given.K1, 0);
            EXPECT_MAT_NEAR(r.D1, given.D1, 0);
        } else {
            EXPECT_NEAR(fx(r.K1), rig.cam1.K(0, 0), 2.0);
            EXPECT_NEAR(cx(r.K1), rig.cam1.K(0, 2), 2.0);
        }
        if (fixed2) {
            EXPECT_MAT_NEAR(r.K2, given.K2, 0);
            EXPECT_MAT_NEAR(r.D2.colRange(0, 8), given.D2, 0);
            EXPECT_EQ(cv::countNonZero(r.D2.colRange(8, 14)), 0);
        } else {
            EXPECT_NEAR(fy(r.K2), rig.cam2.K(1, 1), 2.0);
        }
        EXPECT_POSE_NEAR(r.R, r.T, cv::Mat(rig.R), cv::Mat(rig.T), 0.3, 3.0);
    }
}

// What a device's flags fix comes back exactly as given.
TEST(StereoCalibrateDual, FlagsKeepWhatTheyFix)
{
    const Rig rig = mixedPointRig();
    const StereoData d = stereoViews(rig, 10, 0.05, 24);
    const int guess = cv::CALIB_USE_INTRINSIC_GUESS, rational = cv::CALIB_RATIONAL_MODEL;
    Result start = givenIntrinsics(rig);
    start.K1.at<double>(0, 0) = 1497; // aspect ratio 1497 / 1500
    start.D2.at<double>(2) = 0.001;
    using Check = std::function<void(const Result&)>;
    struct Case {
        const char* name;
        int flags1, flags2;
        Check check;
    } cases[] = {
        {"aspect ratio of device 1", guess | cv::CALIB_FIX_ASPECT_RATIO, guess | rational,
         [&](const Result& r) {
             EXPECT_NEAR(fx(r.K1) / fy(r.K1), 1497.0 / 1500.0, 1e-12);
             EXPECT_GT(std::fabs(fx(r.K1) - 1497), 0.01); // the ratio is kept, not the value
         }},
        {"principal point of device 2", guess, guess | rational | cv::CALIB_FIX_PRINCIPAL_POINT,
         [&](const Result& r) {
             EXPECT_EQ(cx(r.K2), cx(start.K2));
             EXPECT_EQ(cy(r.K2), cy(start.K2));
         }},
        {"focal length of device 1", guess | cv::CALIB_FIX_FOCAL_LENGTH, guess | rational,
         [&](const Result& r) {
             EXPECT_EQ(fx(r.K1), fx(start.K1));
             EXPECT_EQ(fy(r.K1), fy(start.K1));
         }},
        {"k1, k2 and k3 of device 1", guess | cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3,
         guess | rational,
         [&](const Result& r) {
             EXPECT_EQ(r.D1.at<double>(0), start.D1.at<double>(0));
             EXPECT_EQ(r.D1.at<double>(1), start.D1.at<double>(1));
             EXPECT_EQ(r.D1.at<double>(4), start.D1.at<double>(4));
         }},
        {"k4 to k6 of device 2", guess,
         guess | rational | cv::CALIB_FIX_K4 | cv::CALIB_FIX_K5 | cv::CALIB_FIX_K6,
         [&](const Result& r) {
             for (int j = 5; j < 8; ++j)
                 EXPECT_EQ(r.D2.at<double>(j), start.D2.at<double>(j));
         }},
        {"tangential distortion zeroed in device 2", guess, guess | rational | cv::CALIB_ZERO_TANGENT_DIST,
         [&](const Result& r) {
             EXPECT_EQ(r.D2.at<double>(2), 0.0);
             EXPECT_EQ(r.D2.at<double>(3), 0.0);
         }},
        {"tangential distortion fixed in device 2", guess, guess | rational | cv::CALIB_FIX_TANGENT_DIST,
         [&](const Result& r) {
             EXPECT_EQ(r.D2.at<double>(2), 0.001);
             EXPECT_EQ(r.D2.at<double>(3), start.D2.at<double>(3));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result s = start;
        s.K1 = start.K1.clone();
        s.K2 = start.K2.clone();
        s.D1 = start.D1.clone();
        s.D2 = start.D2.clone();
        const Result r = calibrate(d, rig, c.flags1, c.flags2, s);
        c.check(r);
        EXPECT_LT(r.rms, 0.2); // noise alone gives 0.07; the held values are off the truth
    }
}

// A device that is given its intrinsics is not calibrated alone, so its
// image size has no effect.
TEST(StereoCalibrateDual, ImageSizeOnlyServesTheDevicesOwnCalibration)
{
    const Rig rig = mixedPointRig();
    const StereoData d = stereoViews(rig, 8, 0.05, 25);
    const int guess = cv::CALIB_USE_INTRINSIC_GUESS;
    Result a = givenIntrinsics(rig), b = givenIntrinsics(rig);
    a.rms = stereoCalibrateDual(d.object, d.image1, d.image2, a.K1, a.D1, a.K2, a.D2, rig.cam1.size,
                                rig.cam2.size, a.R, a.T, a.E, a.F, a.perView, guess,
                                guess | cv::CALIB_RATIONAL_MODEL);
    b.rms = stereoCalibrateDual(d.object, d.image1, d.image2, b.K1, b.D1, b.K2, b.D2, cv::Size(1, 1),
                                cv::Size(), b.R, b.T, cv::noArray(), cv::noArray(), cv::noArray(), guess,
                                guess | cv::CALIB_RATIONAL_MODEL);
    EXPECT_EQ(a.rms, b.rms);
    EXPECT_MAT_NEAR(a.K1, b.K1, 0);
    EXPECT_MAT_NEAR(a.K2, b.K2, 0);
    EXPECT_MAT_NEAR(a.R, b.R, 0);
    EXPECT_MAT_NEAR(a.T, b.T, 0);
}

// The relative pose starts at the per-coordinate median of the views'
// relative poses: the mean of the middle two for an even number of views.
TEST(StereoCalibrateDual, RelativePoseStartsAtTheMedianOfTheViews)
{
    const Rig rig = equalPointRig();
    struct Case {
        std::vector<double> tx;
        double median;
    } cases[] = {{{10, 12, 11, 30}, 11.5}, {{10, 12, 30}, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE("views " + std::to_string(c.tx.size()));
        StereoData d;
        for (size_t i = 0; i < c.tx.size(); ++i) {
            Rig viewRig = rig;
            viewRig.T = cv::Vec3d(c.tx[i], 0, 0);
            const StereoData one = stereoViews(viewRig, 1, 0.0, 40 + i);
            d.object.push_back(one.object[0]);
            d.image1.push_back(one.image1[0]);
            d.image2.push_back(one.image2[0]);
        }
        const cv::Mat K[2] = {cv::Mat(rig.cam1.K), cv::Mat(rig.cam2.K)}, D[2] = {rig.cam1.kc, rig.cam2.kc};
        const cv::Size sizes[2] = {rig.cam1.size, rig.cam2.size};
        const int guess = cv::CALIB_USE_INTRINSIC_GUESS;
        const stereo_calib::StereoProblem P = stereo_calib::initStereoProblem(
            d.object, d.image1, d.image2, K, D, sizes, cv::Mat(), cv::Mat(), guess, guess);
        EXPECT_NEAR(P.param.at<double>(3), c.median, 1e-3);
        cv::Vec3d rvec;
        cv::Rodrigues(rig.R, rvec);
        EXPECT_MAT_NEAR(P.param.rowRange(0, 3), cv::Mat(rvec), 1e-6);
    }
}

// A calibration that ends in values that are not finite fails, and a start
// no lens can have is refused before it begins.
TEST(StereoCalibrateDual, NonFiniteResultIsAnError)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 6, 0.0, 3);
    const int fixed = cv::CALIB_FIX_INTRINSIC;
    struct Case {
        const char* name;
        double focal;
        cv::Mat R;
        std::string message;
        int code;
    } cases[] = {
        {"focal length beyond range", 1e150, cv::Mat(),
         "the start intrinsics of device 1: fx = 1e+150 px, outside 0.001 to 1e+10 px for an image of "
         "unknown "
         "size",
         cv::Error::StsOutOfRange},
        {"focal length a denormal", 6.1e-310, cv::Mat(),
         "the start intrinsics of device 1: fx = 6.1e-310 px, outside 0.001 to 1e+10 px for an image of "
         "unknown size",
         cv::Error::StsOutOfRange},
        {"rotation guess beyond range", 0, (cv::Mat_<double>(3, 1) << 1e300, 1e300, 1e300),
         "the normal equations are not finite", cv::Error::StsNoConv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result s = givenIntrinsics(rig);
        if (c.focal > 0)
            s.K1.at<double>(0, 0) = s.K1.at<double>(1, 1) = c.focal;
        s.R = c.R;
        s.T = cv::Mat(rig.T).clone();
        const cv::Mat K1before = s.K1.clone(), Tbefore = s.T.clone();
        const int guess = c.R.empty() ? 0 : cv::CALIB_USE_EXTRINSIC_GUESS;
        int code = 0;
        EXPECT_EQ(cvErrorMessage([&] { calibrate(d, rig, fixed | guess, fixed, s); }, &code), c.message);
        EXPECT_EQ(code, c.code);
        EXPECT_MAT_NEAR(s.K1, K1before, 0);
        EXPECT_MAT_NEAR(s.T, Tbefore, 0);
    }
}

// Malformed views fail with OpenCV's codes and the condition that failed.
TEST(StereoCalibrateDual, MalformedViewsAreErrors)
{
    const Rig rig = equalPointRig();
    const StereoData good = stereoViews(rig, 3, 0.0, 3);
    const std::string counts =
        "nimages > 0 && nimages == (int)imagePoints1.total() && (!imgPtMat2 || nimages == "
        "(int)imagePoints2.total())";
    struct Case {
        const char* name;
        std::function<void(StereoData&)> spoil;
        int code;
        std::string message;
    } cases[] = {
        {"no views", [](StereoData& d) { d = StereoData(); }, cv::Error::StsAssert, counts},
        {"a view missing in device 2", [](StereoData& d) { d.image2.pop_back(); }, cv::Error::StsAssert,
         counts},
        {"a view missing in device 1", [](StereoData& d) { d.image1.pop_back(); }, cv::Error::StsAssert,
         counts},
        {"an empty view", [](StereoData& d) { d.object[1].clear(); }, cv::Error::StsUnsupportedFormat,
         "objectPoints should contain vector of vectors of points of type Point3f"},
        {"no corners in device 1", [](StereoData& d) { d.image1[2].clear(); },
         cv::Error::StsUnsupportedFormat,
         "imagePoints1 should contain vector of vectors of points of type Point2f"},
        {"a corner fewer in device 1", [](StereoData& d) { d.image1[0].pop_back(); }, cv::Error::StsAssert,
         "ni == ni1"},
        {"a corner fewer in device 2", [](StereoData& d) { d.image2[1].pop_back(); }, cv::Error::StsAssert,
         "ni == ni2"},
        {"a corner not finite", [](StereoData& d) { d.image2[1][4].x = NAN; }, cv::Error::StsBadArg,
         "objectPoints and imagePoints must hold finite values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StereoData d = good;
        c.spoil(d);
        Result s = givenIntrinsics(rig);
        const cv::Mat K1before = s.K1.clone(), D2before = s.D2.clone();
        int code = 0;
        EXPECT_EQ(cvErrorMessage(
                      [&] { calibrate(d, rig, cv::CALIB_FIX_INTRINSIC, cv::CALIB_FIX_INTRINSIC, s); }, &code),
                  c.message);
        EXPECT_EQ(code, c.code);
        EXPECT_MAT_NEAR(s.K1, K1before, 0);
        EXPECT_MAT_NEAR(s.D2, D2before, 0);
        EXPECT_TRUE(s.R.empty());
    }

    // A corner far outside its image, in a device calibrated from the start:
    // near the end of the float range it would make that calibration end the
    // process.
    {
        StereoData d = good;
        d.image2[1][4].y = 1.26e34f;
        Result s = givenIntrinsics(rig);
        const cv::Size size2 = rig.cam2.size;
        int code = 0;
        EXPECT_EQ(cvErrorMessage([&] { calibrate(d, rig, cv::CALIB_FIX_INTRINSIC, 0, s); }, &code),
                  cv::format(
                      "imagePoints2: point %zu has y = 1.26e+34 px, outside %d to %d px for a %dx%d image",
                      good.image2[0].size() + 4, -size2.height, 2 * size2.height, size2.width, size2.height));
        EXPECT_EQ(code, cv::Error::StsBadArg);
    }

    // Points of the wrong type.
    std::vector<std::vector<cv::Point3d>> object3d;
    std::vector<std::vector<cv::Point2d>> image2d;
    for (size_t i = 0; i < good.object.size(); ++i) {
        object3d.emplace_back(good.object[i].begin(), good.object[i].end());
        image2d.emplace_back(good.image1[i].begin(), good.image1[i].end());
    }
    Result s = givenIntrinsics(rig);
    const int fixed = cv::CALIB_FIX_INTRINSIC;
    int code = 0;
    EXPECT_EQ(cvErrorMessage(
                  [&] {
                      stereoCalibrateDual(object3d, good.image1, good.image2, s.K1, s.D1, s.K2, s.D2,
                                          rig.cam1.size, rig.cam2.size, s.R, s.T, cv::noArray(),
                                          cv::noArray(), cv::noArray(), fixed, fixed);
                  },
                  &code),
              "objectPoints should contain vector of vectors of points of type Point3f");
    EXPECT_EQ(code, cv::Error::StsUnsupportedFormat);
    EXPECT_EQ(cvErrorMessage(
                  [&] {
                      stereoCalibrateDual(good.object, image2d, good.image2, s.K1, s.D1, s.K2, s.D2,
                                          rig.cam1.size, rig.cam2.size, s.R, s.T, cv::noArray(),
                                          cv::noArray(), cv::noArray(), fixed, fixed);
                  },
                  &code),
              "imagePoints1 should contain vector of vectors of points of type Point2f");
}

// With the rational model the normal equations have a condition number of
// 1e24 unscaled, and near 1e14 even scaled to a unit diagonal, with
// directions whose eigenvalue lies at the rounding level of their
// decomposition. With the forms' criteria (100, 0.001 px) the solver's end
// agrees with the full step from its last linearisation solved scale-free by
// SVD: Converged only where that step moves the points by less than
// epsilon, and the shift it reports is that step's, at any end (on "mixed
// 6" and "equal 8" an end reported as converged at 0.0008 px once had an
// SVD step of 0.0021 and 0.0019 px). A converged result's own full step is
// below epsilon too. The refinement is driven here as the calibration drives
// it, on the problem it prepares (each device's own calibration).
TEST(StereoCalibrateDual, RationalModelConvergesOnlyWhereTheScaledStepIsBelowEpsilon)
{
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3);
    const struct {
        Rig rig;
        int views;
        std::uint64_t seed;
    } cases[] = {{mixedPointRig(), 8, 8001}, {mixedPointRig(), 6, 6036}, {equalPointRig(), 8, 8044}};
    for (const auto& c : cases)
        for (const int flags :
             {int(cv::CALIB_RATIONAL_MODEL), int(cv::CALIB_RATIONAL_MODEL | cv::CALIB_USE_LU)}) {
            SCOPED_TRACE(testing::Message()
                         << c.rig.name << " " << c.views << ", seed " << c.seed << ", flags " << flags);
            const StereoData d = stereoViews(c.rig, c.views, 0.1, c.seed);
            const cv::Mat K[2] = {cv::Mat::eye(3, 3, CV_64F), cv::Mat::eye(3, 3, CV_64F)};
            const cv::Mat D[2] = {cv::Mat::zeros(1, 14, CV_64F), cv::Mat::zeros(1, 14, CV_64F)};
            const cv::Size sizes[2] = {c.rig.cam1.size, c.rig.cam2.size};
            stereo_calib::StereoProblem P = stereo_calib::initStereoProblem(
                d.object, d.image1, d.image2, K, D, sizes, cv::Mat(), cv::Mat(), flags, flags);
            synth::DrivenRefinement run = synth::driveRefinement(P, criteria);
            const LevMarq& solver = run.solver;
            const double before = synth::scaledFullStepShift(P, run.lastLinearisation, solver.mask);
            EXPECT_NEAR(solver.remainingShift(), before, 0.05 * before) << "ended as " << int(solver.stop());
            if (solver.stop() == LevMarq::Stop::Converged) {
                EXPECT_LT(before, criteria.epsilon);
                EXPECT_LT(synth::scaledFullStepShift(P, solver.param, solver.mask), criteria.epsilon);
            } else {
                EXPECT_GE(solver.remainingShift(), criteria.epsilon);
            }

            // The same run as the calibration's.
            Result r;
            StereoRefinementReport report;
            r.rms = stereoCalibrateDual(d.object, d.image1, d.image2, r.K1, r.D1, r.K2, r.D2, c.rig.cam1.size,
                                        c.rig.cam2.size, r.R, r.T, r.E, r.F, r.perView, flags, flags,
                                        criteria, &report);
            EXPECT_EQ(report.end, solver.stop());
            EXPECT_EQ(report.iterations, solver.iterations());
            EXPECT_EQ(report.remainingShift, solver.remainingShift());
            EXPECT_NEAR(r.rms, std::sqrt(run.sumSq / (2.0 * P.pointsTotal)), 1e-12);
        }
}

// Under tight criteria (1000, 1e-12 px) the rational model's k1 and k4 leave
// the focal length a valley that noise alone slopes: the refinement once
// walked along it for hundreds of steps, lowering the error by about one
// residual's variance in all, to fx1 = 1316.3 on "equal 8" (truth 1450)
// and 1469.9 on "sameFocal 8" (1500). It stops where it crawls along that
// nearly free direction, as near the truth as the forms' criteria end.
TEST(StereoCalibrateDual, TightCriteriaDoNotWalkAlongTheRationalValley)
{
    const struct {
        Rig rig;
        std::uint64_t seed;
    } cases[] = {{equalPointRig(), 8011}, {sameFocalPointRig(), 8002}};
    const int flags = cv::CALIB_RATIONAL_MODEL;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rig.name << ", seed " << c.seed);
        const StereoData d = stereoViews(c.rig, 8, 0.1, c.seed);
        StereoRefinementReport tightReport, formReport;
        const Result tight = calibrate(
            d, c.rig, flags, flags, {},
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12), &tightReport);
        const Result form = calibrate(
            d, c.rig, flags, flags, {},
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3), &formReport);
        const double truth = c.rig.cam1.K(0, 0);
        EXPECT_EQ(tightReport.end, StereoRefinementReport::End::AlongFreeDirection);
        EXPECT_LT(tightReport.iterations, 100);
        EXPECT_NEAR(fx(tight.K1), truth, 0.005 * truth);
        EXPECT_LE(std::fabs(fx(tight.K1) - truth), std::fabs(fx(form.K1) - truth) + 0.001 * truth);
    }
}

// Five coefficients per device leave the views no direction nearly free
// (the scaled normal equations' smallest eigenvalue stays near 1e-6), so
// the refinement goes on to its optimum also where it crawls: from start
// intrinsics 15 to 30 % off with 2 px of corner noise, where the first
// steps are refused and the damping slows it. A rule that stopped wherever
// the error came down by less than the noise could tell ended this run 1.6
// sigma^2 above the optimum. Measured against the reference descent from
// the lower of the two ends, in units of the variance of one corner
// coordinate.
TEST(StereoCalibrateDual, FiveCoefficientRunsFromAPoorStartReachTheOptimum)
{
    const Rig rig = equalPointRig();
    const StereoData d = stereoViews(rig, 12, 2.0, 1201);
    const synth::StartIntrinsics start = synth::offStart(rig, 0.15, 0.30, 1);
    const cv::Mat K[2] = {start.K1, start.K2}, D[2] = {start.D1, start.D2};
    const cv::Size sizes[2] = {rig.cam1.size, rig.cam2.size};
    const cv::TermCriteria criteria[] = {
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12)};
    for (const int model :
         {0, int(cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3)}) {
        SCOPED_TRACE(testing::Message() << "flags " << model);
        const int flags = model | cv::CALIB_USE_INTRINSIC_GUESS;
        const stereo_calib::StereoProblem P = stereo_calib::initStereoProblem(
            d.object, d.image1, d.image2, K, D, sizes, cv::Mat(), cv::Mat(), flags, flags);
        std::vector<synth::DrivenRefinement> runs;
        for (const cv::TermCriteria& c : criteria) {
            stereo_calib::StereoProblem Q = P;
            runs.push_back(synth::driveRefinement(Q, c));
        }
        const synth::DrivenRefinement& lowest = runs[0].sumSq <= runs[1].sumSq ? runs[0] : runs[1];
        stereo_calib::StereoProblem Q = P;
        const testing_support::Descent optimum = synth::referenceOptimum(Q, lowest.solver.param, P.mask);
        ASSERT_TRUE(optimum.ended);
        const double variance = synth::residualVariance(P, optimum.sumSq, P.mask);
        EXPECT_NEAR(std::sqrt(variance), 2.0, 0.1);
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "epsilon " << criteria[i].epsilon);
            EXPECT_NE(runs[i].solver.stop(), LevMarq::Stop::AlongFreeDirection);
            EXPECT_NE(runs[i].solver.stop(), LevMarq::Stop::IterationLimit);
            EXPECT_LE((runs[i].sumSq - optimum.sumSq) / variance, 0.01)
                << "ended as " << int(runs[i].solver.stop()) << " after " << runs[i].solver.iterations()
                << " steps";
        }
    }
}

// An end short of epsilon at the optimum is settled, not a warning: with 2
// px of corner noise, criteria of (1000, 1e-12 px) from each device's own
// calibration stall where the full step still promises twice the rounding
// bound the settled rule once had (4 DBL_EPSILON of the sum of squares), as
// does a second run with an epsilon of 0 from the intrinsics the forms'
// criteria gave (the dialogs' second run); both lie within 1e-11 sigma^2 of
// the reference optimum. Runs stopped at the step limit are not settled,
// also where little is left: one and three steps from the own calibrations
// (2.9 and 0.26 sigma^2 above the optimum) and ten from start intrinsics
// 15 to 30 % off (0.0011 sigma^2). Measured in units of the variance of one
// corner coordinate against the reference descent from each end.
TEST(StereoCalibrateDual, AnEndAtItsOptimumIsSettledAndOneShortOfItIsNot)
{
    const Rig rig = mixedPointRig();
    const StereoData d = stereoViews(rig, 6, 2.0, 601);
    const cv::Size sizes[2] = {rig.cam1.size, rig.cam2.size};
    auto problem = [&](const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2, const cv::Mat& D2,
                       int flags) {
        const cv::Mat K[2] = {K1, K2}, D[2] = {D1, D2};
        return stereo_calib::initStereoProblem(d.object, d.image1, d.image2, K, D, sizes, cv::Mat(),
                                               cv::Mat(), flags, flags);
    };
    const cv::Mat eye = cv::Mat::eye(3, 3, CV_64F), none = cv::Mat::zeros(1, 5, CV_64F);
    const stereo_calib::StereoProblem own = problem(eye, none, eye, none, 0);
    const synth::StartIntrinsics start = synth::offStart(rig, 0.15, 0.30, 1);
    const stereo_calib::StereoProblem off =
        problem(start.K1, start.D1, start.K2, start.D2, cv::CALIB_USE_INTRINSIC_GUESS);
    // The second run starts from the intrinsics of the first, with the forms' criteria.
    stereo_calib::StereoProblem first = own;
    cv::Mat firstEnd =
        synth::driveRefinement(first,
                               cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3))
            .solver.param;
    first.evaluate(firstEnd, nullptr, nullptr, nullptr);
    const stereo_calib::StereoProblem second =
        problem(cv::Mat(first.K[0]), first.dist[0].colRange(0, 5), cv::Mat(first.K[1]),
                first.dist[1].colRange(0, 5), cv::CALIB_USE_INTRINSIC_GUESS);
    auto criteria = [](int count, double epsilon) {
        return cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, count, epsilon);
    };
    const struct {
        const char* name;
        const stereo_calib::StereoProblem& problem;
        cv::TermCriteria criteria;
        bool settled;
    } cases[] = {
        {"tight", own, criteria(1000, 1e-12), true},
        {"second run, epsilon 0", second, criteria(1000, 0), true},
        {"one step", own, criteria(1, 0), false},
        {"three steps", own, criteria(3, 0), false},
        {"ten steps from intrinsics off", off, criteria(10, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stereo_calib::StereoProblem Q = c.problem;
        const synth::DrivenRefinement run = synth::driveRefinement(Q, c.criteria);
        stereo_calib::StereoProblem R = c.problem;
        const testing_support::Descent optimum = synth::referenceOptimum(R, run.solver.param, c.problem.mask);
        ASSERT_TRUE(optimum.ended);
        const double dchi2 =
            (run.sumSq - optimum.sumSq) / synth::residualVariance(c.problem, optimum.sumSq, c.problem.mask);
        EXPECT_NE(run.solver.stop(), LevMarq::Stop::Converged);
        EXPECT_EQ(run.solver.settled(), c.settled)
            << "ended as " << int(run.solver.stop()) << ", " << dchi2 << " sigma^2 above the optimum";
        if (c.settled)
            EXPECT_LT(dchi2, 1e-6);
        else
            EXPECT_GT(dchi2, 1e-3);
    }
}

// Far from a fit the variance of the residuals is misfit, not noise: from
// k1 = -1000 on noise-free views the refinement once ended at 14.6 px RMS
// with fx 7272 px (truth 800) as though it stood within the noise. A
// five-coefficient run leaves no direction nearly free, so it is never
// ended so: it goes on, and ends as whatever it is (at the step limit, with
// its warning).
TEST(StereoCalibrateDual, AStartFarFromAnyFitIsNotEndedAlongAFreeDirection)
{
    const synth::StartScanRig rig = synth::startScanRig();
    for (const double k1 : {-1000.0, 1000.0}) {
        SCOPED_TRACE(testing::Message() << "k1 " << k1);
        cv::Mat K1 = cv::Mat(rig.devices[0].camera.K).clone(), D1 = cv::Mat::zeros(1, 5, CV_64F), K2, D2, R,
                T, E, F, perView;
        D1.at<double>(0) = k1;
        StereoRefinementReport report;
        const double rms = stereoCalibrateDual(
            rig.objectPoints, rig.devices[0].corners, rig.devices[1].corners, K1, D1, K2, D2,
            rig.devices[0].camera.size, rig.devices[1].camera.size, R, T, E, F, perView,
            cv::CALIB_USE_INTRINSIC_GUESS, 0,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12), &report);
        std::printf("[ measured ] k1 %g: end %d after %d steps, RMS %.4g px, fx1 %.6g\n", k1, int(report.end),
                    report.iterations, rms, K1.at<double>(0, 0));
        EXPECT_NE(report.end, StereoRefinementReport::End::AlongFreeDirection);
        // Nor is what is left called settled: the full step still promises
        // tenths of the misfit's variance or more.
        EXPECT_FALSE(report.settled);
    }
}

// The report tells a converged refinement from one that stopped before, and
// why: at the step limit, or, with an epsilon of 0 that no shift can get
// under, where the error no longer changes or no step lowers it.
TEST(StereoCalibrateDual, ReportTellsHowTheRefinementEnded)
{
    using End = StereoRefinementReport::End;
    const Rig rig = mixedPointRig();
    const StereoData d = stereoViews(rig, 10, 0.1, 23);
    struct Case {
        const char* name;
        cv::TermCriteria criteria;
        std::vector<End> ends;
    } cases[] = {
        {"two steps",
         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 2, 1e-9),
         {End::IterationLimit}},
        {"to convergence",
         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-6),
         {End::Converged}},
        {"loose epsilon",
         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-2),
         {End::Converged}},
        {"epsilon 0",
         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 0),
         {End::Stalled, End::NoDescent, End::AlongFreeDirection}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r;
        StereoRefinementReport report;
        r.rms = stereoCalibrateDual(d.object, d.image1, d.image2, r.K1, r.D1, r.K2, r.D2, rig.cam1.size,
                                    rig.cam2.size, r.R, r.T, r.E, r.F, r.perView, 0, 0, c.criteria, &report);
        EXPECT_NE(std::find(c.ends.begin(), c.ends.end(), report.end), c.ends.end())
            << "ended as " << int(report.end);
        EXPECT_EQ(report.converged(), report.end == End::Converged);
        EXPECT_EQ(report.maxIterations, c.criteria.maxCount);
        EXPECT_EQ(report.epsilon, c.criteria.epsilon);
        EXPECT_LE(report.iterations, report.maxIterations);
        if (report.end == End::IterationLimit)
            EXPECT_EQ(report.iterations, report.maxIterations);
        else
            EXPECT_LT(report.iterations, 30);
        if (report.converged())
            EXPECT_LT(report.remainingShift, c.criteria.epsilon);
        else
            EXPECT_GT(report.remainingShift, c.criteria.epsilon);
    }
}

// Start values a fraction of a percent off (device 1's intrinsics imported
// from a separate calibration) leave a long, flat valley of focal length
// against distance: the refinement must follow it to the bottom with the
// forms' criteria (100 steps, 0.001 px), not stop where the parameters' change
// looks small beside their size.
TEST(StereoCalibrateDual, FormCriteriaReachTheConvergedResult)
{
    const Rig rig = sameFocalPointRig();
    const StereoData d = stereoViews(rig, 9, 0.1, 31);
    Result start = givenIntrinsics(rig);
    start.K1.at<double>(0, 0) *= 1.006;
    start.K1.at<double>(1, 1) *= 1.006;
    const int flags1 = cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_ASPECT_RATIO;
    const int flags2 = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3;
    StereoRefinementReport formReport, tightReport;
    auto run = [&](cv::TermCriteria criteria, StereoRefinementReport* report) {
        Result r = start;
        r.rms = stereoCalibrateDual(d.object, d.image1, d.image2, r.K1, r.D1, r.K2, r.D2, rig.cam1.size,
                                    rig.cam2.size, r.R, r.T, r.E, r.F, r.perView, flags1, flags2, criteria,
                                    report);
        return r;
    };
    const Result form =
        run(cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3), &formReport);
    const Result tight =
        run(cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12), &tightReport);
    EXPECT_EQ(formReport.end, StereoRefinementReport::End::Converged);
    EXPECT_NE(tightReport.end, StereoRefinementReport::End::IterationLimit);
    EXPECT_LT(formReport.remainingShift, 1e-3);

    // The forms' criteria end where the tight ones do, within what 0.001 px
    // of RMS can still move...
    const double baseline = cv::norm(rig.T);
    EXPECT_NEAR(form.rms, tight.rms, 1e-3);
    EXPECT_POSE_NEAR(form.R, form.T, tight.R, tight.T, 0.01, 0.002 * baseline);
    EXPECT_NEAR(fx(form.K1), fx(tight.K1), 0.001 * fx(tight.K1));
    // ... and that is the truth, within the noise.
    EXPECT_POSE_NEAR(form.R, form.T, cv::Mat(rig.R), cv::Mat(rig.T), 0.2, 0.005 * baseline);
    EXPECT_NEAR(fx(form.K1), rig.cam1.K(0, 0), 0.002 * rig.cam1.K(0, 0));
}

// The forms' criteria (100 steps, 0.001 px) are met three or four steps in,
// where a further full step would still move the reprojected points by up
// to 0.001 px. Over the 2000 residuals of eight views that is a fair part of
// a standard error of the result: stopping there left the relative pose
// 0.001-0.01 degrees and fx up to 0.06 px from where criteria a billion
// times tighter end. The refinement takes that step and ends a small
// fraction of this from them.
TEST(StereoCalibrateDual, FormCriteriaEndWhereTightCriteriaDo)
{
    const Rig rig = sameFocalPointRig();
    const double baseline = cv::norm(rig.T);
    // Angle between two rotations, also where it is far below the
    // resolution of a rotation vector taken from their product.
    auto angleDeg = [](const cv::Mat& Ra, const cv::Mat& Rb) {
        return 2 * std::asin(std::min(1.0, cv::norm(Ra, Rb) / (2 * std::sqrt(2.0)))) * 180 / CV_PI;
    };
    for (const int flags :
         {0, int(cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3)})
        for (const std::uint64_t seed : {41, 42, 43}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << ", seed " << seed);
            const StereoData d = stereoViews(rig, 8, 0.1, seed);
            StereoRefinementReport report;
            const Result form = calibrate(
                d, rig, flags, flags, {},
                cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3), &report);
            const Result tight =
                calibrate(d, rig, flags, flags, {},
                          cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12));
            EXPECT_EQ(report.end, StereoRefinementReport::End::Converged);
            EXPECT_LT(angleDeg(form.R, tight.R), 5e-4);
            EXPECT_LT(cv::norm(form.T, tight.T), 1e-5 * baseline);
            EXPECT_NEAR(form.K1.at<double>(0, 0), tight.K1.at<double>(0, 0), 2e-3);
            EXPECT_NEAR(form.rms, tight.rms, 2e-8);
        }
}

// Normal equations that are not finite (a corner far outside any image, which
// a corner file may hold) end the calibration with an error instead of
// reaching the decomposition.
TEST(StereoCalibrateDual, NonFiniteNormalEquationsAreAnError)
{
    const Rig rig = equalPointRig();
    StereoData d = stereoViews(rig, 6, 0.0, 5);
    d.image1[2][7] = cv::Point2f(-3.3e38f, 12.f);
    for (const int flags : {int(cv::CALIB_TILTED_MODEL | cv::CALIB_USE_LU), int(cv::CALIB_TILTED_MODEL)}) {
        SCOPED_TRACE(flags);
        int code = 0;
        const std::string message = cvErrorMessage(
            [&] {
                Result s = givenIntrinsics(rig);
                calibrate(d, rig, flags | cv::CALIB_USE_INTRINSIC_GUESS,
                          flags | cv::CALIB_USE_INTRINSIC_GUESS, s);
            },
            &code);
        EXPECT_EQ(code, cv::Error::StsNoConv) << message;
    }
}
