// The intrinsic calibration run without a window: board views of a known
// camera in (as corners that stand in for detection, or as rendered image
// files that the run detects through its cache), that camera, the board
// poses and the per-view records out; the error kinds, abort, cache reuse and
// the outlier step.

#include "core/calib/intrinsic_calibration.h"
#include "core/geometry/camera_checks.h"

#include "synthetic.h"
#include "test_helpers.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace {

using testing_support::matNear;
using testing_support::poseNear;

// Noise-free projections: the solution is exact up to the solver's tolerance.
constexpr double kFocalTolPx = 1e-3;
constexpr double kCoeffTol = 1e-5;
constexpr double kPoseTolDeg = 1e-4;
constexpr double kPoseTolMm = 1e-2;
constexpr double kRmsTolPx = 1e-4;
// Gaussian noise of 0.2 px on every corner.
constexpr double kNoisyFocalTolPx = 2.0;
constexpr double kNoisyRmsPx = 0.3;
// Detected in rendered images (blur 0.7 px, noise 2 grey levels).
constexpr double kRenderedFocalTolPx = 3.0;
constexpr double kRenderedRmsPx = 0.3;

const cv::Size kPattern(9, 6);
constexpr double kSquare = 25;

std::string pathIn(const QTemporaryDir& dir, const QString& name)
{
    return QDir(dir.path()).filePath(name).toStdString();
}

// Views of a known camera given as corners (their image is a blank file of
// the camera's size, read only for the image size).
struct Views {
    QTemporaryDir dir;
    synth::Camera cam;
    std::vector<synth::View> views;
    IntrinsicCalibrationInput input;
};

void makeViews(Views& v, const std::vector<double>& kc, int n, double noise = 0)
{
    v.cam = synth::makeCamera(cv::Size(800, 600), 900, kc);
    v.views = synth::boardViews(v.cam, kPattern, kSquare, n, 7);
    const std::string blank = pathIn(v.dir, "blank.png");
    cv::imwrite(blank, cv::Mat(v.cam.size, CV_8U, cv::Scalar(110)));
    const synth::CameraViews corners =
        synth::noisyBoardViews(v.cam, kPattern, kSquare, v.views, noise, 3, synth::NoiseOrder::YFirst);
    for (size_t k = 0; k < v.views.size(); ++k)
        v.input.images.push_back({blank, true, BoardCorners{corners.img[k], corners.obj[k]}});
    v.input.board.patternSize = kPattern;
    v.input.board.squareWidth = v.input.board.squareHeight = float(kSquare);
    v.input.criteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12);
}

size_t fitCount(const IntrinsicCalibrationResult& r)
{
    size_t n = 0;
    for (const IntrinsicView& view : r.views)
        n += view.fit.has_value();
    return n;
}

