#include "core/io/tcp_pose_file.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

namespace {

const char* const kValueNames[6] = {"X", "Y", "Z", "RX", "RY", "RZ"};

// A decimal number as both formats write one: an optional sign, digits with
// at most one '.', and an optional exponent; nothing before or after it.
bool isDecimalNumber(const QString& text)
{
    static const QRegularExpression number(
        QRegularExpression::anchoredPattern(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)"));
    return number.match(text).hasMatch();
}

// Reads one value of a pose from its whole text, the same way in both
// formats: a number that does not end where its text ends (4.5.5, 0,6, 0x10,
// 6abc) is no value, and neither is one a double cannot hold. Returns the
// empty string and sets value, or what is wrong with the text, as
// "<name> value '<text>' is ...".
QString readValue(const QString& text, const char* name, double& value)
{
    // Characters that show nothing (a byte order mark, a control character)
    // are named by their code, so that the message shows why the text is no
    // number.
    QString shown;
    for (const QChar c : text)
        shown += c.isPrint() ? QString(c) : QString("<U+%1>").arg(c.unicode(), 4, 16, QChar('0')).toUpper();
    const QString what = QString("%1 value '%2' ").arg(name, shown);
    if (!isDecimalNumber(text)) {
        const QString bare = text.startsWith('+') || text.startsWith('-') ? text.mid(1) : text;
        const bool infinite = bare.compare("inf", Qt::CaseInsensitive) == 0 ||
                              bare.compare("infinity", Qt::CaseInsensitive) == 0;
        return what + (infinite ? "is not a finite number" : "is not a number");
    }
    bool ok = false;
    // Locale independent: '.' is the decimal point whatever the user's locale.
    value = text.toLatin1().toDouble(&ok);
    if (ok && std::isfinite(value))
        return {};
    // A decimal number that does not convert lies beyond the largest double
    // (the conversion gives an infinity) or, not zero, below the smallest
    // one (it gives zero).
    if (std::isinf(value))
        return what + "is not a finite number: it lies beyond 1.7976931348623157e308, the largest number a "
                      "double holds";
    return what + "is too small for a double: it underflows to 0, as does any number nearer to 0 than "
                  "4.9e-324; write 0 instead";
}

void info(TcpPoseFileResult& r, const QString& text)
{
    r.log.push_back({text, false});
}
void warn(TcpPoseFileResult& r, const QString& text)
{
    r.log.push_back({text, false, true});
}
void fail(TcpPoseFileResult& r, const QString& text)
{
    r.log.push_back({text, true});
    r.outcome = TcpReadOutcome::Failed;
}

void setValues(TcpPose& pose, const std::array<double, 6>& v)
{
    pose.x = v[0];
    pose.y = v[1];
    pose.z = v[2];
    pose.rx = v[3];
    pose.ry = v[4];
    pose.rz = v[5];
}

// How a message names a Pose: by its "ID" and "Name" attributes as the file
// writes them, its place among the file's <Pose> elements (counted from 1)
// and its line, so that the user finds it in the file whatever it carries.
QString poseInFile(const QXmlStreamAttributes& attributes, int index, qint64 line)
{
    const QString place = QString("<Pose> %1 of the file, at line %2").arg(index + 1).arg(line);
    const bool hasId = attributes.hasAttribute("ID");
    const bool hasName = attributes.hasAttribute("Name");
    const QString id = attributes.value("ID").toString();
    const QString name = attributes.value("Name").toString();
    if (hasId && hasName)
        return QString("Pose ID %1 \"%2\" (%3)").arg(id, name, place);
    if (hasId)
        return QString("Pose ID %1 (%2)").arg(id, place);
    if (hasName)
        return QString("Pose \"%1\" (%2)").arg(name, place);
    return place;
}

std::array<double, 6> valuesOf(const TcpPose& pose)
{
    return {pose.x, pose.y, pose.z, pose.rx, pose.ry, pose.rz};
}

// The shortest text that reads back as v.
QString shortest(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// Reads the children of one Pose element (the reader stands on its start).
// A value the Pose lacks is carried over from `previous`, the Pose before
// it, with a warning that names the pose, the element and the value it
// took; the first Pose (previous null) has none to take and is refused.
// Returns false when the pose must not be kept; the reason is logged unless
// the XML reader itself stopped with an error (the caller reports that).
bool readPose(QXmlStreamReader& xml, TcpPoseFileResult& r, int index, const TcpPose* previous, TcpPose& pose,
              QString& rowText)
{
    const QXmlStreamAttributes attributes = xml.attributes();
    const QString label = poseInFile(attributes, index, xml.lineNumber());
    pose = TcpPose{};
    pose.id = index;
    pose.name = "TCP_" + std::to_string(index);
    rowText.clear();
    if (attributes.hasAttribute("ID")) {
        const QString id = attributes.value("ID").toString();
        bool ok = false;
        const int parsed = id.toInt(&ok, 10);
        pose.id = ok ? parsed : 0;
        rowText += "ID: " + id + " ";
    }
    if (attributes.hasAttribute("Name")) {
        const QString name = attributes.value("Name").toString();
        pose.name = name.toStdString();
        rowText += "Name: " + name;
    }

    std::array<double, 6> values{};
    std::array<bool, 6> known{};
    bool valid = true;
    while (xml.readNextStartElement()) {
        int which = -1;
        for (int k = 0; k < 6; ++k)
            if (xml.name() == QLatin1String(kValueNames[k]))
                which = k;
        if (which < 0) {
            xml.skipCurrentElement();
            continue;
        }
        const QString text = xml.readElementText().trimmed();
        if (xml.hasError())
            return false;
        double v = 0;
        if (const QString wrong = readValue(text, kValueNames[which], v); !wrong.isEmpty()) {
            if (valid)
                fail(r, QString("%1: %2").arg(label, wrong));
            valid = false;
            continue;
        }
        values[static_cast<size_t>(which)] = v;
        known[static_cast<size_t>(which)] = true;
    }
    if (xml.hasError() || !valid)
        return false;
    for (size_t k = 0; k < 6; ++k) {
        if (known[k])
            continue;
        if (!previous) {
            fail(r,
                 QString("%1 has no %2 element, and as the first pose it has no pose before it to take "
                         "the value from: the first pose needs X, Y, Z, RX, RY and RZ. Add it to the pose, "
                         "or remove the pose and its image")
                     .arg(label, kValueNames[k]));
            return false;
        }
        values[k] = valuesOf(*previous)[k];
        warn(r, QString("%1 has no %2 element: it takes %2 = %3 from the pose before it. Add the element to "
                        "the pose if the robot's %2 differed there")
                    .arg(label, kValueNames[k], shortest(values[k])));
    }
    setValues(pose, values);
    return true;
}

void readXml(QFile& file, const QString& path, TcpPoseFileResult& r)
{
    QXmlStreamReader xml(&file);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("TCP_Poses")) {
        fail(r, "Incorrect file entry: expected <TCP_Poses>");
        return;
    }
    int index = 0;
    auto xmlError = [&] {
        fail(r, QString("Error: %1 in file %2 at line %3, column %4.\n")
                    .arg(xml.errorString(), path)
                    .arg(xml.lineNumber())
                    .arg(xml.columnNumber()));
    };
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("Pose")) {
            fail(r, QString("Unexpected element <%1> in file %2 at line %3: only <Pose> elements may follow "
                            "<TCP_Poses>")
                        .arg(xml.name().toString(), path)
                        .arg(xml.lineNumber()));
            return;
        }
        TcpPose pose;
        QString rowText;
        const bool keep = readPose(xml, r, index, r.poses.empty() ? nullptr : &r.poses.back(), pose, rowText);
        if (xml.hasError()) {
            xmlError();
            return;
        }
        if (!keep)
            return;
        r.poses.push_back(pose);
        r.rowTexts.push_back(rowText);
        ++index;
    }
    if (xml.hasError())
        xmlError();
}

