// The calibration runs that take a sensor's intrinsics as the start of the
// solve, fed start values made from arbitrary bytes: the intrinsic run, the
// projector run, the camera-projector step and the stereo step from known
// corners. A start can come from an intrinsics file, a project or a value
// typed into the sensor tree, and those take any finite number; so each entry
// of the start K and coefficients is now and then any double the bytes spell
// (denormals and values near the largest double included). The views are
// small boards projected by a camera of the bytes, with noise, repeated poses
// or all views alike. Contract: the run returns, with a success or a failure
// that says why; it never ends or crashes the process; a success has finite
// results and positive focal lengths.
//
// Every input is cheap: boards of at most 6 x 5 corners, at most five views
// and at most 24 solver steps.

#include "fuzz_bytes.h"
#include "fuzz_targets.h"

#include "core/calib/cam_proj_calib.h"
#include "core/calib/intrinsic_calibration.h"
#include "core/calib/stereo_run.h"
#include "core/geometry/camera_checks.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_targets {

namespace {

const cv::Size kImageSizes[] = {{320, 240}, {640, 480}, {800, 600}, {1280, 960}, {1920, 1080}, {64, 48}};

// One device as it saw the board: its true camera and its corners per view.
struct DeviceViews {
    cv::Size size;
    cv::Matx33d K;
    cv::Mat kc; // 1 x 5 CV_64F, the true distortion
    std::vector<std::vector<cv::Point2f>> corners;
};

struct Scene {
    std::vector<std::vector<cv::Point3f>> objectPoints; // per view, mm
    std::array<DeviceViews, 2> devices;
};

// A lens-like camera: focal length, principal point near the centre, mild
// distortion.
void trueCamera(Bytes& in, DeviceViews& d)
{
    d.size = kImageSizes[in.u8() % 6];
    const double f = in.in(0.3, 3) * std::max(d.size.width, d.size.height);
    const double aspect = in.in(0.9, 1.1);
    const double cx = (d.size.width - 1) / 2.0 + in.in(-0.1, 0.1) * d.size.width;
    const double cy = (d.size.height - 1) / 2.0 + in.in(-0.1, 0.1) * d.size.height;
    d.K = cv::Matx33d(f, 0, cx, 0, f * aspect, cy, 0, 0, 1);
    d.kc = cv::Mat::zeros(1, 5, CV_64F);
    if (in.u8() % 2 == 0)
        for (int k = 0; k < 5; ++k)
            d.kc.at<double>(k) = in.in(-0.3, 0.3) * (k == 2 || k == 3 ? 0.02 : 1.0);
}

// Board poses in the first device, each centred near the optical axis with a
// roll and tilts from the bytes; `views` poses, the last ones repeated or
// all alike when the bytes say so. Board to device: x_dev = R x_board + t.
std::vector<std::pair<cv::Matx33d, cv::Vec3d>> boardPoses(Bytes& in, const DeviceViews& d, cv::Size pattern,
                                                          double square, int views)
{
    const uint8_t mode = in.u8() % 8; // 0: all views alike, 1: each second view repeats the one before
    std::vector<std::pair<cv::Matx33d, cv::Vec3d>> poses;
    for (int v = 0; v < views; ++v) {
        if ((mode == 0 && v > 0) || (mode == 1 && v % 2 == 1)) {
            poses.push_back(poses.back());
            continue;
        }
        const double roll = in.in(-3.2, 3.2);
        const double tiltX = in.in(-1.1, 1.1);
        const double tiltY = in.in(-1.1, 1.1);
        const double fill = in.in(0.2, 1.2);
        cv::Matx33d Rt, Rz;
        cv::Rodrigues(cv::Vec3d(tiltX, tiltY, 0), Rt);
        cv::Rodrigues(cv::Vec3d(0, 0, roll), Rz);
        const cv::Matx33d R = Rt * Rz;
        const cv::Vec3d centre((pattern.width - 1) * square / 2, (pattern.height - 1) * square / 2, 0);
        const double diagonal = std::hypot((pattern.width + 1) * square, (pattern.height + 1) * square);
        const double distance = d.K(0, 0) * diagonal / (fill * std::min(d.size.width, d.size.height));
        const cv::Vec3d shift(in.in(-0.2, 0.2) * distance, in.in(-0.2, 0.2) * distance, 0);
        poses.emplace_back(R, cv::Vec3d(0, 0, distance) + shift - R * centre);
    }
    return poses;
}

std::vector<cv::Point2f> project(const std::vector<cv::Point3f>& board, const cv::Matx33d& R,
                                 const cv::Vec3d& t, const DeviceViews& d, cv::RNG& noise, double sigma)
{
    cv::Vec3d rvec;
    cv::Rodrigues(R, rvec);
    std::vector<cv::Point2f> points;
    cv::projectPoints(board, rvec, t, d.K, d.kc, points);
    if (sigma > 0)
        for (cv::Point2f& p : points) {
            p.x += static_cast<float>(noise.gaussian(sigma));
            p.y += static_cast<float>(noise.gaussian(sigma));
        }
    return points;
}

// The board, the views and the corners of one device, or of two devices
// with the second one placed beside the first.
Scene sceneFrom(Bytes& in, int minViews, bool twoDevices)
{
    Scene scene;
    const cv::Size pattern(3 + in.u8() % 4, 3 + in.u8() % 3);
    const double square = in.in(5, 60);
    const int views = minViews + in.u8() % (6 - minViews);
    const double sigma = in.u8() % 2 == 0 ? 0.0 : in.in(0, 2);
    cv::RNG noise(in.u32());
    std::vector<cv::Point3f> board;
    for (int r = 0; r < pattern.height; ++r)
        for (int c = 0; c < pattern.width; ++c)
            board.emplace_back(static_cast<float>(c * square), static_cast<float>(r * square), 0.f);

    trueCamera(in, scene.devices[0]);
    cv::Matx33d R_second_first = cv::Matx33d::eye();
    cv::Vec3d t_second_first;
    if (twoDevices) {
        trueCamera(in, scene.devices[1]);
        cv::Rodrigues(cv::Vec3d(in.in(-0.3, 0.3), in.in(-0.3, 0.3), in.in(-0.3, 0.3)), R_second_first);
        t_second_first = cv::Vec3d(in.in(-300, 300), in.in(-100, 100), in.in(-50, 50));
    }
    for (const auto& [R, t] : boardPoses(in, scene.devices[0], pattern, square, views)) {
        scene.objectPoints.push_back(board);
        scene.devices[0].corners.push_back(project(board, R, t, scene.devices[0], noise, sigma));
        if (twoDevices)
            scene.devices[1].corners.push_back(project(board, R_second_first * R,
                                                       R_second_first * t + t_second_first, scene.devices[1],
                                                       noise, sigma));
    }
    return scene;
}

// One entry of the start: mostly the true value, otherwise any double the
// bytes spell (a value that is not finite stands for the true one: the
// readers take finite values only), a power of ten between the denormals and
// the largest double, the true value scaled by a power of ten, or a value
// of a few thousand.
double startEntry(Bytes& in, double truth)
{
    switch (in.u8() % 10) {
    case 0: {
        const double raw = in.rawDouble();
        return std::isfinite(raw) ? raw : truth;
    }
    case 1: {
        const double magnitude = std::pow(10.0, static_cast<int>(in.u16() % 633) - 324);
        return in.u8() % 2 == 0 ? magnitude : -magnitude;
    }
    case 2:
        return truth * std::pow(10.0, static_cast<int8_t>(in.u8()) % 40);
    case 3:
        return in.in(-5000, 5000);
    default:
        return truth;
    }
}

// The start K and coefficients of a device: each entry from startEntry, the
// coefficients in one of the counts the runs take (none, 4, 5, 8, 12, 14).
void startFrom(Bytes& in, const DeviceViews& d, cv::Mat& K, cv::Mat& kc)
{
    static const int kCounts[] = {0, 4, 5, 8, 12, 14};
    cv::Matx33d start = d.K;
    start(0, 0) = startEntry(in, d.K(0, 0));
    start(1, 1) = startEntry(in, d.K(1, 1));
    start(0, 2) = startEntry(in, d.K(0, 2));
    start(1, 2) = startEntry(in, d.K(1, 2));
    K = cv::Mat(start, true);
    const int count = kCounts[in.u8() % 6];
    kc = count == 0 ? cv::Mat() : cv::Mat::zeros(1, count, CV_64F);
    for (int k = 0; k < count; ++k)
        kc.at<double>(k) = startEntry(in, k < 5 ? d.kc.at<double>(k) : 0.0);
}

// Calibration flags with the start guess, and any of the flags that fix
// parts of the start or choose a model. `stereo` adds those that only the
// joint calibration knows.
int flagsFrom(Bytes& in, bool stereo)
{
    static const int kOptional[] = {cv::CALIB_FIX_ASPECT_RATIO,
                                    cv::CALIB_FIX_PRINCIPAL_POINT,
                                    cv::CALIB_ZERO_TANGENT_DIST,
                                    cv::CALIB_FIX_FOCAL_LENGTH,
                                    cv::CALIB_FIX_K1,
                                    cv::CALIB_FIX_K2,
                                    cv::CALIB_FIX_K3,
                                    cv::CALIB_FIX_K4,
                                    cv::CALIB_FIX_K5,
                                    cv::CALIB_FIX_K6,
                                    cv::CALIB_RATIONAL_MODEL,
                                    cv::CALIB_THIN_PRISM_MODEL,
                                    cv::CALIB_FIX_S1_S2_S3_S4,
                                    cv::CALIB_TILTED_MODEL,
                                    cv::CALIB_FIX_TAUX_TAUY,
                                    cv::CALIB_FIX_TANGENT_DIST,
                                    cv::CALIB_USE_LU,
                                    cv::CALIB_FIX_INTRINSIC,
                                    cv::CALIB_SAME_FOCAL_LENGTH};
    // Mostly the guess; one input in eight without it (the start is then
    // read only where the flags fix a part of it). Then up to four flags of
    // the table.
    int flags = in.u8() % 8 != 0 ? cv::CALIB_USE_INTRINSIC_GUESS : 0;
    const int optional = stereo ? 19 : 17;
    const int extra = in.u8() % 5;
    for (int k = 0; k < extra; ++k)
        flags |= kOptional[in.u8() % optional];
    return flags;
}

cv::TermCriteria criteriaFrom(Bytes& in)
{
    static const double kEpsilons[] = {0, 1e-12, 1e-6, 1e-3, 0.1, 10};
    const int count = 1 + in.u8() % 24;
    return cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, count, kEpsilons[in.u8() % 6]);
}

