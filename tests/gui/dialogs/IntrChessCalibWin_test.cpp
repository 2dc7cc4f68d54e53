// The intrinsic calibration dialog driven as a user drives it: images of a
// known camera rendered to disk, opened, calibrated with either detector;
// the intrinsics checked against the truth, in the log, the sensor tree and
// the "_intr.yml" file; the bad-input paths; the run protocol.

#include "gui/dialogs/IntrChessCalibWin.h"
#include "gui/shell/MainWindow.h"
#include "gui/shell/SensorTree.h"
#include "gui/shell/dialog_wiring.h"
#include "screenshots.h"
#include "text_fit.h"
#include "vtk_test_helpers.h"

#include "dialog_test_helpers.h"
#include "synthetic.h"
#include "test_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QVTKOpenGLNativeWidget.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vtkActor.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <functional>

using dialog_test::colourOf;
using dialog_test::logHas;

namespace {

const QColor kGreen(Qt::green), kDarkGreen(Qt::darkGreen), kRed(Qt::red), kGray(Qt::gray), kBlack(Qt::black),
    kDarkYellow(Qt::darkYellow);

// The dialog as the main window opens it: wired to the tree, shown.
struct Harness {
    SensorTree tree;
    IntrChessCalibWin* dialog = nullptr;

    explicit Harness(int sensors = 2)
    {
        for (int i = 0; i < sensors; ++i)
            tree.addSensor();
        std::vector<QString> names;
        tree.getSensorNames(names);
        dialog = new IntrChessCalibWin(nullptr, names);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connectIntrinsicsDialog(dialog, &tree);
        dialog->show();
        guard = dialog;
        QCoreApplication::processEvents();
    }
    ~Harness()
    {
        if (guard)
            delete dialog;
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    template <class T> T* w(const char* name) const { return dialog_test::child<T>(dialog, name); }
    QTextEdit* log() const { return w<QTextEdit>("text_log"); }
    QListWidget* list() const { return w<QListWidget>("list_images"); }
    void clickCalibrate() const { QTest::mouseClick(w<QPushButton>("button_calibrate"), Qt::LeftButton); }
    void setSensor(int index) const { w<QComboBox>("combo_sensor")->setCurrentIndex(index); }
    void setRadon(bool on) const { w<QCheckBox>("check_radon_detection")->setChecked(on); }
    void setPattern(cv::Size pattern, const QString& square) const
    {
        dialog_test::setBoard(dialog, pattern, square);
    }
    QString logText() const { return log()->toPlainText(); }

    QPointer<IntrChessCalibWin> guard;
};

class IntrinsicDialog : public dialog_test::TemporaryFoldersTest {};

// A known camera and fifteen rendered views of a 9 x 6 board of 22.5 mm
// squares (a real number on purpose), with blur, noise and uneven light.
struct Scene {
    synth::Camera cam = synth::makeCamera(cv::Size(800, 600), 820, {-0.22, 0.09, 0, 0, 0});
    cv::Size pattern{9, 6};
    double square = 22.5;
    std::vector<synth::View> views;
    QStringList files;

