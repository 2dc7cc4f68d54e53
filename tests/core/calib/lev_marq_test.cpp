#include "core/calib/lev_marq.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "test_helpers.h"

using testing_support::cvErrorMessage;

namespace {

// y = a exp(b x) + c at x = 0, 0.1, ..., 1.9.
struct CurveFit {
    double a, b, c;
    std::vector<double> x, y;
    std::vector<cv::Mat> evaluated; // every parameter vector the solver had evaluated
    std::vector<bool> linearised;   // whether each of these evaluations was a linearisation
    double gradientScale = 1;       // J^T e as handed to the solver: -1 turns it the wrong way
    bool flatError = false;         // every evaluation reports the same error

    CurveFit(double a_, double b_, double c_) : a(a_), b(b_), c(c_)
    {
        for (int i = 0; i < 20; ++i) {
            x.push_back(0.1 * i);
            y.push_back(a * std::exp(b * x.back()) + c);
        }
    }

    double cost(const cv::Mat& p) const
    {
        double sum = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double e = p.at<double>(0) * std::exp(p.at<double>(1) * x[i]) + p.at<double>(2) - y[i];
            sum += e * e;
        }
        return sum;
    }

    // Drives the solver to its end.
    int run(LevMarq& solver)
    {
        int calls = 0;
        for (;;) {
            cv::Mat *JtJ, *JtErr;
            double* errNorm;
            if (!solver.updateAlt(JtJ, JtErr, errNorm))
                break;
            ++calls;
            const double* p = solver.param.ptr<double>();
            evaluated.push_back(solver.param.clone());
            linearised.push_back(JtJ != nullptr);
            double sum = 0;
            for (size_t i = 0; i < x.size(); ++i) {
                const double ex = std::exp(p[1] * x[i]);
                const double e = p[0] * ex + p[2] - y[i];
                sum += e * e;
                if (JtJ) {
                    const double J[3] = {ex, p[0] * x[i] * ex, 1};
                    for (int r = 0; r < 3; ++r) {
                        for (int q = r; q < 3; ++q)
                            JtJ->at<double>(r, q) += J[r] * J[q];
                        JtErr->at<double>(r) += gradientScale * J[r] * e;
                    }
                }
            }
            if (flatError)
                sum = 1.0;
            *errNorm = std::isfinite(p[1]) && p[1] < 3 ? sum : NAN; // beyond b = 3 the model fails
            EXPECT_LT(calls, 10000);
            if (calls >= 10000)
                break;
        }
        return calls;
    }

    // Index of the last linearisation.
    size_t lastLinearisation() const
    {
        size_t k = linearised.size() - 1;
        while (k > 0 && !linearised[k])
            --k;
        return k;
    }

    // The evaluation whose outputs the caller keeps once the solver has
    // ended: its last, or after a refused step its last linearisation.
    const cv::Mat& kept(const LevMarq& solver) const
    {
        return solver.lastEvaluationRefused() ? evaluated[lastLinearisation()] : evaluated.back();
    }
};

// How far the full Gauss-Newton step from residuals e with Jacobian J moves
// the model (RMS over the residuals of J d), solved by SVD of the normal
// equations scaled to a unit diagonal, S J^T J S y = S J^T e, d = S y. A
// column of J that is zero does not move.
double scaledShift(const cv::Mat& J, const cv::Mat& e)
{
    return testing_support::scaledFullStepShift(J.t() * J, J.t() * e, cv::Mat(), J.rows);
}

// Drives the solver to its end on a linear model e = J p - y, reporting
// `error` for each evaluation instead of e^T e when it is given, and
// refusing its first `refusals` trial steps (reporting more than twice the
// error), as a nonlinear problem refuses steps from a poor start.
void runLinear(LevMarq& solver, const cv::Mat& J, const cv::Mat& y, const double* error = nullptr,
               int refusals = 0)
{
    cv::Mat *JtJ, *JtErr;
    double* errNorm;
    int calls = 0, trials = 0;
    while (solver.updateAlt(JtJ, JtErr, errNorm) && ++calls < 10000) {
        const cv::Mat e = J * solver.param - y;
        *errNorm = error ? *error : e.dot(e);
        if (JtJ) {
            *JtJ += J.t() * J;
            *JtErr += J.t() * e;
        } else if (trials++ < refusals) {
            *errNorm = 2 * *errNorm + 1;
        }
    }
    EXPECT_LT(calls, 10000);
}

} // namespace

// The solver fits a known curve; masked parameters keep their values; the
// caller's kept evaluation is always at the returned parameters.
TEST(LevMarq, FitsKnownCurveAndHonoursTheMask)
{
    struct Case {
        const char* name;
        bool fixC;
        double startC;
    } cases[] = {{"all free", false, 0.0}, {"c fixed at its true value", true, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurveFit fit(2.0, 1.2, 0.5);
        LevMarq solver(3, 20, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12));
        solver.param = (cv::Mat_<double>(3, 1) << 1.0, 0.5, c.startC);
        if (c.fixC)
            solver.mask.at<uchar>(2) = 0;
        fit.run(solver);
        EXPECT_NEAR(solver.param.at<double>(0), 2.0, 1e-8);
        EXPECT_NEAR(solver.param.at<double>(1), 1.2, 1e-8);
        if (c.fixC) {
            for (const auto& p : fit.evaluated)
                EXPECT_EQ(p.at<double>(2), 0.5);
        } else {
            EXPECT_NEAR(solver.param.at<double>(2), 0.5, 1e-8);
        }
        EXPECT_MAT_NEAR(fit.kept(solver), solver.param, 0);
    }
}

