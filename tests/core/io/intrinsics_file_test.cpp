// The intrinsics file: its name, writing and reading back a known camera,
// and files that are refused with a reason.

#include "core/io/intrinsics_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each test gets a fresh temporary folder, so files written by one test never reach another.
class IntrinsicsFile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath("Cam0_intr.yml"); }
    // ASSERT inside this void helper only returns from the helper. The calling test goes on and
    // then fails at the read.
    void writeText(const char* text)
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // f closes when it goes out of scope, so the text is flushed before the following read.
        f.write(text);
    }
};

TEST_F(IntrinsicsFile, NameOfASensor)
{
    EXPECT_EQ(intrinsicsFileName("Cam0"), QString("Cam0_intr.yml"));
    // The slash becomes an underscore and the dots stay, so the result is a single file name with
    // no folder part.
    EXPECT_EQ(intrinsicsFileName("../left"), QString(".._left_intr.yml"));
}

// A camera written by the calibration comes back exactly, with its image
// size; the keys are the ones other tools read.
TEST_F(IntrinsicsFile, WritesAndReadsBackAKnownCamera)
{
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 912.25, 0, 401.5, 0, 915.125, 297.75, 0, 0, 1);
    const struct {
        const char* what;
        cv::Mat kc;
    } cases[] = {
        {"five coefficients", (cv::Mat_<double>(1, 5) << -0.12, 0.031, 0.0007, -0.0004, 0.0021)},
        {"eight coefficients", (cv::Mat_<double>(1, 8) << -0.1, 0.02, 0, 0, 0.001, 0.3, -0.01, 0.002)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString error = "stale";
        ASSERT_EQ(writeIntrinsicsFile(path(), cv::Size(800, 600), K, c.kc, 0.1875, error),
                  IntrinsicsFileStatus::Ok);
        EXPECT_TRUE(error.isEmpty());

        // The file is read directly with cv::FileStorage to check the key names reprojErrRMS and
        // imgSize apart from readIntrinsicsFile.
        cv::FileStorage fs(path().toStdString(), cv::FileStorage::READ);
        ASSERT_TRUE(fs.isOpened());
        EXPECT_DOUBLE_EQ(static_cast<double>(fs["reprojErrRMS"]), 0.1875);
        cv::Size size;
        fs["imgSize"] >> size;
        EXPECT_EQ(size, cv::Size(800, 600));

        IntrinsicsData data;
        ASSERT_EQ(readIntrinsicsFile(path(), data, error), IntrinsicsFileStatus::Ok) << error.toStdString();
        EXPECT_EQ(data.imageSize, cv::Size(800, 600));
        ASSERT_EQ(data.K.type(), CV_64F);
        // A norm of exactly 0 requires the write and read to keep each double without rounding.
        EXPECT_EQ(cv::norm(data.K, K, cv::NORM_INF), 0.0);
        ASSERT_EQ(data.kc.type(), CV_64F);
        EXPECT_EQ(data.kc.size(), c.kc.size());
        EXPECT_EQ(cv::norm(data.kc, c.kc, cv::NORM_INF), 0.0);
    }
}

TEST_F(IntrinsicsFile, PartsMayBeMissing)
{
    // The file has no K, kc is stored as a 4x1 float matrix, and imgSize has a zero width, which
    // is enough for a successful read.
    writeText("%YAML:1.0\n---\nkc: !!opencv-matrix\n   rows: 4\n   cols: 1\n   dt: f\n"
              "   data: [ 0.1, 0.2, 0.3, 0.4 ]\nimgSize: [ 0, 480 ]\n");
    IntrinsicsData data;
    QString error;
    ASSERT_EQ(readIntrinsicsFile(path(), data, error), IntrinsicsFileStatus::Ok) << error.toStdString();
    EXPECT_TRUE(data.K.empty());
    EXPECT_EQ(data.kc.size(), cv::Size(4, 1)) << "a column is read as one row";
    EXPECT_EQ(data.imageSize, cv::Size(0, 0)) << "a size that is not positive is ignored";
}

TEST_F(IntrinsicsFile, FilesThatDoNotFitAreRefused)
{
    const struct {
        const char* what;
        const char* text;
        IntrinsicsFileStatus status;
        // The default empty text is contained in any string, so cases without it only require a
        // non-empty error.
        const char* mentions = "";
    } cases[] = {
        {"no known key", "%YAML:1.0\n---\nfoo: 1\n", IntrinsicsFileStatus::NoKeys, "none of"},
        // A size that is not usable, and nothing else: nothing to import.
        {"only an empty imgSize", "%YAML:1.0\nimgSize:\n", IntrinsicsFileStatus::NoKeys,
         "\"imgSize\" is not"},
        {"only imgSize [0, 0]", "%YAML:1.0\n---\nimgSize: [ 0, 0 ]\nreprojErrRMS: 0.2\n",
         IntrinsicsFileStatus::NoKeys, "neither \"K\" nor \"kc\""},
        {"K 3x4",
         "%YAML:1.0\n---\nK: !!opencv-matrix\n   rows: 3\n   cols: 4\n   dt: d\n"
         "   data: [ 1., 0., 0., 0., 0., 1., 0., 0., 0., 0., 1., 0. ]\n",
         IntrinsicsFileStatus::BadCameraMatrix},
        {"K with zero focal length",
         "%YAML:1.0\n---\nK: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
         "   data: [ 0., 0., 1., 0., 1., 1., 0., 0., 1. ]\n",
         IntrinsicsFileStatus::BadCameraMatrix},
        {"K a number", "%YAML:1.0\n---\nK: 5\n", IntrinsicsFileStatus::BadCameraMatrix},
        {"kc of three",
         "%YAML:1.0\n---\nkc: !!opencv-matrix\n   rows: 1\n   cols: 3\n   dt: d\n   data: [ 1., 2., 3. ]\n",
         IntrinsicsFileStatus::BadDistortion},
        {"broken YAML", "%YAML:1.0\nK: [1, 2\n  kc: {{{\n", IntrinsicsFileStatus::Unreadable},
        // A file that opened but holds nothing to parse is not one that
        // cannot be opened.
        {"empty file", "", IntrinsicsFileStatus::Unreadable, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case overwrites the one file at path(), truncating what the previous case wrote.
        writeText(c.text);
        IntrinsicsData data;
        QString error;
        EXPECT_EQ(readIntrinsicsFile(path(), data, error), c.status);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(error.contains(c.mentions)) << error.toStdString();
        // A refused read must leave K and kc empty, not partly filled.
        EXPECT_TRUE(data.K.empty());
        EXPECT_TRUE(data.kc.empty());
    }
    IntrinsicsData data;
    QString error;
    // A file that does not exist gives CannotOpen, distinct from the Unreadable status of a file
    // that opened but failed to parse.
    EXPECT_EQ(readIntrinsicsFile(dir.filePath("missing.yml"), data, error), IntrinsicsFileStatus::CannotOpen);
    // The writer does not create missing folders; a path through them gives CannotOpen with a
    // reason.
    EXPECT_EQ(writeIntrinsicsFile(dir.filePath("no/such/folder/x_intr.yml"), cv::Size(1, 1),
                                  cv::Mat::eye(3, 3, CV_64F), cv::Mat(), 0, error),
              IntrinsicsFileStatus::CannotOpen);
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