    Scene(const QString& folder, int n = 15, std::uint64_t seed = 7)
    {
        views = synth::boardViews(cam, pattern, square, n, seed);
        synth::RenderOptions render;
        render.blurSigma = 0.7;
        render.noiseSigma = 2.0;
        render.lightGradient = 0.2;
        files = dialog_test::writeViews(folder, cam, pattern, square, views, render);
    }
};

using dialog_test::modelDifferencePx;
using dialog_test::readMat;

TEST_F(IntrinsicDialog, CalibratesARenderedCameraWithEitherDetector)
{
    const Scene scene(imageDir.path());
    for (const bool radon : {false, true}) {
        SCOPED_TRACE(radon ? "own detector" : "OpenCV's detector");
        Harness h;
        h.setSensor(1);
        h.setRadon(radon);
        h.setPattern(scene.pattern, "22.5");
        h.dialog->openImages(scene.files);
        EXPECT_EQ(h.list()->count(), scene.files.size());
        EXPECT_EQ(h.dialog->windowTitle(), "Intrinsic Checker Target Calibration - " + imageDir.path());
        h.clickCalibrate();

        // Every view detected: its number in green, none in red.
        for (int i = 0; i < scene.files.size(); ++i) {
            EXPECT_EQ(h.list()->item(i)->checkState(), Qt::Checked) << i;
            EXPECT_EQ(h.dialog->detectedImagePoints()[i].size(), 54u) << i;
        }
        EXPECT_TRUE(logHas(h.log(), "Detecting chessboards: ", kBlack));
        EXPECT_TRUE(logHas(h.log(), "14 ", kGreen));
        EXPECT_FALSE(logHas(h.log(), " ", kRed));

        // Intrinsics against the truth. Defaults: fixed aspect ratio, k3 = 0,
        // no tangential distortion; the camera has exactly that model.
        const cv::Mat K = h.dialog->cameraMatrix();
        const cv::Mat kc = h.dialog->distortion();
        ASSERT_EQ(K.size(), cv::Size(3, 3));
        ASSERT_EQ(kc.total(), 5u);
        const cv::Matx33d& T = scene.cam.K;
        std::printf("[ measured ] rendered 800x600, %s: fx %.3f fy %.3f cx %.3f cy %.3f k1 %.4f k2 %.4f "
                    "(truth %.1f %.1f %.1f %.1f -0.22 0.09)\n",
                    radon ? "own detector" : "OpenCV+adaptive", K.at<double>(0, 0), K.at<double>(1, 1),
                    K.at<double>(0, 2), K.at<double>(1, 2), kc.at<double>(0), kc.at<double>(1), T(0, 0),
                    T(1, 1), T(0, 2), T(1, 2));
        EXPECT_NEAR(K.at<double>(0, 0), T(0, 0), 2.0);
        EXPECT_NEAR(K.at<double>(1, 1), T(1, 1), 2.0);
        EXPECT_NEAR(K.at<double>(0, 2), T(0, 2), 2.0);
        EXPECT_NEAR(K.at<double>(1, 2), T(1, 2), 2.0);
        EXPECT_NEAR(kc.at<double>(0), -0.22, 0.02);
        // k1 and k2 trade off against each other; what counts is where the
        // model puts the pixels: close to the truth wherever the boards were
        // seen (the image's far corners are extrapolation).
        std::vector<cv::Point2f> seen;
        for (const synth::View& v : scene.views)
            for (const cv::Point2f& p : synth::projectBoard(scene.cam, scene.pattern, scene.square, v))
                seen.push_back(p);
        const double modelPx = modelDifferencePx(scene.cam, K, kc, seen);
        std::printf("[ measured ] largest model difference over the seen corners: %.3f px\n", modelPx);
        EXPECT_LT(modelPx, 1.5);
        EXPECT_EQ(kc.at<double>(2), 0.0);
        EXPECT_EQ(kc.at<double>(3), 0.0);
        EXPECT_EQ(kc.at<double>(4), 0.0);

        // The log: RMS, the four intrinsics with deviations, k1 and k2 only.
        const QString text = h.logText();
        EXPECT_TRUE(text.contains("Calibration completed with rms reprojection error: "));
        for (const char* line : {"fx ", "fy ", "cx ", "cy "})
            EXPECT_TRUE(text.contains(QString("\n") + line)) << line;
        EXPECT_TRUE(text.contains(QString("fx %1 +/- ").arg(K.at<double>(0, 0), 0, 'f', 4)));
        EXPECT_TRUE(text.contains(QString("cy %1 +/- ").arg(K.at<double>(1, 2), 0, 'f', 4)));
        EXPECT_TRUE(text.contains(QString("k1 %1 +/- ").arg(kc.at<double>(0), 0, 'f', 4)));
        EXPECT_FALSE(text.contains("\nk3 "));
        EXPECT_FALSE(text.contains("\np1 "));

        // The sensor tree got the result for the chosen sensor, Cam1.
        cv::Mat treeK, treeKc;
        cv::Size treeSize;
        h.tree.getIntrinsicsIdx(1, treeK, treeKc, treeSize);
        EXPECT_MAT_NEAR(treeK, K, 5e-7);
        EXPECT_MAT_NEAR(treeKc, kc, 5e-7);
        EXPECT_EQ(treeSize, cv::Size(800, 600));
        h.tree.getIntrinsicsIdx(0, treeK, treeKc, treeSize);
        EXPECT_TRUE(treeK.empty()) << "Cam0 was not chosen";

        // The intrinsics file, named after the sensor, next to the images.
        const QString path = imageDir.filePath("Cam1_intr.yml");
        EXPECT_EQ(h.dialog->intrinsicsFilePath(), path);
        EXPECT_TRUE(logHas(h.log(), "Intrinsics saved to " + path, kBlack));
        cv::FileStorage fs(path.toStdString(), cv::FileStorage::READ);
        ASSERT_TRUE(fs.isOpened());
        std::vector<std::string> keys = fs.root().keys();
        EXPECT_EQ(keys, (std::vector<std::string>{"imgSize", "K", "kc", "reprojErrRMS"}));
        cv::Size fileSize;
        fs["imgSize"] >> fileSize;
        EXPECT_EQ(fileSize, cv::Size(800, 600));
        EXPECT_MAT_NEAR(readMat(fs, "K"), K, 0);
        const cv::Mat fileKc = readMat(fs, "kc");
        EXPECT_EQ(fileKc.rows, 1);
        EXPECT_MAT_NEAR(fileKc, kc, 0);
        const double rms = static_cast<double>(fs["reprojErrRMS"]);
        EXPECT_GT(rms, 0);
        EXPECT_LT(rms, 0.3);
        EXPECT_TRUE(text.contains("Calibration completed with rms reprojection error: " +
                                  QString::number(rms, 'g', 6)));

        // List colours: by per-view error, green for the smallest, red for
        // the largest.
        const std::vector<double>& errors = h.dialog->viewErrors();
        const auto [minIt, maxIt] = std::minmax_element(errors.begin(), errors.end());
        const int best = static_cast<int>(minIt - errors.begin());
        const int worst = static_cast<int>(maxIt - errors.begin());
        EXPECT_EQ(h.list()->item(best)->background().color(), QColor(0, 255, 0));
        EXPECT_EQ(h.list()->item(worst)->background().color(), QColor(255, 0, 0));
        for (int i = 0; i < h.list()->count(); ++i) {
            const cv::Vec3b c = h.dialog->imageListColours()[i];
            EXPECT_EQ(h.list()->item(i)->background().color(), QColor(c[0], c[1], c[2])) << i;
        }

        // The view of the current image shows its error figures.
        h.list()->setCurrentRow(worst);
        QCoreApplication::processEvents();
        auto* rmsLabel = h.w<QLabel>("label_rms_err");
        EXPECT_TRUE(rmsLabel->isVisible());
        EXPECT_EQ(rmsLabel->text(), "RMS: " + QString::number(errors[worst], 'f', 4) + " px");
        EXPECT_EQ(rmsLabel->styleSheet(), "color:rgb(255,0,0);");
        EXPECT_EQ(h.w<QProgressBar>("progress_bar")->value(), scene.files.size() + 1);
        EXPECT_EQ(h.w<QPushButton>("button_calibrate")->text(), "Calibrate");

        if (radon)
            h.dialog->grab().save(testing_support::screenshotPath("intrinsic_dialog_2d.png"));
    }
}

// Corner files carry exact corners: the calibration must come out exact,
// with no detection at all; a shifted corner is an outlier that removal finds.
// A second run shows only its own results: images it did not use lose the
// colours of the first run, the log shows its newest line, and the 3D view
// frames the boards and the frustum it drew.
TEST_F(IntrinsicDialog, ASecondRunShowsOnlyItsOwnResults)
{
    const Scene scene(imageDir.path(), 6, 5);
    Harness h;
    h.setPattern(scene.pattern, "22.5");
    h.dialog->show();
    h.dialog->openImages(scene.files);
    h.clickCalibrate();
    for (int i = 0; i < h.list()->count(); ++i)
        EXPECT_EQ(h.list()->item(i)->background().style(), Qt::SolidPattern) << i;

    h.list()->item(1)->setCheckState(Qt::Unchecked);
    h.list()->item(4)->setCheckState(Qt::Unchecked);
    h.log()->verticalScrollBar()->setValue(0); // the user read the first run's log from its top
    h.clickCalibrate();
    ASSERT_FALSE(h.dialog->cameraMatrix().empty());
    for (int i = 0; i < h.list()->count(); ++i) {
        const QBrush b = h.list()->item(i)->background();
        const bool plain = b.style() == Qt::NoBrush || b.color() == QColor(Qt::white);
        EXPECT_EQ(plain, i == 1 || i == 4) << i;
    }

    QScrollBar* bar = h.log()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    auto* view = h.dialog->findChild<QVTKOpenGLNativeWidget*>("widget_vtk");
    ASSERT_NE(view, nullptr);
    vtkRenderer* renderer = view->renderWindow()->GetRenderers()->GetFirstRenderer();
    ASSERT_NE(renderer, nullptr);
    double bounds[6];
    renderer->ComputeVisiblePropBounds(bounds);
    double reach = 0; // how far from the view's centre the drawing reaches
    for (int corner = 0; corner < 8; ++corner) {
        double p[3] = {bounds[corner & 1], bounds[2 + ((corner >> 1) & 1)], bounds[4 + ((corner >> 2) & 1)]};
        renderer->SetWorldPoint(p[0], p[1], p[2], 1);
        renderer->WorldToView();
        double v[3];
        renderer->GetViewPoint(v);
        EXPECT_LE(std::abs(v[0]), 1.0) << corner;
        EXPECT_LE(std::abs(v[1]), 1.0) << corner;
        reach = std::max({reach, std::abs(v[0]), std::abs(v[1])});
    }
    // Framed, not a speck in the middle of the view.
    EXPECT_GT(reach, 0.5);

    // A run in which every image fails leaves no colour of the runs before.
    h.setPattern(cv::Size(7, 5), "22.5");
    for (int i = 0; i < h.list()->count(); ++i)
        h.list()->item(i)->setCheckState(Qt::Checked);
    h.clickCalibrate();
    EXPECT_TRUE(logHas(h.log(), "Target detection failed on all images or none were selected!", kRed));
    for (int i = 0; i < h.list()->count(); ++i)
        EXPECT_EQ(h.list()->item(i)->background().style(), Qt::NoBrush) << i;
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(IntrinsicDialog, CornerFilesStandInForDetectionAndOutliersAreRemoved)
{
    const Scene scene(imageDir.path(), 8, 21);
    const int shiftedView = 3, shiftedCorner = 20;
    for (size_t v = 0; v < scene.views.size(); ++v) {
        std::vector<cv::Point2f> corners =
            synth::projectBoard(scene.cam, scene.pattern, scene.square, scene.views[v]);
        if (static_cast<int>(v) == shiftedView)
            corners[shiftedCorner] += cv::Point2f(6.f, 5.f);
        dialog_test::writeCornerFile(imageDir.filePath(QString("view%1.yml").arg(v, 2, 10, QChar('0'))),
                                     corners, synth::boardPoints(scene.pattern, scene.square));
    }
    // One image's file is broken: it is reported and the image is detected.
    {
        QFile broken(imageDir.filePath("view05.yml"));
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("%YAML:1.0\ncorners: [[[\n");
    }

    Harness h;
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    EXPECT_TRUE(logHas(h.log(), "Corner file " + imageDir.filePath("view05.yml") + " ignored", kDarkYellow));
    h.w<QGroupBox>("group_outliers")->setChecked(true);
    h.w<QLineEdit>("edit_outlier")->setText("5.00");
    h.clickCalibrate();

    const cv::Mat K = h.dialog->cameraMatrix();
    ASSERT_FALSE(K.empty());
    // Seven exact views and one detected; the shifted corner pulls a little.
    EXPECT_NEAR(K.at<double>(0, 0), scene.cam.K(0, 0), 1.0);
    EXPECT_NEAR(K.at<double>(0, 2), scene.cam.K(0, 2), 1.0);
    EXPECT_NEAR(K.at<double>(1, 2), scene.cam.K(1, 2), 1.0);

    // The shifted corner (about 7.8 px off) and nothing else was removed.
    EXPECT_TRUE(h.logText().contains(QString("Detecting outliers: %1: 1  ").arg(shiftedView)));
    EXPECT_TRUE(logHas(h.log(), "Calibrate again to exclude the detected outliers!", kRed));
    EXPECT_EQ(h.dialog->detectedImagePoints()[shiftedView].size(), 53u);
    EXPECT_EQ(h.dialog->reprojectedImagePoints()[shiftedView].size(), 53u);
    EXPECT_EQ(h.dialog->cornerColours()[shiftedView].size(), 53u);
    EXPECT_GT(h.dialog->cornerErrorRanges()[shiftedView][1], 5.0) << "the range includes the removed corner";

    // Calibrating again without it: exact corners give an exact camera.
    h.w<QGroupBox>("group_outliers")->setChecked(false);
    h.clickCalibrate();
    const cv::Mat K2 = h.dialog->cameraMatrix();
    EXPECT_NEAR(K2.at<double>(0, 0), scene.cam.K(0, 0), 0.3);
    EXPECT_NEAR(K2.at<double>(0, 2), scene.cam.K(0, 2), 0.3);
    EXPECT_NEAR(K2.at<double>(1, 2), scene.cam.K(1, 2), 0.3);
    EXPECT_EQ(h.dialog->detectedImagePoints()[shiftedView].size(), 53u);

    // Changing a detection option brings back the file's points (all 54),
    // it does not throw the file away.
    h.w<QSpinBox>("spin_win_size")->setValue(12);
    EXPECT_EQ(h.dialog->detectedImagePoints()[shiftedView].size(), 54u);
    EXPECT_EQ(h.dialog->detectedImagePoints()[0].size(), 54u);
    EXPECT_TRUE(h.dialog->detectedImagePoints()[5].empty()) << "the broken file's image is detected again";
}

// The 13 real photographs of a 9 x 6 board from Debian's opencv-doc.
TEST_F(IntrinsicDialog, RealPhotographsWithBothDetectors)
{
    const QStringList files = dialog_test::copySamplePhotographs(imageDir.path(), "left");
    if (files.isEmpty())
        GTEST_SKIP() << "sample photographs not installed in " TESSIMO_SAMPLE_DATA;
    cv::Mat results[2];
    for (const bool radon : {false, true}) {
        SCOPED_TRACE(radon ? "own detector" : "OpenCV's detector");
        Harness h(1);
        h.setRadon(radon);
        h.setPattern(cv::Size(9, 6), "25");
        h.dialog->openImages(files);
        h.clickCalibrate();
        for (int i = 0; i < files.size(); ++i)
            EXPECT_EQ(h.dialog->detectedImagePoints()[i].size(), 54u) << files[i].toStdString();
        const cv::Mat K = h.dialog->cameraMatrix();
        ASSERT_FALSE(K.empty());
        cv::FileStorage fs(imageDir.filePath("Cam0_intr.yml").toStdString(), cv::FileStorage::READ);
        const double rms = static_cast<double>(fs["reprojErrRMS"]);
        std::printf("[ measured ] left01..14, %s: RMS %.4f px, fx %.3f fy %.3f cx %.3f cy %.3f\n",
                    radon ? "own detector" : "OpenCV+adaptive", rms, K.at<double>(0, 0), K.at<double>(1, 1),
                    K.at<double>(0, 2), K.at<double>(1, 2));
        EXPECT_LT(rms, 0.6);
        // A 640 x 480 camera of about 536 px focal length near the centre.
        EXPECT_NEAR(K.at<double>(0, 0), 536, 15);
        EXPECT_NEAR(K.at<double>(0, 2), 330, 25);
        EXPECT_NEAR(K.at<double>(1, 2), 245, 25);
        results[radon ? 1 : 0] = K.clone();
        if (radon)
            h.dialog->grab().save(testing_support::screenshotPath("intrinsic_dialog_real.png"));
    }
    // Both detectors see the same camera.
    EXPECT_NEAR(results[0].at<double>(0, 0), results[1].at<double>(0, 0), 5);
    EXPECT_NEAR(results[0].at<double>(0, 2), results[1].at<double>(0, 2), 5);
    EXPECT_NEAR(results[0].at<double>(1, 2), results[1].at<double>(1, 2), 5);
}

// OpenCV's photographs under the form's defaults, an Epsilon of 0.05 px and
// Max iterations 1. OpenCV's calibration alone stops after a step under
// 0.05 (its bound on the parameters' relative change), 3.5 % off in fx, and
// reported that in black. The run goes on from there: right after its RMS
// the log says how the optimization ended, in black where a further step
// would move the corners by less than Epsilon, and then the result is
// where criteria of (1000, 1e-12) end (fx within 0.05 %); at the step limit
// in dark yellow, with the shift that is left and what to do. Either way the
// result reaches the tree and the file, with the RMS the log gives.
TEST_F(IntrinsicDialog, TheLogSaysHowTheOptimizationEndedOnThePhotographs)
{
    const QStringList files = dialog_test::copySamplePhotographs(imageDir.path(), "left");
    if (files.isEmpty())
        GTEST_SKIP() << "sample photographs not installed in " TESSIMO_SAMPLE_DATA;
    Harness h(1);
    h.setPattern(cv::Size(9, 6), "30");
    h.dialog->openImages(files);
    auto run = [&h](const char* iterations, const char* epsilon) {
        h.w<QLineEdit>("edit_max_iterations")->setText(iterations);
        h.w<QLineEdit>("edit_accuracy")->setText(epsilon);
        h.log()->clear();
        h.clickCalibrate();
    };
    run("1000", "1e-12");
    ASSERT_TRUE(logHas(h.log(), "Intrinsics saved to", kBlack)) << h.logText().toStdString();
    const double fxTight = h.dialog->cameraMatrix().at<double>(0, 0);

    const struct {
        const char* iterations;
        const char* epsilon;
        QString line; // a pattern
        QColor colour;
    } cases[] = {
        {"100", "0.001", dialog_test::convergedLinePattern("0.001"), kBlack},
        {"100", "0.05", dialog_test::convergedLinePattern("0.05"), kBlack},
        {"1", "0.001", dialog_test::iterationLimitLinePattern(1, "0.001"), kDarkYellow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.iterations) + ", " + c.epsilon);
        run(c.iterations, c.epsilon);
        ASSERT_TRUE(logHas(h.log(), "Intrinsics saved to", kBlack)) << h.logText().toStdString();
        const QString end =
            dialog_test::paragraphAfter(h.log(), "Calibration completed with rms reprojection error: ");
        const QRegularExpressionMatch match = QRegularExpression("^" + c.line + "$").match(end);
        ASSERT_TRUE(match.hasMatch()) << end.toStdString();
        EXPECT_TRUE(logHas(h.log(), end, c.colour));
        EXPECT_EQ(logHas(h.log(), "[WARNING]", kDarkYellow), c.colour == kDarkYellow);
        const cv::Mat K = h.dialog->cameraMatrix();
        cv::FileStorage fs(imageDir.filePath("Cam0_intr.yml").toStdString(), cv::FileStorage::READ);
        const double rms = static_cast<double>(fs["reprojErrRMS"]);
        EXPECT_MAT_NEAR(readMat(fs, "K"), K, 1e-9);
        EXPECT_MAT_NEAR(h.tree.getSensors()[0].K, K, 1e-5);
        EXPECT_TRUE(h.logText().contains("Calibration completed with rms reprojection error: " +
                                         QString::number(rms, 'g', 6)));
        std::printf("[ measured ] photographs, Max iterations %s, Epsilon %s: RMS %.4f px, fx %.3f, cx %.3f "
                    "(fx at (1000, 1e-12): %.3f); %s\n",
                    c.iterations, c.epsilon, rms, K.at<double>(0, 0), K.at<double>(0, 2), fxTight,
                    end.toStdString().c_str());
        if (c.colour == kBlack) {
            EXPECT_NEAR(K.at<double>(0, 0), fxTight, 5e-4 * fxTight);
        } else {
            EXPECT_GT(match.captured(1).toDouble(), 0.001);
            EXPECT_GT(std::fabs(K.at<double>(0, 0) - fxTight), 5e-4 * fxTight) << "one step stops short";
        }
    }
    h.dialog->grab().save(testing_support::screenshotPath("intrinsic_dialog_end_line.png"));
}

// The end line of a refinement after OpenCV's calibration: where it took
// no step of its own (OpenCV's result converged, and no step from it
// lowered the error), the line says it ended with OpenCV's calibration
// rather than "after 0 iterations"; with steps it reads as the stereo
// refinement's, and so does the stereo refinement's own with none.
TEST(IntrinsicEndLine, ARunThatTookNoStepAfterOpenCvsEndedWithIt)
{
    using End = StereoRefinementReport::End;
    using Kind = ChessboardDialog::RefinementKind;
    const QString shift = "a further step would still move the reprojected points by 0.0123 px, more than "
                          "the epsilon 0.001 px.";
    const QString noStep =
        " Such a step would lower the squared error by less than its rounding error, which no step can "
        "remove, or by less than a millionth of a corner's noise variance, moving no parameter by more than "
        "a thousandth of its standard error: far below anything the corners can show. The result can be "
        "used.";
    const struct {
        const char* what;
        Kind kind;
        End end;
        bool settled;
        int iterations;
        QString text;
        bool warning;
    } cases[] = {
        {"converged with OpenCV's calibration", Kind::AfterOpenCv, End::Converged, false, 0,
         "The optimization converged with OpenCV's calibration: a further step would move the reprojected "
         "points by less than the epsilon 0.001 px. The result can be used.",
         false},
        {"settled with OpenCV's calibration", Kind::AfterOpenCv, End::NoDescent, true, 0,
         "The optimization settled with OpenCV's calibration: " + shift + noStep, false},
        {"no descent from OpenCV's calibration", Kind::AfterOpenCv, End::NoDescent, false, 0,
         "[WARNING] The optimization stopped before converging: no damped step lowered the error any "
         "further; " +
             shift +
             " Use the result only if a shift of that size does not matter; otherwise check the views with "
             "the "
             "largest errors and calibrate again.",
         true},
        {"converged after steps of its own", Kind::AfterOpenCv, End::Converged, false, 3,
         "The optimization converged after 3 iterations: a further step would move the reprojected points by "
         "less than the epsilon 0.001 px. The result can be used.",
         false},
        {"the joint refinement, no step", Kind::Joint, End::Converged, false, 0,
         "The optimization converged after 0 iterations: a further step would move the reprojected points by "
         "less than the epsilon 0.001 px. The result can be used.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StereoRefinementReport report;
        report.end = c.end;
        report.settled = c.settled;
        report.iterations = c.iterations;
        report.maxIterations = 100;
        report.epsilon = 0.001;
        report.remainingShift = c.end == End::Converged ? 0.0004 : 0.0123;
        const ChessboardDialog::RefinementEndLine line = ChessboardDialog::refinementEndLine(report, c.kind);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.warning, c.warning);
    }
}

// Under "Use intrinsic guess" the sensor's intrinsics must belong to images
// of the list's size: intrinsics recorded for 1024 x 768 images are refused
// on 800 x 600 images, alone or with a fixed focal length or principal
// point, in red, before any image is detected, and nothing changes: the
// tree, the intrinsics file and the last result on view. With the images'
// size recorded the run calibrates.
TEST_F(IntrinsicDialog, IntrinsicsOfAnotherImageSizeAreRefusedAndChangeNothing)
{
    const Scene scene(imageDir.path(), 6);
    Harness h(2);
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    h.clickCalibrate();
    ASSERT_TRUE(logHas(h.log(), "Intrinsics saved to", kBlack)) << h.logText().toStdString();
    const cv::Mat K = h.dialog->cameraMatrix().clone(), kc = h.dialog->distortion().clone();
    h.tree.updateIntrinsicsIdx(0, K.clone(), kc.clone(), cv::Size(1024, 768));
    h.dialog->openImages(scene.files); // takes the sensor's values again
    h.clickCalibrate();
    ASSERT_TRUE(logHas(h.log(), "Intrinsics saved to", kBlack)) << h.logText().toStdString();
    const QString resultFile = imageDir.filePath("Cam0_intr.yml");
    const QByteArray written = dialog_test::fileContents(resultFile);
    h.tree.updateIntrinsicsIdx(0, K.clone(), kc.clone(), cv::Size(1024, 768));
    const std::vector<Sensor> sensors = h.tree.getSensors();
    const std::vector<double> errors = h.dialog->viewErrors();
    const std::vector<cv::Vec3b> colours = h.dialog->imageListColours();
    const cv::Mat shownK = h.dialog->cameraMatrix().clone();

    const QString says =
        "The images are 800x600 px, but the intrinsics of Cam0 were calibrated for 1024x768 px images; on "
        "images of another size they give wrong rays and a wrong result. Calibrate Cam0 on 800x600 px images "
        "(\"Calibrate\" with \"Use intrinsic guess\" unchecked), or import intrinsics for that size "
        "(\"Import "
        "Parameters\" in its row of the sensor tree). Nothing was changed, aborting...";
    const struct {
        const char* what;
        bool fixFocal, fixPrincipalPoint;
    } cases[] = {{"guess", false, false},
                 {"guess, fixed focal length", true, false},
                 {"guess, fixed principal point", false, true}};
    h.w<QCheckBox>("check_use_intrinsic_guess")->setChecked(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.w<QCheckBox>("check_fix_focal")->setChecked(c.fixFocal);
        h.w<QCheckBox>("check_fix_pp")->setChecked(c.fixPrincipalPoint);
        h.log()->clear();
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), says, kRed)) << h.logText().toStdString();
        EXPECT_FALSE(h.logText().contains("Detecting chessboards")) << h.logText().toStdString();
        EXPECT_FALSE(h.logText().contains("Calibration in progress"));
        EXPECT_FALSE(h.logText().contains("Intrinsics saved to"));
        dialog_test::expectSensorsAsBefore(sensors, h.tree.getSensors());
        EXPECT_EQ(dialog_test::fileContents(resultFile), written);
        EXPECT_EQ(h.dialog->viewErrors(), errors);
        EXPECT_EQ(h.dialog->imageListColours(), colours);
        EXPECT_MAT_NEAR(h.dialog->cameraMatrix(), shownK, 0);
    }

    // The same intrinsics recorded for the images' size: calibrated.
    h.tree.updateIntrinsicsIdx(0, K.clone(), kc.clone(), scene.cam.size);
    h.log()->clear();
    h.clickCalibrate();
    EXPECT_TRUE(logHas(h.log(), "Intrinsics saved to", kBlack)) << h.logText().toStdString();
    EXPECT_FALSE(logHas(h.log(), "Nothing was changed", kRed));
}

