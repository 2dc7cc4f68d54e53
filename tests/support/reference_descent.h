#pragma once

// A reference optimiser for least-squares problems that hand over their
// normal equations: a plain Gauss-Newton descent, solved by singular value
// decomposition of the normal equations scaled to a unit diagonal, which
// halves a step until it lowers the sum of squares and stops where no halved
// step does. It shares no solving code with the program's solver, so that
// the ends of that solver can be measured against it: how far above the
// least-squares optimum a run stopped, in units of the noise.

#include <opencv2/core.hpp>

#include <functional>

namespace testing_support {

// Evaluates the problem at `param` (it may write ties into it) and returns
// the sum of squared residuals; when JtJ and JtErr are given (square and
// column, the size of param, zeroed by the caller), adds J^T J into at least
// the upper triangle of *JtJ and J^T e into *JtErr, e being "model minus
// observation".
using NormalEquations = std::function<double(cv::Mat& param, cv::Mat* JtJ, cv::Mat* JtErr)>;

struct Descent {
    cv::Mat param;     // where the descent ended
    double sumSq = 0;  // the sum of squares there
    int steps = 0;     // accepted steps
    bool ended = true; // false: stopped at the step limit
};

// The descent from `start` over the free parameters (mask: CV_8U, 1 = free;
// empty: all free). Each step is the full Gauss-Newton step solved by
// cv::solve with DECOMP_SVD in the scaled system; it is halved up to 60
// times until it lowers the sum. The descent ends where no halved step
// lowers the sum, or after maxSteps steps.
Descent gaussNewtonDescent(const NormalEquations& problem, const cv::Mat& start, const cv::Mat& mask,
                           int maxSteps = 5000);

// The spectrum of the normal equations at one point, scaled to a unit
// diagonal over the free parameters (a parameter whose column of J is zero
// is left out): the eigenvalues in descending order, and for each the part
// of the full step's gain (the drop of the sum of squares the full
// Gauss-Newton step promises) that lies along its eigen-direction.
struct ScaledSpectrum {
    cv::Mat eigenvalues; // descending, CV_64F column
    cv::Mat gains;       // c_i^2 / w_i along each direction, 0 where w_i <= 0
    double smallest() const { return eigenvalues.empty() ? 0 : eigenvalues.at<double>(eigenvalues.rows - 1); }
    // The eigenvalue at or below which a direction is lost to rounding: 2
    // DBL_EPSILON times the trace (the sum of the eigenvalues).
    double roundingCut() const;
    // The whole full step's gain over the directions whose eigenvalue is above `cut`.
    double gainAbove(double cut) const;
    // The part of that gain along directions whose eigenvalue lies in (cut, below).
    double gainBetween(double cut, double below) const;
};
ScaledSpectrum scaledSpectrum(const cv::Mat& JtJ, const cv::Mat& JtErr, const cv::Mat& mask);

} // namespace testing_support
