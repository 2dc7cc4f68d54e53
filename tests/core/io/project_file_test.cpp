// The project file: the twin's name, what is written in which order, poses
// round-tripped through the file in both stored directions, the refusal of
// every malformed file, and saves that never destroy the previous project.

#include "core/geometry/finite_checks.h"
#include "core/geometry/pose_helpers.h"
#include "core/io/file_storage_guard.h"
#include "core/io/project_file.h"
#include "project_fixtures.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cfloat>
#include <fstream>
#include <sstream>

namespace {

using project_fixtures::yamlMatrix;
using testing_support::camera;
using testing_support::rotation;
using testing_support::vec3;

// Tests for saving and loading sensor projects: each test builds sensors in memory or writes file
// text by hand, runs saveProjectFiles, readProjectFile, projectTwinPath or projectText on files in
// a per-test temporary folder, then checks the result codes, the messages and the files' contents.
// Expected poses come from relativePose, which composes the sensors' rigid transforms, and are
// compared with the poses the reader returns relative to the chosen world. Failure cases first
// leave a known file on disk or sentinel values in the Project and then check that both are left
// as they were. The last test swaps in another storage checker and restores the default with an
// empty path.
Sensor sensor(const std::string& name, cv::Mat R, cv::Mat t, cv::Mat K = {}, cv::Mat kc = {},
              cv::Size size = {})
{
    Sensor s;
    s.name = name;
    // cv::Mat assignment shares the pixel data, so R, t, K and kc refer to the caller's matrices;
    // tests that convert a sensor's matrices therefore start from a fresh scene() rather than from
    // a shared copy.
    s.R = R;
    s.t = t;
    s.K = K;
    s.kc = kc;
    s.imgSize = size;
    return s;
}

// A scene whose reference sensor is not at the identity, with intrinsics of
// every kind: full, K without kc, none, and a 14-coefficient model.
std::vector<Sensor> scene()
{
    // Fourteen coefficients with alternating sign and growing size: i = 0 gives 0.01, i = 1 gives
    // -0.02, i = 2 gives 0.03, up to i = 13 giving -0.14, so a swapped or dropped entry changes
    // the values.
    cv::Mat kc14(1, 14, CV_64F);
    for (int i = 0; i < 14; ++i)
        kc14.at<double>(i) = 0.01 * (i + 1) * (i % 2 ? -1 : 1);
    // Index order matters to the key-order test: 0 Left has K, kc and size, 1 Right has K and size
    // without kc, 2 Robot has no intrinsics, 3 Projector has the 14-coefficient model.
    return {
        sensor("Left", rotation(0.05, -0.02, 0.01), vec3(3, -4, 12), camera(1210.5, 1208.25, 640.125, 479.75),
               (cv::Mat_<double>(1, 5) << -0.21, 0.09, 0.0012, -0.0007, -0.015), cv::Size(1280, 960)),
        sensor("Right", rotation(0.1, 0.6, -0.2), vec3(-250, 10, 30), camera(1500, 1490, 800, 600), cv::Mat(),
               cv::Size(1600, 1200)),
        sensor("Robot", rotation(-1.2, 0.4, 2.0), vec3(800, -1200, 450)),
        sensor("Projector", rotation(0.3, -0.9, 0.2), vec3(40, 300, -90), camera(2100, 2100, 960, 540), kc14,
               cv::Size(1920, 1080)),
    };
}

// Pose of sensor b relative to sensor a: x_b = R x_a + t.
void relativePose(const Sensor& a, const Sensor& b, cv::Mat& R, cv::Mat& t)
{
    // If each sensor's R, t take a common frame to that sensor, then T_b · T_a⁻¹ takes a's
    // coordinates through the common frame into b's, which is the relative pose the reader is
    // expected to report when a is the world.
    const cv::Mat T = cal::getRt4x4(b.R, b.t) * cal::invertRt4x4(cal::getRt4x4(a.R, a.t));
    // The top-left 3x3 block is the rotation and rows 0 to 2 of column 3 the translation; clone()
    // gives R and t their own data instead of views into the temporary T.
    R = T(cv::Rect(0, 0, 3, 3)).clone();
    t = T(cv::Rect(3, 0, 1, 3)).clone();
}

std::vector<std::string> topKeys(const std::string& path)
{
    // cv::FileStorage reads YAML and JSON alike, so the same helper lists the keys of the main
    // file and of its twin.
    cv::FileStorage fs(path, cv::FileStorage::READ);
    std::vector<std::string> keys;
    // Root children are visited in file order, so the returned list shows the order in which the
    // writer emitted the keys, not just which keys exist.
    for (const cv::FileNode& n : fs.root())
        keys.push_back(n.name());
    return keys;
}

std::string slurp(const std::string& path)
{
    // Reads the raw text, so tests can look for a header or a word that cv::FileStorage would
    // hide.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text)
{
    // The temporary ofstream truncates the file and is closed at the end of this statement, so the
    // text is complete on disk before the next call reads it.
    std::ofstream(path) << text;
}

// Each TEST_F gets a new fixture and therefore a new empty temporary folder, removed again with
// the fixture, so file names can repeat across tests.
class ProjectFileTest : public ::testing::Test {
protected:
    // Joins a bare file name to the temporary folder; names may hold spaces or a subfolder that
    // does not exist, which some tests rely on.
    std::string file(const std::string& name) const
    {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }
    QTemporaryDir dir;
};

} // namespace

TEST(ProjectTwinPath, ReplacesOnlyTheFileNamesSuffix)
{
    // Only the suffix of the last path component counts: the dot in a folder such as cell.v2 is
    // kept, of scene.final.yml only .yml goes, a name without suffix gets .json appended, and a
    // .json path maps to itself, which the save later refuses as TwinIsMainFile.
    const std::pair<std::string, std::string> cases[] = {
        {"/data/cell/scene.yml", "/data/cell/scene.json"},
        {"/data/cell.v2/scene", "/data/cell.v2/scene.json"},
        {"/data/cell.v2/scene.yml", "/data/cell.v2/scene.json"},
        {"/data/scene.final.yml", "/data/scene.final.json"},
        {"scene", "scene.json"},
        {"scene.yaml", "scene.json"},
        {"./scene", "./scene.json"},
        {"/data/scene.json", "/data/scene.json"},
    };
    for (const auto& [path, twin] : cases) {
        // Labels each failure with the input path, since the loop runs many cases under one test
        // name.
        SCOPED_TRACE(path);
        EXPECT_EQ(projectTwinPath(path), twin);
    }
}

TEST_F(ProjectFileTest, WritesTheKeysInOrderAndTheTwinWithoutVersion)
{
    const std::vector<Sensor> sensors = scene();
    const std::string path = file("cell.yml");
    // World index 1 makes Right the reference sensor, while Left, the first sensor, is not at the
    // identity, so the stored poses differ from the inputs.
    const ProjectSaveResult saved = saveProjectFiles(path, sensors, 1, "2026-03-04T05:06:07");
    ASSERT_EQ(saved.status, ProjectSaveResult::Saved) << saved.error;
    EXPECT_EQ(saved.twinPath, file("cell.json"));

    const std::vector<std::string> yamlKeys = topKeys(path);
    // Per sensor only the keys it has are written, in the order imgSize, K, kc, R, T: sensor 1 has
    // no kc, and sensor 2 has neither K nor imgSize, since a size is written only next to a camera
    // matrix.
    const std::vector<std::string> expected = {
        "Version",  "ISODate", "Sensors", "World",       //
        "imgSize0", "K0",      "kc0",     "R0",    "T0", // full intrinsics
        "imgSize1", "K1",      "R1",      "T1",          // K without kc
        "R2",       "T2",                                // no intrinsics
        "imgSize3", "K3",      "kc3",     "R3",    "T3"};
    EXPECT_EQ(yamlKeys, expected);
    // The twin holds the same keys in the same order except the first one, Version, which begin()
    // + 1 drops.
    std::vector<std::string> jsonExpected(expected.begin() + 1, expected.end());
    EXPECT_EQ(topKeys(saved.twinPath), jsonExpected);
    EXPECT_EQ(slurp(saved.twinPath).find("Version"), std::string::npos);
    EXPECT_EQ(slurp(saved.twinPath).find("%YAML"), std::string::npos); // JSON, whatever the name
    // rfind with position 0 is a starts-with test: the main file must begin with the YAML
    // directive.
    EXPECT_EQ(slurp(path).rfind("%YAML", 0), 0u);

    cv::FileStorage fs(path, cv::FileStorage::READ);
    EXPECT_EQ(fs["Version"].string(), "Tessimo v2.10.15");
    EXPECT_EQ(fs["ISODate"].string(), "2026-03-04T05:06:07");
    // World is a sequence of one name, the reference sensor's name, not its index.
    EXPECT_EQ(fs["World"].size(), 1u);
    EXPECT_EQ(fs["World"][0].string(), "Right");
    cv::Mat R1, T1, R3, T3, kc3;
    fs["R1"] >> R1;
    fs["T1"] >> T1;
    // The world sensor is written as the exact identity and zero vector; tolerance 0 means no
    // product of its pose with its own inverse may leave rounding.
    EXPECT_MAT_NEAR(R1, cv::Mat::eye(3, 3, CV_64F), 0);
    EXPECT_MAT_NEAR(T1, cv::Mat::zeros(3, 1, CV_64F), 0);
    // "R3", "T3": x_world = R x_3 + T, the inverse of the projector's pose
    // relative to the world.
    fs["R3"] >> R3;
    fs["T3"] >> T3;
    cv::Mat R_3_world, t_3_world;
    // sensors[1] is the world, so relativePose gives x_3 = R x_world + t; the file holds the
    // inverse, rotation R^T and translation -R^T t.
    relativePose(sensors[1], sensors[3], R_3_world, t_3_world);
    EXPECT_MAT_NEAR(R3, R_3_world.t(), 1e-12);
    // Translation tolerance is looser than rotation's because the translations run to hundreds of
    // millimetres, so their rounding is larger in absolute terms.
    EXPECT_MAT_NEAR(T3, -R_3_world.t() * t_3_world, 1e-9);
    fs["kc3"] >> kc3;
    // The coefficients must come back bit for bit and as doubles, not rounded through a shorter
    // type.
    EXPECT_MAT_NEAR(kc3, sensors[3].kc, 0);
    EXPECT_EQ(kc3.type(), CV_64F);
    // imgSize is a two-element sequence with the width first: 1280 of cv::Size(1280, 960).
    EXPECT_EQ(fs["imgSize0"].size(), 2u);
    EXPECT_EQ((int)fs["imgSize0"][0], 1280);
}

TEST_F(ProjectFileTest, ASavedSceneReadsBackWithTheSamePosesRelativeToTheWorld)
{
    const std::vector<Sensor> sensors = scene();
    // World 2 is Robot, the sensor without intrinsics, so the round trip also covers a world that
    // has no camera matrix.
    for (int world : {0, 2}) {
        SCOPED_TRACE(world);
        const std::string path = file("round" + std::to_string(world) + ".yml");
        ASSERT_EQ(saveProjectFiles(path, sensors, world, "2024-06-01T12:00:00").status,
                  ProjectSaveResult::Saved);
        // The JSON twin must load to the same scene as the YAML file.
        for (const std::string& read : {path, projectTwinPath(path)}) {
            SCOPED_TRACE(read);
            Project project;
            const ProjectReadResult result = readProjectFile(read, project);
            ASSERT_TRUE(result.ok) << result.message;
            EXPECT_TRUE(result.warnings.empty());
            // The save's date lies on the non-legacy side, so the reader must treat the stored
            // poses as sensor-to-world and invert them.
            EXPECT_FALSE(project.legacy);
            EXPECT_EQ(project.world, world);
            ASSERT_EQ(project.sensors.size(), sensors.size());
            for (size_t j = 0; j < sensors.size(); ++j) {
                SCOPED_TRACE(sensors[j].name);
                const ProjectSensor& s = project.sensors[j];
                EXPECT_EQ(s.name, sensors[j].name);
                EXPECT_MAT_NEAR(s.K, sensors[j].K, 0);
                EXPECT_MAT_NEAR(s.kc, sensors[j].kc, 0);
                // A size comes back only where there is a camera matrix; in this scene the sensor
                // without K has no size either, so the expression just names the rule.
                EXPECT_EQ(s.imgSize, sensors[j].K.empty() ? cv::Size() : sensors[j].imgSize);
                cv::Mat R_true, t_true;
                // The reader's poses are relative to the chosen world: x_j = R_sensor_world
                // x_world + t_sensor_world.
                relativePose(sensors[world], sensors[j], R_true, t_true);
                EXPECT_MAT_NEAR(s.R_sensor_world, R_true, 1e-12);
                EXPECT_MAT_NEAR(s.t_sensor_world, t_true, 1e-9);
            }
        }
    }
}

TEST_F(ProjectFileTest, LegacyDatesKeepTheStoredDirectionOthersAreInverted)
{
    // One arbitrary pose, so a transposed or negated result cannot match by accident.
    const cv::Mat R = rotation(0.3, -0.8, 1.4), T = vec3(120, -45, 980);
    struct Case {
        const char* date; // nullptr: no "ISODate" key
        bool legacy;
    };
    // The first two dates are read as legacy and the next two are not; the first and third lie one
    // second apart, on either side of the cutoff, and the last case omits ISODate, which counts as
    // not legacy.
    const Case cases[] = {{"2018-12-31T23:59:59", true},
                          {"2016-05-17T08:00:00", true},
                          {"2019-01-01T00:00:00", false},
                          {"2025-11-02T17:30:00", false},
                          {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date ? c.date : "no date");
        // Each case rewrites the same file; cv::FileStorage in WRITE mode truncates it.
        const std::string path = file("legacy.yml");
        {
            cv::FileStorage fs(path, cv::FileStorage::WRITE | cv::FileStorage::FORMAT_YAML);
            if (c.date)
                fs << "ISODate" << c.date;
            // In cv::FileStorage stream syntax "[" and "]" open and close a sequence; sensor 0 is
            // named World and is also the reference.
            fs << "Sensors"
               << "["
               << "World"
               << "Cam"
               << "]";
            fs << "World"
               << "["
               << "World"
               << "]";
            fs << "R0" << cv::Mat::eye(3, 3, CV_64F) << "T0" << cv::Mat::zeros(3, 1, CV_64F);
            fs << "R1" << R << "T1" << T;
        }
        Project project;
        const ProjectReadResult result = readProjectFile(path, project);
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(project.legacy, c.legacy);
        ASSERT_EQ(project.sensors.size(), 2u);
        const ProjectSensor& cam = project.sensors[1];
        // Legacy files store world-to-sensor poses, so R and T come back unchanged; otherwise the
        // file holds sensor-to-world and the reader inverts it, x_sensor = R^T (x_world - T).
        if (c.legacy) {
            EXPECT_MAT_NEAR(cam.R_sensor_world, R, 0);
            EXPECT_MAT_NEAR(cam.t_sensor_world, T, 0);
        } else {
            EXPECT_MAT_NEAR(cam.R_sensor_world, R.t(), 0);
            // The transpose is exact, but the product -R^T T may round differently from the
            // reader's computation, hence the small tolerance.
            EXPECT_MAT_NEAR(cam.t_sensor_world, -R.t() * T, 1e-12);
        }
    }
}

TEST_F(ProjectFileTest, AcceptsColumnsIntegersSeveralWorldsAndSensorsWithoutPose)
{
    const std::string path = file("lenient.yml");
    // Hand-written file with several lenient forms: an integer K, a float kc stored as a 5x1
    // column, two names under World, and sensor A with intrinsics but no R0 or T0.
    spit(path,
         "%YAML:1.0\n---\n"
         "ISODate: \"2023-02-01T10:00:00\"\n"
         "Sensors: [ A, B ]\n"
         "World: [ B, A ]\n"
         "K0: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: i\n   data: [ 900, 0, 320, 0, 910, 240, 0, 0, "
         "1 ]\n"
         "kc0: !!opencv-matrix\n   rows: 5\n   cols: 1\n   dt: f\n   data: [ -0.25, 0.125, 0.0, 0.0, 0.5 ]\n"
         "imgSize0: [ 640, 480 ]\n"
         "R1: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1., 0., 0., 0., 1., 0., 0., 0., "
         "1. ]\n"
         "T1: !!opencv-matrix\n   rows: 3\n   cols: 1\n   dt: d\n   data: [ 0., 0., 0. ]\n");
    Project project;
    const ProjectReadResult result = readProjectFile(path, project);
    ASSERT_TRUE(result.ok) << result.message;
    // Two worlds are not an error: the first name wins and one warning says so.
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_EQ(result.warnings[0], "Project contains multiple worlds, using the first item B as the world");
    // The first World item is B, which is sensor 1 in the Sensors list.
    EXPECT_EQ(project.world, 1);
    const ProjectSensor& a = project.sensors[0];
    // Integer and float matrices are converted to double; the column of coefficients becomes one
    // row.
    EXPECT_EQ(a.K.type(), CV_64F);
    EXPECT_MAT_NEAR(a.K, camera(900, 910, 320, 240), 0);
    EXPECT_EQ(a.kc.type(), CV_64F);
    EXPECT_EQ(a.kc.rows, 1);
    EXPECT_MAT_NEAR(a.kc, (cv::Mat_<double>(1, 5) << -0.25, 0.125, 0.0, 0.0, 0.5), 0);
    EXPECT_EQ(a.imgSize, cv::Size(640, 480));
    // A sensor without both pose keys gets empty pose matrices rather than an error; a single R or
    // T alone is refused in the malformed-file test.
    EXPECT_TRUE(a.R_sensor_world.empty());
    EXPECT_TRUE(a.t_sensor_world.empty());
    // B has no K key, so its camera matrix stays empty.
    EXPECT_TRUE(project.sensors[1].K.empty());
}

TEST_F(ProjectFileTest, EveryMalformedFileIsRefusedNamingFileAndKey)
{
    const std::string head = "%YAML:1.0\n---\n";
    // Two sensors, so keys with index 1 belong to Cam1 and are checked like those with index 0.
    const std::string names = "Sensors: [ Cam0, Cam1 ]\nWorld: [ Cam0 ]\n";
    const std::string K = "800, 0, 320, 0, 800, 240, 0, 0, 1";
    const std::string I = "1, 0, 0, 0, 1, 0, 0, 0, 1";
    // BadContent marks a file that parses but breaks the project rules; ParserError marks text
    // cv::FileStorage itself rejects.
    const ProjectReadError kContent = ProjectReadError::BadContent, kParser = ProjectReadError::ParserError;
    struct Case {
        const char* what;
        // With empty text the case never writes its file, which is how the missing-file case
        // arises.
        std::string text; // empty: the file does not exist
        ProjectReadError error;
        std::string mentions;
    };
    // An empty mentions string is found at position 0 of any message, so the parser cases check
    // only the error kind and the path.
    const Case cases[] = {
        {"missing file", "", kContent, "Couldn't open project file"},
        {"not YAML", head + "Sensors: [ Cam0, \nWorld: {{\n", kParser, ""},
        {"no Sensors", head + "World: [ Cam0 ]\n", kContent, "\"Sensors\""},
        {"Sensors not a sequence", head + "Sensors: Cam0\nWorld: [ Cam0 ]\n", kContent, "\"Sensors\""},
        {"Sensors empty", head + "Sensors: []\nWorld: [ Cam0 ]\n", kContent, "Sensors node in"},
        {"Sensors item a number", head + "Sensors: [ Cam0, 12 ]\nWorld: [ Cam0 ]\n", kContent, "\"Sensors\""},
        {"no World", head + "Sensors: [ Cam0 ]\n", kContent, "\"World\""},
        {"World not a sequence", head + "Sensors: [ Cam0 ]\nWorld: Cam0\n", kContent, "\"World\""},
        {"World empty", head + "Sensors: [ Cam0 ]\nWorld: []\n", kContent, "World node in"},
        {"World an empty name", head + "Sensors: [ Cam0 ]\nWorld: [ \"\" ]\n", kContent, "World node in"},
        {"World unknown", head + "Sensors: [ Cam0 ]\nWorld: [ Cam9 ]\n", kContent,
         "does not contain the world Cam9"},
        {"ISODate a number", head + "ISODate: 2019\n" + names, kContent, "\"ISODate\""},
        {"ISODate not a date", head + "ISODate: \"yesterday\"\n" + names, kContent, "\"ISODate\""},
        {"K of 2x3", head + names + yamlMatrix("K1", 2, 3, "d", "1, 0, 0, 0, 1, 0"), kContent, "\"K1\""},
        {"K a string", head + names + "K1: \"eye\"\n", kContent, "\"K1\""},
        {"K a sequence", head + names + "K1: [ 1, 2, 3 ]\n", kContent, "\"K1\""},
        {"K with zero fx", head + names + yamlMatrix("K0", 3, 3, "d", "0, 0, 320, 0, 800, 240, 0, 0, 1"),
         kContent, "\"K0\""},
        {"K with fy 6e-310, which the tree would show as 0",
         head + names + yamlMatrix("K0", 3, 3, "d", "800, 0, 320, 0, 6e-310, 240, 0, 0, 1"), kContent,
         "\"K0\""},
        {"K with NaN", head + names + yamlMatrix("K0", 3, 3, "d", ".nan, 0, 320, 0, 800, 240, 0, 0, 1"),
         kContent, "\"K0\""},
        {"K of two channels", head + names + yamlMatrix("K0", 3, 3, "2d", K + ", " + K), kParser, ""},
        {"kc of 6",
         head + names + yamlMatrix("K0", 3, 3, "d", K) + yamlMatrix("kc0", 1, 6, "d", "1, 2, 3, 4, 5, 6"),
         kContent, "\"kc0\""},
        {"kc of 2x4",
         head + names + yamlMatrix("K0", 3, 3, "d", K) +
             yamlMatrix("kc0", 2, 4, "d", "1, 2, 3, 4, 5, 6, 7, 8"),
         kContent, "\"kc0\""},
        {"imgSize of one number", head + names + "imgSize1: [ 640 ]\n", kContent, "\"imgSize1\""},
        {"imgSize zero", head + names + "imgSize1: [ 0, 480 ]\n", kContent, "\"imgSize1\""},
        {"imgSize negative", head + names + "imgSize1: [ 640, -480 ]\n", kContent, "\"imgSize1\""},
        {"imgSize of reals", head + names + "imgSize1: [ 640.5, 480 ]\n", kContent, "\"imgSize1\""},
        {"imgSize a string", head + names + "imgSize1: \"640x480\"\n", kContent, "\"imgSize1\""},
        {"R of 3x1",
         head + names + yamlMatrix("R1", 3, 1, "d", "0, 0, 0") + yamlMatrix("T1", 3, 1, "d", "0, 0, 0"),
         kContent, "\"R1\""},
        {"T of 1x3", head + names + yamlMatrix("R1", 3, 3, "d", I) + yamlMatrix("T1", 1, 3, "d", "0, 0, 0"),
         kContent, "\"T1\""},
        {"T infinite",
         head + names + yamlMatrix("R1", 3, 3, "d", I) + yamlMatrix("T1", 3, 1, "d", "0, .inf, 0"), kContent,
         "\"T1\""},
        {"R without T", head + names + yamlMatrix("R1", 3, 3, "d", I), kContent, "\"T1\""},
        {"T without R", head + names + yamlMatrix("T1", 3, 1, "d", "0, 0, 0"), kContent, "\"R1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case name is part of the file name, so every case has its own file and the missing
        // file's path is never written.
        const std::string path = file(std::string("bad ") + c.what + ".yml");
        if (!c.text.empty())
            spit(path, c.text);

        Project project;
        // Sentinel contents: a failed read must leave the caller's Project exactly as it was, not
        // half filled.
        project.world = 42;
        project.sensors.resize(1);
        project.sensors[0].name = "untouched";
        const ProjectReadResult result = readProjectFile(path, project);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // Every message must name the file, so the user can tell which project was refused.
        EXPECT_NE(result.message.find(path), std::string::npos) << result.message;
        EXPECT_NE(result.message.find(c.mentions), std::string::npos) << result.message;
        EXPECT_EQ(project.world, 42);
        ASSERT_EQ(project.sensors.size(), 1u);
        EXPECT_EQ(project.sensors[0].name, "untouched");
    }
}

// A scene whose file would not give back the poses the sensor tree shows is
// not saved: the save reads its file back with the loader's own checks
// first, names the sensor, how far it lies from the world and what to
// change, and leaves the previous project in place. A sensor 0.99e8 mm from
// the world is saved and loads back where it was; one 1.5e8 mm away is not
// saved, with either sensor as the world.
TEST_F(ProjectFileTest, WhatLoadWouldRefuseIsNotSaved)
{
    const cv::Mat R = rotation(0.3, -0.2, 1.1);
    // The limit in the message is 1e8 mm: 0.99e8 lies below it, 1.5e8 above.
    const cv::Mat far = vec3(0, 0, -0.99e8), farther = vec3(0, 0, -1.5e8);
    struct Case {
        const char* what;
        cv::Mat t1;
        int world;
        bool saved;
    };
    const Case cases[] = {
        {"0.99e8 mm from the world", far, 0, true},
        {"0.99e8 mm from the world, the far one the world", far, 1, true},
        {"1.5e8 mm from the world", farther, 0, false},
        {"1.5e8 mm from the world, the far one the world", farther, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Near sits at the origin with the identity, so with Near as world the far sensor's
        // distance is |t1|; with Far away as world Near's translation is -R t1, and a rotation
        // keeps its length, so both worlds give 1.5e8 mm.
        std::vector<Sensor> sensors = {sensor("Near", cv::Mat::eye(3, 3, CV_64F), vec3(0, 0, 0)),
                                       sensor("Far away", R, c.t1, camera(800, 800, 320, 240))};
        // A known previous file and no twin, so the refusal cases can show that neither was
        // touched or created.
        spit(file("kept.yml"), "previous project");
        QFile::remove(QString::fromStdString(file("kept.json")));
        const ProjectSaveResult result =
            saveProjectFiles(file("kept.yml"), sensors, c.world, "2026-01-01T00:00:00");
        if (!c.saved) {
            EXPECT_EQ(result.status, ProjectSaveResult::SensorTooFar);
            // Always the non-world sensor is the one reported too far.
            const int other = 1 - c.world;
            EXPECT_EQ(result.farSensor.sensor, other);
            EXPECT_NEAR(result.farSensor.distanceMm, 1.5e8, 1e-6);
            const std::string name = c.world == 0 ? "Far away" : "Near";
            const std::string world = c.world == 0 ? "Near" : "Far away";
            // The distance is printed as a whole number of millimetres and the limit as 100000000;
            // with world 1 the roles swap, so Near is the far sensor and Far away the world.
            EXPECT_EQ(result.error,
                      "The project was not saved: the sensor " + name + " lies 150000000 mm from the world " +
                          world +
                          ", farther than 100000000 mm, beyond which a pose no longer holds "
                          "the six decimals the sensor tree shows. Move it nearer to the world, "
                          "or choose another world.");
            EXPECT_EQ(slurp(file("kept.yml")), "previous project");
            EXPECT_FALSE(QFile::exists(QString::fromStdString(file("kept.json"))));
            continue;
        }
        // Below the limit the save must succeed and the pose must load back within a tight
        // tolerance even at 0.99e8 mm.
        ASSERT_EQ(result.status, ProjectSaveResult::Saved) << result.error;
        Project project;
        const ProjectReadResult read = readProjectFile(file("kept.yml"), project);
        ASSERT_TRUE(read.ok) << read.message;
        const int other = 1 - c.world;
        cv::Mat Rr, tr;
        // size_t casts only index the vectors; other is the sensor that is not the world.
        relativePose(sensors[size_t(c.world)], sensors[size_t(other)], Rr, tr);
        EXPECT_POSE_NEAR(project.sensors[size_t(other)].R_sensor_world,
                         project.sensors[size_t(other)].t_sensor_world, Rr, tr, 1e-9, 1e-7);
    }
}

// Projects that earlier versions saved with sensors farther than 1e8 mm from
// the world are read, each pose as the file holds it, and the far sensors
// are listed with their distances. Written by hand: one current file (poses
// stored sensor -> world) and one legacy file (world -> sensor).
TEST_F(ProjectFileTest, OldProjectsWithSensorsFartherThan1e8mmAreReadAndListThem)
{
    const std::string current = R"(%YAML:1.0
---
Version: "Tessimo v2.10.11"
ISODate: "2022-03-14T09:26:53"
Sensors:
   - Cam0
   - Cam1
   - Mast
   - Far
World:
   - Cam1
imgSize0: [ 640, 480 ]
K0: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 800., 0., 320., 0., 810., 240., 0., 0., 1. ]
kc0: !!opencv-matrix
   rows: 1
   cols: 5
   dt: d
   data: [ -0.25, 0.125, 0.001, -0.002, 0.03 ]
R0: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 1., 0., 0., 0., 1., 0., 0., 0., 1. ]
T0: !!opencv-matrix
   rows: 3
   cols: 1
   dt: d
   data: [ 0., -250000000.123456789, 0. ]
R1: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 1., 0., 0., 0., 1., 0., 0., 0., 1. ]
T1: !!opencv-matrix
   rows: 3
   cols: 1
   dt: d
   data: [ 0., 0., 0. ]
R2: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 0., -1., 0., 1., 0., 0., 0., 0., 1. ]
T2: !!opencv-matrix
   rows: 3
   cols: 1
   dt: d
   data: [ 60000000., 80000000., 0. ]