TEST_F(IntrinsicDialog, BadInputsAreReportedAndNothingCrashes)
{
    const Scene scene(imageDir.path(), 6, 5);

    SCOPED_TRACE("no images");
    {
        Harness h;
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), "Target detection failed on all images or none were selected!", kRed));
    }

    SCOPED_TRACE("corrupt image files among good ones");
    {
        QStringList files = scene.files;
        const QString corrupt = imageDir.filePath("corrupt.png");
        QFile f(corrupt);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("\x89PNG\r\n\x1a\n this is not an image");
        f.close();
        const QString truncated = imageDir.filePath("truncated.jpg");
        QFile::copy(scene.files[0], truncated);
        QFile t(truncated);
        ASSERT_TRUE(t.open(QIODevice::ReadWrite));
        t.resize(200);
        t.close();
        files.insert(2, corrupt);
        files << truncated << imageDir.filePath("deleted.png");
        Harness h;
        h.setPattern(scene.pattern, "22.5");
        h.dialog->openImages(files);
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), "2 ", kRed));
        EXPECT_TRUE(logHas(h.log(), "Could not open image: " + corrupt, kRed));
        // The message stands on a line of its own: the next image number
        // starts a new line.
        const QStringList lines = h.logText().split('\n');
        const auto message = std::find_if(lines.begin(), lines.end(), [&](const QString& l) {
            return l.startsWith("Could not open image: " + corrupt);
        });
        ASSERT_NE(message, lines.end());
        EXPECT_EQ(*message, "Could not open image: " + corrupt);
        EXPECT_EQ(h.list()->item(2)->checkState(), Qt::Unchecked);
        EXPECT_EQ(h.list()->item(files.size() - 1)->checkState(), Qt::Unchecked);
        EXPECT_FALSE(h.dialog->cameraMatrix().empty()) << "the good images still calibrate";
        EXPECT_TRUE(h.logText().contains("Intrinsics saved to "));
        // Selecting an unreadable image shows nothing new and fails nothing.
        h.list()->setCurrentRow(2);
        QCoreApplication::processEvents();
        EXPECT_FALSE(h.w<QGroupBox>("group_reproj_err")->isVisible());
    }

    SCOPED_TRACE("an image whose header claims more pixels than OpenCV reads");
    {
        // OpenCV throws on reading it; opening the list shows it first.
        const QString huge = imageDir.filePath("huge.pgm");
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("P5\n60000 60000\n255\n") + QByteArray(16, '\0'));
        f.close();
        QStringList files = scene.files;
        files.prepend(huge);
        Harness h;
        h.setPattern(scene.pattern, "22.5");
        h.dialog->openImages(files);
        EXPECT_FALSE(h.w<QGroupBox>("group_reproj_err")->isVisible());
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), "OpenCV exception caught: ", kRed));
        EXPECT_TRUE(logHas(h.log(), "Skipping...", kRed));
        EXPECT_FALSE(h.dialog->cameraMatrix().empty()) << "the readable images still calibrate";
        h.list()->setCurrentRow(1);
        h.list()->setCurrentRow(0);
        QCoreApplication::processEvents();
        EXPECT_FALSE(h.w<QGroupBox>("group_reproj_err")->isVisible());

        // With a corner file the image is used without detection, and the
        // run reads it for the image size: the run stops with OpenCV's message.
        dialog_test::writeCornerFile(
            imageDir.filePath("huge.yml"),
            synth::projectBoard(scene.cam, scene.pattern, scene.square, scene.views[0]),
            synth::boardPoints(scene.pattern, scene.square));
        Harness k;
        k.setPattern(scene.pattern, "22.5");
        k.dialog->openImages(files);
        k.clickCalibrate();
        EXPECT_TRUE(logHas(k.log(), "OpenCV exception caught: ", kRed)) << k.logText().toStdString();
        EXPECT_TRUE(logHas(k.log(), "Aborting...", kRed));
        EXPECT_FALSE(k.logText().contains("Intrinsics saved to"));
        QFile::remove(imageDir.filePath("huge.yml"));
        QFile::remove(huge);
    }

    SCOPED_TRACE("wrong pattern size");
    {
        Harness h;
        h.setPattern(cv::Size(8, 6), "22.5");
        h.dialog->openImages(scene.files);
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), "0 ", kRed));
        EXPECT_TRUE(logHas(h.log(), "Target detection failed on all images or none were selected!", kRed));
        EXPECT_TRUE(h.dialog->cameraMatrix().empty());
        // A second run shows the unchecked images in gray.
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), "0 ", kGray));
    }

    SCOPED_TRACE("pattern too small for the detector");
    {
        Harness h;
        h.setPattern(cv::Size(0, 6), "22.5");
        h.dialog->openImages(scene.files);
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), "OpenCV exception caught: ", kRed));
        EXPECT_TRUE(logHas(h.log(), "Skipping...", kRed));
        EXPECT_TRUE(logHas(h.log(), "Target detection failed on all images or none were selected!", kRed));
    }

    SCOPED_TRACE("square size that is not a number");
    {
        Harness h;
        h.setPattern(scene.pattern, "abc");
        h.dialog->openImages(scene.files);
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(),
                           "The field 'Square size [mm] (width)' holds 'abc', which is not a number above 0 "
                           "and at most 1000000, aborting...",
                           kRed));
        EXPECT_FALSE(h.logText().contains("Detecting chessboards"));
        // A keystroke no number holds is not dropped, which would leave
        // another number (22.5): the text stays as typed, and the run says so.
        auto* edit = h.w<QLineEdit>("edit_corners_width");
        edit->clear();
        QTest::keyClicks(edit, "2x2.5");
        EXPECT_EQ(edit->text(), "2x2.5");
        h.log()->clear();
        h.clickCalibrate();
        EXPECT_TRUE(
            logHas(h.log(),
                   "The field 'Square size [mm] (width)' holds '2x2.5', which is not a number above 0 "
                   "and at most 1000000, aborting...",
                   kRed))
            << h.logText().toStdString();
        EXPECT_FALSE(h.logText().contains("Detecting chessboards"));
    }

    SCOPED_TRACE("unwritable result file");
    {
        // A folder in the way of the result file: it cannot be written.
        QFile::remove(imageDir.filePath("Cam0_intr.yml"));
        ASSERT_TRUE(QDir(imageDir.path()).mkpath("Cam0_intr.yml"));
        Harness h;
        h.setPattern(scene.pattern, "22.5");
        h.dialog->openImages(scene.files);
        h.clickCalibrate();
        EXPECT_FALSE(h.dialog->cameraMatrix().empty());
        EXPECT_TRUE(
            logHas(h.log(), "Could not write the intrinsics to " + imageDir.filePath("Cam0_intr.yml"), kRed));
        EXPECT_FALSE(h.logText().contains("Intrinsics saved to"));
        QDir(imageDir.filePath("Cam0_intr.yml")).removeRecursively();
    }

    SCOPED_TRACE("no sensor in the scene");
    {
        Harness h(0);
        h.setPattern(scene.pattern, "22.5");
        h.dialog->openImages(scene.files);
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), "No sensor present in the sensor list, aborting...", kRed));
    }
}

