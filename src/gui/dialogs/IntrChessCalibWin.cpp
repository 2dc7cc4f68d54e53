#include "gui/dialogs/IntrChessCalibWin.h"
#include "ui_IntrChessCalibWin.h"

#include "core/calib/intrinsic_calibration.h"
#include "core/calib/reprojection.h"
#include "core/geometry/error_colors.h"
#include "core/geometry/rotation_checks.h"
#include "core/io/intrinsics_file.h"
#include "gui/views/number_field.h"
#include "gui/views/scene_builders.h"
#include "gui/views/settings.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QScrollArea>
#include <QScrollBar>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace {

// Returns entry k of m as a double, after flattening all rows and channels into one row, so a 1x5
// row, a 5x1 column or a multi-channel matrix are indexed alike. Gives 0 when m is empty or k lies
// outside it, which lets logResult ask for a deviation that a shorter stdDev lacks. Example: in a
// 1x8 kc, k = 4 gives the fifth value.
double at(const cv::Mat& m, int k)
{
    if (m.empty() || k < 0 || static_cast<size_t>(k) >= m.total() * m.channels())
        return 0.0;
    cv::Mat d;
    // Each call converts a copy of the whole matrix to double, so the source may be float or
    // double.
    m.convertTo(d, CV_64F);
    d = d.reshape(1, 1);
    return d.at<double>(0, k);
}

} // namespace

IntrChessCalibWin::IntrChessCalibWin(QWidget* parent, std::vector<QString> names)
    : ChessboardDialog(parent), ui(new Ui::IntrChessCalibWin), sensorNames(std::move(names))
{
    ui->setupUi(this);
    // The rational model starts unchecked with its k4 to k6 fix boxes hidden, which is the state
    // on_check_use_rational_model_toggled leaves for false. Checking the model later shows the
    // boxes.
    ui->check_fix_k4->hide();
    ui->check_fix_k5->hide();
    ui->check_fix_k6->hide();
    ui->check_use_rational_model->setChecked(false);
    // The frame needs the built form, so this call comes after setupUi. It is made once.
    initChessboardFrame(chessboardFormOf(ui));
    loadSettings(this, lastDirectory);

    titleText = tr("Intrinsic Checker Target Calibration");
    for (const QString& name : sensorNames)
        ui->combo_sensor->addItem(name);

    ui->check_normalize_image->hide();
    // The panel starts hidden. showSelectedImage shows it only for a checked image that has a fit
    // from the last run.
    errorPanel = ReprojectionErrorPanel(ui->group_reproj_err, ui->label_rms_err, ui->label_min_err,
                                        ui->label_max_err, ui->image_label);
    errorPanel.hide();
    ui->button_select_10->hide();

    // The outlier threshold accepts 0 to 999. readOutlierThreshold reads it only while the outlier
    // group is checked.
    setNumberField(ui->edit_outlier, ui->label_outlier->text(), NumberRange::between(0, 999));
    // No upper bound is passed, so the iteration count takes the frame's default limit of 1000000.
    initTermCriteriaFields(ui->edit_max_iterations, ui->label_max_iterations, ui->edit_accuracy,
                           ui->label_accuracy);

    // The fix boxes follow the intrinsic guess, also after a restore.
    on_check_use_intrinsic_guess_toggled(ui->check_use_intrinsic_guess->isChecked());

    // The renderer is kept for drawLastRun, which clears and rebuilds its props on every redraw.
    renderer = setupChessboardSceneView(ui->widget_vtk);
    // The filter lets fitOptionsColumn run again on layout changes. The destructor removes it
    // before the form is deleted.
    ui->widget_controls->installEventFilter(this);
    fitOptionsColumn();

    // While a run walks the image list, nothing may change the list, the
    // options or the chosen sensor; "Abort" stays live.
    setRunLockedWidgets({ui->combo_sensor, ui->list_images, ui->check_mirror, ui->button_change_dir,
                         ui->button_select_10, ui->group_chessboard, ui->check_radon_detection,
                         ui->group_corner_subpix, ui->group_calibration_options, ui->group_term_criteria,
                         ui->group_outliers});

    // The launcher connects the dialog protocol after construction; fetch the
    // chosen sensor's intrinsics once it has.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The queued lambda runs only once control is back in the event loop. If a run has
            // started by then, the run's start intrinsics are left untouched.
            if (!running)
                loadSensorIntrinsics();
        },
        Qt::QueuedConnection);
}

IntrChessCalibWin::~IntrChessCalibWin()
{
    // Settings are saved while the form still exists.
    saveSettings(this, lastDirectory);
    // Removed before deleting ui, so that no event reaches eventFilter after the form is gone.
    ui->widget_controls->removeEventFilter(this);
    delete ui;
}

void IntrChessCalibWin::fitOptionsColumn()
{
    // The options scroll only up and down: their column is as wide as their
    // widest line needs with the font in use, so that no text is cut off,
    // and the rest of the window's width goes to the views.
    QScrollArea* area = ui->scroll_controls;
    // Example: a controls hint 300 px wide, a 15 px scroll bar and a 1 px frame give a fixed width
    // of 300 + 15 + 2 = 317 px.
    area->setFixedWidth(ui->widget_controls->minimumSizeHint().width() +
                        area->verticalScrollBar()->sizeHint().width() + 2 * area->frameWidth());
}

bool IntrChessCalibWin::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->widget_controls && event->type() == QEvent::LayoutRequest)
        fitOptionsColumn(); // an option was shown or hidden, or the font changed
    // The event always goes on to the base class; the filter only watches it.
    return ChessboardDialog::eventFilter(watched, event);
}