R3: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 1., 0., 0., 0., 1., 0., 0., 0., 1. ]
T3: !!opencv-matrix
   rows: 3
   cols: 1
   dt: d
   data: [ 0., 0., 1.0e300 ]
)";
    // In this file Cam1, sensor 1, is the world, Cam0 lies 250000000.123456789 mm away, Mast is
    // rotated with T of (6e7, 8e7, 0), a 3-4-5 triangle whose length is exactly 1e8, and Far lies
    // 1e300 mm away.
    spit(file("old.yml"), current);
    Project project;
    const ProjectReadResult read = readProjectFile(file("old.yml"), project);
    ASSERT_TRUE(read.ok) << read.message;
    // Sensors beyond the limit are listed in farSensors, not reported as warnings.
    EXPECT_TRUE(read.warnings.empty());
    EXPECT_EQ(project.world, 1);
    ASSERT_EQ(project.sensors.size(), 4u);
    // Mast lies exactly 1e8 mm away: not farther.
    ASSERT_EQ(project.farSensors.size(), 2u);
    // The far sensors are listed in sensor order; each distance has only one nonzero component, so
    // its norm is exact and EXPECT_EQ on doubles holds.
    EXPECT_EQ(project.farSensors[0].sensor, 0);
    EXPECT_EQ(project.farSensors[0].distanceMm, 250000000.123456789);
    EXPECT_EQ(project.farSensors[1].sensor, 3);
    EXPECT_EQ(project.farSensors[1].distanceMm, 1e300);
    // x_sensor = R^T (x_world - T): each sensor's origin lies at T.
    EXPECT_MAT_NEAR(project.sensors[0].t_sensor_world, vec3(0, 250000000.123456789, 0), 0);
    EXPECT_MAT_NEAR(project.sensors[3].t_sensor_world, vec3(0, 0, -1e300), 0);
    EXPECT_MAT_NEAR(project.sensors[0].K, camera(800, 810, 320, 240), 0);

    std::string legacy = current;
    // Only the date changes, to one on the legacy side, so the same numbers are now read as
    // world-to-sensor poses.
    legacy.replace(legacy.find("2022-03-14"), 10, "2018-06-01");
    spit(file("legacy.yml"), legacy);
    Project old;
    const ProjectReadResult readLegacy = readProjectFile(file("legacy.yml"), old);
    ASSERT_TRUE(readLegacy.ok) << readLegacy.message;
    EXPECT_TRUE(old.legacy);
    ASSERT_EQ(old.farSensors.size(), 2u);
    // Distances do not depend on the stored direction, so the same two sensors are listed.
    EXPECT_EQ(old.farSensors[0].sensor, 0);
    EXPECT_EQ(old.farSensors[1].sensor, 3);
    // Legacy poses are kept as stored, so Far's translation keeps its positive sign.
    EXPECT_MAT_NEAR(old.sensors[3].t_sensor_world, vec3(0, 0, 1e300), 0);
}

