// How the intrinsic and projector runs end: OpenCV's calibration
// (cv::calibrateCamera) and the refinement that continues it
// (refineCameraCalibration), against an independent optimum. One line per
// run, then a summary per criteria.
//
//   intrinsic_termination photos
//     OpenCV's 13 left photographs (9 x 6 inner corners, 30 mm squares,
//     detected as the Intrinsic dialog detects them with its defaults), the
//     dialog's default flags and the rational model, under the criteria
//     below. Per run: RMS, fx and cx of OpenCV's calibration alone, of the
//     run (with the refinement) and of cv::calibrateCamera with (1000,
//     1e-12); how the refinement ended, its steps and shift; the run's
//     distance from the least-squares optimum (dchi2, below). Photographs
//     have no truth: their summaries compare with none.
//   intrinsic_termination synthetic <first seed> <last seed>
//     Views of a known camera (800 x 600, fx 900, radial distortion): 3, 4
//     and 8 views, corner noise 0.1, 0.5, 1, 2 and 4 px, five flag sets
//     (the dialog's defaults, free aspect ratio with tangential distortion,
//     the rational model, a fixed principal point from a guess 2 % off, and a
//     fixed aspect ratio of 1.002 with k3 free), the criteria below.
//   intrinsic_termination projector
//     The camera-projector dialog's rendered rig (camera 960 x 720,
//     projector 800 x 600, six poses), its projector run with the dialog's
//     default options, under the criteria below: fx and cy against the truth.
//   intrinsic_termination conventions
//     OpenCV's own standard deviations and RMS at its (1000, 1e-12) result
//     beside the refinement's, on the photographs and on synthetic views.
//
// Criteria: (100, 0.001) the forms' defaults, (1, 0.001), (100, 0.05),
// (100, 0.5), (100, 22.7) and (1000, 1e-12).
//
// The optimum is found by a plain Gauss-Newton descent solved by SVD
// (tests/support/reference_descent), from the lowest of the run's result and
// the (1000, 1e-12) result; dchi2 = (SSE - SSE*) / sigma^2, sigma^2 = SSE* /
// (residuals - free parameters). The shift of the full step at a result is
// measured independently from the spectrum of the scaled normal equations
// there (scaledSpectrum, over the eigenvalues above 2 DBL_EPSILON times the
// trace).

#include "core/calib/cam_proj_calib.h"
#include "core/calib/camera_refinement.h"
#include "core/calib/intrinsic_calibration.h"
#include "core/chessboard/detection_pass.h"
#include "stop_names.h"

#include "camera_problem.h"
#include "camproj_sim.h"
#include "synthetic.h"
#include "test_helpers.h"

#include <QDir>
#include <QTemporaryDir>

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using synth::CameraViews;
using synth::OpenCvCalibration;

struct Criteria {
    const char* name;
    int count;
    double eps;
    cv::TermCriteria get() const { return {cv::TermCriteria::COUNT + cv::TermCriteria::EPS, count, eps}; }
};
const Criteria kCriteria[] = {{"form", 100, 1e-3},  {"count1", 1, 1e-3},    {"eps0.05", 100, 0.05},
                              {"eps0.5", 100, 0.5}, {"eps22.7", 100, 22.7}, {"tight", 1000, 1e-12}};
const cv::TermCriteria kTight(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12);

// The shift of the full step at c, measured independently (over the scaled
// eigen-directions above rounding), and the smallest eigenvalue of the
// scaled normal equations there.
void independentShift(const CameraViews& v, const CameraCalibration& c, int flags, double* shift,
                      double* smallest)
{
    const synth::Linearised L = synth::linearise(v, c, flags);
    const testing_support::ScaledSpectrum s = testing_support::scaledSpectrum(L.JtJ, L.JtErr, L.P.mask);
    *shift = std::sqrt(s.gainAbove(s.roundingCut()) / L.P.pointsTotal);
    *smallest = s.smallest();
}

