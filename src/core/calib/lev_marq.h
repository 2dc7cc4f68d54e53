#pragma once

// A small masked Levenberg-Marquardt solver driven by its caller (reverse
// communication): the caller owns the model and evaluates it whenever the
// solver asks, filling the normal equations J^T J and J^T e itself. This
// suits problems whose Jacobian is sparse in blocks, such as bundle-like
// calibrations, where only the blocks of J^T J that are non-zero are formed.

#include <opencv2/core.hpp>

#include <cfloat>

#include <vector>

class LevMarq {
public:
    // The most accepted steps the criteria can ask for.
    static constexpr int kMaxIterations = 1000;

    // How the solver ended. Only Converged is a converged end: at each of
    // the others a full Gauss-Newton step from the result would still move
    // the model by epsilon or more. The full step that showed convergence is
    // taken unless it raises the error. AlongFreeDirection ends short of
    // epsilon where the solver crawls along a direction the data leave
    // nearly free (below): the result along that direction rests on where
    // the solver started.
    enum class Stop {
        Converged,         // a full step would move the model by less than epsilon
        IterationLimit,    // maxIterations() steps taken
        NoDescent,         // no damped step from the result lowered the error
        Stalled,           // the last step no longer changed the error at double precision
        AlongFreeDirection // crawling along a direction the data leave nearly free
    };