// A sensor so far from the world that the sensor tree could not compute its
// pose relative to another sensor (its inverse, or its composition with
// another pose, beyond the largest double) is refused, naming the sensor,
// its key and its distance; at 1e307 mm it still loads, with the far
// sensors' list, as does an old project with a sensor at 2e8 mm. Written by
// hand; the sensor Far (row 2) is given the pose of each case, Mid (row 1)
// lies 1e307 mm away on the other side of the world.
TEST_F(ProjectFileTest, ASensorTooFarForThePosesOfTheTreeIsRefusedNamingIt)
{
    const std::string identity = project_fixtures::kIdentityRotation;
    const std::string turned = project_fixtures::kTurnedRotation; // 45 degrees about z, then 30 about x
    const std::string current = "2022-03-14T09:26:53", legacy = "2018-06-01T10:00:00";
    // Mid, sensor 1, lies 1e307 mm from Base along -y, so a Far on the other side would have to be
    // composed across about twice that distance.
    const std::string mid = "0., -1.0e307, 0.";
    struct Case {
        const char* what;
        std::string date, R2, T2, T1;
        std::string refusal; // empty: loads
        double distance = 0; // of Far, when it loads
    };
    // %1 is filled with the file's path through QString::arg before the comparison.
    const std::string where = "Invalid Tessimo data structure in %1\nThe sensor Far: \"T2\" places it ";
    const std::string beyond =
        " mm from the world Base, farther than 1e+307 mm, beyond which the sensor tree "
        "cannot compute its pose relative to the other sensors. Correct \"T2\"";
    // The first and fourth cases spell out the message's ending: a current file names T as the
    // sensor's origin in the world, a legacy file as the world's origin in the sensor's frame; the
    // other refusals check only the shared part.
    const std::vector<Case> cases = {
        {"at DBL_MAX along z", current, identity, "0., 0., 1.7976931348623157e308", mid,
         where + "1.79769e+308" + beyond +
             " (the sensor's origin in the world, mm), or remove the sensor from "
             "the file"},
        {"at -DBL_MAX along y, turned", current, turned, "0., -1.7976931348623157e308, 0.", mid,
         where + "1.79769e+308" + beyond},
        {"tx and ty at DBL_MAX", current, identity, "1.7976931348623157e308, -1.7976931348623157e308, 12.5",
         mid, where + "more than 1.79769e+308" + beyond},
        {"at DBL_MAX in a legacy file", legacy, identity, "0., 1.7976931348623157e308, 0.", mid,
         where + "1.79769e+308" + beyond + " (the world's origin in the sensor's frame, mm)"},
        {"at 1.5e307", current, turned, "1.5e307, 0., 0.", mid, where + "1.5e+307" + beyond},
        {"at 1e307, the limit, turned", current, turned, "0., 1.0e307, 0.", mid, "", 1e307},
        {"at 1e307 in a legacy file", legacy, turned, "0., 0., -1.0e307", mid, "", 1e307},
        {"an old project at 2e8 mm", current, identity, "0., 200000000., 0.", "0., 0., 0.", "", 2e8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("far.yml");
        spit(path, project_fixtures::farSensorProject(c.date, c.R2, c.T2, c.T1));
        Project project;
        const ProjectReadResult read = readProjectFile(path, project);
        if (!c.refusal.empty()) {
            EXPECT_FALSE(read.ok);
            EXPECT_EQ(read.error, ProjectReadError::BadContent);
            const std::string wanted =
                QString::fromStdString(c.refusal).arg(QString::fromStdString(path)).toStdString();
            // Only the first wanted.size() characters are compared, so any text that follows the
            // expected part is not checked.
            EXPECT_EQ(read.message.substr(0, wanted.size()), wanted) << read.message;
            continue;
        }
        ASSERT_TRUE(read.ok) << read.message;
        ASSERT_FALSE(project.farSensors.empty());
        // back() is used because with Mid at 1e307 mm Mid is listed first, and in the 2e8 case
        // only Far is listed; Far is index 2 either way.
        EXPECT_EQ(project.farSensors.back().sensor, 2);
        EXPECT_DOUBLE_EQ(project.farSensors.back().distanceMm, c.distance);
        // Even at 1e307 the inverted pose must stay finite, which the sensor tree needs in order
        // to use it.
        EXPECT_TRUE(allFinite(project.sensors[2].R_sensor_world));
        EXPECT_TRUE(allFinite(project.sensors[2].t_sensor_world));
    }

    // Save reads its file back with the same check: a scene with such a
    // sensor is not written, and the message names the sensor.
    std::vector<Sensor> sensors = {sensor("Base", cv::Mat::eye(3, 3, CV_64F), vec3(0, 0, 0)),
                                   sensor("Far", cv::Mat::eye(3, 3, CV_64F), vec3(0, 0, -DBL_MAX))};
    const ProjectSaveResult saved = saveProjectFiles(file("far save.yml"), sensors, 0, "2026-01-01T00:00:00");
    EXPECT_EQ(saved.status, ProjectSaveResult::NotLoadable);
    EXPECT_EQ(
        saved.error.rfind("The project was not saved: Load Project would refuse it. The sensor Far: \"T1\" "
                          "places it 1.79769e+308 mm from the world Base, farther than 1e+307 mm",
                          0),
        0u)
        << saved.error;
    // A refused save does not create the chosen file.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file("far save.yml"))));
}

TEST_F(ProjectFileTest, SavesThatFailLeaveThePreviousProjectInPlace)
{
    const std::vector<Sensor> sensors = scene();

    // A name ending in ".json" would be overwritten by its own twin.
    const std::string jsonName = file("cell.json");
    EXPECT_EQ(saveProjectFiles(jsonName, sensors, 0, "2026-01-01T00:00:00").status,
              ProjectSaveResult::TwinIsMainFile);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(jsonName)));

    // A folder that does not exist: nothing is written.
    const std::string nowhere = file("no/such/folder/cell.yml");
    const ProjectSaveResult noFolder = saveProjectFiles(nowhere, sensors, 0, "2026-01-01T00:00:00");
    EXPECT_EQ(noFolder.status, ProjectSaveResult::MainNotOpened);
    EXPECT_FALSE(noFolder.error.empty());

    // The chosen file cannot be replaced (a folder stands there): the previous
    // twin is kept as it was.
    ASSERT_TRUE(QDir(dir.path()).mkdir("blocked.yml"));
    spit(file("blocked.json"), "previous twin");
    const ProjectSaveResult blocked =
        saveProjectFiles(file("blocked.yml"), sensors, 0, "2026-01-01T00:00:00");
    EXPECT_TRUE(blocked.status == ProjectSaveResult::MainNotOpened ||
                blocked.status == ProjectSaveResult::MainNotWritten)
        << blocked.status;
    EXPECT_EQ(slurp(file("blocked.json")), "previous twin");

    // The twin cannot be written: the YAML file is saved and the twin reported.
    spit(file("half.yml"), "previous project");
    ASSERT_TRUE(QDir(dir.path()).mkdir("half.json"));
    const ProjectSaveResult half = saveProjectFiles(file("half.yml"), sensors, 2, "2026-01-01T00:00:00");
    EXPECT_EQ(half.status, ProjectSaveResult::TwinNotWritten);
    EXPECT_EQ(half.twinPath, file("half.json"));
    EXPECT_FALSE(half.error.empty());
    Project project;
    EXPECT_TRUE(readProjectFile(file("half.yml"), project).ok);
    EXPECT_EQ(project.world, 2);

    // Bad arguments raise before any file is touched.
    EXPECT_THROW(saveProjectFiles(file("empty.yml"), {}, 0, "2026-01-01T00:00:00"), cv::Exception);
    EXPECT_THROW(saveProjectFiles(file("empty.yml"), sensors, 4, "2026-01-01T00:00:00"), cv::Exception);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file("empty.yml"))));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file("empty.json"))));
}

