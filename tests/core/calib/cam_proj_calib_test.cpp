#include "core/calib/cam_proj_calib.h"
#include "core/geometry/corner_refinement.h"
#include "core/geometry/rotation_checks.h"
#include "core/structured_light/gray_code_decoder.h"
#include "core/structured_light/image_sets.h"
#include "core/structured_light/projector_corners.h"

#include "camproj_sim.h"
#include "start_scan_rig.h"
#include "synthetic.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr double kMaxCornerRmsPx = 0.2;     // projector corners against the truth
constexpr double kMaxFocalShare = 0.005;    // fx, fy
constexpr double kMaxPrincipalPx = 2.0;     // cx, cy
constexpr double kMaxRotationDeg = 0.1;     // camera -> projector rotation
constexpr double kMaxBaselineShare = 0.005; // translation error as a share of the baseline
// Tight criteria, so that these checks measure the calibration and not
// where a looser epsilon lets the optimisation stop.
const cv::TermCriteria kConverged(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 300, 1e-9);

// What the dialog computes for one set, from the captures to the projector
// corners, with its default options.
struct SetData {
    std::vector<cv::Point3f> objectPoints;
    std::vector<cv::Point2f> camCorners, projCorners, projTruth;
};

class SimulatedRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rig = new synth::CamProjRig(synth::makeCamProjRig());
        const synth::CamProjScene scene;
        const std::vector<synth::View> views = synth::camProjViews(*rig, scene, 12, 21);
        sets = new std::vector<SetData>;
        for (const synth::View& view : views) {
            synth::CamProjSetTruth truth;
            const std::vector<cv::Mat> images = synth::renderCamProjSet(*rig, scene, view, &truth);
            cv::Mat decoded, minMax;
            const DecodeResult r = decodeImageSetImages(
                static_cast<int>(images.size()), [&](int i) { return images[static_cast<size_t>(i)]; },
                decoded, minMax, rig->projector.size, 0.7f, 5);
            ASSERT_TRUE(r.ok) << r.error;
            std::vector<cv::Point2f> found, corners;
            ASSERT_TRUE(
                cv::findChessboardCorners(images[0], scene.pattern, found, cv::CALIB_CB_ADAPTIVE_THRESH));
            std::vector<int> windows;
            refineCornersAdaptive(images[0], found, 0.1, cv::Size(1, 1), corners, windows);
            SetData set;
            set.objectPoints = truth.objectPoints;
            set.camCorners = corners;
            std::vector<int> failed;
            extractProjectorCorners(decoded, minMax, corners, set.projCorners, failed,
                                    ProjectorCornerOptions());
            set.projTruth = truth.projectorCorners;
            for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
                set.objectPoints.erase(set.objectPoints.begin() + *it);
                set.camCorners.erase(set.camCorners.begin() + *it);
                set.projTruth.erase(set.projTruth.begin() + *it);
            }
            sets->push_back(set);
        }
    }
    static void TearDownTestSuite()
    {
        delete rig;
        delete sets;
    }

    static void checkProjectorIntrinsics();
    static void checkStereo();

    static synth::CamProjRig* rig;
    static std::vector<SetData>* sets;
};

synth::CamProjRig* SimulatedRig::rig = nullptr;
std::vector<SetData>* SimulatedRig::sets = nullptr;

} // namespace

// Rendering the rig's sets is the expensive part, so one test checks the
// projector corners, the projector calibration and the stereo calibration.
TEST_F(SimulatedRig, CornersAndBothCalibrationsMatchTheTruth)
{
    SCOPED_TRACE("projector corners");
    {
        double sum = 0;
        size_t count = 0;
        for (const SetData& set : *sets) {
            for (size_t k = 0; k < set.projCorners.size(); ++k) {
                const cv::Point2f d = set.projCorners[k] - set.projTruth[k];
                sum += d.dot(d);
                ++count;
            }
        }
        ASSERT_GT(count, 0.95 * 54 * sets->size()); // nearly every corner carried over
        const double rms = std::sqrt(sum / count);
        std::printf("projector corners: %zu, RMS %.4f px\n", count, rms);
        EXPECT_LT(rms, kMaxCornerRmsPx);
    }
    checkProjectorIntrinsics();
    checkStereo();
}

void SimulatedRig::checkProjectorIntrinsics()
{
    ProjectorCalibInput input;
    for (const SetData& set : *sets) {
        input.objectPoints.push_back(set.objectPoints);
        input.projCorners.push_back(set.projCorners);
    }
    input.projectorSize = rig->projector.size;
    IntrinsicFlagOptions options; // k3 fixed, no tangential distortion
    options.fixK[2] = true;
    input.flags = intrinsicFlags(options);
    input.criteria = kConverged;
    const ProjectorCalibResult r = calibrateProjectorIntrinsics(input);
    ASSERT_TRUE(r.ok) << r.error;
    const cv::Matx33d& K = rig->projector.K;
    std::printf("projector fx %.2f (%.2f) fy %.2f (%.2f) cx %.2f (%.2f) cy %.2f (%.2f) rms %.4f\n",
                r.K.at<double>(0, 0), K(0, 0), r.K.at<double>(1, 1), K(1, 1), r.K.at<double>(0, 2), K(0, 2),
                r.K.at<double>(1, 2), K(1, 2), r.rms);
    EXPECT_NEAR(r.K.at<double>(0, 0), K(0, 0), kMaxFocalShare * K(0, 0));
    EXPECT_NEAR(r.K.at<double>(1, 1), K(1, 1), kMaxFocalShare * K(1, 1));
    EXPECT_NEAR(r.K.at<double>(0, 2), K(0, 2), kMaxPrincipalPx);
    EXPECT_NEAR(r.K.at<double>(1, 2), K(1, 2), kMaxPrincipalPx);
    ASSERT_EQ(r.rvecs.size(), sets->size());
    EXPECT_EQ(r.perViewErrors.size(), sets->size());

    // The file the sensor tree imports.
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/Proj-Intr.yml").toStdString();
    ASSERT_TRUE(writeProjectorIntrinsicsFile(path, input.projectorSize, r.K, r.kc, r.rms));
    cv::FileStorage fs(path, cv::FileStorage::READ);
    cv::Mat K2;
    cv::Size size;
    fs["K"] >> K2;
    fs["imgSize"] >> size;
    EXPECT_EQ(size, input.projectorSize);
    EXPECT_TRUE(testing_support::matNear(K2, r.K, 1e-9));
    std::string error;
    EXPECT_FALSE(writeProjectorIntrinsicsFile(dir.path().toStdString() + "/missing/Proj-Intr.yml", size, r.K,
                                              r.kc, r.rms, &error));
    EXPECT_FALSE(error.empty());
}

void SimulatedRig::checkStereo()
{
    CamProjStereoInput input;
    for (const SetData& set : *sets) {
        input.objectPoints.push_back(set.objectPoints);
        input.camCorners.push_back(set.camCorners);
        input.projCorners.push_back(set.projCorners);
    }
    input.cameraSize = rig->camera.size;
    input.projectorSize = rig->projector.size;
    IntrinsicFlagOptions options;
    options.fixK[2] = true;
    input.projFlags = intrinsicFlags(options);
    options.tangential = true; // the camera's lens is slightly decentred
    input.camFlags = intrinsicFlags(options);
    input.criteria = kConverged;
    const CamProjStereoResult r = calibrateCamProjStereo(input);
    ASSERT_TRUE(r.ok) << r.error;
    const cv::Mat R_true(rig->R_proj_cam), T_true(rig->t_proj_cam);
    const double angle = rotationAngleDeg(r.R, R_true);
    const double dT = cv::norm(r.T - T_true);
    std::printf("stereo: R off by %.4f deg, T off by %.3f mm of a %.1f mm baseline, rms %.4f\n", angle, dT,
                rig->baseline(), r.rms);
    EXPECT_LT(angle, kMaxRotationDeg);
    EXPECT_LT(dT, kMaxBaselineShare * rig->baseline());
    EXPECT_NEAR(r.projK.at<double>(0, 0), rig->projector.K(0, 0), kMaxFocalShare * rig->projector.K(0, 0));
    EXPECT_NEAR(r.camK.at<double>(0, 0), rig->camera.K(0, 0), kMaxFocalShare * rig->camera.K(0, 0));
    ASSERT_EQ(r.perViewErrors.rows, static_cast<int>(sets->size()));
    ASSERT_EQ(r.camRvecs.size(), sets->size());
    // Per-set poses: the camera's and the projector's views of one board
    // differ by the stereo pose.
    for (size_t i = 0; i < sets->size(); ++i) {
        cv::Mat Rc, Rp;
        cv::Rodrigues(r.camRvecs[i], Rc);
        cv::Rodrigues(r.projRvecs[i], Rp);
        EXPECT_LT(rotationAngleDeg(Rp, r.R * Rc), 0.2) << i;
        EXPECT_LT(cv::norm(r.projTvecs[i] - (r.R * r.camTvecs[i] + r.T)), 2.0) << i;
    }

    // Too few sets, and corners that do not match.
    CamProjStereoInput two = input;
    two.objectPoints.resize(2);
    two.camCorners.resize(2);
    two.projCorners.resize(2);
    EXPECT_FALSE(calibrateCamProjStereo(two).ok);
    CamProjStereoInput broken = input;
    broken.projCorners[1].pop_back();
    EXPECT_FALSE(calibrateCamProjStereo(broken).ok);
}

