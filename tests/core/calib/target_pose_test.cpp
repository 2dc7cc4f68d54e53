// The target-pose run without a window: corners of a board seen by a known
// camera in, the board's pose out, with every solver.

#include "core/calib/target_pose.h"

#include "synthetic.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using testing_support::poseNear;

// Pose tolerances for poseNear, in degrees of rotation and millimetres of translation; a square is
// 25 mm, so 2 mm is under a tenth of a square.
constexpr double kExactDeg = 1e-3, kExactMm = 0.05;     // noise-free corners
constexpr double kNoisyDeg = 0.3, kNoisyMm = 2.0;       // 0.3 px noise on all 54 corners
constexpr double kNoisyP3PDeg = 1.0, kNoisyP3PMm = 5.0; // 0.3 px noise, four corners only

// One synthetic view together with everything needed to check a result: the camera, the board's
// true pose as a view, a ready TargetPoseInput and the true pose turned into a rotation matrix.
struct Scene {
    synth::Camera cam;
    synth::View view;
    TargetPoseInput input;
    cv::Mat R_true;
};

// Every call builds the same 800 x 600 camera and the same 9 x 6 board of 25 mm squares, so the
// scene has 54 corners, the count the tests expect. The noise uses a fixed seed, so two calls with
// the same noise give the same corners.
Scene makeScene(double noise)
{
    Scene s;
    s.cam = synth::makeCamera(cv::Size(800, 600), 900, {-0.1, 0.03, 0, 0, 0});
    const cv::Size pattern(9, 6);
    s.view = synth::boardViews(s.cam, pattern, 25, 1, 21)[0];
    // poseNear compares rotation matrices, so the view's Rodrigues vector is turned into R_true
    // once here.
    cv::Rodrigues(cv::Mat(s.view.rvec), s.R_true);
    s.input.imagePoints = synth::projectBoard(s.cam, pattern, 25, s.view);
    cv::RNG rng(5);
    synth::addCornerNoise(s.input.imagePoints, noise, rng, synth::NoiseOrder::YFirst);
    s.input.patternSize = pattern;
    s.input.squareWidth = s.input.squareHeight = 25;
    s.input.K = cv::Mat(s.cam.K);
    s.input.kc = s.cam.kc;
    return s;
}

// Runs each solver twice, first on exact corners and then on corners with 0.3 px noise. The scene
// is built once per noise level and shared by all five cases.
TEST(EstimateTargetPose, EverySolverFindsTheBoard)
{
    const struct {
        const char* what;
        PnpMethod method;
        bool ransac;
        size_t points;
    } cases[] = {
        {"iterative", PnpMethod::Iterative, false, 54},
        {"EPnP", PnpMethod::EPnP, false, 54},
        {"iterative with RANSAC", PnpMethod::Iterative, true, 54},
        {"EPnP with RANSAC", PnpMethod::EPnP, true, 54},
        {"P3P on the outer corners", PnpMethod::P3P, true, 4},
    };
    for (const double noise : {0.0, 0.3}) {
        const Scene s = makeScene(noise);
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", noise " << noise);
            // Copying the input copies the cv::Mat headers, not their data. Each case therefore
            // only assigns fields and never writes into a shared matrix.
            TargetPoseInput in = s.input;
            in.method = c.method;
            in.ransac = c.ransac;
            in.ransacMaxError = 2.0;
            const TargetPoseResult r = estimateTargetPose(in);
            ASSERT_TRUE(r.ok()) << r.message;
            const bool p3p = c.method == PnpMethod::P3P;
            // P3P works from just four corners, so it gets the looser noisy bounds. With noise 0,
            // every solver must meet the exact bounds.
            const double maxDeg = noise == 0 ? kExactDeg : p3p ? kNoisyP3PDeg : kNoisyDeg;
            const double maxMm = noise == 0 ? kExactMm : p3p ? kNoisyP3PMm : kNoisyMm;
            EXPECT_TRUE(poseNear(r.R, r.tvec, s.R_true, cv::Mat(s.view.tvec), maxDeg, maxMm));
            // P3P is asked for RANSAC here, yet ransacUsed must come back false. ransacUsed may be
            // true only for the 54-corner solvers that asked for RANSAC.
            EXPECT_EQ(r.ransacUsed, c.ransac && c.method != PnpMethod::P3P);
            EXPECT_EQ(r.imagePoints.size(), c.points);
            ASSERT_EQ(r.errors.size(), c.points);
            // noise is a double, so 0.0 picks the 1e-3 px bound and 0.3 picks the 1 px bound.
            EXPECT_LT(r.rms, noise ? 1.0 : 1e-3);
            EXPECT_LE(r.smallest, r.largest);
            if (c.method == PnpMethod::P3P) {
                // The four outer corners, once round the board.
                const std::vector<cv::Point3f> outer = {{0, 0, 0}, {200, 0, 0}, {200, 125, 0}, {0, 125, 0}};
                // On a 9 x 6 pattern the far corners lie at x = 8 * 25 = 200 and y = 5 * 25 = 125.
                EXPECT_EQ(r.objectPoints, outer);
            }
        }
    }
}

