// The Manhattan-world dialog driven as a user drives it: opened from the main
// window, a rendered box room of known pose through line detection,
// vanishing points, the axis widgets, the two picked points and the pose that
// reaches the sensor tree; the bad inputs; a photograph.

#include "gui/dialogs/ManhattanWorld.h"
#include "gui/shell/MainWindow.h"
#include "gui/shell/SensorTree.h"
#include "gui/shell/dialog_wiring.h"
#include "gui/views/ImageLabel.h"

#include "box_room.h"
#include "dialog_test_helpers.h"
#include "screenshots.h"
#include "test_helpers.h"
#include "text_fit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <map>
#include <memory>

using dialog_test::logHas;

Q_DECLARE_METATYPE(cv::Mat)

namespace {

constexpr double kVpTolDeg = 0.5;     // vanishing directions against the room's axes
constexpr double kRotTolDeg = 1.0;    // camera rotation
constexpr double kTransTolRel = 0.02; // camera translation, relative to its length
const QColor kRed(Qt::red), kBlack(Qt::black);

cv::Matx33d matx(const cv::Mat& K)
{
    cv::Mat K64;
    K.convertTo(K64, CV_64F);
    return cv::Matx33d(K64);
}

using dialog_test::child;

void click(QWidget* dialog, const char* button)
{
    QTest::mouseClick(child<QPushButton>(dialog, button), Qt::LeftButton);
}

QString logText(QWidget* dialog)
{
    return child<QTextEdit>(dialog, "text_log")->toPlainText();
}

// Picks a point as the user does: the pick button, then a press on the image
// at the pixel (mouse coordinates are those of pixel corners).
void pick(QWidget* dialog, const char* button, const cv::Point2d& pixel)
{
    click(dialog, button);
    emit child<ImageLabel>(dialog, "image_label")->sendMouseCoord(QPointF(pixel.x + 0.5, pixel.y + 0.5));
}

// Sets the axis widgets so that X, Y, Z point along the room's axes, as a
// user does by looking at the thumbnails: the combo boxes first, then the
// invert boxes (which flip two axes at a time).
// O at the room's floor corner and P 1500 mm along Y on the floor edge,
// picked in the image, with their distance.
void pickFloorSegment(QWidget* dialog, const cv::Matx33d& K, const synth::BoxRoomScene& scene)
{
    cv::Point2d O, P;
    ASSERT_TRUE(synth::projectIdeal(K, scene.R, scene.t, {0, 0, 0}, O));
    ASSERT_TRUE(synth::projectIdeal(K, scene.R, scene.t, {0, 1500, 0}, P));
    pick(dialog, "button_pick_O", O);
    pick(dialog, "button_pick_P", P);
    child<QLineEdit>(dialog, "edit_segment_length")->setText("1500");
}

void matchAxes(ManhattanWorld* dialog, const synth::BoxRoomScene& scene)
{
    const cv::Matx33d K = matx(dialog->cameraMatrix());
    const auto& vps = dialog->vanishingPointList();
    QComboBox* combos[] = {child<QComboBox>(dialog, "combo_x"), child<QComboBox>(dialog, "combo_y"),
                           child<QComboBox>(dialog, "combo_z")};
    for (int axis = 0; axis < 3; ++axis) {
        int best = -1;
        double bestAngle = 180;
        for (std::size_t k = 0; k < vps.size(); ++k) {
            const double a =
                synth::lineAngleDeg(vanishingDirection(K, vps[k]), scene.directions[std::size_t(axis)]);
            if (a < bestAngle) {
                bestAngle = a;
                best = int(k);
            }
        }
        ASSERT_GE(best, 0);
        combos[axis]->setCurrentIndex(best);
    }
    const char* checks[] = {"check_x_invert", "check_y_invert", "check_z_invert"};
    for (int pass = 0; pass < 3; ++pass) {
        const auto& axes = dialog->axisAssignment();
        ASSERT_EQ(axes.size(), 3u);
        bool wrong[3];
        for (int i = 0; i < 3; ++i)
            wrong[i] = axes[std::size_t(i)].direction.dot(scene.directions[std::size_t(i)]) < 0;
        // inverting axis i also inverts axis i + 1
        for (int i = 0; i < 3; ++i)
            if (wrong[i] && wrong[(i + 1) % 3]) {
                child<QCheckBox>(dialog, checks[i])->click();
                break;
            }
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_GT(dialog->axisAssignment()[std::size_t(i)].direction.dot(scene.directions[std::size_t(i)]),
                  0.99)
            << "axis " << i;
}

using dialog_test::deleteSensorRow;
using dialog_test::ShownMainWindow;

class ManhattanWorldDialog : public ::testing::Test {
protected:
    QTemporaryDir settingsDir, imageDir;

    void SetUp() override
    {
        ASSERT_TRUE(settingsDir.isValid());
        qRegisterMetaType<cv::Mat>("cv::Mat");
        dialog_test::useSettingsFolder(settingsDir.path());
    }

    QString writeImage(const cv::Mat& image, const QString& name)
    {
        const QString path = QDir(imageDir.path()).filePath(name);
        cv::imwrite(path.toStdString(), image);
        return path;
    }

    static ManhattanWorld* openFromMainWindow(MainWindow* main)
    {
        QTest::mouseClick(main->findChild<QPushButton*>("button_manhattan_extr_calib"), Qt::LeftButton);
        ManhattanWorld* dialog = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<ManhattanWorld*>(w))
                dialog = d;
        return dialog;
    }
};

// From the main window's button to the pose in the sensor tree, on the box
// room looking into a corner and seen level, sharp and through distortion.
TEST_F(ManhattanWorldDialog, PoseOfTheBoxRoomReachesTheSensorTree)
{
    struct Case {
        const char* name;
        synth::RoomView view;
        bool distorted;
    };
    const Case cases[] = {{"corner", synth::RoomView::Corner, false},
                          {"level", synth::RoomView::Level, false},
                          {"corner, distorted", synth::RoomView::Corner, true},
                          {"level, distorted", synth::RoomView::Level, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        synth::BoxRoomOptions o;
        o.view = c.view;
        o.distorted = c.distorted;
        const synth::BoxRoomScene scene = synth::renderBoxRoom(o);
        const QString path =
            writeImage(scene.image, QString("room_%1%2.png").arg(int(c.view)).arg(c.distorted));

        auto* main = new MainWindow;
        main->show();
        main->sensorTree()->addSensor();
        main->sensorTree()->updateIntrinsicsIdx(1, cv::Mat(scene.K), scene.kc, o.size);
        ManhattanWorld* dialog = openFromMainWindow(main);
        ASSERT_NE(dialog, nullptr);
        QPointer<ManhattanWorld> guard = dialog;
        EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
        EXPECT_EQ(dialog->windowTitle(), "Manhattan World Calibration");
        EXPECT_EQ(child<QComboBox>(dialog, "combo_world")->currentIndex(), 0);
        EXPECT_EQ(child<QComboBox>(dialog, "combo_sensor")->currentIndex(), 1);
        dialog->setSamplingSeed(3);

        dialog->openImage(path);
        EXPECT_EQ(dialog->windowTitle(), "Manhattan World Calibration - " + path);
        click(dialog, "button_detect_lines");
        EXPECT_GT(dialog->lineSegments().size(), 20u);
        EXPECT_EQ(logText(dialog).contains("the image will be undistorted"), c.distorted);
        click(dialog, "button_get_vanishing_points");
        ASSERT_EQ(dialog->vanishingPointList().size(), 3u) << logText(dialog).toStdString();
        ASSERT_EQ(dialog->axisAssignment().size(), 3u);
        EXPECT_TRUE(child<QRadioButton>(dialog, "radio_show_manhattan_lines")->isChecked());

        const cv::Matx33d K = matx(dialog->cameraMatrix());
        for (int axis = 0; axis < 3; ++axis) {
            double best = 180;
            for (const auto& vp : dialog->vanishingPointList())
                best = std::min(best, synth::lineAngleDeg(vanishingDirection(K, vp),
                                                          scene.directions[std::size_t(axis)]));
            EXPECT_LT(best, kVpTolDeg) << "axis " << axis;
        }
        const auto& a = dialog->axisAssignment();
        EXPECT_GT(a[0].direction.dot(a[1].direction.cross(a[2].direction)), 0) << "right-handed";
        matchAxes(dialog, scene);

        pickFloorSegment(dialog, K, scene);
        click(dialog, "button_get_cam_pose");
        EXPECT_TRUE(logText(dialog).contains("which corresponds to manhattan world axis Y"))
            << logText(dialog).toStdString();

        const std::vector<Sensor> sensors = main->sensorTree()->getSensors();
        ASSERT_EQ(sensors.size(), 2u);
        const cv::Mat R_true(scene.R), t_true(scene.t);
        EXPECT_LT(testing_support::rotationDiffDeg(sensors[1].R, R_true), kRotTolDeg);
        EXPECT_LT(cv::norm(sensors[1].t, t_true) / cv::norm(t_true), kTransTolRel)
            << sensors[1].t << " vs " << t_true;
        EXPECT_LT(testing_support::rotationDiffDeg(dialog->rotation(), R_true), kRotTolDeg);

        const QString shots = qEnvironmentVariable("TESSIMO_SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            child<QTabWidget>(dialog, "tabWidget")->setCurrentIndex(0);
            QCoreApplication::processEvents();
            dialog->grab().save(
                QDir(shots).filePath(QString("ManhattanWorld_room%1_image.png").arg(&c - cases)));
            child<QTabWidget>(dialog, "tabWidget")->setCurrentIndex(1);
            QCoreApplication::processEvents();
            dialog->grab().save(
                QDir(shots).filePath(QString("ManhattanWorld_room%1_3d.png").arg(&c - cases)));
        }

        delete main;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(guard.isNull());
    }
}

// The program's one sensor as world and camera: the pose is computed, logged
// and drawn, and handed to the tree with equal indices, which leaves the
// sensor where it is; the log says so.
TEST_F(ManhattanWorldDialog, OneSensorSceneGetsItsPoseAndLeavesTheSensorInPlace)
{
    synth::BoxRoomOptions o;
    const synth::BoxRoomScene scene = synth::renderBoxRoom(o);
    const QString path = writeImage(scene.image, "room.png");
    auto* main = new MainWindow;
    main->show();
    ASSERT_EQ(main->sensorTree()->getSensors().size(), 1u);
    main->sensorTree()->updateIntrinsicsIdx(0, cv::Mat(scene.K), scene.kc, o.size);
    ManhattanWorld* dialog = openFromMainWindow(main);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(child<QComboBox>(dialog, "combo_world")->currentIndex(), 0);
    EXPECT_EQ(child<QComboBox>(dialog, "combo_sensor")->currentIndex(), 0);
    dialog->setSamplingSeed(3);
    dialog->openImage(path);
    click(dialog, "button_detect_lines");
    click(dialog, "button_get_vanishing_points");
    ASSERT_EQ(dialog->axisAssignment().size(), 3u) << logText(dialog).toStdString();
    matchAxes(dialog, scene);
    const cv::Matx33d K = matx(dialog->cameraMatrix());
    pickFloorSegment(dialog, K, scene);
    QSignalSpy spy(dialog, &ManhattanWorld::updateSecondaryExtrinsics);
    click(dialog, "button_get_cam_pose");

    auto* log = child<QTextEdit>(dialog, "text_log");
    ASSERT_EQ(spy.count(), 1) << log->toPlainText().toStdString();
    EXPECT_EQ(spy[0][0].toInt(), 0);
    EXPECT_EQ(spy[0][1].toInt(), 0);
    EXPECT_FALSE(log->toPlainText().contains("same sensor (Cam0)"));
    EXPECT_TRUE(logHas(log, "Camera distance to origin O is: ", kBlack));
    EXPECT_TRUE(logHas(
        log, "World and camera are the same sensor 'Cam0': the sensor tree was left as it was.", kBlack));
    const cv::Mat R_true(scene.R), t_true(scene.t);
    EXPECT_LT(testing_support::rotationDiffDeg(dialog->rotation(), R_true), kRotTolDeg);
    EXPECT_LT(cv::norm(dialog->translation(), t_true) / cv::norm(t_true), kTransTolRel);
    const std::vector<Sensor> sensors = main->sensorTree()->getSensors();
    ASSERT_EQ(sensors.size(), 1u);
    EXPECT_EQ(cv::norm(sensors[0].R, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(sensors[0].t, cv::NORM_INF), 0);

    // The 3D view draws the camera with its image and the world frame.
    child<QTabWidget>(dialog, "tabWidget")->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->grab().save(testing_support::screenshotPath("manhattan_one_sensor_3d.png")));
    delete main;
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Detect Lines and Get Vanishing Points for the camera chosen, the axes set
// along the room's, the floor segment picked and "Get Camera Pose wrt World".
void poseFromNewDetection(ManhattanWorld* dialog, const synth::BoxRoomScene& scene)
{
    click(dialog, "button_detect_lines");
    click(dialog, "button_get_vanishing_points");
    ASSERT_EQ(dialog->axisAssignment().size(), 3u) << logText(dialog).toStdString();
    ASSERT_NO_FATAL_FAILURE(matchAxes(dialog, scene));
    ASSERT_NO_FATAL_FAILURE(pickFloorSegment(dialog, matx(dialog->cameraMatrix()), scene));
    click(dialog, "button_get_cam_pose");
}

// The pose the sensor tree holds for a camera against the room's truth.
void expectPoseOfRoom(const Sensor& sensor, const synth::BoxRoomScene& scene)
{
    const cv::Mat R_true(scene.R), t_true(scene.t);
    ASSERT_FALSE(sensor.R.empty());
    EXPECT_LT(testing_support::rotationDiffDeg(sensor.R, R_true), kRotTolDeg) << sensor.name;
    EXPECT_LT(cv::norm(sensor.t, t_true) / cv::norm(t_true), kTransTolRel)
        << sensor.name << ": " << sensor.t << " vs " << t_true;
}

// Presses "Get Camera Pose wrt World" and expects it refused in red with
// `message`: no pose leaves the dialog and the scene's poses stay as they
// were.
void expectPoseRefused(ManhattanWorld* dialog, SensorTree* tree, const QString& message)
{
    auto* log = child<QTextEdit>(dialog, "text_log");
    log->clear();
    const std::vector<Sensor> before = tree->getSensors();
    QSignalSpy poses(dialog, &ManhattanWorld::updateSecondaryExtrinsics);
    click(dialog, "button_get_cam_pose");
    EXPECT_EQ(poses.count(), 0);
    EXPECT_TRUE(logHas(log, message, kRed)) << log->toPlainText().toStdString();
    EXPECT_FALSE(log->toPlainText().contains("Camera distance to origin O"))
        << log->toPlainText().toStdString();
    const std::vector<Sensor> after = tree->getSensors();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_MAT_NEAR(after[i].R, before[i].R, 0) << after[i].name;
        EXPECT_MAT_NEAR(after[i].t, before[i].t, 0) << after[i].name;
    }
}

// A pose is computed only with the intrinsics of the camera it goes to.
// After a pose for Cam1, choosing Cam2 (no intrinsics), Cam3 (another focal
// length) or Cam1 once its intrinsics changed refuses the pose with what to
// do. Detecting the lines for Cam3 drops the axes found with Cam1's matrix,
// and Cam3's own image then gives Cam3 its true pose.
TEST_F(ManhattanWorldDialog, APoseIsComputedOnlyWithTheIntrinsicsOfItsCamera)
{
    synth::BoxRoomOptions o1, o3;
    o3.focalOverWidth = 1.0;
    const synth::BoxRoomScene scene1 = synth::renderBoxRoom(o1), scene3 = synth::renderBoxRoom(o3);
    ASSERT_GT(scene3.K(0, 0), 1.2 * scene1.K(0, 0));
    ShownMainWindow window;
    SensorTree* tree = window.main->sensorTree();
    for (int i = 1; i <= 3; ++i)
        tree->addSensor();
    tree->updateIntrinsicsIdx(1, cv::Mat(scene1.K), cv::Mat(), o1.size);
    tree->updateIntrinsicsIdx(3, cv::Mat(scene3.K), cv::Mat(), o3.size);
    ManhattanWorld* d = openFromMainWindow(window.main);
    ASSERT_NE(d, nullptr);
    d->setSamplingSeed(3);
    auto* camera = child<QComboBox>(d, "combo_sensor");
    ASSERT_EQ(camera->currentText(), "Cam1");
    d->openImage(writeImage(scene1.image, "room1.png"));
    ASSERT_NO_FATAL_FAILURE(poseFromNewDetection(d, scene1));
    expectPoseOfRoom(tree->getSensors()[1], scene1);
    const cv::Mat R1 = d->rotation().clone(), t1 = d->translation().clone();

    const struct {
        const char* what;
        std::function<void()> change;
        int row;
        QString message;
    } cases[] = {
        {"a camera without intrinsics", [] {}, 2,
         "Please load the camera intrinsics for the Cam2 in the main window"},
        {"a camera with another focal length", [] {}, 3,
         "The lines were detected for another camera: press 'Detect Lines' to detect them for the Cam3, "
         "aborting..."},
        {"the detection's camera with other intrinsics now",
         [&] { tree->updateIntrinsicsIdx(1, cv::Mat(scene3.K), cv::Mat(), o3.size); }, 1,
         "The intrinsics of the Cam1 have changed since its lines were detected: press 'Detect Lines' to "
         "detect them again, aborting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        camera->setCurrentIndex(c.row);
        expectPoseRefused(d, tree, c.message);
        EXPECT_MAT_NEAR(d->rotation(), R1, 0);
        EXPECT_MAT_NEAR(d->translation(), t1, 0);
        QCoreApplication::processEvents();
        EXPECT_TRUE(d->grab().save(
            testing_support::screenshotPath(QString("manhattan_refused_%1.png").arg(&c - cases))));
    }

    camera->setCurrentIndex(3);
    click(d, "button_detect_lines");
    EXPECT_DOUBLE_EQ(matx(d->cameraMatrix())(0, 0), scene3.K(0, 0));
    EXPECT_TRUE(d->axisAssignment().empty());
    EXPECT_TRUE(d->vanishingPointList().empty());
    EXPECT_EQ(child<QComboBox>(d, "combo_x")->count(), 0);
    EXPECT_TRUE(logHas(child<QTextEdit>(d, "text_log"),
                       "The vanishing points and axes of the earlier detection were dropped", kBlack));

    const QString room3 = writeImage(scene3.image, "room3.png");
    d->openImage(room3);
    QSignalSpy poses(d, &ManhattanWorld::updateSecondaryExtrinsics);
    ASSERT_NO_FATAL_FAILURE(poseFromNewDetection(d, scene3));
    ASSERT_EQ(poses.count(), 1) << logText(d).toStdString();
    EXPECT_EQ(poses[0][1].toInt(), 3);
    expectPoseOfRoom(tree->getSensors()[3], scene3);

    // Cam3's intrinsics change while its vanishing points are searched (the
    // search detects the lines of the new image first).
    d->openImage(room3);
    ASSERT_NO_FATAL_FAILURE(pickFloorSegment(d, scene3.K, scene3));
    QTimer::singleShot(0, d, [&] { tree->updateIntrinsicsIdx(3, cv::Mat(scene1.K), cv::Mat(), o1.size); });
    click(d, "button_get_vanishing_points");
    EXPECT_EQ(d->vanishingPointList().size(), 3u) << logText(d).toStdString();
    expectPoseRefused(d, tree,
                      "The intrinsics of the Cam3 have changed since its lines were detected: press 'Detect "
                      "Lines' to detect them again, aborting...");
}

// A detection made for a camera without intrinsics, with the camera box
// then back on the camera that has them: "Get Camera Pose wrt World" neither
// detects again nor assigns axes itself; it says what to press, and the
// scene keeps the pose made with the user's axes. Once the user has
// detected the lines, found the vanishing points and set the axes for that
// camera, the pose goes into the scene.
TEST_F(ManhattanWorldDialog, APoseNeedsTheDetectionAndTheAxesTheUserMadeForItsCamera)
{
    synth::BoxRoomOptions o;
    const synth::BoxRoomScene scene = synth::renderBoxRoom(o);
    ShownMainWindow window;
    SensorTree* tree = window.main->sensorTree();
    tree->addSensor();
    tree->addSensor();
    tree->updateIntrinsicsIdx(1, cv::Mat(scene.K), cv::Mat(), o.size);
    ManhattanWorld* d = openFromMainWindow(window.main);
    ASSERT_NE(d, nullptr);
    d->setSamplingSeed(3);
    auto* camera = child<QComboBox>(d, "combo_sensor");
    auto* log = child<QTextEdit>(d, "text_log");
    d->openImage(writeImage(scene.image, "room.png"));
    ASSERT_NO_FATAL_FAILURE(pickFloorSegment(d, scene.K, scene));
    expectPoseRefused(
        d, tree,
        "No lines were detected yet: press 'Detect Lines' and 'Get Vanishing Points' for the Cam1 "
        "and check the axes, aborting...");
    EXPECT_TRUE(d->lineSegments().empty()) << "no detection of its own";
    ASSERT_NO_FATAL_FAILURE(poseFromNewDetection(d, scene));
    expectPoseOfRoom(tree->getSensors()[1], scene);

    // Detect Lines for Cam2, which has no intrinsics, then back to Cam1.
    camera->setCurrentIndex(2);
    click(d, "button_detect_lines");
    const std::vector<cv::Vec4f> cam2Segments = d->lineSegments();
    ASSERT_FALSE(cam2Segments.empty());
    EXPECT_TRUE(d->axisAssignment().empty()) << "the axes were Cam1's";
    camera->setCurrentIndex(1);
    expectPoseRefused(
        d, tree,
        "The lines were detected for another camera: press 'Detect Lines' to detect them for the "
        "Cam1, aborting...");
    EXPECT_FALSE(log->toPlainText().contains(QRegularExpression("\\d+ lines were detected")))
        << "no detection of its own";
    EXPECT_FALSE(log->toPlainText().contains("JLinkage")) << "no vanishing points of its own";
    EXPECT_EQ(d->lineSegments(), cam2Segments);
    EXPECT_TRUE(d->axisAssignment().empty());
    expectPoseOfRoom(tree->getSensors()[1], scene);

    // Lines detected for Cam1, but no axes yet: the pose finds the vanishing
    // points of that detection first, without detecting lines again.
    click(d, "button_detect_lines");
    const std::vector<cv::Vec4f> cam1Segments = d->lineSegments();
    log->clear();
    {
        QSignalSpy poses(d, &ManhattanWorld::updateSecondaryExtrinsics);
        click(d, "button_get_cam_pose");
        EXPECT_EQ(poses.count(), 1) << logText(d).toStdString();
    }
    EXPECT_TRUE(log->toPlainText().contains("JLinkage")) << log->toPlainText().toStdString();
    EXPECT_FALSE(log->toPlainText().contains(QRegularExpression("\\d+ lines were detected")));
    EXPECT_EQ(d->lineSegments(), cam1Segments);
    EXPECT_EQ(d->axisAssignment().size(), 3u);

    // The vanishing points and the axes as the user sets them: the pose.
    click(d, "button_get_vanishing_points");
    ASSERT_EQ(d->axisAssignment().size(), 3u) << logText(d).toStdString();
    ASSERT_NO_FATAL_FAILURE(matchAxes(d, scene));
    const std::vector<AxisAssignment> chosen = d->axisAssignment();
    QSignalSpy poses(d, &ManhattanWorld::updateSecondaryExtrinsics);
    click(d, "button_get_cam_pose");
    ASSERT_EQ(poses.count(), 1) << logText(d).toStdString();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d->axisAssignment()[i].vpIndex, chosen[i].vpIndex);
        EXPECT_EQ(d->axisAssignment()[i].inverted, chosen[i].inverted);
    }
    expectPoseOfRoom(tree->getSensors()[1], scene);

    // Get Vanishing Points with the segments of another camera detects
    // them anew for the camera chosen.
    camera->setCurrentIndex(2);
    click(d, "button_detect_lines");
    camera->setCurrentIndex(1);
    log->clear();
    click(d, "button_get_vanishing_points");
    EXPECT_TRUE(log->toPlainText().contains("lines were detected")) << log->toPlainText().toStdString();
    EXPECT_FALSE(log->toPlainText().contains("The camera has no intrinsics"));
    EXPECT_EQ(d->axisAssignment().size(), 3u);
}

// The detection follows its camera by row through the scene's changes: a
// rename or a deletion above keeps it, and the pose goes to that camera. Once
// the camera is deleted, or the scene replaced by a new or a loaded project,
// the camera chosen in its row, with the very same intrinsics, gets no pose
// from it.
TEST_F(ManhattanWorldDialog, TheDetectionFollowsItsCameraThroughTheScenesChanges)
{
    const synth::BoxRoomScene scene = synth::renderBoxRoom();
    const cv::Size size = scene.image.size();
    ShownMainWindow window;
    SensorTree* tree = window.main->sensorTree();
    for (int i = 1; i <= 3; ++i)
        tree->addSensor();
    tree->updateIntrinsicsIdx(2, cv::Mat(scene.K), cv::Mat(), size);
    tree->updateIntrinsicsIdx(3, cv::Mat(scene.K), cv::Mat(), size);
    ManhattanWorld* d = openFromMainWindow(window.main);
    ASSERT_NE(d, nullptr);
    d->setSamplingSeed(3);
    auto* camera = child<QComboBox>(d, "combo_sensor");
    auto* world = child<QComboBox>(d, "combo_world");
    camera->setCurrentIndex(2);
    d->openImage(writeImage(scene.image, "room.png"));
    ASSERT_NO_FATAL_FAILURE(poseFromNewDetection(d, scene));
    expectPoseOfRoom(tree->getSensors()[2], scene);

    // kept: the pose goes to the detection's camera in its row of now
    QSignalSpy poses(d, &ManhattanWorld::updateSecondaryExtrinsics);
    const struct {
        const char* what;
        std::function<void()> change;
        int row;
    } kept[] = {
        {"renamed", [&] { tree->setSensorName(2, "Left"); }, 2},
        {"a sensor above it deleted", [&] { deleteSensorRow(window.main, 1); }, 1},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.what);
        c.change();
        ASSERT_EQ(camera->currentIndex(), c.row);
        ASSERT_EQ(camera->currentText(), "Left");
        poses.clear();
        click(d, "button_get_cam_pose");
        ASSERT_EQ(poses.count(), 1) << logText(d).toStdString();
        EXPECT_EQ(poses[0][1].toInt(), c.row);
        expectPoseOfRoom(tree->getSensors()[std::size_t(c.row)], scene);
    }

