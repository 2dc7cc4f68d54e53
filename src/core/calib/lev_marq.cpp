#include "core/calib/lev_marq.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

namespace {

// A solution of M y = b over the coordinates a pivoted decomposition kept.
struct PivotedSolution {
    cv::Mat y;      // 0 in the coordinates left out
    double bMb = 0; // b^T y = y^T M y, how much the step lowers the sum of squares
    int rank = 0;   // the coordinates kept
};

// Solves M y = b for a symmetric positive semi-definite M (a copy, which is
// overwritten) by Cholesky decomposition with diagonal pivoting: each step
// takes the largest remaining diagonal of the Schur complement as its pivot,
// and the decomposition stops where that falls to `tolerance` or below. The
// coordinates left are dependent on the ones taken to within rounding; their
// entries of y are 0. On a matrix of full rank this is the Cholesky solution
// (in another order of elimination). b^T y is taken as |z|^2, z = L^-1 b: a
// sum of squares, which rounding can neither make negative nor inflate, as
// it does y^T M y where y is long (along a direction near the cut, y^T M y
// computed carries an error of DBL_EPSILON |M| |y|^2).
PivotedSolution solvePivotedCholesky(cv::Mat M, const cv::Mat& b, double tolerance)
{
    const int n = M.rows;
    std::vector<int> perm(n);
    std::vector<double> column(n);
    for (int i = 0; i < n; ++i)
        perm[i] = i;
    int rank = 0;
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i)
            if (M.at<double>(i, i) > M.at<double>(p, p))
                p = i;
        if (!(M.at<double>(p, p) > tolerance))
            break;
        if (p != k) {
            std::swap_ranges(M.ptr<double>(k), M.ptr<double>(k) + n, M.ptr<double>(p));
            for (int i = 0; i < n; ++i)
                std::swap(M.at<double>(i, k), M.at<double>(i, p));
            std::swap(perm[k], perm[p]);
        }
        const double pivot = std::sqrt(M.at<double>(k, k));
        M.at<double>(k, k) = pivot;
        for (int i = k + 1; i < n; ++i)
            column[i] = M.at<double>(i, k) /= pivot;
        // The Schur complement, kept whole (both triangles) for the swaps.
        for (int i = k + 1; i < n; ++i) {
            double* row = M.ptr<double>(i);
            const double li = column[i];
            for (int j = k + 1; j < n; ++j)
                row[j] -= li * column[j];
        }
        rank = k + 1;
    }
    PivotedSolution s;
    std::vector<double> z(rank);
    for (int i = 0; i < rank; ++i) {
        const double* row = M.ptr<double>(i);
        double sum = b.at<double>(perm[i]);
        for (int j = 0; j < i; ++j)
            sum -= row[j] * z[j];
        z[i] = sum / row[i];
        s.bMb += z[i] * z[i];
    }
    for (int i = rank - 1; i >= 0; --i) {
        double sum = z[i];
        for (int j = i + 1; j < rank; ++j)
            sum -= M.at<double>(j, i) * z[j];
        z[i] = sum / M.at<double>(i, i);
    }
    s.y = cv::Mat::zeros(n, 1, CV_64F);
    for (int i = 0; i < rank; ++i)
        s.y.at<double>(perm[i]) = z[i];
    s.rank = rank;
    return s;
}

// The pivots a decomposition of M can tell from 0: above 2 DBL_EPSILON
// trace(M). The Schur complements of a pivoted Cholesky decomposition carry
// rounding errors of about n DBL_EPSILON / 2 of a unit diagonal (where
// LAPACK's dpstrf stops by default); the cut lies four times higher, where
// OpenCV's SVD solve leaves singular values out, so that a step and the SVD
// check of it leave out the same directions. Below it, the full step along
// a direction is 1e5 to 5e6 scaled units long and its gain mostly rounding.
// (A higher cut drops directions the data do determine: with the rational
// model, scaled pivots near 1e-13 carry a fair part of a full step of a
// thousandth of a pixel.)
double roundingCut(const cv::Mat& M)
{
    return 2 * DBL_EPSILON * cv::trace(M)[0];
}

} // namespace

