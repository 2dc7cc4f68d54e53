// The one check of camera matrices and distortion coefficients.

#include "core/geometry/camera_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Each case is checked two ways. isCameraMatrix must agree with whether checkedCameraMatrix
// returns a non-empty matrix. An accepted matrix must come back as CV_64F and equal `good` within
// 1e-4, so a float input is converted, not refused.
TEST(CameraChecks, CameraMatrices)
{
    // fx (800) and fy (810) differ, so the norm comparison would catch the two focal entries being
    // swapped or merged.
    const cv::Mat good = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 810, 240, 0, 0, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        cv::Mat K;
        bool valid;
    } cases[] = {
        {"doubles", good, true},
        {"floats", cv::Mat_<float>(good), true},
        {"empty", cv::Mat(), false},
        {"3x4", cv::Mat::eye(3, 4, CV_64F), false},
        {"two channels", cv::Mat(3, 3, CV_64FC2, cv::Scalar(1, 1)), false},
        {"fx zero", (cv::Mat_<double>(3, 3) << 0, 0, 320, 0, 810, 240, 0, 0, 1), false},
        {"fy negative", (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, -1, 240, 0, 0, 1), false},
        {"not finite", (cv::Mat_<double>(3, 3) << 800, 0, nan, 0, 810, 240, 0, 0, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isCameraMatrix(c.K), c.valid);
        const cv::Mat checked = checkedCameraMatrix(c.K);
        EXPECT_EQ(checked.empty(), !c.valid);
        if (c.valid) {
            EXPECT_EQ(checked.type(), CV_64F);
            EXPECT_LT(cv::norm(checked, good, cv::NORM_INF), 1e-4);
        }
    }
}