TEST_F(ProjectFileTest, RecordsOfFloatsAreWrittenAsTheirPoses)
{
    // Two separate scene() calls give independent matrices, so converting the float copies leaves
    // the doubles untouched.
    std::vector<Sensor> doubles = scene(), floats = scene();
    for (Sensor& s : floats) {
        s.R.convertTo(s.R, CV_32F);
        s.t.convertTo(s.t, CV_32F);
    }
    ASSERT_EQ(saveProjectFiles(file("d.yml"), doubles, 2, "2026-01-01T00:00:00").status,
              ProjectSaveResult::Saved);
    ASSERT_EQ(saveProjectFiles(file("f.yml"), floats, 2, "2026-01-01T00:00:00").status,
              ProjectSaveResult::Saved);
    Project d, f;
    ASSERT_TRUE(readProjectFile(file("d.yml"), d).ok);
    ASSERT_TRUE(readProjectFile(file("f.yml"), f).ok);
    for (size_t j = 0; j < doubles.size(); ++j) {
        SCOPED_TRACE(j);
        // Float storage keeps about seven significant digits, so translations of hundreds of
        // millimetres may differ near 1e-4; the tolerances 1e-5 and 1e-3 allow for that while
        // catching a wrong direction or scale.
        EXPECT_MAT_NEAR(f.sensors[j].R_sensor_world, d.sensors[j].R_sensor_world, 1e-5);
        EXPECT_MAT_NEAR(f.sensors[j].t_sensor_world, d.sensors[j].t_sensor_world, 1e-3);
    }
}