    // gone: Cam3 moves up into the deleted camera's row with its intrinsics
    deleteSensorRow(window.main, 1);
    EXPECT_EQ(camera->currentIndex(), -1);
    expectPoseRefused(d, tree, "Please select a camera in the 'Select Camera' combo box.");
    camera->setCurrentIndex(1);
    ASSERT_EQ(camera->currentText(), "Cam3");
    expectPoseRefused(d, tree,
                      "The lines were detected for another camera: press 'Detect Lines' to detect them for "
                      "the Cam3, aborting...");

    // replaced: a new project, and the scene loaded from its own file, with a
    // Cam1 of the same intrinsics each time
    const QString project = QDir(imageDir.path()).filePath("scene.yml");
    const struct {
        const char* what;
        std::function<void()> replace;
    } replaced[] = {
        {"New Project",
         [&] {
             window.main->findChild<QAction*>("actionNew_Project")->trigger();
             tree->addSensor();
             tree->updateIntrinsicsIdx(1, cv::Mat(scene.K), cv::Mat(), size);
         }},
        {"Load Project",
         [&] {
             ASSERT_TRUE(window.main->saveProject(project, 0));
             ASSERT_TRUE(window.main->loadProject(project));
         }},
    };
    for (const auto& c : replaced) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(poseFromNewDetection(d, scene)); // for the camera in row 1
        ASSERT_EQ(camera->currentIndex(), 1);
        expectPoseOfRoom(tree->getSensors()[1], scene);
        c.replace();
        QCoreApplication::processEvents();
        EXPECT_EQ(camera->currentIndex(), -1);
        world->setCurrentIndex(0);
        camera->setCurrentIndex(1);
        ASSERT_EQ(camera->currentText(), "Cam1");
        cv::Mat K, kc;
        cv::Size stored;
        tree->getIntrinsicsIdx(1, K, kc, stored);
        ASSERT_MAT_NEAR(K, cv::Mat(scene.K), 1e-9);
        expectPoseRefused(d, tree,
                          "The lines were detected for another camera: press 'Detect Lines' to detect them "
                          "for the Cam1, aborting...");
    }
}

