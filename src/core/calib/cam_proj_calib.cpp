/*
 * Calibrates a projector alone, or a camera and projector as a stereo pair, from image sets that
 * each hold a chessboard capture and Gray-code pattern images. A whole run copies the caller's
 * sets, then goes through prepareSets: chessboard detection, decoding of the patterns into
 * projector coordinates, carrying the camera corners into projector pixels, and gathering the sets
 * usable in both devices. It then builds a ProjectorCalibInput or CamProjStereoInput for the
 * lower-level calibration. That calibration checks its input, refuses start intrinsics outside the
 * bounds, runs OpenCV, and accepts a result only when it is finite, has positive focal lengths,
 * gives a usable pose and error for each set, and passes refuseCalibratedDevices. At each stage
 * the progress callback is told of the stage and of each set, and a false return from it aborts
 * the run.
 */
#include "core/calib/cam_proj_calib.h"

#include "core/calib/stereo_calib.h"
#include "core/geometry/camera_checks.h"
#include "core/structured_light/gray_code_decoder.h"

#include <opencv2/calib3d.hpp>

#include <QFileInfo>

#include <algorithm>
#include <cmath>

// Turns the option switches into an OpenCV calibration flag mask. For example, fixFocal with
// radial and tangential left on gives only CALIB_FIX_FOCAL_LENGTH.
int intrinsicFlags(const IntrinsicFlagOptions& o)
{
    int flags = 0;
    if (o.fixIntrinsic)
        flags |= cv::CALIB_FIX_INTRINSIC;
    if (o.useIntrinsicGuess)
        flags |= cv::CALIB_USE_INTRINSIC_GUESS;
    if (o.fixFocal)
        flags |= cv::CALIB_FIX_FOCAL_LENGTH;
    if (o.fixPrincipalPoint)
        flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
    if (o.fixAspectRatio)
        flags |= cv::CALIB_FIX_ASPECT_RATIO;
    // Entry i of o.fixK fixes coefficient K(i+1): index 0 is K1 and index 5 is K6.
    const int fixK[6] = {cv::CALIB_FIX_K1, cv::CALIB_FIX_K2, cv::CALIB_FIX_K3,
                         cv::CALIB_FIX_K4, cv::CALIB_FIX_K5, cv::CALIB_FIX_K6};
    for (int i = 0; i < 6; ++i)
        if (o.fixK[i])
            flags |= fixK[i];
    if (o.rationalModel)
        flags |= cv::CALIB_RATIONAL_MODEL;
    if (!o.tangential)
        flags |= cv::CALIB_ZERO_TANGENT_DIST;
    // Turning radial distortion off also zeroes the tangential terms, whatever o.tangential says,
    // and fixes K1 to K3. With startDistortion, which passes zeros in that case, those
    // coefficients stay at zero.
    if (!o.radial)
        flags |= cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3;
    return flags;
}

cv::Mat zeroDistortion()
{
    // Five zero coefficients in OpenCV's order k1, k2, p1, p2, k3.
    return cv::Mat::zeros(1, 5, CV_64F);
}

namespace {

bool allFinite(const cv::Mat& m)
{
    // An empty matrix counts as finite, so a K or kc that was never supplied passes.
    // cv::checkRange with its default range rejects NaN and infinities.
    return m.empty() || cv::checkRange(m);
}

// Why a calibrated device is no camera: its focal lengths are not both
// positive. Empty when they are.
std::string nonPositiveFocalLengths(const char* device, const cv::Mat& K)
{
    // Gives an empty string when the focal lengths are both positive, so callers can test the
    // result with empty().
    if (isCameraMatrix(K))
        return {};
    return cv::format("the calibration gave the %s focal lengths that are not positive (%s)", device,
                      focalLengthsText(K).c_str());
}

// A board pose and RMS error of one set that a result can use: both vectors
// of three finite values and a finite error that is not negative.
bool usableSetResult(const cv::Mat& rvec, const cv::Mat& tvec, double error)
{
    // total() == 3 accepts both 3x1 and 1x3 vectors. A NaN error fails on isfinite before the sign
    // test is made.
    return rvec.total() == 3 && tvec.total() == 3 && cv::checkRange(rvec) && cv::checkRange(tvec) &&
           std::isfinite(error) && error >= 0;
}

// The first of `count` sets whose pose or error in the device is not usable,
// told as nonFiniteSetResult tells it.
std::string firstUnusableSet(const char* device, size_t count, const std::vector<cv::Mat>& rvecs,
                             const std::vector<cv::Mat>& tvecs, const std::function<double(size_t)>& error,
                             int* set, const std::function<std::string(int)>& setName)
{
    // count may be larger than rvecs or tvecs. An index past either vector counts as unusable, as
    // does any index for which error(k) returns NaN.
    for (size_t k = 0; k < count; ++k) {
        if (k < rvecs.size() && k < tvecs.size() && usableSetResult(rvecs[k], tvecs[k], error(k)))
            continue;
        // The index k is the set's place among the calibrated sets, not its place in the run's set
        // list.
        if (set)
            *set = static_cast<int>(k);
        // setName lets a caller name the set in its own terms. failCalibration uses it to give the
        // image set's number and folder instead of "set k".
        const std::string name = setName ? setName(static_cast<int>(k)) : cv::format("set %zu", k);
        return cv::format("the calibration gave the %s a board pose or reprojection error that is not finite "
                          "for %s",
                          device, name.c_str());
    }
    return {};
}

// How a refused device is told: its name and the fault's reason.
std::string refusalText(const ResultRefusal& refusal, const char* device)
{
    // Only two faults are told apart here. Any fault other than OutsideStartBound gets the "misses
    // its corners" wording.
    return cv::format(refusal.fault == CalibratedResultFault::OutsideStartBound
                          ? "the calibration gave the %s intrinsics no lens has: %s"
                          : "the calibration gave the %s a model that misses its corners: %s",
                      device, refusal.reason.c_str());
}

// Whether the calibration's result can be used: finite, with positive focal
// lengths, a finite pose and error for every set, and intrinsics that are a
// result (refuseCalibratedDevices). Otherwise r.error (and r.failedSet or
// r.refusedResult) say why.
bool calibratedProjectorUsable(ProjectorCalibResult& r, const ProjectorCalibInput& in)
{
    // The checks run in a fixed order: finiteness, then focal lengths, then per-set poses and
    // errors, then refusal. Only the first failure fills r.error, so later checks are never
    // reached with non-finite values.
    if (!std::isfinite(r.rms) || !allFinite(r.K) || !allFinite(r.kc)) {
        r.error = "the calibration gave a result that is not finite";
        return false;
    }
    // 1 is the projector in the 0 = camera, 1 = projector numbering that failCalibration reads
    // back.
    r.error = nonPositiveFocalLengths("projector", r.K);
    if (!r.error.empty())
        r.nonPositiveDevice = 1;
    else
        r.error = nonFiniteSetResult(r, &r.failedSet);
    if (!r.error.empty())
        return false;
    // Only one device is passed in, so the refused entry is written with device 1 by hand to keep
    // the shared numbering.
    const ResultRefusal refusal =
        refuseCalibratedDevices({{r.K, r.kc, in.projectorSize, r.rms, cornerSpacing(in.projCorners)}});
    if (refusal.refused()) {
        r.refusedResult = {1, refusal.fault, refusal.reason};
        r.error = refusalText(refusal, "projector");
        return false;
    }
    return true;
}

// Both lists must have the same number of views, and each pair of views must hold the same number
// of points, at least 4. For example, views of {6, 6} against {6, 3} fail on the second pair.
template <class A, class B> bool sameShape(const std::vector<A>& a, const std::vector<B>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].size() != b[i].size() || a[i].size() < 4)
            return false;
    return true;
}

} // namespace