namespace {

// Both calibrations of four views of synth::squarePoints() by a 640x480
// camera and projector: the projector alone, from `projector`, and camera
// and projector together.
struct BothCalibrations {
    ProjectorCalibResult alone;
    CamProjStereoResult together;
};

BothCalibrations calibrateBoth(const std::vector<std::vector<cv::Point2f>>& camera,
                               const std::vector<std::vector<cv::Point2f>>& projector, int flags)
{
    ProjectorCalibInput in;
    in.objectPoints.assign(projector.size(), synth::squarePoints());
    in.projCorners = projector;
    in.projectorSize = cv::Size(640, 480);
    in.flags = flags;
    CamProjStereoInput both;
    both.objectPoints = in.objectPoints;
    both.camCorners = camera;
    both.projCorners = projector;
    both.cameraSize = both.projectorSize = in.projectorSize;
    both.camFlags = both.projFlags = flags;
    return {calibrateProjectorIntrinsics(in), calibrateCamProjStereo(both)};
}

} // namespace

// A device whose calibration gives focal lengths that are not positive is
// no camera: the calibration fails and says so, naming the device, for the
// projector alone and for camera and projector together.
TEST(CamProjCalib, FocalLengthsThatAreNotPositiveFailTheCalibration)
{
    const int flags = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    const ProjectorCalibResult alone = calibrateBoth({}, synth::scatteredSquareViews(), flags).alone;
    EXPECT_FALSE(alone.ok);
    EXPECT_EQ(alone.error, "the calibration gave the projector focal lengths that are not positive (fx = "
                           "-266.033 px, fy = -266.033 px)");
    EXPECT_FALSE(alone.openCvError) << "the program's own refusal";
    EXPECT_EQ(alone.nonPositiveDevice, 1);

    // Together, with k1 and k2 fixed as well, the refinement ends with the
    // projector's focal lengths negative.
    const std::array<std::vector<std::vector<cv::Point2f>>, 2> pairs = synth::scatteredSquareViewPairs();
    const CamProjStereoResult together =
        calibrateBoth(pairs[0], pairs[1], flags | cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2).together;
    EXPECT_FALSE(together.ok);
    EXPECT_EQ(
        together.error.rfind("the calibration gave the projector focal lengths that are not positive", 0), 0u)
        << together.error;
    EXPECT_FALSE(together.openCvError);
    EXPECT_EQ(together.nonPositiveDevice, 1);
}

// A board pose or an RMS error of one set that is not finite would reach the
// error view and the board axes: the check both calibration steps end with
// refuses the result and names the set and the device. The faults are
// injected into results that passed, as a degenerate solvePnP leaves them.
TEST(CamProjCalib, ASetPoseOrErrorThatIsNotFiniteFailsTheResult)
{
    const int flags = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    const BothCalibrations good = calibrateBoth(
        synth::squareViews(), synth::squareViews(cv::Vec3d(0, 0.1, 0), cv::Vec3d(-100, 0, 0)), flags);
    ASSERT_TRUE(good.alone.ok) << good.alone.error;
    ASSERT_TRUE(good.together.ok) << good.together.error;
    EXPECT_EQ(nonFiniteSetResult(good.alone), "");
    EXPECT_EQ(nonFiniteSetResult(good.together), "");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    enum class Fault { Rvec, Tvec, Error, NegativeError, MissingPose };
    struct Case {
        const char* device; // whose result is spoilt
        int set;
        Fault fault;
    };
    const Case cases[] = {{"camera", 3, Fault::Rvec},
                          {"camera", 0, Fault::Tvec},
                          {"camera", 1, Fault::Error},
                          {"projector", 3, Fault::Rvec},
                          {"projector", 2, Fault::Tvec},
                          {"projector", 1, Fault::Error},
                          {"projector", 0, Fault::NegativeError},
                          {"projector", 2, Fault::MissingPose}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " set " + std::to_string(c.set) + " fault " +
                     std::to_string(static_cast<int>(c.fault)));
        const bool camera = std::string(c.device) == "camera";
        CamProjStereoResult together = good.together;
        ProjectorCalibResult alone = good.alone;
        // Deep copies: the results share their matrices with `good`.
        for (auto* poses : {&together.camRvecs, &together.camTvecs, &together.projRvecs, &together.projTvecs,
                            &alone.rvecs, &alone.tvecs})
            for (cv::Mat& m : *poses)
                m = m.clone();
        together.perViewErrors = together.perViewErrors.clone();
        const size_t k = static_cast<size_t>(c.set);
        std::vector<cv::Mat>& rvecs = camera ? together.camRvecs : together.projRvecs;
        std::vector<cv::Mat>& tvecs = camera ? together.camTvecs : together.projTvecs;
        double& error = together.perViewErrors.at<double>(c.set, camera ? 0 : 1);
        switch (c.fault) {
        case Fault::Rvec:
            rvecs[k].at<double>(1) = nan;
            alone.rvecs[k].at<double>(1) = nan;
            break;
        case Fault::Tvec:
            tvecs[k].at<double>(2) = inf;
            alone.tvecs[k].at<double>(2) = -inf;
            break;
        case Fault::Error:
            error = nan;
            alone.perViewErrors[k] = inf;
            break;
        case Fault::NegativeError:
            error = -1;
            alone.perViewErrors[k] = -1;
            break;
        case Fault::MissingPose:
            rvecs[k].release();
            alone.rvecs[k].release();
            break;
        }
        int set = -1;
        EXPECT_EQ(nonFiniteSetResult(together, &set),
                  "the calibration gave the " + std::string(c.device) +
                      " a board pose or reprojection error that is not finite for set " +
                      std::to_string(c.set));
        EXPECT_EQ(set, c.set);
        if (camera)
            continue;
        set = -1;
        EXPECT_EQ(
            nonFiniteSetResult(alone, &set, [](int s) { return "image set " + std::to_string(s + 4); }),
            "the calibration gave the projector a board pose or reprojection error that is not finite for "
            "image set " +
                std::to_string(c.set + 4));
        EXPECT_EQ(set, c.set);
    }
}

// Projector corners far outside the projector's image are no measurement:
// near the end of the float range they would make the calibration end the
// process. Both calibrations refuse them before they start.
TEST(CamProjCalib, CornersFarOutsideTheProjectorAreRefused)
{
    std::vector<std::vector<cv::Point2f>> corners = synth::squareViews();
    corners[2] = {{1.26e34f, 10}, {20, -1.76e38f}, {1.26e34f, 1.26e34f}, {9.46e35f, -1.76e38f}};
    const BothCalibrations r = calibrateBoth(synth::squareViews(), corners, 0);
    EXPECT_FALSE(r.alone.ok);
    EXPECT_EQ(r.alone.error, "the projector corners of set 2: point 0 has x = 1.26e+34 px, outside -640 to "
                             "1280 px for a 640x480 image");
    EXPECT_FALSE(r.together.ok);
    EXPECT_NE(r.together.error.find("imagePoints2: point 8 has x = 1.26e+34 px"), std::string::npos)
        << r.together.error;
}

