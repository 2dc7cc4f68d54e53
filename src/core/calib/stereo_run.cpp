/*
 * Computes a joint calibration of two cameras from chessboard views seen by both, along with
 * per-pair diagnostics. runStereoCalibration drives the run: it checks the lists and image sizes,
 * then runs the detection pass, whose callback hands each image to PairAssembler in
 * primary-then-secondary order. The ready pairs are gathered into a StereoViewsInput and checked
 * for bad points or starts; calibrateStereoViews calibrates and poses every view, and fitPairs
 * attaches per-point errors and outliers. Outlier indices are mapped back through pointIndices to
 * the points as found, so excludedAfterOutliers can carry them into the next run.
 */
#include "core/calib/stereo_run.h"

#include "core/calib/reprojection.h"
#include "core/calib/stereo_calib.h"
#include "core/geometry/camera_checks.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>

int stereoCalibrationFlags(const StereoCameraOptions& o)
{
    // CALIB_SAME_FOCAL_LENGTH is kept in `start` so that the fixIntrinsic branch below can rebuild
    // the flags from it; since nothing else has been set yet, that assignment amounts to adding
    // CALIB_FIX_INTRINSIC.
    const int start = o.sameFocalLength ? cv::CALIB_SAME_FOCAL_LENGTH : 0;
    int flags = start;
    if (o.fixIntrinsic)
        flags = cv::CALIB_FIX_INTRINSIC | start;
    if (o.useIntrinsicGuess)
        flags |= cv::CALIB_USE_INTRINSIC_GUESS;
    if (o.fixFocalLength)
        flags |= cv::CALIB_FIX_FOCAL_LENGTH;
    if (o.fixPrincipalPoint)
        flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
    if (o.fixAspectRatio)
        flags |= cv::CALIB_FIX_ASPECT_RATIO;
    if (o.fixK1)
        flags |= cv::CALIB_FIX_K1;
    if (o.fixK2)
        flags |= cv::CALIB_FIX_K2;
    if (o.fixK3)
        flags |= cv::CALIB_FIX_K3;
    if (!o.tangentialDistortion)
        flags |= cv::CALIB_ZERO_TANGENT_DIST;
    // Without radial distortion, k1..k3 and the tangential terms are all held whatever the
    // individual fix options say. The rational model is then never requested, so rationalModel and
    // fixK4..fixK6 have no effect.
    if (!o.radialDistortion) {
        flags |= cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;
    } else if (o.rationalModel) {
        flags |= cv::CALIB_RATIONAL_MODEL;
        if (o.fixK4)
            flags |= cv::CALIB_FIX_K4;
        if (o.fixK5)
            flags |= cv::CALIB_FIX_K5;
        if (o.fixK6)
            flags |= cv::CALIB_FIX_K6;
    }
    return flags;
}

namespace {

// An empty matrix counts as not finite, so a missing output fails the same check as a NaN;
// cv::checkRange with its default bounds rejects NaN and infinite entries.
bool finite(const cv::Mat& m)
{
    return !m.empty() && cv::checkRange(m);
}

} // namespace