QString IntrChessCalibWin::intrinsicsFilePath() const
{
    // The file lives in the folder of the last opened images and is named after the sensor chosen
    // now. Choosing another sensor therefore writes to another file.
    return lastDirectory + "/" + intrinsicsFileName(ui->combo_sensor->currentText());
}

void IntrChessCalibWin::refreshSensors(const SceneChange& change)
{
    // The signal passes sensorNames by reference, so a directly connected receiver can refill it
    // before the combo is rebuilt from it.
    emit getSensorNames(sensorNames);
    refillSensorCombo(ui->combo_sensor, sensorNames, change);
    // A running calibration keeps the intrinsics it started from.
    if (!running)
        loadSensorIntrinsics();
}

void IntrChessCalibWin::on_button_change_dir_clicked(bool)
{
    if (running)
        return;
    // Calibrate stays disabled while the file dialog is open. openImages enables it again on both
    // of its paths past the running check.
    ui->button_calibrate->setEnabled(false);
    const QStringList files =
        QFileDialog::getOpenFileNames(this, tr("Calibration Images"), lastDirectory, imageFileFilter());
    openImages(files);
}

void IntrChessCalibWin::openImages(const QStringList& files)
{
    if (running)
        return;
    if (files.isEmpty()) {
        // Cancelled: the earlier list is still there and can be calibrated.
        ui->button_calibrate->setEnabled(true);
        return;
    }
    // Every path below is rebuilt from this folder and the bare file name.
    lastDirectory = QFileInfo(files.first()).absolutePath();

    images.clear();
    {
        // The blocker stops a selection signal for each cleared or added item. The first image is
        // shown once, at the end.
        const QSignalBlocker blocker(ui->list_images);
        ui->list_images->clear();
        for (const QString& file : files) {
            const QString name = QFileInfo(file).fileName();
            // Both optional corner sets of the entry start empty.
            images.push_back({(lastDirectory + "/" + name).toStdString(), std::nullopt, std::nullopt});
            auto* item = new QListWidgetItem(name, ui->list_images);
            // Every image starts checked; unchecking one leaves it out of the next run.
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Checked);
        }
    }

    logMoveToEnd();
    for (ImageEntry& entry : images) {
        QString error;
        BoardCorners corners;
        const QString path = QString::fromStdString(entry.path);
        // A corner file replaces detection for its image. Loaded keeps its points as the entry's
        // corner file, Invalid is logged in dark yellow and ignored, and any other status leaves
        // the image to be detected.
        const CornerFileStatus status =
            readCornerFile(path, corners.imagePoints, corners.objectPoints, error);
        if (status == CornerFileStatus::Loaded)
            entry.cornerFile = std::move(corners);
        else if (status == CornerFileStatus::Invalid)
            logAppend(tr("Corner file %1 ignored: %2").arg(cornerFilePath(path), error), Qt::darkYellow);
    }
    logColor(Qt::black);
    // Copies each corner file into standIn, so the first run already uses them. It also clears the
    // detection cache.
    resetDetections();
    // The last run belongs to the images before.
    lastRun = IntrinsicCalibrationResult();

    setWindowTitle(QString("%1 - %2").arg(titleText, lastDirectory));
    loadSensorIntrinsics();
    ui->button_calibrate->setEnabled(true);
    // Outlier removal and undistortion start off for each new list.
    ui->group_outliers->setChecked(false);
    ui->check_undistort->setChecked(false);
    // With lastRun reset, the scene holds only the world axes.
    drawLastRun();
    // Runs outside the blocker, so the selection change shows the first image.
    if (ui->list_images->count() > 0)
        ui->list_images->setCurrentRow(0);
}

void IntrChessCalibWin::resetDetections()
{
    if (running)
        return;
    detectionCache.clear();
    for (ImageEntry& entry : images)
        entry.standIn = entry.cornerFile;
    // The last run's corners and their projections went with the
    // detections; its poses, errors and colours stay until the next run.
    lastRunCornersHeld = false;
    on_list_images_itemSelectionChanged();
}

void IntrChessCalibWin::loadSensorIntrinsics()
{
    // Released first, so a sensor without intrinsics leaves K and kc empty rather than holding the
    // previous sensor's values.
    K.release();
    kc.release();
    const int index = ui->combo_sensor->currentIndex();
    // With no sensor chosen, the guess and both fix boxes are unchecked and disabled, so
    // calibrationFlags cannot ask for a guess.
    if (index < 0) {
        ui->check_use_intrinsic_guess->setChecked(false);
        ui->check_use_intrinsic_guess->setEnabled(false);
        ui->check_fix_focal->setChecked(false);
        ui->check_fix_focal->setEnabled(false);
        ui->check_fix_pp->setChecked(false);
        ui->check_fix_pp->setEnabled(false);
        return;
    }
    cv::Size size;
    // The signal fills K, kc and size by reference. The size is not used afterwards.
    emit getIntrinsics(index, K, kc, size);
    if (!K.empty()) {
        ui->check_use_intrinsic_guess->setEnabled(true);
        // The guess keeps its check, and the fix boxes are enabled to match it.
        on_check_use_intrinsic_guess_toggled(ui->check_use_intrinsic_guess->isChecked());
    } else {
        ui->check_use_intrinsic_guess->setChecked(false);
        ui->check_use_intrinsic_guess->setEnabled(false);
        ui->check_fix_focal->setEnabled(false);
        ui->check_fix_pp->setEnabled(false);
    }
    // Undistortion needs both a camera matrix and distortion coefficients.
    if (!K.empty() && !kc.empty()) {
        ui->check_undistort->setEnabled(true);
    } else {
        ui->check_undistort->setChecked(false);
        ui->check_undistort->setEnabled(false);
    }
}