LevMarq::LevMarq(int nparams, int pointCount, int pointDim, const cv::TermCriteria& criteria, bool useLU)
    : pointCount_(pointCount), useLU_(useLU)
{
    CV_Assert(nparams > 0 && pointCount > 0 && pointDim > 0 && pointCount <= INT_MAX / pointDim);
    residualCount_ = pointCount * pointDim;
    param = cv::Mat::zeros(nparams, 1, CV_64F);
    prevParam = cv::Mat::zeros(nparams, 1, CV_64F);
    mask = cv::Mat::ones(nparams, 1, CV_8U);
    JtJ_ = cv::Mat::zeros(nparams, nparams, CV_64F);
    JtErr_ = cv::Mat::zeros(nparams, 1, CV_64F);
    maxIter_ = (criteria.type & cv::TermCriteria::COUNT)
                   ? std::min(std::max(criteria.maxCount, 1), kMaxIterations)
                   : 30;
    epsilon_ = (criteria.type & cv::TermCriteria::EPS) ? std::max(criteria.epsilon, 0.0) : DBL_EPSILON;
}

bool LevMarq::updateAlt(cv::Mat*& JtJ, cv::Mat*& JtErr, double*& errNorm)
{
    JtJ = nullptr;
    JtErr = nullptr;
    errNorm = nullptr;
    switch (state_) {
    case Started:
        CV_Assert(param.rows == JtJ_.rows && param.cols == 1 && param.type() == CV_64F);
        CV_Assert(mask.rows == JtJ_.rows && mask.cols == 1 && mask.type() == CV_8U);
        iters_ = 0;
        remainingShift_ = 0;
        stop_ = Stop::Converged;
        refused_ = false;
        settled_ = false;
        break; // to the first linearisation
    case CalcJ:
        cv::completeSymm(JtJ_, false);
        prevErrNorm_ = errNorm_;
        param.copyTo(prevParam);
        scaleNormalEquations();
        solveFullStep();
        if (iters_ > 0 && finishAtLinearisation()) {
            if (stop_ == Stop::Converged && remainingShift_ > 0) {
                step(fullStep_);
                errNorm_ = 0;
                errNorm = &errNorm_;
                state_ = FinalStep;
                return true;
            }
            state_ = Done;
            return false;
        }
        step(solveFree(std::pow(10.0, lambdaLg10_)));
        errNorm_ = 0;
        errNorm = &errNorm_;
        state_ = CheckErr;
        return true;
    case CheckErr:
        // A larger or non-finite error rejects the step: more damping.
        if (!(errNorm_ <= prevErrNorm_)) {
            if (++lambdaLg10_ <= 16) {
                step(solveFree(std::pow(10.0, lambdaLg10_)));
                errNorm_ = 0;
                errNorm = &errNorm_;
                return true;
            }
            // No step improves: the result is where the solver last linearised
            // (which may have been converged already when that was the start).
            prevParam.copyTo(param);
            measureFullStepBySpectrum();
            stop_ = converged() ? Stop::Converged : Stop::NoDescent;
            settled_ = stop_ != Stop::Converged && settledAt(prevErrNorm_);
            refused_ = true;
            state_ = Done;
            return false;
        }
        lambdaLg10_ = std::max(lambdaLg10_ - 1, -16);
        acceptedErrNorm_ = prevErrNorm_;
        ++iters_;
        break; // to the next linearisation, which also tells whether this was the last step
    case FinalStep:
        if (!(errNorm_ <= prevErrNorm_)) {
            prevParam.copyTo(param);
            refused_ = true;
        }
        state_ = Done;
        return false;
    case Done:
        return false;
    }
    JtJ_.setTo(0);
    JtErr_.setTo(0);
    errNorm_ = 0;
    JtJ = &JtJ_;
    JtErr = &JtErr_;
    errNorm = &errNorm_;
    state_ = CalcJ;
    return true;
}

LevMarq::FullStepMeasure LevMarq::measureFullStep(const cv::Mat& JtJ, const cv::Mat& JtErr, double sumSq)
{
    CV_Assert(state_ == Done);
    CV_Assert(JtJ.size() == JtJ_.size() && JtJ.type() == CV_64F);
    CV_Assert(JtErr.size() == JtErr_.size() && JtErr.type() == CV_64F);
    JtJ.copyTo(JtJ_);
    JtErr.copyTo(JtErr_);
    prevErrNorm_ = sumSq;
    scaleNormalEquations();
    solveFullStep();
    measureFullStepBySpectrum();
    return {remainingShift_, fullGain_, settledAt(sumSq)};
}