TEST_F(IntrinsicDialog, SensorNameCannotMoveTheResultFile)
{
    const Scene scene(imageDir.path(), 5, 9);
    Harness h(1);
    h.tree.setSensorName(0, "../escape");
    QCoreApplication::processEvents();
    EXPECT_EQ(h.w<QComboBox>("combo_sensor")->currentText(), "../escape");
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    h.clickCalibrate();
    EXPECT_TRUE(QFile::exists(imageDir.filePath(".._escape_intr.yml")));
    EXPECT_FALSE(QFile::exists(imageDir.filePath("../escape_intr.yml")));
}

// Calibration flags from the options: defaults, and only enabled options count.
TEST_F(IntrinsicDialog, CalibrationFlagsFollowTheEnabledOptions)
{
    Harness h(1);
    auto box = [&h](const char* name) { return h.w<QCheckBox>(name); };
    EXPECT_EQ(h.dialog->calibrationFlags(), 2 + 128 + 8)
        << "fixed aspect ratio, fixed k3, no tangential distortion";

    // Without intrinsics the guess and the two fix boxes are disabled, and
    // checking them counts for nothing.
    EXPECT_FALSE(box("check_use_intrinsic_guess")->isEnabled());
    box("check_fix_focal")->setChecked(true);
    box("check_fix_pp")->setChecked(true);
    EXPECT_EQ(h.dialog->calibrationFlags(), 138);

    // With intrinsics in the tree, the guess becomes available.
    cv::Mat K = (cv::Mat_<double>(3, 3) << 800, 0, 400, 0, 800, 300, 0, 0, 1);
    h.tree.updateIntrinsicsIdx(0, K, cv::Mat::zeros(1, 5, CV_64F), cv::Size(800, 600));
    h.dialog->updateSensorNames();
    ASSERT_TRUE(box("check_use_intrinsic_guess")->isEnabled());
    box("check_use_intrinsic_guess")->setChecked(true);
    EXPECT_EQ(h.dialog->calibrationFlags(), 1 + 16 + 4 + 138);

    const struct {
        const char* what;
        std::function<void()> change;
        int flags;
    } cases[] = {
        {"tangential on", [&] { box("check_use_tangential_distortion")->setChecked(true); },
         1 + 16 + 4 + 2 + 128},
        {"k1, k2 fixed",
         [&] {
             box("check_fix_k1")->setChecked(true);
             box("check_fix_k2")->setChecked(true);
         },
         1 + 16 + 4 + 2 + 32 + 64 + 128},
        {"rational", [&] { box("check_use_rational_model")->setChecked(true); },
         1 + 16 + 4 + 2 + 32 + 64 + 128 + 16384},
        {"rational, k5 fixed", [&] { box("check_fix_k5")->setChecked(true); },
         1 + 16 + 4 + 2 + 32 + 64 + 128 + 16384 + 4096},
        {"guess off", [&] { box("check_use_intrinsic_guess")->setChecked(false); },
         2 + 32 + 64 + 128 + 16384 + 4096},
        {"no radial distortion",
         [&] {
             box("check_fix_k1")->setChecked(false);
             h.w<QGroupBox>("group_use_radial_distortion")->setChecked(false);
         },
         2 + 32 + 64 + 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(h.dialog->calibrationFlags(), c.flags);
    }
    EXPECT_FALSE(box("check_use_rational_model")->isChecked())
        << "unchecking radial distortion drops the rational model";
}

TEST_F(IntrinsicDialog, NoRadialDistortionGivesAZeroDistortionResult)
{
    const Scene scene(imageDir.path(), 6, 13);
    Harness h(1);
    h.setPattern(scene.pattern, "22.5");
    h.w<QGroupBox>("group_use_radial_distortion")->setChecked(false);
    h.dialog->openImages(scene.files);
    h.clickCalibrate();
    const cv::Mat kc = h.dialog->distortion();
    ASSERT_EQ(kc.total(), 5u);
    EXPECT_EQ(cv::countNonZero(kc), 0);
    EXPECT_FALSE(h.logText().contains("Distortion coefficients:"));
}

TEST_F(IntrinsicDialog, RationalModelWritesFourteenCoefficients)
{
    const Scene scene(imageDir.path(), 10, 17);
    Harness h(1);
    h.setPattern(scene.pattern, "22.5");
    h.w<QCheckBox>("check_use_rational_model")->setChecked(true);
    h.dialog->openImages(scene.files);
    h.clickCalibrate();
    cv::FileStorage fs(imageDir.filePath("Cam0_intr.yml").toStdString(), cv::FileStorage::READ);
    ASSERT_TRUE(fs.isOpened());
    EXPECT_EQ(readMat(fs, "kc").total(), 14u);
    EXPECT_TRUE(h.logText().contains("\nk4 "));
}

// Abort during the detection pass, a second run reuses what was detected;
// closing the window during a run aborts it and the window goes away after.
TEST_F(IntrinsicDialog, AbortAndCloseDuringARun)
{
    const Scene scene(imageDir.path(), 6, 3);
    Harness h(1);
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);

    auto* button = h.w<QPushButton>("button_calibrate");
    auto* list = h.list();
    bool lockedDuringRun = false;
    // The first poll processes this: the user presses "Abort".
    QTimer::singleShot(0, [&] {
        EXPECT_EQ(button->text(), "Abort");
        lockedDuringRun = !list->isEnabled() && !h.w<QPushButton>("button_change_dir")->isEnabled() &&
                          !h.w<QGroupBox>("group_chessboard")->isEnabled() &&
                          !h.w<QComboBox>("combo_sensor")->isEnabled() && button->isEnabled();
        QTest::mouseClick(button, Qt::LeftButton);
    });
    h.clickCalibrate();
    EXPECT_TRUE(lockedDuringRun);
    EXPECT_TRUE(logHas(h.log(), "Calibration aborted ", kRed));
    EXPECT_EQ(button->text(), "Calibrate");
    EXPECT_TRUE(list->isEnabled());
    EXPECT_TRUE(h.dialog->cameraMatrix().empty());
    // Some images were detected before the abort took effect, or none; the
    // next run completes and reuses them.
    h.log()->clear();
    h.clickCalibrate();
    EXPECT_FALSE(h.dialog->cameraMatrix().empty());

    // A second run detects nothing anew: every number is dark green, reused.
    h.log()->clear();
    h.clickCalibrate();
    for (int i = 0; i < scene.files.size(); ++i)
        EXPECT_TRUE(logHas(h.log(), QString::number(i) + " ", kDarkGreen)) << i;

    // Closing the window in the middle of a run: by closing it, or by Escape,
    // which rejects the dialog (hidden and deleted without a close event).
    const struct {
        const char* what;
        std::function<void(IntrChessCalibWin*)> close;
    } closings[] = {
        {"close", [](IntrChessCalibWin* d) { d->close(); }},
        {"Escape", [](IntrChessCalibWin* d) { QTest::keyClick(d, Qt::Key_Escape); }},
    };
    for (const auto& c : closings) {
        SCOPED_TRACE(c.what);
        Harness k(1);
        k.setPattern(scene.pattern, "22.5");
        k.dialog->openImages(scene.files);
        QPointer<IntrChessCalibWin> dialog = k.dialog;
        QTimer::singleShot(0, [&] { c.close(dialog); });
        k.clickCalibrate();
        ASSERT_FALSE(dialog.isNull()) << "the window went away under the run";
        EXPECT_TRUE(logHas(k.log(), "Calibration aborted ", kRed));
        EXPECT_TRUE(k.dialog->cameraMatrix().empty());
        QTest::qWait(50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(dialog.isNull()) << "the window closes once the run has come back";
    }
}

// Detections are reused while neither the file nor a detection option
// changes: an image rewritten on disk is detected again (green), the others
// are reused (dark green); a changed option detects every image again.
TEST_F(IntrinsicDialog, DetectsAgainOnlyWhatChanged)
{
    const Scene scene(imageDir.path(), 4, 37);
    Harness h(1);
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    h.clickCalibrate();
    ASSERT_FALSE(h.dialog->cameraMatrix().empty());

    QTest::qWait(20); // a modification time of its own
    const synth::View other = synth::boardViews(scene.cam, scene.pattern, scene.square, 1, 99)[0];
    cv::imwrite(scene.files[1].toStdString(),
                synth::renderChessboard(scene.cam, scene.pattern, scene.square, other, {}));
    h.log()->clear();
    h.clickCalibrate();
    ASSERT_FALSE(h.dialog->cameraMatrix().empty());
    for (int i = 0; i < scene.files.size(); ++i)
        EXPECT_TRUE(logHas(h.log(), QString::number(i) + " ", i == 1 ? kGreen : kDarkGreen)) << i;
    const std::vector<cv::Point2f> truth = synth::projectBoard(scene.cam, scene.pattern, scene.square, other);
    const std::vector<cv::Point2f> found = h.dialog->detectedImagePoints()[1];
    ASSERT_EQ(found.size(), truth.size());
    EXPECT_LT(std::min(cv::norm(found.front() - truth.front()), cv::norm(found.front() - truth.back())), 1.0)
        << "the corners are those of the new picture";

    h.w<QSpinBox>("spin_win_size")->setValue(12);
    h.log()->clear();
    h.clickCalibrate();
    for (int i = 0; i < scene.files.size(); ++i)
        EXPECT_TRUE(logHas(h.log(), QString::number(i) + " ", kGreen)) << i;
}

// Pixels of the image view drawn in colour: the rendered boards are grey, so
// these are the markers of a run (corners, projections, axis labels).
int markerPixels(QWidget* imageLabel)
{
    QCoreApplication::processEvents();
    const QImage shot = imageLabel->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int coloured = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            coloured +=
                std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 80;
        }
    return coloured;
}