// Every end says how it came about. Only a converged end has less than
// epsilon left to a full step; the others say how far one would still move
// the model.
TEST(LevMarq, StopsWhereNoStepHelps)
{
    // A gradient of the wrong sign: every step goes uphill and is rejected,
    // the solver returns the start, where it last linearised.
    CurveFit uphill(2.0, 1.2, 0.5);
    uphill.gradientScale = -1;
    LevMarq a(3, 20, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 1e-12));
    a.param = (cv::Mat_<double>(3, 1) << 1.0, 0.5, 0.0);
    const cv::Mat start = a.param.clone();
    uphill.run(a);
    EXPECT_MAT_NEAR(a.param, start, 0);
    EXPECT_TRUE(a.lastEvaluationRefused());
    EXPECT_MAT_NEAR(uphill.kept(a), start, 0);
    EXPECT_EQ(a.stop(), LevMarq::Stop::NoDescent);
    EXPECT_GT(a.remainingShift(), 1e-12);

    // A model that fails (non-finite error) beyond b = 3 is never accepted there.
    CurveFit steep(1.0, 2.9, 0.0);
    LevMarq b(3, 20, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12));
    b.param = (cv::Mat_<double>(3, 1) << 0.2, 2.99, 0.0);
    const double startCost = steep.cost(b.param);
    steep.run(b);
    EXPECT_TRUE(cv::checkRange(b.param));
    EXPECT_LT(b.param.at<double>(1), 3.0);
    EXPECT_LT(steep.cost(b.param), startCost);

    // The count bounds the accepted steps.
    CurveFit fit(2.0, 1.2, 0.5);
    LevMarq c(3, 20, cv::TermCriteria(cv::TermCriteria::COUNT, 3, 0));
    c.param = (cv::Mat_<double>(3, 1) << 1.0, 0.5, 0.0);
    fit.run(c);
    EXPECT_LE(c.iterations(), 3);
    EXPECT_GT(std::fabs(c.param.at<double>(1) - 1.2), 1e-6);
    EXPECT_EQ(c.stop(), LevMarq::Stop::IterationLimit);
    EXPECT_GE(c.remainingShift(), DBL_EPSILON);

    // An error that no step changes while the gradient says otherwise: the
    // first step is accepted, and then the solver cannot tell steps apart.
    CurveFit flat(2.0, 1.2, 0.5);
    flat.flatError = true;
    LevMarq e(3, 20, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6));
    e.param = (cv::Mat_<double>(3, 1) << 1.0, 0.5, 0.0);
    flat.run(e);
    EXPECT_EQ(e.iterations(), 1);
    EXPECT_EQ(e.stop(), LevMarq::Stop::Stalled);
    EXPECT_GE(e.remainingShift(), 1e-6);
    EXPECT_MAT_NEAR(flat.kept(e), e.param, 0);

    // Converged at a loose epsilon means: a full step from the end gains less
    // than epsilon of RMS, so the fit ends within epsilon of the optimum (an
    // RMS of 0 for this exact data).
    for (const double epsilon : {1e-2, 1e-4}) {
        SCOPED_TRACE(epsilon);
        CurveFit loose(2.0, 1.2, 0.5);
        LevMarq d(3, 20, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, epsilon));
        d.param = (cv::Mat_<double>(3, 1) << 1.0, 0.5, 0.0);
        loose.run(d);
        EXPECT_EQ(d.stop(), LevMarq::Stop::Converged);
        EXPECT_LT(d.remainingShift(), epsilon);
        EXPECT_LT(std::sqrt(loose.cost(d.param) / 20), epsilon);
        EXPECT_MAT_NEAR(loose.kept(d), d.param, 0);
    }
}

// Once converged, the solver takes the full step that its test solved: one
// evaluation without a linearisation, kept when the error does not grow.
// Where it does grow (here derivatives three times too large make the step
// overshoot), the result is the last linearisation's.
TEST(LevMarq, TakesTheFullStepThatShowedConvergence)
{
    struct Case {
        const char* name;
        double gradientScale;
        bool kept;
    } cases[] = {{"the full step lowers the error", 1, true}, {"the full step overshoots", 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurveFit fit(2.0, 1.2, 0.5);
        fit.gradientScale = c.gradientScale;
        LevMarq solver(3, 20, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-4));
        solver.param = (cv::Mat_<double>(3, 1) << 1.0, 0.5, 0.0);
        fit.run(solver);
        EXPECT_EQ(solver.stop(), LevMarq::Stop::Converged);
        const size_t last = fit.lastLinearisation();
        ASSERT_EQ(fit.evaluated.size(), last + 2) << "one evaluation after the last linearisation";
        EXPECT_EQ(solver.lastEvaluationRefused(), !c.kept);
        EXPECT_MAT_NEAR(fit.kept(solver), solver.param, 0);
        const cv::Mat truth = (cv::Mat_<double>(3, 1) << 2.0, 1.2, 0.5);
        const double before = cv::norm(fit.evaluated[last], truth);
        if (c.kept) {
            EXPECT_LT(cv::norm(solver.param, truth), 1e-3 * before);
        } else {
            EXPECT_MAT_NEAR(solver.param, fit.evaluated[last], 0);
            EXPECT_GT(fit.cost(fit.evaluated.back()), fit.cost(solver.param));
        }
    }
}