// At a linearisation after an accepted step: the solver ends here when a
// full Gauss-Newton step would move the model by less than epsilon (RMS over
// the points), that is, when it has converged; when the error no longer
// comes down by more than rounding (Stalled); when it crawls along a
// direction the data leave nearly free (AlongFreeDirection); or at the step
// limit.
// (Called only after a step was accepted: the start is seldom converged.)
bool LevMarq::finishAtLinearisation()
{
    // A shift below epsilon over fewer directions than the free parameters
    // span may be short by what the coordinates left out carried of the
    // directions the data do fix; the spectrum tells.
    if (converged() && rank_ < (int)scaled_.size())
        measureFullStepBySpectrum();
    if (converged()) {
        stop_ = Stop::Converged;
        return true;
    }
    // The last step no longer changed the error at double precision.
    const bool stationary = !(acceptedErrNorm_ - errNorm_ > kSumRounding * acceptedErrNorm_);
    if (stationary)
        stop_ = Stop::Stalled;
    else if (freeDirectionStop_ && crawling() && alongFreeDirection())
        stop_ = Stop::AlongFreeDirection;
    else if (iters_ >= maxIter_)
        stop_ = Stop::IterationLimit;
    else
        return false;
    // The shift the end reports, over the directions an SVD solve keeps: a
    // coordinate the pivoted decomposition keeps can carry a direction just
    // under the cut, which this leaves out.
    measureFullStepBySpectrum();
    if (converged())
        stop_ = Stop::Converged;
    else
        settled_ = settledAt(errNorm_);
    return true;
}

// Whether the full step from parameters whose sum of squares is sumSq
// leaves nothing to remove: a finite sum, a full step that solved the
// system (a finite shift), and a gain of at most the rounding of a sum of
// residualCount squares (residualCount DBL_EPSILON / 2 of it) or of at most
// kSettledNoise sigma^2, sigma^2 = sumSq / (residualCount - rank).
bool LevMarq::settledAt(double sumSq) const
{
    if (!std::isfinite(sumSq) || !std::isfinite(remainingShift_))
        return false;
    if (fullGain_ <= residualCount_ * (DBL_EPSILON / 2) * sumSq)
        return true;
    const int dof = residualCount_ - rank_;
    return dof > 0 && fullGain_ <= kSettledNoise * sumSq / dof;
}

// Whether the solver crawls: the last accepted step lowered the sum of
// squares by less than kStepNoise sigma^2 and by less than the full step
// still promises, and that is below kFullStepNoise sigma^2, with sigma^2 =
// error / (residualCount - rank), the variance of one residual.
bool LevMarq::crawling() const
{
    const int dof = residualCount_ - rank_;
    if (dof <= 0 || !std::isfinite(errNorm_))
        return false;
    const double variance = errNorm_ / dof;
    const double lastGain = acceptedErrNorm_ - errNorm_;
    return lastGain < kStepNoise * variance && lastGain < fullGain_ && fullGain_ < kFullStepNoise * variance;
}

// Whether the scaled normal equations of this linearisation leave a
// direction nearly free: their smallest eigenvalue lies below
// kFreeEigenvalue.
bool LevMarq::alongFreeDirection()
{
    computeSpectrum();
    return eigenvalues_.rows > 0 && eigenvalues_.at<double>(eigenvalues_.rows - 1) < kFreeEigenvalue;
}

// The eigen-decomposition of this linearisation's scaled normal equations,
// once per linearisation (eigenvalues in descending order).
void LevMarq::computeSpectrum()
{
    if (spectrumKnown_)
        return;
    spectrumKnown_ = true;
    if (As_.rows == 0) {
        eigenvalues_.release();
        eigenvectors_.release();
        return;
    }
    // Symmetric to the last bit, as eigen expects.
    cv::eigen(0.5 * (As_ + As_.t()), eigenvalues_, eigenvectors_);
}