// Start intrinsics that no lens can have are refused by both calibration
// steps before anything is calibrated, naming the device, the entry and its
// value, as the program's own refusal and not as OpenCV's error; lens-like
// starts still calibrate.
TEST(CamProjCalib, StartsNoLensCanHaveAreRefused)
{
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 800, 240, 0, 0, 1);
    auto coefficient = [](int index, double value) {
        cv::Mat kc = cv::Mat::zeros(1, 8, CV_64F);
        kc.at<double>(index) = value;
        return kc;
    };
    cv::Mat denormalFy = K.clone();
    denormalFy.at<double>(1, 1) = 6e-310;
    const int guess = cv::CALIB_USE_INTRINSIC_GUESS;
    const struct {
        const char* what;
        cv::Mat camK, camKc, projK, projKc;
        int camFlags, projFlags;
        int refused; // device refused in the stereo step, -1 for none
        const char* error;
    } cases[] = {
        {"projector k3 = 1e136", cv::Mat(), cv::Mat(), K, coefficient(4, 1e136), 0, guess, 1,
         "the projector's start intrinsics belong to no lens: k3 = 1e+136, outside -1e+06 to 1e+06"},
        {"projector p1 = 1e100", cv::Mat(), cv::Mat(), K, coefficient(2, 1e100), 0, guess, 1,
         "the projector's start intrinsics belong to no lens: p1 = 1e+100, outside -1 to 1"},
        {"projector fy = 6e-310", cv::Mat(), cv::Mat(), denormalFy, cv::Mat(), 0, guess, 1,
         "the projector's start intrinsics belong to no lens: fy = 6e-310 px, outside 0.64 to 6.4e+06 px for "
         "a "
         "640x480 image"},
        {"camera k2 = 1e140 held fixed", K, coefficient(1, 1e140), cv::Mat(), cv::Mat(),
         cv::CALIB_FIX_INTRINSIC, 0, 0,
         "the camera's start intrinsics belong to no lens: k2 = 1e+140, outside -1e+06 to 1e+06"},
        {"camera k4 = 2.7e189 under the guess", K, coefficient(5, 2.7e189), cv::Mat(), cv::Mat(),
         guess | cv::CALIB_RATIONAL_MODEL, 0, 0,
         "the camera's start intrinsics belong to no lens: k4 = 2.7e+189, outside -1e+06 to 1e+06"},
        {"not read without the guess", denormalFy, coefficient(1, 1e140), denormalFy, coefficient(4, 1e136),
         0, 0, -1, ""},
        {"lens-like starts", K, (cv::Mat_<double>(1, 5) << -0.2, 0.05, 0.001, 0, 0), K,
         (cv::Mat_<double>(1, 8) << 2.5, -1.2, 0, 0, 0.3, 2.6, -1.0, 0.25), guess, guess, -1, ""},
    };
    const std::vector<std::vector<cv::Point2f>> camera = synth::squareViews();
    const std::vector<std::vector<cv::Point2f>> projector =
        synth::squareViews(cv::Vec3d(0, 0.1, 0), cv::Vec3d(-100, 0, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProjectorCalibInput alone;
        alone.objectPoints.assign(projector.size(), synth::squarePoints());
        alone.projCorners = projector;
        alone.projectorSize = cv::Size(640, 480);
        alone.K = c.projK;
        alone.kc = c.projKc;
        alone.flags = c.projFlags | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
        const ProjectorCalibResult a = calibrateProjectorIntrinsics(alone);
        const bool projectorRefused = c.refused == 1;
        EXPECT_EQ(a.ok, !projectorRefused) << a.error;
        EXPECT_EQ(a.refusedStart, projectorRefused ? 1 : -1);
        EXPECT_FALSE(a.openCvError);
        if (projectorRefused) {
            EXPECT_EQ(a.error, c.error);
            EXPECT_TRUE(a.K.empty());
        }

        CamProjStereoInput both;
        both.objectPoints = alone.objectPoints;
        both.camCorners = camera;
        both.projCorners = projector;
        both.cameraSize = both.projectorSize = alone.projectorSize;
        both.camK = c.camK;
        both.camKc = c.camKc;
        both.projK = c.projK;
        both.projKc = c.projKc;
        both.camFlags = c.camFlags | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
        both.projFlags = c.projFlags | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
        const CamProjStereoResult b = calibrateCamProjStereo(both);
        EXPECT_EQ(b.ok, c.refused < 0) << b.error;
        EXPECT_EQ(b.refusedStart, c.refused);
        EXPECT_FALSE(b.openCvError);
        EXPECT_EQ(b.error, c.error);
        if (c.refused >= 0) {
            EXPECT_TRUE(b.camK.empty());
            EXPECT_TRUE(b.projK.empty());
        }
    }
    // An error OpenCV raises is told as OpenCV's.
    ProjectorCalibInput broken;
    broken.objectPoints.assign(projector.size(), synth::squarePoints());
    broken.projCorners = projector;
    broken.projectorSize = cv::Size(640, 480);
    broken.flags = guess;
    broken.K = K.clone();
    broken.K.at<double>(0, 1) = 5; // skew, which OpenCV refuses
    const ProjectorCalibResult raised = calibrateProjectorIntrinsics(broken);
    EXPECT_FALSE(raised.ok);
    EXPECT_TRUE(raised.openCvError) << raised.error;
    EXPECT_EQ(raised.refusedStart, -1);
}

// Absurd board views as a fuzzer found them (tests/data/camproj-nonfinite-
// pose.txt): the joint refinement ends where a device's intrinsics leave its
// board poses undefined. With no start intrinsics, flags 0 and criteria
// (100, 0.001) a refinement that stops too early gave set 3 a projector pose
// that is not finite; the refinement now goes on to focal lengths that are
// not positive, refused before any pose is estimated. With the camera's
// aspect ratio fixed it still ends with camera intrinsics under which set 1
// has no finite pose. Either way the step fails, and a set without a finite
// pose is named, instead of a pose that is not finite being handed on.
struct FixtureViews {
    CamProjStereoInput input;
    std::string error; // why the file could not be read
};

FixtureViews readCamProjFixture(const std::string& path)
{
    FixtureViews f;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        f.error = "cannot open " + path;
        return f;
    }
    char line[512];
    int views = 0, camFlags = -1, projFlags = -1, type = 0, count = 0;
    double eps = 0;
    cv::Size cam, proj;
    if (!std::fgets(line, sizeof line, file) ||
        std::sscanf(line,
                    "camera-projector stereo: %d views, flags %x %x, criteria %d %d %lf, sizes %dx%d %dx%d",
                    &views, &camFlags, &projFlags, &type, &count, &eps, &cam.width, &cam.height, &proj.width,
                    &proj.height) != 10)
        f.error = "the first line is not the fixture's";
    f.input.camFlags = camFlags;
    f.input.projFlags = projFlags;
    f.input.criteria = cv::TermCriteria(type, count, eps);
    f.input.cameraSize = cam;
    f.input.projectorSize = proj;
    while (f.error.empty() && std::fgets(line, sizeof line, file)) {
        int view = -1, points = 0;
        if (std::sscanf(line, " view %d (selected): %d points", &view, &points) != 2)
            continue; // the start intrinsics: none (K empty, kc zero)
        f.input.objectPoints.emplace_back();
        f.input.camCorners.emplace_back();
        f.input.projCorners.emplace_back();
        for (int k = 0; k < points; ++k) {
            cv::Point3f o;
            cv::Point2f c, p;
            if (!std::fgets(line, sizeof line, file) ||
                std::sscanf(line, " (%f %f %f) [%f %f] [%f %f]", &o.x, &o.y, &o.z, &c.x, &c.y, &p.x, &p.y) !=
                    7) {
                f.error = "view " + std::to_string(view) + ": point " + std::to_string(k) + " cannot be read";
                break;
            }
            f.input.objectPoints.back().push_back(o);
            f.input.camCorners.back().push_back(c);
            f.input.projCorners.back().push_back(p);
        }
    }
    std::fclose(file);
    if (f.error.empty() && static_cast<int>(f.input.objectPoints.size()) != views)
        f.error = "the file has " + std::to_string(f.input.objectPoints.size()) + " views, not " +
                  std::to_string(views);
    return f;
}