struct Summary {
    int runs = 0;
    std::map<std::string, int> ends;
    int converged = 0;
    double worstConvergedChi = 0; // dchi2 of the converged runs
    std::vector<double> convergedChi;
    // Whether the views have a truth (synthetic views; photographs have none).
    bool hasTruth = false;
    // |fx - fx*| / fx* of the converged runs whose optimum is a camera near
    // the truth (fx* within 20 % of it: the views determine the camera), %
    double worstConvergedFx = 0;
    double worstOpenCvChi = 0;   // dchi2 of OpenCV's result alone, every run
    double worstShiftRatio = 1;  // reported shift against the independent one at every other end
    int convergedShiftAbove = 0; // converged runs whose independent shift at the result is >= epsilon
    // The smallest scaled eigenvalue at the result: its least value over the
    // runs with five coefficients, its largest with the rational model (a
    // summary holds the runs of one model).
    double smallestEigenvalue = 0;
};

void printSummary(const std::map<std::string, Summary>& summaries)
{
    for (const auto& [name, s] : summaries) {
        std::vector<double> chi = s.convergedChi;
        std::sort(chi.begin(), chi.end());
        std::printf("summary %-17s runs %d:", name.c_str(), s.runs);
        for (const auto& [end, count] : s.ends)
            std::printf(" %s %d", end.c_str(), count);
        std::printf("; converged %d: dchi2 median %.3g, at most %.3g, ", s.converged,
                    chi.empty() ? 0.0 : chi[chi.size() / 2], s.worstConvergedChi);
        if (s.hasTruth)
            std::printf("fx at most %.4f %% off (optimum near the truth), ", s.worstConvergedFx);
        std::printf(
            "%d with a shift >= epsilon at the result; OpenCV alone dchi2 up to %.3g; other ends' shift "
            "within a factor %.6f of the independent one; smallest eigenvalue %.3g\n",
            s.convergedShiftAbove, s.worstOpenCvChi, s.worstShiftRatio, s.smallestEigenvalue);
    }
}

// One run of the criteria c on the views: OpenCV, then the refinement; the
// line and its share of the summary. fxTruth: the camera's true fx, where
// the views have one.
void measure(const char* label, const CameraViews& v, const cv::Mat& K0, int flags, const Criteria& c,
             const OpenCvCalibration& tight, std::optional<double> fxTruth, Summary& summary)
{
    const auto t0 = std::chrono::steady_clock::now();
    const OpenCvCalibration cv0 = synth::openCvCalibration(v, K0, flags, c.get());
    const auto t1 = std::chrono::steady_clock::now();
    const CameraRefinement r = refineCameraCalibration(v.obj, v.img, cv0.calib, flags, c.get());
    const auto t2 = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    const double sseRun = synth::sumOfSquares(v, r, flags),
                 sseTight = synth::sumOfSquares(v, tight.calib, flags);
    const synth::CameraOptimum best = synth::cameraOptimum(
        v, sseRun < sseTight ? static_cast<const CameraCalibration&>(r) : tight.calib, flags);
    const double fxStar = best.param.at<double>(0);
    const double dchi2 = best.dchi2(sseRun);
    const double dchi2OpenCv = best.dchi2(synth::sumOfSquares(v, cv0.calib, flags));
    const double fxOff = 100 * std::fabs(r.K.at<double>(0, 0) - fxStar) / fxStar;
    const double fxOpenCv = 100 * std::fabs(cv0.calib.K.at<double>(0, 0) - fxStar) / fxStar;
    double shift = 0, smallest = 0;
    independentShift(v, r, flags, &shift, &smallest);
    std::printf(
        "%s %s: OpenCV rms %.4f fx %.3f cx %.3f | run %s %d steps shift %.3g (independent %.3g) rms "
        "%.4f fx %.3f cx %.3f | tight rms %.4f fx %.3f cx %.3f | optimum fx %.3f, run fx %.4f %% off, "
        "dchi2 %.3g, OpenCV fx %.3f %% off, dchi2 %.3g | smallest eigenvalue %.3g | OpenCV %.1f ms, "
        "refinement %.1f ms\n",
        label, c.name, cv0.rms, cv0.calib.K.at<double>(0, 0), cv0.calib.K.at<double>(0, 2),
        endName(r.report.end), r.report.iterations, r.report.remainingShift, shift, r.rms,
        r.K.at<double>(0, 0), r.K.at<double>(0, 2), tight.rms, tight.calib.K.at<double>(0, 0),
        tight.calib.K.at<double>(0, 2), fxStar, fxOff, dchi2, fxOpenCv, dchi2OpenCv, smallest, ms(t0, t1),
        ms(t1, t2));
    ++summary.runs;
    summary.hasTruth = fxTruth.has_value();
    ++summary.ends[r.report.settled && !r.report.converged() ? "Settled" : endName(r.report.end)];
    summary.worstOpenCvChi = std::max(summary.worstOpenCvChi, dchi2OpenCv);
    if (r.report.converged()) {
        ++summary.converged;
        summary.convergedChi.push_back(dchi2);
        summary.worstConvergedChi = std::max(summary.worstConvergedChi, dchi2);
        if (fxTruth && std::fabs(fxStar - *fxTruth) < 0.2 * *fxTruth)
            summary.worstConvergedFx = std::max(summary.worstConvergedFx, fxOff);
        summary.convergedShiftAbove += shift >= c.eps;
    } else if (shift > 0 && r.report.remainingShift > 0) {
        // A warning gives the shift at the result: measured there independently.
        const double ratio = std::max(shift / r.report.remainingShift, r.report.remainingShift / shift);
        summary.worstShiftRatio = std::max(summary.worstShiftRatio, ratio);
    }
    if (summary.runs == 1)
        summary.smallestEigenvalue = smallest;
    else if (camera_refinement::usesFiveCoefficients(flags))
        summary.smallestEigenvalue = std::min(summary.smallestEigenvalue, smallest);
    else
        summary.smallestEigenvalue = std::max(summary.smallestEigenvalue, smallest);
}

