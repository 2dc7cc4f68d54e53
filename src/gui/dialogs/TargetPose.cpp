/*
 * Estimates the pose of a chessboard target from one opened image for a chosen camera, and passes
 * it to the sensor tree against a chosen world sensor. openImage keeps a colour copy for drawing
 * and a grayscale copy for detection, and releases the previous pair first. estimatePose builds a
 * TargetPoseInput from the board options, the camera's intrinsics (read through the getIntrinsics
 * signal) and the PnP/RANSAC fields, then runs estimateTargetPose. presentPose then logs the stage
 * that failed, or emits updateSecondaryExtrinsics, draws the error view and logs the pose. K, kc
 * and R are members: gatherPoseInput fills K and kc, presentPose sets R, and showPose and logPose
 * read them afterwards.
 */
#include "gui/dialogs/TargetPose.h"
#include "ui_TargetPose.h"

#include "core/calib/reprojection.h"
#include "core/calib/target_pose.h"
#include "core/geometry/error_colors.h"
#include "gui/views/number_field.h"
#include "gui/views/settings.h"

#include <QFileDialog>
#include <QFileInfo>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>

// The names are moved into sensorNames, and both combos are then filled from that member.
TargetPose::TargetPose(QWidget* parent, std::vector<QString> names)
    : ChessboardDialog(parent), ui(new Ui::TargetPose), sensorNames(std::move(names))
{
    ui->setupUi(this);
    errorPanel = ReprojectionErrorPanel(ui->group_reproj_err, ui->label_rms_err, ui->label_min_err,
                                        ui->label_max_err, ui->image_label);
    initChessboardFrame(chessboardFormOf(ui));
    loadSettings(this, lastDirectory);
    titleText = tr("Calibration Target (World) Pose Estimation");

    {
        // The blockers keep the combos from emitting currentIndexChanged while items are added and
        // the default is chosen.
        const QSignalBlocker blockSensor(ui->combo_sensor);
        const QSignalBlocker blockWorld(ui->combo_world);
        for (const QString& name : sensorNames) {
            ui->combo_sensor->addItem(name);
            ui->combo_world->addItem(name);
        }
        // With two or more sensors, the camera defaults to the second entry while the world stays
        // on the first, so the two start out different.
        if (sensorNames.size() >= 2)
            ui->combo_sensor->setCurrentIndex(1);
    }
    hideErrors();
    ui->check_cam_calib->hide();

    // Each field is given its label text and the range that readNumberField later checks against.
    setNumberField(ui->edit_iterations, ui->label_iterations->text(), NumberRange::whole(1, 1000000));
    setNumberField(ui->edit_reproj_err, ui->label_reproj_err->text(), NumberRange::above(0, 1000));
    setNumberField(ui->edit_confidence, ui->label_confidence->text(), NumberRange::whole(1, 100));

    // The RANSAC group follows the chosen solver, also after a restore.
    ui->group_ransac->setEnabled(!ui->radio_EP3P->isChecked());
    // This follows the Radon toggle slot below, so a restored checkbox state also disables
    // subpixel refinement.
    ui->group_corner_subpix->setEnabled(!ui->check_radon_detection->isChecked());
}

TargetPose::~TargetPose()
{
    // Settings are saved while ui still exists; it is deleted only afterwards.
    saveSettings(this, lastDirectory);
    delete ui;
}

void TargetPose::hideErrors()
{
    errorPanel.hide();
}

void TargetPose::refreshSensors(const SceneChange& change)
{
    // The names are pulled fresh from the tree, and both combos are refilled according to the
    // change.
    emit getSensorNames(sensorNames);
    refillSensorCombo(ui->combo_sensor, sensorNames, change);
    refillSensorCombo(ui->combo_world, sensorNames, change);
}

void TargetPose::on_button_open_image_clicked()
{
    // A cancelled dialog returns an empty path, which openImage ignores.
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Open Image"), lastDirectory, imageFileFilter());
    openImage(path);
}