// Checks the input in a fixed order (views, lengths, start values), calibrates on clones of the
// start matrices, refuses non-finite or implausible results, and only then solves each view's
// pose. Every early return leaves ok false with just the error fields filled.
StereoCalibration calibrateStereoViews(const StereoViewsInput& in)
{
    StereoCalibration result;
    const size_t n = in.objectPoints.size();
    if (n == 0) {
        result.error = "no view to calibrate with";
        return result;
    }
    // Both cameras must carry exactly one corner list per object-point view.
    for (int c = 0; c < 2; ++c)
        if (in.cameras[c].corners.size() != n) {
            result.error = "the two cameras have different numbers of views";
            return result;
        }
    for (size_t v = 0; v < n; ++v) {
        const size_t points = in.objectPoints[v].size();
        if (in.cameras[0].corners[v].size() != points || in.cameras[1].corners[v].size() != points) {
            result.error = "view " + std::to_string(v) + " has " + std::to_string(points) +
                           " board points but " + std::to_string(in.cameras[0].corners[v].size()) + " and " +
                           std::to_string(in.cameras[1].corners[v].size()) + " corners in the two cameras";
            return result;
        }
        // Each view needs at least 4 points; a shorter view stops the whole calibration rather
        // than being skipped.
        if (points < 4) {
            result.error = "view " + std::to_string(v) + " has fewer than 4 points";
            return result;
        }
    }

    for (int c = 0; c < 2; ++c) {
        const StereoViewsCamera& camera = in.cameras[c];
        // An empty refusal text means the camera's start values are accepted for its flags;
        // refusedStart records which camera failed so callers can tell a start refusal from other
        // errors.
        const std::string why = startRefusal(camera.flags, camera.K, camera.kc, camera.imageSize);
        if (!why.empty()) {
            result.refusedStart = c;
            result.error = (c == 0 ? "primary camera: " : "secondary camera: ") + why;
            return result;
        }
    }

    std::array<cv::Mat, 2> K, kc;
    for (int c = 0; c < 2; ++c) {
        // The calibration writes its result into K and kc, so the caller's matrices are cloned to
        // stay unchanged.
        K[c] = in.cameras[c].K.clone();
        kc[c] = in.cameras[c].kc.clone();
    }
    cv::Mat R, T, E, F, perView;
    std::array<std::vector<cv::Mat>, 2> rvecs, tvecs;
    StereoRefinementReport refinement;
    std::array<CoefficientCut, 2> startCut;
    double rms = 0;
    try {
        // The cut is taken from the given coefficients before calibrating; it sits inside the try
        // so an OpenCV error here is reported like one from the calibration.
        for (int c = 0; c < 2; ++c)
            startCut[c] = startCoefficientCut(in.cameras[c].kc, in.cameras[c].flags);
        rms =
            stereoCalibrateDual(in.objectPoints, in.cameras[0].corners, in.cameras[1].corners, K[0], kc[0],
                                K[1], kc[1], in.cameras[0].imageSize, in.cameras[1].imageSize, R, T, E, F,
                                perView, in.cameras[0].flags, in.cameras[1].flags, in.criteria, &refinement);
    } catch (const cv::Exception& e) {
        result.error = e.what();
        return result;
    }
    // Any empty or non-finite output fails here, before the focal-length and plausibility checks,
    // which assume finite numbers.
    if (!(std::isfinite(rms) && finite(K[0]) && finite(K[1]) && finite(kc[0]) && finite(kc[1]) && finite(R) &&
          finite(T) && finite(F) && finite(perView))) {
        result.error = "the calibration gave no finite result";
        return result;
    }
    // nonPositiveFocalLength lets runStereoCalibration choose its own status for this failure
    // instead of CalibrationFailed.
    for (int c = 0; c < 2; ++c)
        if (!isCameraMatrix(K[c])) {
            result.nonPositiveFocalLength = true;
            result.error = (c == 0 ? "primary camera: " : "secondary camera: ") + focalLengthsText(K[c]);
            return result;
        }
    // Each camera against its own corners: its RMS from its own per-view
    // errors, in its own pixels.
    std::vector<CalibratedDevice> devices(2);
    // Each device is judged on its own column of perView (deviceRms) and on the spacing of its own
    // corners, so one camera's poor fit is not hidden by the other's.
    for (int c = 0; c < 2; ++c)
        devices[size_t(c)] = {K[c], kc[c], in.cameras[c].imageSize, deviceRms(perView, c, in.objectPoints),
                              cornerSpacing(in.cameras[c].corners)};
    result.refusedResult = refuseCalibratedDevices(devices);
    if (result.refusedResult.refused()) {
        result.error = (result.refusedResult.device == 0 ? "primary camera: " : "secondary camera: ") +
                       result.refusedResult.reason;
        return result;
    }

    try {
        // Each view's board pose with the calibrated model as it is.
        for (int c = 0; c < 2; ++c)
            for (size_t v = 0; v < n; ++v) {
                cv::Mat rvec, tvec;
                // Poses are solved with useExtrinsicGuess false, from the final K and kc alone, so
                // they agree with the intrinsics that are returned.
                cv::solvePnP(in.objectPoints[v], in.cameras[c].corners[v], K[c], kc[c], rvec, tvec, false,
                             cv::SOLVEPNP_ITERATIVE);
                // Converting to CV_64F and reshaping to one channel and 3 rows gives every pose
                // the 3x1 double layout the result promises, whatever solvePnP returned.
                rvec.convertTo(rvec, CV_64F);
                tvec.convertTo(tvec, CV_64F);
                rvecs[c].push_back(rvec.reshape(1, 3));
                tvecs[c].push_back(tvec.reshape(1, 3));
            }
    } catch (const cv::Exception& e) {
        result.error = e.what();
        return result;
    }
    for (int c = 0; c < 2; ++c)
        for (size_t v = 0; v < n; ++v)
            if (!finite(rvecs[c][v]) || !finite(tvecs[c][v])) {
                result.error = "the calibration gave no finite result";
                return result;
            }

    result.ok = true;
    result.rms = rms;
    for (int c = 0; c < 2; ++c) {
        result.K[c] = K[c];
        // The coefficients are returned as a single row, whatever shape the calibration left them
        // in.
        result.kc[c] = kc[c].reshape(1, 1);
    }
    result.startCut = startCut;
    result.R = R;
    result.T = T;
    result.E = E;
    result.F = F;
    result.perViewErrors = perView;
    result.rvecs = rvecs;
    result.tvecs = tvecs;
    result.refinement = refinement;
    return result;
}