TEST_F(ProjectFileTest, TheChosenFileIsYamlAndTheTwinJsonWhateverTheExtension)
{
    // cv::FileStorage picks XML for .xml and compresses .gz names when no format is given, so
    // these names show that the save forces YAML for the chosen file and JSON for its twin.
    for (const char* name : {"cell.xml", "cell.txt", "cell", "cell.yaml.gz"}) {
        SCOPED_TRACE(name);
        const ProjectSaveResult saved = saveProjectFiles(file(name), scene(), 0, "2026-01-01T00:00:00");
        ASSERT_EQ(saved.status, ProjectSaveResult::Saved) << saved.error;
        EXPECT_EQ(slurp(file(name)).rfind("%YAML:1.0", 0), 0u);
        const std::string json = slurp(saved.twinPath);
        // A JSON twin begins with an opening brace; the first 40 characters are shown on failure.
        EXPECT_EQ(json.rfind("{", 0), 0u) << json.substr(0, 40);
        Project project;
        EXPECT_TRUE(readProjectFile(file(name), project).ok);
        EXPECT_TRUE(readProjectFile(saved.twinPath, project).ok);
    }
}

TEST_F(ProjectFileTest, NamesWithBracketsAndSignsReadBackAsTheyWere)
{
    // Names that look like structure, numbers or YAML words stay names.
    const std::vector<std::string> names = {"[Left]", "{cam}", "]",   "}",    "123",   "-5",
                                            "a: b",   "- x",   "x#y", "null", "Cam 1", "\xc3\x96lbad"};
    std::vector<Sensor> sensors;
    for (size_t j = 0; j < names.size(); ++j)
        sensors.push_back(sensor(names[j], rotation(0.1 * j, -0.2, 0.3), vec3(10.0 * j, -5, 7)));
    // Worlds 0, 3 and 11 make the first name, "}" and the last name the world in turn.
    for (int world : {0, 3, 11}) {
        SCOPED_TRACE(world);
        const ProjectSaveResult saved =
            saveProjectFiles(file("names.yml"), sensors, world, "2026-01-01T00:00:00");
        ASSERT_EQ(saved.status, ProjectSaveResult::Saved) << saved.error;
        // World is the fourth key, after Version, ISODate and Sensors.
        EXPECT_EQ(topKeys(file("names.yml")).at(3), "World");
        Project project;
        const ProjectReadResult read = readProjectFile(file("names.yml"), project);
        ASSERT_TRUE(read.ok) << read.message;
        EXPECT_EQ(project.world, world);
        ASSERT_EQ(project.sensors.size(), names.size());
        for (size_t j = 0; j < names.size(); ++j)
            EXPECT_EQ(project.sensors[j].name, names[j]);
        cv::FileStorage twin(saved.twinPath, cv::FileStorage::READ);
        // The twin stores the world by its name as well, so the JSON writer must also keep these
        // names as they are.
        EXPECT_EQ(twin["World"][0].string(), names[world]);
    }
}