TEST(CamProjCalib, AStepGivingASetAPoseThatIsNotFiniteFailsNamingTheSet)
{
    const FixtureViews f = readCamProjFixture(std::string(TESSIMO_TEST_DATA) + "/camproj-nonfinite-pose.txt");
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.input.objectPoints.size(), 4u);
    EXPECT_EQ(f.input.camFlags, 0);
    EXPECT_EQ(f.input.projFlags, 0);
    EXPECT_EQ(f.input.criteria.type, cv::TermCriteria::COUNT + cv::TermCriteria::EPS);
    EXPECT_EQ(f.input.criteria.maxCount, 100);
    EXPECT_EQ(f.input.criteria.epsilon, 0.001);
    const CamProjStereoResult asFound = calibrateCamProjStereo(f.input);
    EXPECT_FALSE(asFound.ok);
    EXPECT_FALSE(asFound.openCvError) << asFound.error;
    for (size_t i = 0; i < asFound.projRvecs.size(); ++i)
        EXPECT_TRUE(cv::checkRange(asFound.projRvecs[i]) && cv::checkRange(asFound.projTvecs[i])) << i;

    CamProjStereoInput fixedAspect = f.input;
    fixedAspect.camFlags = cv::CALIB_FIX_ASPECT_RATIO;
    const CamProjStereoResult r = calibrateCamProjStereo(fixedAspect);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failedSet, 1) << r.error;
    EXPECT_NE(r.error.find("the camera a board pose or reprojection error that is not finite for set 1"),
              std::string::npos)
        << r.error;
    EXPECT_FALSE(r.openCvError);
}

// A start within the start bound can lead either step to a device no lens
// has, or to one that misses its corners by squares, and a set whose corners
// are listed in another order than its board points leaves every model far
// from them: the step fails, naming the device and why, and keeps only the
// per-set errors, which show the sets that miss most. Each device is held to
// its own image size, RMS and corner spacing. On the start scan's rig (the
// camera 640 x 480, the device beside it 800 x 600 as the projector); the
// truth as the start, and plain runs, still calibrate.
TEST(CamProjCalib, AResultNoLensHasOrThatMissesTheCornersFails)
{
    const synth::StartScanRig rig = synth::startScanRig();
    const int defaults = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    auto k = [](int index, double value) {
        cv::Mat kc = cv::Mat::zeros(1, 5, CV_64F);
        kc.at<double>(index) = value;
        return kc;
    };
    auto truthK = [&rig](int device) { return cv::Mat(rig.devices[device].camera.K).clone(); };
    // Which check refuses a joint solve from an absurd start, or from a set
    // in another order, depends on every rounding on its way (and may change
    // with the solver); that one does may not. The projector alone is
    // OpenCV's cv::calibrateCamera: its figures are exact.
    enum class Ends { Calibrated, OutsideBound, RmsAboveHalfSpacing, AnyResultCheck, ResultRefused };
    struct Case {
        const char* what;
        bool joint;
        cv::Mat camK, camKc, projK, projKc;
        int camFlags, projFlags;
        int columnsOf; // the device (0 camera, 1 projector) whose set 0 is listed column by column; -1 none
        Ends ends;
        const char* error; // the start of the error
    };
    const int guess = cv::CALIB_USE_INTRINSIC_GUESS;
    const Case cases[] = {
        {"joint, camera k1 = 1e3", true, truthK(0), k(0, 1e3), cv::Mat(), cv::Mat(), guess, 0, -1,
         Ends::AnyResultCheck, "the calibration gave the camera "},
        {"joint, camera k2 = 1e5", true, truthK(0), k(1, 1e5), cv::Mat(), cv::Mat(), guess, 0, -1,
         Ends::AnyResultCheck, "the calibration gave the camera "},
        {"joint, a projector set listed column by column", true, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(),
         defaults, defaults, 1, Ends::ResultRefused, "the calibration gave the "},
        {"projector alone, imported k1 = 5e5", false, cv::Mat(), cv::Mat(), truthK(1), k(0, 5e5), 0,
         guess | defaults, -1, Ends::OutsideBound,
         "the calibration gave the projector intrinsics no lens has: fx = 0.0897078 px, outside 0.8 to 8e+06 "
         "px for a 800x600 image"},
        {"projector alone, imported k1 = 1e3", false, cv::Mat(), cv::Mat(), truthK(1), k(0, 1e3), 0,
         guess | defaults, -1, Ends::RmsAboveHalfSpacing,
         "the calibration gave the projector a model that misses its corners: RMS reprojection error = "
         "69.0428 px, above 11.1521 px, half the 22.3043 px between neighbouring corners"},
        {"projector alone, a set listed column by column", false, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(),
         0, defaults, 1, Ends::RmsAboveHalfSpacing,
         "the calibration gave the projector a model that misses its corners: RMS reprojection error = "
         "18.3261 px, above 11.1521 px, half the 22.3043 px between neighbouring corners"},
        {"joint, the truth as the start", true, truthK(0), k(0, 0), truthK(1), k(0, 0), guess | defaults,
         guess | defaults, -1, Ends::Calibrated, ""},
        {"joint, plain", true, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), defaults, defaults, -1,
         Ends::Calibrated, ""},
        {"projector alone, plain", false, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat(), 0, defaults, -1,
         Ends::Calibrated, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<std::vector<std::vector<cv::Point2f>>, 2> corners = {rig.devices[0].corners,
                                                                        rig.devices[1].corners};
        if (c.columnsOf >= 0)
            corners[size_t(c.columnsOf)][0] =
                synth::columnByColumn(corners[size_t(c.columnsOf)][0], cv::Size(9, 6));
        bool ok = false, nonPositive = false;
        std::string error;
        ResultRefusal refused;
        size_t perSetErrors = 0;
        std::array<cv::Mat, 2> K;
        std::array<double, 2> rms{};
        if (c.joint) {
            CamProjStereoInput in;
            in.objectPoints = rig.objectPoints;
            in.camCorners = corners[0];
            in.projCorners = corners[1];
            in.cameraSize = rig.devices[0].camera.size;
            in.projectorSize = rig.devices[1].camera.size;
            in.camK = c.camK;
            in.camKc = c.camKc;
            in.projK = c.projK;
            in.projKc = c.projKc;
            in.camFlags = c.camFlags;
            in.projFlags = c.projFlags;
            const CamProjStereoResult r = calibrateCamProjStereo(in);
            ok = r.ok;
            error = r.error;
            refused = r.refusedResult;
            perSetErrors = size_t(r.perViewErrors.rows);
            nonPositive = error.find("focal lengths that are not positive") != std::string::npos;
            K = {r.camK, r.projK};
            for (int d = 0; d < 2 && ok; ++d) {
                std::vector<double> sets;
                for (int v = 0; v < r.perViewErrors.rows; ++v)
                    sets.push_back(r.perViewErrors.at<double>(v, d));
                rms[size_t(d)] = pooledRms(sets, std::vector<size_t>(sets.size(), 54));
            }
        } else {
            ProjectorCalibInput in;
            in.objectPoints = rig.objectPoints;
            in.projCorners = corners[1];
            in.projectorSize = rig.devices[1].camera.size;
            in.K = c.projK;
            in.kc = c.projKc;
            in.flags = c.projFlags;
            const ProjectorCalibResult r = calibrateProjectorIntrinsics(in);
            ok = r.ok;
            error = r.error;
            refused = r.refusedResult;
            perSetErrors = r.perViewErrors.size();
            K = {cv::Mat(), r.K};
            rms[1] = r.rms;
        }
        EXPECT_EQ(ok, c.ends == Ends::Calibrated) << error;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        switch (c.ends) {
        case Ends::Calibrated:
            for (int d = c.joint ? 0 : 1; d < 2; ++d) {
                // The forms' criteria (100, 0.001) stop the projector alone within a pixel.
                EXPECT_MAT_NEAR(K[size_t(d)], cv::Mat(rig.devices[d].camera.K), 1.0);
                std::printf("[ measured ] %s, %s: RMS %.2g px, half the corner spacing %.4g px\n", c.what,
                            d == 0 ? "camera" : "projector", rms[size_t(d)],
                            cornerSpacing(corners[size_t(d)]) / 2);
            }
            break;
        case Ends::OutsideBound:
        case Ends::RmsAboveHalfSpacing:
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(refused.fault, c.ends == Ends::OutsideBound
                                         ? CalibratedResultFault::OutsideStartBound
                                         : CalibratedResultFault::RmsAboveHalfCornerSpacing);
            break;
        case Ends::ResultRefused:
            EXPECT_TRUE(refused.refused()) << error;
            break;
        case Ends::AnyResultCheck:
            EXPECT_TRUE(nonPositive || refused.refused()) << error;
            break;
        }
        if (refused.refused()) {
            const char* device = refused.device == 0 ? "camera" : "projector";
            const std::string told =
                refused.fault == CalibratedResultFault::OutsideStartBound
                    ? cv::format("the calibration gave the %s intrinsics no lens has: ", device)
                    : cv::format("the calibration gave the %s a model that misses its corners: ", device);
            EXPECT_EQ(error, told + refused.reason);
            EXPECT_EQ(perSetErrors, rig.objectPoints.size()) << "the refused result keeps its per-set errors";
        }
    }
}