int IntrChessCalibWin::calibrationFlags() const
{
    // An option counts only when it is checked and enabled within the
    // calibration options (the run disables the whole group while it runs).
    const QWidget* group = ui->group_calibration_options;
    auto on = [group](const QAbstractButton* box) { return box->isChecked() && box->isEnabledTo(group); };

    // Example: guess and "fix focal" checked, radial distortion on with nothing fixed, tangential
    // off gives USE_INTRINSIC_GUESS | FIX_FOCAL_LENGTH | ZERO_TANGENT_DIST.
    int flags = 0;
    if (on(ui->check_use_intrinsic_guess)) {
        flags |= cv::CALIB_USE_INTRINSIC_GUESS;
        // The focal and principal-point fixes count only together with the guess. Without it they
        // are dropped even when checked.
        if (on(ui->check_fix_focal))
            flags |= cv::CALIB_FIX_FOCAL_LENGTH;
        if (on(ui->check_fix_pp))
            flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
    }
    if (on(ui->check_fix_aspect_ratio))
        flags |= cv::CALIB_FIX_ASPECT_RATIO;
    if (ui->group_use_radial_distortion->isChecked()) {
        if (on(ui->check_fix_k1))
            flags |= cv::CALIB_FIX_K1;
        if (on(ui->check_fix_k2))
            flags |= cv::CALIB_FIX_K2;
        if (on(ui->check_fix_k3))
            flags |= cv::CALIB_FIX_K3;
        // The rational model and its k4 to k6 fixes count only inside a checked radial distortion
        // group.
        if (on(ui->check_use_rational_model)) {
            flags |= cv::CALIB_RATIONAL_MODEL;
            if (on(ui->check_fix_k4))
                flags |= cv::CALIB_FIX_K4;
            if (on(ui->check_fix_k5))
                flags |= cv::CALIB_FIX_K5;
            if (on(ui->check_fix_k6))
                flags |= cv::CALIB_FIX_K6;
        }
    } else {
        // No radial distortion: k1 to k3 stay at the zeros the run starts from.
        flags |= cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3;
    }
    // Tangential distortion off keeps p1 and p2 at zero.
    if (!on(ui->check_use_tangential_distortion))
        flags |= cv::CALIB_ZERO_TANGENT_DIST;
    return flags;
}

cv::Mat IntrChessCalibWin::loadImage(size_t i, int flags) const
{
    cv::Mat image;
    if (i >= images.size())
        return image;
    // Returns an empty Mat for an index past the list or a file that cannot be read. Callers test
    // empty().
    image = cv::imread(images[i].path, flags);
    // Flip code 1 mirrors about the vertical axis, as the run is told through input.mirror.
    if (!image.empty() && ui->check_mirror->isChecked())
        cv::flip(image, image, 1);
    return image;
}

void IntrChessCalibWin::on_button_calibrate_clicked()
{
    calibrate();
}

void IntrChessCalibWin::calibrate()
{
    // runLogged returns true only when the run took place. The log then goes back to black, so
    // text after a red exception message is not red.
    if (runLogged([this] { runCalibration(); }, tr("OpenCV exception caught: %1"),
                  tr("Unexpected error: %1")))
        logColor(Qt::black);
}

void IntrChessCalibWin::runCalibration()
{
    const WaitCursor waitCursor;
    logMoveToEnd();
    const int n = static_cast<int>(images.size());
    // The range has n steps that logImage sets per image (index + 1), plus one that only a
    // completed run sets, so the bar is full only then.
    ui->progress_bar->setRange(0, n + 1);
    // The snapshot must come before forgetLastRun, so that a refused run can bring back what was
    // shown.
    HeldRun before = holdLastRun();
    // From here on the views show this run's results or none.
    forgetLastRun();

    IntrinsicCalibrationInput input;
    // Each reader has already logged its reason. The views stay cleared.
    if (!gatherRunInput(input))
        return;
    // The header comes with the first image the detection looks at: a run
    // refused before it (intrinsics of another image size) detects nothing.
    bool detecting = false;
    const auto header = [this, &detecting] {
        if (!detecting)
            logAppend(tr("Detecting chessboards: \n"), Qt::black);
        detecting = true;
    };
    IntrinsicRunProgress progress;
    // A false from logImage, meaning abort was raised, ends the detection.
    progress.image = [this, header](size_t i, const std::optional<BoardDetection>& detection, bool reused) {
        header();
        return logImage(i, detection, reused);
    };
    // Repaints so the message appears before the calibration runs. Returns false when abort was
    // raised, so the calibration does not start.
    progress.beforeCalibration = [this] {
        logAppend(tr("Calibration in progress ..."), Qt::black);
        logRepaint();
        return !pollAbort();
    };
    // The dialog's detection cache goes with the input, so images whose earlier detection can be
    // reused are reported with `reused` set.
    lastRun = calibrateIntrinsics(input, detectionCache, progress);
    if (lastRun.error != IntrinsicCalibrationError::ImageSizeMismatch)
        header(); // also over an empty list
    // The criteria are empty when the run ended before the calibration; takeRunCriteria then keeps
    // those of the run before.
    takeRunCriteria(lastRun.criteria);
    // This dialog has no "Fix intrinsics" box, so only the guess can name boxes. Without the
    // guess, startBoxes gives an empty string and the refusal advice puts the board first.
    const RunStart start{ui->combo_sensor->currentText(),
                         startBoxes(input.flags & cv::CALIB_USE_INTRINSIC_GUESS, false), input.K, input.kc};
    // A refusal restores the previous run before logging, so the views return to what they showed
    // and the refused result serves only the log.
    if (isRefusal(lastRun.error)) {
        const IntrinsicCalibrationResult refused = std::move(lastRun);
        restoreLastRun(std::move(before));
        logRunFailure(refused, start);
        return;
    }
    // From here lastRun is this run's result, successful or failed, and its corners count for the
    // image overlays.
    lastRunCornersHeld = true;
    colourImageList(input.images);
    // A logged failure ends here. presentCalibration gives false when the sensor went away during
    // the run.
    if (logRunFailure(lastRun, start) || !presentCalibration(lastRun))
        return;
    // A threshold of -1 means outlier removal was not asked for.
    applyOutlierRemoval(lastRun, input.outlierThreshold >= 0);
    on_list_images_itemSelectionChanged();
    ui->progress_bar->setValue(n + 1);
}

