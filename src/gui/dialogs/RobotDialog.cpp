/*
 * Runs a camera-to-robot calibration dialog on top of ChessboardDialog, pairing row i of the image
 * list with row i of the TCP pose list. The open handlers fill the two lists and drop any earlier
 * result. For a run, gatherRunInput reads the form and the camera's intrinsics into a
 * RobotRunInput, and runLogger logs detections and polls for an abort. presentRun then logs the
 * per-image outcome, unchecks dropped rows and keeps the measured run in lastRun and boardRows.
 * showResults and refreshRowPanel draw one row from that state: its image with reprojection
 * errors, its TCP labels and the 3D scene. setupFrame must run first, because it sets form and
 * renderer, which every other method uses.
 */
#include "gui/dialogs/RobotDialog.h"

#include "core/calib/reprojection.h"
#include "gui/dialogs/ReprojectionErrorPanel.h"

#include "core/geometry/pose_helpers.h"
#include "gui/views/ImageLabel.h"
#include "gui/views/number_field.h"
#include "gui/views/scene_builders.h"
#include "gui/views/scene_view.h"
#include "gui/views/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVTKOpenGLNativeWidget.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>

#include <vtkCamera.h>
#include <vtkRenderer.h>

namespace {

// The Greek capital delta and the degree sign, used in the pose-error labels.
const QChar kDelta(0x0394);
const QChar kDegree(0x00B0);

// Fixed notation with four decimals, e.g. 1.5 gives "1.5000" and -0.00004 gives "-0.0000".
QString f4(double v)
{
    return QString::number(v, 'f', 4);
}

} // namespace

// Only stores the names; form and renderer stay unset until setupFrame.
RobotDialog::RobotDialog(QWidget* parent, std::vector<QString> names)
    : ChessboardDialog(parent), sensorNames(std::move(names))
{
}

RobotDialog::~RobotDialog()
{
    // Stores lastDir so the next dialog opens its file choosers in the same folder.
    saveSettings(this, lastDir);
}

// Ranges of the RANSAC fields: iterations a whole number from 1 to 1000000, reprojection error
// above 0 up to 1000, confidence a whole number from 1 to 99.
void RobotDialog::setupFrame(const Form& f, const ChessboardForm& board, const QString& title,
                             const QList<QWidget*>& extraLocked)
{
    form = f;
    initChessboardFrame(board);
    loadSettings(this, lastDir);
    baseTitle = title;
    form.tabWidget->setCurrentIndex(0);
    // The toggle slots fire only on a change, so the enable state they keep is set here from the
    // form's starting checks.
    form.group_corner_subpix->setEnabled(!form.check_radon_detection->isChecked());
    form.group_ransac->setEnabled(!form.radio_EP3P->isChecked());

    setNumberField(form.edit_iterations, form.label->text(), NumberRange::whole(1, 1000000));
    setNumberField(form.edit_reproj_err, form.label_2->text(), NumberRange::above(0, 1000));
    setNumberField(form.edit_confidence, form.label_3->text(), NumberRange::whole(1, 99));

    renderer = setupSceneView(form.widget_vtk);

    // These groups stay hidden until a TCP file is read or a row has measured errors.
    form.group_TCP_positions->hide();
    form.group_reproj_err->hide();
    form.group_3d_err->hide();

    {
        // Blocked so that filling the combos calls no currentIndexChanged slot; with two or more
        // sensors the robot combo starts on the second name, so camera and robot differ by
        // default.
        const QSignalBlocker blockSensor(form.combo_sensor);
        const QSignalBlocker blockRobot(form.combo_robot);
        for (const QString& name : sensorNames) {
            form.combo_sensor->addItem(name);
            form.combo_robot->addItem(name);
        }
        if (sensorNames.size() >= 2)
            form.combo_robot->setCurrentIndex(1);
    }

    // The robot cell is seen from the other side of the base than the
    // chessboard scenes: the camera stands at (0, 0, 5000).
    renderer->GetActiveCamera()->SetPosition(0, 0, 5000);
    // The world axes are labelled with the robot base's name, the frame the result is given in.
    drawWorldAxes(renderer, robotName().toStdString());
    renderer->ResetCameraClippingRange();

    QList<QWidget*> locked = {form.button_open_images, form.button_open_tcp,   form.list_images,
                              form.list_positions,     form.combo_sensor,      form.combo_robot,
                              form.check_mirror,       form.group_length_unit, form.group_chessboard,
                              form.group_target_pose};
    // extraLocked adds the caller's own widgets to those the RunDialog protocol disables during a
    // run.
    locked += extraLocked;
    setRunLockedWidgets(locked);
}