// The normal equations of this linearisation over the free parameters,
// scaled by S = diag(A)^-1/2: S A S has a unit diagonal, so its condition
// number no longer holds the spread of the parameters' units and magnitudes
// (focal lengths of thousands of pixels beside coefficients of the sixth
// power of the radius), which alone reaches 1e24 with the rational model.
// What the decompositions and the fallback's rank threshold then see is how
// nearly dependent the parameters' effects are, not their units. A free
// parameter whose column of J is zero (zero diagonal) moves nothing: it is
// left out and its step is 0.
void LevMarq::scaleNormalEquations()
{
    spectrumKnown_ = false;
    free_.clear();
    for (int i = 0; i < JtJ_.rows; ++i)
        if (mask.at<uchar>(i))
            free_.push_back(i);
    const int m = (int)free_.size();
    bool finite = true;
    scaled_.clear();
    for (int a = 0; a < m && finite; ++a) {
        const double* row = JtJ_.ptr<double>(free_[a]);
        for (int c = 0; c < m; ++c)
            finite = finite && std::isfinite(row[free_[c]]);
        finite = finite && std::isfinite(JtErr_.at<double>(free_[a]));
        if (row[free_[a]] > 0)
            scaled_.push_back(a);
    }
    const int n = (int)scaled_.size();
    scale_.create(n, 1, CV_64F);
    As_.create(n, n, CV_64F);
    bs_.create(n, 1, CV_64F);
    for (int a = 0; a < n && finite; ++a)
        scale_.at<double>(a) = 1.0 / std::sqrt(JtJ_.at<double>(free_[scaled_[a]], free_[scaled_[a]]));
    for (int a = 0; a < n && finite; ++a) {
        const int ia = free_[scaled_[a]];
        const double* src = JtJ_.ptr<double>(ia);
        double* dst = As_.ptr<double>(a);
        const double sa = scale_.at<double>(a);
        for (int c = 0; c < n; ++c)
            dst[c] = src[free_[scaled_[c]]] * sa * scale_.at<double>(c);
        bs_.at<double>(a) = JtErr_.at<double>(ia) * sa;
    }
    // No decomposition is defined for values that are not finite, nor for a
    // scaling that overflows.
    if (!finite || !cv::checkRange(As_) || !cv::checkRange(bs_))
        cv::error(cv::Error::StsNoConv, "the normal equations are not finite", "LevMarq", __FILE__, __LINE__);
}

// Solves (S A S + lambda I) y = S J^T e and returns d = S y over the free
// parameters: the step that (A + lambda diag(A)) d = J^T e gives, solved in
// the scaled system. By LU decomposition when useLU is set, kept where it
// solves the system; otherwise, and where LU does not, by Cholesky
// decomposition with diagonal pivoting, cut where the damped matrix is
// decided by rounding. (Damping lifts every eigenvalue by lambda: a
// direction the full step leaves out is taken here only as far as lambda
// makes it well-posed, and the step is kept only if it lowers the error.)
cv::Mat LevMarq::solveFree(double lambda) const
{
    cv::Mat d = cv::Mat::zeros((int)free_.size(), 1, CV_64F);
    const int n = As_.rows;
    if (n == 0)
        return d;
    cv::Mat M = As_.clone(), y;
    for (int a = 0; a < n; ++a)
        M.at<double>(a, a) += lambda;
    if (!(useLU_ && cv::solve(M, bs_, y, cv::DECOMP_LU) && solvesNormalEquations(M, bs_, y)))
        y = solvePivotedCholesky(M, bs_, roundingCut(M)).y;
    for (int a = 0; a < n; ++a)
        d.at<double>(scaled_[a]) = y.at<double>(a) * scale_.at<double>(a);
    return d;
}

// Whether d is a solution of A d = b for a symmetric positive semi-definite
// A: finite, d^T A d > 0, and d^T A d equal to d^T b up to rounding. Cholesky
// and LU report success on matrices that are singular to double precision
// (a condition number of 1e16 and more) and then return a d that solves
// nothing: hundreds of times too long, with d^T A d of either sign. (A zero b
// has d = 0, which no decomposition needs to be checked for.)
bool LevMarq::solvesNormalEquations(const cv::Mat& A, const cv::Mat& b, const cv::Mat& d)
{
    if (!cv::checkRange(d))
        return false;
    if (cv::countNonZero(b) == 0)
        return true;
    const double dAd = d.dot(A * d);
    const double db = d.dot(b);
    return dAd > 0 && std::fabs(dAd - db) <= kSolveTolerance * dAd;
}