struct Harness {
    SensorTree tree;
    ManhattanWorld* dialog = nullptr;
    explicit Harness(int sensors = 2)
    {
        for (int i = 0; i < sensors; ++i)
            tree.addSensor();
        std::vector<QString> names;
        tree.getSensorNames(names);
        dialog = new ManhattanWorld(nullptr, names);
        connectIntrinsicsDialog(dialog, &tree);
        connectExtrinsicsDialog(dialog, &tree);
        dialog->show();
        QCoreApplication::processEvents();
    }
    ~Harness() { delete dialog; }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
};

TEST_F(ManhattanWorldDialog, BadInputsAreReportedAndChangeNothing)
{
    synth::BoxRoomOptions o;
    const synth::BoxRoomScene scene = synth::renderBoxRoom(o);
    const QString good = writeImage(scene.image, "room.png");
    const QString corrupt = QDir(imageDir.path()).filePath("corrupt.png");
    {
        QFile f(corrupt);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("\x89PNG\r\n\x1a\n this is not an image");
    }

    Harness h;
    ManhattanWorld* d = h.dialog;
    auto* log = child<QTextEdit>(d, "text_log");

    // no image
    click(d, "button_detect_lines");
    EXPECT_TRUE(logHas(log, "No image loaded, aborting...", kRed));

    // an unreadable image after a good one keeps the good one
    d->openImage(good);
    click(d, "button_detect_lines");
    const auto segmentsBefore = d->lineSegments();
    ASSERT_FALSE(segmentsBefore.empty());
    d->openImage(corrupt);
    EXPECT_TRUE(logHas(log, "Could not open image: " + corrupt, kRed));
    EXPECT_EQ(d->windowTitle(), "Manhattan World Calibration - " + good);
    EXPECT_EQ(d->lineSegments(), segmentsBefore);
    d->openImage(QDir(imageDir.path()).filePath("missing.png")); // as a cancelled dialog: nothing
    EXPECT_EQ(d->lineSegments(), segmentsBefore);

    // no intrinsics: lines are found, the vanishing points are not turned into axes, no pose
    click(d, "button_get_vanishing_points");
    EXPECT_FALSE(d->vanishingPointList().empty());
    EXPECT_TRUE(d->axisAssignment().empty());
    EXPECT_TRUE(logHas(log, "The camera has no intrinsics", kRed));
    click(d, "button_get_cam_pose");
    EXPECT_TRUE(logHas(log, "Please load the camera intrinsics for the Cam1 in the main window", kRed));

    // intrinsics of another image size: refused before anything is computed,
    // by the detection and by the search that would detect
    const auto vanishingBefore = d->vanishingPointList();
    h.tree.updateIntrinsicsIdx(1, cv::Mat(scene.K), cv::Mat(), cv::Size(1280, 960));
    for (const char* button : {"button_detect_lines", "button_get_vanishing_points"}) {
        SCOPED_TRACE(button);
        log->clear();
        click(d, button);
        EXPECT_TRUE(logHas(log,
                           "The image's width and height are 640x480 px, but the intrinsics of Cam1 were "
                           "calibrated for 1280x960 px images",
                           kRed))
            << log->toPlainText().toStdString();
        EXPECT_TRUE(logHas(log, "Calibrate Cam1 on 640x480 px images (\"Intrinsic\")", kRed));
        EXPECT_FALSE(log->toPlainText().contains("lines were detected"));
        EXPECT_EQ(d->lineSegments(), segmentsBefore);
        EXPECT_EQ(d->vanishingPointList(), vanishingBefore);
        EXPECT_TRUE(d->cameraMatrix().empty());
    }
    h.tree.updateIntrinsicsIdx(1, cv::Mat(scene.K), cv::Mat(), o.size);
    click(d, "button_detect_lines");

    // one vanishing point asked for: the run stops, the pose says what is missing
    child<QLineEdit>(d, "edit_num_vps")->setText("1");
    click(d, "button_get_vanishing_points");
    EXPECT_TRUE(logHas(log, "[Error] Only one vanishing point found", kRed));
    EXPECT_TRUE(d->axisAssignment().empty());
    cv::Point2d O, P;
    synth::projectIdeal(scene.K, scene.R, scene.t, {0, 0, 0}, O);
    synth::projectIdeal(scene.K, scene.R, scene.t, {1000, 0, 0}, P);
    pick(d, "button_pick_O", O);
    pick(d, "button_pick_P", P);
    child<QLineEdit>(d, "edit_segment_length")->setText("1000");
    click(d, "button_get_cam_pose");
    EXPECT_TRUE(logHas(log, "needs three vanishing points", kRed));
    EXPECT_TRUE(h.tree.getSensors()[1].R.empty() ||
                testing_support::rotationDiffDeg(h.tree.getSensors()[1].R, cv::Mat::eye(3, 3, CV_64F)) <
                    1e-9);

    // the length: missing, zero, not a number
    child<QLineEdit>(d, "edit_num_vps")->setText("3");
    for (const char* text : {"", "0", "abc"}) {
        SCOPED_TRACE(text);
        log->clear();
        child<QLineEdit>(d, "edit_segment_length")->setText(text);
        click(d, "button_get_cam_pose");
        const QString said =
            *text
                ? QString("The field 'Segment Length [mm]' holds '%1', which is not a whole number from 1 to "
                          "1000000, aborting...")
                      .arg(text)
                : QString("Please specify the segment length, the distance between points O and P");
        EXPECT_TRUE(logHas(log, said, kRed)) << log->toPlainText().toStdString();
    }

    // O equal to P (with the three vanishing points the pose needs)
    click(d, "button_get_vanishing_points");
    ASSERT_EQ(d->axisAssignment().size(), 3u) << log->toPlainText().toStdString();
    child<QLineEdit>(d, "edit_segment_length")->setText("1000");
    pick(d, "button_pick_P", O);
    log->clear();
    click(d, "button_get_cam_pose");
    EXPECT_TRUE(logHas(log, "O and P are the same point", kRed)) << log->toPlainText().toStdString();

    // and then a pose
    pick(d, "button_pick_P", P);
    log->clear();
    click(d, "button_get_cam_pose");
    EXPECT_TRUE(log->toPlainText().contains("Camera distance to origin O is:"))
        << log->toPlainText().toStdString();

    // opening an image drops the vanishing points and the axes together
    d->openImage(good);
    EXPECT_TRUE(d->vanishingPointList().empty());
    EXPECT_TRUE(d->axisAssignment().empty());
    EXPECT_EQ(child<QComboBox>(d, "combo_x")->count(), 0);
    EXPECT_EQ(child<QLabel>(d, "label_O")->text(), "O (x,y)");

    // the pose asked for straight away, for the camera the lines were
    // detected for, finds the vanishing points itself (detecting the new
    // image's lines first, as "Get Vanishing Points" does)
    pick(d, "button_pick_O", O);
    pick(d, "button_pick_P", P);
    log->clear();
    click(d, "button_get_cam_pose");
    EXPECT_EQ(d->vanishingPointList().size(), 3u);
    EXPECT_FALSE(log->toPlainText().contains("Please load the camera intrinsics"))
        << log->toPlainText().toStdString();
    EXPECT_TRUE(log->toPlainText().contains("lines were detected"));

    d->openImage(good);
    EXPECT_TRUE(d->vanishingPointList().empty());
    EXPECT_TRUE(d->axisAssignment().empty());
    EXPECT_EQ(child<QComboBox>(d, "combo_x")->count(), 0);
    EXPECT_EQ(child<QLabel>(d, "label_O")->text(), "O (x,y)");
}

