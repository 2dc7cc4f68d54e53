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

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/calib/lev_marq.h"
#include "core/calib/stereo_calib.h"
#include "stereo_point_rigs.h"

namespace {

using synth::PointRig;
using synth::StereoPoints;

const char* endName(LevMarq::Stop s)
{
    switch (s) {
    case LevMarq::Stop::Converged:
        return "Converged";
    case LevMarq::Stop::IterationLimit:
        return "IterationLimit";
    case LevMarq::Stop::NoDescent:
        return "NoDescent";
    case LevMarq::Stop::Stalled:
        return "Stalled";
    case LevMarq::Stop::AlongFreeDirection:
        return "AlongFreeDirection";
    }
    return "?";
}

// The spectrum of the scaled normal equations at the last linearisation:
// the smallest eigenvalue, the full step's gain in units of sigma^2 (the
// variance of one corner coordinate), and the share of it along the
// directions whose eigenvalue lies below 1e-4, 1e-6, 1e-8 and 1e-10.
void printSpectrum(stereo_calib::StereoProblem& P, const cv::Mat& at, const cv::Mat& mask, double sumSq)
{
    const testing_support::ScaledSpectrum s = synth::scaledSpectrum(P, at, mask);
    const double cut = 2 * DBL_EPSILON * cv::sum(s.eigenvalues)[0];
    const double gain = s.gainAbove(cut), variance = synth::residualVariance(P, sumSq, mask);
    std::printf(" minEig %.3g gain %.3g", s.smallest(), gain / variance);
    for (const double below : {1e-4, 1e-6, 1e-8, 1e-10})
        std::printf(" share<%g %.3g", below, gain > 0 ? s.gainBetween(cut, below) / gain : 0.0);
}

void sweep(bool form, int firstSeed, int lastSeed)
{
    const cv::TermCriteria criteria =
        form ? cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3)
             : cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12);
    const int flags = cv::CALIB_RATIONAL_MODEL;
    std::printf("rig views seed criteria end iterations solverShift scaledShiftLastLin scaledShiftResult rms "
                "refineMs initMs rx ry rz tx ty tz fx1\n");
    for (const PointRig& rig : {synth::mixedPointRig(), synth::sameFocalPointRig(), synth::equalPointRig()})
        for (const int views : {6, 8, 12, 20})
            for (int seed = firstSeed; seed <= lastSeed; ++seed) {
                const StereoPoints d =
                    synth::stereoPoints(rig, views, 0.1, (std::uint64_t)(1000 * views + seed));
                if ((int)d.object.size() != views)
                    continue;
                const cv::Mat K[2] = {cv::Mat::eye(3, 3, CV_64F), cv::Mat::eye(3, 3, CV_64F)};
                const cv::Mat D[2] = {cv::Mat::zeros(1, 14, CV_64F), cv::Mat::zeros(1, 14, CV_64F)};
                const cv::Size sizes[2] = {rig.cam1.size, rig.cam2.size};
                const auto t0 = std::chrono::steady_clock::now();
                stereo_calib::StereoProblem P = stereo_calib::initStereoProblem(
                    d.object, d.image1, d.image2, K, D, sizes, cv::Mat(), cv::Mat(), flags, flags);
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
                    std::sqrt(sumSq / (2.0 * P.pointsTotal)),
                    std::chrono::duration<double, std::milli>(t2 - t1).count(),
                    std::chrono::duration<double, std::milli>(t1 - t0).count(), p[0], p[1], p[2], p[3], p[4],
                    p[5], p[P.intrinsicStart(0)]);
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
    const struct {
        const char* name;
        int flags;
    } sets[] = {{"0", 0},
                {"aspect+zeroTangent+fixK3",
                 cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3},
                {"sameFocal", cv::CALIB_SAME_FOCAL_LENGTH},
                {"LU", cv::CALIB_USE_LU},
                {"fixK1", cv::CALIB_FIX_K1}};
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
                            E, F, errors, set.flags, set.flags,
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, eps),
                            &report);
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
    const struct {
        const char* name;
        int flags;
    } sets[] = {{"0", 0},
                {"aspect+zeroTangent+fixK3",
                 cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3},
                {"sameFocal", cv::CALIB_SAME_FOCAL_LENGTH}};
    const cv::TermCriteria form(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3);
    const cv::TermCriteria tight(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 1000, 1e-12);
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
                            synth::DrivenRefinement r = synth::driveRefinement(Q, isForm ? form : tight);
                            const auto t1 = std::chrono::steady_clock::now();
                            runs.push_back({isForm ? "form" : "tight", std::move(r),
                                            std::chrono::duration<double, std::milli>(t1 - t0).count()});
                        }
                        const Run& lowest = runs[0].run.sumSq <= runs[1].run.sumSq ? runs[0] : runs[1];
                        stereo_calib::StereoProblem Q = P;
                        const testing_support::Descent optimum =
                            synth::referenceOptimum(Q, lowest.run.solver.param, P.mask);
                        const double variance = synth::residualVariance(P, optimum.sumSq, P.mask);
                        for (const Run& r : runs) {
                            std::printf("%s %d %g %s %d %s %s %d %.6g %.6g %.3f %d", rig.name, views, sigma,
                                        set.name, seed, r.name, endName(r.run.solver.stop()),
                                        r.run.solver.iterations(), r.run.solver.remainingShift(),
                                        (r.run.sumSq - optimum.sumSq) / variance, r.ms, optimum.steps);
                            printSpectrum(Q, r.run.lastLinearisation, P.mask, optimum.sumSq);
                            std::printf("\n");
                            std::fflush(stdout);
                        }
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
    if (argc == 2 && std::strcmp(argv[1], "five") == 0) {
        five();
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s sweep <form|tight> <first seed> <last seed> | starts <first seed> <last seed> | "
                 "five\n",
                 argv[0]);
    return 2;
}
