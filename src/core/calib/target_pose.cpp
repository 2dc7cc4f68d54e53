/*
 * Estimates a chessboard's pose in a calibrated camera. estimateTargetPose refuses an image whose
 * size does not fit the intrinsics, takes the given corners or detects them, and checks them
 * against the pattern's object points and K before handing both lists to solvePose. solvePose may
 * shrink the lists to the four outer corners for P3P, and keepInliers may shrink them to the
 * RANSAC inliers, so the points stored in the result are exactly those the pose and its
 * reprojection errors come from. Every failure goes through failed, which records the error and
 * message and clears the pose matrices.
 */
#include "core/calib/target_pose.h"

#include "core/calib/reprojection.h"
#include "core/geometry/camera_checks.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <utility>

namespace {

TargetPoseResult failed(TargetPoseResult result, TargetPoseError error, std::string message)
{
    result.error = error;
    result.message = std::move(message);
    // Clearing rvec, tvec and R keeps a failure found after the solve, such as TooFewInliers or a
    // non-finite reprojection, from handing back the pose it rejected.
    result.rvec.release();
    result.tvec.release();
    result.R.release();
    return result;
}

// The board's four outer corners, once round the board: corner 0, the last
// of the first row, the last, and the first of the last row.
template <class Point> std::vector<Point> outerCorners(const std::vector<Point>& points, cv::Size pattern)
{
    const int w = pattern.width, h = pattern.height;
    // Indices into the row-major corner list; for a 9x6 pattern they are 0, 8, 53 and 45, so the
    // four go round the board rather than across it. This relies on the list holding width*height
    // points in row order.
    const size_t outer[4] = {0, static_cast<size_t>(w - 1), points.size() - 1,
                             static_cast<size_t>(w * (h - 1))};
    std::vector<Point> four;
    for (const size_t k : outer)
        four.push_back(points[k]);
    return four;
}

// Solves the pose with the chosen method; P3P works on the four outer corners
// and replaces the points with them. OpenCV's errors propagate.
bool solvePose(const TargetPoseInput& input, std::vector<cv::Point2f>& imagePoints,
               std::vector<cv::Point3f>& objectPoints, bool ransac, cv::Mat& rvec, cv::Mat& tvec,
               std::vector<int>& inliers)
{
    if (input.method == PnpMethod::P3P) {
        // Both lists are cut the same way so image and object points stay paired, and the later
        // reprojection covers only these four.
        imagePoints = outerCorners(imagePoints, input.patternSize);
        objectPoints = outerCorners(objectPoints, input.patternSize);
        return cv::solvePnP(objectPoints, imagePoints, input.K, input.kc, rvec, tvec, false,
                            cv::SOLVEPNP_P3P);
    }
    const int method = input.method == PnpMethod::EPnP ? cv::SOLVEPNP_EPNP : cv::SOLVEPNP_ITERATIVE;
    if (ransac)
        return cv::solvePnPRansac(objectPoints, imagePoints, input.K, input.kc, rvec, tvec, false,
                                  input.ransacIterations, static_cast<float>(input.ransacMaxError),
                                  input.ransacConfidence / 100.0, inliers, method);
    return cv::solvePnP(objectPoints, imagePoints, input.K, input.kc, rvec, tvec, false, method);
}

// Keeps the RANSAC inliers, in the order of the inlier list.
void keepInliers(const std::vector<int>& inliers, std::vector<cv::Point2f>& imagePoints,
                 std::vector<cv::Point3f>& objectPoints)
{
    // When RANSAC kept at least as many indices as there are points, nothing was rejected and the
    // lists stay whole.
    if (inliers.size() >= imagePoints.size())
        return;
    std::vector<cv::Point2f> keptImage;
    std::vector<cv::Point3f> keptObject;
    for (const int k : inliers) {
        // Indices outside the lists are skipped, so the kept lists can be shorter than
        // result.inliers, which counts the raw inlier list.
        if (k < 0 || static_cast<size_t>(k) >= imagePoints.size())
            continue;
        keptImage.push_back(imagePoints[static_cast<size_t>(k)]);
        keptObject.push_back(objectPoints[static_cast<size_t>(k)]);
    }
    imagePoints = std::move(keptImage);
    objectPoints = std::move(keptObject);
}

} // namespace

