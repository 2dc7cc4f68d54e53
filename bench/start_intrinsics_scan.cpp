// Which start intrinsics the calibration runs survive. A sensor's K and
// distortion coefficients reach the runs as the start of the solve; the
// readers take any finite value. This program sets one entry of the start at a
// time to a value far from any lens (from 1e3 up to 1e300 and down to the
// denormals, both signs) and hands it to each run that takes a start:
//
//   intrinsic   calibrateIntrinsics, flags 0x1, 0x9, 0x81, 0x89
//   projector   calibrateProjectorIntrinsics, the same flags
//   camproj     calibrateCamProjStereo, the start given to the camera or to
//               the projector (flags 0x1 or 0x9), the other device without one
//   stereo      calibrateStereoViews (stereoCalibrateDual), likewise for the
//               primary or the secondary camera
//
// A coefficient beyond k3 is given under the model that reads it, with the
// coefficients of that model (CALIB_RATIONAL_MODEL, 8, for k4..k6,
// CALIB_THIN_PRISM_MODEL, 12, for s1..s4, CALIB_TILTED_MODEL, 14, for taux,
// tauy); the others with five. The data: six views of a 9 x 6 board
// (20 mm squares) projected without noise by a 640 x 480 camera of
// K = 800/800/320/240, and by an 800 x 600 device of K = 900/900/400/300 beside
// it for the two-device runs.
//
// Every call runs in a child process of its own, so that a run that ends the
// process (LAPACK's error handler calls exit(0) on a system that is not
// finite; a crash) ends only the child. A child that returns reports its
// outcome through a pipe and leaves with a status of its own (23); any other
// end is counted as "ended". Outcomes:
//   ended     the child ended inside the run (exit status or signal)
//   hung      the child did not finish within the time limit and was killed
//   refused   the run failed at once because the start is out of bounds
//             (the run says so: a start refusal of its own kind)
//   failed    the run returned another failure (among them a result that
//             calibratedResultFault refuses)
//   success   the run returned a calibration, counted once more as "outside
//             the rule" when a device's result fails calibratedResultFault
//             (K or kc outside the start bound for its image size, or an
//             RMS above half its corners' spacing) and as "not finite" when
//             a returned value is not finite
//
// Usage: start_intrinsics_scan [--jobs N] [--runs LIST] [--entries LIST]
//                              [--timeout S] [--list]
//   --jobs     children at once (default 4)
//   --runs     comma-separated runs (default intrinsic,projector,camproj,stereo)
//   --entries  comma-separated entries (default all: k1 .. tauy, fx, fy, cx, cy)
//   --timeout  seconds a child may take (default 120)
//   --list     print every call that ended the process or hung, with the
//              first line the child printed, and the reason of a refusal
//              and of a failure per run and entry
//
// The program prints one table row per run and entry; its exit status is 1
// when any call ended the process or hung, or a success was not finite or
// outside the rule.

#include "core/calib/cam_proj_calib.h"
#include "core/calib/intrinsic_calibration.h"
#include "core/calib/stereo_calib.h"
#include "core/calib/stereo_run.h"
#include "core/geometry/camera_checks.h"
#include "start_scan_rig.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int kCoefficients = 14;
constexpr int kEntries = kCoefficients + 4;
constexpr int kReturnedStatus = 23; // a child that came back from the run leaves with this

const char* const kRunNames[] = {"intrinsic", "projector", "camproj", "stereo"};
constexpr int kRuns = 4;

const char* runName(int run)
{
    return kRunNames[run];
}

// The entries: the coefficients in OpenCV's order (k1 .. tauy), then fx, fy,
// cx, cy.
const char* entryName(int entry)
{
    static const char* const camera[] = {"fx", "fy", "cx", "cy"};
    return entry < kCoefficients ? distortionCoefficientName(entry) : camera[entry - kCoefficients];
}

// The flags that make OpenCV read and refine coefficient `entry`.
int modelFlags(int entry)
{
    if (entry >= 5 && entry <= 7)
        return cv::CALIB_RATIONAL_MODEL;
    if (entry >= 8 && entry <= 11)
        return cv::CALIB_THIN_PRISM_MODEL;
    if (entry >= 12 && entry <= 13)
        return cv::CALIB_TILTED_MODEL;
    return 0;
}