TEST(CalibrateIntrinsics, RecoversAKnownCameraAndItsBoardPoses)
{
    const struct {
        const char* what;
        std::vector<double> kc;
        int flags;
    } cases[] = {
        {"radial k1 k2", {-0.12, 0.05, 0, 0, 0}, cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST},
        {"radial and tangential", {-0.1, 0.02, 0.001, -0.0015, 0}, cv::CALIB_FIX_K3},
        {"no distortion, aspect ratio fixed",
         {0, 0, 0, 0, 0},
         cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3 |
             cv::CALIB_ZERO_TANGENT_DIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Views v;
        makeViews(v, c.kc, 8);
        v.input.flags = c.flags;
        if (c.flags & cv::CALIB_FIX_ASPECT_RATIO)
            v.input.K = cv::Mat::eye(3, 3, CV_64F); // fx/fy = 1, as the camera has
        int asked = 0;
        DetectionCache cache;
        IntrinsicRunProgress progress;
        progress.beforeCalibration = [&asked] { return ++asked, true; };
        const IntrinsicCalibrationResult r = calibrateIntrinsics(v.input, cache, progress);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(r.imageSize, v.cam.size);
        EXPECT_TRUE(matNear(r.K, cv::Mat(v.cam.K), kFocalTolPx));
        cv::Mat kc = cv::Mat(c.kc).reshape(1, 1);
        EXPECT_TRUE(matNear(r.kc.colRange(0, 5), kc, kCoeffTol));
        EXPECT_LT(r.rms, kRmsTolPx);
        ASSERT_EQ(r.views.size(), v.views.size());
        ASSERT_EQ(fitCount(r), v.views.size());
        for (size_t k = 0; k < v.views.size(); ++k) {
            SCOPED_TRACE(k);
            const IntrinsicViewFit& fit = *r.views[k].fit;
            EXPECT_TRUE(r.views[k].used);
            EXPECT_FALSE(r.views[k].detection) << "the corners stood in";
            EXPECT_LT(fit.reprojError, kRmsTolPx);
            cv::Mat R, R_true;
            cv::Rodrigues(fit.rvec, R);
            cv::Rodrigues(cv::Mat(v.views[k].rvec), R_true);
            EXPECT_TRUE(poseNear(R, fit.tvec, R_true, cv::Mat(v.views[k].tvec), kPoseTolDeg, kPoseTolMm));
            // Every corner is explained; none is an outlier without a threshold.
            EXPECT_EQ(fit.reprojErrors.size(), 54u);
            EXPECT_EQ(fit.kept.imagePoints.size(), 54u);
            EXPECT_LT(fit.largest, 1e-3);
            EXPECT_TRUE(fit.outliers.empty());
        }
        EXPECT_GE(r.stdDevIntrinsics.total(), 4u);
    }
}

TEST(CalibrateIntrinsics, NoisyCornersStayCloseToTheTruth)
{
    Views v;
    makeViews(v, {-0.12, 0.05, 0, 0, 0}, 12, 0.2);
    v.input.flags = cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    DetectionCache cache;
    const IntrinsicCalibrationResult r = calibrateIntrinsics(v.input, cache);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(matNear(r.K, cv::Mat(v.cam.K), kNoisyFocalTolPx));
    EXPECT_GT(r.rms, 0.1);
    EXPECT_LT(r.rms, kNoisyRmsPx);
}

// An intrinsic guess with fixed focal length and principal point keeps them.
TEST(CalibrateIntrinsics, FixedGuessIsKept)
{
    Views v;
    makeViews(v, {-0.12, 0.05, 0, 0, 0}, 6);
    v.input.K = (cv::Mat_<double>(3, 3) << 905, 0, 402, 0, 905, 296, 0, 0, 1);
    v.input.flags = cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_FOCAL_LENGTH |
                    cv::CALIB_FIX_PRINCIPAL_POINT | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    DetectionCache cache;
    const IntrinsicCalibrationResult r = calibrateIntrinsics(v.input, cache);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(matNear(r.K, v.input.K, 1e-9));
    EXPECT_GT(r.rms, 0.01) << "a wrong fixed K cannot explain the corners";
}

// The run goes on from OpenCV's calibration (refineCameraCalibration) and
// reports how that ended; cv::calibrateCamera is called with the criteria
// as given. Under an epsilon of 0.05 OpenCV stops short of the optimum and
// the run ends there (that of criteria (100, 1e-12)); with one step allowed
// the result is kept and the report says it stopped at the limit. Its K,
// RMS, per-view errors, poses and outliers are of the run's end.
TEST(CalibrateIntrinsics, TheRunGoesOnFromOpenCvsEndAndSaysHowItEnded)
{
    Views v;
    makeViews(v, {-0.12, 0.05, 0, 0, 0}, 10, 0.3);
    v.input.flags = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    v.input.outlierThreshold = 0.9;
    DetectionCache cache;
    const IntrinsicCalibrationResult tight = calibrateIntrinsics(v.input, cache);
    ASSERT_TRUE(tight.ok()) << tight.message;
    const double fxTight = tight.K.at<double>(0, 0);
    const struct {
        int count;
        double eps;
        bool converges;
    } cases[] = {{100, 1e-3, true}, {100, 0.05, true}, {1, 1e-3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(cv::format("criteria (%d, %g)", c.count, c.eps));
        IntrinsicCalibrationInput in = v.input;
        in.criteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, c.count, c.eps);
        const IntrinsicCalibrationResult r = calibrateIntrinsics(in, cache);
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_TRUE(r.criteria);
        EXPECT_EQ(r.criteria->maxCount, c.count);
        EXPECT_EQ(r.criteria->epsilon, c.eps);
        EXPECT_EQ(r.refinement.converged(), c.converges) << int(r.refinement.end);
        EXPECT_EQ(r.refinement.maxIterations, c.count);
        if (c.converges) {
            EXPECT_NEAR(r.K.at<double>(0, 0), fxTight, 1e-4 * fxTight);
        } else {
            EXPECT_EQ(r.refinement.end, LevMarq::Stop::IterationLimit);
            EXPECT_GT(r.refinement.remainingShift, c.eps);
        }
        double sum = 0;
        size_t points = 0, outliers = 0;
        for (const IntrinsicView& view : r.views) {
            ASSERT_TRUE(view.fit);
            std::vector<cv::Point2f> projected;
            cv::projectPoints(view.corners->objectPoints, view.fit->rvec, view.fit->tvec, r.K, r.kc,
                              projected);
            double e = 0;
            size_t above = 0;
            for (size_t j = 0; j < projected.size(); ++j) {
                const double d = cv::norm(projected[j] - view.corners->imagePoints[j]);
                e += d * d;
                above += d > in.outlierThreshold;
            }
            EXPECT_NEAR(view.fit->reprojError, std::sqrt(e / projected.size()), 1e-5);
            EXPECT_EQ(view.fit->outliers.size(), above);
            sum += e;
            points += projected.size();
            outliers += above;
        }
        EXPECT_NEAR(r.rms, std::sqrt(sum / points), 1e-5);
        EXPECT_GT(r.stdDevIntrinsics.at<double>(1), 0);
        if (c.count == 1) {
            EXPECT_GT(outliers, 0u) << "one step leaves corners far from the model";
        }
    }
}

// Under "Use intrinsic guess" the start intrinsics must belong to images of
// the run's size: intrinsics of 1024 x 768 images are refused on 800 x 600
// images, with or without fixed focal length or principal point, before any
// image is detected. An unknown size (0 x 0), the right size, or no guess
// calibrate.
TEST(CalibrateIntrinsics, StartIntrinsicsOfAnotherImageSizeAreRefused)
{
    Views v;
    makeViews(v, {-0.12, 0.05, 0, 0, 0}, 6);
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 905, 0, 402, 0, 905, 296, 0, 0, 1);
    const int defaults = cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    const int guess = defaults | cv::CALIB_USE_INTRINSIC_GUESS;
    const struct {
        const char* what;
        int flags;
        cv::Size size;
        bool refused;
    } cases[] = {
        {"guess", guess, {1024, 768}, true},
        {"guess, fixed focal length", guess | cv::CALIB_FIX_FOCAL_LENGTH, {1024, 768}, true},
        {"guess, fixed principal point", guess | cv::CALIB_FIX_PRINCIPAL_POINT, {1024, 768}, true},
        {"guess, unknown size", guess | cv::CALIB_FIX_FOCAL_LENGTH, {0, 0}, false},
        {"guess, the images' size", guess | cv::CALIB_FIX_FOCAL_LENGTH, {800, 600}, false},
        {"no guess", defaults, {1024, 768}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IntrinsicCalibrationInput in = v.input;
        in.flags = c.flags;
        in.K = K.clone();
        in.intrinsicsSize = c.size;
        int told = 0;
        IntrinsicRunProgress progress;
        progress.image = [&told](size_t, const std::optional<BoardDetection>&, bool) { return ++told, true; };
        DetectionCache cache;
        const IntrinsicCalibrationResult r = calibrateIntrinsics(in, cache, progress);
        if (!c.refused) {
            EXPECT_TRUE(r.ok()) << r.message;
            continue;
        }
        EXPECT_EQ(r.error, IntrinsicCalibrationError::ImageSizeMismatch);
        EXPECT_EQ(r.message,
                  "the images are 800x600 px, but the start intrinsics were calibrated for 1024x768 px "
                  "images");
        EXPECT_EQ(r.imageSize, cv::Size(800, 600));
        EXPECT_EQ(r.intrinsicsSize, cv::Size(1024, 768));
        EXPECT_EQ(told, 0) << "refused before any image";
        EXPECT_TRUE(r.K.empty());
        EXPECT_FALSE(r.criteria) << "nothing calibrated";
        EXPECT_EQ(fitCount(r), 0u);
    }
}

TEST(CalibrateIntrinsics, FailuresComeBackAsCodesWithoutParameters)
{
    Views good;
    makeViews(good, {}, 4);
    struct Case {
        const char* what;
        IntrinsicCalibrationInput input;
        bool abort;
        IntrinsicCalibrationError error;
    };
    std::vector<Case> cases;
    cases.push_back({"no views", IntrinsicCalibrationInput(), false, IntrinsicCalibrationError::NoViews});
    {
        IntrinsicCalibrationInput in = good.input;
        for (IntrinsicImage& image : in.images)
            image.selected = false;
        cases.push_back({"no image selected", in, false, IntrinsicCalibrationError::NoViews});
    }
    {
        IntrinsicCalibrationInput in = good.input;
        for (IntrinsicImage& image : in.images)
            for (cv::Point3f& p : image.corners->objectPoints)
                p.z = 5;
        cases.push_back(
            {"non-planar target without K", in, false, IntrinsicCalibrationError::NonPlanarNeedsK});
    }
    cases.push_back({"aborted", good.input, true, IntrinsicCalibrationError::Aborted});
    {
        IntrinsicCalibrationInput in = good.input;
        in.images[1].corners->imagePoints.pop_back();
        cases.push_back({"counts differ in a view", in, false, IntrinsicCalibrationError::OpenCvError});
    }
    {
        IntrinsicCalibrationInput in = good.input;
        in.flags = cv::CALIB_USE_INTRINSIC_GUESS;
        in.K = cv::Mat::zeros(3, 3, CV_64F);
        cases.push_back({"guess with zero K", in, false, IntrinsicCalibrationError::StartOutOfBounds});
    }
    {
        IntrinsicCalibrationInput in = good.input;
        in.images[0].path = pathIn(good.dir, "missing.png");
        cases.push_back(
            {"first used image cannot be read", in, false, IntrinsicCalibrationError::ImageUnreadable});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IntrinsicCalibrationResult r;
        DetectionCache cache;
        IntrinsicRunProgress progress;
        progress.beforeCalibration = [&c] { return !c.abort; };
        ASSERT_NO_THROW(r = calibrateIntrinsics(c.input, cache, progress));
        EXPECT_EQ(r.error, c.error) << r.message;
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.message.empty());
        EXPECT_TRUE(r.K.empty());
        EXPECT_EQ(fitCount(r), 0u);
        EXPECT_EQ(r.views.size(), c.input.images.size());
    }
}

