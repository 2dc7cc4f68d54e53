/*
 * Scales the normal equations to a unit diagonal over the free parameters whose diagonal of JtJ is
 * positive. gaussNewtonDescent solves that scaled system by SVD at each step and halves the step
 * until the sum of squares drops. scaledSpectrum eigen-decomposes the same system and splits the
 * full step's gain among its directions, which ScaledSpectrum's methods then sum by eigenvalue
 * range.
 */
#include "reference_descent.h"

#include <cfloat>
#include <cmath>
#include <vector>

namespace testing_support {

namespace {

// The free parameters with a positive diagonal.
std::vector<int> usedParameters(const cv::Mat& JtJ, const cv::Mat& mask)
{
    std::vector<int> used;
    // A zero diagonal means a zero column of J; leaving it out keeps the 1/sqrt scale below
    // finite.
    for (int i = 0; i < JtJ.rows; ++i)
        if ((mask.empty() || mask.at<uchar>(i)) && JtJ.at<double>(i, i) > 0)
            used.push_back(i);
    return used;
}

// S JtJ S and S JtErr over `used`, S = diag(JtJ)^-1/2; JtJ whole.
void scaleSystem(const cv::Mat& JtJ, const cv::Mat& JtErr, const std::vector<int>& used, cv::Mat& As,
                 cv::Mat& bs, cv::Mat& scale)
{
    const int m = (int)used.size();
    As.create(m, m, CV_64F);
    bs.create(m, 1, CV_64F);
    scale.create(m, 1, CV_64F);
    // A diagonal of 4 gives scale 0.5, so the scaled diagonal entry is 4 * 0.5 * 0.5 = 1.
    for (int r = 0; r < m; ++r)
        scale.at<double>(r) = 1 / std::sqrt(JtJ.at<double>(used[r], used[r]));
    for (int r = 0; r < m; ++r) {
        for (int c = 0; c < m; ++c)
            As.at<double>(r, c) =
                JtJ.at<double>(used[r], used[c]) * scale.at<double>(r) * scale.at<double>(c);
        bs.at<double>(r) = JtErr.at<double>(used[r]) * scale.at<double>(r);
    }
}

} // namespace

Descent gaussNewtonDescent(const NormalEquations& problem, const cv::Mat& start, const cv::Mat& mask,
                           int maxSteps)
{
    Descent out;
    out.param = start.clone();
    const int n = out.param.rows;
    cv::Mat JtJ(n, n, CV_64F), JtErr(n, 1, CV_64F);
    for (;;) {
        JtJ.setTo(0);
        JtErr.setTo(0);
        // Evaluated before the step-limit check, so sumSq always belongs to the returned param.
        const double sumSq = problem(out.param, &JtJ, &JtErr);
        out.sumSq = sumSq;
        if (out.steps >= maxSteps) {
            out.ended = false;
            return out;
        }
        // The problem may fill only the upper triangle; this copies it into the lower one.
        cv::completeSymm(JtJ, false);
        const std::vector<int> used = usedParameters(JtJ, mask);
        if (used.empty())
            return out;
        cv::Mat As, bs, scale, y;
        scaleSystem(JtJ, JtErr, used, As, bs, scale);
        // SVD still gives a solution when the scaled system is singular.
        cv::solve(As, bs, y, cv::DECOMP_SVD);
        bool lowered = false;
        double t = 1;
        // t runs 1, 0.5, 0.25, ... down to 2^-60; the loop stops at the first trial that lowers
        // the sum.
        for (int halving = 0; halving <= 60 && !lowered; ++halving, t *= 0.5) {
            cv::Mat trial = out.param.clone();
            for (size_t a = 0; a < used.size(); ++a)
                trial.at<double>(used[a]) -= t * y.at<double>((int)a) * scale.at<double>((int)a);
            const double s = problem(trial, nullptr, nullptr);
            if (s < sumSq) {
                out.param = trial;
                lowered = true;
            }
        }
        // ended stays true: no halved step lowered the sum.
        if (!lowered)
            return out;
        ++out.steps;
    }
}

double ScaledSpectrum::roundingCut() const
{
    // The scaled matrix has a unit diagonal, so its trace is the number of free parameters: 6 of
    // them give a cut of 12 DBL_EPSILON.
    return 2 * DBL_EPSILON * cv::sum(eigenvalues)[0];
}

double ScaledSpectrum::gainAbove(double cut) const
{
    double g = 0;
    for (int i = 0; i < eigenvalues.rows; ++i)
        if (eigenvalues.at<double>(i) > cut)
            g += gains.at<double>(i);
    return g;
}

double ScaledSpectrum::gainBetween(double cut, double below) const
{
    double g = 0;
    for (int i = 0; i < eigenvalues.rows; ++i)
        if (eigenvalues.at<double>(i) > cut && eigenvalues.at<double>(i) < below)
            g += gains.at<double>(i);
    return g;
}

ScaledSpectrum scaledSpectrum(const cv::Mat& JtJ, const cv::Mat& JtErr, const cv::Mat& mask)
{
    ScaledSpectrum s;
    const std::vector<int> used = usedParameters(JtJ, mask);
    if (used.empty())
        return s;
    cv::Mat As, bs, scale, U;
    scaleSystem(JtJ, JtErr, used, As, bs, scale);
    // Averaging with the transpose makes the matrix exactly symmetric, which cv::eigen expects.
    cv::eigen(0.5 * (As + As.t()), s.eigenvalues, U);
    s.gains = cv::Mat::zeros(s.eigenvalues.rows, 1, CV_64F);
    for (int i = 0; i < s.eigenvalues.rows; ++i) {
        // c is the right-hand side's component along eigenvector i, and c^2 / w is the drop of the
        // sum of squares along that direction.
        const double w = s.eigenvalues.at<double>(i), c = U.row(i).dot(bs.t());
        if (w > 0)
            s.gains.at<double>(i) = c * c / w;
    }
    return s;
}

} // namespace testing_support