TEST(CameraChecks, DistortionCoefficients)
{
    // The sweep from 0 to 16 covers every count near the allowed ones. Only 4, 5, 8, 12 and 14
    // pass, which are the vector lengths OpenCV's distortion models use; neighbours such as 6, 13
    // and 15 must fail.
    for (int n = 0; n <= 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(isAllowedDistortionCount(n), n == 4 || n == 5 || n == 8 || n == 12 || n == 14);
    }
    const cv::Mat row = (cv::Mat_<double>(1, 5) << -0.1, 0.05, 0.001, -0.002, 0.01);
    const struct {
        const char* what;
        cv::Mat kc;
        bool valid;
    } cases[] = {
        {"row", row, true},
        {"column of floats", cv::Mat_<float>(row.t()), true},
        {"empty", cv::Mat(), false},
        {"2x5", cv::Mat::zeros(2, 5, CV_64F), false},
        {"two channels", cv::Mat(1, 5, CV_64FC2, cv::Scalar(0, 0)), false},
        {"infinite", (cv::Mat_<double>(1, 4) << 0, std::numeric_limits<double>::infinity(), 0, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat checked = checkedDistortionRow(c.kc);
        // ASSERT stops the case when emptiness is wrong. Otherwise an empty result would go on to
        // the size and norm checks.
        ASSERT_EQ(checked.empty(), !c.valid);
        if (c.valid) {
            EXPECT_EQ(checked.type(), CV_64F);
            // A 5x1 column comes back reshaped to a 1x5 row, so callers get one shape whichever
            // way the input was laid out.
            EXPECT_EQ(checked.size(), cv::Size(5, 1));
            // The 1e-7 tolerance leaves room for the float column case, whose values were rounded
            // to float before being widened back.
            EXPECT_LT(cv::norm(checked, row, cv::NORM_INF), 1e-7);
        }
    }
    // A column that is not continuous in memory (one column of a wider matrix).
    cv::Mat wide = cv::Mat::zeros(5, 3, CV_64F);
    // wide.col(1) has a row step of three doubles, so it is not continuous. checkedDistortionRow
    // must gather its five values by stride rather than reading memory straight through.
    cv::Mat(row.t()).copyTo(wide.col(1));
    const cv::Mat fromColumn = checkedDistortionRow(wide.col(1));
    ASSERT_FALSE(fromColumn.empty());
    // No float conversion happens here, so the tolerance is far tighter than the 1e-7 used above.
    EXPECT_LT(cv::norm(fromColumn, row, cv::NORM_INF), 1e-12);
}

// The bound of image points: one image width or height outside the image,
// or 1e6 px when the size is not known; the first point beyond it is named
// with its value.
TEST(CameraChecks, ImagePointBound)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With a 640x480 image, x must lie in -640 to 1280 (0 - 640 to 640 + 640) and y in -480 to
    // 960. A 0x0 size selects the fixed ±1e6 px bound.
    const cv::Size image(640, 480), unknown(0, 0);
    const struct {
        const char* what;
        std::vector<cv::Point2f> points;
        cv::Size size;
        const char* error; // empty: within the bound
    } cases[] = {
        {"no points", {}, image, ""},
        {"inside and at the bound's edges", {{0, 0}, {639.5f, 479.5f}, {-640, -480}, {1280, 960}}, image, ""},
        {"x beyond the left",
         {{10, 10}, {-640.5f, 10}},
         image,
         "point 1 has x = -640.5 px, outside -640 to 1280 px for a 640x480 image"},
        {"y beyond the bottom",
         {{10, 960.5f}},
         image,
         "point 0 has y = 960.5 px, outside -480 to 960 px for a 640x480 image"},
        {"the first of several",
         {{1e30f, 1e30f}, {-1e30f, 0}},
         image,
         "point 0 has x = 1e+30 px, outside -640 to 1280 px for a 640x480 image"},
        {"FLT_MAX",
         {{10, 10}, {10, 10}, {10, std::numeric_limits<float>::max()}},
         image,
         "point 2 has y = 3.40282e+38 px, outside -480 to 960 px for a 640x480 image"},
        {"not a number",
         {{nan, 10}},
         image,
         "point 0 has x = nan px, outside -640 to 1280 px for a 640x480 image"},
        {"unknown size, inside", {{-1e6f, 1e6f}}, unknown, ""},
        {"unknown size, beyond",
         {{0, 1.5e6f}},
         unknown,
         "point 0 has y = 1.5e+06 px, outside -1e+06 to 1e+06 px for an image of unknown size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The error string is preset so that comparing it with c.error shows it is overwritten on
        // every call, and cleared when the points pass.
        std::string error = "left from before";
        // The expected result is true exactly when the case's error text is empty. NaN must count
        // as outside even though every comparison with it is false.
        EXPECT_EQ(imagePointsWithinBound(c.points, c.size, error), *c.error == '\0');
        EXPECT_EQ(error, c.error);
    }
}

// Start intrinsics that no lens can have are refused with the entry, its
// value and its range; lens-like ones, also a rational fit with large
// nearly cancelling k1 and k4, pass.
TEST(CameraChecks, IntrinsicsFitOnlyImagesOfTheirOwnSizeUnlessOneSizeIsUnknown)
{
    struct Case {
        cv::Size intrinsics, images;
        bool fits;
    };
    // Sizes must match exactly: transposed or one pixel off is refused. A size with any dimension
    // zero or negative, on either side, counts as unknown and fits any other size.
    const Case cases[] = {
        {{1280, 960}, {1280, 960}, true},  {{1024, 768}, {1280, 960}, false},
        {{1280, 960}, {960, 1280}, false}, {{1280, 960}, {1280, 961}, false},
        {{0, 0}, {1280, 960}, true},       {{1280, 960}, {0, 0}, true},
        {{1280, 0}, {640, 480}, true},     {{-1, 480}, {640, 480}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cv::format("%dx%d on %dx%d", c.intrinsics.width, c.intrinsics.height, c.images.width,
                                c.images.height));
        EXPECT_EQ(imageSizeFitsIntrinsics(c.intrinsics, c.images), c.fits);
    }
}

TEST(CameraChecks, StartIntrinsicsBound)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A negative height is enough to count as unknown, like the 0x0 size elsewhere, and it selects
    // the wider bounds.
    const cv::Size image(640, 480), unknown(0, -1);
    auto camera = [](double fx, double fy, double cx, double cy) {
        return cv::Mat((cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1));
    };
    const cv::Mat K = camera(800, 800, 320, 240);
    // Coefficients in OpenCV's order with one entry changed.
    auto coefficients = [](int count, int index, double value) {
        cv::Mat kc = cv::Mat::zeros(1, count, CV_64F);
        kc.at<double>(index) = value;
        return kc;
    };
    const cv::Mat fiveCoefficients = (cv::Mat_<double>(1, 5) << -0.28, 0.09, 0.001, -0.0005, -0.02);
    const cv::Mat rational = (cv::Mat_<double>(1, 8) << 2.5, -1.2, 0, 0, 0.3, 2.6, -1.0, 0.25);
    // k1 = 480 and k4 = 481 (indices 0 and 5) are large but within ±1e6. The case expects no
    // separate check to reject them.
    const cv::Mat cancelling = (cv::Mat_<double>(1, 8) << 480, -35, 0.01, 0.01, 9, 481, -30, 12);
    const struct {
        const char* what;
        cv::Mat K, kc;
        cv::Size size;
        const char* error; // empty: within the bound
    } cases[] = {
        {"nothing given", cv::Mat(), cv::Mat(), image, ""},
        {"a lens with five coefficients", K, fiveCoefficients, image, ""},
        {"a rational lens", K, rational, image, ""},
        {"a rational fit with k1 and k4 cancelling", K, cancelling, image, ""},
        {"floats, a column", cv::Mat_<float>(K), cv::Mat_<float>(rational.t()), image, ""},
        {"every bound's edge", camera(6.4e6, 6.4e6, -6400, 5280), coefficients(14, 7, -1e6), image, ""},
        {"k2 = 1e140", K, coefficients(5, 1, 1e140), image, "k2 = 1e+140, outside -1e+06 to 1e+06"},
        {"k3 = 1e136", K, coefficients(5, 4, 1e136), image, "k3 = 1e+136, outside -1e+06 to 1e+06"},
        {"k6 just beyond", K, coefficients(8, 7, 1.5e6), image, "k6 = 1.5e+06, outside -1e+06 to 1e+06"},
        {"p1 = 1e100", K, coefficients(5, 2, 1e100), image, "p1 = 1e+100, outside -1 to 1"},
        {"p1 = -1e100", K, coefficients(4, 2, -1e100), image, "p1 = -1e+100, outside -1 to 1"},
        {"p2 = 7.5", K, coefficients(5, 3, 7.5), image, "p2 = 7.5, outside -1 to 1"},
        {"s2 = 24", K, coefficients(12, 9, 24), image, "s2 = 24, outside -1 to 1"},
        {"tauy not a number", K, coefficients(14, 13, nan), image, "tauy = nan, outside -1 to 1"},
        {"k4 infinite", K, coefficients(8, 5, -inf), image, "k4 = -inf, outside -1e+06 to 1e+06"},
        {"the first of two", K, (cv::Mat_<double>(1, 5) << 0, 2e6, 5, 0, 0), image,
         "k2 = 2e+06, outside -1e+06 to 1e+06"},
        {"fy denormal", camera(800, 6e-310, 320, 240), cv::Mat(), image,
         "fy = 6e-310 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
        {"fx zero", camera(0, 800, 320, 240), fiveCoefficients, image,
         "fx = 0 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
        {"fx negative", camera(-800, 800, 320, 240), cv::Mat(), image,
         "fx = -800 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
        {"fy too long", camera(800, 1e9, 320, 240), cv::Mat(), image,
         "fy = 1e+09 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
        {"cx far left", camera(800, 800, -6500, 240), cv::Mat(), image,
         "cx = -6500 px, outside -6400 to 7040 px for a 640x480 image"},
        {"cy not a number", camera(800, 800, 320, nan), cv::Mat(), image,
         "cy = nan px, outside -4800 to 5280 px for a 640x480 image"},
        {"fx/fy too large", camera(800, 7.9, 320, 240), cv::Mat(), image,
         "fx/fy = 101.266, outside 0.01 to 100"},
        {"the camera matrix before the coefficients", camera(800, 800, 1e5, 240), coefficients(5, 0, 1e9),
         image, "cx = 100000 px, outside -6400 to 7040 px for a 640x480 image"},
        {"unknown size, inside", camera(1e10, 1e10, -1e7, 1.1e7), cv::Mat(), unknown, ""},
        {"unknown size, fx beyond", camera(2e10, 1e10, 0, 0), cv::Mat(), unknown,
         "fx = 2e+10 px, outside 0.001 to 1e+10 px for an image of unknown size"},
        {"unknown size, fy small", camera(1e-3, 9e-4, 0, 0), cv::Mat(), unknown,
         "fy = 0.0009 px, outside 0.001 to 1e+10 px for an image of unknown size"},
        {"a 3x4 matrix", cv::Mat::eye(3, 4, CV_64F), cv::Mat(), image,
         "the camera matrix is 3x4 with 1 channel(s), not 3x3"},
        {"15 coefficients", K, cv::Mat::zeros(1, 15, CV_64F), image,
         "the distortion coefficients are 1x15 with 1 channel(s), not one row or column of at most 14"},
    };
    // The cases fix the 640x480 bounds. fx and fy must lie in 0.64 to 6.4e6, that is 640 times
    // 1e-3 to 1e4. cx must lie in -6400 to 7040 (10 widths either side of the image) and cy in
    // -4800 to 5280. fx/fy must lie in 0.01 to 100. Radial k's must lie in ±1e6; p, s and tau
    // terms in ±1. "every bound's edge" shows each limit is inclusive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = "left from before";
        // As in the point bound test, a passing call must clear the preset error. A refusal
        // reports only the first entry out of range, and the camera matrix is checked before the
        // coefficients.
        EXPECT_EQ(startIntrinsicsWithinBound(c.K, c.kc, c.size, error), *c.error == '\0');
        EXPECT_EQ(error, c.error);
    }
}

// The points of a grid of `columns` x `rows` corners `step` px apart.
std::vector<cv::Point2f> grid(int columns, int rows, float step, cv::Point2f origin = {100, 100})
{
    // Corners are pushed row by row, so the last element is the corner at column columns-1, row
    // rows-1.
    std::vector<cv::Point2f> points;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            points.push_back(origin + cv::Point2f(c * step, r * step));
    return points;
}

// cornerSpacing takes each view's median nearest-neighbour distance, then the median over views.
// An even count averages the middle two. Views of fewer than two points are skipped, and no usable
// view gives 0.
TEST(CameraChecks, CornerSpacingIsTheMedianOfTheViewsMedianNearestDistance)
{
    using Views = std::vector<std::vector<cv::Point2f>>;
    // Along a line at 0, 1, 3 and 7 px the nearest distances are 1, 1, 2 and
    // 4: their median is 1.5.
    const std::vector<cv::Point2f> scattered = {{0, 0}, {1, 0}, {3, 0}, {7, 0}};
    // A grid whose rows are 10 px apart and columns 25: the nearest other
    // corner is the one above or below.
    std::vector<cv::Point2f> oblong;
    // Corners are 25 px apart along a row and 10 px between rows, so every nearest distance is 10.
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 9; ++c)
            oblong.emplace_back(25.f * c, 10.f * r);
    // One corner far off the board changes no median.
    std::vector<cv::Point2f> straggler = grid(9, 6, 20);
    // Only the moved corner's own nearest distance changes. Its former neighbours still have
    // others 20 px away, so 53 of 54 distances stay 20.
    straggler.back() = {5000, 5000};
    const struct {
        const char* what;
        Views views;
        double spacing;
    } cases[] = {
        {"one board", {grid(9, 6, 20)}, 20},
        {"three boards", {grid(9, 6, 10), grid(9, 6, 40), grid(9, 6, 20)}, 20},
        {"two boards: the mean of both", {grid(9, 6, 10), grid(9, 6, 30)}, 20},
        {"points that are no grid", {scattered}, 1.5},
        {"rows closer than columns", {oblong}, 10},
        {"a stray corner", {straggler}, 20},
        {"views of one point are left out", {{cv::Point2f(3, 4)}, grid(3, 3, 12), {}}, 12},
        {"no view of two points", {{cv::Point2f(3, 4)}, {}}, 0},
        {"no views", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(cornerSpacing(c.views), c.spacing, 1e-4);
    }
}

// The nearest neighbours found by the sweep along x are those every pair
// gives, on boards turned so that no two corners share a column, on jittered
// corners in any order, and past corners that are not finite.
TEST(CameraChecks, CornerSpacingFindsEveryCornersNearestNeighbour)
{
    // This is a brute-force reference: each point's nearest distance over all other points,
    // computed in double, then the median. For the 2000 points here it is the mean of the 1000th
    // and 1001st sorted values.
    auto byEveryPair = [](const std::vector<cv::Point2f>& points) {
        std::vector<double> nearest;
        for (size_t i = 0; i < points.size(); ++i) {
            double best = HUGE_VAL;
            for (size_t j = 0; j < points.size(); ++j)
                if (j != i)
                    best = std::min(best, std::hypot(double(points[i].x) - points[j].x,
                                                     double(points[i].y) - points[j].y));
            nearest.push_back(best);
        }
        std::sort(nearest.begin(), nearest.end());
        const size_t n = nearest.size();
        return n % 2 ? nearest[n / 2] : (nearest[n / 2 - 1] + nearest[n / 2]) / 2;
    };
    // A fixed seed makes the jitter and the shuffle the same on every run, so the expected value
    // is repeatable.
    cv::RNG rng(7);
    for (const double turn : {0.0, 0.3, 1.2, 2.9}) {
        SCOPED_TRACE(turn);
        std::vector<cv::Point2f> points;
        for (int r = 0; r < 40; ++r)
            for (int c = 0; c < 50; ++c) {
                // The grid is 12 px by 17 px with Gaussian jitter of sigma 2, and is then rotated
                // by `turn` radians about the origin.
                const double x = 12 * c + rng.gaussian(2.0), y = 17 * r + rng.gaussian(2.0);
                points.emplace_back(float(std::cos(turn) * x - std::sin(turn) * y),
                                    float(std::sin(turn) * x + std::cos(turn) * y));
            }
        // Shuffling removes any help the generation order could give a method that relies on
        // sorted input.
        cv::randShuffle(points, 1.0, &rng);
        const double expected = byEveryPair(points);
        EXPECT_NEAR(cornerSpacing({points}), expected, 1e-9);
        // The expected value is not recomputed. cornerSpacing must drop the NaN and infinite
        // points entirely, neither measuring them nor using them as neighbours, or the median
        // would move.
        points.insert(points.begin() + 5, cv::Point2f(std::nanf(""), 0.f));
        points.emplace_back(0.f, std::numeric_limits<float>::infinity());
        EXPECT_NEAR(cornerSpacing({points}), expected, 1e-9);
    }
}

TEST(CameraChecks, PooledRmsWeighsEachViewByItsPoints)
{
    // Each squared error is weighed by its point count: (10·1² + 30·3²)/40 = 280/40 = 7, so the
    // result is √7 ≈ 2.646.
    EXPECT_DOUBLE_EQ(pooledRms({1, 3}, {10, 30}), std::sqrt((10 * 1 + 30 * 9) / 40.0));
    // Equal errors give that error whatever the weights.
    EXPECT_DOUBLE_EQ(pooledRms({2, 2, 2}, {4, 5, 6}), 2);
    EXPECT_EQ(pooledRms({}, {}), 0);
    // Error and count lists of different lengths throw cv::Exception instead of pairing what they
    // can.
    EXPECT_THROW(pooledRms({1, 2}, {3}), cv::Exception);

    // One device's column of a joint calibration's per-view errors, each
    // view weighed by its board's points.
    const std::vector<std::vector<cv::Point3f>> views = {std::vector<cv::Point3f>(10),
                                                         std::vector<cv::Point3f>(30)};
    // Rows are views and columns are devices. Device 0's errors are 1 and 3, device 1's are 5 and
    // 7, and the weights are the boards' point counts, 10 and 30.
    const cv::Mat perView = (cv::Mat_<double>(2, 2) << 1, 5, 3, 7);
    EXPECT_DOUBLE_EQ(deviceRms(perView, 0, views), std::sqrt((10 * 1 + 30 * 9) / 40.0));
    EXPECT_DOUBLE_EQ(deviceRms(perView, 1, views), std::sqrt((10 * 25 + 30 * 49) / 40.0));
    // A device index past the last column, fewer rows than views, and a CV_32F matrix each throw.
    // Only CV_64F with one row per view is accepted.
    EXPECT_THROW(deviceRms(perView, 2, views), cv::Exception);
    EXPECT_THROW(deviceRms(perView.rowRange(0, 1), 0, views), cv::Exception);
    cv::Mat single;
    perView.convertTo(single, CV_32F);
    EXPECT_THROW(deviceRms(single, 0, views), cv::Exception);
}

// A calibrated result is held to the start bound of its image size and to
// half its corners' spacing: the first fault is named with its value and
// limit; a result at the limit passes.
TEST(CameraChecks, CalibratedResultFaults)
{
    // The limit is half the spacing: 34.6 / 2 = 17.3 px. An RMS exactly at it passes; NaN fails
    // because it is not at or below the limit.
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 532.6, 0, 342.7, 0, 532.6, 232.9, 0, 0, 1);
    const cv::Mat kc = (cv::Mat_<double>(1, 5) << -0.29, 0.10, 0, 0, 0);
    cv::Mat tinyFocal = K.clone();
    tinyFocal.at<double>(0, 0) = 0.044594;
    const cv::Mat largeP1 = (cv::Mat_<double>(1, 5) << -0.29, 0.10, -214.195, 0, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const cv::Size vga(640, 480);
    using F = CalibratedResultFault;
    const struct {
        const char* what;
        cv::Mat K, kc;
        double rms, spacing;
        F fault;
        const char* error;
    } cases[] = {
        {"OpenCV's photographs", K, kc, 0.225, 34.6, F::None, ""},
        {"an RMS at the limit", K, kc, 17.3, 34.6, F::None, ""},
        {"an RMS above it", K, kc, 1962.92, 34.6, F::RmsAboveHalfCornerSpacing,
         "RMS reprojection error = 1962.92 px, above 17.3 px, half the 34.6 px between neighbouring corners"},
        {"an RMS that is not a number", K, kc, nan, 34.6, F::RmsAboveHalfCornerSpacing,
         "RMS reprojection error = nan px, above 17.3 px, half the 34.6 px between neighbouring corners"},
        {"a focal length no lens has", tinyFocal, kc, 0.225, 34.6, F::OutsideStartBound,
         "fx = 0.044594 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
        {"a tangential coefficient no lens has", K, largeP1, 0.225, 34.6, F::OutsideStartBound,
         "p1 = -214.195, outside -1 to 1"},
        {"both: the bound first", tinyFocal, kc, 2.66e6, 34.6, F::OutsideStartBound,
         "fx = 0.044594 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = "left from before";
        // When both checks fail, the start bound is reported, not the RMS.
        EXPECT_EQ(calibratedResultFault(c.K, c.kc, vga, c.rms, c.spacing, error), c.fault);
        EXPECT_EQ(error, c.error);
    }

    // Of several devices, the first one refused is named, whichever way.
    const CalibratedDevice good{K, kc, vga, 0.2, 34.6};
    const CalibratedDevice missing{K, kc, vga, 40, 34.6};
    const CalibratedDevice noLens{tinyFocal, kc, vga, 0.2, 34.6};
    EXPECT_FALSE(refuseCalibratedDevices({good, good}).refused());
    const ResultRefusal second = refuseCalibratedDevices({good, missing});
    EXPECT_EQ(second.device, 1);
    EXPECT_EQ(second.fault, F::RmsAboveHalfCornerSpacing);
    EXPECT_EQ(second.reason,
              "RMS reprojection error = 40 px, above 17.3 px, half the 34.6 px between neighbouring corners");
    // Device 1 would also be refused, but the refusal names device 0, the first in order.
    const ResultRefusal first = refuseCalibratedDevices({missing, noLens});
    EXPECT_EQ(first.device, 0);
    EXPECT_EQ(first.fault, F::RmsAboveHalfCornerSpacing);
    EXPECT_EQ(refuseCalibratedDevices({good, noLens}).fault, F::OutsideStartBound);
}

} // namespace