TargetPoseResult estimateTargetPose(const TargetPoseInput& input)
{
    TargetPoseResult result;
    std::vector<cv::Point2f> imagePoints = input.imagePoints;
    // With no given corners the run detects them in image, so the image's own size must fit the
    // intrinsics; given corners use the declared imageSize instead, and a (0, 0) size on either
    // side passes the check.
    const cv::Size imageSize = imagePoints.empty() ? input.image.size() : input.imageSize;
    if (!imageSizeFitsIntrinsics(input.intrinsicsSize, imageSize)) {
        result.intrinsicsSize = input.intrinsicsSize;
        result.imageSize = imageSize;
        return failed(
            std::move(result), TargetPoseError::ImageSizeMismatch,
            cv::format("the image is %dx%d px, but the intrinsics were calibrated for %dx%d px images",
                       imageSize.width, imageSize.height, input.intrinsicsSize.width,
                       input.intrinsicsSize.height));
    }
    if (imagePoints.empty()) {
        // The copy's board is overwritten so the detector looks for the same pattern and squares
        // the object points are built from.
        ChessboardOptions detection = input.detection;
        detection.patternSize = input.patternSize;
        detection.squareWidth = input.squareWidth;
        detection.squareHeight = input.squareHeight;
        try {
            if (!detectChessboard(input.image, detection, imagePoints))
                return failed(std::move(result), TargetPoseError::BoardNotFound, "no board in the image");
        } catch (const cv::Exception& e) {
            return failed(std::move(result), TargetPoseError::DetectionError, e.what());
        }
    }

    std::vector<cv::Point3f> objectPoints =
        chessboardObjectPoints(input.patternSize, input.squareWidth, input.squareHeight);
    // A count mismatch would pair corners with the wrong board points, and fewer than four points
    // is too few for any of the solvers here.
    if (objectPoints.size() < 4 || imagePoints.size() != objectPoints.size())
        return failed(std::move(result), TargetPoseError::BadInput,
                      "the corners do not match the board's pattern");
    if (!isCameraMatrix(input.K))
        return failed(std::move(result), TargetPoseError::BadInput,
                      "K is not a 3x3 camera matrix with positive focal lengths");

    // P3P never runs with RANSAC, so ransacUsed records what actually ran, and later steps branch
    // on it rather than on input.ransac.
    result.ransacUsed = input.ransac && input.method != PnpMethod::P3P;
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    bool solved = false;
    try {
        solved = solvePose(input, imagePoints, objectPoints, result.ransacUsed, rvec, tvec, inliers);
    } catch (const cv::Exception& e) {
        return failed(std::move(result), TargetPoseError::OpenCvError, e.what());
    }
    // A solver can report success yet leave NaN or infinite vectors; checkRange rejects those
    // before they reach Rodrigues.
    if (!solved || rvec.empty() || tvec.empty() || !cv::checkRange(rvec) || !cv::checkRange(tvec))
        return failed(std::move(result), TargetPoseError::NoSolution, "no pose was found");

    if (result.ransacUsed) {
        // The count is stored before keepInliers so it is reported even when TooFewInliers
        // follows.
        result.inliers = static_cast<int>(inliers.size());
        keepInliers(inliers, imagePoints, objectPoints);
        if (imagePoints.size() < 4)
            return failed(std::move(result), TargetPoseError::TooFewInliers, "fewer than 4 inliers are left");
    }

    // Converting and reshaping gives the 3x1 CV_64F layout the result declares, whatever depth and
    // shape the solver returned.
    rvec.convertTo(result.rvec, CV_64F);
    tvec.convertTo(result.tvec, CV_64F);
    result.rvec = result.rvec.reshape(1, 3);
    result.tvec = result.tvec.reshape(1, 3);
    cv::Rodrigues(result.rvec, result.R);

    try {
        ViewReprojection view =
            reprojectView(objectPoints, imagePoints, result.rvec, result.tvec, input.K, input.kc);
        result.projected = std::move(view.projected);
        result.errors = std::move(view.errors);
        result.rms = view.rms;
        result.smallest = view.smallest;
        result.largest = view.largest;
    } catch (const cv::Exception& e) {
        return failed(std::move(result), TargetPoseError::OpenCvError, e.what());
    }
    // A pose that puts the board's corners nowhere (intrinsics whose model
    // overflows, as a k3 of 1e136 does) is no pose, however finite it is.
    if (!std::isfinite(result.rms))
        return failed(std::move(result), TargetPoseError::NoSolution,
                      "the board's corners reprojected with the camera's intrinsics are not finite; check "
                      "the camera's intrinsics");
    // Set only on success, so a failed result keeps empty point lists.
    result.imagePoints = std::move(imagePoints);
    result.objectPoints = std::move(objectPoints);
    return result;
}