bool positiveFocal(const cv::Mat& K)
{
    return K.rows == 3 && K.cols == 3 && K.type() == CV_64F && K.at<double>(0, 0) > 0 &&
           K.at<double>(1, 1) > 0;
}

bool finiteOrEmpty(const cv::Mat& m)
{
    return m.empty() || cv::checkRange(m);
}

// Whether the next run could start from a device a success calibrated.
bool takenAsStart(const cv::Mat& K, const cv::Mat& kc, cv::Size size)
{
    std::string why;
    return startIntrinsicsWithinBound(K, kc, size, why);
}

// Whether a success's RMS puts the corners on their own squares.
bool onTheirSquares(double rms, const std::vector<std::vector<cv::Point2f>>& corners)
{
    return rms <= kResultRmsPerCornerSpacing * cornerSpacing(corners);
}

// A blank image of `size` for the intrinsic run, which reads the image size
// from the first used image; written once per size and process.
const std::string& blankImage(cv::Size size)
{
    static std::map<std::pair<int, int>, std::string> paths;
    std::string& path = paths[{size.width, size.height}];
    if (path.empty()) {
        path = writeInput("blank-" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".png",
                          nullptr, 0);
        if (!cv::imwrite(path, cv::Mat(size, CV_8UC1, cv::Scalar(128))))
            std::abort();
    }
    return path;
}

} // namespace

