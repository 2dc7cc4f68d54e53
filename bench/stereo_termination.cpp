// How the joint stereo refinement ends, on the stereo test rigs: each run
// prints one line, so that two builds of the solver can be compared run by
// run (e.g. with a script over both outputs).
//
//   stereo_termination sweep <form|tight> <first seed> <last seed>
//     Rational model on both devices, the three rigs, 6, 8, 12 and 20 views,
//     0.1 px of noise. Criteria "form" (100, 0.001 px: the dialogs' defaults)
//     or "tight" (1000, 1e-12 px). The refinement is driven as
//     stereoCalibrateDual drives it, on the problem it prepares (each device's
//     own calibration first, not timed). Per run: how it ended, its steps,
//     the shift the solver reported, the shift of the full step solved by SVD
//     of the normal equations scaled to a unit diagonal at the last
//     linearisation and at the result, the RMS, the refinement's time, the
//     relative pose and device 1's focal length, and the spectrum of the
//     scaled normal equations at the last linearisation (printSpectrum).
//   stereo_termination starts <first seed> <last seed>
//     Five-coefficient flag sets with "Use intrinsic guess" from start
//     intrinsics 15 to 30 % off, the three rigs, 8 and 12 views, 0.5, 1, 2
//     and 4 px of noise, criteria "form" and "tight": per run how it ended,
//     its steps and shift, how far above the least-squares optimum it
//     ended (dchi2), its time and the spectrum.
//   stereo_termination five
//     Five-coefficient flag sets on the three rigs through stereoCalibrateDual:
//     how the refinement ended, its steps and shift, then the RMS, K,
//     coefficients, R and T of both devices, to 17 digits.
//   stereo_termination ends <first seed> <last seed>
//     Many runs' ends against the reference optimum, for the rule that calls
//     an end short of epsilon settled (ends(), printEnd()); a first seed of 0
//     adds the start scan's rig from k1 and k2 = +-1000.
//   stereo_termination valley <first seed> <last seed>
//     The sweep's rational runs: where those that stop along the nearly free
//     direction lie, against the lowest sum found (valley()).

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "camproj_sim.h"
#include "core/calib/lev_marq.h"
#include "core/calib/stereo_calib.h"
#include "start_scan_rig.h"
#include "stereo_point_rigs.h"
#include "stereo_rig.h"
#include "stop_names.h"