// Reprojects the board with each camera's pose and intrinsics, then measures both epipolar
// distances for every point. For n == 0 it returns the defaults, with minima left at 1e100.
StereoPairErrors
stereoPairErrors(const std::vector<cv::Point3f>& objectPoints, const std::vector<cv::Point2f>& primaryCorners,
                 const std::vector<cv::Point2f>& secondaryCorners, const cv::Mat& primaryRvec,
                 const cv::Mat& primaryTvec, const cv::Mat& secondaryRvec, const cv::Mat& secondaryTvec,
                 const std::array<cv::Mat, 2>& K, const std::array<cv::Mat, 2>& kc, const cv::Mat& F)
{
    const size_t n = objectPoints.size();
    if (primaryCorners.size() != n || secondaryCorners.size() != n)
        CV_Error(cv::Error::StsBadSize, "the corners of a pair must match its board points one to one");

    StereoPairErrors e;
    if (n == 0)
        return e;
    // Pointer arrays let one loop body serve both cameras, index 0 being the primary.
    const std::vector<cv::Point2f>* corners[2] = {&primaryCorners, &secondaryCorners};
    const cv::Mat* rvec[2] = {&primaryRvec, &secondaryRvec};
    const cv::Mat* tvec[2] = {&primaryTvec, &secondaryTvec};
    for (int c = 0; c < 2; ++c) {
        ViewReprojection v = reprojectView(objectPoints, *corners[c], *rvec[c], *tvec[c], K[c], kc[c]);
        e.reprojected[c] = std::move(v.projected);
        e.pointErrors[c] = std::move(v.errors);
        e.minMax[c] = cv::Vec2d(v.smallest, v.largest);
    }

    // Epipolar distances on undistorted pixel positions, both ways.
    std::vector<cv::Point2f> undistorted[2];
    for (int c = 0; c < 2; ++c)
        cv::undistortPoints(*corners[c], undistorted[c], K[c], kc[c], cv::noArray(), K[c]);
    std::vector<cv::Vec3f> linesInSecondary, linesInPrimary;
    // whichImage 1 turns primary points into lines in the secondary image, and 2 does the reverse.
    // OpenCV scales each line so that a² + b² = 1, which makes |a x + b y + c| a distance in
    // pixels.
    cv::computeCorrespondEpilines(undistorted[0], 1, F, linesInSecondary);
    cv::computeCorrespondEpilines(undistorted[1], 2, F, linesInPrimary);
    e.epipolarErrors.resize(n);
    double sum = 0;
    for (size_t j = 0; j < n; ++j) {
        const cv::Vec3f& l2 = linesInSecondary[j];
        const cv::Vec3f& l1 = linesInPrimary[j];
        const cv::Point2f& p1 = undistorted[0][j];
        const cv::Point2f& p2 = undistorted[1][j];
        // Worked example: a secondary corner 0.3 px from its line plus a primary corner 0.2 px
        // from its line gives err = 0.5.
        const float err =
            std::abs(l2[0] * p2.x + l2[1] * p2.y + l2[2]) + std::abs(l1[0] * p1.x + l1[1] * p1.y + l1[2]);
        e.epipolarErrors[j] = err;
        e.epipolarMinMax[0] = std::min(e.epipolarMinMax[0], double(err));
        e.epipolarMinMax[1] = std::max(e.epipolarMinMax[1], double(err));
        sum += double(err) * err;
    }
    // RMS over the points' summed distances; errors 0.3 and 0.4 give sqrt((0.09 + 0.16) / 2) ≈
    // 0.354.
    e.epipolarRms = std::sqrt(sum / double(n));
    return e;
}