// The start values scanned: 1e3, 1e5, then every five decades up to 1e300;
// 1e-3, 1e-5, then every ten decades down to 1e-300, the denormals 1e-310,
// 1e-320 and the smallest one; the values the runs were seen to end at; 0;
// each with both signs.
std::vector<double> scannedValues()
{
    std::vector<double> magnitudes = {1e3, 1e5, 1e136, 6.1e-310, 1e-3, 1e-5, 1e-310, 1e-320, 5e-324};
    for (int e = 10; e <= 300; e += 5)
        magnitudes.push_back(std::pow(10.0, e));
    for (int e = 10; e <= 300; e += 10)
        magnitudes.push_back(std::pow(10.0, -e));
    std::sort(magnitudes.begin(), magnitudes.end());
    std::vector<double> values = {0.0};
    for (double m : magnitudes) {
        values.push_back(m);
        values.push_back(-m);
    }
    return values;
}

// ------------------------------------------------------------------ the data

struct Rig : synth::StartScanRig {
    std::string imagePath; // a blank image of the first device's size (the intrinsic run reads its size)
};

bool inside(const std::vector<cv::Point2f>& points, cv::Size size)
{
    for (const cv::Point2f& p : points)
        if (!(p.x >= 0 && p.y >= 0 && p.x <= size.width - 1 && p.y <= size.height - 1))
            return false;
    return true;
}

bool insideBothImages(const Rig& rig)
{
    for (const synth::StartScanDevice& device : rig.devices)
        for (const std::vector<cv::Point2f>& view : device.corners)
            if (!inside(view, device.camera.size))
                return false;
    return true;
}

// ------------------------------------------------------------------ one call

// One call of a run: the start entry and its value, the flags of the device
// that takes the start and which device that is (the two-device runs).
struct Call {
    int run = 0;
    int entry = 0;
    double value = 0;
    int flags = 0;
    int device = 0;
};

enum class Outcome { Ended, Hung, Refused, Failed, Success };

// What a child reports through its pipe.
struct Report {
    Outcome outcome = Outcome::Failed;
    bool finite = true;         // a success's values are finite
    bool withinRule = true;     // a success's devices pass calibratedResultFault
    std::string message;        // a failure's reason, or the rule a success breaks
    bool resultRefused = false; // a failure: the run refused its result (calibratedResultFault)
};

cv::Mat startMatrix(const synth::StartScanDevice& device, const Call& call)
{
    cv::Mat K(device.camera.K, true);
    if (call.entry >= kCoefficients) {
        const int e = call.entry - kCoefficients; // fx, fy, cx, cy
        const int row = e == 0 || e == 2 ? 0 : 1;
        const int col = e < 2 ? row : 2;
        K.at<double>(row, col) = call.value;
    }
    return K;
}

// The start coefficients: as many as the entry's model reads (5; 8 for
// k4..k6, 12 for s1..s4, 14 for taux, tauy: cv::calibrateCamera refuses
// more than its model has), zero but for the entry.
cv::Mat startCoefficients(const Call& call)
{
    const int count = call.entry < 5 || call.entry >= kCoefficients ? 5
                      : call.entry < 8                              ? 8
                      : call.entry < 12                             ? 12
                                                                    : 14;
    cv::Mat kc = cv::Mat::zeros(1, count, CV_64F);
    if (call.entry < kCoefficients)
        kc.at<double>(call.entry) = call.value;
    return kc;
}

bool finite(const cv::Mat& m)
{
    return m.empty() || cv::checkRange(m);
}

Report failure(bool startRefused, const std::string& message, bool resultRefused)
{
    return {startRefused ? Outcome::Refused : Outcome::Failed, true, true, message, resultRefused};
}

// A success, checked against the rule every run applies to its devices'
// results (refuseCalibratedDevices): each device's K and kc within the start
// bound for its image size, and its RMS at most half the spacing of its
// corners. `devices`: each device the run calibrated.
Report success(bool finiteValues, const std::vector<CalibratedDevice>& devices)
{
    Report report{Outcome::Success, finiteValues, true, ""};
    const ResultRefusal refusal = refuseCalibratedDevices(devices);
    if (refusal.refused()) {
        report.withinRule = false;
        report.message = "device " + std::to_string(refusal.device) + ": " + refusal.reason;
    }
    return report;
}