bool IntrChessCalibWin::gatherRunInput(IntrinsicCalibrationInput& input)
{
    // Stops at the first reader that fails; each logs its own reason in red.
    if (!takeChessboardOptions(input.board) || !takeTermCriteria(input.criteria) ||
        !readOutlierThreshold(input.outlierThreshold))
        return false;
    input.flags = calibrationFlags();
    const int sensor = ui->combo_sensor->currentIndex();
    if (sensor < 0) {
        logAppend(noSensorChosenText(ui->combo_sensor, tr("camera"), tr("Select Camera")), Qt::red);
        return false;
    }

    // Initial intrinsics, kept apart from the members so that nothing that
    // happens while events are processed can change what the run starts from.
    cv::Mat runK, runKc;
    if (input.flags & cv::CALIB_USE_INTRINSIC_GUESS) {
        emit getIntrinsics(sensor, runK, runKc, input.intrinsicsSize);
        // The clones give the run buffers of its own, so later changes to the sensor's matrices
        // cannot reach what it starts from.
        runK = runK.clone();
        runKc = runKc.clone();
        // A guess without intrinsics falls back to a plain calibration. The focal and
        // principal-point fixes go too, since they only apply under the guess.
        if (runK.empty()) {
            logAppend(tr("'%1' has no intrinsics to start from; calibrating without the intrinsic guess.")
                          .arg(ui->combo_sensor->currentText()),
                      Qt::darkYellow);
            input.flags &=
                ~(cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_FOCAL_LENGTH | cv::CALIB_FIX_PRINCIPAL_POINT);
        }
    }
    // With radial distortion off, five zeros replace any guessed coefficients. The FIX_K1 to K3
    // flags from calibrationFlags keep k1 to k3 at zero.
    if (!ui->group_use_radial_distortion->isChecked())
        runKc = cv::Mat::zeros(1, 5, CV_64F);
    // A rational model with no start coefficients gets eight zeros, leaving room for k4 to k6.
    if ((input.flags & cv::CALIB_RATIONAL_MODEL) && runKc.empty())
        runKc = cv::Mat::zeros(1, 8, CV_64F);
    // The members now hold the run's start, used for the undistortion view, until
    // presentCalibration or restoreLastRun replaces them.
    K = runK;
    kc = runKc;
    input.K = runK;
    input.kc = runKc;

    input.mirror = ui->check_mirror->isChecked();
    for (size_t i = 0; i < images.size(); ++i) {
        // List rows and images share indices, so row i's check state decides whether image i is
        // used.
        const bool checked = ui->list_images->item(static_cast<int>(i))->checkState() == Qt::Checked;
        input.images.push_back({images[i].path, checked, images[i].standIn});
    }
    return true;
}

bool IntrChessCalibWin::readOutlierThreshold(double& threshold)
{
    // -1 tells runCalibration that no outliers are to be removed.
    threshold = -1;
    if (!ui->group_outliers->isChecked())
        return true;
    QString error;
    // When the field cannot be read, its own error text is logged with the aborting suffix.
    if (!readNumberField(ui->edit_outlier, threshold, error)) {
        logAppend(error + tr(", aborting...\n"), Qt::red);
        return false;
    }
    return true;
}

bool IntrChessCalibWin::logImage(size_t index, const std::optional<BoardDetection>& detection, bool reused)
{
    const bool goOn = logDetectionStep(index, detection, reused);
    // An unselected image (no detection) or a detector error needs nothing beyond what
    // logDetectionStep logged.
    if (!detection || detection->outcome == BoardDetection::Outcome::Error)
        return goOn;
    if (!detection->found()) {
        // An image without a board is unchecked, so later runs skip it until it is checked again.
        ui->list_images->item(static_cast<int>(index))->setCheckState(Qt::Unchecked);
        if (!detection->readable()) {
            logAppend(tr("Could not open image: ") + QString::fromStdString(images[index].path), Qt::red);
            // The empty paragraph makes the next image numbers start on a line of their own.
            logAppend(QString()); // the next image numbers start a line of their own
        }
    }
    // Only images with a detection that did not end in an error advance the bar.
    ui->progress_bar->setValue(static_cast<int>(index) + 1);
    return goOn;
}