// Normal equations singular to double precision: y = a e^x + b e^(x (1 + delta)) + c
// with delta near 1e-8 makes the first two columns of J agree to eight
// digits, and J^T J has a condition number beyond 1e16, scaled or not.
// Cholesky decomposition without pivoting, and LU, still "succeed" there,
// with a step hundreds of thousands long whose d^T A d is negative. Such a step is no solution: the full step
// behind the convergence test leaves out the direction that the pivoted
// decomposition finds singular, and the solver never reads a shift of 0
// from it. With an epsilon of 0, only a step that moves nothing at
// all could converge.
TEST(LevMarq, ASingularSystemIsSolvedNotReadAsConverged)
{
    for (const double delta : {3.12947e-8, 9.71668e-8, 1.45258e-9}) {
        SCOPED_TRACE(delta);
        const int m = 20;
        cv::Mat J(m, 3, CV_64F), y(m, 1, CV_64F);
        cv::RNG rng(5);
        for (int i = 0; i < m; ++i) {
            const double x = 0.1 * i;
            J.at<double>(i, 0) = std::exp(x);
            J.at<double>(i, 1) = std::exp(x * (1 + delta));
            J.at<double>(i, 2) = 1;
            y.at<double>(i) = 2 * std::exp(x) + 0.5 + rng.gaussian(0.1); // no exact fit
        }
        for (const bool useLU : {false, true}) {
            SCOPED_TRACE(useLU ? "LU" : "Cholesky");
            LevMarq solver(3, m, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 0),
                           useLU);
            runLinear(solver, J, y);
            EXPECT_NE(solver.stop(), LevMarq::Stop::Converged) << "shift " << solver.remainingShift();
            EXPECT_GT(solver.remainingShift(), 0);
            // The shift it reports is that of a solve, not of the long step:
            // at most what the SVD solution of the scaled normal equations
            // gives from where it ended (which keeps directions down to about
            // DBL_EPSILON of the largest eigenvalue).
            const cv::Mat e = J * solver.param - y;
            EXPECT_LE(solver.remainingShift(), (1 + 1e-6) * scaledShift(J, e));
        }
    }
}

// Normal equations that are not finite (an infinite derivative) are refused
// before any decomposition: LAPACK's SVD would end the process on them.
TEST(LevMarq, NonFiniteNormalEquationsAreAnError)
{
    for (const double poison : {HUGE_VAL, double(NAN)}) {
        SCOPED_TRACE(poison);
        LevMarq solver(2, 2, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-9));
        solver.param = (cv::Mat_<double>(2, 1) << 1.0, 1.0);
        int code = 0;
        cvErrorMessage(
            [&] {
                cv::Mat *JtJ, *JtErr;
                double* errNorm;
                while (solver.updateAlt(JtJ, JtErr, errNorm)) {
                    *errNorm = 1.0;
                    if (JtJ) {
                        *JtJ = cv::Mat::eye(2, 2, CV_64F);
                        JtJ->at<double>(1, 1) = poison;
                        JtErr->setTo(1.0);
                    }
                }
            },
            &code);
        EXPECT_EQ(code, cv::Error::StsNoConv);
    }
}

// Three parameters, four residuals: r = a x + s u (b - c) - (2 x + w) with
// x = (1, 1, 1, 1), u = (1, -1, 1, -1), w = (0.5, 0.5, -0.5, -0.5), from 0.
// b and c act only through b - c, so J^T J is singular, and s sets the
// spread of its diagonal (4 against 4 s^2). The optimum is a = 2 with
// b = c: J^T e is zero along b and c from the start. Normal equations left
// unscaled lose the direction of a against the rank threshold of s^2 once s
// reaches about 1e8, and their full step, zero, read as an exact fit: a
// Converged end at a = 1.998. Solved scale-free, every s reaches a = 2,
// whatever the end.
TEST(LevMarq, SingularSystemOfUnequalScalesReachesTheOptimumOrDoesNotConverge)
{
    const double tolerance = 1e-9;
    for (int decade = 3; decade <= 10; ++decade)
        for (const double epsilon : {1e-3, 1e-12, 0.0})
            for (const bool useLU : {false, true}) {
                const double s = std::pow(10.0, decade);
                SCOPED_TRACE(testing::Message()
                             << "s " << s << ", epsilon " << epsilon << (useLU ? ", LU" : ", Cholesky"));
                const double x[4] = {1, 1, 1, 1}, u[4] = {1, -1, 1, -1}, w[4] = {0.5, 0.5, -0.5, -0.5};
                cv::Mat J(4, 3, CV_64F), y(4, 1, CV_64F);
                for (int i = 0; i < 4; ++i) {
                    J.at<double>(i, 0) = x[i];
                    J.at<double>(i, 1) = s * u[i];
                    J.at<double>(i, 2) = -s * u[i];
                    y.at<double>(i) = 2 * x[i] + w[i];
                }
                LevMarq solver(
                    3, 4, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, epsilon),
                    useLU);
                runLinear(solver, J, y);
                const double a = solver.param.at<double>(0);
                const double bc = s * (solver.param.at<double>(1) - solver.param.at<double>(2));
                EXPECT_NEAR(a, 2.0, tolerance)
                    << "ended as " << int(solver.stop()) << " with a shift of " << solver.remainingShift();
                EXPECT_NEAR(bc, 0.0, tolerance);
            }
}