// On a bad field this returns false and keeps the former patternSize and square sizes; the error
// text is dropped here.
bool RobotDialog::rereadBoard()
{
    ChessboardOptions options;
    QString error;
    if (!readChessboardOptions(options, error))
        return false;
    patternSize = options.patternSize;
    squareWidth = options.squareWidth;
    squareHeight = options.squareHeight;
    return true;
}

QString RobotDialog::cameraName() const
{
    return form.combo_sensor->currentText();
}
QString RobotDialog::robotName() const
{
    return form.combo_robot->currentText();
}
double RobotDialog::lengthScale() const
{
    // Factor from the TCP file's unit to mm, e.g. x = 0.25 with "m" checked gives 250 mm.
    return form.radio_m->isChecked() ? 1000.0 : 1.0;
}
cv::Size2d RobotDialog::squareSizeMm() const
{
    return cv::Size2d(squareWidth, squareHeight);
}

void RobotDialog::renderView()
{
    form.widget_vtk->update();
    form.widget_vtk->updateGeometry();
    renderSceneView(form.widget_vtk);
}

void RobotDialog::refreshSensors(const SceneChange& change)
{
    // Asks the scene for its current names, then refills both combos with the change so each one's
    // selection follows its sensor.
    emit getSensorNames(sensorNames);
    refillSensorCombo(form.combo_sensor, sensorNames, change);
    refillSensorCombo(form.combo_robot, sensorNames, change);
}

// ---------------------------------------------------------------------------
// Lists and files
// ---------------------------------------------------------------------------

void RobotDialog::discardResults()
{
    // Any change of the inputs invalidates the last run: its result, its board rows and its row
    // colours go.
    resultValid = false;
    errorsMeasured = false;
    lastRun = RobotRunResult();
    boardRows.clear();
    clearRowColours();
}

void RobotDialog::clearRowColours()
{
    // An empty brush gives back the list's default background, unlike whiteRow's explicit white.
    for (QListWidget* list : {form.list_images, form.list_positions})
        for (int r = 0; r < list->count(); ++r)
            list->item(r)->setBackground(QBrush());
}

void RobotDialog::on_button_open_images_clicked()
{
    if (running)
        return;
    // Dropped before the chooser opens, so even a cancelled choice loses the last result.
    discardResults();
    const QStringList files =
        QFileDialog::getOpenFileNames(this, tr("Calibration Image Files"), lastDir, imageFileFilter());
    openImages(files);
}

// Also callable directly with paths; an empty list keeps the old rows but still drops the results.
void RobotDialog::openImages(const QStringList& files)
{
    if (running)
        return;
    discardResults();
    if (files.isEmpty())
        return;
    detectionCache.clear();
    // Rows hold file names only and each path is rebuilt as lastDir + "/" + name, so all images
    // are taken from the first file's folder.
    lastDir = QFileInfo(files.first()).absolutePath();
    {
        // Blocked so that each insertion does not trigger a row change and a redraw.
        const QSignalBlocker block(form.list_images);
        form.list_images->clear();
        for (const QString& file : files) {
            auto* item = new QListWidgetItem(QFileInfo(file).fileName(), form.list_images);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Checked);
        }
    }
    // Every image starts checked; row 0 is made current and shown.
    form.list_images->setCurrentRow(0);
    showResults(0);
    if (auto* item = form.list_images->item(0))
        item->setSelected(true);
    renderer->ResetCamera();
    form.group_reproj_err->hide();
    form.group_3d_err->hide();
    setWindowTitle(QString("%1 - %2").arg(baseTitle, lastDir));
}

void RobotDialog::on_button_open_tcp_clicked()
{
    if (running)
        return;
    discardResults();
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Open TCP File"), lastDir, tr("TCP Files (*.xml *.txt)"));
    openTcpFile(path);
}

void RobotDialog::openTcpFile(const QString& path)
{
    if (running)
        return;
    // A failed or partial read still replaces the former poses and the list rows.
    discardResults();
    tcpPoses.clear();
    tcpReadComplete = false;

    const TcpPoseFileResult read = loadTcpPoseFile(path);
    if (read.openFailed)
        QMessageBox::critical(this, tr("Error"), read.openError);
    logMoveToEnd();
    for (const TcpLogLine& line : read.log)
        logAppend(line.text, line.error ? Qt::red : line.warning ? Qt::darkYellow : Qt::black);
    logColor(Qt::black);

    // Row i of the list shows pose i, whatever happened.
    tcpPoses = read.poses;
    {
        const QSignalBlocker block(form.list_positions);
        form.list_positions->clear();
        for (const QString& text : read.rowTexts)
            form.list_positions->addItem(text);
    }
    // Only a completed read lets gatherRunInput accept non-empty poses; after an incomplete one
    // the TCP group is left as it was.
    tcpReadComplete = read.outcome == TcpReadOutcome::Completed;
    if (!tcpReadComplete)
        return;
    form.group_TCP_positions->show();
    form.group_reproj_err->hide();
    form.group_3d_err->hide();
    // Guards item(0), which is null for a file with no poses.
    if (!tcpPoses.empty()) {
        showResults(0);
        form.list_positions->item(0)->setSelected(true);
        renderer->ResetCamera();
    }
}

