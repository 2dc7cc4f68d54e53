// The camera-projector runs' handling of what OpenCV hands back.
//
// The projector step takes the projector's intrinsics, each set's board
// pose and each set's error from cv::calibrateCamera and refuses a result
// in which one set's pose or error is not finite (or the error is negative,
// or a pose is missing), naming the set. OpenCV 4.6 sums its RMS error from
// the very poses it returns, so a real run gives such a set only together
// with an RMS that is not finite, which an earlier check refuses. To reach
// the set check, this program puts a calibrateCamera of its own in OpenCV's
// place, one that hands back the result a test writes.
//
// The camera-projector step estimates each set's board poses with
// cv::solvePnP after the joint refinement, which estimates its start poses
// with the same function on the same points, so real data cannot make only
// the later calls raise an error. This program's solvePnP raises one at the
// call a test names, and otherwise gives OpenCV's own answer.
//
// The replacements hold for the whole program, which is why these cases
// have a program of their own.

#include "core/calib/cam_proj_calib.h"

#include "synthetic.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// What the replacement hands back, and what it was handed.
struct ScriptedCalibration {
    cv::Mat K, kc;
    std::vector<cv::Mat> rvecs, tvecs; // 3x1 CV_64F each
    std::vector<double> perViewErrors;
    double rms = 0;
    int calls = 0;
};

// The calls of the replacement solvePnP, and the one that raises an error
// (counted from 1; 0 for none).
struct ScriptedPoses {
    int calls = 0;
    int failingCall = 0;
};

ScriptedPoses& scriptedPoses()
{
    static ScriptedPoses s;
    return s;
}

ScriptedCalibration& scripted()
{
    static ScriptedCalibration s;
    return s;
}

} // namespace

namespace cv {

// OpenCV's declaration (calib3d.hpp), defined here in its place.
double calibrateCamera(InputArrayOfArrays, InputArrayOfArrays, Size, InputOutputArray cameraMatrix,
                       InputOutputArray distCoeffs, OutputArrayOfArrays rvecs, OutputArrayOfArrays tvecs,
                       OutputArray stdDeviationsIntrinsics, OutputArray stdDeviationsExtrinsics,
                       OutputArray perViewErrors, int, TermCriteria)
{
    const ScriptedCalibration& s = scripted();
    ++scripted().calls;
    s.K.copyTo(cameraMatrix);
    s.kc.copyTo(distCoeffs);
    const int n = static_cast<int>(s.rvecs.size());
    rvecs.create(n, 1, CV_64FC3);
    tvecs.create(n, 1, CV_64FC3);
    for (int i = 0; i < n; ++i) {
        rvecs.create(3, 1, CV_64F, i, true);
        s.rvecs[static_cast<size_t>(i)].copyTo(rvecs.getMat(i));
        tvecs.create(3, 1, CV_64F, i, true);
        s.tvecs[static_cast<size_t>(i)].copyTo(tvecs.getMat(i));
    }
    Mat(Mat::zeros(18, 1, CV_64F)).copyTo(stdDeviationsIntrinsics);
    Mat(Mat::zeros(6 * n, 1, CV_64F)).copyTo(stdDeviationsExtrinsics);
    Mat(s.perViewErrors, true).copyTo(perViewErrors);
    return s.rms;
}

// OpenCV's declaration (calib3d.hpp), defined here in its place: OpenCV's
// first solution from solvePnPGeneric, which solvePnP itself returns, or an
// error at the scripted call.
bool solvePnP(InputArray objectPoints, InputArray imagePoints, InputArray cameraMatrix, InputArray distCoeffs,
              OutputArray rvec, OutputArray tvec, bool useExtrinsicGuess, int flags)
{
    ScriptedPoses& s = scriptedPoses();
    if (++s.calls == s.failingCall)
        CV_Error(Error::StsNoConv, "scripted pose estimation failure");
    std::vector<Mat> rvecs, tvecs;
    if (useExtrinsicGuess) {
        rvecs.push_back(rvec.getMat());
        tvecs.push_back(tvec.getMat());
    }
    const int n = solvePnPGeneric(objectPoints, imagePoints, cameraMatrix, distCoeffs, rvecs, tvecs,
                                  useExtrinsicGuess, static_cast<SolvePnPMethod>(flags),
                                  useExtrinsicGuess ? rvec : noArray(), useExtrinsicGuess ? tvec : noArray());
    if (n < 1)
        return false;
    rvecs[0].copyTo(rvec);
    tvecs[0].copyTo(tvec);
    return true;
}

} // namespace cv

