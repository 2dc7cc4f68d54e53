#pragma once

// The one check that a matrix holds finite numbers.
//
// cv::checkRange with its default bounds is no such check: its range is
// [-DBL_MAX, DBL_MAX), so it takes -DBL_MAX and refuses DBL_MAX (and for
// CV_32F likewise -FLT_MAX and FLT_MAX). Every finite number is finite
// here, the largest of either sign included.

#include <opencv2/core.hpp>

// True when every element of m, of any shape, depth and number of channels,
// is finite: neither infinite nor NaN. Integer matrices and an empty matrix
// are always finite.
bool allFinite(const cv::Mat& m);