// A full step of zero is convergence only where J^T e is zero over the free
// parameters (an exact fit, or a fixed parameter that alone carries the
// gradient); where J^T e is not zero, no solve gave that step, and its shift
// counts as infinite.
TEST(LevMarq, AZeroStepConvergesOnlyWhereTheGradientIsZero)
{
    struct Case {
        const char* name;
        cv::Matx22d JtJ;
        cv::Vec2d JtErr;
        bool fixSecond, converged;
    } cases[] = {
        {"an exact fit", {1, 0, 0, 1}, {0, 0}, false, true},
        {"the gradient on a fixed parameter only", {1, 0, 0, 1}, {0, 3}, true, true},
        {"no curvature under a gradient", {0, 0, 0, 0}, {1, -2}, false, false},
        {"a gradient on a parameter that moves nothing", {1, 0, 0, 0}, {0, 1e-3}, false, false},
    };
    for (const Case& c : cases)
        for (const double epsilon : {1e-3, 0.0}) {
            SCOPED_TRACE(testing::Message() << c.name << ", epsilon " << epsilon);
            LevMarq solver(2, 2,
                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, epsilon));
            solver.param = (cv::Mat_<double>(2, 1) << 1.0, 1.0);
            if (c.fixSecond)
                solver.mask.at<uchar>(1) = 0;
            cv::Mat *JtJ, *JtErr;
            double* errNorm;
            int calls = 0;
            while (solver.updateAlt(JtJ, JtErr, errNorm) && ++calls < 1000) {
                *errNorm = 1.0;
                if (JtJ) {
                    cv::Mat(c.JtJ).copyTo(*JtJ);
                    cv::Mat(c.JtErr).copyTo(*JtErr);
                }
            }
            if (c.converged) {
                EXPECT_EQ(solver.stop(), LevMarq::Stop::Converged);
                EXPECT_EQ(solver.remainingShift(), 0);
            } else {
                EXPECT_NE(solver.stop(), LevMarq::Stop::Converged);
                EXPECT_EQ(solver.remainingShift(), HUGE_VAL);
            }
        }
}

// An error that is not finite tells nothing of convergence, however small
// the step the normal equations give: NaN from the start leaves no step
// accepted, infinity accepts every step; neither run ends Converged.
TEST(LevMarq, AnErrorThatIsNotFiniteNeverConverges)
{
    const cv::Mat J = (cv::Mat_<double>(3, 2) << 1, 0, 0, 1, 1, 1);
    const cv::Mat y = (cv::Mat_<double>(3, 1) << 1, 2, 3.0000001);
    for (const double error : {double(NAN), HUGE_VAL})
        for (const double epsilon : {1e-3, 1e-12}) {
            SCOPED_TRACE(testing::Message() << "error " << error << ", epsilon " << epsilon);
            LevMarq solver(2, 3,
                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, epsilon));
            solver.param = (cv::Mat_<double>(2, 1) << 1.0, 2.0); // 1e-7 from the optimum
            runLinear(solver, J, y, &error);
            EXPECT_NE(solver.stop(), LevMarq::Stop::Converged) << "shift " << solver.remainingShift();
            EXPECT_EQ(solver.remainingShift(), HUGE_VAL);
        }
}

namespace {

// `count` orthonormal columns of length m in random directions: vectors of
// normal deviates drawn from rng one after the other, made orthonormal in
// that order (Gram-Schmidt).
cv::Mat orthonormalColumns(int m, int count, cv::RNG& rng)
{
    std::vector<cv::Mat> q;
    for (int k = 0; k < count; ++k) {
        cv::Mat v(m, 1, CV_64F);
        rng.fill(v, cv::RNG::NORMAL, 0, 1);
        for (const cv::Mat& u : q)
            v -= u.dot(v) * u;
        v /= cv::norm(v);
        q.push_back(v);
    }
    cv::Mat columns;
    cv::hconcat(q, columns);
    return columns;
}

} // namespace

// Six unit columns, two of them at an angle theta: q0 and cos(theta) q0 +
// sin(theta) q1, the others q2..q5 (q orthonormal). Scaled J^T J then has
// the eigenvalue 1 - cos(theta) of 1e-16 to 1e-15, below what a
// decomposition of six unit pivots can tell from 0: whether its pivot
// survives rounding is chance. The data have a component 1 along q1, which
// the full Gauss-Newton step reaches only by p1 = 1 / sin(theta), some 1e7
// to 1e8 along the direction (1, -1) of p0 and p1. The full step leaves that
// direction out, and so does the shift: after one step it is what the other
// directions still gain, and the full step that shows convergence takes the
// fit to the optimum over the other directions, with p0 + p1 near the 2 the
// data put along q0 and p0 - p1 far from the 1e7 along (1, -1).
TEST(LevMarq, ADirectionAtTheRoundingLevelIsNeitherSteppedAlongNorMeasured)
{
    const int m = 40;
    cv::RNG rng(11);
    const cv::Mat q = orthonormalColumns(m, 7, rng);
    const double along[7] = {2, 1, 0.5, -1, 0.3, 0.7, 0.1}; // the data along q0..q6; q6 is left as misfit
    cv::Mat y = cv::Mat::zeros(m, 1, CV_64F);
    for (int k = 0; k < 7; ++k)
        y += along[k] * q.col(k);
    for (const double eigenvalue : {1e-16, 4e-16, 1e-15})
        for (const bool useLU : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "eigenvalue " << eigenvalue << (useLU ? ", LU" : ", Cholesky"));
            const double theta = std::acos(1 - eigenvalue);
            cv::Mat J(m, 6, CV_64F);
            q.col(0).copyTo(J.col(0));
            cv::Mat(std::cos(theta) * q.col(0) + std::sin(theta) * q.col(1)).copyTo(J.col(1));
            for (int k = 2; k < 6; ++k)
                q.col(k).copyTo(J.col(k));
            // What a step from parameters p can still gain over the other
            // directions: the residual's component along q0 and q2..q5.
            auto gainElsewhere = [&](const cv::Mat& p) {
                const cv::Mat e = J * p - y;
                double gain = 0;
                for (const int k : {0, 2, 3, 4, 5})
                    gain += std::pow(q.col(k).dot(e), 2);
                return gain;
            };

            // One step: the shift it reports is that of the other directions
            // (to the theta that the pair's strong direction has along q1),
            // where the direction along q1 alone would add sqrt(1 / 40).
            LevMarq one(6, m, cv::TermCriteria(cv::TermCriteria::COUNT, 1, 0), useLU);
            runLinear(one, J, y);
            EXPECT_EQ(one.stop(), LevMarq::Stop::IterationLimit);
            EXPECT_NEAR(one.remainingShift(), std::sqrt(gainElsewhere(one.param) / m),
                        1e-4 * one.remainingShift());

            // Converged, and the final full step stays off (1, -1).
            LevMarq solver(6, m, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3),
                           useLU);
            runLinear(solver, J, y);
            EXPECT_EQ(solver.stop(), LevMarq::Stop::Converged);
            EXPECT_LT(std::fabs(solver.param.at<double>(0) - solver.param.at<double>(1)), 3.0);
            EXPECT_LT(gainElsewhere(solver.param), 1e-14);
        }
}

