#include "core/io/tcp_pose_file.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>

namespace {

const char* const kValueNames[6] = {"X", "Y", "Z", "RX", "RY", "RZ"};

void info(TcpPoseFileResult& r, const QString& text)
{
    r.log.push_back({text, false});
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

// Reads the children of one Pose element (the reader stands on its start).
// Every Pose must hold all six values: a Pose that lacks one is refused
// rather than given another pose's value, which would pair its image with a
// pose the robot never took. Returns false when the pose must not be kept;
// the reason is logged unless the XML reader itself stopped with an error
// (the caller reports that).
bool readPose(QXmlStreamReader& xml, TcpPoseFileResult& r, int index, TcpPose& pose, QString& rowText)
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
        bool ok = false;
        const double v = text.toDouble(&ok);
        if (!ok || !std::isfinite(v)) {
            if (valid)
                fail(
                    r,
                    QString("%1: %2 value '%3' is not a finite number").arg(label, kValueNames[which], text));
            valid = false;
            continue;
        }
        values[static_cast<size_t>(which)] = v;
        known[static_cast<size_t>(which)] = true;
    }
    if (xml.hasError() || !valid)
        return false;
    for (int k = 0; k < 6; ++k)
        if (!known[static_cast<size_t>(k)]) {
            fail(r, QString("%1 has no %2 element: every pose needs X, Y, Z, RX, RY and RZ. Add it to the "
                            "pose, or remove the pose and its image")
                        .arg(label, kValueNames[k]));
            return false;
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
        const bool keep = readPose(xml, r, index, pose, rowText);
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

void readText(const QString& path, TcpPoseFileResult& r)
{
    std::ifstream in(QFile::encodeName(path).toStdString());
    if (!in.is_open()) {
        fail(r, QString("Error while opening file %1").arg(path));
        return;
    }
    std::string line;
    for (int i = 0; std::getline(in, line); ++i) {
        std::istringstream fields(line);
        fields.imbue(std::locale::classic());
        std::array<double, 6> v{};
        for (size_t k = 0; k < v.size(); ++k) {
            fields >> std::ws;
            const std::streamoff start = fields.tellg();
            if (fields >> v[k])
                continue;
            const QString invalid = QString("Invalid line %1 in file %2").arg(i).arg(path);
            const std::string rest = start >= 0 ? line.substr(static_cast<size_t>(start)) : std::string();
            const QString token = QString::fromStdString(rest.substr(0, rest.find_first_of(" \t\r")));
            // A number too large for a double reads as the largest one with
            // the fail bit set: a value that is not finite, named as such.
            if (std::abs(v[k]) == std::numeric_limits<double>::max() && start >= 0)
                fail(r, invalid + QString(": pose TCP_%1, %2 value '%3' is not a finite number")
                                      .arg(i)
                                      .arg(kValueNames[k], token));
            else if (token.trimmed().isEmpty() && k == 0)
                fail(r, invalid + ": the line is empty; each line holds one pose, x y z rx ry rz");
            else if (token.trimmed().isEmpty())
                fail(r, invalid + QString(": pose TCP_%1 has %2 numbers and no %3 value; each line holds one "
                                          "pose, x y z rx ry rz")
                                      .arg(i)
                                      .arg(k)
                                      .arg(kValueNames[k]));
            else
                fail(r, invalid + QString(": pose TCP_%1, %2 value '%3' is not a number")
                                      .arg(i)
                                      .arg(kValueNames[k], token));
            return;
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