// Rows beyond the other list leave it unchanged, e.g. row 9 with 10 images but 8 poses selects
// nothing in the positions list.
void RobotDialog::selectOtherRow(QListWidget* other, int row)
{
    if (row >= 0 && row < other->count()) {
        other->clearSelection();
        other->item(row)->setSelected(true);
    }
}

void RobotDialog::on_list_images_currentRowChanged(int currentRow)
{
    // Both lists are blocked so the mirrored selection does not call back into the other list's
    // slot.
    const QSignalBlocker a(form.list_images);
    const QSignalBlocker b(form.list_positions);
    selectOtherRow(form.list_positions, currentRow);
    showResults(currentRow);
}

void RobotDialog::on_list_positions_currentRowChanged(int currentRow)
{
    const QSignalBlocker a(form.list_images);
    const QSignalBlocker b(form.list_positions);
    selectOtherRow(form.list_images, currentRow);
    showResults(currentRow);
}

void RobotDialog::on_radio_EP3P_toggled(bool checked)
{
    // P3P never uses RANSAC; readPoseOptions and presentRun apply the same rule.
    if (checked)
        form.group_ransac->setEnabled(false);
}

void RobotDialog::on_radio_iterative_PNP_toggled(bool checked)
{
    if (checked)
        form.group_ransac->setEnabled(true);
}

void RobotDialog::on_radio_EPNP_toggled(bool checked)
{
    if (checked)
        form.group_ransac->setEnabled(true);
}

void RobotDialog::on_check_radon_detection_toggled(bool checked)
{
    form.group_corner_subpix->setEnabled(!checked);
}

void RobotDialog::on_radio_m_toggled(bool)
{
    // The TCP labels carry the unit and the 3D view its scale: both follow
    // a change of the unit.
    if (renderer)
        showResults(shownRow);
}

void RobotDialog::on_button_calibrate_clicked()
{
    // Exceptions thrown by calibrate are caught and logged with these texts; when runLogged
    // returns true the log colour goes back to black.
    if (runLogged([this] { calibrate(); }, tr("OpenCV exception caught : %1"), tr("Unexpected error: %1")))
        logColor(Qt::black);
}

// ---------------------------------------------------------------------------
// Run steps shared by both dialogs
// ---------------------------------------------------------------------------

void RobotDialog::clearRun()
{
    // RX and tX are released so no transform from an earlier run outlives a new one.
    checkedRows.clear();
    boardRows.clear();
    lastRun = RobotRunResult();
    RX.release();
    tX.release();
    resultValid = false;
    errorsMeasured = false;
}

void RobotDialog::whiteRow(int row)
{
    // White marks a row left out of the run: unchecked or dropped.
    if (auto* item = form.list_images->item(row))
        item->setBackground(Qt::white);
    if (auto* item = form.list_positions->item(row))
        item->setBackground(Qt::white);
}

bool RobotDialog::readPoseOptions(RobotPoseOptions& options)
{
    // Iterative PnP is the default when neither P3P nor EPnP is checked.
    options.method = form.radio_EP3P->isChecked()   ? PnpMethod::P3P
                     : form.radio_EPNP->isChecked() ? PnpMethod::EPnP
                                                    : PnpMethod::Iterative;
    // The run disables the option groups while it goes on: ask whether the
    // RANSAC group is enabled within its own group.
    options.ransac = form.group_ransac->isChecked() && form.group_ransac->isEnabledTo(form.group_target_pose);
    // Without RANSAC its fields are not read, so bad text in them stops no run.
    if (!options.ransac)
        return true;
    int iterations = 0, confidence = 0;
    double maxErr = 0;
    QString error;
    // Stops at the first field that fails; its error text names that field.
    if (!readNumberField(form.edit_iterations, iterations, error) ||
        !readNumberField(form.edit_reproj_err, maxErr, error) ||
        !readNumberField(form.edit_confidence, confidence, error)) {
        logAppend(error + tr(", aborting...\n"), Qt::red);
        return false;
    }
    options.ransacIterations = iterations;
    options.ransacMaxError = maxErr;
    options.ransacConfidence = confidence;
    return true;
}