// A point is flagged when any one of its three errors is strictly above its threshold. Indices
// come out ascending because j only increases. pointErrors is indexed by the epipolar count, and
// the lengths agree when e comes from stereoPairErrors.
std::vector<size_t> stereoOutliers(const StereoPairErrors& e, const StereoOutlierThresholds& t)
{
    std::vector<size_t> out;
    for (size_t j = 0; j < e.epipolarErrors.size(); ++j)
        if (e.pointErrors[0][j] > t.primary || e.pointErrors[1][j] > t.secondary ||
            e.epipolarErrors[j] > t.epipolar)
            out.push_back(j);
    return out;
}

void eraseStereoPoints(const std::vector<size_t>& indices, std::vector<cv::Point2f>& primaryCorners,
                       std::vector<cv::Point2f>& secondaryCorners, std::vector<cv::Point3f>& objectPoints)
{
    // Erasing from the highest index down keeps the lower indices valid. For indices {1, 3} on 5
    // points, 3 goes first and then 1, leaving the original points 0, 2 and 4.
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        const auto j = static_cast<std::ptrdiff_t>(*it);
        // Each list is bounds-checked on its own, so an index past one list's end is skipped there
        // but still applied to the others.
        if (*it < primaryCorners.size())
            primaryCorners.erase(primaryCorners.begin() + j);
        if (*it < secondaryCorners.size())
            secondaryCorners.erase(secondaryCorners.begin() + j);
        if (*it < objectPoints.size())
            objectPoints.erase(objectPoints.begin() + j);
    }
}

// ------------------------------------------------------------- the whole run

namespace {

// Size of an image whose points come from its corner file; (0, 0) when it
// cannot be read.
cv::Size imageSizeOf(const std::string& path)
{
    try {
        // imread yields an empty matrix, of size (0, 0), for a file it cannot read; the catch
        // covers OpenCV errors raised while decoding. The whole image is read only to learn its
        // size.
        return cv::imread(path, cv::IMREAD_GRAYSCALE).size();
    } catch (const cv::Exception&) {
        return cv::Size();
    }
}

// Whether the camera's options hand its intrinsics to the calibration as
// they are: as the start (guess) or held (fixed).
bool handsOverIntrinsics(const StereoRunCamera& camera)
{
    // Decides from the derived flags rather than the raw options, so the answer matches what the
    // calibration will actually receive.
    return (stereoCalibrationFlags(camera.options) &
            (cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_INTRINSIC)) != 0;
}

// The size of the camera's images as the run will find it: that of its
// first image, of the selected pairs, that can be read; (0, 0) for none.
cv::Size firstImageSize(const StereoRunInput& in, int c)
{
    // Only pairs with both images checked are looked at, and an image with a corner file still
    // counts. Unreadable images are skipped until a readable one gives the size.
    const size_t n = in.cameras[0].images.size();
    for (size_t i = 0; i < n; ++i) {
        if (!in.cameras[0].images[i].checked || !in.cameras[1].images[i].checked)
            continue;
        const cv::Size size = imageSizeOf(in.cameras[c].images[i].path);
        if (size.area() > 0)
            return size;
    }
    return cv::Size();
}

// Refuses the run when a camera that hands over its intrinsics has images
// of another size than they were calibrated for; sizeOf(c) gives camera
// c's image size.
template <class SizeOf>
bool refuseImageSizes(const StereoRunInput& in, SizeOf sizeOf, StereoRunResult& result)
{
    // The primary is checked first, so when both cameras mismatch only the primary is reported.
    // Cameras that pass their intrinsics on as they are, but whose intrinsics size is unknown, are
    // not checked.
    for (int c = 0; c < 2; ++c) {
        const StereoRunCamera& camera = in.cameras[c];
        if (!handsOverIntrinsics(camera) || camera.intrinsicsSize.area() <= 0)
            continue;
        const cv::Size size = sizeOf(c);
        if (imageSizeFitsIntrinsics(camera.intrinsicsSize, size))
            continue;
        result.status = StereoRunResult::Status::ImageSizeMismatch;
        result.refusedCamera = c;
        result.intrinsicsSize = camera.intrinsicsSize;
        // imageSize is cleared so that only the refused camera's entry carries a size.
        result.imageSize = {};
        result.imageSize[c] = size;
        result.error = cv::format("%s camera: the images are %dx%d px, but the intrinsics were calibrated "
                                  "for %dx%d px images",
                                  c == 0 ? "primary" : "secondary", size.width, size.height,
                                  camera.intrinsicsSize.width, camera.intrinsicsSize.height);
        return true;
    }
    return false;
}

// Two requests per pair, primary then secondary, in pair order. Nothing is
// read of a pair that is not selected, nor of an image with a corner file.
std::vector<DetectionRequest> detectionRequests(const StereoRunInput& in)
{
    // Request 2i + c belongs to pair i and camera c. detectPairs depends on this layout, so
    // unselected images still get a request to keep the indices in step.
    const size_t n = in.cameras[0].images.size();
    std::vector<DetectionRequest> requests(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const bool both = in.cameras[0].images[i].checked && in.cameras[1].images[i].checked;
        for (int c = 0; c < 2; ++c) {
            const StereoImage& image = in.cameras[c].images[i];
            DetectionRequest& request = requests[2 * i + size_t(c)];
            request.path = image.path;
            request.mirror = in.cameras[c].mirror;
            request.selected = both && !image.cornerFile;
        }
    }
    return requests;
}

// Builds the record of each pair from what the detection pass found in its
// two images, in pair order (the first image read of each camera sets the
// size of that camera's images).
class PairAssembler {
public:
    // The board grid is built once and shared as the object points of every detected pair.
    explicit PairAssembler(const StereoRunInput& in)
        : in(in),
          board(chessboardObjectPoints(in.board.patternSize, in.board.squareWidth, in.board.squareHeight))
    {
    }