TEST_F(ProjectFileTest, AWorldThatWouldLoadAsAnotherSensorIsNotSaved)
{
    struct Case {
        std::vector<std::string> names;
        int world;
        std::string mentions;
    };
    // A name that the reader would map to another sensor, or that the file cannot give back as it
    // is, makes the save refuse, and the message names the offending name.
    const Case cases[] = {
        {{"Cam0", "Cam0", "Robot"}, 1, "Cam0"}, // the world would be read as row 0
        {{"Robot", "Cam1", "Cam1"}, 2, "Cam1"},
        {{"'Right'", "Left", "Right"}, 2, "'Right'"}, // quotes are lost in the file
        {{"Left", "Right ", "Right"}, 2, "Right "},   // and so are trailing blanks
        // A name that does not come back as it is from either file is
        // refused even when it meets no other.
        {{"'Left'", "Right", "Robot"}, 1, "'Left'"},
        {{"Left", "Right ", "Robot"}, 0, "Right "},
        {{"Left", "'", "Robot"}, 0, "'"},              // once made the name check itself throw
        {{"$base64$AAAA", "Left"}, 1, "$base64$AAAA"}, // its JSON twin could not be read
    };
    for (const Case& c : cases) {
        // The trace shows the first two names and the world, enough to tell the cases apart.
        SCOPED_TRACE(c.names[0] + "/" + c.names[1] + " world " + std::to_string(c.world));
        std::vector<Sensor> sensors;
        for (const std::string& name : c.names)
            sensors.push_back(sensor(name, rotation(0.2, 0.1, -0.4), vec3(1, 2, 3)));
        // A known previous file and no twin, so every refusal can be seen to leave the disk as it
        // was.
        spit(file("kept.yml"), "previous project");
        QFile::remove(QString::fromStdString(file("kept.json")));
        const ProjectSaveResult saved =
            saveProjectFiles(file("kept.yml"), sensors, c.world, "2026-01-01T00:00:00");
        EXPECT_EQ(saved.status, ProjectSaveResult::NamesNotStorable);
        EXPECT_NE(saved.error.find(c.mentions), std::string::npos) << saved.error;
        EXPECT_EQ(slurp(file("kept.yml")), "previous project");
        EXPECT_FALSE(QFile::exists(QString::fromStdString(file("kept.json"))));
    }

    // Two sensors of one name are fine while the world is the first of them
    // or neither.
    for (const auto& [names, world] :
         {std::pair<std::vector<std::string>, int>{{"World", "Cam1", "Cam1"}, 0},
          std::pair<std::vector<std::string>, int>{{"Cam0", "Robot", "Cam0"}, 0}}) {
        std::vector<Sensor> sensors;
        for (const std::string& name : names)
            sensors.push_back(sensor(name, rotation(0.2, 0.1, -0.4), vec3(1, 2, 3)));
        const ProjectSaveResult saved =
            saveProjectFiles(file("fine.yml"), sensors, world, "2026-01-01T00:00:00");
        EXPECT_EQ(saved.status, ProjectSaveResult::Saved) << saved.error;
        Project project;
        ASSERT_TRUE(readProjectFile(file("fine.yml"), project).ok);
        EXPECT_EQ(project.world, world);
    }
}