// The summary a run belongs to: its criteria and its model.
std::string summaryKey(const Criteria& c, int flags)
{
    return std::string(c.name) + (camera_refinement::usesFiveCoefficients(flags) ? "/five" : "/rational");
}

// The photographs' corners as the Intrinsic dialog finds them with its
// default detection options; whether the board was found in any of them.
bool photoViews(const std::vector<std::string>& paths, CameraViews& v)
{
    ChessboardOptions options;
    options.patternSize = cv::Size(9, 6);
    options.squareWidth = options.squareHeight = 30;
    for (const std::string& path : paths) {
        const BoardDetection d = detectBoardInFile(path, options, false);
        if (!d.found())
            continue;
        v.size = d.imageSize;
        v.img.push_back(d.corners);
        v.obj.push_back(
            chessboardObjectPoints(options.patternSize, options.squareWidth, options.squareHeight));
    }
    return !v.obj.empty();
}

constexpr int kFormFlags = cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_K3 | cv::CALIB_ZERO_TANGENT_DIST;

int photos()
{
    const std::vector<std::string> paths = testing_support::samplePhotographs(TESSIMO_SAMPLE_DATA, "left");
    if (paths.empty()) {
        std::printf("the photographs are not installed in %s\n", TESSIMO_SAMPLE_DATA);
        return 1;
    }
    CameraViews v;
    if (!photoViews(paths, v)) {
        std::printf("no board found in the photographs in %s\n", TESSIMO_SAMPLE_DATA);
        return 1;
    }
    std::printf("%zu photographs with a board\n", v.obj.size());
    std::map<std::string, Summary> summaries;
    const struct {
        const char* name;
        int flags;
    } sets[] = {{"form", kFormFlags}, {"rational", kFormFlags | cv::CALIB_RATIONAL_MODEL}, {"free", 0}};
    for (const auto& set : sets) {
        const cv::Mat K0 = cv::Mat::eye(3, 3, CV_64F);
        const OpenCvCalibration tight = synth::openCvCalibration(v, K0, set.flags, kTight);
        for (const Criteria& c : kCriteria)
            measure(set.name, v, K0, set.flags, c, tight, std::nullopt, summaries[summaryKey(c, set.flags)]);
    }
    printSummary(summaries);
    return 0;
}