void TargetPose::openImage(const QString& path)
{
    // An empty or missing path leaves the current image and title untouched.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    logMoveToEnd();
    logColor(Qt::black);

    // Whatever happens below, the image opened before is not used any more:
    // a pose must never come from another image than the one asked for.
    imagePath = path;
    colourImage.release();
    grayImage.release();
    hideErrors();

    cv::Mat colour, gray;
    try {
        // The grayscale read happens only after the colour read succeeds, so a bad file is decoded
        // at most once.
        colour = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
        if (!colour.empty())
            gray = cv::imread(path.toStdString(), cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& e) {
        logAppend(tr("OpenCV exception caught: %1").arg(QString::fromStdString(e.what())), Qt::red);
        logRepaint();
        logColor(Qt::black);
        return;
    }
    // If either copy is empty, the load counts as failed: imagePath keeps the failed path and both
    // images stay released.
    if (colour.empty() || gray.empty()) {
        logAppend(tr("Could not open image: ") + path, Qt::red);
        logRepaint();
        logColor(Qt::black);
        setWindowTitle(titleText);
        return;
    }
    // lastDirectory moves only on success, so the next dialog opens where a usable image was
    // found.
    lastDirectory = QFileInfo(path).absolutePath();
    logAppend(tr("Input image: %1 x %2 px").arg(colour.cols).arg(colour.rows), Qt::black);
    colourImage = colour;
    grayImage = gray;
    ui->image_label->setImage(colourImage);
    setWindowTitle(QString("%1 - %2").arg(titleText, imagePath));
}

void TargetPose::on_button_calibrate_clicked()
{
    // Any std::exception from the estimate is logged as an abort, and the log colour is reset
    // either way.
    try {
        estimatePose();
    } catch (const std::exception& e) {
        logAppend(tr("Unexpected error: %1").arg(QString::fromLocal8Bit(e.what())), Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
    }
    logRepaint();
    logColor(Qt::black);
}

void TargetPose::estimatePose()
{
    logMoveToEnd();
    logColor(Qt::black);
    logRepaint();
    // The bar advances to 1 when the board is detected, to 2 when the input is accepted, and to 3
    // when the pose is delivered.
    ui->progress_bar->setRange(0, 3);
    ui->progress_bar->setValue(0);
    // Until this estimate has a pose, the view shows the image without the
    // markers and figures of an earlier one.
    showPlainImage();

    TargetPoseInput input;
    if (!gatherPoseInput(input))
        return;
    presentPose(estimateTargetPose(input));
}

bool TargetPose::gatherPoseInput(TargetPoseInput& input)
{
    if (!takeChessboardOptions(input.detection))
        return false;
    input.patternSize = patternSize;
    input.squareWidth = squareWidth;
    input.squareHeight = squareHeight;

    const int camera = ui->combo_sensor->currentIndex();
    if (camera < 0) {
        logAppend(tr("Please select a camera in the 'Select Sensor' combo box.\n"), Qt::red);
        return false;
    }
    const int world = ui->combo_world->currentIndex();
    if (world < 0) {
        logAppend(tr("Please select the world sensor in the 'Select World' combo box.\n"), Qt::red);
        return false;
    }

    cv::Size size;
    // K and kc are released first so that an empty K after the emit means no slot supplied
    // intrinsics for this camera.
    K.release();
    kc.release();
    emit getIntrinsics(camera, K, kc, size);
    if (K.empty()) {
        logAppend(tr("Camera '%1' must be calibrated! Load the intrinsic parameters or calibrate it with "
                     "'Intrinsic Calibration'.\n")
                      .arg(ui->combo_sensor->currentText()),
                  Qt::red);
        return false;
    }
    // The image is checked after the intrinsics, so an uncalibrated camera is reported even when
    // no image is open.
    if (grayImage.empty()) {
        logAppend(tr("Open an image of the calibration target first.\n"), Qt::red);
        return false;
    }
    input.image = grayImage;
    input.K = K;
    input.kc = kc;
    input.intrinsicsSize = size;
    return readPnpOptions(input);
}

bool TargetPose::readPnpOptions(TargetPoseInput& input)
{
    // EP3P maps to P3P and EPNP to EPnP; any other choice falls back to Iterative.
    input.method = ui->radio_EP3P->isChecked()   ? PnpMethod::P3P
                   : ui->radio_EPNP->isChecked() ? PnpMethod::EPnP
                                                 : PnpMethod::Iterative;
    // RANSAC also requires the group to be enabled, and selecting EP3P disables it, so P3P runs
    // without RANSAC here.
    input.ransac = ui->group_ransac->isChecked() && ui->group_ransac->isEnabled();
    if (!input.ransac)
        return true;
    QString error;
    // The reads stop at the first invalid field, whose message is left in error.
    if (!readNumberField(ui->edit_iterations, input.ransacIterations, error) ||
        !readNumberField(ui->edit_reproj_err, input.ransacMaxError, error) ||
        !readNumberField(ui->edit_confidence, input.ransacConfidence, error)) {
        logAppend(error + tr(", aborting...\n"), Qt::red);
        return false;
    }
    return true;
}

void TargetPose::presentPose(const TargetPoseResult& pose)
{
    // These errors come before detection succeeded; every other status goes on to the "Chessboard
    // detected" line.
    switch (pose.error) {
    case TargetPoseError::ImageSizeMismatch:
        logAppend(imageSizeRefusal(ui->combo_sensor->currentText(), pose.intrinsicsSize, pose.imageSize,
                                   tr("The image's width and height")),
                  Qt::red);
        return;
    case TargetPoseError::DetectionError:
        logAppend(tr("OpenCV exception caught: %1").arg(QString::fromStdString(pose.message)), Qt::red);
        logAppend(tr("Skipping...\n"), Qt::red);
        return;
    case TargetPoseError::BoardNotFound:
        logAppend(tr("Chessboard could not be found"), Qt::red);
        return;
    default:
        break;
    }
    logAppend(tr("Chessboard detected"), Qt::green);
    logColor(Qt::black);
    ui->progress_bar->setValue(1);
    // The remaining failures are checked in stage order, each after the progress value it reached.
    if (pose.error == TargetPoseError::OpenCvError) {
        logAppend(tr("OpenCV exception caught : ") + QString::fromStdString(pose.message), Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
        return;
    }
    if (pose.error == TargetPoseError::BadInput) {
        logAppend(QString::fromStdString(pose.message), Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
        return;
    }
    ui->progress_bar->setValue(2);
    if (pose.error == TargetPoseError::NoSolution) {
        logAppend(tr("Could not compute the PnP."), Qt::red);
        // The core's message is added only when the RMS is not finite.
        if (!std::isfinite(pose.rms))
            logAppend(QString::fromStdString(pose.message) + tr(", aborting...\n"), Qt::red);
        logColor(Qt::black);
        return;
    }
    if (pose.ransacUsed)
        logAppend(tr("inliers: %1").arg(pose.inliers), Qt::black);
    // The inlier count is logged before this check, so a rejected RANSAC result still shows how
    // many inliers it had.
    if (pose.error == TargetPoseError::TooFewInliers) {
        logAppend(tr("Less then 4 inliers left. Aborting ..."), Qt::red);
        return;
    }

    // The member R is what logPose prints; the emitted matrices are clones, so the receiver shares
    // no data with pose.
    R = pose.R.clone();
    emit updateSecondaryExtrinsics(ui->combo_world->currentIndex(), ui->combo_sensor->currentIndex(),
                                   R.clone(), pose.tvec.clone());
    showPose(pose);
    logPose(pose);
    // With one sensor for both the tree ignores the pose; it is shown and
    // logged all the same.
    if (ui->combo_world->currentIndex() == ui->combo_sensor->currentIndex())
        logAppend(tr("World and camera are the same sensor '%1': the sensor tree was left as it was.")
                      .arg(ui->combo_sensor->currentText()));
    ui->progress_bar->setValue(3);
}

void TargetPose::showPose(const TargetPoseResult& pose)
{
    // Each point is coloured by where its error lies between the smallest and the largest error of
    // this pose.
    std::vector<cv::Vec3b> colours;
    for (const double e : pose.errors)
        colours.push_back(toRgb255(errorColor(e, pose.smallest, pose.largest)));
    errorPanel.drawView(colourImage, pose.imagePoints, colours, pose.projected,
                        projectBoardAxes(pose.rvec, pose.tvec, K, kc, squareWidth, squareHeight));
    errorPanel.show(pose.rms, cv::Vec3b(0, 0, 0), pose.smallest, pose.largest);
}

void TargetPose::logPose(const TargetPoseResult& pose)
{
    // Translation and rotation values are printed with four decimals.
    auto f4 = [](double v) { return QString::number(v, 'f', 4); };
    logAppend(tr("Target pose successfully estimated with an RMS of: %1").arg(pose.rms), Qt::black);
    logAppend(tr("Extrinsics: ") + ui->combo_world->currentText() + tr(" wrt ") +
              ui->combo_sensor->currentText());
    logAppend("tx " + f4(pose.tvec.at<double>(0)));
    logAppend("ty " + f4(pose.tvec.at<double>(1)));
    logAppend("tz " + f4(pose.tvec.at<double>(2)));
    logAppend("R ");
    for (int r = 0; r < 3; ++r)
        logAppend(f4(R.at<double>(r, 0)) + " " + f4(R.at<double>(r, 1)) + " " + f4(R.at<double>(r, 2)));
}

void TargetPose::showPlainImage()
{
    // Any loaded image is shown without overlays, and the error panel is hidden even when no image
    // is loaded.
    if (!colourImage.empty())
        ui->image_label->setImage(colourImage);
    hideErrors();
}

void TargetPose::on_check_radon_detection_toggled(bool checked)
{
    ui->group_corner_subpix->setEnabled(!checked);
}

void TargetPose::on_radio_EP3P_toggled(bool checked)
{
    // Each radio acts only on checked == true, because switching radios also delivers false to the
    // one that was unchecked.
    if (checked)
        ui->group_ransac->setEnabled(false);
}

void TargetPose::on_radio_iterative_PNP_toggled(bool checked)
{
    if (checked)
        ui->group_ransac->setEnabled(true);
}

void TargetPose::on_radio_EPNP_toggled(bool checked)
{
    if (checked)
        ui->group_ransac->setEnabled(true);
}