TEST_F(ProjectFileTest, CameraMatrixAndCoefficientsAreWrittenAsDoublesInOneRow)
{
    std::vector<Sensor> sensors = scene();
    cv::Mat K32, kcColumn;
    // A float K and a float 5x1 column of coefficients must still be written as doubles, with the
    // coefficients in one row.
    sensors[0].K.convertTo(K32, CV_32F);
    sensors[0].K = K32;
    // reshape(1, 5) keeps one channel and makes five rows, turning the 1x5 row into a column.
    sensors[0].kc.reshape(1, 5).convertTo(kcColumn, CV_32F); // a column, as some calibrations return it
    sensors[0].kc = kcColumn;
    ASSERT_EQ(saveProjectFiles(file("shapes.yml"), sensors, 1, "2026-01-01T00:00:00").status,
              ProjectSaveResult::Saved);
    for (const std::string& path : {file("shapes.yml"), file("shapes.json")}) {
        SCOPED_TRACE(path);
        cv::FileStorage fs(path, cv::FileStorage::READ);
        cv::Mat K, kc;
        fs["K0"] >> K;
        fs["kc0"] >> kc;
        EXPECT_EQ(K.type(), CV_64F);
        // The tolerances allow for the rounding of converting to float and back.
        EXPECT_MAT_NEAR(K, scene()[0].K, 1e-4);
        EXPECT_EQ(kc.type(), CV_64F);
        // cv::Size(5, 1) is five columns by one row.
        ASSERT_EQ(kc.size(), cv::Size(5, 1));
        EXPECT_MAT_NEAR(kc, scene()[0].kc, 1e-7);
    }
}

// Whatever is saved loads back to the same scene: names, world, intrinsics
// with and without image size or distortion, and every pose relative to the
// world; and what cannot be stored is refused, naming the sensor, with the
// previous project left in place.
TEST_F(ProjectFileTest, WhateverIsSavedLoadsBackToTheSameScene)
{
    // Each trial appends the sensor index to a storable base name; with at most five sensors the
    // index is one digit, so names within a trial stay distinct and never collide.
    const std::vector<std::string> storable = {"Cam",          "Left cam", "[x]",  "{y}",
                                               "\xc3\x96lbad", "7",        "a: b", "-"};
    const std::vector<std::string> unstorable = {"'", "'q'", "Right ", "$base64$AAAA"};
    const int kcLengths[] = {0, 4, 5, 8, 12, 14};
    // The fixed seed makes the sixty trials repeat exactly, including the mix of saves and
    // refusals checked at the end.
    cv::RNG rng(20261210);
    int saved = 0, refused = 0;
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        // cv::RNG::uniform on ints excludes the upper bound, so n runs from 1 to 5.
        const int n = 1 + rng.uniform(0, 5);
        std::vector<Sensor> sensors;
        for (int j = 0; j < n; ++j) {
            const double tz = rng.uniform(-2000.0, 2000.0), ty = rng.uniform(-2000.0, 2000.0),
                         tx = rng.uniform(-2000.0, 2000.0);
            const double rz = rng.uniform(-3.0, 3.0), ry = rng.uniform(-1.5, 1.5),
                         rx = rng.uniform(-3.0, 3.0);
            const std::string name = storable[rng.uniform(0, (int)storable.size())] + std::to_string(j);
            Sensor s = sensor(name, rotation(rx, ry, rz), vec3(tx, ty, tz));
            // Two sensors in three get a camera matrix; of those, a kc length is drawn from the
            // six counts, where 0 means no coefficients at all.
            if (rng.uniform(0, 3) > 0) {
                const double cy = rng.uniform(0.0, 1500.0), cx = rng.uniform(0.0, 2000.0);
                const double fy = rng.uniform(300.0, 3000.0), fx = rng.uniform(300.0, 3000.0);
                s.K = camera(fx, fy, cx, cy);
                const int nkc = kcLengths[rng.uniform(0, 6)];
                if (nkc > 0) {
                    s.kc.create(1, nkc, CV_64F);
                    rng.fill(s.kc, cv::RNG::UNIFORM, -0.5, 0.5);
                }
                // Half of the sensors with intrinsics get a size, from 1 to 4999 on each side;
                // sensors without K never get one.
                if (rng.uniform(0, 2)) { // intrinsics imported without a size have none
                    const int height = rng.uniform(1, 5000), width = rng.uniform(1, 5000);
                    s.imgSize = cv::Size(width, height);
                }
            }
            sensors.push_back(s);
        }
        // One trial in four replaces one name with an unstorable one, chosen before the world, so
        // the refused sensor may or may not be the world.
        const bool expectRefusal = rng.uniform(0, 4) == 0;
        if (expectRefusal)
            sensors[rng.uniform(0, n)].name = unstorable[rng.uniform(0, (int)unstorable.size())];
        const int world = rng.uniform(0, n);

        spit(file("p.yml"), "previous project");
        const ProjectSaveResult result =
            saveProjectFiles(file("p.yml"), sensors, world, "2026-12-10T12:00:00");
        if (expectRefusal) {
            ++refused;
            EXPECT_EQ(result.status, ProjectSaveResult::NamesNotStorable);
            EXPECT_EQ(slurp(file("p.yml")), "previous project");
            // The refusal must name a sensor of the scene as either "sensor NAME " or "world NAME
            // "; the trailing blank stops a longer name from matching a shorter one.
            const bool namesOne = std::any_of(sensors.begin(), sensors.end(), [&](const Sensor& s) {
                return result.error.find("sensor " + s.name + " ") != std::string::npos ||
                       result.error.find("world " + s.name + " ") != std::string::npos;
            });
            EXPECT_TRUE(namesOne) << result.error;
            continue;
        }
        ++saved;
        ASSERT_EQ(result.status, ProjectSaveResult::Saved) << result.error;
        // Both the YAML file and the JSON twin must list every name in input order.
        for (const std::string& path : {file("p.yml"), result.twinPath}) {
            SCOPED_TRACE(path);
            cv::FileStorage fs(path, cv::FileStorage::READ);
            ASSERT_TRUE(fs.isOpened());
            ASSERT_EQ(fs["Sensors"].size(), sensors.size());
            for (int j = 0; j < n; ++j)
                EXPECT_EQ(fs["Sensors"][j].string(), sensors[j].name);
        }
        Project project;
        const ProjectReadResult read = readProjectFile(file("p.yml"), project);
        ASSERT_TRUE(read.ok) << read.message;
        ASSERT_EQ(project.sensors.size(), sensors.size());
        EXPECT_EQ(project.world, world);
        for (int j = 0; j < n; ++j) {
            SCOPED_TRACE(sensors[j].name);
            const ProjectSensor& p = project.sensors[j];
            EXPECT_EQ(p.name, sensors[j].name);
            // Sizes come back exactly as given, including the empty size of a sensor without one.
            EXPECT_EQ(p.imgSize, sensors[j].imgSize);
            EXPECT_EQ(p.K.empty(), sensors[j].K.empty());
            if (!p.K.empty()) {
                EXPECT_MAT_NEAR(p.K, sensors[j].K, 0);
            }
            // Coefficients come back only with a camera matrix; with none the count is 0.
            EXPECT_EQ(p.kc.total(), sensors[j].K.empty() ? 0u : sensors[j].kc.total());
            if (!p.kc.empty()) {
                EXPECT_MAT_NEAR(p.kc, sensors[j].kc, 0);
            }
            cv::Mat R, t;
            relativePose(sensors[world], sensors[j], R, t);
            // Both poses are compared relative to the randomly chosen world, within 1e-9.
            EXPECT_MAT_NEAR(p.R_sensor_world, R, 1e-9);
            EXPECT_MAT_NEAR(p.t_sensor_world, t, 1e-9);
        }
    }
    // With this seed both branches must run at least once, or the test would not have covered
    // them.
    EXPECT_GT(saved, 0);
    EXPECT_GT(refused, 0);
}