// RANSAC drops corners that were moved far away and computes the pose and
// the errors from the rest.
TEST(EstimateTargetPose, RansacLeavesOutMovedCorners)
{
    // The three corners moved by (25, -30) px should fall outside the default RANSAC threshold.
    // That leaves 54 - 3 = 51 inliers.
    Scene s = makeScene(0);
    for (const size_t k : {3u, 17u, 40u})
        s.input.imagePoints[k] += cv::Point2f(25, -30);
    s.input.ransac = true;
    const TargetPoseResult r = estimateTargetPose(s.input);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.inliers, 51);
    EXPECT_EQ(r.imagePoints.size(), 51u);
    EXPECT_TRUE(poseNear(r.R, r.tvec, s.R_true, cv::Mat(s.view.tvec), kExactDeg, kExactMm));
    // A largest error below 0.01 px shows that the moved corners are left out of the errors, and
    // not only out of the pose.
    EXPECT_LT(r.largest, 1e-2);
}

// Each broken input must come back as a specific error code with a message and an empty pose,
// never as an exception.
TEST(EstimateTargetPose, FailuresComeBackAsCodes)
{
    const Scene s = makeScene(0);
    struct Case {
        const char* what;
        TargetPoseInput input;
        TargetPoseError error;
    };
    std::vector<Case> cases;
    {
        TargetPoseInput in = s.input;
        // 53 corners against a 9 x 6 pattern.
        in.imagePoints.pop_back();
        cases.push_back({"corners do not fit the pattern", in, TargetPoseError::BadInput});
    }
    {
        TargetPoseInput in = s.input;
        in.K = cv::Mat(3, 3, CV_64F, cv::Scalar(0)); // a new matrix: K is shared with the scene
        cases.push_back({"zero K", in, TargetPoseError::BadInput});
    }
    {
        TargetPoseInput in = s.input;
        in.kc = cv::Mat(1, 3, CV_64F, cv::Scalar(0));
        // Three coefficients must pass the input check and fail inside OpenCV, so the expected
        // code is OpenCvError, not BadInput.
        cases.push_back({"three distortion coefficients", in, TargetPoseError::OpenCvError});
    }
    {
        TargetPoseInput in = s.input;
        cv::RNG rng(9);
        // Uniform points over the 800 x 600 image fit no board pose. With a 0.01 px threshold,
        // RANSAC should find no consensus.
        for (cv::Point2f& p : in.imagePoints) {
            const float y = rng.uniform(0.f, 600.f), x = rng.uniform(0.f, 800.f);
            p = cv::Point2f(x, y);
        }
        in.ransac = true;
        in.ransacMaxError = 0.01;
        cases.push_back({"scattered corners under RANSAC", in, TargetPoseError::NoSolution});
    }
    {
        TargetPoseInput in = s.input;
        in.kc = (cv::Mat_<double>(1, 5) << 0, 0, 0, 0, 1e136);
        cases.push_back({"k3 = 1e136, which projects no corner", in, TargetPoseError::NoSolution});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TargetPoseResult r;
        ASSERT_NO_THROW(r = estimateTargetPose(c.input));
        EXPECT_EQ(r.error, c.error) << r.message;
        EXPECT_FALSE(r.message.empty());
        EXPECT_TRUE(r.R.empty());
    }
}

// The whole run on a rendered image: the board is found (by either detector)
// and its pose comes out near the truth. A 9 x 6 board can be read from
// either end; the detector's first corner says which end is the origin.
TEST(EstimateTargetPose, FindsTheBoardInAnImageWithEitherDetector)
{
    const Scene s = makeScene(0);
    synth::RenderOptions render;
    render.blurSigma = 0.6;
    render.noiseSigma = 1.5;
    // Blur and pixel noise keep the detector from seeing ideal edges. The projected corners are
    // kept as truth before the copies below clear them.
    const cv::Mat image = synth::renderChessboard(s.cam, s.input.patternSize, 25, s.view, render);
    const std::vector<cv::Point2f> truth = s.input.imagePoints;
    for (const bool radon : {false, true}) {
        SCOPED_TRACE(radon ? "own detector" : "OpenCV's detector");
        TargetPoseInput in = s.input;
        // Clearing the corners and giving an image makes estimateTargetPose detect the board
        // itself.
        in.imagePoints.clear();
        in.image = image;
        in.detection.radon = radon;
        const TargetPoseResult r = estimateTargetPose(in);
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_EQ(r.imagePoints.size(), 54u);
        cv::Mat R_true = s.R_true, t_true = cv::Mat(s.view.tvec);
        // If the first detected corner lies nearer the last true corner, the detector read the
        // board from the other end.
        if (cv::norm(r.imagePoints.front() - truth.back()) <
            cv::norm(r.imagePoints.front() - truth.front())) {
            // Turned by 180 degrees about the board's normal, origin at the last corner.
            const cv::Mat Rz = (cv::Mat_<double>(3, 3) << -1, 0, 0, 0, -1, 0, 0, 0, 1);
            const cv::Mat last = (cv::Mat_<double>(3, 1) << 8 * 25, 5 * 25, 0);
            // The new origin is the old corner (200, 125, 0), which the camera sees at R * last +
            // t. Its x and y axes flip, so R is multiplied by Rz. Both lines use the old R_true,
            // so this order is required.
            t_true = R_true * last + t_true;
            R_true = R_true * Rz;
        }
        EXPECT_TRUE(poseNear(r.R, r.tvec, R_true, t_true, kNoisyDeg, kNoisyMm));
        EXPECT_LT(r.rms, 0.5);
        EXPECT_EQ(r.errors.size(), 54u);
    }
}

