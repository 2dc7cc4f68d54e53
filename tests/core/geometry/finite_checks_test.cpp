// The one finiteness check of matrices: both ends of the double and float
// ranges are finite, infinities and NaN are not, in any shape, depth and
// number of channels.

#include "core/geometry/finite_checks.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// A 3x4 matrix of the depth with one element set to v (at a place that a
// view of its last two columns holds).
cv::Mat withOne(int depth, double v)
{
    cv::Mat m = cv::Mat::ones(3, 4, depth);
    cv::Mat(1, 1, CV_64F, cv::Scalar(v)).convertTo(m(cv::Rect(3, 2, 1, 1)), depth);
    return m;
}

} // namespace

TEST(AllFinite, BothEndsOfTheRangeAreFiniteInfinitiesAndNanAreNot)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        const char* what;
        int depth;
        double value;
        bool finite;
    };
    const std::vector<Case> cases = {
        {"DBL_MAX", CV_64F, DBL_MAX, true},
        {"-DBL_MAX", CV_64F, -DBL_MAX, true},
        {"the smallest denormal", CV_64F, 4.9406564584124654e-324, true},
        {"+inf", CV_64F, inf, false},
        {"-inf", CV_64F, -inf, false},
        {"NaN", CV_64F, nan, false},
        {"FLT_MAX", CV_32F, FLT_MAX, true},
        {"-FLT_MAX", CV_32F, -FLT_MAX, true},
        {"float +inf", CV_32F, inf, false},
        {"float NaN", CV_32F, nan, false},
        {"half-float NaN", CV_16F, nan, false},
        {"half-float 1", CV_16F, 1, true},
        {"integers", CV_32S, -2147483648.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat m = withOne(c.depth, c.value);
        EXPECT_EQ(allFinite(m), c.finite);
        // A view that is not continuous, and one that leaves the value out.
        EXPECT_EQ(allFinite(m.colRange(2, 4)), c.finite);
        EXPECT_TRUE(allFinite(m.colRange(0, 3)));
        // As one of three channels.
        std::vector<cv::Mat> planes = {cv::Mat::zeros(3, 4, c.depth), m, cv::Mat::zeros(3, 4, c.depth)};
        cv::Mat three;
        cv::merge(planes, three);
        EXPECT_EQ(allFinite(three), c.finite);
    }
    // Of three dimensions, and empty.
    const int sizes[3] = {2, 3, 4};
    cv::Mat cube(3, sizes, CV_64F, cv::Scalar(DBL_MAX));
    EXPECT_TRUE(allFinite(cube));
    cube.at<double>(1, 2, 3) = nan;
    EXPECT_FALSE(allFinite(cube));
    EXPECT_TRUE(allFinite(cv::Mat()));
}
