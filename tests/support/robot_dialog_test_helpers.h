#pragma once

// Helpers for the tests of the robot-camera dialogs: finding the dialog the
// main window's button opened, typing in the board, and the fixture the
// dialogs' tests share. The rendered cell and its TCP files come from
// robot_chain.h.

#include "dialog_test_helpers.h"
#include "gui/shell/MainWindow.h"
#include "gui/shell/SensorTree.h"
#include "robot_chain.h"
#include "screenshots.h"
#include "text_fit.h"
#include "vtk_test_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMetaType>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QWidget>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

Q_DECLARE_METATYPE(cv::Mat)

namespace robot_dialog_test {

using robot_chain::render;
using robot_chain::RenderedChain;

// The last visible top-level window of the given class.
template <class Dialog> Dialog* newestDialog()
{
    Dialog* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<Dialog*>(w); d && d->isVisible())
            found = d;
    return found;
}

using dialog_test::setBoard;

using testing_support::cutOffTexts;

// The fixture of a robot dialog's widget tests. The suite renders one chain
// into a temporary folder (renderScene from SetUpTestSuite); each test has
// its own settings folder and a main window that is closed at its end.
template <class Dialog> class RobotDialogFixture : public ::testing::Test {
public:
    static RenderedChain* scene;
    static QTemporaryDir* imageDir;
    QTemporaryDir settingsDir;
    QPointer<MainWindow> main;
    Dialog* dialog = nullptr;

    // Renders the chain makeChain(scene) gives into the suite's folder.
    template <class MakeChain> static void renderScene(MakeChain makeChain)
    {
        imageDir = new QTemporaryDir;
        scene = new RenderedChain;
        scene->chain = makeChain(*scene);
        render(*scene, imageDir->path());
    }
    static void TearDownTestSuite()
    {
        delete scene;
        delete imageDir;
    }

    void SetUp() override
    {
        qRegisterMetaType<cv::Mat>("cv::Mat");
        dialog_test::useSettingsFolder(settingsDir.path());
    }
    void TearDown() override { closeMain(); }
    void closeMain()
    {
        delete main.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The main window with the camera (row 0, calibrated unless told
    // otherwise) and the robot base (row 1), or with the program's one
    // sensor only, and the dialog the button of that name opens, with the
    // scene's board typed in if asked.
    void openFromButton(const char* buttonName, bool calibrated, bool withBoard, int sensors = 2)
    {
        main = new MainWindow;
        main->show();
        if (sensors == 2) {
            main->sensorTree()->addSensor();
            main->sensorTree()->setSensorName(1, "robot");
        }
        if (calibrated)
            main->sensorTree()->updateIntrinsicsIdx(0, cv::Mat(scene->cam.K), scene->cam.kc, scene->cam.size);
        auto* button = main->template findChild<QPushButton*>(buttonName);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        dialog = newestDialog<Dialog>();
        ASSERT_NE(dialog, nullptr);
        if (withBoard)
            setBoard(dialog, scene->pattern, "25.7");
    }

    template <class T> T* w(const char* name) const { return dialog_test::child<T>(dialog, name); }
    QTextEdit* log() const { return w<QTextEdit>("text_log"); }
    QString logText() const { return log()->toPlainText(); }
    void calibrate() const { QTest::mouseClick(w<QPushButton>("button_calibrate"), Qt::LeftButton); }

    // A run from the program's one sensor, chosen as camera and robot base:
    // it completes, writes its result file, logs and draws its result and
    // colours its rows, the dialog emits `emissions` poses (with equal
    // indices), and the sensor keeps its pose. The window's picture is saved
    // as `shot`.
    void expectOneSensorRunCompletes(const char* buttonName, const QString& tcpFile,
                                     const QString& resultFile, int emissions, const char* shot)
    {
        QFile::remove(resultFile);
        openFromButton(buttonName, true, true, 1);
        ASSERT_EQ(main->sensorTree()->getSensors().size(), 1u);
        EXPECT_EQ(w<QComboBox>("combo_sensor")->currentText(), "Cam0");
        EXPECT_EQ(w<QComboBox>("combo_robot")->currentText(), "Cam0");
        QSignalSpy emitted(dialog, &Dialog::updateSecondaryExtrinsics);
        w<QRadioButton>("radio_m")->setChecked(true);
        dialog->openImages(scene->images);
        dialog->openTcpFile(tcpFile);
        auto* images = w<QListWidget>("list_images");
        images->setCurrentRow(3);
        const size_t propsWithoutResult = testing_support::props(dialog->sceneRenderer()).size();
        calibrate();

        ASSERT_TRUE(dialog->hasResult()) << logText().toStdString();
        EXPECT_FALSE(logText().contains("different sensors"));
        EXPECT_TRUE(dialog_test::logHas(log(), "Extrinsics: Cam0 w.r.t. ", Qt::black));
        EXPECT_TRUE(dialog_test::logHas(log(), "Extrinsics saved to " + resultFile, Qt::black))
            << logText().toStdString();
        EXPECT_TRUE(dialog_test::logHas(log(), "RMS 3D-Error of all calibration points: ", Qt::black));
        EXPECT_TRUE(QFile::exists(resultFile));
        ASSERT_EQ(emitted.count(), emissions);
        for (const QList<QVariant>& args : emitted) {
            EXPECT_EQ(args[0].toInt(), 0);
            EXPECT_EQ(args[1].toInt(), 0);
        }
        const std::vector<Sensor> sensors = main->sensorTree()->getSensors();
        ASSERT_EQ(sensors.size(), 1u);
        EXPECT_EQ(cv::norm(sensors[0].R, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(sensors[0].t, cv::NORM_INF), 0);

        // The rows and a row's view show the result.
        EXPECT_NE(w<QListWidget>("list_positions")->item(3)->background().style(), Qt::NoBrush);
        images->setCurrentRow(2);
        images->setCurrentRow(3);
        QCoreApplication::processEvents();
        EXPECT_TRUE(w<QGroupBox>("group_3d_err")->isVisible());
        EXPECT_TRUE(w<QLabel>("label_rms_3d")->text().endsWith(" mm"));
        // The camera and the target join the row's TCP in the 3D view.
        EXPECT_GT(testing_support::props(dialog->sceneRenderer()).size(), propsWithoutResult);
        EXPECT_TRUE(dialog->grab().save(testing_support::screenshotPath(shot)));
    }

    // A TCP file with one wrong line (row badRow, moved by 300 mm) makes the
    // run implausible: it is refused in red, writes no file and leaves the
    // robot in the sensor tree, while the rows carry this run's error colours
    // (the wrong line the reddest) and a row's panel its figures. The 3D view
    // shows no camera or target of the refused result. The window's picture is
    // saved as `shot`.
    void expectRefusedRunPointsAtTheWrongLine(const char* buttonName, const QString& resultFile, int badRow,
                                              const char* shot)
    {
        std::vector<robot_chain::Pose> tcp;
        for (const robot_chain::Pose& p : scene->chain.tcp)
            tcp.push_back({p.R.clone(), p.t.clone()});
        tcp[static_cast<size_t>(badRow)].t.at<double>(0) += 300;
        const QString wrongFile =
            scene->tcpFile("one_wrong_line.txt", robot_chain::TcpFormat::Text, false, &tcp);
        QFile::remove(resultFile);
        openFromButton(buttonName, true, true);
        w<QRadioButton>("radio_mm")->setChecked(true);
        dialog->openImages(scene->images);
        dialog->openTcpFile(wrongFile);
        auto* images = w<QListWidget>("list_images");
        auto* positions = w<QListWidget>("list_positions");
        images->setCurrentRow(badRow);
        const size_t propsWithoutResult = testing_support::props(dialog->sceneRenderer()).size();
        const Sensor robotBefore = main->sensorTree()->getSensors()[1];
        QSignalSpy emitted(dialog, &Dialog::updateSecondaryExtrinsics);
        calibrate();

        // Refused: red, nothing written, nothing pushed.
        EXPECT_TRUE(dialog_test::logHas(log(), " mm (plausible: at most ", Qt::red))
            << logText().toStdString();
        EXPECT_TRUE(dialog_test::logHas(log(), "Nothing was saved, aborting...", Qt::red));
        EXPECT_FALSE(logText().contains("Extrinsics saved to"));
        EXPECT_FALSE(dialog->hasResult());
        EXPECT_TRUE(dialog->cameraRotation().empty());
        EXPECT_FALSE(QFile::exists(resultFile));
        EXPECT_EQ(emitted.count(), 0);
        const Sensor robotAfter = main->sensorTree()->getSensors()[1];
        EXPECT_EQ(cv::norm(robotAfter.R, robotBefore.R, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(robotAfter.t, robotBefore.t, cv::NORM_INF), 0);

        // The figures of this run point at the wrong line.
        const std::vector<cv::Vec3d> poseErrors = dialog->poseErrorList();
        ASSERT_EQ(poseErrors.size(), 8u);
        ASSERT_EQ(dialog->reprojectionErrors().size(), 8u);
        for (int r = 0; r < 8; ++r) {
            SCOPED_TRACE(r);
            EXPECT_NE(images->item(r)->background().style(), Qt::NoBrush);
            if (r != badRow) {
                EXPECT_LT(poseErrors[static_cast<size_t>(r)][0], poseErrors[static_cast<size_t>(badRow)][0]);
            }
        }
        EXPECT_EQ(positions->item(badRow)->background().color(), QColor(255, 0, 0));
        const auto rms3dText = [](double mm) { return "RMS: " + QString::number(mm, 'f', 4) + " mm"; };
        // The row shown during the run shows its figures at once, another row
        // when it is chosen.
        EXPECT_TRUE(w<QGroupBox>("group_3d_err")->isVisible());
        EXPECT_EQ(w<QLabel>("label_rms_3d")->text(), rms3dText(poseErrors[static_cast<size_t>(badRow)][0]));
        EXPECT_EQ(
            w<QLabel>("label_rms_err")->text(),
            "RMS: " + QString::number(dialog->reprojectionErrors()[static_cast<size_t>(badRow)][0], 'f', 4) +
                " px");
        positions->setCurrentRow(1);
        EXPECT_EQ(w<QLabel>("label_rms_3d")->text(), rms3dText(poseErrors[1][0]));
        EXPECT_EQ(testing_support::props(dialog->sceneRenderer()).size(), propsWithoutResult);
        positions->setCurrentRow(badRow);
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog->grab().save(testing_support::screenshotPath(shot)));

        // Another TCP file drops the refused run's figures with its colours.
        dialog->openTcpFile(scene->tcpFile("poses_mm.txt", robot_chain::TcpFormat::Text, false));
        EXPECT_TRUE(dialog->poseErrorList().empty());
        EXPECT_EQ(positions->item(badRow)->background().style(), Qt::NoBrush);
        EXPECT_EQ(w<QLabel>("label_rms_3d")->text(), "RMS: -");
    }

    // The camera's intrinsics are checked before anything is computed: used
    // on images of another size (all of them, or one among images of the
    // sensor's size), or outside the bounds of a lens (k3 = 1e136), the run
    // is refused in red naming the camera, the sizes or the entry and what to
    // do; no result, no result file written over (an earlier one stays as it
    // was), nothing pushed into the scene. The window's picture with the
    // first refusal is saved as `shot`.
    void expectIntrinsicsRefusedBeforeAnyResult(const char* buttonName, const QString& resultFile,
                                                const char* shot)
    {
        const QString tcpFile = scene->tcpFile("poses_mm.txt", robot_chain::TcpFormat::Text, false);
        const cv::Size size = scene->cam.size;
        ASSERT_EQ(size, cv::Size(800, 600));
        // The same lens calibrated on 1024x768 images.
        cv::Mat K1024 = cv::Mat(scene->cam.K).clone();
        K1024.row(0) *= 1024.0 / 800;
        K1024.row(1) *= 768.0 / 600;
        cv::Mat kcK3 = scene->cam.kc.clone();
        kcK3.at<double>(4) = 1e136;
        // The scene's images with the fourth one of another size.
        QTemporaryDir mixedDir;
        QStringList mixed;
        for (int i = 0; i < scene->images.size(); ++i) {
            mixed << QDir(mixedDir.path()).filePath(QFileInfo(scene->images[i]).fileName());
            cv::Mat image = cv::imread(scene->images[i].toStdString());
            if (i == 3)
                cv::resize(image, image, cv::Size(1024, 768));
            ASSERT_TRUE(cv::imwrite(mixed.last().toStdString(), image));
        }
        const QString mixedResult = QDir(mixedDir.path()).filePath(QFileInfo(resultFile).fileName());

        struct Case {
            const char* what;
            cv::Mat K, kc;
            cv::Size sensorSize;
            bool mixedImages;
            QStringList message; // parts of one red line
            bool anyDetection;   // the refusal comes after some images were detected
        };
        const std::vector<Case> cases = {
            {"intrinsics of 1024x768 images",
             K1024,
             scene->cam.kc,
             {1024, 768},
             false,
             {"\"view00.png\" and the images of its size are 800x600 px, but the intrinsics of Cam0 were "
              "calibrated for 1024x768 px images",
              "Calibrate Cam0 on 800x600 px images"},
             false},
            {"one image of another size",
             cv::Mat(scene->cam.K),
             scene->cam.kc,
             size,
             true,
             {"\"view03.png\" and the images of its size are 1024x768 px, but the intrinsics of Cam0 were "
              "calibrated for 800x600 px images"},
             true},
            {"images of two sizes, the sensor's size unknown",
             cv::Mat(scene->cam.K),
             scene->cam.kc,
             {0, 0},
             true,
             {"\"view03.png\" is 1024x768 px, but the images before it are 800x600 px: the intrinsics of "
              "Cam0 "
              "fit images of one size only. Select images of one size, aborting..."},
             true},
            {"k3 = 1e136",
             cv::Mat(scene->cam.K),
             kcK3,
             size,
             false,
             {"Refused the intrinsics of Cam0: k3 = 1e+136, outside -1e+06 to 1e+06",
              "Nothing was changed, aborting..."},
             false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const QString file = c.mixedImages ? mixedResult : resultFile;
            {
                QFile earlier(file);
                ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
                earlier.write("an earlier result\n");
            }
            openFromButton(buttonName, false, true);
            main->sensorTree()->updateIntrinsicsIdx(0, c.K, c.kc, c.sensorSize);
            const std::vector<Sensor> before = main->sensorTree()->getSensors();
            ASSERT_EQ(before[0].imgSize, c.sensorSize);
            QSignalSpy emitted(dialog, &Dialog::updateSecondaryExtrinsics);
            w<QRadioButton>("radio_mm")->setChecked(true);
            dialog->openImages(c.mixedImages ? mixed : scene->images);
            dialog->openTcpFile(tcpFile);
            calibrate();

            for (const QString& part : c.message)
                EXPECT_TRUE(dialog_test::logHas(log(), part, Qt::red)) << logText().toStdString();
            EXPECT_EQ(logText().contains("Detecting chessboards"), c.anyDetection) << logText().toStdString();
            EXPECT_FALSE(logText().contains("inliers"));
            EXPECT_FALSE(logText().contains("Extrinsics"));
            EXPECT_FALSE(dialog->hasResult());
            EXPECT_TRUE(dialog->poseErrorList().empty());
            EXPECT_EQ(emitted.count(), 0);
            EXPECT_EQ(dialog_test::fileContents(file), QByteArray("an earlier result\n"));
            const std::vector<Sensor> after = main->sensorTree()->getSensors();
            ASSERT_EQ(after.size(), before.size());
            for (size_t i = 0; i < after.size(); ++i) {
                EXPECT_EQ(cv::norm(after[i].R, before[i].R, cv::NORM_INF), 0);
                EXPECT_EQ(cv::norm(after[i].t, before[i].t, cv::NORM_INF), 0);
                EXPECT_EQ(after[i].imgSize, before[i].imgSize);
            }
            if (&c == &cases.front()) {
                EXPECT_TRUE(dialog->grab().save(testing_support::screenshotPath(shot)));
            }
            closeMain();
        }
        QFile::remove(resultFile);
    }

    // A run whose result does not explain its data names, among the likely
    // causes, the board's settings and the camera's intrinsics, not only the
    // TCP file: squares typed as 0.5 mm, and the intrinsics of the same lens
    // calibrated on 1024x768 images in a sensor whose image size is not
    // known (so that nothing can tell them from these images' own).
    void expectImplausibleRunNamesBoardAndIntrinsics(const char* buttonName, const QString& resultFile)
    {
        cv::Mat K1024 = cv::Mat(scene->cam.K).clone();
        K1024.row(0) *= 1024.0 / 800;
        K1024.row(1) *= 768.0 / 600;
        struct Case {
            const char* what;
            const char* square;
            cv::Mat K;
        };
        const std::vector<Case> cases = {
            {"squares typed as 0.5 mm", "0.5", cv::Mat(scene->cam.K)},
            {"intrinsics of 1024x768 images, size unknown", "25.7", K1024},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            QFile::remove(resultFile);
            openFromButton(buttonName, false, false);
            main->sensorTree()->updateIntrinsicsIdx(0, c.K, scene->cam.kc, cv::Size(0, 0));
            ASSERT_EQ(main->sensorTree()->getSensors()[0].imgSize, cv::Size(0, 0));
            dialog_test::setBoard(dialog, scene->pattern, c.square);
            w<QRadioButton>("radio_mm")->setChecked(true);
            dialog->openImages(scene->images);
            dialog->openTcpFile(scene->tcpFile("poses_mm.txt", robot_chain::TcpFormat::Text, false));
            calibrate();
            EXPECT_TRUE(dialog_test::logHas(log(), " (plausible: at most ", Qt::red))
                << logText().toStdString();
            EXPECT_TRUE(dialog_test::logHas(log(),
                                            "\"Inner corners\" or \"Square size [mm]\" does not match "
                                            "the board, or the intrinsics of Cam0 are not those of this "
                                            "camera at this image size",
                                            Qt::red))
                << logText().toStdString();
            EXPECT_TRUE(
                dialog_test::logHas(log(), "the unit under \"Unit of Length\" does not match", Qt::red));
            EXPECT_FALSE(dialog->hasResult());
            EXPECT_FALSE(QFile::exists(resultFile));
            closeMain();
        }
    }

    // Boards found in fewer than 3 images stop the run with one red line
    // that says in how many of the selected images the board was found and
    // names "Inner corners" and "Square size [mm]" with their values: a
    // pattern that is not the board's (7 x 6 on the scene's 9 x 6 board),
    // and boards in 2 of 4 images. No result and no result file; an earlier
    // result file stays as it was.
    void expectTooFewBoardsAreToldInRedWithTheCount(const char* buttonName, const QString& resultFile)
    {
        ASSERT_EQ(scene->pattern, cv::Size(9, 6));
        QTemporaryDir halfDir;
        QStringList half;
        for (int i = 0; i < 4; ++i) {
            half << QDir(halfDir.path()).filePath(QString("half%1.png").arg(i));
            if (i % 2 == 0)
                ASSERT_TRUE(QFile::copy(scene->images[i], half.last()));
            else
                ASSERT_TRUE(
                    cv::imwrite(half.last().toStdString(), cv::Mat(600, 800, CV_8UC3, cv::Scalar::all(110))));
        }
        const std::vector<robot_chain::Pose> four(scene->chain.tcp.begin(), scene->chain.tcp.begin() + 4);
        struct Case {
            const char* what;
            QStringList images;
            QString tcpFile;
            cv::Size pattern;
            const char* square;
            QString message;
        };
        const std::vector<Case> cases = {
            {"a pattern that is not the board's", scene->images,
             scene->tcpFile("poses_mm.txt", robot_chain::TcpFormat::Text, false), cv::Size(7, 6), "25.7",
             "At least 3 targets have to be detected, but the chessboard was found in none of the 8 selected "
             "images: check \"Inner corners\" (7 x 6) and \"Square size [mm]\" (25.7 x 25.7) against the "
             "board in the images, aborting..."},
            {"boards in 2 of 4 images", half,
             scene->tcpFile("four.txt", robot_chain::TcpFormat::Text, false, &four), scene->pattern, "30",
             "At least 3 targets have to be detected, but the chessboard was found in 2 of the 4 selected "
             "images: check \"Inner corners\" (9 x 6) and \"Square size [mm]\" (30 x 30) against the board "
             "in the images, aborting..."},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const QString file =
                QDir(QFileInfo(c.images[0]).path()).filePath(QFileInfo(resultFile).fileName());
            {
                QFile earlier(file);
                ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
                earlier.write("an earlier result\n");
            }
            openFromButton(buttonName, true, false);
            dialog_test::setBoard(dialog, c.pattern, c.square);
            QSignalSpy emitted(dialog, &Dialog::updateSecondaryExtrinsics);
            w<QRadioButton>("radio_mm")->setChecked(true);
            dialog->openImages(c.images);
            dialog->openTcpFile(c.tcpFile);
            calibrate();
            EXPECT_TRUE(dialog_test::logHas(log(), c.message, Qt::red)) << logText().toStdString();
            EXPECT_FALSE(logText().contains("target pose")) << logText().toStdString();
            EXPECT_FALSE(logText().contains("Extrinsics"));
            EXPECT_FALSE(dialog->hasResult());
            EXPECT_EQ(emitted.count(), 0);
            EXPECT_EQ(dialog_test::fileContents(file), QByteArray("an earlier result\n"));
            closeMain();
            QFile::remove(file);
        }
    }

    // A TCP XML Pose that lacks an element takes the value of the Pose
    // before it, as the format carries values over, and the log says so in
    // dark yellow, naming the pose as the file does, the element and the
    // value; the file is read whole. The first Pose, with no pose before it,
    // is refused in red and lists nothing.
    void expectAPoseLackingAnElementTakesItFromThePoseBeforeWithAWarning(const char* buttonName)
    {
        const QString xml = scene->tcpFile("poses.xml", robot_chain::TcpFormat::Xml, false);
        QFile in(xml);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QString whole = QString::fromUtf8(in.readAll());
        // Pose i is written on line 3 + i, one line a pose.
        const auto without = [&](const QString& name, const QString& id, const QString& element) {
            QStringList lines = whole.split('\n');
            for (QString& line : lines)
                if (line.contains(QString("<Pose ID=\"%1\"").arg(id)))
                    line.remove(QRegularExpression(QString("<%1>[^<]*</%1>").arg(element)));
            const QString path = QDir(scene->folder).filePath(name);
            QFile out(path);
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(lines.join('\n').toUtf8());
            return path;
        };
        openFromButton(buttonName, true, true);
        auto* positions = w<QListWidget>("list_positions");

        dialog->openTcpFile(without("carried.xml", "3", "RZ"));
        ASSERT_EQ(dialog->poses().size(), scene->chain.tcp.size());
        EXPECT_EQ(positions->count(), int(scene->chain.tcp.size()));
        const double rz = dialog->poses()[2].rz;
        EXPECT_EQ(dialog->poses()[3].rz, rz);
        EXPECT_NE(dialog->poses()[3].rx, dialog->poses()[2].rx);
        EXPECT_TRUE(
            dialog_test::logHas(log(),
                                QString("Pose ID 3 \"P3\" (<Pose> 4 of the file, at line 6) has no RZ "
                                        "element: it takes RZ = %1 from the pose before it. Add the "
                                        "element to the pose if the robot's RZ differed there")
                                    .arg(QString::number(rz, 'g', QLocale::FloatingPointShortest)),
                                Qt::darkYellow))
            << logText().toStdString();
        EXPECT_TRUE(dialog_test::logHas(log(), QString("Found %1 tcp entries").arg(scene->chain.tcp.size()),
                                        Qt::black));

        dialog->openTcpFile(without("first.xml", "0", "X"));
        EXPECT_TRUE(dialog->poses().empty());
        EXPECT_EQ(positions->count(), 0);
        EXPECT_TRUE(
            dialog_test::logHas(log(),
                                "Pose ID 0 \"P0\" (<Pose> 1 of the file, at line 3) has no X element, "
                                "and as the first pose it has no pose before it to take the value from",
                                Qt::red))
            << logText().toStdString();
        closeMain();
    }

    // The opened dialog, at its default size, cuts off no text before a run
    // and after one on the scene's images with the given unit radio button
    // and TCP file, with a row's errors shown; the TCP group stays at most
    // 81 px high. The window's picture is saved as `shot`.
    void expectEveryTextShownBeforeAndAfterARun(const char* unitRadio, const QString& tcpFile,
                                                const char* shot)
    {
        EXPECT_TRUE(cutOffTexts(dialog).isEmpty()) << cutOffTexts(dialog).join("\n").toStdString();
        w<QRadioButton>(unitRadio)->setChecked(true);
        dialog->openImages(scene->images);
        dialog->openTcpFile(tcpFile);
        calibrate();
        ASSERT_TRUE(dialog->hasResult()) << logText().toStdString();
        w<QListWidget>("list_images")->setCurrentRow(3);
        QCoreApplication::processEvents();
        EXPECT_TRUE(w<QGroupBox>("group_3d_err")->isVisible());
        EXPECT_LE(w<QGroupBox>("group_TCP_positions")->height(), 81);
        EXPECT_TRUE(cutOffTexts(dialog).isEmpty()) << cutOffTexts(dialog).join("\n").toStdString();
        EXPECT_TRUE(dialog->grab().save(testing_support::screenshotPath(shot)));
    }
};

template <class Dialog> RenderedChain* RobotDialogFixture<Dialog>::scene = nullptr;
template <class Dialog> QTemporaryDir* RobotDialogFixture<Dialog>::imageDir = nullptr;

} // namespace robot_dialog_test