bool IntrChessCalibWin::logRunFailure(const IntrinsicCalibrationResult& result, const RunStart& start)
{
    const QString message = QString::fromStdString(result.message);
    // Returns false only for None. Every other error is logged, mostly in red or through the
    // frame's refusal helpers, and returns true, ending the run.
    switch (result.error) {
    case IntrinsicCalibrationError::None:
        return false;
    case IntrinsicCalibrationError::Aborted:
        logAppend(tr("Calibration aborted \n"), Qt::red);
        break;
    case IntrinsicCalibrationError::NoViews:
        logAppend(tr("Target detection failed on all images or none were selected!\n"), Qt::red);
        logRepaint();
        break;
    case IntrinsicCalibrationError::ImageUnreadable:
        logAppend(tr("Could not open image: ") + message, Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
        break;
    case IntrinsicCalibrationError::NonPlanarNeedsK:
        logAppend(
            tr("If you use a non-planar calibration target, then you need to set initial inrinsic parameters "
               "(fx, fy, cx, cy) for the %1 in the main window!\n")
                .arg(ui->combo_sensor->currentText()),
            Qt::red);
        break;
    case IntrinsicCalibrationError::OpenCvError:
        logAppend(tr("OpenCV exception caught: %1").arg(message), Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
        break;
    case IntrinsicCalibrationError::NotFinite:
        logAppend(tr("The calibration gave no finite result, aborting...\n"), Qt::red);
        break;
    case IntrinsicCalibrationError::PointsOutOfBounds: {
        const size_t i = result.refusedImage;
        // The index is checked against the list before it is used. fromCornerFile makes the log
        // name the image's corner file.
        const bool fromCornerFile = i < images.size() && images[i].cornerFile;
        logRefusedPoints(i < images.size() ? images[i].path : std::string(), fromCornerFile, result.message);
        break;
    }
    case IntrinsicCalibrationError::NonPositiveFocalLength:
        logNonPositiveFocalLengths(result.message, {start});
        break;
    case IntrinsicCalibrationError::StartOutOfBounds:
        // false: this dialog has no "Fix intrinsics" box.
        logRefusedStart(ui->combo_sensor->currentText(), result.message, false);
        break;
    case IntrinsicCalibrationError::ImageSizeMismatch:
        logAppend(imageSizeRefusal(ui->combo_sensor->currentText(), result.intrinsicsSize, result.imageSize,
                                   tr("The images"),
                                   tr("\"Calibrate\" with \"Use intrinsic guess\" unchecked")),
                  Qt::red);
        logColor(Qt::black);
        break;
    case IntrinsicCalibrationError::ResultOutOfBounds:
    case IntrinsicCalibrationError::RmsAboveHalfCornerSpacing:
        // ResultOutOfBounds is reported as OutsideStartBound, and the RMS error as its own fault.
        logRefusedResult(ui->combo_sensor->currentText(),
                         result.error == IntrinsicCalibrationError::ResultOutOfBounds
                             ? CalibratedResultFault::OutsideStartBound
                             : CalibratedResultFault::RmsAboveHalfCornerSpacing,
                         result.message, {start});
        break;
    }
    return true;
}

bool IntrChessCalibWin::presentCalibration(const IntrinsicCalibrationResult& result)
{
    // K and kc must take the result before logResult, which prints the intrinsics from the
    // members.
    K = result.K;
    kc = result.kc;
    logResult(result);
    if (!kc.empty())
        ui->check_undistort->setEnabled(true);

    const int sensor = ui->combo_sensor->currentIndex();
    // The sensor can disappear while a run is going on, for example when refreshSensors refills
    // the combo.
    if (sensor < 0) {
        // The sensor went away during the run: the result goes nowhere and
        // is not shown.
        logAppend(noSensorChosenText(ui->combo_sensor, tr("camera"), tr("Select Camera")), Qt::black);
        forgetLastRun();
        return false;
    }
    cv::Size imageSize = result.imageSize;
    emit updateIntrinsics(sensor, K, kc, imageSize);
    // The sensor now has intrinsics, so the guess box can be enabled and its fix boxes follow it.
    ui->check_use_intrinsic_guess->setEnabled(true);
    on_check_use_intrinsic_guess_toggled(ui->check_use_intrinsic_guess->isChecked());

    drawLastRun();
    // A failed write is only logged in red. The result stays presented and handed to the sensor.
    writeResultFile(result);
    return true;
}

void IntrChessCalibWin::writeResultFile(const IntrinsicCalibrationResult& result)
{
    const QString path = intrinsicsFilePath();
    QString error;
    if (writeIntrinsicsFile(path, result.imageSize, result.K, result.kc, result.rms, error) ==
        IntrinsicsFileStatus::Ok)
        logAppend(tr("Intrinsics saved to %1").arg(path), Qt::black);
    else
        logAppend(tr("Could not write the intrinsics to %1: %2").arg(path, error), Qt::red);
}

void IntrChessCalibWin::logResult(const IntrinsicCalibrationResult& result)
{
    // The RMS error is printed with six significant digits.
    logAppend(tr("Calibration completed with rms reprojection error: ") + QString::number(result.rms, 'g', 6),
              Qt::black);
    logRefinementEnd(result.refinement, RefinementKind::AfterOpenCv);
    const cv::Mat& stdDev = result.stdDevIntrinsics;
    logAppend(tr("Intrinsics:"));
    // Reads the form now. The form is locked during a run, so the flag matches the run's.
    const bool aspectFixed = calibrationFlags() & cv::CALIB_FIX_ASPECT_RATIO;
    auto f4 = [](double v) { return QString::number(v, 'f', 4); };
    // With the aspect ratio fixed, fx is given the deviation at entry 1, the same as fy; otherwise
    // entry 0.
    logAppend(tr("fx %1 +/- %2").arg(f4(K.at<double>(0, 0)), f4(at(stdDev, aspectFixed ? 1 : 0))));
    logAppend(tr("fy %1 +/- %2").arg(f4(K.at<double>(1, 1)), f4(at(stdDev, 1))));
    logAppend(tr("cx %1 +/- %2").arg(f4(K.at<double>(0, 2)), f4(at(stdDev, 2))));
    logAppend(tr("cy %1 +/- %2").arg(f4(K.at<double>(1, 2)), f4(at(stdDev, 3))));
    if (ui->group_use_radial_distortion->isChecked() && !kc.empty()) {
        logAppend(tr("Distortion coefficients:"));
        struct Line {
            const char* form;
            int value;
            int deviation;
        };
        // value indexes kc in OpenCV's order (k1, k2, p1, p2, k3, k4, k5, k6). deviation indexes
        // stdDev, which starts with fx, fy, cx, cy, so deviation = value + 4. Example: k3 is kc[4]
        // with deviation stdDev[8].
        const Line lines[] = {{"k1 %1 +/- %2", 0, 4},
                              {"k2 %1 +/- %2", 1, 5},
                              {"k3 %1 +/- %2", 4, 8},
                              {"p1 %1 +/- %2", 2, 6},
                              {"p2 %1 +/- %2", 3, 7}};
        // A coefficient that is exactly 0, such as p1 and p2 with tangential distortion off, gets
        // no line.
        for (const Line& line : lines)
            if (at(kc, line.value) != 0.0)
                logAppend(tr(line.form).arg(f4(at(kc, line.value)), f4(at(stdDev, line.deviation))));
        if (ui->check_use_rational_model->isChecked()) {
            const Line rational[] = {
                {"k4 %1 +/- %2", 5, 9}, {"k5 %1 +/- %2", 6, 10}, {"k6 %1 +/- %2", 7, 11}};
            for (const Line& line : rational)
                if (at(kc, line.value) != 0.0)
                    logAppend(tr(line.form).arg(f4(at(kc, line.value)), f4(at(stdDev, line.deviation))));
        }
    }
}

void IntrChessCalibWin::applyOutlierRemoval(const IntrinsicCalibrationResult& result, bool removeOutliers)
{
    // Runs only when removal was asked for and the calibration succeeded.
    if (!removeOutliers || !result.ok())
        return;
    logAppend(tr("Detecting outliers: "), Qt::black);
    bool found = false;
    // Bounded by both lists. Each affected image is logged with its zero-based index and its
    // outlier count, for example "3: 2".
    for (size_t i = 0; i < result.views.size() && i < images.size(); ++i) {
        const std::optional<IntrinsicViewFit>& fit = result.views[i].fit;
        if (!fit || fit->outliers.empty())
            continue;
        found = true;
        logInsert(QString::number(i) + ": " + QString::number(fit->outliers.size()) + "  ", Qt::black);
        // The next run calibrates without them; an image that lost every
        // corner is detected again.
        if (fit->kept.imagePoints.empty())
            images[i].standIn.reset();
        else
            images[i].standIn = fit->kept;
    }
    if (!found) {
        logInsert(tr("none"), Qt::black);
        return;
    }
    logAppend(tr("Calibrate again to exclude the detected outliers!"), QColor(255, 0, 0));
    // Text logged afterwards goes back to black.
    logColor(QColor(0, 0, 0));
}

bool IntrChessCalibWin::isRefusal(IntrinsicCalibrationError error)
{
    // These errors refuse a run before or after its calibration, and the caller restores the
    // previous run. Aborted, NoViews, ImageUnreadable, NonPlanarNeedsK, OpenCvError and NotFinite
    // instead leave their failed result as lastRun.
    return error == IntrinsicCalibrationError::PointsOutOfBounds ||
           error == IntrinsicCalibrationError::NonPositiveFocalLength ||
           error == IntrinsicCalibrationError::StartOutOfBounds ||
           error == IntrinsicCalibrationError::ImageSizeMismatch ||
           error == IntrinsicCalibrationError::ResultOutOfBounds ||
           error == IntrinsicCalibrationError::RmsAboveHalfCornerSpacing;
}

IntrChessCalibWin::HeldRun IntrChessCalibWin::holdLastRun() const
{
    // The list backgrounds go into the snapshot because colourImageList repaints them for the new
    // run.
    return {lastRun, K, kc, lastRunCornersHeld, listBackgrounds(ui->list_images)};
}

void IntrChessCalibWin::restoreLastRun(HeldRun held)
{
    lastRun = std::move(held.run);
    K = held.K;
    kc = held.kc;
    lastRunCornersHeld = held.cornersHeld;
    setListBackgrounds(ui->list_images, held.listBackgrounds);
    // After the restore, the scene and the shown image are redrawn from the brought-back run.
    drawLastRun();
    on_list_images_itemSelectionChanged();
}

void IntrChessCalibWin::forgetLastRun()
{
    lastRun = IntrinsicCalibrationResult();
    // With no run images, and no fit in a reset result, the colouring falls to the last case and
    // clears every item's background.
    colourImageList({});
    drawLastRun();
    on_list_images_itemSelectionChanged();
}

void IntrChessCalibWin::colourImageList(const std::vector<IntrinsicImage>& runImages)
{
    for (int i = 0; i < ui->list_images->count(); ++i) {
        const size_t u = static_cast<size_t>(i);
        QListWidgetItem* item = ui->list_images->item(i);
        // Three cases: an image with a fit gets its error colour; an image the run found a board
        // in but that was not selected gets white; any other image gets the default background.
        if (fitOf(u)) {
            const cv::Vec3b rgb = listColourOf(u);
            item->setBackground(QColor(rgb[0], rgb[1], rgb[2], 255));
        } else if (u < runImages.size() && !runImages[u].selected && u < lastRun.views.size() &&
                   lastRun.views[u].corners) {
            item->setBackground(QColor(Qt::white)); // a board the run did not use
        } else {
            item->setBackground(QBrush());
        }
    }
}

void IntrChessCalibWin::drawLastRun()
{
    // The scene is rebuilt from scratch on every call.
    renderer->RemoveAllViewProps();
    if (lastRun.ok() && !lastRun.views.empty()) {
        // The boards as the run saw them, whatever the form says now.
        const ChessboardOptions& board = lastRun.board;
        const cv::Size2d targetSquare(board.squareWidth, board.squareHeight);
        std::vector<cv::Mat> tvecs;
        for (size_t i = 0; i < lastRun.views.size(); ++i) {
            const IntrinsicViewFit* fit = fitOf(i);
            if (!fit)
                continue;
            drawTarget(renderer, fit->rvec, fit->tvec, board.patternSize, targetSquare, viewColourOf(i),
                       false);
            tvecs.push_back(fit->tvec);
        }
        // The frustum is scaled by the farthest board's distance, so every drawn board fits inside
        // the view.
        drawFrustum(renderer, lastRun.K, lastRun.imageSize, maxTranslationNorm(tvecs), "");
    }
    // The world axes are drawn even when no run can be shown.
    drawWorldAxes(renderer, "");
    renderSceneView(ui->widget_vtk);
}

const IntrinsicViewFit* IntrChessCalibWin::fitOf(size_t i) const
{
    // Returns null when the run failed, when i lies past its views, or when the view has no fit.
    // Every per-image accessor below goes through it.
    if (!lastRun.ok() || i >= lastRun.views.size() || !lastRun.views[i].fit)
        return nullptr;
    return &*lastRun.views[i].fit;
}

cv::Point3d IntrChessCalibWin::viewColourOf(size_t i) const
{
    const IntrinsicViewFit* fit = fitOf(i);
    if (!fit)
        return cv::Point3d();
    // smallest and largest are taken over all fitted views. Example: errors 0.2, 0.5 and 0.8 px
    // give the range 0.2 to 0.8, and the 0.5 view sits halfway along it.
    double smallest = 1e100, largest = 0;
    for (const IntrinsicView& view : lastRun.views) {
        if (!view.fit)
            continue;
        smallest = std::min(smallest, view.fit->reprojError);
        largest = std::max(largest, view.fit->reprojError);
    }
    return errorColor(fit->reprojError, smallest, largest);
}

cv::Vec3b IntrChessCalibWin::listColourOf(size_t i) const
{
    // Images without a fit get a zero colour.
    return fitOf(i) ? toRgb255(viewColourOf(i)) : cv::Vec3b();
}

std::vector<cv::Vec3b> IntrChessCalibWin::cornerColoursOf(const IntrinsicViewFit& fit) const
{
    std::vector<cv::Vec3b> colours;
    // Each corner is coloured against its own view's error range, not the range over all views.
    for (const double e : fit.reprojErrors)
        colours.push_back(toRgb255(errorColor(e, fit.smallest, fit.largest)));
    return colours;
}

std::vector<std::vector<cv::Point2f>> IntrChessCalibWin::detectedImagePoints() const
{
    ChessboardOptions options;
    QString error;
    const bool optionsRead = readChessboardOptions(options, error);
    std::vector<std::vector<cv::Point2f>> points(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        if (images[i].standIn) {
            points[i] = images[i].standIn->imagePoints;
            continue;
        }
        DetectionRequest request;
        request.path = images[i].path;
        request.mirror = ui->check_mirror->isChecked();
        // The lookup uses the path, the mirror flag and the current options. A miss, or an image
        // without a board, leaves its entry empty.
        const std::optional<BoardDetection> held =
            optionsRead ? detectionCache.find(request, options) : std::nullopt;
        if (held && held->found())
            points[i] = held->corners;
    }
    return points;
}

std::vector<std::vector<cv::Point2f>> IntrChessCalibWin::reprojectedImagePoints() const
{
    std::vector<std::vector<cv::Point2f>> points(images.size());
    // Stays all empty after resetDetections until the next run holds corners again.
    if (!lastRunCornersHeld)
        return points;
    for (size_t i = 0; i < images.size(); ++i)
        if (const IntrinsicViewFit* fit = fitOf(i))
            points[i] = fit->reprojectedPoints;
    return points;
}

std::vector<double> IntrChessCalibWin::viewErrors() const
{
    // Images without a fit report 0.
    std::vector<double> errors(images.size(), 0.0);
    for (size_t i = 0; i < images.size(); ++i)
        if (const IntrinsicViewFit* fit = fitOf(i))
            errors[i] = fit->reprojError;
    return errors;
}

std::vector<cv::Vec3b> IntrChessCalibWin::imageListColours() const
{
    std::vector<cv::Vec3b> colours(images.size());
    for (size_t i = 0; i < images.size(); ++i)
        colours[i] = listColourOf(i);
    return colours;
}

std::vector<std::vector<cv::Vec3b>> IntrChessCalibWin::cornerColours() const
{
    std::vector<std::vector<cv::Vec3b>> colours(images.size());
    for (size_t i = 0; i < images.size(); ++i)
        if (const IntrinsicViewFit* fit = fitOf(i))
            colours[i] = cornerColoursOf(*fit);
    return colours;
}

std::vector<cv::Vec2d> IntrChessCalibWin::cornerErrorRanges() const
{
    // Images without a fit get the inverted range 1e100 to 0, the same start that viewColourOf's
    // search uses.
    std::vector<cv::Vec2d> ranges(images.size(), cv::Vec2d(1e100, 0));
    for (size_t i = 0; i < images.size(); ++i)
        if (const IntrinsicViewFit* fit = fitOf(i))
            ranges[i] = cv::Vec2d(fit->smallest, fit->largest);
    return ranges;
}

void IntrChessCalibWin::on_list_images_itemSelectionChanged()
{
    // The list's own signals stay blocked while the image is shown.
    const QSignalBlocker blocker(ui->list_images);
    try {
        showSelectedImage();
    } catch (const cv::Exception&) {
        // A file OpenCV refuses to read (such as one whose header claims a
        // huge image): nothing of it can be shown.
        errorPanel.hide();
        ui->image_label->setImage(blankImage());
    }
}

cv::Mat IntrChessCalibWin::blankImage() const
{
    // A plain grey image of 235, sized like the last run's images or 640x480 when no run gave a
    // size.
    const cv::Size size = lastRun.imageSize.area() > 0 ? lastRun.imageSize : cv::Size(640, 480);
    return cv::Mat(size, CV_8UC1, cv::Scalar(235));
}

void IntrChessCalibWin::showSelectedImage()
{
    // Nothing is done while the image label is hidden or no row is current.
    if (!ui->image_label->isVisible() || !ui->list_images->currentItem())
        return;
    const int row = ui->list_images->currentRow();
    if (row < 0 || static_cast<size_t>(row) >= images.size())
        return;
    const size_t i = static_cast<size_t>(row);
    const cv::Mat image = loadImage(i, cv::IMREAD_COLOR);
    if (image.empty()) {
        // The file went away after it was opened: there is nothing to show.
        errorPanel.hide();
        ui->image_label->setImage(blankImage());
        return;
    }

    // The undistorted view takes precedence and shows no corners, errors or axes.
    if (!K.empty() && !kc.empty() && ui->check_undistort->isChecked()) {
        cv::Mat undistorted;
        cv::undistort(image, undistorted, K, kc);
        ui->image_label->setImage(undistorted);
        return;
    }

    // The overlay needs held corners, a fit for this image and a checked row. Otherwise the plain
    // image is shown.
    const IntrinsicViewFit* fit = lastRunCornersHeld ? fitOf(i) : nullptr;
    if (!fit || ui->list_images->currentItem()->checkState() != Qt::Checked) {
        errorPanel.hide();
        ui->image_label->setImage(image);
        return;
    }
    errorPanel.show(fit->reprojError, listColourOf(i), fit->smallest, fit->largest);
    // The axes are projected with the run's own K, kc and square size, not with the members, which
    // may already hold another start.
    errorPanel.drawView(image, fit->kept.imagePoints, cornerColoursOf(*fit), fit->reprojectedPoints,
                        projectBoardAxes(fit->rvec, fit->tvec, lastRun.K, lastRun.kc,
                                         lastRun.board.squareWidth, lastRun.board.squareHeight));
}

void IntrChessCalibWin::on_check_use_rational_model_toggled(bool checked)
{
    // Every toggle unchecks k4 to k6, so the rational coefficients start free, and shows the boxes
    // only while the model is on.
    for (QCheckBox* box : {ui->check_fix_k4, ui->check_fix_k5, ui->check_fix_k6}) {
        box->setChecked(false);
        box->setVisible(checked);
    }
}

void IntrChessCalibWin::on_group_use_radial_distortion_toggled(bool checked)
{
    if (checked)
        return;
    // Turning radial distortion off fixes k1 to k3 in the form too. Turning it back on leaves them
    // checked until they are unchecked by hand.
    ui->check_fix_k1->setChecked(true);
    ui->check_fix_k2->setChecked(true);
    ui->check_fix_k3->setChecked(true);
    ui->check_use_rational_model->setChecked(false);
}

void IntrChessCalibWin::on_button_select_10_clicked()
{
    if (running)
        return;
    // The generator is seeded once and reused for every later click.
    static std::mt19937 generator{std::random_device{}()};
    const int n = ui->list_images->count();
    std::vector<int> rows(static_cast<size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    std::shuffle(rows.begin(), rows.end(), generator);
    for (int i = 0; i < n; ++i)
        ui->list_images->item(i)->setCheckState(Qt::Unchecked);
    // Example: 25 images leave 10 random rows checked; 4 images leave all 4 checked.
    for (int k = 0; k < std::min(10, n); ++k)
        ui->list_images->item(rows[static_cast<size_t>(k)])->setCheckState(Qt::Checked);
}

void IntrChessCalibWin::on_combo_sensor_currentIndexChanged(int)
{
    if (!running)
        loadSensorIntrinsics();
}

void IntrChessCalibWin::on_check_use_intrinsic_guess_toggled(bool checked)
{
    // Only enables or disables the boxes. Their checks stay, and calibrationFlags ignores them
    // while the guess is off.
    ui->check_fix_focal->setEnabled(checked);
    ui->check_fix_pp->setEnabled(checked);
}

void IntrChessCalibWin::on_check_undistort_toggled(bool)
{
    on_list_images_itemSelectionChanged();
}

void IntrChessCalibWin::on_check_radon_detection_toggled(bool checked)
{
    // The sub-pixel options are disabled while radon detection is on. Either way the cached
    // detections no longer match.
    ui->group_corner_subpix->setEnabled(!checked);
    resetDetections();
}

void IntrChessCalibWin::on_check_mirror_stateChanged(int)
{
    // Mirroring changes the pixels the detector sees, so earlier detections are dropped.
    resetDetections();
}

void IntrChessCalibWin::on_spin_corner_count_x_valueChanged(int)
{
    resetDetections();
}

void IntrChessCalibWin::on_spin_corner_count_y_valueChanged(int)
{
    resetDetections();
}

void IntrChessCalibWin::on_edit_corners_width_editingFinished()
{
    // editingFinished also fires when the text did not change, and the detections are dropped then
    // as well.
    resetDetections();
}

void IntrChessCalibWin::on_edit_corners_height_editingFinished()
{
    resetDetections();
}

void IntrChessCalibWin::on_check_normalize_image_stateChanged(int)
{
    resetDetections();
}

void IntrChessCalibWin::on_spin_win_size_valueChanged(int)
{
    resetDetections();
}

void IntrChessCalibWin::on_edit_zero_zone_x_editingFinished()
{
    resetDetections();
}

void IntrChessCalibWin::on_edit_zero_zone_y_editingFinished()
{
    resetDetections();
}