// The undamped step d from the accepted parameters over the coordinates
// the pivoted decomposition keeps, and how far it would move the model: the RMS
// over the residuals of J d, sqrt(d^T J^T J d / count). Where a problem has
// flat valleys (focal length against distance), this stays above epsilon
// while the error itself hardly changes any more. (A decomposition without
// pivoting "succeeds" on a singular matrix with a step that solves nothing,
// and with the rational model, scaled condition numbers near 1e14, the test
// of solvesNormalEquations fails for most of its full steps; the pivoted
// decomposition needs no such test, and costs about what one without
// pivoting does: a symmetric eigendecomposition of 162 parameters, a
// rational stereo rig of 20 views, costs fifteen times as much, which is why
// the spectrum is asked only where a decision needs it.) With useLU, LU's
// solution is the step where the pivoted decomposition leaves nothing out
// and LU solves the system.
void LevMarq::solveFullStep()
{
    const int n = As_.rows;
    PivotedSolution s;
    if (n > 0)
        s = solvePivotedCholesky(As_.clone(), bs_, roundingCut(As_));
    rank_ = s.rank;
    cv::Mat y;
    if (useLU_ && n > 0 && rank_ == n && cv::solve(As_, bs_, y, cv::DECOMP_LU) &&
        solvesNormalEquations(As_, bs_, y))
        s.y = y;
    spectral_ = false;
    setFullStep(s.y, s.bMb);
}

// The full step over the eigen-directions of the scaled normal equations
// whose eigenvalue lies above the rounding cut, as an SVD solve takes it:
// where the pivoted decomposition left coordinates out, these also carried
// parts of directions the data do fix, and a coordinate it kept can carry a
// direction just under the cut. Computed once per linearisation, where a
// decision or the reported shift needs it.
void LevMarq::measureFullStepBySpectrum()
{
    const int n = As_.rows;
    if (spectral_ || n == 0)
        return;
    spectral_ = true;
    computeSpectrum();
    const cv::Mat &w = eigenvalues_, &U = eigenvectors_;
    const double cut = roundingCut(As_);
    cv::Mat y = cv::Mat::zeros(n, 1, CV_64F);
    double gain = 0;
    for (int i = 0; i < n; ++i) {
        const double wi = w.at<double>(i);
        if (!(wi > cut))
            continue;
        const double c = U.row(i).dot(bs_.t());
        gain += c * c / wi;
        y += U.row(i).t() * (c / wi);
    }
    setFullStep(y, gain);
}

// The full step over the free parameters from the scaled solution y, which
// lowers the sum of squares by `gain`, and its shift. An error that is not
// finite has no step that tells convergence. A step that lowers nothing is
// no step where J^T e = 0 (an exact fit), and otherwise a failed solve:
// neither tells anything of convergence.
void LevMarq::setFullStep(const cv::Mat& y, double gain)
{
    fullStep_ = cv::Mat::zeros((int)free_.size(), 1, CV_64F);
    for (size_t a = 0; a < scaled_.size(); ++a)
        fullStep_.at<double>(scaled_[a]) = y.at<double>((int)a) * scale_.at<double>((int)a);
    fullGain_ = gain;
    bool exactFit = true; // J^T e = 0 over the free parameters
    for (const int i : free_)
        exactFit = exactFit && JtErr_.at<double>(i) == 0;
    if (free_.empty())
        remainingShift_ = 0;
    else if (!std::isfinite(prevErrNorm_))
        remainingShift_ = HUGE_VAL;
    else if (!(gain > 0))
        remainingShift_ = exactFit ? 0 : HUGE_VAL;
    else
        remainingShift_ = std::sqrt(gain / pointCount_);
}

// Whether the last full step moves the model by less than epsilon. No shift
// at all (no free parameter, or an exact fit) is converged at any epsilon.
bool LevMarq::converged() const
{
    return remainingShift_ < epsilon_ || remainingShift_ == 0;
}

// A step d over the free parameters from prevParam: param = prevParam - d.
void LevMarq::step(const cv::Mat& d)
{
    prevParam.copyTo(param);
    for (size_t a = 0; a < free_.size(); ++a)
        param.at<double>(free_[a]) = prevParam.at<double>(free_[a]) - d.at<double>((int)a);
}