int propsIn3DView(IntrChessCalibWin* dialog)
{
    auto* view = dialog->findChild<QVTKOpenGLNativeWidget*>("widget_vtk");
    return view->renderWindow()->GetRenderers()->GetFirstRenderer()->GetViewProps()->GetNumberOfItems();
}

// Every view shows the last run or nothing: after a run that fails, after a
// second run with other images, and after images are opened again, neither
// the image view, nor the error figures, nor the 3D view show an earlier
// run's results.
TEST_F(IntrinsicDialog, ViewsShowTheLastRunOrNothing)
{
    const Scene scene(imageDir.path(), 6, 59);
    Harness h(1);
    auto* panel = h.w<QGroupBox>("group_reproj_err");
    auto* image = h.w<QWidget>("image_label");
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    const int emptyScene = propsIn3DView(h.dialog);
    EXPECT_EQ(markerPixels(image), 0);
    h.clickCalibrate();
    ASSERT_FALSE(h.dialog->cameraMatrix().empty());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_GT(markerPixels(image), 50);
    EXPECT_GT(propsIn3DView(h.dialog), emptyScene);

    SCOPED_TRACE("a run that fails");
    h.setPattern(cv::Size(7, 5), "22.5");
    h.clickCalibrate();
    ASSERT_TRUE(logHas(h.log(), "Target detection failed on all images or none were selected!", kRed));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(markerPixels(image), 0);
    EXPECT_EQ(propsIn3DView(h.dialog), emptyScene);
    EXPECT_EQ(h.dialog->viewErrors(), std::vector<double>(6, 0.0));

    SCOPED_TRACE("a second run with other images");
    h.setPattern(scene.pattern, "22.5");
    for (int i = 0; i < h.list()->count(); ++i)
        h.list()->item(i)->setCheckState(i == 1 || i == 4 ? Qt::Unchecked : Qt::Checked);
    h.clickCalibrate();
    ASSERT_FALSE(h.dialog->cameraMatrix().empty());
    const std::vector<double> errors = h.dialog->viewErrors();
    EXPECT_EQ(errors[1], 0.0);
    EXPECT_GT(errors[2], 0.0);
    h.list()->setCurrentRow(1);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(markerPixels(image), 0);
    h.list()->setCurrentRow(2);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(h.w<QLabel>("label_rms_err")->text(), "RMS: " + QString::number(errors[2], 'f', 4) + " px");
    EXPECT_GT(markerPixels(image), 50);
    EXPECT_GT(propsIn3DView(h.dialog), emptyScene);

    SCOPED_TRACE("images opened again, the first one missing");
    QStringList again = scene.files.mid(2);
    again.prepend(imageDir.filePath("missing.png"));
    h.dialog->openImages(again);
    EXPECT_EQ(h.list()->currentRow(), 0);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(markerPixels(image), 0);
    EXPECT_EQ(propsIn3DView(h.dialog), emptyScene);
    h.list()->setCurrentRow(1);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(markerPixels(image), 0);
    EXPECT_EQ(h.dialog->viewErrors(), std::vector<double>(5, 0.0));
}

// The combo box keeps its sensor when the scene changes, also during a run;
// a result goes to the sensor shown.
TEST_F(IntrinsicDialog, ChosenSensorSurvivesSceneChanges)
{
    const Scene scene(imageDir.path(), 5, 29);
    Harness h(3);
    auto* combo = h.w<QComboBox>("combo_sensor");
    h.setSensor(2);
    h.tree.addSensor();
    EXPECT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->currentText(), "Cam2");
    h.tree.setSensorName(2, "right");
    EXPECT_EQ(combo->currentText(), "right");
    EXPECT_EQ(combo->currentIndex(), 2);

    // An earlier sensor is deleted while the run detects: the result still
    // goes to "right", now in row 1.
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    QTimer::singleShot(0, [&] {
        auto* top = h.tree.findChild<QTreeWidget*>()->topLevelItem(0);
        auto* del = qobject_cast<QPushButton*>(h.tree.findChild<QTreeWidget*>()->itemWidget(top, 1));
        ASSERT_NE(del, nullptr);
        QTest::mouseClick(del, Qt::LeftButton);
    });
    h.clickCalibrate();
    std::vector<QString> names;
    h.tree.getSensorNames(names);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1], "right");
    EXPECT_EQ(combo->currentText(), "right");
    cv::Mat K, kc;
    cv::Size size;
    h.tree.getIntrinsicsIdx(1, K, kc, size);
    EXPECT_FALSE(K.empty());
    for (int other : {0, 2}) {
        h.tree.getIntrinsicsIdx(other, K, kc, size);
        EXPECT_TRUE(K.empty()) << other;
    }
    EXPECT_TRUE(QFile::exists(imageDir.filePath("right_intr.yml")));
}

TEST_F(IntrinsicDialog, UndistortShowsTheCorrectedImage)
{
    const Scene scene(imageDir.path(), 6, 31);
    Harness h(1);
    auto* undistort = h.w<QCheckBox>("check_undistort");
    EXPECT_FALSE(undistort->isEnabled()) << "no intrinsics yet";
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    h.w<QGroupBox>("group_outliers")->setChecked(true);
    h.clickCalibrate();
    EXPECT_TRUE(h.logText().contains("Detecting outliers: none")) << "clean views have no corner above 5 px";
    EXPECT_FALSE(h.logText().contains("Calibrate again"));
    ASSERT_TRUE(undistort->isEnabled());
    undistort->setChecked(true);
    QCoreApplication::processEvents();
    h.w<QWidget>("tab_target_visualization");
    h.dialog->grab().save(testing_support::screenshotPath("intrinsic_dialog_undistorted.png"));
    undistort->setChecked(false);
    // The unchecked image shows the plain picture without error figures.
    h.list()->item(1)->setCheckState(Qt::Unchecked);
    h.list()->setCurrentRow(0);
    h.list()->setCurrentRow(1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(h.w<QGroupBox>("group_reproj_err")->isVisible());
    h.list()->setCurrentRow(2);
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.w<QGroupBox>("group_reproj_err")->isVisible());
    // The 3D view after a run.
    h.w<QTabWidget>("tab_target_visualization")->setCurrentIndex(1);
    QTest::qWait(100);
    h.dialog->grab().save(testing_support::screenshotPath("intrinsic_dialog_3d.png"));
}