// Each failed check returns early with only r.error set. r.ok becomes true only at the end, after
// both the OpenCV run and the refinement have passed calibratedProjectorUsable.
ProjectorCalibResult calibrateProjectorIntrinsics(const ProjectorCalibInput& in)
{
    ProjectorCalibResult r;
    if (in.objectPoints.empty()) {
        r.error = "no image set with projector corners";
        return r;
    }
    if (!sameShape(in.objectPoints, in.projCorners)) {
        r.error = "object points and projector corners do not match";
        return r;
    }
    if (in.projectorSize.width <= 0 || in.projectorSize.height <= 0) {
        r.error = "the projector size is not positive";
        return r;
    }
    for (size_t s = 0; s < in.projCorners.size(); ++s) {
        std::string why;
        // The first set whose corners fail imagePointsWithinBound is named by its index s among
        // the input's sets.
        if (!imagePointsWithinBound(in.projCorners[s], in.projectorSize, why)) {
            r.error = cv::format("the projector corners of set %zu: %s", s, why.c_str());
            return r;
        }
    }
    // Checked before any OpenCV call, so a start that belongs to no lens is reported as such and
    // not as an OpenCV failure.
    const std::string start = startRefusal(in.flags, in.K, in.kc, in.projectorSize);
    if (!start.empty()) {
        r.refusedStart = 1;
        r.error = "the projector's start intrinsics belong to no lens: " + start;
        return r;
    }
    // cv::Mat assignment shares data, and calibrateCamera writes into r.K and r.kc. Cloning keeps
    // the caller's start values unchanged. An empty start stays empty so that OpenCV allocates the
    // output itself.
    r.K = in.K.empty() ? cv::Mat() : in.K.clone();
    r.kc = in.kc.empty() ? cv::Mat() : in.kc.clone();
    r.criteria = in.criteria;
    try {
        cv::Mat stdExtrinsics, perView;
        r.rms = cv::calibrateCamera(in.objectPoints, in.projCorners, in.projectorSize, r.K, r.kc, r.rvecs,
                                    r.tvecs, r.stdIntrinsics, stdExtrinsics, perView, in.flags, *r.criteria);
        // perViewErrors is converted to double so that begin<double>() reads elements of the right
        // type.
        perView.convertTo(perView, CV_64F);
        r.perViewErrors.assign(perView.begin<double>(), perView.end<double>());
    } catch (const cv::Exception& e) {
        r.error = e.what();
        r.openCvError = true;
        return r;
    }
    // Checked before refining, so the refinement only ever starts from a finite result with
    // positive focal lengths.
    if (!calibratedProjectorUsable(r, in))
        return r;
    // OpenCV's own end says nothing of how far its result lies from the
    // optimum: the refinement goes on from it to where a further step would
    // move the corners by less than epsilon pixels, or says why it stopped.
    try {
        // Every field of the OpenCV result is replaced by the refined one, including the report of
        // why the refinement stopped. If the refinement throws, r keeps the OpenCV values but ok
        // stays false.
        const CameraRefinement refined = refineCameraCalibration(
            in.objectPoints, in.projCorners, {r.K, r.kc, r.rvecs, r.tvecs}, in.flags, *r.criteria);
        r.rms = refined.rms;
        r.K = refined.K;
        r.kc = refined.kc;
        r.rvecs = refined.rvecs;
        r.tvecs = refined.tvecs;
        r.perViewErrors = refined.viewErrors;
        r.stdIntrinsics = refined.stdDevIntrinsics;
        r.refinement = refined.report;
    } catch (const cv::Exception& e) {
        r.error = e.what();
        r.openCvError = true;
        return r;
    }
    // The refined result is checked again, because the refinement can itself move the result
    // somewhere unusable.
    if (!calibratedProjectorUsable(r, in))
        return r;
    r.ok = true;
    return r;
}