// White space between the numbers of a line, as the standard input of a
// double skips it.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The text of bytes written in UTF-8, every byte shown: a byte order mark
// at the start (which Qt's conversion drops, making "<BOM>4" read as 4) is
// kept, and bytes that are no UTF-8 become replacement characters, also an
// incomplete sequence at the end (which a conversion with a state would hold
// back, making "730.\xD5" read as 730.).
QString textOf(std::string bytes)
{
    QString text;
    while (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text += QChar(0xFEFF);
        bytes.erase(0, 3);
    }
    return text + QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

void readText(const QString& path, TcpPoseFileResult& r)
{
    std::ifstream in(QFile::encodeName(path).toStdString());
    if (!in.is_open()) {
        fail(r, QString("Error while opening file %1").arg(path));
        return;
    }
    std::string line;
    for (int i = 0; std::getline(in, line); ++i) {
        // The byte order mark some editors write at the start of a UTF-8 file.
        if (i == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        const QString invalid = QString("Invalid line %1 in file %2").arg(i).arg(path);
        std::array<double, 6> v{};
        size_t at = 0;
        for (size_t k = 0; k < v.size(); ++k) {
            while (at < line.size() && isBlank(line[at]))
                ++at;
            // Each number ends at white space or at the end of the line:
            // what follows the sixth after white space is ignored.
            const size_t end =
                std::find_if(line.begin() + static_cast<std::ptrdiff_t>(at), line.end(), isBlank) -
                line.begin();
            if (at == end) {
                if (k == 0)
                    fail(r, invalid + ": the line is empty; each line holds one pose, x y z rx ry rz");
                else
                    fail(r, invalid + QString(": pose TCP_%1 has %2 numbers and no %3 value; each line holds "
                                              "one pose, x y z rx ry rz")
                                          .arg(i)
                                          .arg(k)
                                          .arg(kValueNames[k]));
                return;
            }
            const QString token = textOf(line.substr(at, end - at));
            if (const QString wrong = readValue(token, kValueNames[k], v[k]); !wrong.isEmpty()) {
                fail(r, invalid + QString(": pose TCP_%1, %2").arg(i).arg(wrong));
                return;
            }
            at = end;
        }
        TcpPose pose;
        pose.id = i;
        pose.name = "TCP_" + std::to_string(i);
        setValues(pose, v);
        r.poses.push_back(pose);
        r.rowTexts.push_back(QString::fromStdString(pose.name));
    }
    if (in.bad())
        fail(r, QString("Error while reading file %1").arg(path));
}

} // namespace

TcpPoseFileResult loadTcpPoseFile(const QString& path)
{
    TcpPoseFileResult r;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return r;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        r.outcome = TcpReadOutcome::Failed;
        r.openFailed = true;
        r.openError = QString("Failed to open file %1.\n").arg(path);
        return r;
    }
    info(r, QString("Parsing %1").arg(path));
    r.outcome = TcpReadOutcome::Completed;

    const QString suffix = QFileInfo(path).suffix();
    if (suffix == "xml") {
        readXml(file, path, r);
    } else if (suffix == "txt") {
        file.close();
        readText(path, r);
    } else {
        fail(r, "Only *.xml and *.txt file extensions can be read.");
    }
    if (r.outcome == TcpReadOutcome::Completed)
        info(r, QString("Found %1 tcp entries").arg(r.poses.size()));
    return r;
}