// Intrinsics calibrated for another image size are refused before the
// board is looked for (the pattern below would make the detector raise), in
// an image or with corners found in an image of a given size. An unknown
// size on either side is not refused.
TEST(EstimateTargetPose, IntrinsicsOfAnotherImageSizeAreRefusedFirst)
{
    const Scene s = makeScene(0);
    // A uniform grey image, so the board is never found. Only the size check can produce
    // ImageSizeMismatch.
    const cv::Mat image(s.cam.size, CV_8U, cv::Scalar(110)); // 800 x 600
    const struct {
        const char* what;
        bool corners; // corners given (with imageSize) rather than the image
        cv::Size intrinsicsSize, imageSize;
        bool refused;
    } cases[] = {
        {"image of another size", false, cv::Size(1024, 768), cv::Size(), true},
        {"corners of an image of another size", true, cv::Size(1024, 768), cv::Size(800, 600), true},
        {"image of the intrinsics' size", false, cv::Size(800, 600), cv::Size(), false},
        {"intrinsics of unknown size", false, cv::Size(), cv::Size(), false},
        {"corners of an image of unknown size", true, cv::Size(1024, 768), cv::Size(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TargetPoseInput in = s.input;
        in.intrinsicsSize = c.intrinsicsSize;
        in.imageSize = c.imageSize;
        if (!c.corners) {
            in.imagePoints.clear();
            in.image = image;
            // Cases that pass the size check reach detection and fail there with some other error.
            // Only the absence of ImageSizeMismatch is checked for them.
            in.patternSize = cv::Size(1, 0);
        }
        TargetPoseResult r;
        ASSERT_NO_THROW(r = estimateTargetPose(in));
        if (!c.refused) {
            EXPECT_NE(r.error, TargetPoseError::ImageSizeMismatch) << r.message;
            continue;
        }
        EXPECT_EQ(r.error, TargetPoseError::ImageSizeMismatch);
        // In the image case imageSize was left empty, yet the result reports 800 x 600. The size
        // is therefore taken from the image itself.
        EXPECT_EQ(r.intrinsicsSize, cv::Size(1024, 768));
        EXPECT_EQ(r.imageSize, cv::Size(800, 600));
        EXPECT_EQ(r.message,
                  "the image is 800x600 px, but the intrinsics were calibrated for 1024x768 px images");
        EXPECT_TRUE(r.R.empty());
        EXPECT_TRUE(r.imagePoints.empty());
    }
}

// Detection failures are told apart. An empty image counts as BoardNotFound, like a blank one,
// while a pattern the detector rejects gives DetectionError.
TEST(EstimateTargetPose, DetectionFailuresComeBackAsCodes)
{
    const Scene s = makeScene(0);
    const cv::Mat blank(s.cam.size, CV_8U, cv::Scalar(110));
    const struct {
        const char* what;
        cv::Mat image;
        cv::Size pattern;
        TargetPoseError error;
    } cases[] = {
        {"no board in the image", blank, s.input.patternSize, TargetPoseError::BoardNotFound},
        {"no image", cv::Mat(), s.input.patternSize, TargetPoseError::BoardNotFound},
        {"pattern the detector refuses", blank, cv::Size(1, 0), TargetPoseError::DetectionError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TargetPoseInput in = s.input;
        in.imagePoints.clear();
        in.image = c.image;
        in.patternSize = c.pattern;
        TargetPoseResult r;
        ASSERT_NO_THROW(r = estimateTargetPose(in));
        EXPECT_EQ(r.error, c.error) << r.message;
        EXPECT_FALSE(r.message.empty());
        EXPECT_TRUE(r.R.empty());
    }
}

} // namespace