// Layout: the scene (pattern, square, view count, noise, the true camera and
// the poses), then the start (K entries, coefficient count, coefficients),
// the flags and the criteria.
void intrinsicStartGuess(const uint8_t* data, size_t size)
{
    const char* const name = "intrinsic_start_guess";
    Bytes in(data, size);
    const Scene scene = sceneFrom(in, 1, false);
    const DeviceViews& d = scene.devices[0];
    IntrinsicCalibrationInput input;
    for (size_t v = 0; v < scene.objectPoints.size(); ++v) {
        IntrinsicImage image;
        image.path = blankImage(d.size);
        image.corners = BoardCorners{d.corners[v], scene.objectPoints[v]};
        input.images.push_back(image);
    }
    startFrom(in, d, input.K, input.kc);
    input.flags = flagsFrom(in, false);
    input.criteria = criteriaFrom(in);
    DetectionCache cache;
    const IntrinsicCalibrationResult r = calibrateIntrinsics(input, cache);
    if (!r.ok()) {
        expect(!r.message.empty(), name, "a failure without a reason");
        return;
    }
    expect(std::isfinite(r.rms) && allFinite(r.K) && finiteOrEmpty(r.kc), name,
           "a success that is not finite");
    expect(positiveFocal(r.K), name, "a success with a focal length not above 0");
    expect(takenAsStart(r.K, r.kc, r.imageSize), name, "a success no run could start from");
    expect(onTheirSquares(r.rms, d.corners), name, "a success whose corners are off their squares");
    for (const IntrinsicView& view : r.views)
        expect(view.fit && allFinite(view.fit->rvec) && allFinite(view.fit->tvec) &&
                   std::isfinite(view.fit->reprojError),
               name, "a view of a success without a finite fit");
}