bool RobotDialog::gatherRunInput(RobotRunInput& input)
{
    logMoveToEnd();
    logColor(Qt::black);
    logRepaint();
    // One step per listed image plus one, e.g. 12 images give a range of 0 to 13.
    form.progress_bar->setRange(0, form.list_images->count() + 1);
    form.progress_bar->setValue(0);
    // Cleared before any check, so a refused run leaves no old result visible.
    clearRun();
    // The colours of an earlier run go: rows coloured now are this run's.
    clearRowColours();
    // Shows the current row without errors, since the run state was just cleared.
    refreshRowPanel();

    if (!takeChessboardOptions(input.board) || !readPoseOptions(input.pose))
        return false;
    const int camera = form.combo_sensor->currentIndex();
    if (camera < 0) {
        logAppend(tr("Please select a camera in the 'Select Sensor' combo box.\n"), Qt::red);
        return false;
    }
    // The robot base names the result's frame in the log and the 3D view.
    if (form.combo_robot->currentIndex() < 0) {
        logAppend(tr("Please select the robot base in the 'Select Camera / Robot Base' combo box.\n"),
                  Qt::red);
        return false;
    }
    cv::Size imageSize;
    K.release();
    kc.release();
    // K and kc stay in the members after the run: showRowImage projects the board axes with them.
    emit getIntrinsics(camera, K, kc, imageSize);
    if (K.empty()) {
        const QString name =
            camera < static_cast<int>(sensorNames.size()) ? sensorNames[camera] : cameraName();
        logAppend(tr("Camera '%1' must be calibrated! Load the intrinsic parameters or calibrate it with "
                     "'Intrinsic Calibration'.\n")
                      .arg(name),
                  Qt::red);
        return false;
    }
    // An empty pose list is not refused here; the calibration's NoTcpPoses error covers it.
    if (!tcpPoses.empty() && !tcpReadComplete) {
        logAppend(
            tr("The TCP file could not be read completely; correct it and open it again, aborting...\n"),
            Qt::red);
        return false;
    }

    selectedCount = 0;
    // Every row goes into the input with its selected flag, so result indices match list rows; a
    // partly checked item counts as selected.
    for (int r = 0; r < form.list_images->count(); ++r) {
        QListWidgetItem* item = form.list_images->item(r);
        const bool selected = item->checkState() != Qt::Unchecked;
        input.images.push_back({(lastDir + "/" + item->text()).toStdString(), selected});
        if (selected) {
            checkedRows.append(r);
            ++selectedCount;
        } else {
            whiteRow(r);
        }
    }
    input.tcpPoses = tcpPoses;
    input.tcpScale = lengthScale();
    input.mirror = form.check_mirror->isChecked();
    // Deep copies keep the run's matrices apart from the members.
    input.K = K.clone();
    input.kc = kc.clone();
    input.intrinsicsSize = imageSize;
    return true;
}

RobotRunCallback RobotDialog::runLogger()
{
    // The callback returns false to stop the run.
    return [this](const RobotRunProgress& step) {
        if (!step.detection) // after the target poses
            return !pollAbort();
        if (step.selectedIndex == 0)
            logAppend(tr("Detecting chessboards in %1 images:").arg(selectedCount));
        // The bar moves only on a found board, to the image's position among the selected ones
        // plus one.
        if (step.detection->found())
            form.progress_bar->setValue(step.selectedIndex + 1);
        // The images of a robot run are numbered among the selected ones.
        return logDetectionStep(static_cast<size_t>(step.selectedIndex + 1), *step.detection, step.reused);
    };
}

bool RobotDialog::presentRun(const RobotRunResult& result, const RobotRunInput& input, bool handEyeInlierText)
{
    // Same rule as the form: P3P ignores the RANSAC option.
    const bool ransac = input.pose.ransac && input.pose.method != PnpMethod::P3P;
    // result.images is indexed by list row; each row reports its inlier count, or 0 or "none"
    // after a RANSAC pose failure, as handEyeInlierText chooses.
    for (size_t row = 0; row < result.images.size(); ++row) {
        const RobotImageRecord& record = result.images[row];
        const QString rowText = form.list_images->item(static_cast<int>(row))->text();
        if (record.inliers)
            logAppend(tr("%1 inliers: %2").arg(rowText).arg(*record.inliers));
        else if (ransac && record.poseFailed)
            logAppend(handEyeInlierText ? tr("%1 inliers: 0").arg(rowText)
                                        : tr("%1 inliers: none").arg(rowText));
        // Dropped rows are unchecked and whitened, so the next run leaves them out.
        if (record.dropped) {
            form.list_images->item(static_cast<int>(row))->setCheckState(Qt::Unchecked);
            whiteRow(static_cast<int>(row));
        }
    }
    lastImageSize = result.imageSize;
    // An implausible run keeps its per-image errors but loses its transforms, so nothing can place
    // or save a result from it.
    if (result.error() == RobotCalibError::Implausible) {
        // Refused, but its per-image errors point at the rows that do not
        // fit (a wrong TCP line, for one): the rows and the panel show them.
        keepMeasuredRun(result);
        lastRun.calib.RX.release();
        lastRun.calib.tX.release();
        lastRun.calib.RY.release();
        lastRun.calib.tY.release();
        colourRows();
    }
    // Redraws the image and TCP panel of the shown row, not the 3D view.
    if (!result.ok()) {
        logRunError(result, input);
        refreshRowPanel();
        return false;
    }
    // On success the measured run is kept here; colouring the rows is left to the caller.
    keepMeasuredRun(result);
    return true;
}