TEST_F(ManhattanWorldDialog, PicksAndViewToggles)
{
    synth::BoxRoomOptions o;
    const synth::BoxRoomScene scene = synth::renderBoxRoom(o);
    Harness h(1);
    ManhattanWorld* d = h.dialog;
    EXPECT_EQ(child<QComboBox>(d, "combo_world")->currentIndex(), 0);
    EXPECT_EQ(child<QComboBox>(d, "combo_sensor")->currentIndex(), 0);
    EXPECT_TRUE(child<QWidget>(d, "group_line_intersection")->isHidden());

    h.tree.setSensorName(0, "world");
    EXPECT_EQ(child<QComboBox>(d, "combo_world")->currentText(), "world");
    EXPECT_EQ(child<QComboBox>(d, "combo_sensor")->currentText(), "world");

    auto* pickO = child<QPushButton>(d, "button_pick_O");
    auto* pickP = child<QPushButton>(d, "button_pick_P");
    // without an image a press changes nothing
    pickO->click();
    emit child<ImageLabel>(d, "image_label")->sendMouseCoord(QPointF(100, 50));
    EXPECT_EQ(child<QLabel>(d, "label_O")->text(), "O (x,y)");

    d->openImage(writeImage(scene.image, "room.png"));
    pickP->click();
    EXPECT_TRUE(pickP->isChecked());
    pickO->click();
    EXPECT_TRUE(pickO->isChecked());
    EXPECT_FALSE(pickP->isChecked());
    emit child<ImageLabel>(d, "image_label")->sendMouseCoord(QPointF(100.0, 50.0));
    EXPECT_EQ(child<QLabel>(d, "label_O")->text(), "O (99.50, 49.50)");
    EXPECT_FALSE(pickO->isChecked());
    EXPECT_FALSE(pickP->isChecked());

    // "Show Image" off shows the segments on white
    click(d, "button_detect_lines");
    child<QCheckBox>(d, "check_show_image")->setChecked(false);
    QCoreApplication::processEvents();
    const QImage shot = d->grab().toImage();
    EXPECT_FALSE(shot.isNull());
}