void projectorStartGuess(const uint8_t* data, size_t size)
{
    const char* const name = "projector_start_guess";
    Bytes in(data, size);
    const Scene scene = sceneFrom(in, 1, false);
    const DeviceViews& d = scene.devices[0];
    ProjectorCalibInput input;
    input.objectPoints = scene.objectPoints;
    input.projCorners = d.corners;
    input.projectorSize = d.size;
    startFrom(in, d, input.K, input.kc);
    input.flags = flagsFrom(in, false);
    input.criteria = criteriaFrom(in);
    const ProjectorCalibResult r = calibrateProjectorIntrinsics(input);
    if (!r.ok) {
        expect(!r.error.empty(), name, "a failure without a reason");
        return;
    }
    expect(std::isfinite(r.rms) && allFinite(r.K) && finiteOrEmpty(r.kc), name,
           "a success that is not finite");
    expect(positiveFocal(r.K), name, "a success with a focal length not above 0");
    expect(takenAsStart(r.K, r.kc, input.projectorSize), name, "a success no run could start from");
    expect(onTheirSquares(r.rms, d.corners), name, "a success whose corners are off their squares");
    expect(r.rvecs.size() == input.objectPoints.size() && r.perViewErrors.size() == input.objectPoints.size(),
           name, "a success without a pose per set");
    for (size_t s = 0; s < r.rvecs.size(); ++s)
        expect(allFinite(r.rvecs[s]) && allFinite(r.tvecs[s]) && std::isfinite(r.perViewErrors[s]), name,
               "a set of a success whose pose or error is not finite");
}

// Layout: the scene of both devices, then per device the start and the
// flags, then the criteria.
void camProjStartGuess(const uint8_t* data, size_t size)
{
    const char* const name = "cam_proj_start_guess";
    Bytes in(data, size);
    const Scene scene = sceneFrom(in, 2, true);
    CamProjStereoInput input;
    input.objectPoints = scene.objectPoints;
    input.camCorners = scene.devices[0].corners;
    input.projCorners = scene.devices[1].corners;
    input.cameraSize = scene.devices[0].size;
    input.projectorSize = scene.devices[1].size;
    startFrom(in, scene.devices[0], input.camK, input.camKc);
    input.camFlags = flagsFrom(in, true);
    startFrom(in, scene.devices[1], input.projK, input.projKc);
    input.projFlags = flagsFrom(in, true);
    input.criteria = criteriaFrom(in);
    const CamProjStereoResult r = calibrateCamProjStereo(input);
    if (!r.ok) {
        expect(!r.error.empty(), name, "a failure without a reason");
        return;
    }
    expect(std::isfinite(r.rms) && allFinite(r.camK) && allFinite(r.projK) && finiteOrEmpty(r.camKc) &&
               finiteOrEmpty(r.projKc) && allFinite(r.R) && allFinite(r.T),
           name, "a success that is not finite");
    expect(positiveFocal(r.camK) && positiveFocal(r.projK), name,
           "a success with a focal length not above 0");
    expect(takenAsStart(r.camK, r.camKc, input.cameraSize) &&
               takenAsStart(r.projK, r.projKc, input.projectorSize),
           name, "a success no run could start from");
    expect(r.failedSet == -1 && nonFiniteSetResult(r).empty(), name,
           "a success with a set whose pose or error is not finite");
}

void stereoStartGuess(const uint8_t* data, size_t size)
{
    const char* const name = "stereo_start_guess";
    Bytes in(data, size);
    const Scene scene = sceneFrom(in, 1, true);
    StereoViewsInput input;
    input.objectPoints = scene.objectPoints;
    for (size_t k = 0; k < 2; ++k) {
        StereoViewsCamera& camera = input.cameras[k];
        camera.corners = scene.devices[k].corners;
        camera.imageSize = scene.devices[k].size;
        startFrom(in, scene.devices[k], camera.K, camera.kc);
        camera.flags = flagsFrom(in, true);
    }
    input.criteria = criteriaFrom(in);
    const StereoCalibration r = calibrateStereoViews(input);
    if (!r.ok) {
        expect(!r.error.empty(), name, "a failure without a reason");
        return;
    }
    expect(std::isfinite(r.rms) && allFinite(r.K[0]) && allFinite(r.K[1]) && finiteOrEmpty(r.kc[0]) &&
               finiteOrEmpty(r.kc[1]) && allFinite(r.R) && allFinite(r.T),
           name, "a success that is not finite");
    expect(positiveFocal(r.K[0]) && positiveFocal(r.K[1]), name, "a success with a focal length not above 0");
    for (size_t k = 0; k < 2; ++k)
        expect(takenAsStart(r.K[k], r.kc[k], input.cameras[k].imageSize), name,
               "a success no run could start from");
    for (size_t k = 0; k < 2; ++k)
        for (size_t v = 0; v < r.rvecs[k].size(); ++v)
            expect(allFinite(r.rvecs[k][v]) && allFinite(r.tvecs[k][v]), name,
                   "a view of a success whose pose is not finite");
}

} // namespace fuzz_targets