namespace {

using synth::PointRig;
using synth::StereoPoints;

cv::TermCriteria criteriaOf(int maxCount, double epsilon)
{
    return {cv::TermCriteria::COUNT + cv::TermCriteria::EPS, maxCount, epsilon};
}

// The forms' defaults, and the criteria the ends are compared under.
const cv::TermCriteria kForm = criteriaOf(100, 1e-3);
const cv::TermCriteria kTight = criteriaOf(1000, 1e-12);
const cv::TermCriteria kZero = criteriaOf(1000, 0);

// Flags, the same for both devices.
struct FlagSet {
    const char* name;
    int flags;
};

// The five-coefficient flag sets the modes compare, then `more`.
std::vector<FlagSet> fiveCoefficientSets(std::initializer_list<FlagSet> more = {})
{
    std::vector<FlagSet> sets = {{"0", 0},
                                 {"aspect+zeroTangent+fixK3", cv::CALIB_FIX_ASPECT_RATIO |
                                                                  cv::CALIB_ZERO_TANGENT_DIST |
                                                                  cv::CALIB_FIX_K3},
                                 {"sameFocal", cv::CALIB_SAME_FOCAL_LENGTH}};
    sets.insert(sets.end(), more);
    return sets;
}

double msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The problem of the sweep's rational runs: `views` views of the rig with
// 0.1 px of noise (seed 1000 views + seed), the rational model on both
// devices, prepared as stereoCalibrateDual prepares it (each device's own
// calibration first; its time into *initMs when given). Nothing when fewer
// views fit both devices.
std::optional<stereo_calib::StereoProblem> rationalProblem(const PointRig& rig, int views, int seed,
                                                           double* initMs = nullptr)
{
    const StereoPoints d = synth::stereoPoints(rig, views, 0.1, (std::uint64_t)(1000 * views + seed));
    if ((int)d.object.size() != views)
        return std::nullopt;
    const int flags = cv::CALIB_RATIONAL_MODEL;
    const cv::Mat K[2] = {cv::Mat::eye(3, 3, CV_64F), cv::Mat::eye(3, 3, CV_64F)};
    const cv::Mat D[2] = {cv::Mat::zeros(1, 14, CV_64F), cv::Mat::zeros(1, 14, CV_64F)};
    const cv::Size sizes[2] = {rig.cam1.size, rig.cam2.size};
    const auto t0 = std::chrono::steady_clock::now();
    stereo_calib::StereoProblem P = stereo_calib::initStereoProblem(d.object, d.image1, d.image2, K, D, sizes,
                                                                    cv::Mat(), cv::Mat(), flags, flags);
    if (initMs)
        *initMs = msBetween(t0, std::chrono::steady_clock::now());
    return P;
}

// The spectrum of the scaled normal equations at the last linearisation:
// the smallest eigenvalue, the full step's gain in units of sigma^2 (the
// variance of one corner coordinate), and the share of it along the
// directions whose eigenvalue lies below 1e-4, 1e-6, 1e-8 and 1e-10.
void printSpectrum(stereo_calib::StereoProblem& P, const cv::Mat& at, const cv::Mat& mask, double sumSq)
{
    const testing_support::ScaledSpectrum s = synth::scaledSpectrum(P, at, mask);
    const double cut = s.roundingCut();
    const double gain = s.gainAbove(cut), variance = synth::residualVariance(P, sumSq, mask);
    std::printf(" minEig %.3g gain %.3g", s.smallest(), gain / variance);
    for (const double below : {1e-4, 1e-6, 1e-8, 1e-10})
        std::printf(" share<%g %.3g", below, gain > 0 ? s.gainBetween(cut, below) / gain : 0.0);
}

void sweep(bool form, int firstSeed, int lastSeed)
{
    const cv::TermCriteria& criteria = form ? kForm : kTight;
    std::printf("rig views seed criteria end iterations solverShift scaledShiftLastLin scaledShiftResult rms "
                "refineMs initMs rx ry rz tx ty tz fx1\n");
    for (const PointRig& rig : {synth::mixedPointRig(), synth::sameFocalPointRig(), synth::equalPointRig()})
        for (const int views : {6, 8, 12, 20})
            for (int seed = firstSeed; seed <= lastSeed; ++seed) {
                double initMs = 0;
                std::optional<stereo_calib::StereoProblem> problem =
                    rationalProblem(rig, views, seed, &initMs);
                if (!problem)
                    continue;
                stereo_calib::StereoProblem& P = *problem;
                const auto t1 = std::chrono::steady_clock::now();
                // The refinement as stereoCalibrateDual runs it.
                const synth::DrivenRefinement run = synth::driveRefinement(P, criteria);
                const LevMarq& solver = run.solver;
                const cv::Mat& lastLinearisation = run.lastLinearisation;
                const double sumSq = run.sumSq;
                const auto t2 = std::chrono::steady_clock::now();
                const double atLast = synth::scaledFullStepShift(P, lastLinearisation, solver.mask);
                const double atResult = synth::scaledFullStepShift(P, solver.param, solver.mask);
                const double* p = solver.param.ptr<double>();
                std::printf(
                    "%s %d %d %s %s %d %.6g %.6g %.6g %.10g %.3f %.3f %.17g %.17g %.17g %.17g %.17g %.17g "
                    "%.17g",
                    rig.name, views, seed, form ? "form" : "tight", endName(solver.stop()),
                    solver.iterations(), solver.remainingShift(), atLast, atResult,
                    std::sqrt(sumSq / (2.0 * P.pointsTotal)), msBetween(t1, t2), initMs, p[0], p[1], p[2],
                    p[3], p[4], p[5], p[P.intrinsicStart(0)]);
                printSpectrum(P, lastLinearisation, solver.mask, sumSq);
                std::printf("\n");
                std::fflush(stdout);
            }
}

void printMat(const char* name, const cv::Mat& m)
{
    std::printf(" %s", name);
    const cv::Mat v = m.reshape(1, 1);
    for (int i = 0; i < (int)v.total(); ++i)
        std::printf(" %.17g", v.at<double>(i));
}

void five()
{
    const std::vector<FlagSet> sets =
        fiveCoefficientSets({{"LU", cv::CALIB_USE_LU}, {"fixK1", cv::CALIB_FIX_K1}});
    for (const PointRig& rig : {synth::mixedPointRig(), synth::sameFocalPointRig(), synth::equalPointRig()})
        for (const int views : {6, 10, 20})
            for (const double sigma : {0.0, 0.1})
                for (const auto& set : sets)
                    for (const double eps : {1e-6, 1e-3}) {
                        const StereoPoints d = synth::stereoPoints(rig, views, sigma, 7);
                        cv::Mat K1, D1, K2, D2, R, T, E, F, errors;
                        StereoRefinementReport report;
                        const double rms = stereoCalibrateDual(
                            d.object, d.image1, d.image2, K1, D1, K2, D2, rig.cam1.size, rig.cam2.size, R, T,
                            E, F, errors, set.flags, set.flags, criteriaOf(100, eps), &report);
                        std::printf("%s %d %g %s %g %s %d %.6g rms %.17g", rig.name, views, sigma, set.name,
                                    eps, endName(report.end), report.iterations, report.remainingShift, rms);
                        printMat("K1", K1);
                        printMat("D1", D1);
                        printMat("K2", K2);
                        printMat("D2", D2);
                        printMat("R", R);
                        printMat("T", T);
                        std::printf("\n");
                        std::fflush(stdout);
                    }
}

// Five-coefficient runs with "Use intrinsic guess" from starts 15 to 30 %
// off: per run the end, steps, shift, how far above the least-squares
// optimum it ended (dchi2: the sum of squares' excess over the variance of
// one corner coordinate; the optimum found by the reference descent from
// the lower of the form's and the tight criteria's ends), the time, and
// the spectrum at the last linearisation.
void offStarts(int firstSeed, int lastSeed)
{
    const std::vector<FlagSet> sets = fiveCoefficientSets();
    std::printf("rig views sigma flags seed criteria end iterations shift dchi2 refineMs referenceSteps "
                "spectrum\n");
    for (const PointRig& rig : {synth::mixedPointRig(), synth::sameFocalPointRig(), synth::equalPointRig()})
        for (const int views : {8, 12})
            for (const double sigma : {0.5, 1.0, 2.0, 4.0})
                for (const auto& set : sets)
                    for (int seed = firstSeed; seed <= lastSeed; ++seed) {
                        const StereoPoints d =
                            synth::stereoPoints(rig, views, sigma, (std::uint64_t)(100 * views + seed));
                        if ((int)d.object.size() != views)
                            continue;
                        const synth::StartIntrinsics start = synth::offStart(rig, 0.15, 0.30, seed);
                        const cv::Mat K[2] = {start.K1, start.K2}, D[2] = {start.D1, start.D2};
                        const cv::Size sizes[2] = {rig.cam1.size, rig.cam2.size};
                        const int flags = set.flags | cv::CALIB_USE_INTRINSIC_GUESS;
                        stereo_calib::StereoProblem P = stereo_calib::initStereoProblem(
                            d.object, d.image1, d.image2, K, D, sizes, cv::Mat(), cv::Mat(), flags, flags);
                        struct Run {
                            const char* name;
                            synth::DrivenRefinement run;
                            double ms;
                        };
                        std::vector<Run> runs;
                        for (const bool isForm : {true, false}) {
                            stereo_calib::StereoProblem Q = P;
                            const auto t0 = std::chrono::steady_clock::now();
                            synth::DrivenRefinement r = synth::driveRefinement(Q, isForm ? kForm : kTight);
                            const auto t1 = std::chrono::steady_clock::now();
                            runs.push_back({isForm ? "form" : "tight", std::move(r), msBetween(t0, t1)});
                        }
                        const Run& lowest = runs[0].run.sumSq <= runs[1].run.sumSq ? runs[0] : runs[1];
                        const synth::StereoOptimum optimum = synth::stereoOptimum(P, lowest.run.solver.param);
                        for (const Run& r : runs) {
                            std::printf("%s %d %g %s %d %s %s %d %.6g %.6g %.3f %d", rig.name, views, sigma,
                                        set.name, seed, r.name, endName(r.run.solver.stop()),
                                        r.run.solver.iterations(), r.run.solver.remainingShift(),
                                        optimum.dchi2(r.run.sumSq), r.ms, optimum.steps);
                            printSpectrum(P, r.run.lastLinearisation, P.mask, optimum.sumSq);
                            std::printf("\n");
                            std::fflush(stdout);
                        }
                    }
}

// The rigs of the rendered tests as point rigs: the stereo dialog's rig
// and the camera-projector rig (the projector as the second device).
PointRig stereoDialogPointRig()
{
    const synth::StereoRig s = synth::makeStereoRig();
    return {"stereoDialog", s.primary, s.secondary, s.R, s.T};
}

PointRig camProjPointRig()
{
    const synth::CamProjRig c = synth::makeCamProjRig();
    return {"camProj", c.camera, c.projector, c.R_proj_cam, c.t_proj_cam};
}

// One refinement's end against the reference optimum: how it ended, its
// steps and shift; the sum of squares S at the result, the scalar
// residuals N and free parameters p; the full step's gain g (the shift
// squared times the points) in units of the result's own variance
// S / (N - p), and against the rounding of S (4 DBL_EPSILON S, and N
// DBL_EPSILON S); whether the solver called the end settled; the smallest
// scaled eigenvalue at the last linearisation; and dchi2, how far the
// result lies above the optimum the reference descent reaches from it, in
// units of the optimum's variance of one corner coordinate (a lower bound
// where the reference stopped at its step limit: refEnded 0).
void printEnd(const char* kind, const char* rig, int views, double sigma, const char* flags, int seed,
              const cv::TermCriteria& criteria, const stereo_calib::StereoProblem& problem)
{
    stereo_calib::StereoProblem Q = problem;
    const synth::DrivenRefinement run = synth::driveRefinement(Q, criteria);
    const LevMarq& solver = run.solver;
    const int N = 4 * problem.pointsTotal, p = cv::countNonZero(problem.mask);
    const double S = run.sumSq,
                 g = solver.remainingShift() * solver.remainingShift() * 2 * problem.pointsTotal;
    const double minEig = synth::scaledSpectrum(Q, run.lastLinearisation, problem.mask).smallest();
    const synth::StereoOptimum optimum = synth::stereoOptimum(problem, solver.param);
    std::printf(
        "%s %s %d %g %s %d %d %g %s %d %.6g S %.10g N %d p %d gVar %.3g g4eps %.3g gNeps %.3g settled %d "
        "minEig %.3g dchi2 %.3g refSteps %d refEnded %d rms %.6g fx1 %.10g\n",
        kind, rig, views, sigma, flags, seed, criteria.maxCount, criteria.epsilon, endName(solver.stop()),
        solver.iterations(), solver.remainingShift(), S, N, p, g / (S / (N - p)), g / (4 * DBL_EPSILON * S),
        g / (N * DBL_EPSILON * S), (int)solver.settled(), minEig, optimum.dchi2(S), optimum.steps,
        (int)optimum.ended, std::sqrt(S / (2.0 * problem.pointsTotal)),
        solver.param.at<double>(problem.intrinsicStart(0)));
    std::fflush(stdout);
}

// The ends of many refinements, for the rule that calls an end short of
// epsilon settled (printEnd): the five point rigs (the three stereo test
// rigs, the stereo dialog's and the camera-projector rig), 6 and 12 views,
// 0.1 to 4 px of noise, three five-coefficient flag sets and the rational
// model, from each device's own calibration and (five coefficients) from
// start intrinsics 15 to 30 % off; criteria (1000, 1e-12) and (1000, 0)
// ("tight", "zero"), the same again from the result of a run with the
// forms' criteria ("restart": the dialogs' second run, from the intrinsics
// the first one wrote), and the step limits 1, 3 and 10 with epsilon 0
// ("limit"); with a first seed of 0, the start scan's rig from k1 = +-1000
// and k2 = +-1000 too.
void ends(int firstSeed, int lastSeed)
{
    const std::vector<FlagSet> sets = fiveCoefficientSets({{"rational", cv::CALIB_RATIONAL_MODEL}});
    std::printf("kind rig views sigma flags seed maxCount epsilon end iterations shift ...\n");
    for (int seed = std::max(firstSeed, 1); seed <= lastSeed; ++seed)
        for (const PointRig& rig : {synth::mixedPointRig(), synth::sameFocalPointRig(),
                                    synth::equalPointRig(), stereoDialogPointRig(), camProjPointRig()})
            for (const int views : {6, 12})
                for (const double sigma : {0.1, 0.5, 2.0, 4.0}) {
                    const StereoPoints d =
                        synth::stereoPoints(rig, views, sigma, (std::uint64_t)(100 * views + seed));
                    if ((int)d.object.size() != views)
                        continue;
                    const cv::Size sizes[2] = {rig.cam1.size, rig.cam2.size};
                    for (const auto& set : sets) {
                        const bool rational = set.flags & cv::CALIB_RATIONAL_MODEL;
                        const int n = rational ? 14 : 5;
                        for (const bool off : {false, true}) {
                            if (off && rational)
                                continue;
                            const synth::StartIntrinsics start = synth::offStart(rig, 0.15, 0.30, seed);
                            const cv::Mat K[2] = {off ? start.K1 : cv::Mat::eye(3, 3, CV_64F),
                                                  off ? start.K2 : cv::Mat::eye(3, 3, CV_64F)};
                            const cv::Mat D[2] = {cv::Mat::zeros(1, n, CV_64F), cv::Mat::zeros(1, n, CV_64F)};
                            const int flags = set.flags | (off ? cv::CALIB_USE_INTRINSIC_GUESS : 0);
                            const stereo_calib::StereoProblem P =
                                stereo_calib::initStereoProblem(d.object, d.image1, d.image2, K, D, sizes,
                                                                cv::Mat(), cv::Mat(), flags, flags);
                            const char* from = off ? "off" : "own";
                            char tag[64];
                            for (const auto& c :
                                 {std::make_pair("tight", kTight), std::make_pair("zero", kZero)}) {
                                std::snprintf(tag, sizeof tag, "%s-%s", c.first, from);
                                printEnd(tag, rig.name, views, sigma, set.name, seed, c.second, P);
                            }
                            for (const int limit : {1, 3, 10}) {
                                std::snprintf(tag, sizeof tag, "limit-%s", from);
                                printEnd(tag, rig.name, views, sigma, set.name, seed, criteriaOf(limit, 0),
                                         P);
                            }
                            if (off)
                                continue;
                            // The second run, from the intrinsics the first one gave.
                            stereo_calib::StereoProblem first = P;
                            const synth::DrivenRefinement r = synth::driveRefinement(first, kForm);
                            cv::Mat result = r.solver.param.clone();
                            first.evaluate(result, nullptr, nullptr, nullptr);
                            const cv::Mat K2[2] = {cv::Mat(first.K[0]).clone(), cv::Mat(first.K[1]).clone()};
                            const cv::Mat D2[2] = {first.dist[0].colRange(0, n).clone(),
                                                   first.dist[1].colRange(0, n).clone()};
                            const int guess = set.flags | cv::CALIB_USE_INTRINSIC_GUESS;
                            const stereo_calib::StereoProblem again =
                                stereo_calib::initStereoProblem(d.object, d.image1, d.image2, K2, D2, sizes,
                                                                cv::Mat(), cv::Mat(), guess, guess);
                            printEnd("restart", rig.name, views, sigma, set.name, seed, kZero, again);
                            printEnd("restart-tight", rig.name, views, sigma, set.name, seed, kTight, again);
                        }
                    }
                }
    if (firstSeed > 0)
        return;
    const synth::StartScanRig scan = synth::startScanRig();
    for (const int entry : {0, 1})
        for (const double value : {-1000.0, 1000.0})
            for (const auto& c : {std::make_pair("tight", kTight), std::make_pair("zero", kZero),
                                  std::make_pair("form", kForm)}) {
                const cv::Mat K[2] = {cv::Mat(scan.devices[0].camera.K).clone(), cv::Mat::eye(3, 3, CV_64F)};
                cv::Mat D[2] = {cv::Mat::zeros(1, 5, CV_64F), cv::Mat::zeros(1, 5, CV_64F)};
                D[0].at<double>(entry) = value;
                const cv::Size sizes[2] = {scan.devices[0].camera.size, scan.devices[1].camera.size};
                const stereo_calib::StereoProblem P = stereo_calib::initStereoProblem(
                    scan.objectPoints, scan.devices[0].corners, scan.devices[1].corners, K, D, sizes,
                    cv::Mat(), cv::Mat(), cv::CALIB_USE_INTRINSIC_GUESS, 0);
                char tag[64];
                std::snprintf(tag, sizeof tag, "scan-%s", c.first);
                printEnd(tag, "startScan", 6, 0, entry == 0 ? "k1" : "k2", (int)value, c.second, P);
            }
}

// Where the rational model's runs end along the nearly free direction, and
// how far above the least-squares optimum: per run of the sweep's data (0.1
// px), the ends of the forms' criteria and of (1000, 1e-12), each with its
// steps, device 1's fx off the truth (percent) and its dchi2; the smallest
// scaled eigenvalue at the form's last linearisation; and the optimum: the
// reference descent from the lowest of those ends and of a walk that is
// never stopped along the valley ((1000, 0), 5000 steps at most), with its
// fx off the truth. dchi2 counts in the optimum's variance of one corner
// coordinate; as the optimum is the lowest point found, not proven, each is
// a lower bound.
void valley(int firstSeed, int lastSeed)
{
    std::printf(
        "rig views seed formEnd formSteps formFxOff formDchi2 tightEnd tightSteps tightFxOff tightDchi2 "
        "minEig walkEnd walkSteps walkDchi2 optimumFxOff referenceSteps referenceEnded\n");
    for (const PointRig& rig : {synth::mixedPointRig(), synth::sameFocalPointRig(), synth::equalPointRig()})
        for (const int views : {6, 8, 12, 20})
            for (int seed = firstSeed; seed <= lastSeed; ++seed) {
                const std::optional<stereo_calib::StereoProblem> problem = rationalProblem(rig, views, seed);
                if (!problem)
                    continue;
                const stereo_calib::StereoProblem& P = *problem;
                stereo_calib::StereoProblem Qf = P, Qt = P, Qw = P;
                const synth::DrivenRefinement f = synth::driveRefinement(Qf, kForm);
                const synth::DrivenRefinement t = synth::driveRefinement(Qt, kTight);
                // Never stopped along the valley.
                const synth::DrivenRefinement w = synth::driveRefinement(Qw, kZero, false);
                const synth::DrivenRefinement* lowest = &f;
                for (const synth::DrivenRefinement* r : {&t, &w})
                    if (r->sumSq < lowest->sumSq)
                        lowest = r;
                const synth::StereoOptimum optimum = synth::stereoOptimum(P, lowest->solver.param);
                const double truth = rig.cam1.K(0, 0);
                const int fx = P.intrinsicStart(0);
                auto fxOff = [&](const cv::Mat& param) { return 100 * (param.at<double>(fx) / truth - 1); };
                const double minEig = synth::scaledSpectrum(Qf, f.lastLinearisation, P.mask).smallest();
                std::printf("%s %d %d %s %d %.4f %.4g %s %d %.4f %.4g %.3g %s %d %.4g %.4f %d %d\n", rig.name,
                            views, seed, endName(f.solver.stop()), f.solver.iterations(),
                            fxOff(f.solver.param), optimum.dchi2(f.sumSq), endName(t.solver.stop()),
                            t.solver.iterations(), fxOff(t.solver.param), optimum.dchi2(t.sumSq), minEig,
                            endName(w.solver.stop()), w.solver.iterations(), optimum.dchi2(w.sumSq),
                            fxOff(optimum.param), optimum.steps, (int)optimum.ended);
                std::fflush(stdout);
            }
}

} // namespace

int main(int argc, char** argv)
{
    cv::setNumThreads(1);
    if (argc == 5 && std::strcmp(argv[1], "sweep") == 0) {
        sweep(std::strcmp(argv[2], "form") == 0, std::atoi(argv[3]), std::atoi(argv[4]));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "starts") == 0) {
        offStarts(std::atoi(argv[2]), std::atoi(argv[3]));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "valley") == 0) {
        valley(std::atoi(argv[2]), std::atoi(argv[3]));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "ends") == 0) {
        ends(std::atoi(argv[2]), std::atoi(argv[3]));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "five") == 0) {
        five();
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s sweep <form|tight> <first seed> <last seed> | starts <first seed> <last seed> | "
                 "five | ends <first seed> <last seed> | valley <first seed> <last seed>\n",
                 argv[0]);
    return 2;
}