    // Must be called in pair order: takeImage stores the first size it sees per camera in
    // firstSize, and later pairs are compared with it. A failure in the primary image stops before
    // the secondary is looked at.
    StereoPair assemble(size_t i, const std::array<std::optional<BoardDetection>, 2>& detections,
                        const std::array<bool, 2>& reused)
    {
        StereoPair pair;
        if (!in.cameras[0].images[i].checked || !in.cameras[1].images[i].checked) {
            pair.status = StereoPair::Status::NotSelected;
            return pair;
        }
        std::array<bool, 2> found{};
        for (int c = 0; c < 2; ++c)
            if (!takeImage(pair, i, c, detections[c], reused[c], found[c]))
                return pair;
        if (!found[0] || !found[1])
            return failed(pair, StereoPair::Status::NotFound);
        // Detected corners belong to the board's grid; only a pair measured
        // in both images brings its own object points.
        const bool measured = pair.fromCornerFile[0] && pair.fromCornerFile[1];
        pair.objectPoints = measured ? in.cameras[0].images[i].cornerFile->objectPoints : board;
        // With a corner file on only one side, its points may differ in count from the grid; such
        // a pair ends as PointCountMismatch.
        if (pair.imagePoints[0].size() != pair.objectPoints.size() ||
            pair.imagePoints[1].size() != pair.objectPoints.size()) {
            pair.status = StereoPair::Status::PointCountMismatch;
            return pair;
        }
        leaveOutEarlierOutliers(pair, i);
        pair.status = StereoPair::Status::Ready;
        return pair;
    }

private:
    // Clears the image points so a failed pair never carries half its data into readyViews. camera
    // stays -1 for failures not tied to one image, such as NotFound.
    static StereoPair& failed(StereoPair& pair, StereoPair::Status status, int camera = -1)
    {
        pair.status = status;
        pair.camera = camera;
        pair.imagePoints = {};
        return pair;
    }

    // One image of the pair: its points and its size. False when the pair
    // fails on it.
    bool takeImage(StereoPair& pair, size_t i, int c, const std::optional<BoardDetection>& detection,
                   bool reused, bool& found)
    {
        // A corner file wins over any detection, and the image is still read to learn its size.
        // With neither a corner file nor a detection, imageSize stays (0, 0) and the image is
        // reported Unreadable.
        const StereoImage& image = in.cameras[c].images[i];
        if (image.cornerFile) {
            pair.fromCornerFile[c] = true;
            pair.imageSize[c] = imageSizeOf(image.path);
            pair.imagePoints[c] = image.cornerFile->imagePoints;
            found = true;
        } else if (detection && detection->outcome == BoardDetection::Outcome::Error) {
            pair.error = detection->error;
            failed(pair, StereoPair::Status::DetectorError, c);
            return false;
        } else if (detection) {
            pair.imageSize[c] = detection->imageSize;
            pair.reused[c] = reused;
            // A readable image whose board was not found still passes the size checks below and
            // can set firstSize; the pair fails as NotFound only after both images are taken.
            found = detection->found();
            if (found)
                pair.imagePoints[c] = detection->corners;
        }
        if (pair.imageSize[c].area() == 0) {
            failed(pair, StereoPair::Status::Unreadable, c);
            return false;
        }
        if (firstSize[c].area() == 0)
            firstSize[c] = pair.imageSize[c];
        // For example, a first image of 640x480 followed by a 1280x720 image fails the pair as
        // SizeMismatch, with expectedSize 640x480.
        if (pair.imageSize[c] != firstSize[c]) {
            pair.expectedSize = firstSize[c];
            failed(pair, StereoPair::Status::SizeMismatch, c);
            return false;
        }
        return true;
    }

    // The outliers an earlier run removed stay out while the pair's points
    // are the ones they were found on, and while at least 4 points remain.
    void leaveOutEarlierOutliers(StereoPair& pair, size_t i) const
    {
        // pointIndices starts as the identity, so without earlier outliers every used point maps
        // to itself.
        const size_t count = pair.objectPoints.size();
        pair.pointIndices.resize(count);
        for (size_t j = 0; j < count; ++j)
            pair.pointIndices[j] = j;
        if (i >= in.excludedPoints.size() || in.excludedPoints[i].empty())
            return;
        // Earlier indices apply only when neither image was detected anew; a fresh detection may
        // order or count its corners differently.
        const bool sameAsBefore =
            (pair.reused[0] || pair.fromCornerFile[0]) && (pair.reused[1] || pair.fromCornerFile[1]);
        std::vector<size_t> excluded = in.excludedPoints[i];
        std::sort(excluded.begin(), excluded.end());
        excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
        // After sorting, back() is the largest index. For 54 points and given indices {3, 3, 10},
        // the set becomes {3, 10} and 52 points remain, so both are left out. An index ≥ count, or
        // fewer than 4 points remaining, keeps the pair whole instead.
        if (!sameAsBefore || excluded.back() >= count || count - excluded.size() < 4)
            return;
        eraseStereoPoints(excluded, pair.imagePoints[0], pair.imagePoints[1], pair.objectPoints);
        // pointIndices is cut in the same reverse order, so it keeps the found index of each
        // remaining point.
        for (auto it = excluded.rbegin(); it != excluded.rend(); ++it)
            pair.pointIndices.erase(pair.pointIndices.begin() + std::ptrdiff_t(*it));
        pair.excludedPoints = std::move(excluded);
    }

    const StereoRunInput& in;
    const std::vector<cv::Point3f> board;
    std::array<cv::Size, 2> firstSize;
};

// The detection pass over all pairs; false when the progress callback
// stopped it.
bool detectPairs(const StereoRunInput& in, DetectionCache& cache, const StereoRunCallback& progress,
                 std::vector<StereoPair>& pairs)
{
    // `primary` holds the even-indexed detection until its odd partner arrives, so step must be
    // called for 2i before 2i + 1. `pairs` must already have one slot per row.
    PairAssembler assembler(in);
    std::optional<BoardDetection> primary;
    bool primaryReused = false;
    auto step = [&](size_t index, const std::optional<BoardDetection>& detection, bool reused) {
        StereoRunProgress report;
        report.index = index / 2;
        // The primary step sends a report with pair left null; the secondary step sends the
        // assembled record.
        if (index % 2 == 0) {
            primary = detection;
            primaryReused = reused;
        } else {
            pairs[report.index] =
                assembler.assemble(report.index, {primary, detection}, {primaryReused, reused});
            report.pair = &pairs[report.index];
        }
        // With no callback the pass always continues; a false from the callback makes detectBoards
        // report aborted.
        return !progress || progress(report);
    };
    return !detectBoards(detectionRequests(in), in.board, cache, step).aborted;
}

// The calibration input of the ready pairs; `rows` gets their list rows.
StereoViewsInput readyViews(const StereoRunInput& in, const std::vector<StereoPair>& pairs,
                            std::vector<size_t>& rows)
{
    // views.objectPoints[k] comes from pair rows[k]; fitPairs relies on this map to return view
    // k's results to its pair.
    StereoViewsInput views;
    views.criteria = in.criteria;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!pairs[i].ready())
            continue;
        rows.push_back(i);
        views.objectPoints.push_back(pairs[i].objectPoints);
        for (int c = 0; c < 2; ++c)
            views.cameras[c].corners.push_back(pairs[i].imagePoints[c]);
    }
    for (int c = 0; c < 2; ++c) {
        const StereoRunCamera& camera = in.cameras[c];
        StereoViewsCamera& view = views.cameras[c];
        view.flags = stereoCalibrationFlags(camera.options);
        view.K = camera.K;
        // Without radial distortion the camera starts undistorted, whatever
        // an earlier run or the scene gave.
        view.kc = camera.options.radialDistortion ? camera.kc : cv::Mat::zeros(1, 5, CV_64F);
        // PairAssembler requires every ready pair to match its camera's first size, so the first
        // ready pair gives a size shared by all of them.
        if (!rows.empty())
            view.imageSize = pairs[rows.front()].imageSize[c];
    }
    return views;
}

// Each ready pair's poses, errors and outliers after the calibration.
void fitPairs(const StereoRunInput& in, const StereoCalibration& cal, const std::vector<size_t>& rows,
              std::vector<StereoPair>& pairs)
{
    // k indexes the calibration's views, in the same order as rows; perViewErrors has row k and
    // column c for camera c.
    for (size_t k = 0; k < rows.size(); ++k) {
        StereoPair& pair = pairs[rows[k]];
        StereoPairFit fit;
        for (int c = 0; c < 2; ++c) {
            fit.rvecs[c] = cal.rvecs[c][k];
            fit.tvecs[c] = cal.tvecs[c][k];
            fit.reprojErrors[c] = cal.perViewErrors.at<double>(int(k), c);
        }
        fit.errors =
            stereoPairErrors(pair.objectPoints, pair.imagePoints[0], pair.imagePoints[1], fit.rvecs[0],
                             fit.tvecs[0], fit.rvecs[1], fit.tvecs[1], cal.K, cal.kc, cal.F);
        // Without thresholds, outliers stays empty.
        if (in.outlierThresholds)
            fit.outliers = stereoOutliers(fit.errors, *in.outlierThresholds);
        pair.fit = std::move(fit);
    }
}

} // namespace