Report runCall(const Rig& rig, const Call& call)
{
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3);
    const int flags = call.flags | modelFlags(call.entry);
    switch (call.run) {
    case 0: {
        const synth::StartScanDevice& d = rig.devices[0];
        IntrinsicCalibrationInput input;
        for (size_t v = 0; v < rig.objectPoints.size(); ++v) {
            IntrinsicImage image;
            image.path = rig.imagePath;
            image.corners = BoardCorners{d.corners[v], rig.objectPoints[v]};
            input.images.push_back(image);
        }
        input.board.patternSize = cv::Size(9, 6);
        input.board.squareWidth = input.board.squareHeight = 20;
        input.K = startMatrix(d, call);
        input.kc = startCoefficients(call);
        input.flags = flags;
        input.criteria = criteria;
        DetectionCache cache;
        const IntrinsicCalibrationResult r = calibrateIntrinsics(input, cache);
        if (!r.ok())
            return failure(r.error == IntrinsicCalibrationError::StartOutOfBounds, r.message,
                           r.error == IntrinsicCalibrationError::ResultOutOfBounds ||
                               r.error == IntrinsicCalibrationError::RmsAboveHalfCornerSpacing);
        return success(std::isfinite(r.rms) && finite(r.K) && finite(r.kc),
                       {{r.K, r.kc, d.camera.size, r.rms, cornerSpacing(d.corners)}});
    }
    case 1: {
        const synth::StartScanDevice& d = rig.devices[0];
        ProjectorCalibInput input;
        input.objectPoints = rig.objectPoints;
        input.projCorners = d.corners;
        input.projectorSize = d.camera.size;
        input.K = startMatrix(d, call);
        input.kc = startCoefficients(call);
        input.flags = flags;
        input.criteria = criteria;
        const ProjectorCalibResult r = calibrateProjectorIntrinsics(input);
        if (!r.ok)
            return failure(r.refusedStart >= 0, r.error, r.refusedResult.refused());
        return success(std::isfinite(r.rms) && finite(r.K) && finite(r.kc),
                       {{r.K, r.kc, d.camera.size, r.rms, cornerSpacing(d.corners)}});
    }
    case 2: {
        CamProjStereoInput input;
        input.objectPoints = rig.objectPoints;
        input.camCorners = rig.devices[0].corners;
        input.projCorners = rig.devices[1].corners;
        input.cameraSize = rig.devices[0].camera.size;
        input.projectorSize = rig.devices[1].camera.size;
        const synth::StartScanDevice& d = rig.devices[static_cast<size_t>(call.device)];
        (call.device == 0 ? input.camK : input.projK) = startMatrix(d, call);
        (call.device == 0 ? input.camKc : input.projKc) = startCoefficients(call);
        (call.device == 0 ? input.camFlags : input.projFlags) = flags;
        input.criteria = criteria;
        const CamProjStereoResult r = calibrateCamProjStereo(input);
        if (!r.ok)
            return failure(r.refusedStart >= 0, r.error, r.refusedResult.refused());
        return success(
            std::isfinite(r.rms) && finite(r.camK) && finite(r.camKc) && finite(r.projK) &&
                finite(r.projKc) && finite(r.R) && finite(r.T) && finite(r.perViewErrors),
            {{r.camK, r.camKc, input.cameraSize, deviceRms(r.perViewErrors, 0, rig.objectPoints),
              cornerSpacing(rig.devices[0].corners)},
             {r.projK, r.projKc, input.projectorSize, deviceRms(r.perViewErrors, 1, rig.objectPoints),
              cornerSpacing(rig.devices[1].corners)}});
    }
    default: {
        StereoViewsInput input;
        input.objectPoints = rig.objectPoints;
        for (size_t k = 0; k < 2; ++k) {
            input.cameras[k].corners = rig.devices[k].corners;
            input.cameras[k].imageSize = rig.devices[k].camera.size;
        }
        StereoViewsCamera& guessed = input.cameras[static_cast<size_t>(call.device)];
        guessed.K = startMatrix(rig.devices[static_cast<size_t>(call.device)], call);
        guessed.kc = startCoefficients(call);
        guessed.flags = flags;
        input.criteria = criteria;
        const StereoCalibration r = calibrateStereoViews(input);
        if (!r.ok)
            return failure(r.refusedStart >= 0, r.error, r.refusedResult.refused());
        std::vector<CalibratedDevice> devices;
        for (int k = 0; k < 2; ++k)
            devices.push_back({r.K[k], r.kc[k], input.cameras[k].imageSize,
                               deviceRms(r.perViewErrors, k, rig.objectPoints),
                               cornerSpacing(rig.devices[k].corners)});
        return success(std::isfinite(r.rms) && finite(r.K[0]) && finite(r.K[1]) && finite(r.kc[0]) &&
                           finite(r.kc[1]) && finite(r.R) && finite(r.T) && finite(r.perViewErrors),
                       devices);
    }
    }
}

// ------------------------------------------------------------- the children

struct Child {
    pid_t pid = -1;
    int pipe = -1;
    size_t call = 0;
    std::string output; // where its stdout and stderr go
    std::chrono::steady_clock::time_point started;
};

struct Result {
    Outcome outcome = Outcome::Failed;
    bool finite = true;
    bool withinRule = true;
    bool resultRefused = false;
    std::string end; // how an ended child ended ("exit 0", "signal 11")
    std::string firstLine;
    std::string message; // a failure's reason
};

[[noreturn]] void childMain(const Rig& rig, const Call& call, int pipe, const std::string& output)
{
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    Report report;
    try {
        report = runCall(rig, call);
    } catch (const std::exception& e) {
        // The runs never throw; one that does is an end of its own kind.
        std::fprintf(stderr, "exception: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(kReturnedStatus + 1);
    }
    // The outcome, whether a success is finite and within the rule, and the
    // start of a failure's reason (the pipe takes far more than this at once).
    std::string bytes = {static_cast<char>(report.outcome), static_cast<char>(report.finite),
                         static_cast<char>(report.withinRule), static_cast<char>(report.resultRefused)};
    bytes += report.message.substr(0, 300);
    if (::write(pipe, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::_Exit(kReturnedStatus + 2);
    std::_Exit(kReturnedStatus);
}

std::string firstLineOf(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

Result collect(const Child& child, int status)
{
    Result result;
    char bytes[512];
    const ssize_t got = ::read(child.pipe, bytes, sizeof bytes);
    ::close(child.pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kReturnedStatus && got >= 4) {
        result.outcome = static_cast<Outcome>(bytes[0]);
        result.finite = bytes[1] != 0;
        result.withinRule = bytes[2] != 0;
        result.resultRefused = bytes[3] != 0;
        result.message.assign(bytes + 4, static_cast<size_t>(got - 4));
    } else {
        result.outcome = Outcome::Ended;
        result.end = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                       : "signal " + std::to_string(WTERMSIG(status));
        result.firstLine = firstLineOf(child.output);
    }
    std::remove(child.output.c_str());
    return result;
}

std::vector<Result> runAll(const Rig& rig, const std::vector<Call>& calls, int jobs, double timeout,
                           const std::string& folder)
{
    std::vector<Result> results(calls.size());
    std::vector<Child> running;
    size_t next = 0, done = 0;
    while (done < calls.size()) {
        while (next < calls.size() && static_cast<int>(running.size()) < jobs) {
            int fds[2];
            if (::pipe(fds) != 0) {
                std::perror("pipe");
                std::exit(2);
            }
            Child child;
            child.call = next;
            child.output = folder + "/child-" + std::to_string(next) + ".txt";
            std::fflush(stdout);
            std::fflush(stderr);
            child.pid = ::fork();
            if (child.pid < 0) {
                std::perror("fork");
                std::exit(2);
            }
            if (child.pid == 0) {
                ::close(fds[0]);
                childMain(rig, calls[next], fds[1], child.output);
            }
            ::close(fds[1]);
            child.pipe = fds[0];
            child.started = std::chrono::steady_clock::now();
            running.push_back(child);
            ++next;
        }
        bool reaped = false;
        for (size_t k = 0; k < running.size(); ++k) {
            int status = 0;
            const pid_t pid = ::waitpid(running[k].pid, &status, WNOHANG);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - running[k].started).count();
            if (pid == 0 && seconds > timeout) {
                ::kill(running[k].pid, SIGKILL);
                ::waitpid(running[k].pid, &status, 0);
                ::close(running[k].pipe);
                std::remove(running[k].output.c_str());
                results[running[k].call].outcome = Outcome::Hung;
            } else if (pid == running[k].pid) {
                results[running[k].call] = collect(running[k], status);
            } else {
                continue;
            }
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
            --k;
            ++done;
            reaped = true;
            if (done % 2000 == 0) {
                std::fprintf(stderr, "%zu of %zu calls done\n", done, calls.size());
                std::fflush(stderr);
            }
        }
        if (!reaped)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return results;
}

// -------------------------------------------------------------------- table

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

int indexOf(const std::string& name, const char* (*nameOf)(int), int count)
{
    for (int i = 0; i < count; ++i)
        if (name == nameOf(i))
            return i;
    return -1;
}

std::string callText(const Call& call)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s %s = %.3g, flags 0x%x%s", kRunNames[call.run], entryName(call.entry),
                  call.value, call.flags | modelFlags(call.entry),
                  call.run >= 2
                      ? (call.device == 0 ? ", start of the first device" : ", start of the second device")
                      : "");
    return text;
}

struct Options {
    int jobs = 4;
    std::vector<int> runs = {0, 1, 2, 3};
    std::vector<int> entries;
    double timeout = 120;
    bool list = false;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 0; i < kEntries; ++i)
        options.entries.push_back(i);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--jobs" && hasValue) {
            options.jobs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--timeout" && hasValue) {
            options.timeout = std::max(1.0, std::atof(argv[++i]));
        } else if (arg == "--list") {
            options.list = true;
        } else if ((arg == "--runs" || arg == "--entries") && hasValue) {
            const bool runs = arg == "--runs";
            std::vector<int>& chosen = runs ? options.runs : options.entries;
            chosen.clear();
            for (const std::string& name : split(argv[++i])) {
                const int k = runs ? indexOf(name, runName, kRuns) : indexOf(name, entryName, kEntries);
                if (k < 0) {
                    std::fprintf(stderr, "unknown %s: %s\n", runs ? "run" : "entry", name.c_str());
                    return false;
                }
                chosen.push_back(k);
            }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--jobs N] [--runs LIST] [--entries LIST] [--timeout S] [--list]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
        return 2;
    // No worker threads in the parent: each child is a fork of it, and a
    // thread pool does not survive a fork.
    cv::setNumThreads(0);

    Rig rig;
    static_cast<synth::StartScanRig&>(rig) = synth::startScanRig();
    if (!insideBothImages(rig)) {
        std::fprintf(stderr, "the rendered board leaves a device's image\n");
        return 2;
    }
    // The children's output and the blank image live in a folder of this run.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/start_intrinsics_scan-XXXXXX";
    std::vector<char> folderName(pattern.begin(), pattern.end());
    folderName.push_back('\0');
    if (!::mkdtemp(folderName.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string folder = folderName.data();
    rig.imagePath = folder + "/blank.png";
    if (!cv::imwrite(rig.imagePath, cv::Mat(rig.devices[0].camera.size, CV_8UC1, cv::Scalar(128)))) {
        std::fprintf(stderr, "cannot write %s\n", rig.imagePath.c_str());
        return 2;
    }

    const std::vector<double> values = scannedValues();
    const int singleFlags[] = {0x1, 0x9, 0x81, 0x89};
    const int pairFlags[] = {0x1, 0x9};
    std::vector<Call> calls;
    for (int run : options.runs)
        for (int entry : options.entries)
            for (double value : values) {
                if (run < 2) {
                    for (int flags : singleFlags)
                        calls.push_back({run, entry, value, flags, 0});
                } else {
                    for (int device = 0; device < 2; ++device)
                        for (int flags : pairFlags)
                            calls.push_back({run, entry, value, flags, device});
                }
            }
    std::printf("%zu calls (%zu values per entry, four flag sets or device-flag pairs each), %d at once\n",
                calls.size(), values.size(), options.jobs);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Result> results = runAll(rig, calls, options.jobs, options.timeout, folder);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(rig.imagePath.c_str());
    ::rmdir(folder.c_str());

    // One row per run and entry.
    struct Row {
        int counts[5] = {0, 0, 0, 0, 0};
        int bad = 0;
        int outsideRule = 0;
        int resultRefused = 0; // of the failures
        double smallestEnded = INFINITY;
        std::string smallestCall;
        void add(const Row& other)
        {
            for (int k = 0; k < 5; ++k)
                counts[k] += other.counts[k];
            bad += other.bad;
            outsideRule += other.outsideRule;
            resultRefused += other.resultRefused;
        }
        int calls() const { return counts[0] + counts[1] + counts[2] + counts[3] + counts[4]; }
    };
    std::map<std::pair<int, int>, Row> rows;
    int endedTotal = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        Row& row = rows[{calls[i].run, calls[i].entry}];
        const Result& r = results[i];
        ++row.counts[static_cast<int>(r.outcome)];
        if (r.outcome == Outcome::Success && !r.finite)
            ++row.bad;
        if (r.outcome == Outcome::Success && !r.withinRule)
            ++row.outsideRule;
        if (r.outcome == Outcome::Failed && r.resultRefused)
            ++row.resultRefused;
        if (r.outcome == Outcome::Ended || r.outcome == Outcome::Hung) {
            ++endedTotal;
            if (std::abs(calls[i].value) < row.smallestEnded) {
                row.smallestEnded = std::abs(calls[i].value);
                row.smallestCall =
                    callText(calls[i]) + " (" + (r.outcome == Outcome::Hung ? "hung" : r.end) + ")";
            }
        }
    }
    std::printf("\n| Run | Entry | Calls | Ended | Hung | Refused | Failed | Success | Outside the rule | "
                "Not finite | "
                "Smallest |value| that ended |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::map<int, Row> perRun;
    Row all;
    for (const auto& [key, row] : rows) {
        perRun[key.first].add(row);
        all.add(row);
        char smallest[32] = "-";
        if (std::isfinite(row.smallestEnded))
            std::snprintf(smallest, sizeof smallest, "%.3g", row.smallestEnded);
        std::printf("| %s | %s | %d | %d | %d | %d | %d | %d | %d | %d | %s |\n", kRunNames[key.first],
                    entryName(key.second), row.calls(), row.counts[0], row.counts[1], row.counts[2],
                    row.counts[3], row.counts[4], row.outsideRule, row.bad, smallest);
    }
    // Per run; "result refused" counts the failures that are the rule's
    // refusal of a calibrated result.
    std::printf(
        "\n| Run | Calls | Ended | Hung | Refused | Failed | Failed: result refused | Success | "
        "Success outside the rule | Success not finite |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& [run, row] : perRun)
        std::printf("| %s | %d | %d | %d | %d | %d | %d | %d | %d | %d |\n", kRunNames[run], row.calls(),
                    row.counts[0], row.counts[1], row.counts[2], row.counts[3], row.resultRefused,
                    row.counts[4], row.outsideRule, row.bad);
    std::printf("| all | %d | %d | %d | %d | %d | %d | %d | %d | %d |\n", all.calls(), all.counts[0],
                all.counts[1], all.counts[2], all.counts[3], all.resultRefused, all.counts[4],
                all.outsideRule, all.bad);
    std::printf("\n%.0f s in all\n", seconds);

    if (options.list) {
        std::printf("\nCalls that ended the process or hung:\n");
        for (size_t i = 0; i < calls.size(); ++i)
            if (results[i].outcome == Outcome::Ended || results[i].outcome == Outcome::Hung)
                std::printf("  %s: %s  %s\n", callText(calls[i]).c_str(),
                            results[i].outcome == Outcome::Hung ? "hung" : results[i].end.c_str(),
                            results[i].firstLine.c_str());
        std::printf("\nSuccesses outside the rule:\n");
        for (size_t i = 0; i < calls.size(); ++i)
            if (results[i].outcome == Outcome::Success && !results[i].withinRule)
                std::printf("  %s: %s\n", callText(calls[i]).c_str(), results[i].message.c_str());
        std::printf("\nSmallest per run and entry:\n");
        for (const auto& [key, row] : rows)
            if (!row.smallestCall.empty())
                std::printf("  %s\n", row.smallestCall.c_str());
        // One reason per run, entry and kind of failure: that of the
        // largest value of the entry.
        std::printf("\nRefusals and failures, the reason given for the largest value:\n");
        std::map<std::tuple<int, int, int>, size_t> largest;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (results[i].outcome != Outcome::Refused && results[i].outcome != Outcome::Failed)
                continue;
            const auto key =
                std::make_tuple(calls[i].run, calls[i].entry, static_cast<int>(results[i].outcome));
            const auto it = largest.find(key);
            if (it == largest.end() || std::abs(calls[i].value) > std::abs(calls[it->second].value))
                largest[key] = i;
        }
        for (const auto& [key, i] : largest)
            std::printf("  %s: %s: %s\n", callText(calls[i]).c_str(),
                        results[i].outcome == Outcome::Refused ? "refused" : "failed",
                        results[i].message.c_str());
    }
    return endedTotal > 0 || all.bad > 0 || all.outsideRule > 0 ? 1 : 0;
}