// The photograph building.jpg shows two directions clearly (the facade's
// horizontals and the verticals) and a third only in a few short balcony
// edges. Over ten seeds the two strongest vanishing points stay within half
// a degree; asking for two, the third is their cross product and all three
// stay. The dialog with its segments and vanishing points is kept as a
// picture when TESSIMO_SCREENSHOT_DIR names a folder.
TEST_F(ManhattanWorldDialog, BuildingPhotographIsStableOverSeeds)
{
    const QString path = QString(TESSIMO_SAMPLE_DATA) + "/building.jpg";
    if (!QFile::exists(path))
        GTEST_SKIP() << "no " << path.toStdString();
    const cv::Mat image = cv::imread(path.toStdString());
    Harness h;
    // a plausible camera: focal length of the image width, centred
    h.tree.updateIntrinsicsIdx(
        1, testing_support::camera(image.cols, image.cols, (image.cols - 1) / 2.0, (image.rows - 1) / 2.0),
        cv::Mat(), image.size());
    ManhattanWorld* d = h.dialog;
    d->openImage(path);
    click(d, "button_detect_lines");
    ASSERT_GT(d->lineSegments().size(), 50u);
    const cv::Matx33d K = matx(d->cameraMatrix());
    for (const auto& [asked, compared] : {std::pair<const char*, int>{"3", 2}, {"2", 3}}) {
        SCOPED_TRACE(testing::Message() << asked << " vanishing points asked for");
        child<QLineEdit>(d, "edit_num_vps")->setText(asked);
        std::vector<cv::Vec3d> first;
        for (std::uint32_t seed = 1; seed <= 10; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed);
            d->setSamplingSeed(seed);
            click(d, "button_get_vanishing_points");
            ASSERT_EQ(d->vanishingPointList().size(), 3u);
            std::vector<cv::Vec3d> dirs;
            for (int k = 0; k < compared; ++k)
                dirs.push_back(vanishingDirection(K, d->vanishingPointList()[std::size_t(k)]));
            if (first.empty()) {
                first = dirs;
                continue;
            }
            for (int k = 0; k < compared; ++k)
                EXPECT_LT(synth::lineAngleDeg(first[std::size_t(k)], dirs[std::size_t(k)]), kVpTolDeg)
                    << "VP" << k + 1;
        }
    }
    child<QLineEdit>(d, "edit_num_vps")->setText("3");
    click(d, "button_get_vanishing_points");
    QCoreApplication::processEvents();
    const QPixmap shot = d->grab();
    EXPECT_FALSE(shot.isNull());
    const QString dir = qEnvironmentVariable("TESSIMO_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        shot.save(QDir(dir).filePath("ManhattanWorld_building.png"));
}