// Start intrinsics that no lens can have are refused under the intrinsic
// guess before anything is calibrated, naming the entry, its value and its
// range. Such starts used to reach LAPACK as a system that is not finite,
// whose error handler ended the program (which the test main turns into a
// failure of the whole program).
TEST(CalibrateIntrinsics, StartsNoLensCanHaveAreRefused)
{
    Views v;
    makeViews(v, {}, 6);
    const cv::Mat K = cv::Mat(v.cam.K).clone();
    auto coefficient = [](int count, int index, double value) {
        cv::Mat kc = cv::Mat::zeros(1, count, CV_64F);
        kc.at<double>(index) = value;
        return kc;
    };
    auto withK = [&K](int row, int col, double value) {
        cv::Mat changed = K.clone();
        changed.at<double>(row, col) = value;
        return changed;
    };
    const int guess = cv::CALIB_USE_INTRINSIC_GUESS;
    const struct {
        const char* what;
        cv::Mat K, kc;
        int flags;
        const char* message;
    } cases[] = {
        {"k2 = 1e140 under 0x9", K, coefficient(5, 1, 1e140), guess | cv::CALIB_ZERO_TANGENT_DIST,
         "k2 = 1e+140, outside -1e+06 to 1e+06"},
        {"p1 = 1e100 under 0x1", K, coefficient(5, 2, 1e100), guess, "p1 = 1e+100, outside -1 to 1"},
        {"p1 = -1e100 under 0x81", K, coefficient(5, 2, -1e100), guess | cv::CALIB_FIX_K3,
         "p1 = -1e+100, outside -1 to 1"},
        {"k3 = 1e136 under 0x89", K, coefficient(5, 4, 1e136),
         guess | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST, "k3 = 1e+136, outside -1e+06 to 1e+06"},
        {"k4 = 2.7e189, rational", K, coefficient(8, 5, 2.7e189), guess | cv::CALIB_RATIONAL_MODEL,
         "k4 = 2.7e+189, outside -1e+06 to 1e+06"},
        {"fy = 6e-310", withK(1, 1, 6e-310), cv::Mat(), guess,
         "fy = 6e-310 px, outside 0.8 to 8e+06 px for a 800x600 image"},
        {"fx = 1e12", withK(0, 0, 1e12), cv::Mat(), guess,
         "fx = 1e+12 px, outside 0.8 to 8e+06 px for a 800x600 image"},
        {"cy far below", withK(1, 2, 1e5), cv::Mat(), guess,
         "cy = 100000 px, outside -6000 to 6600 px for a 800x600 image"},
        {"fx/fy = 1000", withK(0, 0, 9e5), cv::Mat(), guess, "fx/fy = 1000, outside 0.01 to 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IntrinsicCalibrationInput in = v.input;
        in.K = c.K;
        in.kc = c.kc;
        in.flags = c.flags;
        bool calibrating = false;
        IntrinsicRunProgress progress;
        progress.beforeCalibration = [&calibrating] { return calibrating = true; };
        DetectionCache cache;
        const IntrinsicCalibrationResult r = calibrateIntrinsics(in, cache, progress);
        EXPECT_EQ(r.error, IntrinsicCalibrationError::StartOutOfBounds);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(calibrating) << "refused before the calibration";
        EXPECT_TRUE(r.K.empty());
        EXPECT_TRUE(r.kc.empty());
        EXPECT_EQ(fitCount(r), 0u);
    }
    // Without the guess the start values are not read, so nothing is refused.
    IntrinsicCalibrationInput unread = v.input;
    unread.K = withK(1, 1, 6e-310);
    unread.kc = coefficient(5, 1, 1e140);
    unread.flags = cv::CALIB_ZERO_TANGENT_DIST;
    DetectionCache cache;
    const IntrinsicCalibrationResult r = calibrateIntrinsics(unread, cache);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(matNear(r.K, cv::Mat(v.cam.K), kFocalTolPx));
}

// Lens-like starts still calibrate under the guess and come back with the
// camera the corners were projected from: a five-coefficient lens (its
// coefficients), and a rational one whose k1 and k4 are large and nearly
// cancel (its projection over the whole image: numerator and denominator of
// the rational model trade off, so its coefficients are not unique).
TEST(CalibrateIntrinsics, LensLikeStartsRecoverTheTruth)
{
    const struct {
        const char* what;
        std::vector<double> truth, start;
        int flags;
    } cases[] = {
        {"five coefficients",
         {-0.28, 0.09, 0.0008, -0.0005, -0.02},
         {-0.2, 0.05, 0, 0, 0},
         cv::CALIB_USE_INTRINSIC_GUESS},
        {"rational",
         {2.5, -1.2, 0, 0, 0.3, 2.6, -1.0, 0.25},
         {2.4, -1.1, 0, 0, 0.25, 2.5, -0.9, 0.2},
         cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_RATIONAL_MODEL | cv::CALIB_ZERO_TANGENT_DIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Views v;
        makeViews(v, c.truth, 12);
        v.input.flags = c.flags;
        v.input.K = (cv::Mat_<double>(3, 3) << 880, 0, 390, 0, 880, 310, 0, 0, 1);
        v.input.kc = cv::Mat(c.start).reshape(1, 1).clone();
        DetectionCache cache;
        const IntrinsicCalibrationResult r = calibrateIntrinsics(v.input, cache);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_LT(r.rms, kRmsTolPx);
        EXPECT_TRUE(matNear(r.K, cv::Mat(v.cam.K), kFocalTolPx));
        const cv::Mat truth = cv::Mat(c.truth).reshape(1, 1);
        if (!(c.flags & cv::CALIB_RATIONAL_MODEL)) {
            EXPECT_TRUE(matNear(r.kc.colRange(0, truth.cols), truth, 1e-3)); // k3 trades off with k1, k2
        }
        // Rays across the image's field of view (|x| <= 0.44, |y| <= 0.33),
        // and across its inner 80 %. The corners, rounded to floats, leave
        // the rational model's outermost part free to about 0.1 px: there
        // the least-squares optimum (a Gauss-Newton descent solved by SVD)
        // lies 0.093 px from the truth, at 80 % of the field 0.0073 px.
        const struct {
            double reach, tolerance;
        } fields[] = {{1.0, c.flags & cv::CALIB_RATIONAL_MODEL ? 0.1 : 1e-2}, {0.8, 1e-2}};
        for (const auto& field : fields) {
            std::vector<cv::Point3f> rays;
            for (int i = -10; i <= 10; ++i)
                for (int j = -10; j <= 10; ++j)
                    rays.emplace_back(float(0.044 * field.reach * i), float(0.033 * field.reach * j), 1.f);
            std::vector<cv::Point2f> expected, found;
            const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
            cv::projectPoints(rays, zero, zero, cv::Mat(v.cam.K), truth, expected);
            cv::projectPoints(rays, zero, zero, r.K, r.kc, found);
            double largest = 0;
            for (size_t k = 0; k < rays.size(); ++k)
                largest = std::max(largest, cv::norm(expected[k] - found[k]));
            EXPECT_LT(largest, field.tolerance) << "px over " << field.reach << " of the field";
        }
    }
}

// A corner moved by a few pixels is an outlier above the threshold: listed,
// left out of the view's kept corners and projections, and counted in the
// view's error range.
TEST(CalibrateIntrinsics, OutliersAboveTheThresholdAreLeftOut)
{
    Views v;
    makeViews(v, {-0.12, 0.05, 0, 0, 0}, 8);
    v.input.flags = cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    const size_t view = 3, corner = 20;
    v.input.images[view].corners->imagePoints[corner] += cv::Point2f(6.f, 5.f);

    const struct {
        double threshold;
        bool removed;
    } cases[] = {{-1, false}, {5.0, true}, {100.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        v.input.outlierThreshold = c.threshold;
        DetectionCache cache;
        const IntrinsicCalibrationResult r = calibrateIntrinsics(v.input, cache);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.hasOutliers(), c.removed);
        for (size_t k = 0; k < r.views.size(); ++k) {
            SCOPED_TRACE(k);
            const IntrinsicViewFit& fit = *r.views[k].fit;
            const bool shifted = k == view && c.removed;
            EXPECT_EQ(fit.outliers, shifted ? std::vector<size_t>{corner} : std::vector<size_t>{});
            const size_t kept = shifted ? 53 : 54;
            EXPECT_EQ(fit.kept.imagePoints.size(), kept);
            EXPECT_EQ(fit.kept.objectPoints.size(), kept);
            EXPECT_EQ(fit.reprojectedPoints.size(), kept);
            ASSERT_EQ(fit.reprojErrors.size(), kept);
            for (const double e : fit.reprojErrors)
                EXPECT_LE(e, fit.largest);
        }
        const IntrinsicViewFit& fit = *r.views[view].fit;
        EXPECT_GT(fit.largest, 5.0) << "the range includes the moved corner";
        if (c.removed) {
            // The kept corners are the view's corners without the moved one.
            std::vector<cv::Point2f> expected = v.input.images[view].corners->imagePoints;
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(corner));
            EXPECT_EQ(fit.kept.imagePoints, expected);
        }
    }
}

// Rendered images of a known camera, detected by the run through the cache.
struct RenderedViews {
    QTemporaryDir dir;
    synth::Camera cam = synth::makeCamera(cv::Size(800, 600), 820, {-0.22, 0.09, 0, 0, 0});
    std::vector<synth::View> views;
    IntrinsicCalibrationInput input;

    explicit RenderedViews(int n, std::uint64_t seed = 11)
    {
        views = synth::boardViews(cam, kPattern, kSquare, n, seed);
        for (size_t i = 0; i < views.size(); ++i)
            input.images.push_back({write(QString("view%1.png").arg(i), views[i], i), true, std::nullopt});
        input.board.patternSize = kPattern;
        input.board.squareWidth = input.board.squareHeight = float(kSquare);
        input.flags = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
        input.K = cv::Mat::eye(3, 3, CV_64F);
    }
    std::string write(const QString& name, const synth::View& view, size_t seed) const
    {
        synth::RenderOptions render;
        render.supersample = 2;
        render.blurSigma = 0.7;
        render.noiseSigma = 2.0;
        render.seed = 100 + seed;
        const std::string path = pathIn(dir, name);
        cv::imwrite(path, synth::renderChessboard(cam, kPattern, kSquare, view, render));
        return path;
    }
};

// What the run told per image: 'S' not selected, 'R' reused, 'D' detected,
// 'G' given (stand-in corners), 'N' no board, 'E' error.
struct Told {
    std::string steps;
    IntrinsicRunProgress progress(int stopAfter = -1)
    {
        IntrinsicRunProgress p;
        p.image = [this, stopAfter](size_t i, const std::optional<BoardDetection>& d, bool reused) {
            steps += !d                                             ? 'S'
                     : d->outcome == BoardDetection::Outcome::Error ? 'E'
                     : !d->found()                                  ? 'N'
                     : reused                                       ? 'R'
                     : d->imageSize.area() > 0                      ? 'D'
                                                                    : 'G';
            return static_cast<int>(i) != stopAfter;
        };
        return p;
    }
};

TEST(CalibrateIntrinsics, DetectsRenderedImagesWithEitherDetector)
{
    RenderedViews scene(8);
    const std::string blank = pathIn(scene.dir, "blank.png");
    cv::imwrite(blank, cv::Mat(scene.cam.size, CV_8U, cv::Scalar(110)));
    scene.input.images.insert(scene.input.images.begin() + 2, {blank, true, std::nullopt});
    for (const bool radon : {false, true}) {
        SCOPED_TRACE(radon ? "own detector" : "OpenCV's detector");
        scene.input.board.radon = radon;
        DetectionCache cache;
        Told told;
        const IntrinsicCalibrationResult r = calibrateIntrinsics(scene.input, cache, told.progress());
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(told.steps, "DDNDDDDDD");
        std::printf("[ measured ] rendered 800x600, %s: fx %.3f fy %.3f cx %.3f cy %.3f, RMS %.4f px\n",
                    radon ? "own detector" : "OpenCV+adaptive", r.K.at<double>(0, 0), r.K.at<double>(1, 1),
                    r.K.at<double>(0, 2), r.K.at<double>(1, 2), r.rms);
        for (const auto& [row, col] :
             std::initializer_list<std::pair<int, int>>{{0, 0}, {1, 1}, {0, 2}, {1, 2}})
            EXPECT_NEAR(r.K.at<double>(row, col), scene.cam.K(row, col), kRenderedFocalTolPx);
        EXPECT_LT(r.rms, kRenderedRmsPx);
        EXPECT_EQ(r.imageSize, scene.cam.size);

        // The blank image: detected, no board, not used.
        const IntrinsicView& none = r.views[2];
        ASSERT_TRUE(none.detection);
        EXPECT_EQ(none.detection->outcome, BoardDetection::Outcome::NotFound);
        EXPECT_FALSE(none.corners);
        EXPECT_FALSE(none.used);
        EXPECT_FALSE(none.fit);
        for (size_t i : {0u, 1u, 3u, 8u}) {
            SCOPED_TRACE(i);
            const IntrinsicView& view = r.views[i];
            ASSERT_TRUE(view.corners && view.fit);
            EXPECT_EQ(view.corners->imagePoints, view.detection->corners);
            EXPECT_EQ(view.corners->objectPoints, synth::boardPoints(kPattern, kSquare));
            // The pose brings the board's points onto the detected corners.
            EXPECT_LT(view.fit->largest, 1.0);
            EXPECT_NEAR(view.fit->reprojError, 0, kRenderedRmsPx);
            EXPECT_GT(cv::norm(view.fit->tvec), 200);
        }
    }
}

// A second run detects nothing that is unchanged; a file that changed on
// disk is detected again; images not selected are skipped but keep the board
// the cache knows; a stand-in is told as given.
TEST(CalibrateIntrinsics, ReusesTheCacheAndDetectsWhatChanged)
{
    RenderedViews scene(6, 23);
    DetectionCache cache;
    Told first;
    ASSERT_TRUE(calibrateIntrinsics(scene.input, cache, first.progress()).ok());
    EXPECT_EQ(first.steps, "DDDDDD");

    Told second;
    const IntrinsicCalibrationResult again = calibrateIntrinsics(scene.input, cache, second.progress());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(second.steps, "RRRRRR");
    EXPECT_TRUE(again.views[0].reused);

    // View 1 is rendered anew from another pose; view 4 is left out; view 5's
    // corners come from elsewhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const synth::View other = synth::boardViews(scene.cam, kPattern, kSquare, 1, 97)[0];
    scene.write("view1.png", other, 7);
    scene.input.images[4].selected = false;
    scene.input.images[5].corners =
        BoardCorners{synth::projectBoard(scene.cam, kPattern, kSquare, scene.views[5]),
                     synth::boardPoints(kPattern, kSquare)};
    Told third;
    const IntrinsicCalibrationResult r = calibrateIntrinsics(scene.input, cache, third.progress());
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(third.steps, "RDRRSG");
    EXPECT_FALSE(r.views[1].reused);
    EXPECT_NE(r.views[1].corners->imagePoints, again.views[1].corners->imagePoints);
    EXPECT_TRUE(r.views[4].corners) << "the cache knows the board of the image left out";
    EXPECT_FALSE(r.views[4].used);
    EXPECT_FALSE(r.views[4].fit);
    EXPECT_FALSE(r.views[5].detection);
    EXPECT_TRUE(r.views[5].fit);
}

// Stopping during the detection pass ends the run; what was detected stays
// in the cache for the next run.
TEST(CalibrateIntrinsics, StopsWhenTheCallbackSaysSo)
{
    RenderedViews scene(5, 29);
    DetectionCache cache;
    Told stopped;
    const IntrinsicCalibrationResult r = calibrateIntrinsics(scene.input, cache, stopped.progress(1));
    EXPECT_EQ(r.error, IntrinsicCalibrationError::Aborted);
    EXPECT_EQ(stopped.steps, "DD");
    EXPECT_TRUE(r.views[1].corners);
    EXPECT_FALSE(r.views[2].detection);
    EXPECT_TRUE(r.K.empty());

    Told next;
    EXPECT_TRUE(calibrateIntrinsics(scene.input, cache, next.progress()).ok());
    EXPECT_EQ(next.steps, "RRDDD");
}

// A detector error is an outcome of its image, not of the run.
TEST(CalibrateIntrinsics, ADetectorErrorSkipsTheImage)
{
    RenderedViews scene(4, 31);
    scene.input.board.radon = true;
    scene.input.board.patternSize = cv::Size(2, 6); // refused by the own detector
    DetectionCache cache;
    Told told;
    const IntrinsicCalibrationResult r = calibrateIntrinsics(scene.input, cache, told.progress());
    EXPECT_EQ(told.steps, "EEEE");
    EXPECT_EQ(r.error, IntrinsicCalibrationError::NoViews);
    ASSERT_TRUE(r.views[0].detection);
    EXPECT_FALSE(r.views[0].detection->error.empty());
}

// OpenCV's 13 photographs of a 9 x 6 board (30 mm squares), detected by
// OpenCV's detector with the adaptive refinement; empty when they are not
// installed.
std::vector<IntrinsicImage> leftPhotographs()
{
    std::vector<IntrinsicImage> images;
    for (const std::string& path : testing_support::samplePhotographs(TESSIMO_SAMPLE_DATA, "left"))
        images.push_back({path, true, std::nullopt});
    return images;
}

// A start within the start bound can lead the solve to a camera no lens
// has, or to a model that misses the corners by squares, and corners listed
// in another order than their board points leave every model far from
// them: such a result is a failed run that names the entry or the RMS, its
// value and the limit, never a success. The starts are the dialog's
// (defaults with "Use intrinsic guess") on OpenCV's photographs: an
// imported K of 536/536/342/235 px with a large k1, and fx = fy = 2 px
// typed into a sensor calibrated before.
// Plain and lens-like runs, on the photographs too, still calibrate.
TEST(CalibrateIntrinsics, AResultNoLensHasOrThatMissesTheCornersFails)
{
    const std::vector<IntrinsicImage> photographs = leftPhotographs();
    if (photographs.empty())
        GTEST_SKIP() << "OpenCV's sample photographs are not installed";
    IntrinsicCalibrationInput photos;
    photos.images = photographs;
    photos.board.patternSize = kPattern;
    photos.board.squareWidth = photos.board.squareHeight = 30;
    IntrinsicCalibrationInput ownDetector = photos;
    ownDetector.board.radon = true;
    Views rendered;
    makeViews(rendered, {}, 8);
    Views columns;
    makeViews(columns, {}, 8);
    BoardCorners& file = *columns.input.images[3].corners;
    file.imagePoints = synth::columnByColumn(file.imagePoints, kPattern);

    const int defaults = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    const int guess = defaults | cv::CALIB_USE_INTRINSIC_GUESS;
    DetectionCache cache;
    IntrinsicCalibrationInput first = photos;
    first.flags = defaults;
    const IntrinsicCalibrationResult before = calibrateIntrinsics(first, cache);
    ASSERT_TRUE(before.ok()) << before.message;
    // A focal length of 2 px typed over the values OpenCV's calibration
    // alone gave these views: where OpenCV's solve ends from such a start
    // moves with the last digits of the principal point and coefficients.
    std::vector<std::vector<cv::Point3f>> boards;
    std::vector<std::vector<cv::Point2f>> corners;
    for (const IntrinsicView& view : before.views)
        if (view.used) {
            boards.push_back(view.corners->objectPoints);
            corners.push_back(view.corners->imagePoints);
        }
    cv::Mat typedFocal, typedKc, stdIn, stdEx, perView;
    std::vector<cv::Mat> rvecs, tvecs;
    cv::calibrateCamera(boards, corners, before.imageSize, typedFocal, typedKc, rvecs, tvecs, stdIn, stdEx,
                        perView, defaults, first.criteria);
    typedFocal.at<double>(0, 0) = typedFocal.at<double>(1, 1) = 2;
    auto k1 = [](double value) -> cv::Mat { return (cv::Mat_<double>(1, 5) << value, 0, 0, 0, 0); };
    const cv::Mat imported = (cv::Mat_<double>(3, 3) << 536, 0, 342, 0, 536, 235, 0, 0, 1);

    using E = IntrinsicCalibrationError;
    const struct {
        const char* what;
        const IntrinsicCalibrationInput* views;
        cv::Mat K, kc;
        int flags;
        E error;
        const char* message;
    } cases[] = {
        {"photographs, imported k1 = 5e5", &photos, imported, k1(5e5), guess, E::ResultOutOfBounds,
         "fx = 0.0442135 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
        {"photographs, imported k1 = 1e4", &photos, imported, k1(1e4), guess, E::ResultOutOfBounds,
         "fx = 0.000103376 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
        {"photographs, fx = fy = 2 px typed in", &photos, typedFocal, typedKc, guess, E::ResultOutOfBounds,
         "fx = 0.0399569 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
        {"photographs on the own detector, fx = fy = 2 px typed in", &ownDetector, typedFocal, typedKc, guess,
         E::RmsAboveHalfCornerSpacing,
         "RMS reprojection error = 1019.19 px, above 17.3825 px, half the 34.765 px between neighbouring "
         "corners"},
        {"a corner file listed column by column", &columns.input, cv::Mat(), cv::Mat(), defaults,
         E::RmsAboveHalfCornerSpacing, "RMS reprojection error = "},
        {"photographs, no start", &photos, cv::Mat(), cv::Mat(), defaults, E::None, ""},
        {"photographs, a lens-like start", &photos, before.K, k1(-0.3), guess, E::None, ""},
        {"photographs on the own detector", &ownDetector, cv::Mat(), cv::Mat(), defaults, E::None, ""},
        {"rendered, the truth as the start", &rendered.input, cv::Mat(rendered.cam.K), k1(0), guess, E::None,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IntrinsicCalibrationInput in = *c.views;
        in.K = c.K.clone();
        in.kc = c.kc.clone();
        in.flags = c.flags;
        const IntrinsicCalibrationResult r = calibrateIntrinsics(in, cache);
        EXPECT_EQ(r.error, c.error) << r.message;
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
        if (c.error != E::None) {
            EXPECT_TRUE(r.K.empty());
            EXPECT_EQ(fitCount(r), 0u);
            continue;
        }
        ASSERT_TRUE(r.ok());
        // How far a right run stays from both limits.
        std::vector<std::vector<cv::Point2f>> corners;
        for (const IntrinsicView& view : r.views)
            if (view.used)
                corners.push_back(view.corners->imagePoints);
        const double halfSpacing = cornerSpacing(corners) / 2;
        EXPECT_LT(r.rms, halfSpacing / 20);
        const double D = std::max(r.imageSize.width, r.imageSize.height);
        const double fx = r.K.at<double>(0, 0);
        double largestK = 0;
        for (int i = 0; i < r.kc.cols; ++i)
            largestK = std::max(largestK, std::abs(r.kc.at<double>(i)));
        std::printf("[ measured ] %s: RMS %.3g px, half the corner spacing %.4g px; fx %.1f px = %.0f x the "
                    "least and 1/%.0f of the most; largest |coefficient| %.3g\n",
                    c.what, r.rms, halfSpacing, fx, fx / (kStartFocalMinPerSide * D),
                    kStartFocalMaxPerSide * D / fx, largestK);
    }
}

} // namespace
