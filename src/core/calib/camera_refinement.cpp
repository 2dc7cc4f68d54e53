/*
 * Refines one camera's calibration from a starting result by least squares and returns the refined
 * values with a report. makeProblem flattens every view into one point list and builds a parameter
 * vector with a free mask. refinementSolver seeds a LevMarq solver from that vector and mask.
 * runSolver answers the solver's requests through CameraProblem::evaluate and writes its end back
 * into P.param. refineCameraCalibration repeats such runs up to the step limit, then linearises
 * once more at the result so collectResult can derive the RMS, per-view errors and intrinsic
 * deviations.
 */
#include "core/calib/camera_refinement.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>

namespace camera_refinement {

namespace {

// Any of these bits selects more than the five coefficients k1, k2, p1, p2, k3;
// usesFiveCoefficients tests the flags against this set.
constexpr int kExtendedModels =
    cv::CALIB_RATIONAL_MODEL | cv::CALIB_THIN_PRISM_MODEL | cv::CALIB_TILTED_MODEL;

// The steps the criteria allow in all (LevMarq's reading of them, without
// its cap).
int stepLimit(const cv::TermCriteria& criteria)
{
    // Without COUNT the limit is 30. A maxCount of 0 or less becomes 1, so the loop in
    // refineCameraCalibration always allows at least one step.
    return (criteria.type & cv::TermCriteria::COUNT) ? std::max(criteria.maxCount, 1) : 30;
}

// Runs the solver on P to its end; P.param is left at the solver's result.
void runSolver(CameraProblem& P, LevMarq& solver)
{
    // updateAlt hands back pointers into the solver's own normal equations and error norm, to be
    // filled at solver.param; it returns false once the solver has stopped. evaluate also rewrites
    // a tied fx in both param and prevParam.
    for (;;) {
        cv::Mat *JtJ, *JtErr;
        double* errNorm;
        if (!solver.updateAlt(JtJ, JtErr, errNorm))
            break;
        *errNorm = P.evaluate(solver.param, &solver.prevParam, JtJ, JtErr);
    }
    // This copy carries one run's end into the next run's start, because refinementSolver seeds
    // the solver from P.param.
    solver.param.copyTo(P.param);
}

// The standard deviations of the intrinsic values at P.param from the normal
// equations there, in OpenCV's layout (CameraRefinement).
cv::Mat intrinsicDeviations(const CameraProblem& P, const cv::Mat& JtJ, double sumSq)
{
    // Free indices in ascending parameter order, pose entries included, so the inverse below is
    // taken over the whole free system and not over the intrinsics alone.
    std::vector<int> free;
    for (int i = 0; i < P.mask.rows; ++i)
        if (P.mask.at<uchar>(i))
            free.push_back(i);
    cv::Mat deviations = cv::Mat::zeros(kIntrinsicCount, 1, CV_64F);
    const int n = static_cast<int>(free.size());
    // Residuals are x and y of every point. Example: 10 views of 54 points with 10 free intrinsics
    // and 60 pose values gives 1080 - 70 = 1010.
    const int dof = 2 * P.pointsTotal - n;
    // With no free parameters or no spare residuals, every deviation stays 0.
    if (n == 0 || dof <= 0)
        return deviations;
    cv::Mat A(n, n, CV_64F), inverse;
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            A.at<double>(a, b) = JtJ.at<double>(free[a], free[b]);
    // SVD yields a pseudo-inverse, so a singular JtJ still gives finite diagonal entries instead
    // of failing.
    cv::invert(A, inverse, cv::DECOMP_SVD);
    const double sigma2 = sumSq / dof;
    // Because free is ascending, the first index at 18 or above ends the intrinsics; fixed values
    // keep their 0.
    for (int a = 0; a < n && free[a] < kIntrinsicCount; ++a)
        deviations.at<double>(free[a]) = std::sqrt(inverse.at<double>(a, a) * sigma2);
    return deviations;
}

// The normal equations at P.param (JtJ complete), its sum of squares and
// every view's RMS error.
struct Linearisation {
    cv::Mat JtJ, JtErr;
    double sumSq = 0;
    std::vector<double> viewErrors;
};

Linearisation linearise(CameraProblem& P)
{
    Linearisation L;
    const int n = P.param.rows;
    L.JtJ = cv::Mat::zeros(n, n, CV_64F);
    L.JtErr = cv::Mat::zeros(n, 1, CV_64F);
    // Both matrices start at zero because evaluate adds into them. With no prevParam, only param's
    // tied fx is rewritten.
    L.sumSq = P.evaluate(P.param, nullptr, &L.JtJ, &L.JtErr, &L.viewErrors);
    // evaluate fills only the upper triangle; this copies it into the lower one, which the
    // deviations and the full-step measure read.
    cv::completeSymm(L.JtJ);
    return L;
}

// The refined calibration at P.param, in the layout of `start`, from the
// linearisation there.
CameraRefinement collectResult(const CameraProblem& P, const Linearisation& L, const CameraCalibration& start)
{
    CameraRefinement out;
    const double* p = P.param.ptr<double>();
    // The layout is p[0] = fx, p[1] = fy, p[2] = cx, p[3] = cy, with zero skew.
    out.K = (cv::Mat_<double>(3, 3) << p[0], 0, p[2], 0, p[1], p[3], 0, 0, 1);
    cv::Mat kc64;
    // The clone keeps kc's row or column shape. All distCount entries are then overwritten with
    // the solver's values, and fixed ones still equal the start.
    start.kc.convertTo(kc64, CV_64F);
    out.kc = kc64.clone();
    std::copy(p + 4, p + 4 + P.distCount, out.kc.ptr<double>());
    for (int i = 0; i < P.views(); ++i) {
        const double* v = p + kIntrinsicCount + 6 * i;
        out.rvecs.push_back((cv::Mat_<double>(3, 1) << v[0], v[1], v[2]));
        out.tvecs.push_back((cv::Mat_<double>(3, 1) << v[3], v[4], v[5]));
    }
    out.viewErrors = L.viewErrors;
    // This is the mean over points, not coordinates, matching cv::calibrateCamera's RMS.
    out.rms = std::sqrt(L.sumSq / P.pointsTotal);
    out.stdDevIntrinsics = intrinsicDeviations(P, L.JtJ, L.sumSq);
    return out;
}

} // namespace

bool usesFiveCoefficients(int flags)
{
    return (flags & kExtendedModels) == 0;
}

int completeModelFlags(int f)
{
    // Marking the coefficients of every unselected model fixed lets clearFixedIntrinsics mask them
    // with the same per-coefficient tests.
    if (!(f & cv::CALIB_RATIONAL_MODEL))
        f |= cv::CALIB_FIX_K4 | cv::CALIB_FIX_K5 | cv::CALIB_FIX_K6;
    if (!(f & cv::CALIB_THIN_PRISM_MODEL))
        f |= cv::CALIB_FIX_S1_S2_S3_S4;
    if (!(f & cv::CALIB_TILTED_MODEL))
        f |= cv::CALIB_FIX_TAUX_TAUY;
    return f;
}

void clearFixedIntrinsics(int f, uchar* m)
{
    // The range is inclusive. Indices follow OpenCV's layout: 4 k1, 5 k2, 6-7 p1 p2, 8 k3, 9-11
    // k4-k6, 12-15 s1-s4, 16-17 taux tauy.
    auto fix = [m](int from, int to) { std::fill(m + from, m + to + 1, uchar(0)); };
    if (f & cv::CALIB_FIX_INTRINSIC)
        fix(0, 17);
    if (f & cv::CALIB_FIX_FOCAL_LENGTH)
        fix(0, 1);
    if (f & cv::CALIB_FIX_PRINCIPAL_POINT)
        fix(2, 3);
    if (f & (cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_TANGENT_DIST))
        fix(6, 7);
    if (f & cv::CALIB_FIX_K1)
        fix(4, 4);
    if (f & cv::CALIB_FIX_K2)
        fix(5, 5);
    if (f & cv::CALIB_FIX_K3)
        fix(8, 8);
    if (f & cv::CALIB_FIX_K4)
        fix(9, 9);
    if (f & cv::CALIB_FIX_K5)
        fix(10, 10);
    if (f & cv::CALIB_FIX_K6)
        fix(11, 11);
    if (f & cv::CALIB_FIX_S1_S2_S3_S4)
        fix(12, 15);
    if (f & cv::CALIB_FIX_TAUX_TAUY)
        fix(16, 17);
}

double writeResiduals(const cv::Mat& projected, const double* detected, int n, double* res)
{
    const double* pr = projected.ptr<double>();
    double s = 0;
    for (int a = 0; a < n; ++a) {
        // Residuals are projected minus detected; the solver's step direction relies on this sign.
        res[a] = pr[a] - detected[a];
        s += res[a] * res[a];
    }
    return s;
}

void accumulateBlock(const cv::Mat& A, const double* res, const std::vector<int>& index, int m, cv::Mat& G,
                     cv::Mat& g, cv::Mat& JtJ, cv::Mat& JtErr)
{
    // G and g are scratch buffers passed in so evaluate can reuse them; create does not reallocate
    // when the size already matches.
    G.create(m, m, CV_64F);
    g.create(m, 1, CV_64F);
    G.setTo(0);
    g.setTo(0);
    double* gv = g.ptr<double>();
    for (int row = 0; row < A.rows; ++row) {
        const double* arow = A.ptr<double>(row);
        const double rr = res[row];
        for (int a = 0; a < m; ++a) {
            const double av = arow[a];
            // Skipping zero Jacobian entries avoids a whole row of multiply-adds for that column.
            if (av == 0)
                continue;
            double* Ga = G.ptr<double>(a);
            // Only b >= a is summed, so G holds its upper triangle only.
            for (int b = a; b < m; ++b)
                Ga[b] += av * arow[b];
            gv[a] += av * rr;
        }
    }
    double* jtj = JtJ.ptr<double>();
    double* jte = JtErr.ptr<double>();
    const size_t stride = JtJ.step1();
    for (int a = 0; a < m; ++a) {
        const double* Ga = G.ptr<double>(a);
        const int pa = index[a];
        for (int b = a; b < m; ++b) {
            const int pb = index[b];
            // Pose columns come first but map to indices of 18 or more, so pa can exceed pb.
            // Swapping keeps every write in JtJ's upper triangle. Example: column 0 of view 2 (pa
            // = 30) with the fx column (pb = 0) adds at row 0, column 30.
            jtj[pa <= pb ? pa * stride + pb : pb * stride + pa] += Ga[b];
        }
        jte[pa] += gv[a];
    }
}

CameraProblem makeProblem(const std::vector<std::vector<cv::Point3f>>& objectPoints,
                          const std::vector<std::vector<cv::Point2f>>& imagePoints,
                          const CameraCalibration& start, int flags)
{
    const char* func = "refineCameraCalibration";
    const size_t n = objectPoints.size();
    // Every view needs its own points and its own starting pose.
    if (n == 0 || imagePoints.size() != n || start.rvecs.size() != n || start.tvecs.size() != n)
        cv::error(cv::Error::StsBadArg, "one list of points and one pose per view are needed", func, __FILE__,
                  __LINE__);
    const int ndist = static_cast<int>(start.kc.total());
    // These are the distortion vector lengths OpenCV's projection accepts.
    if (start.K.rows != 3 || start.K.cols != 3 || start.K.channels() != 1 || start.kc.channels() != 1 ||
        (ndist != 4 && ndist != 5 && ndist != 8 && ndist != 12 && ndist != 14))
        cv::error(cv::Error::StsBadArg, "a 3x3 camera matrix and 4, 5, 8, 12 or 14 coefficients are needed",
                  func, __FILE__, __LINE__);
    CameraProblem P;
    std::vector<cv::Point3d> obj;
    std::vector<cv::Point2d> img;
    for (size_t i = 0; i < n; ++i) {
        const size_t ni = objectPoints[i].size();
        if (ni < 4 || imagePoints[i].size() != ni || start.rvecs[i].total() != 3 ||
            start.tvecs[i].total() != 3)
            cv::error(cv::Error::StsBadArg,
                      cv::format("view %zu: at least 4 points, as many image points, and a pose of 3 + 3 "
                                 "values are needed",
                                 i),
                      func, __FILE__, __LINE__);
        obj.insert(obj.end(), objectPoints[i].begin(), objectPoints[i].end());
        img.insert(img.end(), imagePoints[i].begin(), imagePoints[i].end());
        P.npoints.push_back(static_cast<int>(ni));
        P.maxPoints = std::max(P.maxPoints, static_cast<int>(ni));
    }
    P.pointsTotal = static_cast<int>(obj.size());
    // Reshaping to one row of 3 or 2 channels lets evaluate slice each view with colRange by point
    // offset.
    P.objectPoints = cv::Mat(obj, true).reshape(3, 1);
    P.imagePoints = cv::Mat(img, true).reshape(2, 1);
    P.distCount = ndist;
    P.flags = completeModelFlags(flags);

    cv::Mat K, kc;
    start.K.convertTo(K, CV_64F);
    start.kc.convertTo(kc, CV_64F);
    const int nparams = kIntrinsicCount + 6 * static_cast<int>(n);
    P.param = cv::Mat::zeros(nparams, 1, CV_64F);
    // Every parameter starts free; intrinsics are then cleared by the flags, while poses always
    // stay free.
    P.mask = cv::Mat::ones(nparams, 1, CV_8U);
    double* p = P.param.ptr<double>();
    p[0] = K.at<double>(0, 0);
    p[1] = K.at<double>(1, 1);
    p[2] = K.at<double>(0, 2);
    p[3] = K.at<double>(1, 2);
    const cv::Mat kcRow = kc.reshape(1, 1);
    std::copy(kcRow.ptr<double>(), kcRow.ptr<double>() + ndist, p + 4);
    uchar* m = P.mask.ptr<uchar>();
    clearFixedIntrinsics(P.flags, m);
    // Coefficients past those given are neither projected nor free. Example: with ndist = 5,
    // entries 9 to 17 are cleared.
    std::fill(m + 4 + ndist, m + kIntrinsicCount, uchar(0)); // beyond the coefficients given
    if (P.flags & cv::CALIB_FIX_ASPECT_RATIO) {
        // The ratio is taken from the start. fx is masked and recomputed from fy in every
        // evaluate, so the tie survives every step.
        P.aspectRatio = p[0] / p[1];
        m[0] = 0; // follows fy
    }
    for (size_t i = 0; i < n; ++i) {
        cv::Mat r, t;
        start.rvecs[i].convertTo(r, CV_64F);
        start.tvecs[i].convertTo(t, CV_64F);
        double* v = p + kIntrinsicCount + 6 * i;
        for (int a = 0; a < 3; ++a) {
            v[a] = r.ptr<double>()[a];
            v[3 + a] = t.ptr<double>()[a];
        }
    }
    // checkRange rejects NaN and infinite values, so evaluate never starts from a start that is
    // not finite.
    if (!cv::checkRange(P.param))
        cv::error(cv::Error::StsBadArg, "the start is not finite", func, __FILE__, __LINE__);
    return P;
}

double CameraProblem::evaluate(cv::Mat& param, cv::Mat* prevParam, cv::Mat* JtJ, cv::Mat* JtErr,
                               std::vector<double>* viewErrors)
{
    CV_Assert(param.type() == CV_64F && param.isContinuous() && param.rows == mask.rows);
    const bool linearise = JtJ && JtErr;
    double* p = param.ptr<double>();
    // aspectRatio is positive only when makeProblem set it under CALIB_FIX_ASPECT_RATIO.
    if (aspectRatio > 0) {
        p[0] = aspectRatio * p[1];
        if (prevParam)
            prevParam->ptr<double>()[0] = aspectRatio * prevParam->ptr<double>()[1];
    }
    const cv::Matx33d K(p[0], 0, p[2], 0, p[1], p[3], 0, 0, 1);
    // The Mat wraps param's memory without copying, so it sees the values just written.
    const cv::Mat dist(1, distCount, CV_64F, p + 4);
    // Columns of the projection's Jacobian: rotation, translation, fx fy,
    // cx cy, the coefficients. Their parameters: the view's pose, then the
    // intrinsic values in the same order.
    const int columns = 10 + distCount;
    // Buffers are sized for the largest view and reused for each view through rowRange; they are
    // reallocated only when maxPoints changes.
    if (projected_.rows != maxPoints) {
        projected_.create(maxPoints, 1, CV_64FC2);
        // Each point takes two Jacobian rows, x and y.
        jacobian_.create(2 * maxPoints, columns, CV_64F);
        residual_.create(2 * maxPoints, 1, CV_64F);
        index_.resize(static_cast<size_t>(columns));
    }
    if (viewErrors)
        viewErrors->assign(npoints.size(), 0.0);
    double total = 0;
    for (int i = 0, offset = 0; i < views(); ++i) {
        const int ni = npoints[static_cast<size_t>(i)], e = kIntrinsicCount + 6 * i;
        const cv::Vec3d r(p[e], p[e + 1], p[e + 2]), t(p[e + 3], p[e + 4], p[e + 5]);
        const cv::Mat obj = objectPoints.colRange(offset, offset + ni);
        cv::Mat proj = projected_.rowRange(0, ni), J = jacobian_.rowRange(0, 2 * ni);
        if (linearise)
            cv::projectPoints(obj, r, t, K, dist, proj, J, aspectRatio);
        else
            cv::projectPoints(obj, r, t, K, dist, proj, cv::noArray(), aspectRatio);
        double* res = residual_.ptr<double>();
        const double s = writeResiduals(proj, imagePoints.ptr<double>() + 2 * offset, 2 * ni, res);
        if (linearise) {
            // Map Jacobian columns to parameters: the first 6 to view i's pose, the rest to
            // intrinsics from 0. Example for view 2: e = 30, so columns 0-5 map to 30-35 and
            // column 6 maps to 0 (fx).
            for (int c = 0; c < 6; ++c)
                index_[static_cast<size_t>(c)] = e + c;
            for (int c = 6; c < columns; ++c)
                index_[static_cast<size_t>(c)] = c - 6;
            accumulateBlock(J, res, index_, columns, G_, g_, *JtJ, *JtErr);
        }
        if (viewErrors)
            (*viewErrors)[static_cast<size_t>(i)] = std::sqrt(s / ni);
        total += s;
        offset += ni;
    }
    return total;
}

LevMarq refinementSolver(const CameraProblem& P, const cv::TermCriteria& criteria)
{
    // There are pointsTotal points of 2 residuals each, so the solver's epsilon and shift are in
    // pixels.
    LevMarq solver(P.param.rows, P.pointsTotal, 2, criteria, (P.flags & cv::CALIB_USE_LU) != 0);
    // Five coefficients leave the views no direction nearly free: such a run
    // goes on to converge, settle or reach its step limit.
    solver.allowStopAlongFreeDirection(!usesFiveCoefficients(P.flags));
    P.param.copyTo(solver.param);
    P.mask.copyTo(solver.mask);
    return solver;
}

} // namespace camera_refinement