// The vanishing-point run reads "Abort" on its button while it runs, with
// the controls that change the data disabled; pressing it stops the run, and
// closing the window stops it and closes the window afterwards.
TEST_F(ManhattanWorldDialog, VanishingPointRunStopsOnAbortAndOnClose)
{
    const synth::BoxRoomScene scene = synth::renderBoxRoom();
    Harness h;
    h.tree.updateIntrinsicsIdx(1, cv::Mat(scene.K), cv::Mat(), cv::Size(640, 480));
    ManhattanWorld* d = h.dialog;
    d->setSamplingSeed(1);
    d->openImage(writeImage(scene.image, "room.png"));
    click(d, "button_detect_lines");
    ASSERT_FALSE(d->lineSegments().empty());
    auto* log = child<QTextEdit>(d, "text_log");
    auto* run = child<QPushButton>(d, "button_get_vanishing_points");

    QString textDuringRun;
    bool detectEnabledDuringRun = true, openEnabledDuringRun = true;
    QTimer::singleShot(0, d, [&] {
        textDuringRun = run->text();
        detectEnabledDuringRun = child<QPushButton>(d, "button_detect_lines")->isEnabled();
        openEnabledDuringRun = child<QPushButton>(d, "button_open_image")->isEnabled();
        QTest::mouseClick(run, Qt::LeftButton);
    });
    click(d, "button_get_vanishing_points");
    EXPECT_EQ(textDuringRun, "Abort");
    EXPECT_FALSE(detectEnabledDuringRun);
    EXPECT_FALSE(openEnabledDuringRun);
    EXPECT_TRUE(logHas(log, "Vanishing point search aborted", kRed)) << log->toPlainText().toStdString();
    EXPECT_TRUE(d->vanishingPointList().empty());
    EXPECT_EQ(run->text(), "Get Vanishing Points");
    EXPECT_TRUE(child<QPushButton>(d, "button_detect_lines")->isEnabled());

    // a run to its end afterwards
    click(d, "button_get_vanishing_points");
    EXPECT_EQ(d->vanishingPointList().size(), 3u);

    // closing during the run
    ASSERT_TRUE(d->isVisible());
    log->clear();
    QTimer::singleShot(0, d, [&] { d->close(); });
    click(d, "button_get_vanishing_points");
    EXPECT_TRUE(logHas(log, "Vanishing point search aborted", kRed));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d->isVisible(); }, 2000));
}

// A numeric option that is not a whole number stops the run that needs it
// with a message that names the field.
TEST_F(ManhattanWorldDialog, OptionsThatAreNoNumbersStopTheirRun)
{
    const synth::BoxRoomScene scene = synth::renderBoxRoom();
    Harness h;
    ManhattanWorld* d = h.dialog;
    d->openImage(writeImage(scene.image, "room.png"));
    auto* log = child<QTextEdit>(d, "text_log");
    for (const char* text : {"", "-", "1001", "2.5"}) {
        SCOPED_TRACE(text);
        log->clear();
        child<QLineEdit>(d, "edit_min_line_length")->setText(text);
        click(d, "button_detect_lines");
        EXPECT_TRUE(
            logHas(log,
                   QString("The field 'Min Line Length [px]' holds '%1', which is not a whole number from 0 "
                           "to 1000, aborting...")
                       .arg(text),
                   kRed))
            << log->toPlainText().toStdString();
        EXPECT_TRUE(d->lineSegments().empty());
    }
    child<QLineEdit>(d, "edit_min_line_length")->setText("0"); // the detector's least length
    click(d, "button_detect_lines");
    EXPECT_FALSE(d->lineSegments().empty());
    for (const char* text : {"", "0"}) {
        SCOPED_TRACE(text);
        log->clear();
        child<QLineEdit>(d, "edit_num_vps")->setText(text);
        click(d, "button_get_vanishing_points");
        EXPECT_TRUE(
            logHas(log,
                   QString("The field '# of Vanishing Points' holds '%1', which is not a whole number from "
                           "1 to 100, aborting...")
                       .arg(text),
                   kRed))
            << log->toPlainText().toStdString();
        EXPECT_TRUE(d->vanishingPointList().empty());
    }
}