TEST(CamProjCalib, FlagsFollowTheOptions)
{
    IntrinsicFlagOptions o;
    EXPECT_EQ(intrinsicFlags(o), cv::CALIB_ZERO_TANGENT_DIST);
    o.tangential = true;
    o.fixAspectRatio = true;
    o.fixK[2] = true;
    EXPECT_EQ(intrinsicFlags(o), cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3);
    o.radial = false;
    EXPECT_EQ(intrinsicFlags(o), cv::CALIB_FIX_ASPECT_RATIO | 232);
    o.fixIntrinsic = o.useIntrinsicGuess = true;
    EXPECT_TRUE(intrinsicFlags(o) & cv::CALIB_FIX_INTRINSIC);
    EXPECT_TRUE(intrinsicFlags(o) & cv::CALIB_USE_INTRINSIC_GUESS);
}

// The projector step goes on from OpenCV's calibration to where a further
// step would move the corners by less than epsilon, and says how it ended;
// everything it hands back is of that end. Projector corners of the dialog
// tests' rig (800 x 600, fx 1160) with 0.2 px of noise, the dialog's
// default options. OpenCV alone stops short under an epsilon of 0.05 (its
// bound on the parameters' relative change), over 1 % off in fx; the step
// ends at the optimum (that of criteria (1000, 1e-12)), the truth within
// its deviations. With one step
// allowed it warns with the shift that is left; cv::calibrateCamera is
// called with the criteria as given in every case.
TEST(CamProjCalib, TheProjectorStepGoesOnFromOpenCvsEndAndSaysHowItEnded)
{
    const synth::CamProjRig rig = synth::makeCamProjRig(cv::Size(960, 720), cv::Size(800, 600), 240);
    ProjectorCalibInput in;
    const synth::CameraViews views = synth::noisyBoardViews(rig.projector, cv::Size(9, 6), 30, 6, 5, 0.2, 4);
    in.projCorners = views.img;
    in.objectPoints = views.obj;
    in.projectorSize = rig.projector.size;
    IntrinsicFlagOptions options;
    options.fixAspectRatio = true;
    options.fixK[2] = true;
    in.flags = intrinsicFlags(options);
    in.criteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12);
    const ProjectorCalibResult tight = calibrateProjectorIntrinsics(in);
    ASSERT_TRUE(tight.ok) << tight.error;
    const double fxTight = tight.K.at<double>(0, 0);
    const struct {
        int count;
        double eps;
        bool converges;
        double fxShare; // from the optimum
    } cases[] = {{100, 1e-3, true, 1e-4}, {100, 0.05, true, 1e-3}, {1, 1e-3, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(cv::format("criteria (%d, %g)", c.count, c.eps));
        in.criteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, c.count, c.eps);
        const ProjectorCalibResult r = calibrateProjectorIntrinsics(in);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(r.criteria);
        EXPECT_EQ(r.criteria->maxCount, c.count);
        EXPECT_EQ(r.criteria->epsilon, c.eps);
        EXPECT_EQ(r.refinement.maxIterations, c.count);
        EXPECT_EQ(r.refinement.epsilon, c.eps);
        EXPECT_EQ(r.refinement.converged(), c.converges) << int(r.refinement.end);
        cv::Mat K0, kc0;
        std::vector<cv::Mat> rv, tv;
        const double openCvRms = cv::calibrateCamera(in.objectPoints, in.projCorners, in.projectorSize, K0,
                                                     kc0, rv, tv, in.flags, *r.criteria);
        EXPECT_LE(r.rms, openCvRms);
        if (c.converges) {
            EXPECT_NEAR(r.K.at<double>(0, 0), fxTight, c.fxShare * fxTight);
            // The truth within three of the reported deviations (fx
            // follows fy, whose deviation it has).
            EXPECT_NEAR(r.K.at<double>(0, 0), rig.projector.K(0, 0), 3 * r.stdIntrinsics.at<double>(1));
            EXPECT_NEAR(r.K.at<double>(1, 2), rig.projector.K(1, 2), 3 * r.stdIntrinsics.at<double>(3));
        } else {
            EXPECT_EQ(r.refinement.end, LevMarq::Stop::IterationLimit);
            EXPECT_GT(r.refinement.remainingShift, c.eps);
        }
        if (c.eps == 0.05) {
            EXPECT_GT(std::fabs(K0.at<double>(0, 0) - fxTight), 0.01 * fxTight) << "OpenCV alone stops short";
        }
        // The per-set figures and deviations are of the result.
        ASSERT_EQ(r.perViewErrors.size(), in.objectPoints.size());
        double sum = 0;
        size_t points = 0;
        for (size_t k = 0; k < in.objectPoints.size(); ++k) {
            std::vector<cv::Point2f> projected;
            cv::projectPoints(in.objectPoints[k], r.rvecs[k], r.tvecs[k], r.K, r.kc, projected);
            double e = 0;
            for (size_t j = 0; j < projected.size(); ++j)
                e += std::pow(cv::norm(projected[j] - in.projCorners[k][j]), 2);
            EXPECT_NEAR(r.perViewErrors[k], std::sqrt(e / projected.size()), 1e-5) << k;
            sum += e;
            points += projected.size();
        }
        EXPECT_NEAR(r.rms, std::sqrt(sum / points), 1e-5);
        EXPECT_EQ(r.stdIntrinsics.total(), 18u);
        EXPECT_GT(r.stdIntrinsics.at<double>(1), 0);
    }
}

// ---- Whole runs from image-set folders ------------------------------------

namespace {

constexpr double kRunFocalShare = 0.01;    // fx, fy of a run on the small rig
constexpr double kRunPrincipalPx = 4.0;    // cx, cy
constexpr double kRunRotationDeg = 0.5;    // camera -> projector rotation (0.32 on this rig)
constexpr double kRunBaselineShare = 0.02; // translation error as a share of the baseline
constexpr size_t kSets = 8;                // poses of the small rig

// The sets of a folder as the dialog hands them to a run: every set checked.
std::vector<CamProjSet> setsOfFolder(const QString& folder)
{
    std::vector<CamProjSet> sets;
    for (const ImageSetFolder& found : listImageSets(folder)) {
        CamProjSet set;
        set.name = found.name.toStdString();
        for (const QString& file : found.files)
            set.files.push_back((found.path + "/" + file).toStdString());
        sets.push_back(set);
    }
    return sets;
}

// Every step a run reports, and an optional stage at whose beginning it aborts.
struct StepLog {
    std::vector<CamProjProgress> steps;
    std::optional<CamProjStage> abortAt;
    CamProjProgressFn callback()
    {
        return [this](const CamProjProgress& step) {
            steps.push_back(step);
            return !(abortAt && step.set < 0 && step.stage == *abortAt);
        };
    }
    // Outcomes of the sets in one stage, in set order.
    std::vector<SetOutcome> outcomes(CamProjStage stage) const
    {
        std::vector<SetOutcome> found;
        for (const CamProjProgress& step : steps)
            if (step.stage == stage && step.set >= 0)
                found.push_back(step.outcome);
        return found;
    }
    bool began(CamProjStage stage) const
    {
        return std::any_of(steps.begin(), steps.end(),
                           [&](const CamProjProgress& s) { return s.stage == stage && s.set < 0; });
    }
};

// Image-set folders of a small rig (an 800 x 600 camera, a 640 x 480
// projector, eight poses), written once for the whole-run tests.
class WholeRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir;
        rig = new synth::CamProjRig(synth::makeCamProjRig(cv::Size(800, 600), cv::Size(640, 480), 200));
        const synth::CamProjScene scene;
        synth::writeCamProjSets(dir->path().toStdString(), *rig, scene,
                                synth::camProjViews(*rig, scene, static_cast<int>(kSets), 7));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        delete rig;
    }

    // The dialog's defaults for a 9 x 6 board of 30 mm squares; no
    // intrinsics to start from.
    static CamProjRunInput input()
    {
        CamProjRunInput in;
        in.sets = setsOfFolder(dir->path());
        in.detection.patternSize = cv::Size(9, 6);
        in.detection.squareWidth = in.detection.squareHeight = 30;
        in.projectorSize = rig->projector.size;
        for (DeviceCalibration* device : {&in.camera, &in.projector}) {
            device->options.fixAspectRatio = true;
            device->options.fixK[2] = true;
        }
        in.camera.options.tangential = true; // the simulated camera's lens is slightly decentred
        in.criteria = kConverged;
        return in;
    }

    static QTemporaryDir* dir;
    static synth::CamProjRig* rig;
};