// A valid project of tens of MB (the readers take files up to 64 MiB) is read
// whole: the checker's limits grow with the file, and every key is found
// without walking the whole file for each.
TEST_F(ProjectFileTest, AProjectOfTensOfMegabytesIsRead)
{
    cv::Mat kc14(1, 14, CV_64F);
    cv::randu(kc14, -0.5, 0.5);
    std::vector<Sensor> sensors;
    // Twenty-four thousand sensors with full intrinsics yield more than 20 MiB of text; the
    // assertions below keep the size under the 64 MiB read limit.
    const int n = 24000;
    for (int j = 0; j < n; ++j)
        sensors.push_back(sensor("Camera number " + std::to_string(j), rotation(0.001 * j, -0.2, 0.3),
                                 vec3(j, -5, 7), camera(1000 + j, 1001 + j, 640, 480), kc14,
                                 cv::Size(1280, 960)));
    const std::string path = file("large.yml");
    // projectText builds the file text in memory with world n / 2; it is written with spit and not
    // with saveProjectFiles.
    const std::string text = projectText(sensors, n / 2, "2026-01-01T00:00:00", false);
    // 20u << 20 is 20 MiB and 64u << 20 is 64 MiB.
    ASSERT_GT(text.size(), 20u << 20);
    ASSERT_LT(text.size(), 64u << 20);
    spit(path, text);

    Project project;
    const ProjectReadResult result = readProjectFile(path, project);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(project.world, n / 2);
    ASSERT_EQ(project.sensors.size(), size_t(n));
    // The first sensor, the second, the world and the last are enough to catch an index offset or
    // a truncated read.
    for (int j : {0, 1, n / 2, n - 1}) {
        SCOPED_TRACE(j);
        const ProjectSensor& s = project.sensors[j];
        EXPECT_EQ(s.name, sensors[j].name);
        EXPECT_MAT_NEAR(s.K, sensors[j].K, 0);
        EXPECT_MAT_NEAR(s.kc, kc14, 0);
        EXPECT_EQ(s.imgSize, cv::Size(1280, 960));
        cv::Mat R, t;
        relativePose(sensors[n / 2], sensors[j], R, t);
        EXPECT_MAT_NEAR(s.R_sensor_world, R, 1e-9);
        // Translations reach 24000 mm here, so the tolerance is looser than in the smaller scenes.
        EXPECT_MAT_NEAR(s.t_sensor_world, t, 1e-6);
    }
}

// Files that other writers of the format produce are read: an image size of
// [0, 0] next to a camera matrix stands for a size that is not known (the
// writer stores it so whenever a sensor has K without a known size), in YAML
// and in JSON. Without a camera matrix, or with only one zero, it is refused.
TEST_F(ProjectFileTest, AnUnknownImageSizeNextToACameraMatrixIsRead)
{
    const std::string K = "800., 0., 320., 0., 810., 240., 0., 0., 1.";
    const std::string yamlK0 =
        "K0: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ " + K + " ]\n";
    // Two sensors, with only Cam0 given a camera matrix; an imgSize1 of [0, 0] thus stands next to
    // no K.
    const std::string yamlHead = "%YAML:1.0\n---\nSensors:\n   - Cam0\n   - Cam1\nWorld:\n   - Cam0\n";
    // The JSON case is written under a .yml name below, so the reader has to recognise JSON by the
    // content rather than by the extension.
    const std::string json0 =
        "{\n    \"Sensors\": [ \"Cam0\" ],\n    \"World\": [ \"Cam0\" ],\n"
        "    \"imgSize0\": [ 0, 0 ],\n    \"K0\": {\n        \"type_id\": \"opencv-matrix\",\n"
        "        \"rows\": 3,\n        \"cols\": 3,\n        \"dt\": \"d\",\n"
        "        \"data\": [ " +
        K + " ]\n    }\n}\n";
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"[0, 0] before K", yamlHead + "imgSize0: [ 0, 0 ]\n" + yamlK0, true},
        {"[0, 0] after K", yamlHead + yamlK0 + "imgSize0: [ 0, 0 ]\n", true},
        {"[0, 0] in JSON", json0, true},
        {"[0, 0] without K", yamlHead + yamlK0 + "imgSize1: [ 0, 0 ]\n", false},
        {"[0, 480] next to K", yamlHead + "imgSize0: [ 0, 480 ]\n" + yamlK0, false},
        {"[640, 0] next to K", yamlHead + "imgSize0: [ 640, 0 ]\n" + yamlK0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("unknown size.yml");
        spit(path, c.text);
        Project project;
        const ProjectReadResult result = readProjectFile(path, project);
        // ASSERT_EQ stops the case at once, so the checks below never run on a read that failed.
        ASSERT_EQ(result.ok, c.ok) << result.message;
        if (!c.ok) {
            EXPECT_NE(result.message.find("imgSize"), std::string::npos) << result.message;
            continue;
        }
        EXPECT_MAT_NEAR(project.sensors[0].K, camera(800, 810, 320, 240), 0);
        // An unknown size loads as (0, 0), the same value as an empty cv::Size.
        EXPECT_EQ(project.sensors[0].imgSize, cv::Size(0, 0));
    }
}

// A save checks every name with one checker process, however many sensors
// there are; a load starts one as well.
TEST_F(ProjectFileTest, ASaveStartsOneCheckerForAllNames)
{
    // The real checker program must be found, since the script below hands over to it.
    const std::string checker = fileStorageCheckerPath();
    ASSERT_FALSE(checker.empty());
    // A stand-in that notes each start and runs the real checker.
    const std::string log = file("starts.log"), script = file("tessimo_storage_check");
    // The shell script appends one line per start to the log and then replaces itself with the
    // real checker, so the checking still runs and every start is counted.
    spit(script, "#!/bin/sh\necho started >> '" + log + "'\nexec '" + checker + "'\n");
    // Owner read and execute rights are enough to run the script.
    ASSERT_TRUE(QFile::setPermissions(QString::fromStdString(script), QFile::ReadOwner | QFile::ExeOwner));
    auto starts = [&] {
        const std::string text = slurp(log);
        // Each start adds one line, so the count of newlines is the number of starts; a log not
        // yet written counts as zero.
        return std::count(text.begin(), text.end(), '\n');
    };
    // From here on every check runs through the script, until the default is restored at the end.
    useFileStorageChecker(script);

    std::vector<Sensor> sensors;
    for (int j = 0; j < 50; ++j)
        sensors.push_back(sensor("Cam" + std::to_string(j), rotation(0.01 * j, 0, 0), vec3(j, 0, 0)));
    EXPECT_EQ(saveProjectFiles(file("fifty.yml"), sensors, 3, "2026-01-01T00:00:00").status,
              ProjectSaveResult::Saved);
    // Fifty names cost one start, so the save checks them all in a single process.
    EXPECT_EQ(starts(), 1);
    Project project;
    EXPECT_TRUE(readProjectFile(file("fifty.yml"), project).ok);
    EXPECT_EQ(starts(), 2);
    // One name that does not come back as it is: the refused save must still use a single start
    // and name that sensor.
    sensors[17].name = "Right "; // does not come back as it is
    const ProjectSaveResult refused =
        saveProjectFiles(file("refused.yml"), sensors, 3, "2026-01-01T00:00:00");
    EXPECT_EQ(refused.status, ProjectSaveResult::NamesNotStorable);
    EXPECT_NE(refused.error.find("sensor Right "), std::string::npos) << refused.error;
    EXPECT_EQ(starts(), 3);

    // An empty path restores the default checker; only EXPECT checks follow the swap, so this line
    // is reached even when they fail.
    useFileStorageChecker("");
}
