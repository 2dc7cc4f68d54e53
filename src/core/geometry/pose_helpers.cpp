/*
 * Computes the length of a translation without overflow and converts between a 3x3 rotation and
 * yaw, pitch and roll in degrees; eulerAnglesToRotationMatrix builds (Rz Ry Rx)^T from transposed
 * elementary rotations, and rotationMatrixToEulerAngles reads the angles back from that product.
 */
#include "core/geometry/pose_helpers.h"

#include <cmath>
#include <opencv2/core.hpp>

namespace {
constexpr double kRadToDeg = 180.0 / CV_PI;
constexpr double kDegToRad = CV_PI / 180.0;
} // namespace

double translationLength(const cv::Mat& t)
{
    CV_Assert(t.total() == 3 && t.type() == CV_64F && (t.rows == 1 || t.cols == 1));
    // Nested hypot scales the values instead of squaring them: (1e300, 1e300, 0) gives about
    // 1.41e300 rather than infinity.
    return std::hypot(std::hypot(t.at<double>(0), t.at<double>(1)), t.at<double>(2));
}

cv::Point3d rotationMatrixToEulerAngles(const cv::Mat& M)
{
    const double m00 = M.at<double>(0, 0), m01 = M.at<double>(0, 1), m02 = M.at<double>(0, 2);
    const double m10 = M.at<double>(1, 0), m11 = M.at<double>(1, 1), m12 = M.at<double>(1, 2);
    const double m20 = M.at<double>(2, 0), m21 = M.at<double>(2, 1), m22 = M.at<double>(2, 2);

    // Entries (1,2) and (2,2) are cos(pitch) sin(roll) and cos(pitch) cos(roll); for the identity,
    // roll = atan2(0, 1) = 0.
    const double roll = std::atan2(m12, m22);
    const double pitch = std::atan2(-m02, std::sqrt(m00 * m00 + m01 * m01));
    const double s = std::sin(roll), c = std::cos(roll);
    const double yaw = std::atan2(s * m20 - c * m10, c * m11 - s * m21);
    return {yaw * kRadToDeg, pitch * kRadToDeg, roll * kRadToDeg};
}

cv::Mat eulerAnglesToRotationMatrix(const cv::Point3d& yawPitchRoll)
{
    const double yaw = yawPitchRoll.x * kDegToRad;
    const double pitch = yawPitchRoll.y * kDegToRad;
    const double roll = yawPitchRoll.z * kDegToRad;

    const cv::Matx33d A(1, 0, 0, 0, std::cos(roll), std::sin(roll), 0, -std::sin(roll), std::cos(roll));
    const cv::Matx33d B(std::cos(pitch), 0, -std::sin(pitch), 0, 1, 0, std::sin(pitch), 0, std::cos(pitch));
    const cv::Matx33d C(std::cos(yaw), std::sin(yaw), 0, -std::sin(yaw), std::cos(yaw), 0, 0, 0, 1);
    return cv::Mat((A * B) * C).clone();
}