QTemporaryDir* WholeRun::dir = nullptr;
synth::CamProjRig* WholeRun::rig = nullptr;

void expectAll(const std::vector<SetOutcome>& outcomes, SetOutcome expected, size_t count)
{
    ASSERT_EQ(outcomes.size(), count);
    for (size_t i = 0; i < outcomes.size(); ++i)
        EXPECT_EQ(outcomes[i], expected) << "set " << i;
}

} // namespace

// The projector run and the stereo run recover the rig from the captures;
// a second run reuses what the first made, set by set.
TEST_F(WholeRun, BothRunsRecoverTheRigAndTheSecondReusesTheStages)
{
    DetectionCache cache;
    StepLog first;
    CamProjRunInput in = input();
    const ProjectorRunResult projector = calibrateProjectorIntrinsics(in, cache, first.callback());
    ASSERT_TRUE(projector.ok()) << projector.message;
    for (const CamProjStage stage :
         {CamProjStage::Detection, CamProjStage::Decoding, CamProjStage::ProjectorCorners})
        expectAll(first.outcomes(stage), SetOutcome::Made, kSets);
    ASSERT_EQ(projector.used.size(), kSets);
    const cv::Mat& Kp = projector.calibration.K;
    const cv::Matx33d& Kt = rig->projector.K;
    EXPECT_NEAR(Kp.at<double>(0, 0), Kt(0, 0), kRunFocalShare * Kt(0, 0));
    EXPECT_NEAR(Kp.at<double>(0, 2), Kt(0, 2), kRunPrincipalPx);
    EXPECT_NEAR(Kp.at<double>(1, 2), Kt(1, 2), kRunPrincipalPx);
    for (const CamProjSet& set : projector.sets) {
        ASSERT_TRUE(set.proj.has_value()) << set.name;
        EXPECT_FALSE(set.cam.has_value()) << set.name;
        EXPECT_EQ(set.projCorners.size(), set.camCorners.size());
        EXPECT_EQ(set.objectPoints.size(), set.camCorners.size());
        EXPECT_GT(set.proj->error, 0);
        EXPECT_EQ(set.imageSize, rig->camera.size);
    }
    EXPECT_EQ(projector.cameraSize, rig->camera.size);

    // The stereo run on the sets the projector run handed back.
    in.sets = projector.sets;
    StepLog second;
    const size_t cached = cache.size();
    const CamProjStereoRunResult stereo = calibrateCamProjStereo(in, cache, second.callback());
    ASSERT_TRUE(stereo.ok()) << stereo.message;
    for (const CamProjStage stage :
         {CamProjStage::Detection, CamProjStage::Decoding, CamProjStage::ProjectorCorners})
        expectAll(second.outcomes(stage), SetOutcome::Reused, kSets);
    EXPECT_EQ(cache.size(), cached);
    const CamProjStereoResult& c = stereo.calibration;
    std::printf("whole stereo run: R off by %.4f deg, T off by %.3f mm of %.1f mm, rms %.4f\n",
                rotationAngleDeg(c.R, cv::Mat(rig->R_proj_cam)), cv::norm(c.T - cv::Mat(rig->t_proj_cam)),
                rig->baseline(), c.rms);
    EXPECT_LT(rotationAngleDeg(c.R, cv::Mat(rig->R_proj_cam)), kRunRotationDeg);
    EXPECT_LT(cv::norm(c.T - cv::Mat(rig->t_proj_cam)), kRunBaselineShare * rig->baseline());
    EXPECT_NEAR(c.camK.at<double>(0, 0), rig->camera.K(0, 0), kRunFocalShare * rig->camera.K(0, 0));
    EXPECT_EQ(c.refinement.maxIterations, kConverged.maxCount);
    EXPECT_TRUE(c.refinement.converged());
    for (const CamProjSet& set : stereo.sets) {
        ASSERT_TRUE(set.cam && set.proj) << set.name;
        cv::Mat Rc, Rp;
        cv::Rodrigues(set.cam->rvec, Rc);
        cv::Rodrigues(set.proj->rvec, Rp);
        EXPECT_LT(rotationAngleDeg(Rp, c.R * Rc), kRunRotationDeg) << set.name;
    }

    // A step limit that the refinement reaches is reported.
    in.sets = stereo.sets;
    in.criteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1, 1e-12);
    const CamProjStereoRunResult limited = calibrateCamProjStereo(in, cache);
    ASSERT_TRUE(limited.ok()) << limited.message;
    EXPECT_EQ(limited.calibration.refinement.end, StereoRefinementReport::End::IterationLimit);
    EXPECT_EQ(limited.calibration.refinement.maxIterations, 1);
    EXPECT_GT(limited.calibration.refinement.remainingShift, 1e-12);
}

// Each way a run can stop, with the sets it hands back.
TEST_F(WholeRun, ErrorKinds)
{
    QTemporaryDir sizes; // two sets of blank images of different sizes
    for (const auto& [name, size] :
         {std::make_pair("a", cv::Size(64, 48)), std::make_pair("b", cv::Size(32, 24))}) {
        QDir(sizes.path()).mkpath(name);
        for (int k = 0; k < 2; ++k)
            cv::imwrite(
                (sizes.path() + QString("/%1/%2.png").arg(name).arg(k, 2, 10, QChar('0'))).toStdString(),
                cv::Mat(size, CV_8UC1, cv::Scalar(128)));
    }
    struct Case {
        const char* name;
        std::function<void(CamProjRunInput&)> change;
        bool stereo;
        CamProjRunError error;
    };
    const Case cases[] = {
        {"no sets", [](CamProjRunInput& in) { in.sets.clear(); }, false, CamProjRunError::NoImageSets},
        {"no projector size", [](CamProjRunInput& in) { in.projectorSize = cv::Size(0, 480); }, true,
         CamProjRunError::BadInput},
        {"images of two sizes", [&](CamProjRunInput& in) { in.sets = setsOfFolder(sizes.path()); }, false,
         CamProjRunError::ImageSizeMismatch},
        {"two sets for the stereo run",
         [](CamProjRunInput& in) {
             for (size_t i = 2; i < in.sets.size(); ++i)
                 in.sets[i].checked = false;
         },
         true, CamProjRunError::TooFewSets},
        {"no set checked",
         [](CamProjRunInput& in) {
             for (CamProjSet& set : in.sets)
                 set.checked = false;
         },
         false, CamProjRunError::NoSetChecked},
        {"a guess without a camera matrix",
         [](CamProjRunInput& in) {
             in.projector.options.useIntrinsicGuess = true;
             in.projector.K.release();
         },
         false, CamProjRunError::Calibration},
    };
    DetectionCache cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CamProjRunInput in = input();
        c.change(in);
        const CamProjRunResult run = c.stereo ? CamProjRunResult(calibrateCamProjStereo(in, cache))
                                              : CamProjRunResult(calibrateProjectorIntrinsics(in, cache));
        EXPECT_FALSE(run.ok());
        EXPECT_FALSE(run.aborted);
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(run.sets.size(), in.sets.size());
        for (const CamProjSet& set : run.sets)
            EXPECT_FALSE(set.cam || set.proj);
        if (c.error == CamProjRunError::ImageSizeMismatch) {
            EXPECT_EQ(run.errorSet, 1);
            EXPECT_EQ(run.imageSize, cv::Size(32, 24));
            EXPECT_EQ(run.referenceSize, cv::Size(64, 48));
        }
        if (c.error == CamProjRunError::Calibration || c.error == CamProjRunError::BadInput) {
            EXPECT_FALSE(run.message.empty());
        }
    }
}

// With board options that do not fit the board, the board is found in no
// set: both runs say so and stop after the detection, and every set stays
// checked, so that the run with the options put right finds them all. A set
// whose images show no board takes no part in the later stages (Skipped)
// while the others calibrate.
TEST_F(WholeRun, ABoardFoundInNoSetIsSaidAndLeavesTheSetsChecked)
{
    DetectionCache cache;
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo run" : "projector run");
        CamProjRunInput in = input();
        in.detection.patternSize = cv::Size(13, 10);
        StepLog log;
        const CamProjRunResult run =
            stereo ? CamProjRunResult(calibrateCamProjStereo(in, cache, log.callback()))
                   : CamProjRunResult(calibrateProjectorIntrinsics(in, cache, log.callback()));
        EXPECT_EQ(run.error, CamProjRunError::BoardNotFound);
        expectAll(log.outcomes(CamProjStage::Detection), SetOutcome::Failed, kSets);
        EXPECT_FALSE(log.began(CamProjStage::Decoding));
        for (const CamProjSet& set : run.sets) {
            EXPECT_TRUE(set.checked) << set.name;
            EXPECT_FALSE(set.detected() || set.decoded()) << set.name;
        }
    }

    QTemporaryDir blankDir;
    const std::string blank = (blankDir.path() + "/blank.png").toStdString();
    ASSERT_TRUE(cv::imwrite(blank, cv::Mat(rig->camera.size, CV_8UC1, cv::Scalar(128))));
    CamProjRunInput in = input();
    in.sets[2].files[0] = in.sets[2].files[1] = blank;
    StepLog log;
    const ProjectorRunResult run = calibrateProjectorIntrinsics(in, cache, log.callback());
    ASSERT_TRUE(run.ok()) << run.message;
    EXPECT_EQ(log.outcomes(CamProjStage::Detection)[2], SetOutcome::Failed);
    EXPECT_EQ(log.outcomes(CamProjStage::Decoding)[2], SetOutcome::Skipped);
    EXPECT_EQ(log.outcomes(CamProjStage::ProjectorCorners)[2], SetOutcome::Skipped);
    EXPECT_TRUE(run.sets[2].checked);
    EXPECT_FALSE(run.sets[2].decoded());
    EXPECT_EQ(run.used.size(), kSets - 1);
    EXPECT_EQ(std::count(run.used.begin(), run.used.end(), 2), 0);
}

// A device that hands over its intrinsics ("Use intrinsic guess", "Fix
// intrinsics") must have images of the size they were calibrated for: the
// camera its captures, the projector its resolution. Another size is
// refused before any set is detected; an unknown size, or intrinsics that
// are not handed over, are not refused.
TEST_F(WholeRun, IntrinsicsOfAnotherImageSizeAreRefusedBeforeAnyDetection)
{
    const cv::Size other(1024, 768);
    struct Case {
        const char* name;
        bool stereo;
        int device;
        bool guess, fix;
        cv::Size intrinsicsSize;
        bool refused;
    };
    const Case cases[] = {
        {"projector run, projector guess", false, 1, true, false, other, true},
        {"stereo run, camera guess", true, 0, true, false, other, true},
        {"stereo run, projector fixed", true, 1, true, true, other, true},
        {"stereo run, camera guess of its own size", true, 0, true, false, rig->camera.size, false},
        {"projector run, guess of unknown size", false, 1, true, false, cv::Size(), false},
        {"stereo run, camera neither guess nor fixed", true, 0, false, false, other, false},
    };
    DetectionCache cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CamProjRunInput in = input();
        DeviceCalibration& device = c.device == 0 ? in.camera : in.projector;
        const synth::Camera& truth = c.device == 0 ? rig->camera : rig->projector;
        device.options.useIntrinsicGuess = c.guess;
        device.options.fixIntrinsic = c.fix;
        device.K = cv::Mat(truth.K).clone();
        device.kc = cv::Mat::zeros(1, 5, CV_64F);
        device.intrinsicsSize = c.intrinsicsSize;
        StepLog log;
        log.abortAt = CamProjStage::Decoding; // past the checks: no need to calibrate
        const CamProjRunResult run =
            c.stereo ? CamProjRunResult(calibrateCamProjStereo(in, cache, log.callback()))
                     : CamProjRunResult(calibrateProjectorIntrinsics(in, cache, log.callback()));
        if (!c.refused) {
            EXPECT_EQ(run.error, CamProjRunError::None) << run.message;
            EXPECT_TRUE(run.aborted);
            EXPECT_TRUE(log.began(CamProjStage::Detection));
            continue;
        }
        EXPECT_EQ(run.error, CamProjRunError::IntrinsicsSizeMismatch);
        EXPECT_EQ(run.errorDevice, c.device);
        EXPECT_EQ(run.intrinsicsSize, other);
        EXPECT_EQ(run.imageSize, c.device == 0 ? rig->camera.size : rig->projector.size);
        EXPECT_TRUE(log.steps.empty()) << "nothing detected";
        for (const CamProjSet& set : run.sets)
            EXPECT_TRUE(set.checked && !set.detected() && !set.cam && !set.proj) << set.name;
    }
}

// An abort through the callback stops the run where it is; what was made
// stays for the next run, which reuses it without detecting again.
TEST_F(WholeRun, AbortThroughTheCallbackKeepsWhatWasMade)
{
    DetectionCache cache;
    StepLog aborting;
    aborting.abortAt = CamProjStage::Decoding;
    const CamProjRunInput in = input();
    const ProjectorRunResult stopped = calibrateProjectorIntrinsics(in, cache, aborting.callback());
    EXPECT_TRUE(stopped.aborted);
    EXPECT_EQ(stopped.error, CamProjRunError::None);
    EXPECT_FALSE(aborting.began(CamProjStage::ProjectorCorners));
    expectAll(aborting.outcomes(CamProjStage::Detection), SetOutcome::Made, kSets);
    for (const CamProjSet& set : stopped.sets) {
        EXPECT_TRUE(set.detected()) << set.name;
        EXPECT_FALSE(set.decoded()) << set.name;
        EXPECT_TRUE(set.checked) << set.name;
    }

    // Corners emptied by the caller come back from the cache unread.
    CamProjRunInput again = in;
    again.sets = stopped.sets;
    again.sets[1].clearDetection();
    StepLog resumed;
    resumed.abortAt = CamProjStage::ProjectorCorners;
    const ProjectorRunResult next = calibrateProjectorIntrinsics(again, cache, resumed.callback());
    EXPECT_TRUE(next.aborted);
    expectAll(resumed.outcomes(CamProjStage::Detection), SetOutcome::Reused, kSets);
    expectAll(resumed.outcomes(CamProjStage::Decoding), SetOutcome::Made, kSets);
    EXPECT_EQ(next.sets[1].camCorners, stopped.sets[1].camCorners);
}

// A board image that changed on disk is detected again, and its set is
// decoded again; the other sets keep what they had.
// A calibration refused for what it gave a device is a kind of the run that
// names the device and why, as the calibration step found it; no set gets a
// pose, and the refused calibration keeps its per-set errors for the sets
// the run used.
TEST_F(WholeRun, ARefusedResultIsAKindThatNamesItsDevice)
{
    DetectionCache cache;
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo run" : "projector run");
        CamProjRunInput in = input();
        DeviceCalibration& device = stereo ? in.camera : in.projector;
        device.options.useIntrinsicGuess = true;
        device.K = cv::Mat(stereo ? rig->camera.K : rig->projector.K).clone();
        device.kc = (cv::Mat_<double>(1, 5) << 5e5, 0, 0, 0, 0);
        CamProjRunResult run;
        ResultRefusal refused;
        size_t perSetErrors = 0;
        if (stereo) {
            const CamProjStereoRunResult r = calibrateCamProjStereo(in, cache);
            run = r;
            refused = r.calibration.refusedResult;
            perSetErrors = size_t(r.calibration.perViewErrors.rows);
        } else {
            const ProjectorRunResult r = calibrateProjectorIntrinsics(in, cache);
            run = r;
            refused = r.calibration.refusedResult;
            perSetErrors = r.calibration.perViewErrors.size();
        }
        ASSERT_TRUE(refused.refused()) << run.message;
        EXPECT_EQ(run.error, refused.fault == CalibratedResultFault::OutsideStartBound
                                 ? CamProjRunError::ResultOutOfBounds
                                 : CamProjRunError::RmsAboveHalfCornerSpacing);
        EXPECT_EQ(run.errorDevice, refused.device);
        EXPECT_EQ(run.errorDevice, stereo ? 0 : 1);
        EXPECT_EQ(run.message, refused.reason) << "the device is the dialog's to name";
        EXPECT_FALSE(run.openCvError);
        EXPECT_EQ(perSetErrors, run.used.size());
        for (const CamProjSet& set : run.sets)
            EXPECT_FALSE(set.cam || set.proj) << set.name;
    }
}