    // nparams parameters (> 0) fitted to pointCount points (> 0) of
    // pointDim residuals each (> 0; an image point has two, x and y). The
    // criteria bound the number of accepted steps (COUNT: maxCount clamped to
    // 1..kMaxIterations, else 30) and set the convergence threshold epsilon (EPS, else
    // DBL_EPSILON), in the residuals' unit: the solver has converged once a
    // full Gauss-Newton step from the accepted parameters would move the
    // model by less than epsilon, as the RMS over the points of the length
    // of each point's part of J d (the shift). (A
    // bound on the parameters' relative change stops far too early where
    // they mix units and magnitudes, as focal lengths in pixels and
    // translations in millimetres do; a bound on the change of the RMS error
    // stops early in the flat valleys such problems have.)
    // Once converged, that full step, already solved for the test, is taken
    // as the last one: one more evaluation, without a linearisation, and
    // kept unless it raises the error. A shift just below epsilon can still
    // be a fair part of a standard error: moving the parameters by one
    // standard error moves the model by only about the residuals' noise over
    // sqrt(pointCount), RMS. The full step removes nearly all of what is
    // left. The solver also ends, without converging, at the step limit,
    // where no damped step lowers the error, where the error no longer
    // changes at double precision (Stalled), and where it crawls along a
    // direction the data leave nearly free (AlongFreeDirection, below).
    // Every step is solved scale-free: the normal equations over the free
    // parameters are scaled by S = diag(J^T J)^-1/2 to a unit diagonal, and
    // the damped step (J^T J + lambda diag(J^T J)) d = J^T e is solved as
    // (S J^T J S + lambda I) y = S J^T e, d = S y. (A parameter whose column
    // of J is zero is left out; its step is 0.) The scaled system is solved
    // by Cholesky decomposition with diagonal pivoting, which leaves out the
    // parameters whose pivot falls to 2 DBL_EPSILON times the trace: about
    // the rounding error of the decomposition (n DBL_EPSILON / 2 of the unit
    // diagonal for n parameters), and the cut of OpenCV's SVD solve: what
    // they would add to the full step lies along directions that rounding
    // decides. (A damped step takes such a direction only as far as lambda,
    // which lifts its eigenvalue, makes it well-posed.) With useLU
    // the step is LU's where nothing is left out and LU solves the system
    // (d^T A d positive and d^T J^T e to rounding), else as without it.
    // Where parameters were left out, whether the full step moves the model
    // by less than epsilon is decided over the eigen-directions of the scaled
    // system above the same cut (the step an SVD solve gives); so is the
    // shift reported at every other end. Converged thus means that this
    // scale-free full step moves the model by less than epsilon. A full step
    // that does not move the model by a positive amount is a failed solve,
    // not convergence: its shift counts as infinite. The one exception is an
    // exact fit, J^T e = 0 over the free parameters, whose step is 0 and
    // converged at any epsilon. An error that is not finite where the solver
    // linearises never ends converged either (its shift counts as infinite).
    // Normal equations that are not finite raise StsNoConv.
    // Stalled: the last accepted step no longer changed the error at double
    // precision (by 4 DBL_EPSILON of the sum of squares or less).
    // settled() tells, at any end short of epsilon, whether the shift left
    // is one that no step of doubles can remove or one far below anything
    // the residuals can show (below).
    // AlongFreeDirection: the solver crawls along a direction the data leave
    // nearly free. With sigma^2 = error / (residualCount - rank), the
    // variance of one scalar residual (rank: the directions the full step
    // takes), it crawls where the last accepted step lowered the sum of
    // squares by less than sigma^2 / 50 and by less than the full step
    // still promises, and the full step would lower it by less than 2
    // sigma^2: the mean of a chi-square of two degrees of freedom, what the
    // noise alone spreads a fit over along two free directions (the
    // rational model leaves a stereo pair one per device).
    // Slow progress alone tells nothing of the data: damping slows the steps
    // along every direction, and after refused steps from a poor start a
    // run the data determine crawls too (a five-coefficient stereo run from
    // start intrinsics 15 to 30 % off, up to 11 sigma^2 above its optimum;
    // a linear fit of two parameters correlated 0.99, 0.5 to 1 standard
    // error from it). Such a run goes on to Converged, Stalled or the step limit. The
    // solver stops only where, besides, the scaled normal equations (unit
    // diagonal) have an eigenvalue below kFreeEigenvalue = 1e-8: a
    // combination of parameters whose standard error is 1e4 times what each
    // parameter's would be alone. Along it the quadratic model holds for a
    // sliver of the valley only, and hundreds of steps lower the sum by a
    // few sigma^2 in all while they carry the parameters far (the rational
    // model's k1 to k6 against the focal length: fx up to 9 % off). The
    // result along that direction rests on where the solver started and lies
    // above the least-squares optimum: with the rational model on the stereo
    // test rigs at 0.1 px (696 runs), the 337 that stopped so under criteria
    // (100, 1e-3) lay 0.013 to 24 sigma^2 above the lowest sum an
    // independent descent found (median 2.7, none within 0.01 sigma^2; lower
    // bounds), with fx within 0.28 % of the truth (0.38 % under (1000,
    // 1e-12)), where that lowest sum lay up to 45 % off it. More views do
    // not pin the direction down (with 20 views, (1000, 1e-12) stopped so in
    // 173 of 174 runs); fewer coefficients do.
    // The cut lies in a gap of 4.6 orders of magnitude at 0.1 px. Measured
    // on the stereo test rigs at the last linearisation, the smallest scaled
    // eigenvalue is 1.8e-6 to 1.1e-5 with five coefficients per device (720
    // runs: 3 rigs, 8 and 12 views, 0.5 to 4 px of noise, three flag sets,
    // starts 15 to 30 % off, criteria (100, 1e-3) and (1000, 1e-12)), and at
    // most 4.1e-11 with the rational model (840 runs at 0.1 px; at most
    // 2.3e-11 in the 477 that stopped along the valley): 180 times above the
    // cut and 240 times below it. Two parameters correlated 0.99 have 0.01.
    // With heavy noise the gap narrows: over five rigs, 6 and 12 views and
    // 0.1 to 4 px, five coefficients gave at least 1.3e-6 (5760 runs), the
    // rational model at most 2.8e-11 at 0.1 px, 4.3e-10 at 0.5 px and 7.1e-9
    // at 4 px (280 runs each).
    // The eigen-decomposition this takes is made only where the solver
    // crawls.
    LevMarq(int nparams, int pointCount, int pointDim, const cv::TermCriteria& criteria, bool useLU = false);
    // Scalar residuals: residualCount points of one residual each.
    LevMarq(int nparams, int residualCount, const cv::TermCriteria& criteria, bool useLU = false)
        : LevMarq(nparams, residualCount, 1, criteria, useLU)
    {
    }

    // Whether the solver may end AlongFreeDirection (it may unless told
    // otherwise). A caller whose model the data determine by construction
    // turns it off: far from any fit, the variance of the residuals is
    // misfit rather than noise, and the scaled normal equations of such a
    // model can have a nearly free direction there too (five stereo
    // coefficients from k1 = -1000 crawled so at 14.6 px RMS). Set before
    // the first call of updateAlt.
    void allowStopAlongFreeDirection(bool allow) { freeDirectionStop_ = allow; }

    // Alternate-update protocol. Call in a loop until it returns false:
    //  - the caller evaluates the model at `param` (it may write ties into
    //    `param` and `prevParam`),
    //  - stores the sum of squared residuals into *errNorm,
    //  - and when JtJ and JtErr are non-null (a linearisation), adds J^T J into
    //    the upper triangle of *JtJ (the solver mirrors it) and J^T e into
    //    *JtErr, both zeroed by the solver, e being "model minus observation".
    // After the last call `param` holds the accepted parameters. The caller's
    // last evaluation was made at exactly these parameters, unless
    // lastEvaluationRefused(): then it was a step the solver refused, and the
    // caller's last linearisation was made at `param`.
    bool updateAlt(cv::Mat*& JtJ, cv::Mat*& JtErr, double*& errNorm);

    // True while the evaluation the solver asked for is a linearisation.
    bool linearising() const { return state_ == CalcJ; }
    // Accepted damped steps (the final full step of a converged run is not counted).
    int iterations() const { return iters_; }
    int maxIterations() const { return maxIter_; }
    double epsilon() const { return epsilon_; }
    // Once updateAlt has returned false: how the solver ended; how far a
    // full Gauss-Newton step would move the model (RMS over the residuals)
    // from the returned parameters, or, when converged, from the parameters
    // before the final step; and whether the caller's last evaluation was
    // at a refused step.
    Stop stop() const { return stop_; }
    double remainingShift() const { return remainingShift_; }
    // Once updateAlt has returned false, at an end other than Converged:
    // whether the full step from the returned parameters would lower the sum
    // of squares S by no more than
    //  - the rounding of S, a sum of N = pointCount pointDim squares
    //    (N DBL_EPSILON / 2 of it, the bound of a sum of N terms added one by
    //    one): no step of doubles can remove the shift; or
    //  - kSettledNoise = 1e-6 sigma^2 (sigma^2 = S / (N - rank), as above):
    //    the full step moves no parameter by more than a thousandth of its
    //    standard error (|d_i| <= sqrt(gain / sigma^2) times it), far below
    //    anything the residuals can show.
    // Either way a smaller epsilon would change nothing that matters. The
    // bound holds the full step's own promise, which far from the optimum
    // understates the way left; measured against an independent optimum on
    // the stereo test rigs (6880 runs, 6780 of them ending short of
    // epsilon), no end whose full step promised less than 3e-4 sigma^2 lay
    // 1e-3 sigma^2 or more above the optimum, and no settled end more than
    // 1.7e-6 sigma^2. At the step limit far from any fit, the full step
    // promises tenths of sigma^2 or more even where sigma^2 is misfit (five
    // coefficients from k1 = -1000: 0.37 sigma^2 at 14.5 px RMS). False when
    // converged.
    bool settled() const { return settled_; }
    bool lastEvaluationRefused() const { return refused_; }

    // The full Gauss-Newton step from parameters whose normal equations over
    // all nparams are JtJ (complete, CV_64F) and JtErr, at the sum of squares
    // sumSq, measured as the solver measures it at its ends (over this
    // solver's mask, the eigen-directions of the scaled system above the
    // rounding cut): how far it would move the model (remainingShift's
    // measure), how much it would lower the sum of squares, and whether an
    // end there would be settled(). For a caller that moved the parameters
    // after the solver ended; call only once updateAlt has returned false
    // (it replaces the solver's last linearisation). Normal equations that
    // are not finite raise StsNoConv.
    struct FullStepMeasure {
        double shift = 0;
        double gain = 0;
        bool settled = false;
    };
    FullStepMeasure measureFullStep(const cv::Mat& JtJ, const cv::Mat& JtErr, double sumSq);

    cv::Mat param;     // nparams x 1, CV_64F: the current parameters (set the start before the first call)
    cv::Mat prevParam; // nparams x 1, CV_64F: the last accepted parameters while a step is tried
    cv::Mat mask;      // nparams x 1, CV_8U: 1 = free, 0 = fixed (keeps its value)

private:
    enum State { Started, CalcJ, CheckErr, FinalStep, Done };

    void scaleNormalEquations();
    void solveFullStep();
    void measureFullStepBySpectrum();
    void setFullStep(const cv::Mat& y, double gain);
    cv::Mat solveFree(double lambda) const;
    bool converged() const;
    bool settledAt(double sumSq) const;
    bool crawling() const;
    bool alongFreeDirection();
    void computeSpectrum();
    bool finishAtLinearisation();
    void step(const cv::Mat& d);
    static bool solvesNormalEquations(const cv::Mat& A, const cv::Mat& b, const cv::Mat& d);

    // How closely d^T A d must equal d^T b for a solution to be accepted,
    // relative to d^T A d.
    static constexpr double kSolveTolerance = 1e-6;
    // The rule of AlongFreeDirection: the last step's gain below kStepNoise
    // sigma^2, the full step's below kFullStepNoise sigma^2, and the scaled
    // normal equations' smallest eigenvalue below kFreeEigenvalue.
    static constexpr double kStepNoise = 0.02;
    static constexpr double kFullStepNoise = 2;
    static constexpr double kFreeEigenvalue = 1e-8;
    // A change of the sum of squares by this share of it or less is rounding.
    static constexpr double kSumRounding = 4 * DBL_EPSILON;
    // A full step whose gain is this share of sigma^2 or less leaves nothing
    // the residuals can show (settled()).
    static constexpr double kSettledNoise = 1e-6;

    cv::Mat JtJ_, JtErr_;
    std::vector<int> free_; // the free parameters' indices, at the last linearisation
    // The last linearisation's normal equations over the free parameters
    // with a positive diagonal (positions in free_: scaled_), scaled by
    // scale_ = diag^-1/2: As_ = S A S, bs_ = S J^T e.
    std::vector<int> scaled_;
    cv::Mat scale_, As_, bs_;
    int rank_ = 0;               // how many of them this linearisation's full step takes
    cv::Mat fullStep_;           // the undamped step over free_ from the last linearisation
    double fullGain_ = 0;        // how much it lowers the sum of squares, d^T J^T J d
    bool spectral_ = false;      // fullStep_ solved over the eigen-directions
    bool spectrumKnown_ = false; // eigenvalues_, eigenvectors_ of this linearisation's As_
    cv::Mat eigenvalues_, eigenvectors_;
    double errNorm_ = 0, prevErrNorm_ = 0;
    double acceptedErrNorm_ = 0; // the error before the last accepted step
    int lambdaLg10_ = -3;
    int iters_ = 0;
    int pointCount_, residualCount_ = 0;
    double remainingShift_ = 0;
    bool settled_ = false;
    bool freeDirectionStop_ = true;
    Stop stop_ = Stop::Converged;
    bool refused_ = false;
    int maxIter_;
    double epsilon_;
    bool useLU_;
    State state_ = Started;
};