// Images taken through a mirror (as some depth cameras deliver them) are
// flipped back before detection when "Mirror x (Kinect)" is checked.
TEST_F(IntrinsicDialog, MirroredImagesAreFlippedBack)
{
    const Scene scene(imageDir.path(), 8, 41);
    QStringList mirrored;
    for (const QString& file : scene.files) {
        cv::Mat image = cv::imread(file.toStdString(), cv::IMREAD_UNCHANGED);
        cv::flip(image, image, 1);
        const QString path = imageDir.filePath("mirrored_" + QFileInfo(file).fileName());
        cv::imwrite(path.toStdString(), image);
        mirrored << path;
    }
    Harness h(1);
    h.setPattern(scene.pattern, "22.5");
    h.w<QCheckBox>("check_mirror")->setChecked(true);
    h.dialog->openImages(mirrored);
    h.clickCalibrate();
    const cv::Mat K = h.dialog->cameraMatrix();
    ASSERT_FALSE(K.empty());
    // The true principal point, not its mirror image (799 - cx, 7 px away).
    EXPECT_NEAR(K.at<double>(0, 2), scene.cam.K(0, 2), 2.0);
    EXPECT_NEAR(K.at<double>(0, 0), scene.cam.K(0, 0), 2.0);
}

std::vector<IntrChessCalibWin*> openIntrinsicDialogs()
{
    std::vector<IntrChessCalibWin*> dialogs;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<IntrChessCalibWin*>(w); d && d->isVisible())
            dialogs.push_back(d);
    return dialogs;
}

// The "Intrinsic" button of the main window: each press opens a new dialog
// wired to the scene; closing the main window closes them.
TEST_F(IntrinsicDialog, MainWindowLauncherOpensWiredDialogs)
{
    const Scene scene(imageDir.path(), 5, 43);
    auto* main = new MainWindow;
    main->show();
    main->sensorTree()->addSensor();
    auto* button = main->findChild<QPushButton*>("button_checker_intr_calib");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Intrinsic");
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    const std::vector<IntrChessCalibWin*> dialogs = openIntrinsicDialogs();
    ASSERT_EQ(dialogs.size(), 2u) << "one dialog per press";
    QPointer<IntrChessCalibWin> first = dialogs[0], second = dialogs[1];
    for (IntrChessCalibWin* d : dialogs) {
        EXPECT_TRUE(d->isWindow());
        EXPECT_FALSE(d->isModal());
        EXPECT_TRUE(d->testAttribute(Qt::WA_DeleteOnClose));
        EXPECT_EQ(d->findChild<QComboBox*>("combo_sensor")->count(), 2);
    }

    // Both refresh their sensors; the second calibrates Cam1 for the scene.
    main->sensorTree()->addSensor();
    EXPECT_EQ(first->findChild<QComboBox*>("combo_sensor")->count(), 3);
    second->findChild<QComboBox*>("combo_sensor")->setCurrentIndex(1);
    second->findChild<QSpinBox*>("spin_corner_count_x")->setValue(9);
    second->findChild<QSpinBox*>("spin_corner_count_y")->setValue(6);
    second->findChild<QLineEdit*>("edit_corners_width")->setText("22.5");
    second->findChild<QLineEdit*>("edit_corners_height")->setText("22.5");
    second->openImages(scene.files);
    QTest::mouseClick(second->findChild<QPushButton*>("button_calibrate"), Qt::LeftButton);
    const Sensor cam1 = main->sensorTree()->getSensors()[1];
    ASSERT_FALSE(cam1.K.empty());
    EXPECT_NEAR(cam1.K.at<double>(0, 0), scene.cam.K(0, 0), 3.0);
    EXPECT_EQ(cam1.imgSize, scene.cam.size);
    // The main window's frustum for Cam1 now exists.
    EXPECT_TRUE(main->sensorActors()[1].frustum);

    delete main;
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(second.isNull());
}