std::string nonFiniteSetResult(const ProjectorCalibResult& r, int* set,
                               const std::function<std::string(int)>& setName)
{
    // n is the largest of the three sizes, so vectors of different lengths show up as a missing
    // entry. For example, 5 poses and 4 errors give n = 5, and set 4 is named because its error is
    // NaN.
    const size_t n = std::max({r.rvecs.size(), r.tvecs.size(), r.perViewErrors.size()});
    auto error = [&](size_t k) { return k < r.perViewErrors.size() ? r.perViewErrors[k] : NAN; };
    return firstUnusableSet("projector", n, r.rvecs, r.tvecs, error, set, setName);
}

std::string nonFiniteSetResult(const CamProjStereoResult& r, int* set,
                               const std::function<std::string(int)>& setName)
{
    // The count includes the error matrix's rows, so a matrix with more rows than there are poses
    // also makes the extra sets count as unusable.
    const size_t n = std::max({r.camRvecs.size(), r.camTvecs.size(), r.projRvecs.size(), r.projTvecs.size(),
                               static_cast<size_t>(r.perViewErrors.rows)});
    // Errors are read only from an N x 2 double matrix, with column 0 for the camera and column 1
    // for the projector. Any other shape makes every error NaN, so set 0 is named.
    const bool errorsShaped = r.perViewErrors.cols == 2 && r.perViewErrors.type() == CV_64F;
    auto errorOf = [&](int device) {
        // The inner lambda holds r by reference. It is only called within this function, while r
        // is alive.
        return [&r, errorsShaped, device](size_t k) {
            return errorsShaped && static_cast<int>(k) < r.perViewErrors.rows
                       ? r.perViewErrors.at<double>(static_cast<int>(k), device)
                       : NAN;
        };
    };
    // The camera's sets are checked first. A projector set is named only when every camera set is
    // usable.
    std::string why = firstUnusableSet("camera", n, r.camRvecs, r.camTvecs, errorOf(0), set, setName);
    if (why.empty())
        why = firstUnusableSet("projector", n, r.projRvecs, r.projTvecs, errorOf(1), set, setName);
    return why;
}

namespace {

// Poses are solved with fixed intrinsics, one view at a time. On the first failure it returns
// false and leaves rvecs and tvecs holding only the views solved so far. image must have at least
// as many views as object, which sameShape ensures for the callers.
bool solvePoses(const std::vector<std::vector<cv::Point3f>>& object,
                const std::vector<std::vector<cv::Point2f>>& image, const cv::Mat& K, const cv::Mat& kc,
                std::vector<cv::Mat>& rvecs, std::vector<cv::Mat>& tvecs)
{
    rvecs.clear();
    tvecs.clear();
    for (size_t i = 0; i < object.size(); ++i) {
        cv::Mat rvec, tvec;
        if (!cv::solvePnP(object[i], image[i], K, kc, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE))
            return false;
        // solvePnP may return its vectors in another depth, so they are converted to double for
        // the result and for the file writers.
        rvec.convertTo(rvec, CV_64F);
        tvec.convertTo(tvec, CV_64F);
        rvecs.push_back(rvec);
        tvecs.push_back(tvec);
    }
    return true;
}

} // namespace

CamProjStereoResult calibrateCamProjStereo(const CamProjStereoInput& in)
{
    CamProjStereoResult r;
    // Three or more sets are required here, and the whole run checks the same count before it gets
    // this far.
    if (in.objectPoints.size() < 3) {
        r.error = "at least 3 image sets are needed";
        return r;
    }
    if (!sameShape(in.objectPoints, in.camCorners) || !sameShape(in.objectPoints, in.projCorners)) {
        r.error = "object points, camera corners and projector corners do not match";
        return r;
    }
    if (in.cameraSize.width <= 0 || in.cameraSize.height <= 0 || in.projectorSize.width <= 0 ||
        in.projectorSize.height <= 0) {
        r.error = "an image size is not positive";
        return r;
    }
    // Both starts are checked, but the camera's refusal is reported first. refusedStart then holds
    // the device index, 0 or 1.
    const std::string start[2] = {startRefusal(in.camFlags, in.camK, in.camKc, in.cameraSize),
                                  startRefusal(in.projFlags, in.projK, in.projKc, in.projectorSize)};
    for (int device = 0; device < 2; ++device)
        if (!start[device].empty()) {
            r.refusedStart = device;
            r.error = cv::format("the %s's start intrinsics belong to no lens: %s",
                                 device == 0 ? "camera" : "projector", start[device].c_str());
            return r;
        }
    r.camK = in.camK.empty() ? cv::Mat() : in.camK.clone();
    r.camKc = in.camKc.empty() ? cv::Mat() : in.camKc.clone();
    r.projK = in.projK.empty() ? cv::Mat() : in.projK.clone();
    r.projKc = in.projKc.empty() ? cv::Mat() : in.projKc.clone();
    try {
        // Computed inside the try block, so an OpenCV exception raised here is also reported as an
        // OpenCV error.
        r.camStartCut = startCoefficientCut(in.camKc, in.camFlags);
        r.projStartCut = startCoefficientCut(in.projKc, in.projFlags);
        // The stereo call returns the intrinsics, R, T, E, F and per-view errors, but no board
        // poses. Those are solved separately below.
        r.rms = stereoCalibrateDual(in.objectPoints, in.camCorners, in.projCorners, r.camK, r.camKc, r.projK,
                                    r.projKc, in.cameraSize, in.projectorSize, r.R, r.T, r.E, r.F,
                                    r.perViewErrors, in.camFlags, in.projFlags, in.criteria, &r.refinement);
    } catch (const cv::Exception& e) {
        r.error = e.what();
        r.openCvError = true;
        return r;
    }
    if (!std::isfinite(r.rms) || !allFinite(r.camK) || !allFinite(r.projK) || !allFinite(r.camKc) ||
        !allFinite(r.projKc) || !allFinite(r.R) || !allFinite(r.T)) {
        r.error = "the calibration gave a result that is not finite";
        return r;
    }
    // The loop stops at the first device whose focal lengths are not positive, with the camera
    // checked first. nonPositiveDevice records which device failed.
    for (int device = 0; device < 2 && r.error.empty(); ++device) {
        r.error = device == 0 ? nonPositiveFocalLengths("camera", r.camK)
                              : nonPositiveFocalLengths("projector", r.projK);
        if (!r.error.empty())
            r.nonPositiveDevice = device;
    }
    if (!r.error.empty())
        return r;
    // Each device against its own corners, in its own pixels. Told after the
    // poses, so that a set without a finite pose is named as such; but a
    // pose that cannot be estimated at all under a model no lens has is
    // told as that model.
    auto refuse = [&]() {
        // A per-view error matrix of the wrong shape gives no refusal at all, so the caller falls
        // back to its own message.
        if (r.perViewErrors.rows != static_cast<int>(in.objectPoints.size()) || r.perViewErrors.cols != 2 ||
            r.perViewErrors.type() != CV_64F)
            return std::string();
        // Each device is judged by its own RMS, taken from its column of the error matrix, and by
        // the spacing of its own corners.
        r.refusedResult = refuseCalibratedDevices(
            {{r.camK, r.camKc, in.cameraSize, deviceRms(r.perViewErrors, 0, in.objectPoints),
              cornerSpacing(in.camCorners)},
             {r.projK, r.projKc, in.projectorSize, deviceRms(r.perViewErrors, 1, in.objectPoints),
              cornerSpacing(in.projCorners)}});
        if (!r.refusedResult.refused())
            return std::string();
        return refusalText(r.refusedResult, r.refusedResult.device == 0 ? "camera" : "projector");
    };
    try {
        // The poses are solved with the calibrated intrinsics of each device, the camera's first.
        // If any view fails for either device, the whole calibration fails.
        if (!solvePoses(in.objectPoints, in.camCorners, r.camK, r.camKc, r.camRvecs, r.camTvecs) ||
            !solvePoses(in.objectPoints, in.projCorners, r.projK, r.projKc, r.projRvecs, r.projTvecs)) {
            r.error = refuse();
            if (r.error.empty())
                r.error = "a board pose could not be estimated";
            return r;
        }
    } catch (const cv::Exception& e) {
        // A model that would be refused takes priority over the exception's text, and then
        // openCvError stays false.
        r.error = refuse();
        if (r.error.empty()) {
            r.error = e.what();
            r.openCvError = true;
        }
        return r;
    }
    // The pose and error check comes before the refusal, as the comment above explains, so a
    // refusal is told only when every set is usable.
    r.error = nonFiniteSetResult(r, &r.failedSet);
    if (r.error.empty())
        r.error = refuse();
    if (!r.error.empty())
        return r;
    r.ok = true;
    return r;
}

namespace {

// A FileStorage may write its content only on release(), so errors from release() are caught here.
// The file is also checked to exist on disk afterwards.
bool finishWrite(cv::FileStorage& fs, const std::string& path, std::string* error)
{
    try {
        fs.release();
    } catch (const cv::Exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
    if (!QFileInfo(QString::fromStdString(path)).isFile()) {
        if (error)
            *error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace

// On failure, error (when given) says why. On success it is left cleared.
bool writeProjectorIntrinsicsFile(const std::string& path, cv::Size size, const cv::Mat& K, const cv::Mat& kc,
                                  double rms, std::string* error)
{
    if (error)
        error->clear();
    try {
        cv::FileStorage fs(path, cv::FileStorage::WRITE);
        if (!fs.isOpened()) {
            if (error)
                *error = "cannot open " + path + " for writing";
            return false;
        }
        // The keys are imgSize, K, kc and reprojErrRMS, with the size written as a pair.
        fs << "imgSize" << size << "K" << K << "kc" << kc << "reprojErrRMS" << rms;
        return finishWrite(fs, path, error);
    } catch (const cv::Exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

bool writeCamProjStereoFile(const std::string& path, const CamProjStereoResult& r, cv::Size cameraSize,
                            cv::Size projectorSize, std::string* error)
{
    if (error)
        error->clear();
    try {
        cv::FileStorage fs(path, cv::FileStorage::WRITE);
        if (!fs.isOpened()) {
            if (error)
                *error = "cannot open " + path + " for writing";
            return false;
        }
        // Suffix 0 marks the camera and suffix 1 the projector. R and T come from the stereo
        // calibration.
        fs << "imgSize0" << cameraSize << "K0" << r.camK << "kc0" << r.camKc << "imgSize1" << projectorSize
           << "K1" << r.projK << "kc1" << r.projKc << "R" << r.R << "T" << r.T << "reprojErrRMS" << r.rms;
        return finishWrite(fs, path, error);
    } catch (const cv::Exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

// ---------------------------------------------------------------------------
// Whole runs

void CamProjSet::clearDetection()
{
    // Projector corners are made from the camera corners, so they are dropped with them. The
    // decoded maps are kept.
    objectPoints.clear();
    camCorners.clear();
    imageSize = cv::Size();
    projCorners.clear();
}

void CamProjSet::clearDecoding()
{
    // Projector corners are made from the decoded maps, so they go too. The camera corners are
    // kept.
    decodedMap.release();
    minMaxMap.release();
    projCorners.clear();
}

namespace {

bool tell(const CamProjProgressFn& progress, const CamProjProgress& step)
{
    // Without a callback the run goes on. A false from the callback asks the run to abort.
    return !progress || progress(step);
}

bool tellStage(const CamProjProgressFn& progress, CamProjStage stage)
{
    CamProjProgress step;
    step.stage = stage;
    return tell(progress, step);
}

bool tellSet(const CamProjProgressFn& progress, CamProjStage stage, int set, SetOutcome outcome,
             std::vector<std::string> messages = {})
{
    CamProjProgress step;
    step.stage = stage;
    step.set = set;
    step.outcome = outcome;
    step.messages = std::move(messages);
    return tell(progress, step);
}

CamProjStatus abortedStatus()
{
    CamProjStatus status;
    status.aborted = true;
    return status;
}

// The files a set's corners come from: image 0, and image 1 when there is one.
std::vector<DetectionCache::FileStamp> boardFileStamps(const CamProjSet& set)
{
    std::vector<DetectionCache::FileStamp> stamps;
    // At most the first two files are stamped: the board image and its fallback.
    for (size_t k = 0; k < set.files.size() && k < 2; ++k)
        stamps.push_back(DetectionCache::stampOf(set.files[k]));
    return stamps;
}

// One request per checked set without corners: image 0, and image 1 as the
// fallback on OpenCV's detector (under the white pattern the board may be
// washed out, while the black pattern's capture shows it in ambient light).
std::vector<DetectionRequest> detectionRequests(const std::vector<CamProjSet>& sets,
                                                const ChessboardOptions& options)
{
    std::vector<DetectionRequest> requests(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        DetectionRequest& r = requests[i];
        // Only checked sets that have files and no corners yet are sent to the detector. Sets that
        // already have corners are told as kept in the step below.
        r.selected = sets[i].checked && !sets[i].detected() && !sets[i].files.empty();
        if (!sets[i].files.empty())
            r.path = sets[i].files[0];
        // The fallback path is only set when options.radon is off, that is, when OpenCV's detector
        // is used.
        if (!options.radon && sets[i].files.size() > 1)
            r.fallbackPath = sets[i].files[1];
    }
    return requests;
}

// A set whose board images changed on disk since its corners were found is
// taken as captured anew: everything made from it goes.
void forgetChangedSets(std::vector<CamProjSet>& sets)
{
    for (CamProjSet& set : sets) {
        // The comparison is of the whole stamp vector, so a change in either of the two files, or
        // in how many there are, makes the set count as changed.
        if (set.checked && set.detected() && set.boardStamps != boardFileStamps(set)) {
            set.clearDetection();
            set.clearDecoding();
        }
    }
}

// Takes a new detection (or one the cache kept) into the set's record. A
// set whose image shows no board stays checked: when no set shows one, the
// board options are wrong, and once they are put right the same sets are
// the ones to calibrate with.
SetOutcome takeDetection(CamProjSet& set, const BoardDetection& detection, bool reused,
                         const ChessboardOptions& options)
{
    if (!detection.found()) {
        // A read error or an unreadable image unchecks the set. A readable image that simply shows
        // no board leaves it checked.
        if (detection.outcome == BoardDetection::Outcome::Error || !detection.readable())
            set.checked = false;
        set.clearDetection();
        return SetOutcome::Failed;
    }
    set.camCorners = detection.corners;
    // The object points are rebuilt from the current pattern size and square dimensions each time
    // new corners are taken.
    set.objectPoints = chessboardObjectPoints(options.patternSize, options.squareWidth, options.squareHeight);
    set.imageSize = detection.imageSize;
    set.boardStamps = boardFileStamps(set);
    // Stale projector corners would no longer match the new camera corners, so they are cleared.
    set.projCorners.clear();
    return reused ? SetOutcome::Reused : SetOutcome::Made;
}

// What the progress callback is told of a set whose corners were kept.
BoardDetection keptDetection(const CamProjSet& set)
{
    BoardDetection d;
    d.outcome = BoardDetection::Outcome::Found;
    d.corners = set.camCorners;
    d.imageSize = set.imageSize;
    return d;
}

} // namespace

CamProjStatus detectSetChessboards(std::vector<CamProjSet>& sets, const ChessboardOptions& options,
                                   DetectionCache& cache, const CamProjProgressFn& progress)
{
    if (!tellStage(progress, CamProjStage::Detection))
        return abortedStatus();
    forgetChangedSets(sets);
    CamProjStatus status;
    cv::Size reference;
    // Called by detectBoards for each set. Returning false stops the pass. A size mismatch sets
    // status.error and then returns false.
    const auto step = [&](size_t index, std::optional<BoardDetection> detection, bool reused) {
        CamProjSet& set = sets[index];
        CamProjProgress told;
        told.stage = CamProjStage::Detection;
        told.set = static_cast<int>(index);
        // A set that was not requested because it already has corners is told as Reused, with its
        // kept detection.
        if (!detection && set.checked && set.detected()) {
            detection = keptDetection(set);
            reused = true;
        }
        // With nothing detected and nothing kept, a checked set is told as Failed and an unchecked
        // one as Unchecked. Either way the set ends up unchecked.
        if (!detection) {
            told.outcome = set.checked ? SetOutcome::Failed : SetOutcome::Unchecked;
            set.checked = false; // no image to read
            return tell(progress, told);
        }
        if (detection->readable()) {
            // The first readable image sets the reference size. For example, with 1920x1080 first,
            // a later 1280x720 image stops the pass with ImageSizeMismatch for that set.
            if (reference.empty()) {
                reference = detection->imageSize;
            } else if (detection->imageSize != reference) {
                status.error = CamProjRunError::ImageSizeMismatch;
                status.errorSet = told.set;
                status.imageSize = detection->imageSize;
                status.referenceSize = reference;
                return false;
            }
        }
        if (detection->readable() || detection->outcome == BoardDetection::Outcome::Error)
            told.detection = detection;
        // A set that keeps its corners is told as Reused without changes. A detection the cache
        // kept for a set without corners goes through takeDetection with reused true and is also
        // told as Reused.
        told.outcome =
            set.detected() && reused ? SetOutcome::Reused : takeDetection(set, *detection, reused, options);
        return tell(progress, told);
    };
    const DetectionPassResult pass = detectBoards(detectionRequests(sets, options), options, cache, step);
    // A pass stopped by a size mismatch is reported as that error, not as an abort.
    status.aborted = pass.aborted && status.error == CamProjRunError::None;
    return status;
}

// Each checked set is decoded once. Already decoded sets are told as Reused, and with
// onlyDetected, sets without corners are told as Skipped. A set that fails to decode is unchecked
// and its message passed on.
CamProjStatus decodeSets(std::vector<CamProjSet>& sets, const DecodingOptions& options,
                         cv::Size projectorSize, const CamProjProgressFn& progress, bool onlyDetected)
{
    if (!tellStage(progress, CamProjStage::Decoding))
        return abortedStatus();
    CamProjStatus status;
    cv::Size reference;
    for (size_t s = 0; s < sets.size(); ++s) {
        CamProjSet& set = sets[s];
        const int i = static_cast<int>(s);
        std::vector<std::string> messages;
        SetOutcome outcome = SetOutcome::Reused;
        if (!set.checked) {
            outcome = SetOutcome::Unchecked;
        } else if (onlyDetected && !set.detected()) {
            outcome = SetOutcome::Skipped;
        } else if (!set.decoded()) {
            // Each image is loaded only when the decoder asks for index k. The maps are written
            // straight into the set.
            const DecodeResult decoded = decodeImageSetImages(
                static_cast<int>(set.files.size()), [&](int k) { return loadGrayscaleImage(set.files[k]); },
                set.decodedMap, set.minMaxMap, projectorSize, options.blackLevel, options.minDirectLight);
            outcome = decoded.ok ? SetOutcome::Made : SetOutcome::Failed;
            if (!decoded.ok) {
                set.checked = false;
                set.clearDecoding();
                messages.push_back(decoded.error);
            }
        }
        if (set.checked && set.decoded()) {
            // The first decoded set fixes the map size. A later set of another size loses its
            // decoding and stops the stage, while earlier sets keep theirs.
            if (reference.empty()) {
                reference = set.decodedMap.size();
            } else if (set.decodedMap.size() != reference) {
                set.clearDecoding();
                status.error = CamProjRunError::DecodedSizeMismatch;
                status.errorSet = i;
                return status;
            }
        }
        if (!tellSet(progress, CamProjStage::Decoding, i, outcome, std::move(messages)))
            return abortedStatus();
    }
    return status;
}

namespace {

// Carries one set's camera corners into the projector; corners that fail
// leave the set's lists.
SetOutcome carryIntoProjector(CamProjSet& set, const ProjectorCornerOptions& options,
                              std::vector<std::string>& messages)
{
    if (!set.detected() || !set.decoded()) {
        set.projCorners.clear();
        return SetOutcome::Failed;
    }
    std::vector<int> failed;
    // On return, failed holds the indices of corners that could not be carried into the projector.
    // projCorners holds only the corners that were carried.
    extractProjectorCorners(set.decodedMap, set.minMaxMap, set.camCorners, set.projCorners, failed, options,
                            &messages);
    // Erasing from the back keeps the smaller indices valid while failed is in ascending order.
    // For example, failed {2, 5} erases 5 and then 2. This leaves objectPoints and camCorners in
    // step with projCorners.
    for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
        set.objectPoints.erase(set.objectPoints.begin() + *it);
        set.camCorners.erase(set.camCorners.begin() + *it);
    }
    return set.projCorners.empty() ? SetOutcome::Failed : SetOutcome::Made;
}

} // namespace

// Existing projector corners are reused. Apart from an abort by the callback, this stage returns
// an empty status even when every set fails.
CamProjStatus extractSetProjectorCorners(std::vector<CamProjSet>& sets, const ProjectorCornerOptions& options,
                                         const CamProjProgressFn& progress)
{
    if (!tellStage(progress, CamProjStage::ProjectorCorners))
        return abortedStatus();
    for (size_t s = 0; s < sets.size(); ++s) {
        CamProjSet& set = sets[s];
        std::vector<std::string> messages;
        SetOutcome outcome = SetOutcome::Unchecked;
        if (set.checked && !set.detected())
            outcome = SetOutcome::Skipped;
        else if (set.checked)
            outcome = set.hasProjCorners() ? SetOutcome::Reused : carryIntoProjector(set, options, messages);
        if (!tellSet(progress, CamProjStage::ProjectorCorners, static_cast<int>(s), outcome,
                     std::move(messages)))
            return abortedStatus();
    }
    return CamProjStatus();
}

namespace {

// A device of a run whose intrinsics must fit its images: 0 the camera, 1
// the projector.
struct SizedDevice {
    int index;
    // Not owned: it points into the run's input.
    const DeviceCalibration* device;
};

// Refuses the run when a device hands over intrinsics (guess or fixed) that
// were calibrated for another image size than `imageSizeOf(index)`.
template <class SizeOf>
bool refuseIntrinsicsSizes(CamProjRunResult& run, const std::vector<SizedDevice>& devices, SizeOf imageSizeOf)
{
    // Only a device that hands over intrinsics with a known size is checked. The first device that
    // does not fit fills run's error, device, sizes and message.
    for (const SizedDevice& d : devices) {
        const IntrinsicFlagOptions& o = d.device->options;
        if (!(o.useIntrinsicGuess || o.fixIntrinsic) || d.device->intrinsicsSize.area() <= 0)
            continue;
        const cv::Size size = imageSizeOf(d.index);
        if (imageSizeFitsIntrinsics(d.device->intrinsicsSize, size))
            continue;
        run.error = CamProjRunError::IntrinsicsSizeMismatch;
        run.errorDevice = d.index;
        run.imageSize = size;
        run.intrinsicsSize = d.device->intrinsicsSize;
        run.message =
            cv::format("the %s's images are %dx%d px, but its intrinsics were calibrated for %dx%d px",
                       d.index == 0 ? "camera" : "projector", size.width, size.height,
                       d.device->intrinsicsSize.width, d.device->intrinsicsSize.height);
        return true;
    }
    return false;
}

// The camera image size the detection will find: that of the first checked
// set whose board image can be read (its corners' size when it has them).
cv::Size firstCameraImageSize(const std::vector<CamProjSet>& sets)
{
    for (const CamProjSet& set : sets) {
        if (!set.checked || set.files.empty())
            continue;
        // A set whose stamps are unchanged gives its stored size without reading the file.
        // Otherwise its image is loaded, and a set whose image cannot be read is passed over.
        if (set.detected() && set.imageSize.area() > 0 && set.boardStamps == boardFileStamps(set))
            return set.imageSize;
        const cv::Mat image = loadGrayscaleImage(set.files[0]);
        if (!image.empty())
            return image.size();
    }
    return cv::Size();
}

// Whether the detection found the board in none of the checked sets while
// some checked set's image showed none.
bool boardFoundNowhere(const std::vector<CamProjSet>& sets)
{
    // False as soon as any checked set has corners. True only when at least one set is checked and
    // none of them has corners, so an empty list gives false.
    bool checked = false;
    for (const CamProjSet& set : sets) {
        if (set.checked && set.detected())
            return false;
        checked = checked || set.checked;
    }
    return checked;
}

// The stages of both runs, and the sets that have corners in both devices
// (checked ones; unchecked ones are told as left out). False when the run
// stops; the status then says why. `devices` are the devices whose
// intrinsics the run may hand over.
bool prepareSets(const CamProjRunInput& input, DetectionCache& cache, const CamProjProgressFn& progress,
                 const std::vector<SizedDevice>& devices, CamProjRunResult& run)
{
    // The run works on a copy, so the caller's sets are only changed through what the run returns.
    // Poses from an earlier calibration are dropped.
    run.sets = input.sets;
    run.projectorSize = input.projectorSize;
    for (CamProjSet& set : run.sets) {
        set.cam.reset();
        set.proj.reset();
    }
    // status refers to the run's CamProjStatus part, so assigning a stage's status to it replaces
    // only that part.
    CamProjStatus& status = run;
    if (run.sets.empty()) {
        status.error = CamProjRunError::NoImageSets;
        return false;
    }
    if (input.projectorSize.width <= 0 || input.projectorSize.height <= 0) {
        status.error = CamProjRunError::BadInput;
        status.message = "the projector size is not positive";
        return false;
    }
    if (std::none_of(run.sets.begin(), run.sets.end(), [](const CamProjSet& set) { return set.checked; })) {
        status.error = CamProjRunError::NoSetChecked;
        return false;
    }
    const auto sizeBeforeDetection = [&](int device) {
        return device == 0 ? firstCameraImageSize(run.sets) : input.projectorSize;
    };
    // This is checked before detection with the size the detection is expected to find, so a
    // mismatch is caught before any slow work.
    if (refuseIntrinsicsSizes(run, devices, sizeBeforeDetection))
        return false;
    status = detectSetChessboards(run.sets, input.detection, cache, progress);
    // The board-not-found error is raised only when detection itself succeeded.
    if (status.ok() && boardFoundNowhere(run.sets))
        status.error = CamProjRunError::BoardNotFound;
    if (status.ok())
        status = decodeSets(run.sets, input.decoding, input.projectorSize, progress, true);
    if (status.ok())
        status = extractSetProjectorCorners(run.sets, input.corners, progress);
    if (!status.ok())
        return false;
    if (!tellStage(progress, CamProjStage::Gathering)) {
        status = abortedStatus();
        return false;
    }
    // A used set has projector corners and is checked. The first used set gives the run's camera
    // size, which matches every other set because detection refused mismatched sizes.
    for (size_t s = 0; s < run.sets.size(); ++s) {
        const CamProjSet& set = run.sets[s];
        if (!set.hasProjCorners())
            continue;
        if (set.checked) {
            run.used.push_back(static_cast<int>(s));
            if (run.cameraSize.empty())
                run.cameraSize = set.imageSize;
        } else if (!tellSet(progress, CamProjStage::Gathering, static_cast<int>(s), SetOutcome::Unchecked)) {
            status = abortedStatus();
            return false;
        }
    }
    // The sizes as the detection found them, should the files have changed
    // since they were looked at.
    return !refuseIntrinsicsSizes(
        run, devices, [&](int device) { return device == 0 ? run.cameraSize : input.projectorSize; });
}

// Tells the callback how many sets go into the calibration. Its return has the same meaning as
// tell's.
bool tellCalibration(const CamProjProgressFn& progress, size_t setsUsed)
{
    CamProjProgress step;
    step.stage = CamProjStage::Calibration;
    step.setsUsed = static_cast<int>(setsUsed);
    return tell(progress, step);
}

// The calibrated camera matrix of a device: 0 the camera, 1 the projector.
const cv::Mat& deviceMatrix(const ProjectorCalibResult& calibration, int)
{
    return calibration.K;
}

const cv::Mat& deviceMatrix(const CamProjStereoResult& calibration, int device)
{
    return device == 0 ? calibration.camK : calibration.projK;
}

// Fails the run on a failed calibration step. A set whose pose or error is
// not finite is named by its place in the tree and its folder.
template <class Result> void failCalibration(CamProjRunResult& run, const Result& calibration)
{
    // Causes are reported in priority order: non-positive focal lengths, then a refused result,
    // then any other failure. For example, with used = {0, 2, 5} and failedSet 1, errorSet becomes
    // 2 and the set is named by its folder.
    if (calibration.nonPositiveDevice >= 0) {
        run.error = CamProjRunError::NonPositiveFocalLength;
        run.errorDevice = calibration.nonPositiveDevice;
        run.message = focalLengthsText(deviceMatrix(calibration, calibration.nonPositiveDevice));
        return;
    }
    const ResultRefusal& refused = calibration.refusedResult;
    if (refused.refused()) {
        run.error = refused.fault == CalibratedResultFault::OutsideStartBound
                        ? CamProjRunError::ResultOutOfBounds
                        : CamProjRunError::RmsAboveHalfCornerSpacing;
        run.errorDevice = refused.device;
        run.message = refused.reason;
        return;
    }
    run.error = CamProjRunError::Calibration;
    run.message = calibration.error;
    run.openCvError = calibration.openCvError;
    if (calibration.failedSet < 0 || calibration.failedSet >= static_cast<int>(run.used.size()))
        return;
    run.errorSet = run.used[static_cast<size_t>(calibration.failedSet)];
    run.message = nonFiniteSetResult(calibration, nullptr, [&run](int k) {
        const int s = run.used[static_cast<size_t>(k)];
        return cv::format("image set %d (%s)", s, run.sets[static_cast<size_t>(s)].name.c_str());
    });
}

// Refuses the run when a device's start intrinsics lie outside the bounds
// (startRefusal): the devices are given as (index, flags, K, kc, size).
struct StartValues {
    int device, flags;
    cv::Mat K, kc;
    cv::Size size;
};
// The first device whose start is refused fills the error. The devices are checked in the order
// given.
bool refuseStart(CamProjRunResult& run, const std::vector<StartValues>& devices)
{
    for (const StartValues& d : devices) {
        std::string why = startRefusal(d.flags, d.K, d.kc, d.size);
        if (why.empty())
            continue;
        run.error = CamProjRunError::StartOutOfBounds;
        run.errorDevice = d.device;
        run.message = std::move(why);
        return true;
    }
    return false;
}

// The device's start values as its options ask for them: without radial
// distortion the coefficients are zero.
cv::Mat startDistortion(const DeviceCalibration& device)
{
    // A device with radial distortion off starts from zero coefficients, which the flags from
    // intrinsicFlags then hold fixed.
    return device.options.radial ? device.kc : zeroDistortion();
}

} // namespace

// One used set is enough here, and the size check is made only for the projector (device 1).
ProjectorRunResult calibrateProjectorIntrinsics(const CamProjRunInput& input, DetectionCache& cache,
                                                const CamProjProgressFn& progress)
{
    ProjectorRunResult run;
    if (!prepareSets(input, cache, progress, {{1, &input.projector}}, run))
        return run;
    if (!tellCalibration(progress, run.used.size())) {
        static_cast<CamProjStatus&>(run) = abortedStatus();
        return run;
    }
    if (run.used.empty()) {
        run.error = CamProjRunError::TooFewSets;
        return run;
    }
    ProjectorCalibInput calib;
    for (const int s : run.used) {
        calib.objectPoints.push_back(run.sets[static_cast<size_t>(s)].objectPoints);
        calib.projCorners.push_back(run.sets[static_cast<size_t>(s)].projCorners);
    }
    calib.projectorSize = input.projectorSize;
    calib.K = input.projector.K;
    calib.kc = startDistortion(input.projector);
    calib.flags = intrinsicFlags(input.projector.options);
    calib.criteria = input.criteria;
    // Refused here first so that the run reports StartOutOfBounds. The lower-level call makes the
    // same check again.
    if (refuseStart(run, {{1, calib.flags, calib.K, calib.kc, calib.projectorSize}}))
        return run;
    run.calibration = calibrateProjectorIntrinsics(calib);
    if (!run.calibration.ok) {
        failCalibration(run, run.calibration);
        return run;
    }
    // The k-th result of the calibration belongs to the k-th used set, because the input was built
    // in the order of run.used.
    for (size_t k = 0; k < run.used.size(); ++k) {
        CamProjSet& set = run.sets[static_cast<size_t>(run.used[k])];
        set.proj =
            SetPose{run.calibration.rvecs[k], run.calibration.tvecs[k], run.calibration.perViewErrors[k]};
    }
    return run;
}

CamProjStereoRunResult calibrateCamProjStereo(const CamProjRunInput& input, DetectionCache& cache,
                                              const CamProjProgressFn& progress)
{
    CamProjStereoRunResult run;
    if (!prepareSets(input, cache, progress, {{0, &input.camera}, {1, &input.projector}}, run))
        return run;
    // Here the set count is checked before the Calibration stage is told, unlike in the
    // projector-only run.
    if (run.used.size() < 3) {
        run.error = CamProjRunError::TooFewSets;
        return run;
    }
    if (!tellCalibration(progress, run.used.size())) {
        static_cast<CamProjStatus&>(run) = abortedStatus();
        return run;
    }
    CamProjStereoInput calib;
    for (const int s : run.used) {
        const CamProjSet& set = run.sets[static_cast<size_t>(s)];
        calib.objectPoints.push_back(set.objectPoints);
        calib.camCorners.push_back(set.camCorners);
        calib.projCorners.push_back(set.projCorners);
    }
    calib.cameraSize = run.cameraSize;
    calib.projectorSize = input.projectorSize;
    calib.camK = input.camera.K;
    calib.camKc = startDistortion(input.camera);
    calib.projK = input.projector.K;
    calib.projKc = startDistortion(input.projector);
    calib.camFlags = intrinsicFlags(input.camera.options);
    calib.projFlags = intrinsicFlags(input.projector.options);
    calib.criteria = input.criteria;
    // Checked before the stereo calibration so that a refused start is reported as
    // StartOutOfBounds, with the camera checked first.
    if (refuseStart(run, {{0, calib.camFlags, calib.camK, calib.camKc, calib.cameraSize},
                          {1, calib.projFlags, calib.projK, calib.projKc, calib.projectorSize}}))
        return run;
    run.calibration = calibrateCamProjStereo(calib);
    if (!run.calibration.ok) {
        failCalibration(run, run.calibration);
        return run;
    }
    const CamProjStereoResult& c = run.calibration;
    for (size_t k = 0; k < run.used.size(); ++k) {
        CamProjSet& set = run.sets[static_cast<size_t>(run.used[k])];
        const int row = static_cast<int>(k);
        // The calibration only succeeds when its error matrix gives a finite value for every set,
        // so row k is safe to read here. Column 0 holds the camera's error and column 1 the
        // projector's.
        set.cam = SetPose{c.camRvecs[k], c.camTvecs[k], c.perViewErrors.at<double>(row, 0)};
        set.proj = SetPose{c.projRvecs[k], c.projTvecs[k], c.perViewErrors.at<double>(row, 1)};
    }
    return run;
}