CameraRefinement refineCameraCalibration(const std::vector<std::vector<cv::Point3f>>& objectPoints,
                                         const std::vector<std::vector<cv::Point2f>>& imagePoints,
                                         const CameraCalibration& start, int flags,
                                         const cv::TermCriteria& criteria)
{
    using namespace camera_refinement;
    CameraProblem P = makeProblem(objectPoints, imagePoints, start, flags);
    const int limit = stepLimit(criteria);
    cv::TermCriteria runCriteria = criteria;
    CameraRefinementReport report;
    report.maxIterations = limit;
    report.rationalModel = (flags & cv::CALIB_RATIONAL_MODEL) != 0;
    Linearisation atResult;
    for (;;) {
        // The solver takes at most LevMarq::kMaxIterations steps per run: a
        // larger count goes on in further runs from where the last one
        // stopped.
        runCriteria.maxCount = std::min(limit - report.iterations, LevMarq::kMaxIterations);
        LevMarq solver = refinementSolver(P, runCriteria);
        runSolver(P, solver);
        report.iterations += solver.iterations();
        report.end = solver.stop();
        report.remainingShift = solver.remainingShift();
        report.settled = solver.settled();
        report.epsilon = solver.epsilon();
        // Re-linearising after every run ensures the report, the convergence check and
        // collectResult all use the normal equations at the current P.param.
        atResult = linearise(P);
        // A further run makes sense only if steps remain and this run took one; a run with no step
        // would restart from the same point.
        const bool more = report.iterations < limit && solver.iterations() > 0;
        if (report.end == LevMarq::Stop::Converged) {
            // Converged means a full step from the parameters before the
            // final one moves the points by less than epsilon; where the
            // model is far from linear, the final step can land where a
            // further one would move them more. Measured at the result, the
            // refinement goes on from there, or says so at the step limit.
            const LevMarq::FullStepMeasure step =
                solver.measureFullStep(atResult.JtJ, atResult.JtErr, atResult.sumSq);
            report.remainingShift = step.shift;
            // The shift == 0 test also ends a run whose epsilon is 0.
            if (step.shift < report.epsilon || step.shift == 0)
                break;
            if (more)
                continue;
            // If steps were taken, the budget ran out; if none were, no step lowered the error.
            report.end = solver.iterations() > 0 ? LevMarq::Stop::IterationLimit : LevMarq::Stop::NoDescent;
            report.settled = step.settled;
            break;
        }
        // Any stop other than the step limit is final. The step limit with steps remaining
        // continues in a fresh run from P.param.
        if (report.end != LevMarq::Stop::IterationLimit || !more)
            break;
    }
    CameraRefinement out = collectResult(P, atResult, start);
    out.report = report;
    return out;
}