void RobotDialog::keepMeasuredRun(const RobotRunResult& result)
{
    // boardRows lists the rows where a board was found; errorsMeasured lets measuredRecord and the
    // error lists answer from them.
    lastRun = result;
    boardRows.clear();
    for (const int row : result.boardRows)
        boardRows.append(row);
    errorsMeasured = true;
}

void RobotDialog::logRunError(const RobotRunResult& result, const RobotRunInput& input)
{
    // The core's message text, used by the cases that print it verbatim.
    const QString message = QString::fromStdString(result.calib.message);
    // Every case ends with the log colour reset to black; None logs nothing.
    switch (result.error()) {
    case RobotCalibError::None:
        break;
    case RobotCalibError::NoImagesSelected:
        logAppend(tr("Image list is empty or no images were selected, aborting...\n"));
        break;
    case RobotCalibError::NoTcpPoses:
        logAppend(tr("Tool center point positions are empty, aborting...\n"));
        break;
    case RobotCalibError::TcpCountMismatch:
        logAppend(tr("Number of images (%1) differs from the number of tool center point positions (%2), "
                     "aborting...\n")
                      .arg(input.images.size())
                      .arg(input.tcpPoses.size()));
        break;
    case RobotCalibError::TooFewImagesSelected:
        logAppend(tr("At least 3 images have to be selected, aborting...\n"));
        break;
    case RobotCalibError::StartOutOfBounds:
        logRefusedIntrinsics(result.calib.message);
        break;
    case RobotCalibError::ImageSizeMismatch:
    case RobotCalibError::MixedImageSizes:
        logRefusedImageSize(result, input);
        break;
    case RobotCalibError::Aborted:
        logAppend(tr("Calibration aborted \n"), Qt::red);
        break;
    case RobotCalibError::PoseOpenCvError:
        logAppend(tr("OpenCV exception caught : ") + message, Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
        break;
    case RobotCalibError::PoseBadInput:
        logAppend(tr("%1: %2, aborting...\n").arg(form.list_images->item(result.errorRow)->text(), message),
                  Qt::red);
        break;
    case RobotCalibError::TooFewTargets:
        logTooFewTargets(result, input);
        break;
    case RobotCalibError::TooFewPoses:
        logTooFewPoses(result, input);
        break;
    case RobotCalibError::Degenerate:
    case RobotCalibError::InvalidResult:
        logAppend(message, Qt::red);
        logAppend(tr("Nothing was saved, aborting...\n"), Qt::red);
        break;
    case RobotCalibError::Implausible:
        logImplausible(result);
        break;
    }
    logColor(Qt::black);
}

void RobotDialog::logImplausible(const RobotRunResult& result)
{
    // A NaN or infinite RMS prints "not finite"; the limit prints with one decimal, e.g. 12.34
    // gives 12.3.
    const double rms = result.calib.rms3d;
    const QString figure = std::isfinite(rms) ? tr("%1 mm").arg(rms) : tr("not finite");
    logAppend(
        tr("\nRMS 3D-Error of all calibration points: %1 (plausible: at most %2 mm, the larger of 10 mm "
           "and 2 % of the mean camera-target distance): the result does not explain the images and the "
           "TCP poses.")
            .arg(figure)
            .arg(result.rms3dLimit, 0, 'f', 1),
        Qt::red);
    logAppend(tr("Likely causes: the unit under \"Unit of Length\" does not match the TCP file, the TCP file "
                 "belongs to another robot program, the TCP poses are inverted, %1 does not match the board, "
                 "or the intrinsics of %2 are not those of this camera at this image size (calibrate it "
                 "again, or import its intrinsics).")
                  .arg(boardSettingsText(), cameraName()),
              Qt::red);
    logAppend(tr("Nothing was saved, aborting...\n"), Qt::red);
}

QString RobotDialog::boardSettingsText() const
{
    return tr("\"%1\" or \"%2\"").arg(form.label_corner_count->text(), form.label_corners_size->text());
}

void RobotDialog::logRefusedIntrinsics(const std::string& reason)
{
    logAppend(tr("Refused the intrinsics of %1: %2; no lens has such a value, and no target pose can be "
                 "found with it. Import the camera's intrinsics again, or calibrate %1 with \"Intrinsic\". "
                 "Nothing was changed, aborting...\n")
                  .arg(cameraName(), QString::fromStdString(reason)),
              Qt::red);
}

void RobotDialog::logRefusedImageSize(const RobotRunResult& result, const RobotRunInput& input)
{
    // An errorRow outside the list leaves the image name empty.
    const int row = result.errorRow;
    const QString image =
        row >= 0 && row < form.list_images->count() ? form.list_images->item(row)->text() : QString();
    const cv::Size size = result.imageSize;
    // ImageSizeMismatch compares with the intrinsics' size; MixedImageSizes compares with the
    // first image's size.
    if (result.error() == RobotCalibError::ImageSizeMismatch) {
        logAppend(RunDialog::imageSizeRefusal(cameraName(), input.intrinsicsSize, size,
                                              tr("\"%1\" and the images of its size").arg(image)),
                  Qt::red);
        return;
    }
    const cv::Size first = result.firstImageSize;
    logAppend(tr("\"%1\" is %2x%3 px, but the images before it are %4x%5 px: the intrinsics of %6 fit images "
                 "of one size only. Select images of one size, aborting...\n")
                  .arg(image)
                  .arg(size.width)
                  .arg(size.height)
                  .arg(first.width)
                  .arg(first.height)
                  .arg(cameraName()),
              Qt::red);
}

void RobotDialog::logTooFewTargets(const RobotRunResult& result, const RobotRunInput& input)
{
    // The detector looks for the pattern of "Inner corners" only; a board of
    // another count, or one seen in too few images, is found in none or few.
    logAppend(tr("%1: check \"%2\" (%3 x %4) and \"%5\" (%6 x %7) against the board in the images, "
                 "aborting...\n")
                  .arg(QString::fromStdString(result.calib.message), form.label_corner_count->text())
                  .arg(input.board.patternSize.width)
                  .arg(input.board.patternSize.height)
                  .arg(form.label_corners_size->text())
                  .arg(input.board.squareWidth)
                  .arg(input.board.squareHeight),
              Qt::red);
}

void RobotDialog::logTooFewPoses(const RobotRunResult& result, const RobotRunInput& input)
{
    // Counts over all images: records with a view give poses, too-few-inliers failures are counted
    // apart from other pose failures.
    int noPose = 0, fewInliers = 0, poses = 0;
    for (const RobotImageRecord& record : result.images) {
        if (record.view)
            ++poses;
        if (record.poseError == TargetPoseError::TooFewInliers)
            ++fewInliers;
        else if (record.poseFailed)
            ++noPose;
    }
    const bool ransac = input.pose.ransac && input.pose.method != PnpMethod::P3P;
    QStringList why;
    if (noPose > 0)
        why << (ransac ? tr("PnP with RANSAC found no pose in %1") : tr("PnP found no finite pose in %1"))
                   .arg(noPose);
    if (fewInliers > 0)
        why << tr("RANSAC kept fewer than 4 inliers in %1").arg(fewInliers);
    // E.g. 5 boards, 2 poses, 2 failures and 1 too-few-inliers gives "Only 2 of the 5 boards found
    // gave a target pose (PnP with RANSAC found no pose in 2, RANSAC kept fewer than 4 inliers in
    // 1)".
    logAppend(tr("Only %1 of the %2 boards found gave a target pose (%3); at least 3 are needed.")
                  .arg(poses)
                  .arg(result.boardsFound)
                  .arg(why.join(tr(", "))),
              Qt::red);
    // PnP fits a board of any square size; what keeps it from a pose is the
    // camera model, or a RANSAC threshold no corner meets.
    QString causes = ransac
                         ? tr("Likely causes: the intrinsics of %1 are not those of this camera (calibrate "
                              "it again, or import its intrinsics), or \"%2\" of \"Use RANSAC Scheme\" is "
                              "too small.")
                               .arg(cameraName(), form.label_2->text())
                         : tr("Likely cause: the intrinsics of %1 are not those of this camera (calibrate "
                              "it again, or import its intrinsics).")
                               .arg(cameraName());
    logAppend(causes + tr(" Nothing was saved, aborting...\n"), Qt::red);
}

void RobotDialog::colourRows()
{
    // Only board rows with measured errors are coloured; the three bytes are read as red, green,
    // blue.
    for (const int row : boardRows) {
        const RobotImageRecord& record = lastRun.images[static_cast<size_t>(row)];
        if (!record.errors)
            continue;
        const cv::Vec3b c = record.errors->imageRowColour;
        const cv::Vec3b p = record.errors->poseRowColour;
        if (auto* item = form.list_images->item(row))
            item->setBackground(QColor(c[0], c[1], c[2], 255));
        if (auto* item = form.list_positions->item(row))
            item->setBackground(QColor(p[0], p[1], p[2], 255));
    }
}

std::vector<cv::Vec3d> RobotDialog::reprojectionErrors() const
{
    // Empty until a run is measured; one entry per board row with errors, in boardRows order.
    std::vector<cv::Vec3d> errors;
    if (errorsMeasured)
        for (const int row : boardRows)
            if (const auto& e = lastRun.images[static_cast<size_t>(row)].errors)
                errors.push_back(e->reprojErrors);
    return errors;
}

std::vector<cv::Vec3d> RobotDialog::poseErrorList() const
{
    // Per the labels in showRowImage: RMS 3D error in mm, translation error in mm and rotation
    // error in degrees.
    std::vector<cv::Vec3d> errors;
    if (errorsMeasured)
        for (const int row : boardRows)
            if (const auto& e = lastRun.images[static_cast<size_t>(row)].errors)
                errors.push_back(e->poseErrors);
    return errors;
}

// Reads t and R as CV_64F, three values and a 3x3 matrix, and logs R row by row.
void RobotDialog::logMatrix(const QString& name, const cv::Mat& t, const cv::Mat& R, const QString& tName)
{
    logAppend(tr("Translation %1 = (%2, %3, %4) mm")
                  .arg(tName, f4(t.at<double>(0)), f4(t.at<double>(1)), f4(t.at<double>(2))));
    logAppend(tr("Rotation %1: ").arg(name));
    for (int r = 0; r < 3; ++r)
        logAppend(f4(R.at<double>(r, 0)) + " " + f4(R.at<double>(r, 1)) + " " + f4(R.at<double>(r, 2)));
}

// ---------------------------------------------------------------------------
// Result view of one row
// ---------------------------------------------------------------------------

void RobotDialog::resetErrorLabels()
{
    // Dashes and black text mean the row has no measured errors.
    form.label_rms_err->setText(tr("RMS: -"));
    form.label_min_err->setText(tr("Min: -"));
    form.label_max_err->setText(tr("Max: -"));
    form.label_rms_3d->setText(tr("RMS: -"));
    form.label_trans_err->setText(QString("||") + kDelta + "t||: -");
    form.label_rot_err->setText(QString(kDelta) + "R: -");
    for (QLabel* l : {form.label_rms_err, form.label_min_err, form.label_max_err, form.label_rms_3d,
                      form.label_trans_err, form.label_rot_err})
        l->setStyleSheet("color:rgb(0,0,0);");
}

const RobotImageRecord* RobotDialog::measuredRecord(int row, bool checkedOnly) const
{
    // Null when nothing was measured, the row is outside either the result or the list, or (with
    // checkedOnly) the row is unchecked.
    if (!errorsMeasured || row < 0 || row >= static_cast<int>(lastRun.images.size()) ||
        row >= form.list_images->count())
        return nullptr;
    if (checkedOnly && form.list_images->item(row)->checkState() == Qt::Unchecked)
        return nullptr;
    const RobotImageRecord& record = lastRun.images[static_cast<size_t>(row)];
    // A record counts only with both a target view and errors.
    return record.view && record.errors ? &record : nullptr;
}

// Returns false only for a row outside the list or a hidden image label; an unreadable image still
// returns true, with imageSize 0x0.
bool RobotDialog::showRowImage(int row, cv::Size& imageSize)
{
    imageSize = cv::Size(0, 0);
    if (row < 0 || row >= form.list_images->count() || !form.image_label->isVisible())
        return false;
    cv::Mat image;
    try {
        // An OpenCV exception from reading counts as an unreadable image.
        image =
            cv::imread((lastDir + "/" + form.list_images->item(row)->text()).toStdString(), cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        image.release();
    }
    if (!image.empty() && form.check_mirror->isChecked())
        cv::flip(image, image, 1);
    if (!image.empty())
        imageSize = image.size();

    // A row shows the last run's errors (a refused run's too), or says there
    // are none.
    const RobotImageRecord* record = measuredRecord(row, true);
    // No measured record or no image: the label shows the plain image, or clears if none, and the
    // error labels show dashes.
    if (!record || image.empty()) {
        form.image_label->setImage(image);
        resetErrorLabels();
        return true;
    }
    const RobotView& view = *record->view;
    const RobotViewErrors& e = *record->errors;
    ReprojectionErrorPanel panel(form.group_reproj_err, form.label_rms_err, form.label_min_err,
                                 form.label_max_err, form.image_label);
    panel.drawView(image, view.imagePoints, e.pointColours, e.projectedPoints,
                   projectBoardAxes(view.rvec, view.tvec, K, kc, squareWidth, squareHeight));
    panel.show(e.reprojErrors[0], e.imageRowColour, e.reprojErrors[1], e.reprojErrors[2]);
    const cv::Vec3b& pc = e.poseRowColour;
    form.label_rms_3d->setText(tr("RMS: ") + f4(e.poseErrors[0]) + " mm");
    form.label_rms_3d->setStyleSheet(QString("color:rgb(%1,%2,%3);").arg(pc[0]).arg(pc[1]).arg(pc[2]));
    form.label_trans_err->setText(QString("||") + kDelta + "t||: " + f4(e.poseErrors[1]) + " mm");
    form.label_rot_err->setText(QString(kDelta) + "R: " + f4(e.poseErrors[2]) + kDegree);
    form.group_reproj_err->show();
    form.group_3d_err->show();
    return true;
}

bool RobotDialog::showRowTcp(int row, cv::Mat& R_tcp, cv::Mat& t_tcp)
{
    // Needs the row in both the list and tcpPoses; the labels keep their old text otherwise.
    if (row < 0 || row >= form.list_positions->count() || row >= static_cast<int>(tcpPoses.size()))
        return false;
    form.group_TCP_positions->setTitle(tr("TCP w.r.t. ") + robotName());
    const TcpPose& pose = tcpPoses[static_cast<size_t>(row)];
    // R_tcp and t_tcp come out in mm through lengthScale, while the labels show the file's own
    // numbers.
    tcpPoseMatrices(pose.x, pose.y, pose.z, pose.rx, pose.ry, pose.rz, lengthScale(), R_tcp, t_tcp);
    const cv::Point3d angles = rotationMatrixToEulerAngles(R_tcp);
    // Field width at least 7, e.g. 1.5 gives " 1.5000"; longer numbers are not cut.
    auto v7 = [](double v) { return QString("%1").arg(v, 7, 'f', 4); };
    auto a2 = [](double v) { return QString::number(v, 'f', 2); };
    // The position as the file holds it, in the unit chosen under "Unit of Length".
    const QString unit = form.radio_m->isChecked() ? "m" : "mm";
    form.label_x->setText(tr("X: %1 %2").arg(v7(pose.x), unit));
    form.label_y->setText(tr("Y: %1 %2").arg(v7(pose.y), unit));
    form.label_z->setText(tr("Z: %1 %2").arg(v7(pose.z), unit));
    // The angles' z, y and x components are shown as roll, pitch and yaw.
    form.label_rx->setText(tr(" RX: %1 (roll %2%3)").arg(v7(pose.rx), a2(angles.z), kDegree));
    form.label_ry->setText(tr(" RY: %1 (pitch %2%3)").arg(v7(pose.ry), a2(angles.y), kDegree));
    form.label_rz->setText(tr(" RZ: %1 (yaw %2%3)").arg(v7(pose.rz), a2(angles.x), kDegree));
    return true;
}

void RobotDialog::refreshRowPanel()
{
    cv::Size imageSize;
    cv::Mat R_tcp, t_tcp;
    // Updates the image and TCP panel of the shown row without rebuilding the 3D view.
    showRowImage(shownRow, imageSize);
    showRowTcp(shownRow, R_tcp, t_tcp);
}

void RobotDialog::showResults(int row)
{
    shownRow = row;
    // Every prop goes, so the world axes are drawn again before the row's frames.
    renderer->RemoveAllViewProps();
    drawWorldAxes(renderer, robotName().toStdString());

    cv::Size imageSize;
    const bool imageShown = showRowImage(row, imageSize);
    cv::Mat R_tcp, t_tcp;
    const bool hasTcp = showRowTcp(row, R_tcp, t_tcp);
    // The TCP frame is drawn even when no run result exists.
    if (hasTcp)
        drawLabeledFrame(renderer, R_tcp, t_tcp, tcpPoses[static_cast<size_t>(row)].name);
    // The 3D part does not look at the check mark. A refused run draws no
    // camera or target: it has no result to place them by.
    drawRowScene(imageShown, imageSize, hasTcp, R_tcp, t_tcp,
                 resultValid ? measuredRecord(row, false) : nullptr);
    renderView();
}
