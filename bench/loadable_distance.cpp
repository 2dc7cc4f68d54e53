// How far from its world a loaded sensor may lie before a pose the sensor
// tree forms is no longer finite (README: Projects; measurements.md). Scenes
// of 3 to 6 sensors, the world at the origin and every other sensor at a
// distance L in a random direction, every second one on the opposite side,
// each turned by a random rotation. For each scene the tree's own
// compositions are formed as Load, the rows and Save form them: the records
// relative to a reference, the pose of every sensor relative to every other
// and its inverse, the pose relative to each world a save may choose, and
// all of that again after the first row is deleted, again and again (the next
// sensor becomes the reference). A bisection over L finds, per scene, the
// largest distance at which all of them are finite; the program prints the
// smallest over the scenes and checks that the limit Load Project takes
// (kLargestLoadableTranslationMm, 1e307 mm) leaves every scene finite.

#include "core/geometry/finite_checks.h"
#include "core/geometry/pose_helpers.h"
#include "core/io/project_file.h"

#include <opencv2/calib3d.hpp>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using cal::getRt4x4;
using cal::invertRt4x4;

// x_i = T_i_w x_w of the scene's sensors, the world first.
std::vector<cv::Mat> scene(double distance, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0, 1);
    std::vector<cv::Mat> T_i_w = {cv::Mat::eye(4, 4, CV_64F)};
    for (int i = 1; i < count; ++i) {
        const cv::Vec3d r(normal(rng), normal(rng), normal(rng));
        cv::Vec3d d(normal(rng), normal(rng), normal(rng));
        d *= (i % 2 ? 1.0 : -1.0) / cv::norm(d);
        cv::Mat R;
        cv::Rodrigues(cv::Mat(r * 3.0), R);
        const cv::Mat origin = cv::Mat(d * distance);
        T_i_w.push_back(getRt4x4(R, -R * origin));
    }
    return T_i_w;
}

// Every pose the rows and Save form of two records is finite.
bool pairsFinite(const std::vector<cv::Mat>& records)
{
    for (const cv::Mat& a : records)
        for (const cv::Mat& b : records) {
            const cv::Mat T_a_b = a * invertRt4x4(b);
            if (!allFinite(T_a_b) || !allFinite(invertRt4x4(T_a_b)))
                return false;
        }
    return true;
}

bool treeFinite(double distance, int count, unsigned seed)
{
    std::vector<cv::Mat> records = scene(distance, count, seed);
    if (!pairsFinite(records))
        return false;
    while (records.size() > 1) {
        const cv::Mat T_ref_1 = invertRt4x4(records[1]);
        std::vector<cv::Mat> next = {cv::Mat::eye(4, 4, CV_64F)};
        for (size_t i = 2; i < records.size(); ++i) {
            next.push_back(records[i] * T_ref_1);
            if (!allFinite(next.back()))
                return false;
        }
        records = next;
        if (!pairsFinite(records))
            return false;
    }
    return true;
}

} // namespace

int main()
{
    const int scenes = 2000;
    double smallest = DBL_MAX;
    int finiteAtLimit = 0;
    for (int s = 0; s < scenes; ++s) {
        const int count = 3 + s % 4;
        const unsigned seed = 1000u + unsigned(s);
        double low = 1e300, high = DBL_MAX;
        for (int step = 0; step < 60; ++step) {
            const double middle = std::exp(0.5 * (std::log(low) + std::log(high)));
            (treeFinite(middle, count, seed) ? low : high) = middle;
        }
        smallest = std::min(smallest, low);
        finiteAtLimit += treeFinite(kLargestLoadableTranslationMm, count, seed) ? 1 : 0;
    }
    const double limit = kLargestLoadableTranslationMm;
    std::printf("%d scenes of 3 to 6 sensors: every pose finite up to %.4g mm from the world in all of them "
                "(%.2f times %g mm); at %g mm finite in %d of %d\n",
                scenes, smallest, smallest / limit, limit, limit, finiteAtLimit, scenes);
    return finiteAtLimit == scenes ? 0 : 1;
}