// "Get Vanishing Points" (and the pose run that finds the vanishing points
// itself) without segments says why there are none and what to press: a
// detection refused before it ran (no image, a length that is no number,
// intrinsics of another image size) after its own refusal, and a detection
// that ran and found no segment, with the least length when a shorter one
// could find more. It never calls a refused detection one that found nothing.
TEST_F(ManhattanWorldDialog, RunsWithoutSegmentsSayWhyAndWhatToPress)
{
    synth::BoxRoomOptions o;
    const synth::BoxRoomScene scene = synth::renderBoxRoom(o);
    const QString room = writeImage(scene.image, "room.png");
    const QString blank = writeImage(cv::Mat(o.size, CV_8UC3, cv::Scalar(128, 128, 128)), "blank.png");
    // Types into the least length as a user does, which drops the segments.
    auto typeLength = [](ManhattanWorld* d, const QString& text) {
        QLineEdit* edit = child<QLineEdit>(d, "edit_min_line_length");
        edit->selectAll();
        QTest::keyClicks(edit, text);
    };
    auto pickSegment = [&](ManhattanWorld* d) {
        cv::Point2d O, P;
        synth::projectIdeal(scene.K, scene.R, scene.t, {0, 0, 0}, O);
        synth::projectIdeal(scene.K, scene.R, scene.t, {1000, 0, 0}, P);
        pick(d, "button_pick_O", O);
        pick(d, "button_pick_P", P);
        child<QLineEdit>(d, "edit_segment_length")->setText("1000");
    };
    const struct {
        const char* what;
        std::function<void(Harness&)> prepare;
        const char* button;
        QStringList says; // red, in this order
    } cases[] = {
        {"no image",
         [](Harness&) {},
         "button_get_vanishing_points",
         {"No image loaded, aborting...",
          "No image is open, so there are no lines to find vanishing points in: press 'Open Image' to open "
          "an image of the scene, then 'Get Vanishing Points', aborting..."}},
        {"a least length that is no number",
         [&](Harness& h) {
             h.dialog->openImage(room);
             click(h.dialog, "button_detect_lines");
             ASSERT_FALSE(h.dialog->lineSegments().empty());
             typeLength(h.dialog, "5x");
         },
         "button_get_vanishing_points",
         {"The field 'Min Line Length [px]' holds '5x', which is not a whole number from 0 to 1000, "
          "aborting...",
          "The line detection was refused, so there are no lines to find vanishing points in: type a whole "
          "number of pixels into 'Min Line Length [px]', then press 'Get Vanishing Points' again, "
          "aborting..."}},
        {"intrinsics of another image size",
         [&](Harness& h) {
             h.tree.updateIntrinsicsIdx(1, cv::Mat(scene.K), cv::Mat(), cv::Size(1280, 960));
             h.dialog->openImage(room);
         },
         "button_get_vanishing_points",
         {"The image's width and height are 640x480 px, but the intrinsics of Cam1 were calibrated for "
          "1280x960 px images",
          "The line detection was refused, as the intrinsics of the Cam1 belong to images of another size: "
          "give the Cam1 the intrinsics of this image's size, or open an image of their size, then press "
          "'Get Vanishing Points' again, aborting..."}},
        {"no segment as long as asked for",
         [&](Harness& h) {
             h.dialog->openImage(room);
             typeLength(h.dialog, "1000");
         },
         "button_get_vanishing_points",
         {"The line detection found no line segment of at least 1000 px in the image: lower 'Min Line "
          "Length [px]', or open an image of the scene with more straight edges, then press 'Get Vanishing "
          "Points' again, aborting..."}},
        {"no segment at the detector's least length",
         [&](Harness& h) {
             h.dialog->openImage(blank);
             typeLength(h.dialog, "0");
         },
         "button_get_vanishing_points",
         {"The line detection found no line segment in the image: open an image of the scene with straight "
          "edges (walls, windows, tiles) with 'Open Image', then press 'Get Vanishing Points', aborting..."}},
        {"the pose run, after the least length was changed",
         [&](Harness& h) {
             h.tree.updateIntrinsicsIdx(1, cv::Mat(scene.K), cv::Mat(), o.size);
             h.dialog->openImage(room);
             click(h.dialog, "button_detect_lines");
             ASSERT_FALSE(h.dialog->lineSegments().empty());
             pickSegment(h.dialog);
             typeLength(h.dialog, "1000");
         },
         "button_get_cam_pose",
         {"The line detection found no line segment of at least 1000 px in the image: lower 'Min Line "
          "Length [px]', or open an image of the scene with more straight edges, then press 'Get Camera "
          "Pose wrt World' again, aborting..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        // The form's least length, not the one an earlier case left in the settings.
        child<QLineEdit>(h.dialog, "edit_min_line_length")->setText("50");
        ASSERT_NO_FATAL_FAILURE(c.prepare(h));
        auto* log = child<QTextEdit>(h.dialog, "text_log");
        log->clear();
        click(h.dialog, c.button);
        const QString text = log->toPlainText();
        int at = 0;
        for (const QString& line : c.says) {
            EXPECT_TRUE(logHas(log, line, kRed)) << line.toStdString() << "\n" << text.toStdString();
            EXPECT_GE(text.indexOf(line), at) << line.toStdString() << " in its place";
            at = std::max(at, text.indexOf(line));
        }
        EXPECT_FALSE(text.contains("No line segments were detected")) << text.toStdString();
        EXPECT_FALSE(text.contains("needs three vanishing points")) << text.toStdString();
        EXPECT_TRUE(h.dialog->vanishingPointList().empty());
        EXPECT_TRUE(h.dialog->axisAssignment().empty());
        EXPECT_TRUE(h.tree.getSensors()[1].R.empty() ||
                    testing_support::rotationDiffDeg(h.tree.getSensors()[1].R, cv::Mat::eye(3, 3, CV_64F)) <
                        1e-9);
    }
}

// The main window with a second sensor that has the intrinsics of
// building.jpg as the issue gives them (fx = fy = 700 at the image centre),
// and the dialog opened from it with that image; null when the photograph
// is not installed.
struct BuildingSetup : ShownMainWindow {
    ManhattanWorld* dialog = nullptr;
    cv::Mat K;
};

std::unique_ptr<BuildingSetup> openBuilding(ManhattanWorld* (*open)(MainWindow*))
{
    const QString path = QString(TESSIMO_SAMPLE_DATA) + "/building.jpg";
    if (!QFile::exists(path))
        return nullptr;
    const cv::Mat image = cv::imread(path.toStdString());
    auto setup = std::make_unique<BuildingSetup>();
    setup->main->sensorTree()->addSensor();
    setup->K = testing_support::camera(700, 700, (image.cols - 1) / 2.0, (image.rows - 1) / 2.0);
    setup->main->sensorTree()->updateIntrinsicsIdx(1, setup->K, cv::Mat(), image.size());
    setup->dialog = open(setup->main);
    if (setup->dialog)
        setup->dialog->openImage(path);
    return setup;
}

// The vanishing points of the log lines "VP<n>:  (x, y), ...", by number.
std::map<int, cv::Point2d> loggedVanishingPoints(const QString& log)
{
    std::map<int, cv::Point2d> points;
    const QRegularExpression line(R"(VP(\d+):\s+\(([-+0-9.e]+), ([-+0-9.e]+)\))");
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        points[m.captured(1).toInt()] = cv::Point2d(m.captured(2).toDouble(), m.captured(3).toDouble());
    }
    return points;
}

bool samePoint(const cv::Point2d& logged, const cv::Point2f& p)
{
    return cv::norm(logged - cv::Point2d(p)) <= 1e-5 * std::max(1.0, cv::norm(logged));
}

// On building.jpg the three strongest vanishing points are not the
// directions of one frame (two of them lie 10 to 20 degrees apart): the pose
// run says which axes are how far apart and leaves the scene as it was.
TEST_F(ManhattanWorldDialog, AxesThatAreNoFrameGiveNoPose)
{
    const auto setup = openBuilding(&ManhattanWorldDialog::openFromMainWindow);
    if (!setup)
        GTEST_SKIP() << "no building.jpg";
    ASSERT_NE(setup->dialog, nullptr);
    ManhattanWorld* d = setup->dialog;
    auto* log = child<QTextEdit>(d, "text_log");
    const std::vector<Sensor> before = setup->main->sensorTree()->getSensors();
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        d->setSamplingSeed(seed);
        click(d, "button_get_vanishing_points");
        ASSERT_EQ(d->axisAssignment().size(), 3u) << logText(d).toStdString();
        EXPECT_TRUE(logText(d).contains("Angles between world axes:"));
        pick(d, "button_pick_O", {300, 300});
        pick(d, "button_pick_P", {420, 310});
        child<QLineEdit>(d, "edit_segment_length")->setText("1000");
        log->clear();
        click(d, "button_get_cam_pose");

        // the worst pair, as the axes give it
        std::array<cv::Vec3d, 3> dirs;
        for (int i = 0; i < 3; ++i)
            dirs[std::size_t(i)] = d->axisAssignment()[std::size_t(i)].direction;
        const AxisPairAngle worst = leastOrthogonalPair(dirs);
        EXPECT_GT(std::abs(worst.angleDeg - 90), kOrthogonalityToleranceDeg);
        const char* names[] = {"X", "Y", "Z"};
        const QString expected =
            QString("The axes %1 and %2 are %3 degrees apart, more than 5 degrees from a "
                    "right angle")
                .arg(names[worst.first], names[worst.second])
                .arg(worst.angleDeg, 0, 'f', 1);
        EXPECT_TRUE(logHas(log, expected, kRed)) << log->toPlainText().toStdString();
        EXPECT_FALSE(log->toPlainText().contains("Camera distance to origin O"))
            << log->toPlainText().toStdString();
        const std::vector<Sensor> after = setup->main->sensorTree()->getSensors();
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(testing_support::matNear(after[1].R, before[1].R, 0));
        EXPECT_TRUE(testing_support::matNear(after[1].t, before[1].t, 0));
        EXPECT_TRUE(d->rotation().empty());
    }
}