namespace {

// Four views of synth::squarePoints() by a 640 x 480 projector, and the
// result a right calibration of them gives: the true intrinsics, the true
// board poses, small errors.
struct Views {
    ProjectorCalibInput input;
    ScriptedCalibration right;
};

Views squareViews()
{
    Views v;
    v.input.projCorners = synth::squareViews();
    v.input.objectPoints.assign(v.input.projCorners.size(), synth::squarePoints());
    v.input.projectorSize = cv::Size(640, 480);
    v.right.K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
    v.right.kc = cv::Mat::zeros(1, 5, CV_64F);
    for (size_t i = 0; i < v.input.projCorners.size(); ++i) {
        cv::Mat rvec, tvec;
        EXPECT_TRUE(
            cv::solvePnP(v.input.objectPoints[i], v.input.projCorners[i], v.right.K, v.right.kc, rvec, tvec));
        v.right.rvecs.push_back(rvec);
        v.right.tvecs.push_back(tvec);
        v.right.perViewErrors.push_back(0.01 * static_cast<double>(i + 1));
    }
    v.right.rms = 0.02;
    return v;
}

} // namespace

// A result whose board pose or error of one set is not finite (or whose
// error is negative, or whose pose is missing) fails the projector step,
// naming that set; the same result without the fault passes.
TEST(CamProjCalibOpenCvResult, ASetPoseOrErrorThatIsNotFiniteFailsTheProjectorStep)
{
    const Views views = squareViews();
    scripted() = views.right;
    const ProjectorCalibResult right = calibrateProjectorIntrinsics(views.input);
    ASSERT_EQ(scripted().calls, 1) << "the projector step calls OpenCV's calibration";
    ASSERT_TRUE(right.ok) << right.error;
    EXPECT_EQ(right.failedSet, -1);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    enum class Fault { Rvec, Tvec, Error, NegativeError, MissingPose };
    const struct {
        const char* what;
        int set;
        Fault fault;
    } cases[] = {
        {"rotation not a number", 2, Fault::Rvec}, {"translation infinite", 0, Fault::Tvec},
        {"error not a number", 3, Fault::Error},   {"error negative", 1, Fault::NegativeError},
        {"pose missing", 3, Fault::MissingPose},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCalibration spoilt = views.right;
        for (std::vector<cv::Mat>* poses : {&spoilt.rvecs, &spoilt.tvecs})
            for (cv::Mat& m : *poses)
                m = m.clone();
        const size_t k = static_cast<size_t>(c.set);
        switch (c.fault) {
        case Fault::Rvec:
            spoilt.rvecs[k].at<double>(1) = nan;
            break;
        case Fault::Tvec:
            spoilt.tvecs[k].at<double>(2) = inf;
            break;
        case Fault::Error:
            spoilt.perViewErrors[k] = nan;
            break;
        case Fault::NegativeError:
            spoilt.perViewErrors[k] = -0.5;
            break;
        case Fault::MissingPose:
            spoilt.rvecs.pop_back();
            spoilt.tvecs.pop_back();
            break;
        }
        scripted() = spoilt;
        const ProjectorCalibResult r = calibrateProjectorIntrinsics(views.input);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.failedSet, c.set);
        EXPECT_EQ(r.error,
                  "the calibration gave the projector a board pose or reprojection error that is not finite "
                  "for set " +
                      std::to_string(c.set));
        EXPECT_FALSE(r.openCvError);
    }
}

// An error OpenCV raises while the camera-projector step estimates the board
// poses of the calibrated devices is told as OpenCV's, like one raised by
// the joint calibration before it; the run is failed and hands on nothing.
TEST(CamProjCalibOpenCvResult, AnErrorOpenCVRaisesInTheStepsPoseEstimationIsToldAsOpenCVs)
{
    const Views views = squareViews();
    scripted() = views.right;
    CamProjStereoInput in;
    in.objectPoints = views.input.objectPoints;
    in.camCorners = synth::squareViews();
    in.projCorners = synth::squareViews(cv::Vec3d(0, 0.1, 0), cv::Vec3d(-100, 0, 0));
    in.cameraSize = in.projectorSize = cv::Size(640, 480);
    in.camK = views.right.K.clone();
    in.projK = views.right.K.clone();
    in.camKc = views.right.kc.clone();
    in.projKc = views.right.kc.clone();
    in.camFlags = in.projFlags = cv::CALIB_FIX_INTRINSIC;

    scriptedPoses() = {};
    const CamProjStereoResult right = calibrateCamProjStereo(in);
    ASSERT_TRUE(right.ok) << right.error;
    const int calls = scriptedPoses().calls;
    const int sets = static_cast<int>(in.objectPoints.size());
    ASSERT_GE(calls, 2 * sets) << "the step estimates every set's pose in both devices";

    // The step's last calls estimate the projector's poses, those before
    // them the camera's.
    for (const int failing : {calls - 2 * sets + 1, calls}) {
        SCOPED_TRACE(failing);
        scriptedPoses() = {0, failing};
        const CamProjStereoResult r = calibrateCamProjStereo(in);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.openCvError) << r.error;
        EXPECT_NE(r.error.find("scripted pose estimation failure"), std::string::npos) << r.error;
        EXPECT_EQ(r.failedSet, -1);
        EXPECT_FALSE(r.refusedResult.refused());
    }
}