namespace {

// y = a x (1 + k1 x^2) / (1 + k4 x^2) + noise at 50 points x in 0.2..1, from a
// = 2, k1 = k4 = 0.3. With k1 = k4 the factor is 1 whatever their value, so
// the data fix a but leave (k1, k4) a valley along which the noise alone
// lowers the error, as the rational model's k1 and k4 do with the focal
// length. The parameters start at (1, 0, 0).
struct Valley {
    std::vector<double> x, y;
    double sumSq = 0; // at the parameters the solver returned

    Valley(double sigma, std::uint64_t seed)
    {
        cv::RNG rng(seed);
        for (int i = 0; i < 50; ++i) {
            x.push_back(0.2 + 0.8 * i / 49);
            y.push_back(2 * x.back() + rng.gaussian(sigma));
        }
    }

    void run(LevMarq& solver)
    {
        solver.param = (cv::Mat_<double>(3, 1) << 1.0, 0.0, 0.0);
        cv::Mat *JtJ, *JtErr;
        double* errNorm;
        double linearisedSumSq = 0;
        int calls = 0;
        while (solver.updateAlt(JtJ, JtErr, errNorm) && ++calls < 10000) {
            const double a = solver.param.at<double>(0), k1 = solver.param.at<double>(1),
                         k4 = solver.param.at<double>(2);
            double sum = 0;
            for (size_t i = 0; i < x.size(); ++i) {
                const double r2 = x[i] * x[i], num = 1 + k1 * r2, den = 1 + k4 * r2;
                const double e = a * x[i] * num / den - y[i];
                sum += e * e;
                if (JtJ) {
                    const double J[3] = {x[i] * num / den, a * x[i] * r2 / den,
                                         -a * x[i] * num * r2 / (den * den)};
                    for (int r = 0; r < 3; ++r) {
                        for (int c = r; c < 3; ++c)
                            JtJ->at<double>(r, c) += J[r] * J[c];
                        JtErr->at<double>(r) += J[r] * e;
                    }
                }
            }
            *errNorm = sum;
            sumSq = sum;
            if (JtJ)
                linearisedSumSq = sum;
        }
        EXPECT_LT(calls, 10000);
        if (solver.lastEvaluationRefused())
            sumSq = linearisedSumSq;
    }
};

} // namespace

// Where a direction is all but free, criteria as tight as (1000, 1e-12)
// used to walk along it: on these two noisy sets for 1000 steps, each
// lowering the error by a sliver, to a = 7.15 and 1.58 with k1 and k4 in
// the hundreds or thousands. The solver stops instead once it crawls (a
// step no longer lowers the error by a fiftieth of one residual's variance,
// and the whole full step could gain no more than twice that variance)
// along a direction the scaled normal equations leave nearly free, near a
// = 2 where a loose epsilon ends too. Without noise the data fix the answer
// to rounding, and nothing stops short of it.
TEST(LevMarq, StopsWhereItCrawlsAlongANearlyFreeDirection)
{
    const cv::TermCriteria tight(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12);
    for (const std::uint64_t seed : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Valley valley(0.01, seed);
        LevMarq solver(3, 50, tight);
        valley.run(solver);
        EXPECT_EQ(solver.stop(), LevMarq::Stop::AlongFreeDirection);
        EXPECT_LT(solver.iterations(), 50);
        EXPECT_NEAR(solver.param.at<double>(0), 2.0, 0.05);
        // What a further full step could still gain is below twice one residual's variance.
        const double variance = valley.sumSq / (50 - 3);
        EXPECT_LT(50 * std::pow(solver.remainingShift(), 2), 2 * variance);
        EXPECT_GE(solver.remainingShift(), tight.epsilon);
    }
    // Noise-free: the walk has nothing to gain, and the fit is exact.
    Valley exact(0.0, 1);
    LevMarq solver(3, 50, tight);
    exact.run(solver);
    EXPECT_NEAR(solver.param.at<double>(0) * (1 + solver.param.at<double>(1)) /
                    (1 + solver.param.at<double>(2)),
                2.0, 1e-9);
    EXPECT_LT(exact.sumSq, 1e-20);
}

