#include "core/geometry/finite_checks.h"

#include <cmath>

namespace {

template <typename T> bool finiteElements(const cv::Mat& m)
{
    // A copy of a matrix that is not continuous is, in any number of dimensions.
    const cv::Mat flat = m.isContinuous() ? m : m.clone();
    const T* v = reinterpret_cast<const T*>(flat.data);
    for (size_t i = 0, n = flat.total() * static_cast<size_t>(flat.channels()); i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

} // namespace

bool allFinite(const cv::Mat& m)
{
    if (m.empty())
        return true;
    switch (m.depth()) {
    case CV_64F:
        return finiteElements<double>(m);
    case CV_32F:
        return finiteElements<float>(m);
    case CV_16F: {
        cv::Mat wide;
        m.convertTo(wide, CV_32F);
        return finiteElements<float>(wide);
    }
    default:
        return true;
    }
}