int synthetic(int firstSeed, int lastSeed)
{
    const synth::Camera cam = synth::makeCamera(cv::Size(800, 600), 900, {-0.18, 0.07, 0, 0, 0});
    const cv::Size pattern(9, 6);
    const double square = 25;
    cv::Mat guess = cv::Mat(cam.K).clone();
    guess.at<double>(0, 0) *= 1.02;
    guess.at<double>(1, 1) *= 1.02;
    guess.at<double>(0, 2) += 6;
    guess.at<double>(1, 2) -= 5;
    cv::Mat aspect = cv::Mat::eye(3, 3, CV_64F);
    aspect.at<double>(0, 0) = 1.002;
    const struct {
        const char* name;
        int flags;
        cv::Mat K0;
    } sets[] = {
        {"form", kFormFlags, cv::Mat::eye(3, 3, CV_64F)},
        {"tangential", 0, cv::Mat()},
        {"rational", cv::CALIB_RATIONAL_MODEL | cv::CALIB_ZERO_TANGENT_DIST, cv::Mat()},
        {"fixedpp",
         cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_PRINCIPAL_POINT | cv::CALIB_FIX_K3 |
             cv::CALIB_ZERO_TANGENT_DIST,
         guess},
        {"aspect", cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST, aspect},
    };
    std::map<std::string, Summary> summaries;
    for (int seed = firstSeed; seed <= lastSeed; ++seed)
        for (const int n : {3, 4, 8})
            for (const double noise : {0.1, 0.5, 1.0, 2.0, 4.0}) {
                const CameraViews v = synth::noisyBoardViews(cam, pattern, square, n, 100 + seed, noise,
                                                             static_cast<uint64_t>(seed * 1000 + n));
                for (const auto& set : sets) {
                    const std::string label =
                        cv::format("seed %d views %d noise %.1f %s", seed, n, noise, set.name);
                    try {
                        const OpenCvCalibration tight =
                            synth::openCvCalibration(v, set.K0, set.flags, kTight);
                        for (const Criteria& c : kCriteria)
                            measure(label.c_str(), v, set.K0, set.flags, c, tight, cam.K(0, 0),
                                    summaries[summaryKey(c, set.flags)]);
                    } catch (const cv::Exception& e) {
                        std::printf("%s: %s\n", label.c_str(), e.what());
                    }
                }
            }
    printSummary(summaries);
    return 0;
}

int projector()
{
    QTemporaryDir dir;
    const synth::CamProjRig rig = synth::makeCamProjRig(cv::Size(960, 720), cv::Size(800, 600), 240);
    synth::CamProjScene scene;
    const synth::CamProjTruth truth =
        synth::writeCamProjSets(dir.path().toStdString(), rig, scene, synth::camProjViews(rig, scene, 6, 5));
    std::printf("projector truth: fx %.3f fy %.3f cx %.3f cy %.3f\n", rig.projector.K(0, 0),
                rig.projector.K(1, 1), rig.projector.K(0, 2), rig.projector.K(1, 2));
    CamProjRunInput input;
    for (const std::string& folder : truth.setFolders) {
        CamProjSet set;
        set.name = folder;
        for (const QString& f : QDir(QString::fromStdString(folder)).entryList(QDir::Files, QDir::Name))
            set.files.push_back((QString::fromStdString(folder) + "/" + f).toStdString());
        input.sets.push_back(set);
    }
    input.detection.patternSize = scene.pattern;
    input.detection.squareWidth = input.detection.squareHeight = float(scene.square);
    input.projectorSize = rig.projector.size;
    input.projector.options.fixAspectRatio = true;
    input.projector.options.fixK[2] = true;
    DetectionCache cache;
    for (const Criteria& c : kCriteria) {
        input.criteria = c.get();
        const ProjectorRunResult run = calibrateProjectorIntrinsics(input, cache);
        input.sets = run.sets; // the stages' results for the next run
        if (!run.ok()) {
            std::printf("%s: failed: %s %s\n", c.name, run.message.c_str(), run.calibration.error.c_str());
            continue;
        }
        const ProjectorCalibResult& r = run.calibration;
        CameraViews v;
        v.size = input.projectorSize;
        for (const int s : run.used) {
            v.obj.push_back(run.sets[static_cast<size_t>(s)].objectPoints);
            v.img.push_back(run.sets[static_cast<size_t>(s)].projCorners);
        }
        const int flags = intrinsicFlags(input.projector.options);
        const OpenCvCalibration alone = synth::openCvCalibration(v, cv::Mat(), flags, c.get());
        std::printf(
            "%s: OpenCV alone rms %.4f fx %.3f cx %.3f cy %.3f | run %s %d steps shift %.3g | rms %.4f fx "
            "%.3f cx %.3f cy %.3f\n",
            c.name, alone.rms, alone.calib.K.at<double>(0, 0), alone.calib.K.at<double>(0, 2),
            alone.calib.K.at<double>(1, 2), endName(r.refinement.end), r.refinement.iterations,
            r.refinement.remainingShift, r.rms, r.K.at<double>(0, 0), r.K.at<double>(0, 2),
            r.K.at<double>(1, 2));
    }
    return 0;
}