// A problem the data do fix runs on to the least-squares optimum under tight
// criteria, noise or not: y = a x (1 + k1 x^2) with k4 held at 0 is the linear
// fit of a and a k1, whose solution is known in closed form.
TEST(LevMarq, NoiseDoesNotStopAFitTheDataDetermine)
{
    const cv::TermCriteria tight(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12);
    for (const double sigma : {0.0, 0.01, 0.1})
        for (const std::uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "sigma " << sigma << ", seed " << seed);
            Valley data(sigma, seed);
            cv::Mat A(50, 2, CV_64F), b(50, 1, CV_64F), ab;
            for (int i = 0; i < 50; ++i) {
                A.at<double>(i, 0) = data.x[i];
                A.at<double>(i, 1) = std::pow(data.x[i], 3);
                b.at<double>(i) = data.y[i];
            }
            cv::solve(A, b, ab, cv::DECOMP_SVD);
            LevMarq solver(3, 50, tight);
            solver.mask.at<uchar>(2) = 0;
            data.run(solver);
            EXPECT_NE(solver.stop(), LevMarq::Stop::IterationLimit);
            const double a = solver.param.at<double>(0), k1 = solver.param.at<double>(1);
            EXPECT_NEAR(a, ab.at<double>(0), 1e-9);
            EXPECT_NEAR(a * k1, ab.at<double>(1), 1e-9);
        }
}

namespace {

// A linear fit of two parameters to 2000 residuals, e = J p - y, that the
// solver runs from `start`, off the optimum.
struct LinearPair {
    cv::Mat J, y;    // 2000 x 2, 2000 x 1
    cv::Mat optimum; // the least-squares solution
    cv::Mat start;
    double variance;         // of one residual, at the optimum
    cv::Vec2d standardError; // of each parameter

    // Runs the solver from the start, refusing its first `refusals` trial
    // steps; returns the parameters it ended with.
    cv::Mat run(LevMarq& solver, int refusals) const
    {
        start.copyTo(solver.param);
        runLinear(solver, J, y, nullptr, refusals);
        return solver.param.clone();
    }

    // Whether `end` lies within a tenth of a standard error of the optimum.
    bool nearOptimum(const cv::Mat& end) const
    {
        for (int i = 0; i < 2; ++i)
            if (!(std::fabs(end.at<double>(i) - optimum.at<double>(i)) < 0.1 * standardError[i]))
                return false;
        return true;
    }
};

// A linear fit of two parameters to 2000 residuals of unit noise, e_i = g_i p
// + h_i q - y_i, whose columns g and h are correlated 0.99: each parameter's
// standard error is about 0.16, and the scaled normal equations' smallest
// eigenvalue is 0.01, a direction the data determine. The solver starts off
// the optimum along that direction, where the full step promises `promise`
// times the variance of one residual, and its first `refusals` trial steps
// are refused, as a nonlinear problem refuses steps from a poor start: the
// damping that follows makes its first accepted step crawl along it.
struct CorrelatedPair : LinearPair {
    CorrelatedPair(double promise, std::uint64_t seed)
    {
        cv::RNG rng(seed);
        const int m = 2000;
        J.create(m, 2, CV_64F);
        y.create(m, 1, CV_64F);
        for (int i = 0; i < m; ++i) {
            const double g = rng.gaussian(1), h = rng.gaussian(1);
            J.at<double>(i, 0) = g;
            J.at<double>(i, 1) = 0.99 * g + std::sqrt(1 - 0.99 * 0.99) * h;
            y.at<double>(i) = 0.5 * J.at<double>(i, 0) - 0.25 * J.at<double>(i, 1) + rng.gaussian(1);
        }
        const cv::Mat A = J.t() * J;
        cv::solve(J, y, optimum, cv::DECOMP_SVD);
        variance = cv::norm(J * optimum - y, cv::NORM_L2SQR) / (m - 2);
        const cv::Mat covariance = A.inv() * variance;
        standardError = {std::sqrt(covariance.at<double>(0, 0)), std::sqrt(covariance.at<double>(1, 1))};
        cv::Mat w, U;
        cv::eigen(A, w, U);
        const cv::Mat weak = U.row(1).t(); // the eigen-direction of the smallest eigenvalue
        const double length = std::sqrt(promise * variance / w.at<double>(1));
        start = optimum + length * weak;
    }
};

// A linear fit of two parameters to 2000 residuals of unit noise, e = J p -
// y, whose scaled normal equations have the smallest eigenvalue `weak`,
// exactly: J's columns are sqrt(2000) u and sqrt(2000) (cos t u + sin t v)
// for orthonormal u and v, with 1 - cos t = weak, so that J^T J / 2000 is
// [1 cos t; cos t 1], whose weak eigen-direction is (1, -1) / sqrt(2). As
// CorrelatedPair, the solver starts off the optimum along that direction,
// where the full step promises `promise` times the variance of one
// residual, and refuses its first `refusals` trial steps.
struct WeakPair : LinearPair {
    static constexpr int kResiduals = 2000;

    WeakPair(double weak, double promise, std::uint64_t seed)
    {
        const int m = kResiduals;
        cv::RNG rng(seed);
        const cv::Mat q = orthonormalColumns(m, 2, rng), u = q.col(0), v = q.col(1);
        cv::Mat noise(m, 1, CV_64F);
        rng.fill(noise, cv::RNG::NORMAL, 0, 1);
        const double c = 1 - weak, s = std::sqrt(weak * (2 - weak));
        J.create(m, 2, CV_64F);
        cv::Mat(std::sqrt(double(m)) * u).copyTo(J.col(0));
        cv::Mat(std::sqrt(double(m)) * (c * u + s * v)).copyTo(J.col(1));
        y = 0.5 * J.col(0) - 0.25 * J.col(1) + noise;
        cv::solve(J, y, optimum, cv::DECOMP_SVD);
        variance = cv::norm(J * optimum - y, cv::NORM_L2SQR) / (m - 2);
        // (J^T J)^-1 = [1 -c; -c 1] / (m (1 - c^2)).
        standardError = cv::Vec2d::all(std::sqrt(variance / (m * (1 - c * c))));
        const cv::Mat weakDirection = (cv::Mat_<double>(2, 1) << 1, -1) / std::sqrt(2.0);
        start = optimum + std::sqrt(promise * variance / (m * weak)) * weakDirection;
    }
};

} // namespace

// Damping slows a run along any direction, also along one the data
// determine: with the steps refused from the start, the first accepted one
// gains a sliver of what the full step promises, well under the noise
// variance. That alone does not end the run: its scaled normal equations
// leave no direction nearly free, so it goes on to its optimum. (A rule
// that stopped wherever progress was slow ended these runs after one step,
// 0.5 to 1 standard error from the optimum.)
TEST(LevMarq, SlowProgressAlongADeterminedDirectionGoesOnToTheOptimum)
{
    for (const double promise : {0.3, 0.9, 1.5, 1.9}) {
        SCOPED_TRACE(testing::Message() << "promise " << promise << " sigma^2");
        const CorrelatedPair pair(promise, 5);
        ASSERT_NEAR(pair.standardError[0], 0.16, 0.02);
        for (const int refusals : {3, 4, 5})
            for (const cv::TermCriteria criteria :
                 {cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3),
                  cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12)}) {
                SCOPED_TRACE(testing::Message() << refusals << " refusals, epsilon " << criteria.epsilon);
                LevMarq solver(2, 2000, criteria);
                const cv::Mat end = pair.run(solver, refusals);
                EXPECT_NE(solver.stop(), LevMarq::Stop::AlongFreeDirection);
                EXPECT_NE(solver.stop(), LevMarq::Stop::IterationLimit);
                EXPECT_TRUE(pair.nearOptimum(end))
                    << "ended as " << int(solver.stop()) << " after " << solver.iterations() << " steps";
            }
    }
}

// Where the free-direction stop begins: the scaled normal equations'
// smallest eigenvalue below 1e-8. Five coefficients per stereo device leave
// 1.8e-6 to 1.1e-5, the rational model at most 4.1e-11. A linear fit whose
// eigenvalue lies at 1e-7 to 1e-5, crawling after refused steps with a full
// step that promises less than 2 sigma^2, goes on to its optimum; at 1e-9
// and 1e-10 the same crawl stops along the nearly free direction. (A cut
// raised to 1e-4 stopped the first after one step, more than a tenth of a
// standard error from the optimum.)
TEST(LevMarq, TheFreeDirectionCutLiesBelowWhatTheDataDetermine)
{
    const cv::TermCriteria criteria[] = {
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12)};
    const struct {
        double weak;
        bool free;
    } cases[] = {{1e-5, false}, {1e-6, false}, {1e-7, false}, {1e-9, true}, {1e-10, true}};
    for (const auto& c : cases)
        for (const double promise : {0.5, 1.5})
            for (const cv::TermCriteria& criterion : criteria) {
                SCOPED_TRACE(testing::Message() << "eigenvalue " << c.weak << ", promise " << promise
                                                << " sigma^2, epsilon " << criterion.epsilon);
                const WeakPair pair(c.weak, promise, 7);
                LevMarq solver(2, WeakPair::kResiduals, criterion);
                const cv::Mat end = pair.run(solver, 4);
                if (c.free) {
                    EXPECT_EQ(solver.stop(), LevMarq::Stop::AlongFreeDirection);
                    EXPECT_FALSE(pair.nearOptimum(end));
                } else {
                    EXPECT_NE(solver.stop(), LevMarq::Stop::AlongFreeDirection);
                    EXPECT_NE(solver.stop(), LevMarq::Stop::IterationLimit);
                    EXPECT_TRUE(pair.nearOptimum(end))
                        << "ended as " << int(solver.stop()) << " after " << solver.iterations() << " steps";
                }
            }
}

// The noise rule's sigma^2 is the variance of one scalar residual: the sum
// of squares over every residual, x and y of each point, less the rank. A
// crawl along a nearly free direction whose full step promises 1.5 sigma^2
// stops there; one whose full step promises 3 sigma^2 goes on to its
// optimum, given as 2000 points of one residual or 1000 points of two
// alike. (Counting the points instead of the residuals doubles sigma^2, and
// stopped the second one along the valley after one step.)
TEST(LevMarq, TheNoiseRuleCountsEveryScalarResidual)
{
    const cv::TermCriteria tight(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12);
    for (const double promise : {1.5, 3.0})
        for (const int pointDim : {1, 2}) {
            SCOPED_TRACE(testing::Message()
                         << "promise " << promise << " sigma^2, " << pointDim << " residuals per point");
            const WeakPair pair(1e-9, promise, 3);
            LevMarq solver(2, WeakPair::kResiduals / pointDim, pointDim, tight);
            const cv::Mat end = pair.run(solver, 4);
            if (promise < 2) {
                EXPECT_EQ(solver.stop(), LevMarq::Stop::AlongFreeDirection);
                EXPECT_EQ(solver.iterations(), 1);
            } else {
                EXPECT_NE(solver.stop(), LevMarq::Stop::AlongFreeDirection);
                EXPECT_TRUE(pair.nearOptimum(end))
                    << "ended as " << int(solver.stop()) << " after " << solver.iterations() << " steps";
            }
        }
}

// An end short of epsilon is settled only where the full step from the
// result would lower the sum of squares S by no more than the rounding of a
// sum of N squares (N DBL_EPSILON / 2 of S) or than 1e-6 sigma^2 (sigma^2 =
// S / (N - rank)): an epsilon of 0 that no shift can get under, on a noisy
// linear fit, ends so; a run stopped at its step limit far from the
// optimum, a converged one and one whose error is not finite never do.
TEST(LevMarq, SettlesOnlyWhereTheFullStepLeavesNothingToRemove)
{
    cv::RNG rng(3);
    cv::Mat J(200, 3, CV_64F), y(200, 1, CV_64F);
    rng.fill(J, cv::RNG::NORMAL, 0, 1);
    rng.fill(y, cv::RNG::NORMAL, 0, 1);
    const double notFinite = HUGE_VAL;
    struct Case {
        const char* name;
        cv::TermCriteria criteria;
        const double* error;
        bool settled;
    } cases[] = {
        {"epsilon 0", cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 0), nullptr,
         true},
        {"converged", cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-3), nullptr,
         false},
        {"one step", cv::TermCriteria(cv::TermCriteria::COUNT, 1, 0), nullptr, false},
        {"error not finite", cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 0),
         &notFinite, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LevMarq solver(3, 100, 2, c.criteria);
        solver.param = (cv::Mat_<double>(3, 1) << 50, -30, 20);
        runLinear(solver, J, y, c.error);
        EXPECT_EQ(solver.settled(), c.settled) << "ended as " << int(solver.stop());
        if (c.settled) {
            EXPECT_NE(solver.stop(), LevMarq::Stop::Converged);
            const cv::Mat e = J * solver.param - y;
            const double sumSq = e.dot(e);
            // The full step's gain |J d|^2, solved apart: scaledShift is the RMS of J d over
            // the J.rows scalar residuals (100 points of two residuals each).
            const double gain = J.rows * std::pow(scaledShift(J, e), 2);
            EXPECT_LE(gain, std::max(J.rows * DBL_EPSILON / 2 * sumSq, 1e-6 * sumSq / (J.rows - 3)));
        }
    }
}

// The full step measured at parameters the caller chose, once the solver
// has ended, is the solver's own measure: at the result of an end short of
// epsilon it gives back that end's shift and settled flag; at parameters
// moved off the result, the shift an independent SVD solve gives, and no
// settled flag for a shift the moved parameters really leave.
TEST(LevMarq, MeasuresTheFullStepAtParametersTheCallerChose)
{
    cv::RNG rng(7);
    cv::Mat J(200, 3, CV_64F), y(200, 1, CV_64F);
    rng.fill(J, cv::RNG::NORMAL, 0, 1);
    rng.fill(y, cv::RNG::NORMAL, 0, 1);
    const struct {
        const char* name;
        cv::TermCriteria criteria;
    } cases[] = {{"epsilon 0", cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 0)},
                 {"one step", cv::TermCriteria(cv::TermCriteria::COUNT, 1, 0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevMarq solver(3, 100, 2, c.criteria);
        solver.param = (cv::Mat_<double>(3, 1) << 50, -30, 20);
        runLinear(solver, J, y);
        ASSERT_NE(solver.stop(), LevMarq::Stop::Converged);
        auto measureAt = [&](const cv::Mat& p) {
            const cv::Mat e = J * p - y;
            return solver.measureFullStep(J.t() * J, J.t() * e, e.dot(e));
        };
        const cv::Mat result = solver.param.clone();
        const LevMarq::FullStepMeasure here = measureAt(result);
        EXPECT_NEAR(here.shift, solver.remainingShift(), 1e-9 * solver.remainingShift() + 1e-300);
        EXPECT_EQ(here.settled, solver.settled());
        const cv::Mat moved = result + (cv::Mat_<double>(3, 1) << 0.5, -0.25, 0.125);
        const LevMarq::FullStepMeasure there = measureAt(moved);
        EXPECT_NEAR(there.shift, scaledShift(J, J * moved - y) * std::sqrt(2.0), 1e-9 * there.shift);
        EXPECT_FALSE(there.settled);
    }
}

// Either half of the bound settles an end alone, each counted over every
// scalar residual. A caller that reports one constant error E makes a
// linear fit stall after its first step, where the full step would still
// gain g: with 200 residuals, E a hundredth above the error at which g is
// 1e-6 sigma^2 settles the end and a hundredth below does not; with a
// million, where the rounding of the sum is the larger bound, so does E a
// hundredth above or below the error at which g is that rounding.
TEST(LevMarq, EitherTheRoundingOrTheNoiseBoundSettlesAnEnd)
{
    const cv::TermCriteria zero(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 0);
    for (const int residuals : {200, 1000000}) {
        SCOPED_TRACE(testing::Message() << residuals << " residuals");
        cv::RNG rng(5);
        cv::Mat J(residuals, 3, CV_64F), y(residuals, 1, CV_64F);
        rng.fill(J, cv::RNG::NORMAL, 0, 1);
        rng.fill(y, cv::RNG::NORMAL, 0, 1);
        const cv::Mat start = (cv::Mat_<double>(3, 1) << 5, -3, 2);
        auto run = [&](LevMarq& solver, double error) {
            start.copyTo(solver.param);
            runLinear(solver, J, y, &error);
            EXPECT_EQ(solver.stop(), LevMarq::Stop::Stalled);
            EXPECT_EQ(solver.iterations(), 1);
        };
        LevMarq probe(3, residuals / 2, 2, zero);
        run(probe, 1.0);
        const double gain = residuals / 2 * std::pow(probe.remainingShift(), 2);
        ASSERT_GT(gain, 0);
        const double level =
            residuals == 200 ? gain * (residuals - 3) / 1e-6 : gain / (residuals * DBL_EPSILON / 2);
        for (const double factor : {1.01, 0.99}) {
            SCOPED_TRACE(testing::Message() << "E " << factor << " of that level");
            LevMarq solver(3, residuals / 2, 2, zero);
            run(solver, factor * level);
            EXPECT_DOUBLE_EQ(solver.remainingShift(), probe.remainingShift());
            EXPECT_EQ(solver.settled(), factor > 1);
        }
    }
}