std::vector<size_t> excludedAfterOutliers(const StereoPair& pair)
{
    // Outlier j indexes the points used in this run, and pointIndices maps it back to the points
    // as found. Example: with excludedPoints {3}, used point 3 is found point 4, so the result is
    // {3, 4}. Indices without a mapping are dropped; the merge is sorted and deduplicated.
    std::vector<size_t> out = pair.excludedPoints;
    if (pair.fit)
        for (size_t j : pair.fit->outliers)
            if (j < pair.pointIndices.size())
                out.push_back(pair.pointIndices[j]);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

StereoRunResult runStereoCalibration(const StereoRunInput& in, DetectionCache& cache,
                                     const StereoRunCallback& progress)
{
    StereoRunResult result;
    result.board = in.board;
    const size_t n = in.cameras[0].images.size();
    // Both list errors return before pairs is sized, which leaves pairs empty.
    if (in.cameras[1].images.size() != n) {
        result.status = StereoRunResult::Status::ListSizeMismatch;
        return result;
    }
    if (n == 0) {
        result.status = StereoRunResult::Status::NoImages;
        return result;
    }
    // Runs before any detection, on the first readable selected image, so a size mismatch is
    // caught without detecting the whole list.
    if (refuseImageSizes(
            in, [&in](int c) { return firstImageSize(in, c); }, result))
        return result;
    result.pairs.resize(n);
    if (!detectPairs(in, cache, progress, result.pairs)) {
        result.status = StereoRunResult::Status::Aborted;
        return result;
    }

    std::vector<size_t> rows;
    const StereoViewsInput views = readyViews(in, result.pairs, rows);
    if (rows.empty()) {
        result.status = StereoRunResult::Status::NoPairs;
        return result;
    }
    // Each ready pair's corners are checked against its own camera's size; the first offending
    // image sets refusedPair to its row.
    for (size_t k = 0; k < rows.size(); ++k)
        for (int c = 0; c < 2; ++c)
            if (!imagePointsWithinBound(views.cameras[c].corners[k], views.cameras[c].imageSize,
                                        result.error)) {
                result.status = StereoRunResult::Status::PointsOutOfBounds;
                result.refusedPair = rows[k];
                result.refusedCamera = c;
                return result;
            }
    // Checked again on the sizes the calibration will actually use, which come from the ready
    // pairs rather than from the first readable image.
    if (refuseImageSizes(
            in, [&views](int c) { return views.cameras[c].imageSize; }, result))
        return result;
    for (int c = 0; c < 2; ++c) {
        const StereoViewsCamera& camera = views.cameras[c];
        // calibrateStereoViews makes the same check, but here a refusal gets its own status and
        // refusedCamera before the progress step.
        std::string why = startRefusal(camera.flags, camera.K, camera.kc, camera.imageSize);
        if (!why.empty()) {
            result.error = std::move(why);
            result.status = StereoRunResult::Status::StartOutOfBounds;
            result.refusedCamera = c;
            return result;
        }
    }
    StereoRunProgress beforeCalibration;
    beforeCalibration.stage = StereoRunProgress::Stage::Calibration;
    // index n marks the step after the last pair.
    beforeCalibration.index = n;
    if (progress && !progress(beforeCalibration)) {
        result.status = StereoRunResult::Status::Aborted;
        return result;
    }

    for (int c = 0; c < 2; ++c)
        result.imageSize[c] = views.cameras[c].imageSize;
    result.calibration = calibrateStereoViews(views);
    if (result.calibration.ok) {
        try {
            fitPairs(in, result.calibration, rows, result.pairs);
        } catch (const cv::Exception& e) {
            // A pose or error failure throws away the whole calibration and every fit, leaving
            // only the OpenCV text, so no partly fitted result survives.
            result.calibration = StereoCalibration();
            result.calibration.error = e.what();
            for (StereoPair& pair : result.pairs)
                pair.fit.reset();
        }
    }
    // The flags are tested in order of precedence; a result refusal is sorted by its fault into
    // out-of-bounds or RMS-above-half-spacing.
    if (result.calibration.ok)
        result.status = StereoRunResult::Status::Calibrated;
    else if (result.calibration.nonPositiveFocalLength)
        result.status = StereoRunResult::Status::NonPositiveFocalLength;
    else if (result.calibration.refusedResult.refused())
        result.status = result.calibration.refusedResult.fault == CalibratedResultFault::OutsideStartBound
                            ? StereoRunResult::Status::ResultOutOfBounds
                            : StereoRunResult::Status::RmsAboveHalfCornerSpacing;
    else
        result.status = StereoRunResult::Status::CalibrationFailed;
    result.error = result.calibration.error;
    // For a result refusal, error takes the bare reason, without the camera prefix
    // calibrateStereoViews added, because refusedCamera now names the camera.
    if (result.calibration.refusedResult.refused()) {
        result.refusedCamera = result.calibration.refusedResult.device;
        result.error = result.calibration.refusedResult.reason;
    }
    return result;
}

bool writeStereoResultFile(const std::string& path, const StereoResultFile& r, std::string& error)
{
    std::string text;
    try {
        // The YAML text is built in memory first, so an OpenCV error aborts before the target file
        // is touched.
        cv::FileStorage fs(".yml",
                           cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
        fs << "imgSize0" << r.imageSize0;
        fs << "K0" << r.K0;
        fs << "kc0" << r.kc0;
        fs << "imgSize1" << r.imageSize1;
        fs << "K1" << r.K1;
        fs << "kc1" << r.kc1;
        fs << "R" << r.R;
        fs << "T" << r.T;
        fs << "F" << r.F;
        fs << "reprojErrRMS" << r.rms;
        text = fs.releaseAndGetString();
    } catch (const cv::Exception& e) {
        error = e.what();
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed or
    // short write leaves any existing file as it was.
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString().toStdString();
        return false;
    }
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit()) {
        error = file.errorString().toStdString();
        return false;
    }
    return true;
}
