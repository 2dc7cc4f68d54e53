// The TCP pose reader: both formats, the carried-over XML values, and a table
// of bad files, each with its outcome, its log line and the poses kept.

#include "core/io/tcp_pose_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

class TcpPoseFile : public ::testing::Test {
protected:
    QTemporaryDir dir;

    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = QDir(dir.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    static bool logHas(const TcpPoseFileResult& r, const QString& text, bool error)
    {
        for (const TcpLogLine& l : r.log)
            if (l.text.contains(text) && l.error == error)
                return true;
        return false;
    }
    static QString logText(const TcpPoseFileResult& r)
    {
        QString s;
        for (const TcpLogLine& l : r.log)
            s += (l.error ? "[E] " : "") + l.text + "\n";
        return s;
    }
};

TEST_F(TcpPoseFile, XmlAttributesAndDefaults)
{
    const QString path = write("poses.xml", R"(<?xml version="1.0"?>
<TCP_Poses>
  <Pose ID="7" Name="home"><X>1.5</X><Y>2</Y><Z>-3e-1</Z><RX>0.1</RX><RY>0.2</RY><RZ>0.3</RZ></Pose>
  <Pose ID="abc"><RZ>0.9</RZ><X>4</X><Note><Deep>1</Deep></Note><X>5</X><RY>1</RY><Z>2</Z><Y>3</Y><RX>0</RX></Pose>
  <Pose Name="third"><X>0</X><Y>0</Y><Z>0</Z><RX>0</RX><RY>0</RY><RZ>0</RZ></Pose>
  <Pose><X>1</X><Y>1</Y><Z>1</Z><RX>0</RX><RY>0</RY><RZ>0</RZ></Pose>
</TCP_Poses>
)");
    const TcpPoseFileResult r = loadTcpPoseFile(path);
    ASSERT_EQ(r.outcome, TcpReadOutcome::Completed) << logText(r).toStdString();
    ASSERT_EQ(r.poses.size(), 4u);
    ASSERT_EQ(r.rowTexts.size(), 4u);
    EXPECT_EQ(r.poses[0].id, 7);
    EXPECT_EQ(r.poses[0].name, "home");
    EXPECT_EQ(r.rowTexts[0], "ID: 7 Name: home");
    EXPECT_DOUBLE_EQ(r.poses[0].x, 1.5);
    EXPECT_DOUBLE_EQ(r.poses[0].z, -0.3);
    // A non-integer ID reads 0 and shows as written; the children come in
    // any order, a repeated one wins and unknown ones are skipped.
    EXPECT_EQ(r.poses[1].id, 0);
    EXPECT_EQ(r.rowTexts[1], "ID: abc ");
    EXPECT_EQ(r.poses[1].name, "TCP_1");
    EXPECT_DOUBLE_EQ(r.poses[1].x, 5);
    EXPECT_DOUBLE_EQ(r.poses[1].y, 3);
    EXPECT_DOUBLE_EQ(r.poses[1].z, 2);
    EXPECT_DOUBLE_EQ(r.poses[1].ry, 1);
    EXPECT_DOUBLE_EQ(r.poses[1].rz, 0.9);
    EXPECT_EQ(r.poses[2].id, 2);
    EXPECT_EQ(r.rowTexts[2], "Name: third");
    EXPECT_DOUBLE_EQ(r.poses[2].rz, 0);
    EXPECT_EQ(r.poses[3].name, "TCP_3");
    EXPECT_EQ(r.rowTexts[3], "");
    EXPECT_TRUE(logHas(r, "Parsing " + path, false));
    EXPECT_TRUE(logHas(r, "Found 4 tcp entries", false));
}

// A pose that lacks one of its six values is refused, as a typo in one is:
// it would otherwise silently take another pose's value and pair its image
// with a pose the robot never took. The message names the pose as the file
// does (its ID and Name as written, its place and line) and the element.
TEST_F(TcpPoseFile, XmlPoseWithoutAnElementIsRefused)
{
    const char* const names[6] = {"X", "Y", "Z", "RX", "RY", "RZ"};
    // A controller's file of 14 poses numbered from 1, one element a line.
    auto file = [&](int poseId, const QString& dropped, const QString& attributes) {
        QByteArray xml = "<?xml version=\"1.0\"?>\n<TCP_Poses>\n";
        for (int id = 1; id <= 14; ++id) {
            xml += id == poseId ? "  <Pose" + attributes.toUtf8() + ">\n"
                                : QString("  <Pose ID=\"%1\" Name=\"P%1\">\n").arg(id).toUtf8();
            for (int k = 0; k < 6; ++k)
                if (!(id == poseId && dropped == names[k]))
                    xml += QString("    <%1>%2</%1>\n").arg(names[k]).arg(0.1 * id + k).toUtf8();
            xml += "  </Pose>\n";
        }
        return xml + "</TCP_Poses>\n";
    };
    struct Case {
        int poseId; // the pose's place in the file, from 1
        const char* element;
        QString attributes;
        QString message;
    };
    // Pose n opens at line 3 + 8 (n - 1) (the declaration, the root, then 8 lines a pose).
    const std::vector<Case> cases = {
        {6, "RZ", " ID=\"6\" Name=\"P6\"",
         "Pose ID 6 \"P6\" (<Pose> 6 of the file, at line 43) has no RZ element: every pose needs X, Y, Z, "
         "RX, RY and RZ"},
        {1, "X", " ID=\"1\" Name=\"P1\"",
         "Pose ID 1 \"P1\" (<Pose> 1 of the file, at line 3) has no X element"},
        {2, "Y", " ID=\"20\"", "Pose ID 20 (<Pose> 2 of the file, at line 11) has no Y element"},
        {9, "Z", " Name=\"approach\"",
         "Pose \"approach\" (<Pose> 9 of the file, at line 67) has no Z element"},
        {14, "RX", "", "<Pose> 14 of the file, at line 107 has no RX element"},
        {13, "RY", " ID=\"13\" Name=\"P13\"", "(<Pose> 13 of the file, at line 99) has no RY element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " of pose " + std::to_string(c.poseId));
        const TcpPoseFileResult r =
            loadTcpPoseFile(write("poses.xml", file(c.poseId, c.element, c.attributes)));
        EXPECT_EQ(r.outcome, TcpReadOutcome::Failed);
        EXPECT_TRUE(logHas(r, c.message, true)) << logText(r).toStdString();
        EXPECT_FALSE(logHas(r, "tcp entries", false)) << logText(r).toStdString();
        // The poses before it stay, each with its own values.
        ASSERT_EQ(r.poses.size(), static_cast<size_t>(c.poseId - 1));
        ASSERT_EQ(r.rowTexts.size(), r.poses.size());
        for (size_t i = 0; i < r.poses.size(); ++i) {
            EXPECT_EQ(r.poses[i].id, static_cast<int>(i) + 1);
            EXPECT_DOUBLE_EQ(r.poses[i].rz, 0.1 * double(i + 1) + 5);
        }
    }
    // The same file whole reads all 14 poses.
    const TcpPoseFileResult whole = loadTcpPoseFile(write("whole.xml", file(0, "", "")));
    EXPECT_EQ(whole.outcome, TcpReadOutcome::Completed) << logText(whole).toStdString();
    EXPECT_EQ(whole.poses.size(), 14u);
    EXPECT_TRUE(logHas(whole, "Found 14 tcp entries", false));
}

TEST_F(TcpPoseFile, TextLinesExtraFieldsAndExponents)
{
    const QString path = write("poses.txt", "1 2 3 0 0 0 extra\n-1.5e3\t2.25 0 0.1 -0.2 3e-2\r\n");
    const TcpPoseFileResult r = loadTcpPoseFile(path);
    ASSERT_EQ(r.outcome, TcpReadOutcome::Completed) << logText(r).toStdString();
    ASSERT_EQ(r.poses.size(), 2u);
    EXPECT_DOUBLE_EQ(r.poses[0].x, 1);
    EXPECT_DOUBLE_EQ(r.poses[0].z, 3);
    EXPECT_DOUBLE_EQ(r.poses[1].x, -1500);
    EXPECT_DOUBLE_EQ(r.poses[1].rz, 0.03);
    EXPECT_EQ(r.poses[1].id, 1);
    EXPECT_EQ(r.poses[1].name, "TCP_1");
    EXPECT_EQ(r.rowTexts[1], "TCP_1");
    EXPECT_TRUE(logHas(r, "Found 2 tcp entries", false));
}

// Only values that are not finite are refused: very large finite values and
// a zero rotation vector are poses like any other.
TEST_F(TcpPoseFile, LargeValuesAndZeroRotationAreRead)
{
    for (const char* file : {"big.txt", "big.xml"}) {
        SCOPED_TRACE(file);
        const bool xml = QString(file).endsWith("xml");
        const QByteArray content =
            xml ? "<TCP_Poses><Pose><X>1e154</X><Y>-2e300</Y><Z>0</Z><RX>0</RX><RY>0</RY><RZ>0</RZ></Pose>"
                  "</TCP_Poses>"
                : "1e154 -2e300 0 0 0 0\n";
        const TcpPoseFileResult r = loadTcpPoseFile(write(file, content));
        ASSERT_EQ(r.outcome, TcpReadOutcome::Completed) << logText(r).toStdString();
        ASSERT_EQ(r.poses.size(), 1u);
        EXPECT_DOUBLE_EQ(r.poses[0].x, 1e154);
        EXPECT_DOUBLE_EQ(r.poses[0].y, -2e300);
        EXPECT_EQ(r.poses[0].rx, 0);
        EXPECT_EQ(r.poses[0].rz, 0);
    }
}

TEST_F(TcpPoseFile, EmptyRootCompletesWithNoPoses)
{
    const TcpPoseFileResult r = loadTcpPoseFile(write("none.xml", "<TCP_Poses></TCP_Poses>"));
    EXPECT_EQ(r.outcome, TcpReadOutcome::Completed);
    EXPECT_TRUE(r.poses.empty());
    EXPECT_TRUE(logHas(r, "Found 0 tcp entries", false));
}

TEST_F(TcpPoseFile, MissingPathIsNoFileAndSilent)
{
    for (const QString& path : {QString(), QDir(dir.path()).filePath("absent.xml")}) {
        const TcpPoseFileResult r = loadTcpPoseFile(path);
        EXPECT_EQ(r.outcome, TcpReadOutcome::NoFile);
        EXPECT_TRUE(r.log.empty());
        EXPECT_TRUE(r.poses.empty());
    }
}

TEST_F(TcpPoseFile, BadFilesFailWithTheirMessageAndKeepThePosesBefore)
{
    const QByteArray good = "<Pose><X>1</X><Y>2</Y><Z>3</Z><RX>0</RX><RY>0</RY><RZ>0</RZ></Pose>";
    struct Case {
        const char* what;
        const char* file;
        QByteArray content;
        QString message; // %1 is the path
        size_t kept;
    };
    const std::vector<Case> cases = {
        {"upper-case suffix", "poses.XML", "<TCP_Poses/>",
         "Only *.xml and *.txt file extensions can be read.", 0},
        {"unknown suffix", "poses.csv", "1 2 3 0 0 0\n", "Only *.xml and *.txt file extensions can be read.",
         0},
        {"empty xml", "empty.xml", "", "Incorrect file entry: expected <TCP_Poses>", 0},
        {"wrong root", "root.xml", "<Poses>" + good + "</Poses>",
         "Incorrect file entry: expected <TCP_Poses>", 0},
        {"not well-formed, pose being read dropped", "broken.xml",
         "<TCP_Poses>" + good + "<Pose><X>4</X><Y>5</Y", "Error: ", 1},
        {"unknown element under the root", "unknown.xml",
         "<TCP_Poses>" + good + "<Comment>x</Comment>" + good + "</TCP_Poses>",
         "Unexpected element <Comment>", 1},
        {"first pose lacks a value", "first.xml",
         "<TCP_Poses><Pose><X>1</X><Y>2</Y><Z>3</Z><RX>0</RX><RY>0</RY></Pose></TCP_Poses>",
         "<Pose> 1 of the file, at line 1 has no RZ element", 0},
        {"second pose lacks a value", "second.xml",
         "<TCP_Poses>" + good +
             "<Pose ID=\"2\"><X>1</X><Y>2</Y><Z>3</Z><RX>0</RX><RZ>0</RZ></Pose></TCP_Poses>",
         "Pose ID 2 (<Pose> 2 of the file, at line 1) has no RY element", 1},
        {"value not a number", "nan.xml",
         "<TCP_Poses>" + good + "<Pose Name=\"bad\"><X>1,5</X></Pose>" + good + "</TCP_Poses>",
         "Pose \"bad\" (<Pose> 2 of the file, at line 1): X value '1,5' is not a finite number", 1},
        {"value not finite", "inf.xml", "<TCP_Poses>" + good + "<Pose><Y>inf</Y></Pose></TCP_Poses>",
         "Y value 'inf' is not a finite number", 1},
        {"text line with five numbers", "five.txt", "1 2 3 0 0 0\n4 5 6 0 0 0\n1 2 3 4 5\n7 8 9 0 0 0\n",
         "Invalid line 2 in file %1: pose TCP_2 has 5 numbers and no RZ value", 2},
        {"text line with two numbers and a carriage return", "two.txt", "1 2 3 0 0 0\r\n4 5 \r\n",
         "Invalid line 1 in file %1: pose TCP_1 has 2 numbers and no Z value", 1},
        {"text header", "header.txt", "x y z rx ry rz\n1 2 3 0 0 0\n",
         "Invalid line 0 in file %1: pose TCP_0, X value 'x' is not a number", 0},
        {"text trailing empty line", "blank.txt", "1 2 3 0 0 0\n\n",
         "Invalid line 1 in file %1: the line is empty", 1},
        {"text not finite", "nan.txt", "1 2 3 0 0 0\n1 nan 3 0 0 0\n",
         "Invalid line 1 in file %1: pose TCP_1, Y value 'nan' is not a number", 1},
        {"text overflow", "huge.txt", "1 2 1e999 0 0 0\n", "Invalid line 0 in file %1", 0},
        {"text overflow names the pose and the value", "huge2.txt", "1 2 3 0 0 0\n4 -1e400 6 0 0 0\n",
         "Invalid line 1 in file %1: pose TCP_1, Y value '-1e400' is not a finite number", 1},
        {"text decimal comma", "comma.txt", "1,5 2 3 0 0 0\n", "Invalid line 0 in file %1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = write(c.file, c.content);
        const TcpPoseFileResult r = loadTcpPoseFile(path);
        EXPECT_EQ(r.outcome, TcpReadOutcome::Failed) << logText(r).toStdString();
        const QString message = c.message.contains("%1") ? c.message.arg(path) : c.message;
        EXPECT_TRUE(logHas(r, message, true)) << logText(r).toStdString();
        EXPECT_FALSE(logHas(r, "tcp entries", false)) << logText(r).toStdString();
        EXPECT_EQ(r.poses.size(), c.kept);
        EXPECT_EQ(r.rowTexts.size(), r.poses.size());
        for (const TcpPose& p : r.poses)
            for (const double v : {p.x, p.y, p.z, p.rx, p.ry, p.rz})
                EXPECT_TRUE(std::isfinite(v));
    }
}

// A path that exists but cannot be opened as a file (a folder named like a
// pose file, which stops even a privileged user).
TEST_F(TcpPoseFile, UnopenableFileAsksForAMessageBox)
{
    const QString path = QDir(dir.path()).filePath("folder.txt");
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.txt"));
    const TcpPoseFileResult r = loadTcpPoseFile(path);
    EXPECT_EQ(r.outcome, TcpReadOutcome::Failed);
    EXPECT_TRUE(r.openFailed);
    EXPECT_EQ(r.openError, QString("Failed to open file %1.\n").arg(path));
    EXPECT_TRUE(r.log.empty());
    EXPECT_TRUE(r.poses.empty());
}

} // namespace