// With more vanishing points than three, the log, the direction thumbnail
// and the axis combo boxes name each vanishing point by the same number.
TEST_F(ManhattanWorldDialog, MoreThanThreeVanishingPointsKeepTheirNumbers)
{
    const auto setup = openBuilding(&ManhattanWorldDialog::openFromMainWindow);
    if (!setup)
        GTEST_SKIP() << "no building.jpg";
    ASSERT_NE(setup->dialog, nullptr);
    ManhattanWorld* d = setup->dialog;
    child<QLineEdit>(d, "edit_num_vps")->setText("6");
    bool sawOtherThanFirstThree = false;
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        child<QTextEdit>(d, "text_log")->clear();
        d->setSamplingSeed(seed);
        click(d, "button_get_vanishing_points");
        const QString log = logText(d);
        ASSERT_TRUE(log.contains("Selecting three best vanishing points ...")) << log.toStdString();
        ASSERT_EQ(d->axisAssignment().size(), 3u) << log.toStdString();
        const std::map<int, cv::Point2d> logged = loggedVanishingPoints(log);
        ASSERT_GT(logged.size(), 3u);

        // the thumbnail's labels
        ASSERT_EQ(d->directionLabels().size(), logged.size());
        for (const auto& [name, point] : d->directionLabels()) {
            SCOPED_TRACE(name.toStdString());
            ASSERT_TRUE(name.startsWith("d"));
            ASSERT_TRUE(logged.count(name.mid(1).toInt()));
            EXPECT_TRUE(samePoint(logged.at(name.mid(1).toInt()), point));
        }
        // the chosen three: the line "-> VPa , VPb, VPc" and the combo boxes
        const QRegularExpressionMatch chosen =
            QRegularExpression(R"(-> VP(\d+) , VP(\d+), VP(\d+))").match(log);
        ASSERT_TRUE(chosen.hasMatch());
        QStringList chosenNames;
        for (int k = 1; k <= 3; ++k)
            chosenNames << "d" + chosen.captured(k);
        if (chosenNames != QStringList{"d1", "d2", "d3"})
            sawOtherThanFirstThree = true;
        const std::vector<cv::Point2f> vps = d->vanishingPointList();
        const char* combos[] = {"combo_x", "combo_y", "combo_z"};
        for (int axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(combos[axis]);
            auto* combo = child<QComboBox>(d, combos[axis]);
            QStringList items;
            for (int i = 0; i < combo->count(); ++i)
                items << combo->itemText(i);
            EXPECT_EQ(items, chosenNames);
            const int number = combo->currentText().mid(1).toInt();
            ASSERT_TRUE(logged.count(number)) << combo->currentText().toStdString();
            const AxisAssignment& a = d->axisAssignment()[std::size_t(axis)];
            EXPECT_TRUE(samePoint(logged.at(number), vps[std::size_t(a.vpIndex)]));
        }
    }
    EXPECT_TRUE(sawOtherThanFirstThree) << "no seed chose other than VP1, VP2, VP3: the test shows nothing";
}

// Opened from the main window at its default size, the window shows every
// text whole, with the font of the test's X server and a larger desktop
// font, also with the longest labels of picked points; the option panels on
// the right grow with the window.
TEST_F(ManhattanWorldDialog, DefaultSizeShowsEveryTextAndPanelsGrow)
{
    const QString large = writeImage(cv::Mat(1500, 2000, CV_8UC1, cv::Scalar(128)), "large.png");
    for (const double fontScale : {1.0, 1.25}) {
        SCOPED_TRACE(testing::Message() << "font scaled by " << fontScale);
        const testing_support::ScopedFontScale font(fontScale);
        dialog_test::useSettingsFolder(settingsDir.path()); // no size kept from the round before
        auto* main = new MainWindow;
        main->show();
        main->sensorTree()->addSensor();
        ManhattanWorld* dialog = openFromMainWindow(main);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        const QString name = QString("ManhattanWorld_default_font%1").arg(fontScale);
        EXPECT_SHOT_CUT_OFF_NONE(dialog, name);

        // picked points of a large image have the longest labels
        dialog->openImage(large);
        pick(dialog, "button_pick_O", {1999, 1499});
        pick(dialog, "button_pick_P", {1000, 1499});
        QTest::qWait(100); // the layout follows the labels
        EXPECT_EQ(child<QLabel>(dialog, "label_O")->text(), "O (1999.00, 1499.00)");
        EXPECT_SHOT_CUT_OFF_NONE(dialog, name + "_picked");

        auto* panel = child<QGroupBox>(dialog, "group_line_detection");
        const int before = panel->width();
        dialog->resize(dialog->size() * 1.4);
        // the window system answers a resize when it likes
        EXPECT_TRUE(QTest::qWaitFor([&] { return panel->width() > before; }, 5000));
        EXPECT_SHOT_CUT_OFF_NONE(dialog, name + "_larger");
        delete main;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace
