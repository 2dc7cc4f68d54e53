#include "fuzz_targets.h"

#include "core/io/corner_file.h"
#include "core/io/intrinsics_file.h"
#include "core/io/project_file.h"
#include "core/io/tcp_pose_file.h"
#include "core/structured_light/gray_code_decoder.h"
#include "core/structured_light/gray_code_pattern.h"
#include "core/structured_light/image_sets.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_targets {

namespace {

const QTemporaryDir& folder()
{
    static const QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder for the fuzz inputs\n");
        std::abort();
    }
    return dir;
}

} // namespace

std::string writeInput(const std::string& fileName, const uint8_t* data, size_t size)
{
    const std::string path = folder().filePath(QString::fromStdString(fileName)).toStdString();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    return path;
}

void projectFile(const uint8_t* data, size_t size)
{
    const std::string path = writeInput("project.yml", data, size);
    Project project;
    const ProjectReadResult result = readProjectFile(path, project);
    // A failure always says what failed.
    if (!result.ok && result.message.empty())
        std::abort();
}

void cornerFile(const uint8_t* data, size_t size)
{
    writeInput("image.yml", data, size);
    const QString image = QString::fromStdString(writeInput("image.png", nullptr, 0));
    std::vector<cv::Point2f> points;
    std::vector<cv::Point3f> object;
    QString error;
    const CornerFileStatus status = readCornerFile(image, points, object, error);
    if (status == CornerFileStatus::Loaded && (points.empty() || points.size() != object.size()))
        std::abort();
    if (status == CornerFileStatus::Invalid && error.isEmpty())
        std::abort();
}

void intrinsicsFile(const uint8_t* data, size_t size)
{
    const QString path = QString::fromStdString(writeInput("camera_intr.yml", data, size));
    IntrinsicsData intrinsics;
    QString error;
    const IntrinsicsFileStatus status = readIntrinsicsFile(path, intrinsics, error);
    if (status == IntrinsicsFileStatus::Ok) {
        if (intrinsics.K.empty() && intrinsics.kc.empty() && intrinsics.imageSize.area() == 0)
            std::abort();
        if (!intrinsics.K.empty() && (intrinsics.K.rows != 3 || intrinsics.K.cols != 3))
            std::abort();
    } else if (status != IntrinsicsFileStatus::CannotOpen && error.isEmpty()) {
        std::abort();
    }
}

namespace {

// An independent reading of a text pose file: its lines (a UTF-8 byte order
// mark at the start dropped), and of each line the first six fields between
// white space, each of which std::from_chars must read whole as a finite
// double (one leading '+' allowed). The poses of the lines read so, up to the
// first line that is not.
std::vector<std::array<double, 6>> referenceTextPoses(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
    };
    std::vector<std::array<double, 6>> poses;
    size_t start = 0;
    while (start < text.size()) {
        const size_t newline = text.find('\n', start);
        const size_t stop = newline == std::string::npos ? text.size() : newline;
        const std::string line = text.substr(start, stop - start);
        start = stop + 1;
        std::array<double, 6> pose{};
        size_t at = 0;
        for (double& value : pose) {
            while (at < line.size() && blank(line[at]))
                ++at;
            size_t end = at;
            while (end < line.size() && !blank(line[end]))
                ++end;
            size_t first = at;
            if (end - first > 1 && line[first] == '+' && line[first + 1] != '-' && line[first + 1] != '+')
                ++first;
            const char* begin = line.data() + first;
            const std::from_chars_result read = std::from_chars(begin, line.data() + end, value);
            if (first == end || read.ec != std::errc() || read.ptr != line.data() + end ||
                !std::isfinite(value))
                return poses;
            at = end;
        }
        poses.push_back(pose);
    }
    return poses;
}

} // namespace

// The same bytes as an XML and as a text pose file. The text file's poses
// are also checked against an independent reading: every value is read whole
// or the line is refused.
void tcpPoseFile(const uint8_t* data, size_t size)
{
    for (const char* name : {"poses.xml", "poses.txt"}) {
        const QString path = QString::fromStdString(writeInput(name, data, size));
        const TcpPoseFileResult result = loadTcpPoseFile(path);
        if (result.poses.size() != result.rowTexts.size())
            std::abort();
        // A failed read always says so in the log or in the open error.
        if (result.outcome == TcpReadOutcome::Failed && result.log.empty() && result.openError.isEmpty())
            std::abort();
        for (const TcpPose& p : result.poses)
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.rx) ||
                !std::isfinite(p.ry) || !std::isfinite(p.rz))
                std::abort();
        if (QString(name).endsWith("txt")) {
            const std::vector<std::array<double, 6>> reference = referenceTextPoses(data, size);
            if (result.poses.size() != reference.size())
                std::abort();
            for (size_t i = 0; i < reference.size(); ++i) {
                const TcpPose& p = result.poses[i];
                if (std::array<double, 6>{p.x, p.y, p.z, p.rx, p.ry, p.rz} != reference[i])
                    std::abort();
            }
        }
    }
}

// A folder of one image set of a small projector whose captures are the
// pattern images themselves, with one of them replaced by the bytes: the
// first byte chooses which image and the second its file type.
void imageSetFolder(const uint8_t* data, size_t size)
{
    constexpr int kWidth = 24, kHeight = 10;
    static const std::string root = [] {
        const std::string folder = writeInput("sets", nullptr, 0);
        std::remove(folder.c_str());
        const std::string set = folder + "/pose00";
        if (!QDir().mkpath(QString::fromStdString(set)) ||
            writeGrayCodePatterns(set, kWidth, kHeight) != grayCodeImageCount(kWidth, kHeight))
            std::abort();
        return folder;
    }();
    const int count = grayCodeImageCount(kWidth, kHeight);
    const int replaced = size > 0 ? data[0] % count : 0;
    static const char* const kSuffixes[] = {"png", "jpg", "bmp", "PNG"};
    const char* suffix = kSuffixes[size > 1 ? data[1] % 4 : 0];

    // Restore the set, then put the bytes in place of one capture.
    const std::string set = root + "/pose00";
    for (const QString& name : QDir(QString::fromStdString(set)).entryList(QDir::Files))
        QFile::remove(QString::fromStdString(set) + "/" + name);
    writeGrayCodePatterns(set, kWidth, kHeight);
    const std::string target = set + cv::format("/%02d.", replaced);
    std::remove((target + "png").c_str());
    FILE* f = std::fopen((target + suffix).c_str(), "wb");
    if (!f)
        std::abort();
    if (size > 2 && std::fwrite(data + 2, 1, size - 2, f) != size - 2)
        std::abort();
    std::fclose(f);

    const std::vector<ImageSetFolder> sets = listImageSets(QString::fromStdString(root));
    for (const ImageSetFolder& s : sets) {
        std::vector<std::string> files;
        for (const QString& name : s.files)
            files.push_back((s.path + "/" + name).toStdString());
        cv::Mat decoded, minMax;
        const DecodeResult result = decodeImageSetImages(
            static_cast<int>(files.size()),
            [&](int i) { return i >= 0 && i < (int)files.size() ? loadGrayscaleImage(files[i]) : cv::Mat(); },
            decoded, minMax, cv::Size(kWidth, kHeight), 0.5f, 5);
        if (result.ok == decoded.empty())
            std::abort();
        if (!result.ok && result.error.empty())
            std::abort();
    }
}

const std::vector<Target>& coreTargets()
{
    static const std::vector<Target> targets = {
        {"project_file", projectFile},
        {"corner_file", cornerFile},
        {"intrinsics_file", intrinsicsFile},
        {"tcp_pose_file", tcpPoseFile},
        {"image_set_folder", imageSetFolder},
        {"line_detection", lineDetection},
        {"jlinkage_vanishing_points", jlinkageVanishingPoints},
        {"manhattan_pose", manhattanPose},
        {"gray_code_decoder", grayCodeDecoder},
        {"axyb_solver", axybSolver},
        {"stereo_rectification", stereoRectification},
        {"intrinsic_start_guess", intrinsicStartGuess},
        {"projector_start_guess", projectorStartGuess},
        {"cam_proj_start_guess", camProjStartGuess},
        {"stereo_start_guess", stereoStartGuess},
    };
    return targets;
}

} // namespace fuzz_targets