// Typed into a line edit and confirmed with Return, as a user does.
void typeAndConfirm(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// Corner files that no camera can have. Images 0 to 3 hold good views of a
// 640x480 camera, images 4 to 7 the case's views. A good run of 0 to 3, then
// a run of 4 to 7: it is refused in red, with the file and the value or the
// focal lengths, and changes nothing: the tree, the intrinsics file and the
// dialog's last result stay as the good run left them, and so does the 3D
// view: its boards keep the good run's size although the square size went
// from 30 to 300 mm before the refused run. Values near the end of the
// float range made OpenCV's calibration end the whole program.
TEST_F(IntrinsicDialog, CornerFilesNoCameraCanHaveAreRefusedAndChangeNothing)
{
    const std::vector<std::vector<cv::Point2f>> good = synth::squareViews();
    std::vector<std::vector<cv::Point2f>> huge = good, floatMax = good;
    huge[2] = {
        {good[2][0].x, 1.26e34f}, {good[2][1].x, -1.76e38f}, {1.26e34f, 1.26e34f}, {9.46e35f, -1.76e38f}};
    floatMax[1][2].x = FLT_MAX;
    const QString folder = imageDir.path();
    const struct {
        const char* what;
        std::vector<std::vector<cv::Point2f>> views;
        QString says;
    } cases[] = {
        {"values near the end of the float range", huge,
         "Refused " + folder +
             "/view06.yml: point 0 has y = 1.26e+34 px, outside -480 to 960 px for a 640x480 "
             "image; nothing was changed, aborting..."},
        {"FLT_MAX", floatMax,
         "Refused " + folder +
             "/view05.yml: point 2 has x = 3.40282e+38 px, outside -640 to 1280 px for a "
             "640x480 image; nothing was changed, aborting..."},
        {"a negative focal length", synth::scatteredSquareViews(),
         "The calibration gave focal lengths that are not positive (fx = -266.033 px, fy = -266.033 px); "
         "nothing was changed, aborting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<cv::Point2f>> views = good;
        views.insert(views.end(), c.views.begin(), c.views.end());
        const QStringList files = dialog_test::writeCornerFileImages(folder, "view", views);
        QFile::remove(folder + "/Cam0_intr.yml");

        auto* main = new MainWindow;
        main->show();
        QTest::mouseClick(main->findChild<QPushButton*>("button_checker_intr_calib"), Qt::LeftButton);
        const std::vector<IntrChessCalibWin*> dialogs = openIntrinsicDialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        IntrChessCalibWin* d = dialogs[0];
        auto* list = d->findChild<QListWidget*>("list_images");
        auto* log = d->findChild<QTextEdit*>("text_log");
        auto useImages = [list](int first) {
            for (int i = 0; i < list->count(); ++i)
                list->item(i)->setCheckState(i >= first && i < first + 4 ? Qt::Checked : Qt::Unchecked);
        };
        auto setSquare = [d](const QString& mm) {
            for (const char* name : {"edit_corners_width", "edit_corners_height"})
                typeAndConfirm(d->findChild<QLineEdit*>(name), mm);
        };
        setSquare("30");
        d->openImages(files);
        useImages(0);
        QTest::mouseClick(d->findChild<QPushButton*>("button_calibrate"), Qt::LeftButton);
        ASSERT_TRUE(logHas(log, "Intrinsics saved to", kBlack)) << log->toPlainText().toStdString();
        const Sensor sensor = main->sensorTree()->getSensors()[0];
        ASSERT_NEAR(sensor.K.at<double>(0, 0), 500, 1);
        const QString resultFile = folder + "/Cam0_intr.yml";
        const QByteArray written = dialog_test::fileContents(resultFile);
        const cv::Mat K = d->cameraMatrix().clone(), kc = d->distortion().clone();
        const std::vector<double> errors = d->viewErrors();
        const std::vector<cv::Vec3b> colours = d->imageListColours();
        vtkRenderer* renderer = d->findChild<QVTKOpenGLNativeWidget*>("widget_vtk")
                                    ->renderWindow()
                                    ->GetRenderers()
                                    ->GetFirstRenderer();
        const testing_support::SceneView scene(renderer);

        setSquare("300");
        useImages(4);
        log->clear();
        QTest::mouseClick(d->findChild<QPushButton*>("button_calibrate"), Qt::LeftButton);
        EXPECT_TRUE(logHas(log, c.says, kRed)) << log->toPlainText().toStdString();
        testing_support::SceneView(renderer).expectSameAs(scene);
        EXPECT_FALSE(log->toPlainText().contains("Intrinsics saved to"));
        const Sensor after = main->sensorTree()->getSensors()[0];
        EXPECT_MAT_NEAR(after.K, sensor.K, 0);
        EXPECT_MAT_NEAR(after.kc, sensor.kc, 0);
        EXPECT_EQ(dialog_test::fileContents(resultFile), written);
        EXPECT_MAT_NEAR(d->cameraMatrix(), K, 0);
        EXPECT_MAT_NEAR(d->distortion(), kc, 0);
        EXPECT_EQ(d->viewErrors(), errors);
        EXPECT_EQ(d->imageListColours(), colours);
        EXPECT_EQ(list->item(0)->background().color(), QColor(colours[0][0], colours[0][1], colours[0][2]));

        delete main;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A change of any detection option drops the detections and, with them, the
// last run's corners and projections: the image in view is shown again
// without markers or error figures, and so is every other image. The run's
// per-image errors and list colours stay until the next run.
TEST_F(IntrinsicDialog, ADetectionOptionChangeTakesTheRunsMarkersOutOfTheView)
{
    const Scene scene(imageDir.path(), 5, 61);
    auto* main = new MainWindow;
    main->show();
    main->sensorTree()->addSensor();
    QTest::mouseClick(main->findChild<QPushButton*>("button_checker_intr_calib"), Qt::LeftButton);
    const std::vector<IntrChessCalibWin*> dialogs = openIntrinsicDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    IntrChessCalibWin* d = dialogs[0];
    dialog_test::setBoard(d, scene.pattern, "22.5");
    d->openImages(scene.files);
    auto* list = d->findChild<QListWidget*>("list_images");
    auto* panel = d->findChild<QGroupBox*>("group_reproj_err");
    auto* image = d->findChild<QWidget*>("image_label");
    auto* spinX = d->findChild<QSpinBox*>("spin_corner_count_x");
    auto* winSize = d->findChild<QSpinBox*>("spin_win_size");
    auto* width = d->findChild<QLineEdit*>("edit_corners_width");
    auto* zeroZoneY = d->findChild<QLineEdit*>("edit_zero_zone_y");
    auto* radon = d->findChild<QCheckBox*>("check_radon_detection");
    auto* mirror = d->findChild<QCheckBox*>("check_mirror");

    struct Case {
        const char* option;
        std::function<void()> change, undo;
    };
    const Case cases[] = {
        {"inner corners", [&] { spinX->setValue(8); }, [&] { spinX->setValue(9); }},
        {"square size", [&] { typeAndConfirm(width, "30"); }, [&] { typeAndConfirm(width, "22.5"); }},
        {"zero zone", [&] { typeAndConfirm(zeroZoneY, "2"); }, [&] { typeAndConfirm(zeroZoneY, "1"); }},
        {"window size", [&] { winSize->setValue(12); }, [&] { winSize->setValue(10); }},
        {"own detector", [&] { radon->click(); }, [&] { radon->click(); }},
        {"mirror", [&] { mirror->click(); }, [&] { mirror->click(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        QTest::mouseClick(d->findChild<QPushButton*>("button_calibrate"), Qt::LeftButton);
        ASSERT_FALSE(d->cameraMatrix().empty())
            << d->findChild<QTextEdit*>("text_log")->toPlainText().toStdString();
        list->setCurrentRow(2);
        ASSERT_TRUE(panel->isVisible());
        ASSERT_GT(markerPixels(image), 50);
        const std::vector<double> errors = d->viewErrors();
        const QColor listColour = list->item(2)->background().color();

        c.change();
        EXPECT_FALSE(panel->isVisible());
        EXPECT_EQ(markerPixels(image), 0);
        if (std::string(c.option) == "inner corners")
            d->grab().save(testing_support::screenshotPath("intrinsic_dialog_option_changed.png"));
        list->setCurrentRow(3);
        EXPECT_FALSE(panel->isVisible());
        EXPECT_EQ(markerPixels(image), 0);
        for (const std::vector<cv::Point2f>& points : d->reprojectedImagePoints())
            EXPECT_TRUE(points.empty());
        for (const std::vector<cv::Point2f>& points : d->detectedImagePoints())
            EXPECT_TRUE(points.empty());
        EXPECT_EQ(d->viewErrors(), errors);
        EXPECT_EQ(list->item(2)->background().color(), listColour);
        c.undo();
    }
    delete main;
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(IntrinsicDialog, RandomTenStaysWithinTheList)
{
    const struct {
        int images;
        int checked;
    } cases[] = {{12, 10}, {5, 5}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.images);
        Harness h(1);
        QStringList files;
        for (int i = 0; i < c.images; ++i)
            files << imageDir.filePath(QString("img%1.png").arg(i));
        h.dialog->openImages(files);
        ASSERT_TRUE(QMetaObject::invokeMethod(h.dialog, "on_button_select_10_clicked"));
        int checked = 0;
        for (int i = 0; i < h.list()->count(); ++i)
            checked += h.list()->item(i)->checkState() == Qt::Checked;
        EXPECT_EQ(checked, c.checked);
    }
}

// Options come back in the next session, real square sizes included.
TEST_F(IntrinsicDialog, OptionsPersistBetweenSessions)
{
    {
        Harness h(1);
        h.setPattern(cv::Size(7, 5), "22.5");
        h.w<QCheckBox>("check_radon_detection")->setChecked(true);
        h.w<QCheckBox>("check_use_rational_model")->setChecked(true);
    }
    Harness h(1);
    EXPECT_EQ(h.w<QSpinBox>("spin_corner_count_x")->value(), 7);
    EXPECT_EQ(h.w<QLineEdit>("edit_corners_width")->text(), "22.5");
    EXPECT_TRUE(h.w<QCheckBox>("check_radon_detection")->isChecked());
    EXPECT_FALSE(h.w<QGroupBox>("group_corner_subpix")->isEnabled());
    EXPECT_TRUE(h.w<QCheckBox>("check_use_rational_model")->isChecked());
    EXPECT_FALSE(h.w<QCheckBox>("check_fix_k4")->isHidden()) << "the restored rational model shows k4 to k6";
}

// With the intrinsic guess, the run starts from the tree's intrinsics; fixed
// focal length and principal point come out exactly as given.
TEST_F(IntrinsicDialog, IntrinsicGuessStartsFromTheTree)
{
    const Scene scene(imageDir.path(), 6, 47);
    Harness h(1);
    cv::Mat guess = (cv::Mat_<double>(3, 3) << 830, 0, 398, 0, 830, 301, 0, 0, 1);
    h.tree.updateIntrinsicsIdx(0, guess, cv::Mat::zeros(1, 5, CV_64F), scene.cam.size);
    h.dialog->updateSensorNames();
    auto* useGuess = h.w<QCheckBox>("check_use_intrinsic_guess");
    ASSERT_TRUE(useGuess->isEnabled());
    useGuess->setChecked(true);
    h.w<QCheckBox>("check_fix_focal")->setChecked(true);
    h.w<QCheckBox>("check_fix_pp")->setChecked(true);
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    h.clickCalibrate();
    const cv::Mat K = h.dialog->cameraMatrix();
    ASSERT_FALSE(K.empty()) << h.logText().toStdString();
    EXPECT_MAT_NEAR(K, guess, 1e-9);
    // The distortion is still estimated (towards the true k1).
    EXPECT_LT(h.dialog->distortion().at<double>(0), -0.1);
}

// A sensor whose intrinsics no lens can have, with "Use intrinsic guess"
// checked: the run is refused in red before anything is calibrated, naming
// the sensor, the entry and its value and what to do; the sensor keeps its
// values and no file is written.
TEST_F(IntrinsicDialog, StartIntrinsicsNoLensCanHaveAreRefusedAndChangeNothing)
{
    const QStringList files =
        dialog_test::writeCornerFileImages(imageDir.path(), "view", synth::squareViews());
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
    cv::Mat longFx = K.clone();
    longFx.at<double>(0, 0) = 1e12;
    const struct {
        const char* what;
        cv::Mat K, kc;
        bool zeroTangential;
        const char* says;
    } cases[] = {
        {"k2 = 1e140", K, (cv::Mat_<double>(1, 5) << 0, 1e140, 0, 0, 0), true,
         "k2 = 1e+140, outside -1e+06 to 1e+06"},
        {"p1 = 1e100", K, (cv::Mat_<double>(1, 5) << 0, 0, 1e100, 0, 0), false,
         "p1 = 1e+100, outside -1 to 1"},
        {"fx = 1e12", longFx, cv::Mat::zeros(1, 5, CV_64F), true,
         "fx = 1e+12 px, outside 0.64 to 6.4e+06 px for a 640x480 image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList written = QDir(imageDir.path()).entryList(QDir::Files);
        Harness h(1);
        h.tree.updateIntrinsicsIdx(0, c.K.clone(), c.kc.clone(), cv::Size(640, 480));
        h.dialog->updateSensorNames();
        const Sensor before = h.tree.getSensors()[0];
        std::vector<QString> names;
        h.tree.getSensorNames(names);
        h.w<QCheckBox>("check_use_intrinsic_guess")->setChecked(true);
        h.w<QCheckBox>("check_use_tangential_distortion")->setChecked(!c.zeroTangential);
        h.setPattern(cv::Size(2, 2), "60");
        h.dialog->openImages(files);
        h.clickCalibrate();
        const QString says =
            QString("Refused the start intrinsics of %1: %2; no lens has such a value. Import "
                    "other intrinsics, or uncheck \"Use intrinsic guess\". Nothing was "
                    "changed, aborting...")
                .arg(names[0], c.says);
        EXPECT_TRUE(logHas(h.log(), says, kRed)) << h.logText().toStdString();
        EXPECT_FALSE(h.logText().contains("Calibration in progress")) << "refused before the calibration";
        const Sensor after = h.tree.getSensors()[0];
        EXPECT_MAT_NEAR(after.K, before.K, 0);
        EXPECT_MAT_NEAR(after.kc, before.kc, 0);
        EXPECT_FALSE(h.logText().contains("Intrinsics saved to"));
        EXPECT_EQ(QDir(imageDir.path()).entryList(QDir::Files), written) << "nothing written";
        h.dialog->grab().save(testing_support::screenshotPath("intrinsic_dialog_refused_start.png"));
    }
}

// Opened from the main window at its default size, the dialog shows every
// label, button, group title and field whole, before and after a run (with
// the error figures), with the font of the test's X server and with a
// larger desktop font (about 11 pt); a larger window keeps them whole.
TEST_F(IntrinsicDialog, EveryTextIsWholeAtTheDefaultSize)
{
    const Scene scene(imageDir.path(), 5, 53);
    for (const double fontScale : {1.0, 1.25}) {
        SCOPED_TRACE(::testing::Message() << "font scaled by " << fontScale);
        const testing_support::ScopedFontScale font(fontScale);
        dialog_test::useSettingsFolder(settingsDir.path()); // no size kept from the round before
        auto* main = new MainWindow;
        main->show();
        QTest::mouseClick(main->findChild<QPushButton*>("button_checker_intr_calib"), Qt::LeftButton);
        const std::vector<IntrChessCalibWin*> dialogs = openIntrinsicDialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        IntrChessCalibWin* dialog = dialogs[0];
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        const QSize defaultSize = dialog->size();
        EXPECT_EQ(defaultSize, QSize(900, 803));
        const QString name = QString("intrinsic_dialog_default_size_font%1").arg(fontScale);
        EXPECT_SHOT_CUT_OFF_NONE(dialog, name);

        dialog_test::setBoard(dialog, scene.pattern, "22.5");
        dialog->openImages(scene.files);
        QTest::mouseClick(dialog->findChild<QPushButton*>("button_calibrate"), Qt::LeftButton);
        ASSERT_FALSE(dialog->cameraMatrix().empty());
        QTest::qWait(100); // the layout follows the figures' texts
        ASSERT_TRUE(dialog->findChild<QGroupBox*>("group_reproj_err")->isVisible());
        EXPECT_EQ(dialog->size(), defaultSize) << "the figures fit without growing the window";
        EXPECT_SHOT_CUT_OFF_NONE(dialog, name + "_run");

        dialog->resize(dialog->size() * 1.4);
        QTest::qWait(100);
        EXPECT_SHOT_CUT_OFF_NONE(dialog, name + "_larger");
        delete main;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A start within the start bound that leads the calibration to a camera no
// lens has, or corner files that list their corners in another order than
// the board's, so that the result misses every corner by squares, on
// OpenCV's photographs: the run is refused in red, naming the sensor, the
// entry or the RMS, its value and limit, and what to do; the sensor keeps
// its values, the intrinsics file stays as the last run wrote it, and the
// dialog keeps the last result on view (its intrinsics, per-image errors,
// list colours, projections, 3D view and the selected image's figures).
TEST_F(IntrinsicDialog, AResultNoLensHasOrThatMissesTheCornersIsRefusedAndChangesNothing)
{
    const QStringList files = dialog_test::copySamplePhotographs(imageDir.path(), "left");
    if (files.isEmpty())
        GTEST_SKIP() << "sample photographs not installed in " TESSIMO_SAMPLE_DATA;
    const QString check = "Check \"Inner corners\" and \"Square size [mm]\" against the board";
    const struct {
        const char* what;
        cv::Mat K, kc;    // imported under "Use intrinsic guess" before the refused run; none: no guess
        bool columnFiles; // left01 and left02 get corner files listed column by column
        QString says;
    } cases[] = {
        {"an imported k1 = 5e5", (cv::Mat_<double>(3, 3) << 536, 0, 342, 0, 536, 235, 0, 0, 1),
         (cv::Mat_<double>(1, 5) << 5e5, 0, 0, 0, 0), false,
         "Refused the calibration result of Cam0: fx = 0.0442135 px, outside 0.64 to 6.4e+06 px for a "
         "640x480 image; no lens has such a value, and no run could start from it. The likely cause is the "
         "start: the run started from Cam0's intrinsics (fx = 536 px, fy = 536 px, cx = 342 px, cy = 235 px, "
         "k1 = 500000), handed over by \"Use intrinsic guess\". Calibrate again without \"Use intrinsic "
         "guess\", or with other intrinsics for Cam0. If the result is refused then too, check \"Inner "
         "corners\" and \"Square size [mm]\" against the board. Nothing was changed, aborting..."},
        {"two corner files listed column by column", cv::Mat(), cv::Mat(), true,
         "Refused the calibration result of Cam0: RMS reprojection error = 28.3603 px, above 17.3114 px, "
         "half "
         "the 34.6228 px between neighbouring corners; the result does not even put the corners on their own "
         "squares. " +
             check + ". Nothing was changed, aborting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(imageDir.filePath("Cam0_intr.yml"));
        for (int i = 0; i < 2 && c.columnFiles; ++i) {
            const cv::Mat image = cv::imread(files[i].toStdString(), cv::IMREAD_GRAYSCALE);
            std::vector<cv::Point2f> corners;
            ASSERT_TRUE(cv::findChessboardCorners(image, cv::Size(9, 6), corners));
            cv::cornerSubPix(image, corners, cv::Size(5, 5), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01));
            dialog_test::writeCornerFile(QString(files[i]).replace(".jpg", ".yml"),
                                         synth::columnByColumn(corners, cv::Size(9, 6)),
                                         synth::boardPoints(cv::Size(9, 6), 30));
        }
        Harness h(2);
        h.setPattern(cv::Size(9, 6), "30");
        h.dialog->openImages(files);
        for (int i = 0; i < 2 && c.columnFiles; ++i)
            h.list()->item(i)->setCheckState(Qt::Unchecked);
        h.clickCalibrate();
        ASSERT_TRUE(logHas(h.log(), "Intrinsics saved to", kBlack)) << h.logText().toStdString();
        if (!c.K.empty()) {
            h.tree.updateIntrinsicsIdx(0, c.K.clone(), c.kc.clone(), cv::Size(640, 480));
            h.w<QCheckBox>("check_use_intrinsic_guess")->setChecked(true);
        }
        for (int i = 0; i < 2 && c.columnFiles; ++i)
            h.list()->item(i)->setCheckState(Qt::Checked);
        h.list()->setCurrentRow(3);
        const QString resultFile = imageDir.filePath("Cam0_intr.yml");
        const QByteArray written = dialog_test::fileContents(resultFile);
        const std::vector<Sensor> sensors = h.tree.getSensors();
        const QStringList folder = QDir(imageDir.path()).entryList(QDir::Files);
        const cv::Mat K = h.dialog->cameraMatrix().clone(), kc = h.dialog->distortion().clone();
        const std::vector<double> errors = h.dialog->viewErrors();
        const std::vector<cv::Vec3b> colours = h.dialog->imageListColours();
        const std::vector<std::vector<cv::Point2f>> projections = h.dialog->reprojectedImagePoints();
        const QString rmsLabel = h.w<QLabel>("label_rms_err")->text();
        ASSERT_TRUE(h.w<QLabel>("label_rms_err")->isVisible());
        vtkRenderer* renderer =
            h.w<QVTKOpenGLNativeWidget>("widget_vtk")->renderWindow()->GetRenderers()->GetFirstRenderer();
        const testing_support::SceneView scene(renderer);

        h.log()->clear();
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), c.says, kRed)) << h.logText().toStdString();
        EXPECT_FALSE(h.logText().contains("Calibration completed")) << h.logText().toStdString();
        EXPECT_FALSE(h.logText().contains("Intrinsics saved to"));
        dialog_test::expectSensorsAsBefore(sensors, h.tree.getSensors());
        EXPECT_EQ(dialog_test::fileContents(resultFile), written);
        EXPECT_EQ(QDir(imageDir.path()).entryList(QDir::Files), folder) << "no file written";
        EXPECT_MAT_NEAR(h.dialog->cameraMatrix(), K, 0);
        EXPECT_MAT_NEAR(h.dialog->distortion(), kc, 0);
        EXPECT_EQ(h.dialog->viewErrors(), errors);
        EXPECT_EQ(h.dialog->imageListColours(), colours);
        EXPECT_EQ(h.dialog->reprojectedImagePoints(), projections);
        for (int i = 0; i < h.list()->count(); ++i) {
            const cv::Vec3b& rgb = colours[size_t(i)];
            if (i >= 2 || !c.columnFiles) { // rows left out of the last run are white, not coloured
                EXPECT_EQ(h.list()->item(i)->background().color(), QColor(rgb[0], rgb[1], rgb[2])) << i;
            }
        }
        EXPECT_EQ(h.list()->currentRow(), 3);
        EXPECT_TRUE(h.w<QLabel>("label_rms_err")->isVisible());
        EXPECT_EQ(h.w<QLabel>("label_rms_err")->text(), rmsLabel);
        testing_support::SceneView(renderer).expectSameAs(scene);
        h.dialog->grab().save(testing_support::screenshotPath(
            QString("intrinsic_dialog_refused_result_%1.png").arg(c.columnFiles ? "rms" : "bound")));
    }
}

// The criteria the README gives, typed key by key into "Max iterations" and
// "Epsilon [px]": every keystroke stays, scientific notation and a 13th
// decimal included, and OpenCV's calibration is called with exactly those
// numbers, as the core run reports them.
TEST_F(IntrinsicDialog, CriteriaTypedKeyByKeyReachTheRunAsTyped)
{
    const Scene scene(imageDir.path(), 6);
    Harness h;
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    const struct {
        const char* iterations;
        const char* epsilon;
        int count;
        double eps;
    } cases[] = {
        {"1000", "1e-12", 1000, 1e-12},
        {"1e3", "0.0000000000001", 1000, 1e-13},
        {"250", "2.5E-3", 250, 2.5e-3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epsilon);
        EXPECT_EQ(dialog_test::typeKeys(h.w<QLineEdit>("edit_max_iterations"), c.iterations), c.iterations);
        EXPECT_EQ(dialog_test::typeKeys(h.w<QLineEdit>("edit_accuracy"), c.epsilon), c.epsilon);
        h.log()->clear();
        h.clickCalibrate();
        ASSERT_TRUE(logHas(h.log(), "Calibration completed", kBlack)) << h.logText().toStdString();
        ASSERT_TRUE(h.dialog->lastRunResult().criteria);
        const cv::TermCriteria called = *h.dialog->lastRunResult().criteria;
        EXPECT_EQ(called.type, cv::TermCriteria::COUNT + cv::TermCriteria::EPS);
        EXPECT_EQ(called.maxCount, c.count);
        EXPECT_EQ(called.epsilon, c.eps);
        const cv::TermCriteria criteria = h.dialog->lastRunCriteria();
        EXPECT_EQ(criteria.type, called.type);
        EXPECT_EQ(criteria.maxCount, called.maxCount);
        EXPECT_EQ(criteria.epsilon, called.epsilon);
    }
}

// Texts that are not numbers a field takes are refused at the run, in red,
// naming the field by its label, the text and the numbers it takes; nothing
// is detected or calibrated, and the criteria of the run before stay.
TEST_F(IntrinsicDialog, FieldsThatHoldNoNumberTheyTakeStopTheRunNamingThem)
{
    const Scene scene(imageDir.path(), 4);
    Harness h;
    h.setPattern(scene.pattern, "22.5");
    h.dialog->openImages(scene.files);
    h.w<QGroupBox>("group_outliers")->setChecked(true);
    const struct {
        const char* edit;
        const char* text;
        const char* message;
    } cases[] = {
        {"edit_accuracy", "1e-12-", "'Epsilon [px]' holds '1e-12-', which is not a number from 0 to 1000"},
        {"edit_accuracy", "1.2.3", "'Epsilon [px]' holds '1.2.3', which is not a number from 0 to 1000"},
        {"edit_accuracy", "1/2", "'Epsilon [px]' holds '1/2', which is not a number from 0 to 1000"},
        {"edit_accuracy", "1e-3/2", "'Epsilon [px]' holds '1e-3/2', which is not a number from 0 to 1000"},
        {"edit_max_iterations", "abc",
         "'Max iterations' holds 'abc', which is not a whole number from 1 to 1000000"},
        {"edit_accuracy", "1e400", "'Epsilon [px]' holds '1e400', which is not a number from 0 to 1000"},
        {"edit_accuracy", "-1e-12", "'Epsilon [px]' holds '-1e-12', which is not a number from 0 to 1000"},
        {"edit_max_iterations", "2.5",
         "'Max iterations' holds '2.5', which is not a whole number from 1 to 1000000"},
        {"edit_max_iterations", "1e7",
         "'Max iterations' holds '1e7', which is not a whole number from 1 to 1000000"},
        {"edit_outlier", "0,5", "'Reprojection Err >' holds '0,5', which is not a number from 0 to 999"},
        {"edit_corners_height", "1e-50",
         "'Square size [mm] (height)' holds '1e-50', which is not a number above 0 and at most 1000000"},
        {"edit_zero_zone_y", "-2",
         "'Zero zone [px] (y)' holds '-2', which is not a whole number from -1 to 999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.edit) + " '" + c.text + "'");
        auto* edit = h.w<QLineEdit>(c.edit);
        const QString good = edit->text();
        // Typed key by key, the text stays as it is: no keystroke is dropped.
        EXPECT_EQ(dialog_test::typeKeys(edit, c.text), c.text);
        h.log()->clear();
        h.clickCalibrate();
        EXPECT_TRUE(logHas(h.log(), QString("The field %1, aborting...").arg(c.message), kRed))
            << h.logText().toStdString();
        EXPECT_FALSE(h.logText().contains("Detecting chessboards"));
        EXPECT_TRUE(h.dialog->cameraMatrix().empty());
        edit->setText(good);
    }
}

} // namespace