void compareDeviations(const char* label, const CameraViews& v, const cv::Mat& K0, int flags)
{
    cv::Mat stdIn, perView;
    const OpenCvCalibration r = synth::openCvCalibration(v, K0, flags, kTight, &stdIn, &perView);
    const CameraRefinement mine = refineCameraCalibration(v.obj, v.img, r.calib, flags, kTight);
    std::printf("%s: OpenCV rms %.9f, refined %.9f; %d deviations from OpenCV, %d here\n", label, r.rms,
                mine.rms, int(stdIn.total()), int(mine.stdDevIntrinsics.total()));
    for (int k = 0; k < 9; ++k)
        std::printf("  %d: OpenCV %.6g here %.6g (ratio %.6f)\n", k, stdIn.at<double>(k),
                    mine.stdDevIntrinsics.at<double>(k),
                    stdIn.at<double>(k) > 0 ? mine.stdDevIntrinsics.at<double>(k) / stdIn.at<double>(k)
                                            : 0.0);
    for (size_t k = 0; k < 3; ++k)
        std::printf("  view %zu: OpenCV %.9f here %.9f\n", k, perView.at<double>(int(k)), mine.viewErrors[k]);
}

int conventions()
{
    CameraViews photos;
    if (photoViews(testing_support::samplePhotographs(TESSIMO_SAMPLE_DATA, "left"), photos)) {
        compareDeviations("photos, form", photos, cv::Mat::eye(3, 3, CV_64F), kFormFlags);
        compareDeviations("photos, free", photos, cv::Mat(), 0);
    }
    const synth::Camera cam = synth::makeCamera(cv::Size(800, 600), 900, {-0.18, 0.07, 0, 0, 0});
    const CameraViews v = synth::noisyBoardViews(cam, cv::Size(9, 6), 25, 6, 3, 0.5, 5);
    compareDeviations("synthetic, rational", v, cv::Mat(), cv::CALIB_RATIONAL_MODEL);

    // The spread of fx and cx over 300 draws of the noise on the same views
    // against the deviations each convention reports (their mean).
    const std::vector<synth::View> views = synth::boardViews(cam, cv::Size(9, 6), 25, 8, 3);
    std::vector<double> fx, cx;
    double mine[2] = {0, 0}, theirs[2] = {0, 0};
    const int draws = 300;
    for (int d = 0; d < draws; ++d) {
        const CameraViews w = synth::noisyBoardViews(cam, cv::Size(9, 6), 25, views, 0.5, 1000 + d);
        cv::Mat stdIn, perView;
        const OpenCvCalibration r = synth::openCvCalibration(
            w, cv::Mat(), cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3, kTight, &stdIn, &perView);
        const CameraRefinement m = refineCameraCalibration(
            w.obj, w.img, r.calib, cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3, kTight);
        fx.push_back(m.K.at<double>(0, 0));
        cx.push_back(m.K.at<double>(0, 2));
        for (int k = 0; k < 2; ++k) {
            mine[k] += m.stdDevIntrinsics.at<double>(2 * k) / draws;
            theirs[k] += stdIn.at<double>(2 * k) / draws;
        }
    }
    auto spread = [](const std::vector<double>& x) {
        double mean = 0, s = 0;
        for (const double v : x)
            mean += v / x.size();
        for (const double v : x)
            s += (v - mean) * (v - mean);
        return std::sqrt(s / (x.size() - 1));
    };
    std::printf(
        "%d draws of 0.5 px noise on 8 views: spread of fx %.4f px, reported %.4f here, %.4f by OpenCV; "
        "spread of cx %.4f px, reported %.4f here, %.4f by OpenCV\n",
        draws, spread(fx), mine[0], theirs[0], spread(cx), mine[1], theirs[1]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && !std::strcmp(argv[1], "photos"))
        return photos();
    if (argc >= 4 && !std::strcmp(argv[1], "synthetic"))
        return synthetic(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc >= 2 && !std::strcmp(argv[1], "projector"))
        return projector();
    if (argc >= 2 && !std::strcmp(argv[1], "conventions"))
        return conventions();
    std::fprintf(stderr, "usage: %s photos | synthetic <first seed> <last seed> | projector | conventions\n",
                 argv[0]);
    return 2;
}