TEST_F(WholeRun, AChangedImageIsDetectedAgain)
{
    QTemporaryDir copy;
    const std::vector<CamProjSet> original = setsOfFolder(dir->path());
    for (int s = 0; s < 2; ++s) {
        const QString sub = copy.path() + QString("/pose%1").arg(s);
        QDir().mkpath(sub);
        for (const std::string& file : original[static_cast<size_t>(s)].files)
            QFile::copy(QString::fromStdString(file),
                        sub + "/" + QFileInfo(QString::fromStdString(file)).fileName());
    }
    std::vector<CamProjSet> sets = setsOfFolder(copy.path());
    ASSERT_EQ(sets.size(), 2u);
    DetectionCache cache;
    DecodingOptions decoding;
    const ChessboardOptions options = input().detection;
    ASSERT_TRUE(detectSetChessboards(sets, options, cache).ok());
    ASSERT_TRUE(decodeSets(sets, decoding, rig->projector.size).ok());

    // The same pixels written again: a new modification time.
    const std::string changed = sets[0].files[0];
    const cv::Mat image = cv::imread(changed, cv::IMREAD_UNCHANGED);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(cv::imwrite(changed, image));
    StepLog log;
    ASSERT_TRUE(detectSetChessboards(sets, options, cache, log.callback()).ok());
    EXPECT_EQ(log.outcomes(CamProjStage::Detection),
              (std::vector<SetOutcome>{SetOutcome::Made, SetOutcome::Reused}));
    EXPECT_FALSE(sets[0].decoded());
    EXPECT_TRUE(sets[1].decoded());
    ASSERT_TRUE(decodeSets(sets, decoding, rig->projector.size, log.callback()).ok());
    EXPECT_EQ(log.outcomes(CamProjStage::Decoding),
              (std::vector<SetOutcome>{SetOutcome::Made, SetOutcome::Reused}));
}

// Under the white pattern the board may not show; OpenCV's detector then
// looks at the capture under the black pattern, the program's own detector
// does not.
TEST_F(WholeRun, TheBlackImageStandsInForTheWhiteOneOnOpenCVsDetector)
{
    QTemporaryDir copy;
    const CamProjSet original = setsOfFolder(dir->path())[0];
    QDir().mkpath(copy.path() + "/pose");
    const cv::Mat white = cv::imread(original.files[0], cv::IMREAD_GRAYSCALE);
    cv::imwrite((copy.path() + "/pose/00.png").toStdString(),
                cv::Mat(white.size(), CV_8UC1, cv::Scalar(250)));
    cv::imwrite((copy.path() + "/pose/01.png").toStdString(), white);
    for (const bool radon : {false, true}) {
        SCOPED_TRACE(radon ? "own detector" : "OpenCV's detector");
        std::vector<CamProjSet> sets = setsOfFolder(copy.path());
        ChessboardOptions options = input().detection;
        options.radon = radon;
        DetectionCache cache;
        StepLog log;
        ASSERT_TRUE(detectSetChessboards(sets, options, cache, log.callback()).ok());
        ASSERT_EQ(log.outcomes(CamProjStage::Detection).size(), 1u);
        EXPECT_EQ(log.outcomes(CamProjStage::Detection)[0], radon ? SetOutcome::Failed : SetOutcome::Made);
        EXPECT_EQ(sets[0].detected(), !radon);
        EXPECT_TRUE(sets[0].checked) << "a set whose image shows no board stays checked";
    }
}

// The camera-projector step uses five coefficients per device. A device
// that starts from the given intrinsics ("Use intrinsic guess", "Fix
// intrinsics") starts from the first five of a rational calibration's eight
// and the step names the non-zero ones it leaves out. A device calibrated
// alone first starts from none of them, fixed coefficients included: its
// result is that of a run given no start at all, and nothing is left out.
TEST(CamProjCalib, OnlyADeviceThatStartsFromTheGivenCoefficientsLeavesSomeOut)
{
    const synth::CamProjRig rig = synth::makeCamProjRig(cv::Size(960, 720), cv::Size(800, 600), 240);
    const synth::CamProjScene scene;
    CamProjStereoInput noStart;
    for (const synth::View& view : synth::camProjViews(rig, scene, 6, 5)) {
        const synth::CamProjSetTruth truth = synth::camProjTruth(rig, scene, view);
        noStart.objectPoints.push_back(truth.objectPoints);
        noStart.camCorners.push_back(truth.cameraCorners);
        noStart.projCorners.push_back(truth.projectorCorners);
    }
    noStart.cameraSize = rig.camera.size;
    noStart.projectorSize = rig.projector.size;
    noStart.projFlags = cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    // What a rational calibration leaves in the tree: eight coefficients,
    // k4 and k6 not zero.
    CamProjStereoInput rational = noStart;
    rational.camK = cv::Mat(rig.camera.K).clone();
    rational.camKc = cv::Mat::zeros(1, 8, CV_64F);
    rig.camera.kc.copyTo(rational.camKc.colRange(0, 5));
    rational.camKc.at<double>(5) = 0.02;
    rational.camKc.at<double>(7) = -0.01;

    const struct {
        const char* what;
        int flags;
    } alone[] = {
        {"flags 0", 0},
        {"k3 fixed", cv::CALIB_FIX_K3},
        {"k1 and k2 fixed", cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2},
        {"p1 and p2 fixed", cv::CALIB_FIX_TANGENT_DIST},
        {"k3 fixed, no tangential distortion", cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST},
    };
    for (const auto& c : alone) {
        SCOPED_TRACE(c.what);
        CamProjStereoInput given = rational, none = noStart;
        given.camFlags = none.camFlags = c.flags;
        const CamProjStereoResult a = calibrateCamProjStereo(given);
        const CamProjStereoResult b = calibrateCamProjStereo(none);
        ASSERT_TRUE(a.ok) << a.error;
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_TRUE(a.camStartCut.empty());
        EXPECT_TRUE(a.projStartCut.empty());
        EXPECT_EQ(a.rms, b.rms);
        for (const auto& [x, y] : {std::pair(a.camK, b.camK), std::pair(a.camKc, b.camKc),
                                   std::pair(a.projK, b.projK), std::pair(a.R, b.R), std::pair(a.T, b.T)})
            EXPECT_MAT_NEAR(x, y, 0);
        EXPECT_EQ(a.camKc.total(), 5u);
    }

    const struct {
        const char* what;
        int flags;
    } started[] = {
        {"intrinsic guess", cv::CALIB_USE_INTRINSIC_GUESS},
        {"intrinsic guess, k3 fixed", cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_K3},
        {"intrinsics fixed", cv::CALIB_FIX_INTRINSIC},
    };
    for (const auto& c : started) {
        SCOPED_TRACE(c.what);
        CamProjStereoInput given = rational;
        given.camFlags = c.flags;
        const CamProjStereoResult r = calibrateCamProjStereo(given);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.camStartCut.given, 8);
        EXPECT_EQ(r.camStartCut.leftOut, (std::vector<std::pair<int, double>>{{5, 0.02}, {7, -0.01}}));
        EXPECT_TRUE(r.projStartCut.empty());
        EXPECT_EQ(r.camKc.total(), 5u);
    }
}

// An error OpenCV raises inside the camera-projector step is told as
// OpenCV's (the dialog prefixes it as an exception), unlike the step's own
// refusals: here OpenCV's calibration of the camera alone, which needs start
// intrinsics for a board that is not flat.
TEST(CamProjCalib, AnErrorOpenCVRaisesInTheStereoStepIsToldAsOpenCVs)
{
    std::vector<cv::Point3f> notFlat = synth::squarePoints();
    notFlat[2].z = 10;
    CamProjStereoInput in;
    in.objectPoints.assign(4, notFlat);
    in.camCorners = synth::squareViews();
    in.projCorners = synth::squareViews(cv::Vec3d(0, 0.1, 0), cv::Vec3d(-100, 0, 0));
    in.cameraSize = in.projectorSize = cv::Size(640, 480);
    const CamProjStereoResult r = calibrateCamProjStereo(in);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.openCvError) << r.error;
    EXPECT_NE(r.error.find("For non-planar calibration rigs the initial intrinsic matrix must be specified"),
              std::string::npos)
        << r.error;
    EXPECT_EQ(r.refusedStart, -1);
    EXPECT_EQ(r.failedSet, -1);
}
