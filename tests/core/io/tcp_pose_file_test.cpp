// The TCP pose reader: both formats, the carried-over XML values, and a table
// of bad files, each with its outcome, its log line and the poses kept.

#include "core/io/tcp_pose_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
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
    // A warning (dark yellow in the dialogs) holding the text.
    static bool logWarns(const TcpPoseFileResult& r, const QString& text)
    {
        for (const TcpLogLine& l : r.log)
            if (l.text.contains(text) && l.warning && !l.error)
                return true;
        return false;
    }
    static QString logText(const TcpPoseFileResult& r)
    {
        QString s;
        for (const TcpLogLine& l : r.log)
            s += (l.error ? "[E] " : l.warning ? "[W] " : "") + l.text + "\n";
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

// A Pose that lacks one of its six values keeps the value of the Pose
// before it, as the format carries values over, and the log says so in a
// warning naming the pose as the file does (its ID and Name as written, its
// place and line), the element and the value it took. The first Pose has no
// pose before it and is refused.
TEST_F(TcpPoseFile, XmlPoseWithoutAnElementTakesItFromThePoseBeforeWithAWarning)
{
    const char* const names[6] = {"X", "Y", "Z", "RX", "RY", "RZ"};
    // A controller's file of 14 poses numbered from 1, one element a line;
    // pose `poseId` (and the one after it when `twice`) lacks `dropped`.
    auto file = [&](int poseId, const QString& dropped, const QString& attributes, bool twice = false) {
        QByteArray xml = "<?xml version=\"1.0\"?>\n<TCP_Poses>\n";
        for (int id = 1; id <= 14; ++id) {
            const bool lacks = id == poseId || (twice && id == poseId + 1);
            xml += id == poseId ? "  <Pose" + attributes.toUtf8() + ">\n"
                                : QString("  <Pose ID=\"%1\" Name=\"P%1\">\n").arg(id).toUtf8();
            for (int k = 0; k < 6; ++k)
                if (!(lacks && dropped == names[k]))
                    xml += QString("    <%1>%2</%1>\n").arg(names[k]).arg(0.1 * id + k).toUtf8();
            xml += "  </Pose>\n";
        }
        return xml + "</TCP_Poses>\n";
    };
    const auto written = [](int id, int k) { return 0.1 * id + k; };
    struct Case {
        int poseId; // the pose's place in the file, from 1
        const char* element;
        QString attributes;
        QString warning; // empty: refused with `refusal`
        QString refusal;
        bool twice = false; // the pose after it lacks the element too
    };
    // Pose n opens at line 3 + 8 (n - 1) (the declaration, the root, then 8 lines a pose).
    const std::vector<Case> cases = {
        {6, "RZ", " ID=\"6\" Name=\"P6\"",
         "Pose ID 6 \"P6\" (<Pose> 6 of the file, at line 43) has no RZ element: it takes RZ = 5.5 from the "
         "pose before it. Add the element to the pose if the robot's RZ differed there",
         ""},
        {2, "Y", " ID=\"20\"",
         "Pose ID 20 (<Pose> 2 of the file, at line 11) has no Y element: it takes Y = 1.1", ""},
        {9, "Z", " Name=\"approach\"",
         "Pose \"approach\" (<Pose> 9 of the file, at line 67) has no Z element: it takes Z = 2.8", ""},
        {14, "RX", "", "<Pose> 14 of the file, at line 107 has no RX element: it takes RX = 4.3", ""},
        {12, "RY", " ID=\"12\" Name=\"P12\"",
         "(<Pose> 12 of the file, at line 91) has no RY element: it takes RY = 5.1", "", true},
        {1, "X", " ID=\"1\" Name=\"P1\"", "",
         "Pose ID 1 \"P1\" (<Pose> 1 of the file, at line 3) has no X element, and as the first pose it has "
         "no "
         "pose before it to take the value from: the first pose needs X, Y, Z, RX, RY and RZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " of pose " + std::to_string(c.poseId));
        const TcpPoseFileResult r =
            loadTcpPoseFile(write("poses.xml", file(c.poseId, c.element, c.attributes, c.twice)));
        if (c.warning.isEmpty()) {
            EXPECT_EQ(r.outcome, TcpReadOutcome::Failed);
            EXPECT_TRUE(logHas(r, c.refusal, true)) << logText(r).toStdString();
            EXPECT_FALSE(logHas(r, "tcp entries", false)) << logText(r).toStdString();
            EXPECT_TRUE(r.poses.empty());
            EXPECT_TRUE(r.rowTexts.empty());
            continue;
        }
        ASSERT_EQ(r.outcome, TcpReadOutcome::Completed) << logText(r).toStdString();
        EXPECT_TRUE(logHas(r, "Found 14 tcp entries", false)) << logText(r).toStdString();
        // The warning, once for each pose that lacks the element, and no
        // line in red.
        int warnings = 0;
        for (const TcpLogLine& l : r.log) {
            EXPECT_FALSE(l.error) << l.text.toStdString();
            if (l.warning) {
                ++warnings;
                EXPECT_TRUE(l.text.contains(QString("has no %1 element: it takes %1 = ").arg(c.element)))
                    << l.text.toStdString();
            }
        }
        EXPECT_EQ(warnings, c.twice ? 2 : 1) << logText(r).toStdString();
        EXPECT_TRUE(logWarns(r, c.warning)) << logText(r).toStdString();
        // Every pose holds what the file wrote, but the element that a pose
        // lacks, which holds the value of the pose before it.
        ASSERT_EQ(r.poses.size(), 14u);
        ASSERT_EQ(r.rowTexts.size(), 14u);
        const int dropped = int(std::find(names, names + 6, std::string(c.element)) - names);
        for (int id = 1; id <= 14; ++id) {
            const TcpPose& p = r.poses[size_t(id - 1)];
            const double values[6] = {p.x, p.y, p.z, p.rx, p.ry, p.rz};
            for (int k = 0; k < 6; ++k) {
                const bool lacks = k == dropped && (id == c.poseId || (c.twice && id == c.poseId + 1));
                EXPECT_DOUBLE_EQ(values[k], written(lacks ? c.poseId - 1 : id, k))
                    << "pose " << id << " " << names[k];
            }
        }
    }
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
        {"value not a number", "nan.xml",
         "<TCP_Poses>" + good + "<Pose Name=\"bad\"><X>1,5</X></Pose>" + good + "</TCP_Poses>",
         "Pose \"bad\" (<Pose> 2 of the file, at line 1): X value '1,5' is not a number", 1},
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

// Each value is read whole, by the same rule in both formats: a number that
// runs into another or carries a stray character is no value (it was once
// read as its leading part, and the file completed), and neither is one a
// double cannot hold. The refusal names the value and the pose, with the same
// words in both formats; what follows the sixth number after white space on
// a text line is still ignored.
TEST_F(TcpPoseFile, ValuesAreReadWholeAndAlikeInBothFormats)
{
    const char* const names[6] = {"X", "Y", "Z", "RX", "RY", "RZ"};
    struct Case {
        std::vector<const char*> values; // the six values as the file writes them
        QString refusal;                 // what is wrong; empty: read as `read`
        std::vector<double> read = {};
    };
    const double tiny = 1e-310, largest = 1.7976931348623157e308;
    const std::vector<Case> cases = {
        {{"4.5.5", "6", "7", "0.4", "0.5", "0.6"}, "X value '4.5.5' is not a number"},
        {{"4.5", "0.5.6", "7", "0.4", "0.5", "0.6"}, "Y value '0.5.6' is not a number"},
        {{"1", "2", "3", "0.4", "0.5", "0,6"}, "RZ value '0,6' is not a number"},
        {{"1", "2", "3", "0.4", "0.5", "0x10"}, "RZ value '0x10' is not a number"},
        {{"1", "2", "3", "0.4", "0.5", "6abc"}, "RZ value '6abc' is not a number"},
        {{"1", "2", "3e", "0.4", "0.5", "0.6"}, "Z value '3e' is not a number"},
        {{"1", "2", "3", "0.4", "-", "0.6"}, "RY value '-' is not a number"},
        {{"1", "2", "3", "nan", "0.5", "0.6"}, "RX value 'nan' is not a number"},
        {{"1", "2", "3", "0.4", "-inf", "0.6"}, "RY value '-inf' is not a finite number"},
        {{"1", "1e400", "3", "0.4", "0.5", "0.6"},
         "Y value '1e400' is not a finite number: it lies beyond 1.7976931348623157e308, the largest number "
         "a "
         "double holds"},
        {{"1", "2", "-1.8e308", "0.4", "0.5", "0.6"}, "Z value '-1.8e308' is not a finite number: it lies"},
        {{"1e-400", "2", "3", "0.4", "0.5", "0.6"},
         "X value '1e-400' is too small for a double: it underflows to 0, as does any number nearer to 0 "
         "than "
         "4.9e-324; write 0 instead"},
        {{"1", "2", "3", "0.4", "0.5", "-2e-324"}, "RZ value '-2e-324' is too small for a double"},
        {{"1", "2", "3", "0.4", "0.5", "0.6"}, "", {1, 2, 3, 0.4, 0.5, 0.6}},
        {{"+.5e+3", "5.", "-0", "0e-400", "1e-310", "1.7976931348623157e308"},
         "",
         {500, 5, 0, 0, tiny, largest}},
        {{"-1.7976931348623157e308", "3e-324", "1E2", "0.000", "-7", "12345678901234567890"},
         "",
         {-largest, 4.9406564584124654e-324, 100, 0, -7, 12345678901234567890.0}},
    };
    const QByteArray good = "<Pose><X>1</X><Y>2</Y><Z>3</Z><RX>0</RX><RY>0</RY><RZ>0</RZ></Pose>";
    for (const Case& c : cases) {
        QString line;
        QByteArray pose = "<Pose>";
        for (int k = 0; k < 6; ++k) {
            line += QString(k ? " " : "") + c.values[size_t(k)];
            pose += QString("<%1>%2</%1>").arg(names[k], c.values[size_t(k)]).toUtf8();
        }
        pose += "</Pose>";
        SCOPED_TRACE(line.toStdString());
        const QString text = write("poses.txt", "1 2 3 0 0 0\n" + line.toUtf8() + "\n");
        const QString xml = write("poses.xml", "<TCP_Poses>" + good + "\n" + pose + "</TCP_Poses>");
        const TcpPoseFileResult fromText = loadTcpPoseFile(text);
        const TcpPoseFileResult fromXml = loadTcpPoseFile(xml);
        if (!c.refusal.isEmpty()) {
            EXPECT_EQ(fromText.outcome, TcpReadOutcome::Failed);
            EXPECT_EQ(fromXml.outcome, TcpReadOutcome::Failed);
            EXPECT_TRUE(logHas(
                fromText, QString("Invalid line 1 in file %1: pose TCP_1, ").arg(text) + c.refusal, true))
                << logText(fromText).toStdString();
            EXPECT_TRUE(logHas(fromXml, "<Pose> 2 of the file, at line 2: " + c.refusal, true))
                << logText(fromXml).toStdString();
            EXPECT_EQ(fromText.poses.size(), 1u);
            EXPECT_EQ(fromXml.poses.size(), 1u);
            continue;
        }
        for (const TcpPoseFileResult* r : {&fromText, &fromXml}) {
            ASSERT_EQ(r->outcome, TcpReadOutcome::Completed) << logText(*r).toStdString();
            ASSERT_EQ(r->poses.size(), 2u);
            const TcpPose& p = r->poses[1];
            const double values[6] = {p.x, p.y, p.z, p.rx, p.ry, p.rz};
            for (int k = 0; k < 6; ++k)
                EXPECT_EQ(values[k], c.read[size_t(k)]) << names[k];
        }
    }
    // After the sixth number and white space, anything goes; not before.
    const TcpPoseFileResult extra =
        loadTcpPoseFile(write("extra.txt", "1 2 3 0 0 0 extra\n1 2 3 0 0 0\t0,6 x\n"));
    EXPECT_EQ(extra.outcome, TcpReadOutcome::Completed) << logText(extra).toStdString();
    EXPECT_EQ(extra.poses.size(), 2u);
    const TcpPoseFileResult glued = loadTcpPoseFile(write("glued.txt", "1 2 3 0 0 0extra\n"));
    EXPECT_TRUE(logHas(glued, "pose TCP_0, RZ value '0extra' is not a number", true))
        << logText(glued).toStdString();
    // A byte that is no UTF-8 after a number is part of it, at the end of
    // the line too.
    const TcpPoseFileResult cut = loadTcpPoseFile(write("cut.txt", "1 2 3 0 0 730.\xD5"));
    EXPECT_TRUE(logHas(cut, "pose TCP_0, RZ value '730.\xEF\xBF\xBD' is not a number", true))
        << logText(cut).toStdString();
    EXPECT_TRUE(cut.poses.empty());
}

// A UTF-8 byte order mark, which some editors write at the start of a file,
// is not part of the first value in either format.
TEST_F(TcpPoseFile, ByteOrderMarkIsSkippedInBothFormats)
{
    const QByteArray bom = "\xEF\xBB\xBF";
    const TcpPoseFileResult text =
        loadTcpPoseFile(write("bom.txt", bom + "1 2 3 0.1 0.2 0.3\r\n4 5 6 0 0 0\r\n"));
    const TcpPoseFileResult xml = loadTcpPoseFile(
        write("bom.xml", bom + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<TCP_Poses>\r\n"
                               "<Pose><X>1</X><Y>2</Y><Z>3</Z><RX>0.1</RX><RY>0.2</RY><RZ>0.3</RZ></Pose>\r\n"
                               "<Pose><X>4</X><Y>5</Y><Z>6</Z><RX>0</RX><RY>0</RY><RZ>0</RZ></Pose>\r\n"
                               "</TCP_Poses>\r\n"));
    const TcpPoseFileResult bareXml = loadTcpPoseFile(write(
        "bare.xml", bom + "<TCP_Poses><Pose><X>1</X><Y>2</Y><Z>3</Z><RX>0.1</RX><RY>0.2</RY><RZ>0.3</RZ>"
                          "</Pose><Pose><X>4</X><Y>5</Y><Z>6</Z><RX>0</RX><RY>0</RY><RZ>0</RZ></Pose>"
                          "</TCP_Poses>"));
    for (const TcpPoseFileResult* r : {&text, &xml, &bareXml}) {
        ASSERT_EQ(r->outcome, TcpReadOutcome::Completed) << logText(*r).toStdString();
        ASSERT_EQ(r->poses.size(), 2u);
        EXPECT_EQ(r->poses[0].x, 1);
        EXPECT_EQ(r->poses[0].rz, 0.3);
        EXPECT_EQ(r->poses[1].z, 6);
    }
    // Only at the start of the file: elsewhere the mark is a stray character.
    const TcpPoseFileResult later =
        loadTcpPoseFile(write("later.txt", "1 2 3 0 0 0\n" + bom + "4 5 6 0 0 0\n"));
    EXPECT_EQ(later.outcome, TcpReadOutcome::Failed);
    EXPECT_TRUE(logHas(later, "Invalid line 1 in file", true)) << logText(later).toStdString();
    EXPECT_TRUE(logHas(later, "X value '<U+FEFF>4' is not a number", true)) << logText(later).toStdString();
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
