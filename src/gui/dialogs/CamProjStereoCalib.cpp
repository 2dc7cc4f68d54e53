/*
 * Calibrates a projector alone, or a camera and a projector as a stereo pair, from folders of Gray
 * code captures, and shows the results. loadImageFolder fills the tree model with one checkable
 * row per set and one child row per image, whose PathRole holds the file path. gatherSets turns
 * those rows into CamProjSet records, merged with the stage results cached in imageSets. A run
 * reports each step through progressLogger and logProgress, which log it and poll for an abort;
 * storeSets then takes the records back, and the present functions keep the matrices, emit them,
 * write a YAML file, colour the rows and draw the 3D scene and the views. imageSets, projViews and
 * projCornerErrors are indexed by set row, and the option slots clear a stage's results whenever
 * its fields change, so the next run computes that stage again.
 */
#include "gui/dialogs/CamProjStereoCalib.h"

#include "core/calib/reprojection.h"
#include "core/geometry/error_colors.h"
#include "core/geometry/rotation_checks.h"
#include "core/structured_light/decoded_views.h"
#include "core/structured_light/gray_code_decoder.h"
#include "core/structured_light/gray_code_pattern.h"
#include "core/structured_light/image_sets.h"
#include "gui/dialogs/TreeModel.h"
#include "gui/views/number_field.h"
#include "gui/views/scene_builders.h"
#include "gui/views/settings.h"
#include "ui_CamProjStereoCalib.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>

namespace {

// The background of a set that a run skipped (unchecked) or in which no board was found. It is
// painted explicitly, unlike an invalid QColor, which setRowBackground turns into no background at
// all.
const QColor kWhite(255, 255, 255, 255);

// Takes element 0 as red, 1 as green and 2 as blue, fully opaque, as the row colours of the error
// scale need.
QColor rowColour(const cv::Vec3b& rgb)
{
    return QColor(rgb[0], rgb[1], rgb[2], 255);
}

// A status with only the NoImageSets error, so that presentStop reports an empty image list the
// same way a run would.
CamProjStatus noImageSets()
{
    CamProjStatus status;
    status.error = CamProjRunError::NoImageSets;
    return status;
}

} // namespace

CamProjStereoCalib::CamProjStereoCalib(QWidget* parent, std::vector<QString> names)
    : ChessboardDialog(parent), sensorNames(std::move(names))
{
    // The model and the generated form must exist before anything below reads the widgets; the
    // destructor deletes both.
    model = new TreeModel(this);
    ui = new Ui::CamProjStereoCalib;
    ui->setupUi(this);
    ui->imageTree->setModel(model);
    // drawCurrentView maps the tab numbers 0 to 3 onto the camera, projector and two decoded views
    // as they stand after this removal.
    ui->tab_img_view->removeTab(2);
    initChessboardFrame(chessboardFormOf(ui));

    // Each field is named in its error messages; the resolution fields use the group title with
    // "(width)" or "(height)" appended, and allow 1 to 65535 pixels.
    const QString resolution = ui->group_projector_resolution->title();
    setNumberField(ui->edit_proj_width, tr("%1 (width)").arg(resolution), NumberRange::whole(1, 65535));
    setNumberField(ui->edit_proj_height, tr("%1 (height)").arg(resolution), NumberRange::whole(1, 65535));
    setNumberField(ui->edit_m, ui->label_m->text(), NumberRange::whole(0, 255));
    // A percentage from 0 to 99; readDecodingOptions divides it by 100 into the black level.
    setNumberField(ui->edit_b, ui->label_b->text(), NumberRange::whole(0, 99));
    setNumberField(ui->edit_homography_win, ui->label_4->text(), NumberRange::wholeAtLeast(1));
    setNumberField(ui->edit_threshold, ui->label_5->text(), NumberRange::whole(0, 255));
    // above(0) refuses 0 itself, so the RANSAC reprojection threshold is always strictly positive.
    setNumberField(ui->edit_reproj_err, ui->label_max_reproj_err->text(), NumberRange::above(0));
    initTermCriteriaFields(ui->edit_max_iterations, ui->label_max_iterations, ui->edit_accuracy,
                           ui->label_epsilon, LevMarq::kMaxIterations);
    setNumberField(ui->edit_proj_outlier, ui->label_6->text(), NumberRange::above(0));

    // Restores the saved field values and imageDir; the destructor saves them again with
    // saveSettings.
    loadSettings(this, imageDir);
    titleText = tr("Camera Projector Calibration");

    // Both groups of error labels start hidden; only drawDeviceErrors shows them, once a set has a
    // calibrated pose.
    hideErrorLabels(false);
    hideErrorLabels(true);
    // These widgets are hidden but keep their check states: projectorRunFlags and
    // logProjectorIntrinsics still read the rational model and k4 to k6 boxes, and the detect and
    // decode slots stay connected to their hidden buttons.
    for (QWidget* w :
         std::initializer_list<QWidget*>{ui->check_use_rational_model, ui->check_fix_k4, ui->check_fix_k5,
                                         ui->check_fix_k6, ui->button_detect_chessboards, ui->button_decode})
        w->hide();

    // Connected after setModel, because setModel gives the tree a new selection model; a
    // connection made earlier would be to the old one.
    connect(ui->imageTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex& previous) {
                onImageTreeCurrentChanged(current, previous);
            });

    // Both combo boxes list every sensor. With two or more, the projector defaults to the second,
    // so the default pair passes the stereo check that camera and projector differ.
    for (const QString& name : sensorNames) {
        ui->combo_cam->addItem(name);
        ui->combo_projector->addItem(name);
    }
    if (sensorNames.size() >= 2)
        ui->combo_projector->setCurrentIndex(1);

    // The renderer is used by every scene drawing, starting with showEmptyScene.
    renderer = setupChessboardSceneView(ui->widget_vtk);
    fitPanelsToTheirTexts();
    for (ImageLabel* view : {ui->cam_view, ui->proj_view, ui->decode_x, ui->decode_y})
        showNoImage(view, tr("No image set selected"));

    // While a run walks the sets, nothing may change the sets, the options or
    // the chosen sensors; the two calibrate buttons stay live as "Abort".
    setRunLockedWidgets(
        {ui->combo_cam, ui->combo_projector, ui->imageTree, ui->change_dir_button,
         ui->group_projector_resolution, ui->group_chessboard, ui->group_corner_subpix, ui->group_gray_code,
         ui->group_proj_corner_detect, ui->group_term_criteria, ui->check_use_intrinsic_guess,
         ui->check_fix_focal, ui->check_fix_pp, ui->check_fix_aspect_ratio, ui->group_use_radial_distortion,
         ui->check_use_tangential_distortion, ui->group_proj_outliers, ui->tab_calib_options});
}

CamProjStereoCalib::~CamProjStereoCalib()
{
    // Called while the widgets still exist, before ui is deleted below.
    saveSettings(this, imageDir);
    // The model is a child of this dialog; deleting it here also removes it from the dialog's
    // children, so it is not deleted twice.
    delete model;
    model = nullptr;
    delete ui;
}

// The option pages scroll up and down but never sideways, so each is as wide
// as its widest line; the view tabs are all in sight. The window opens at its
// form's size or, where the texts need more, wider.
void CamProjStereoCalib::fitPanelsToTheirTexts()
{
    for (QScrollArea* area : {ui->scroll_target_detection, ui->scroll_calibration}) {
        // A caption or a check box is never narrower than its text.
        for (QWidget* w : area->widget()->findChildren<QWidget*>()) {
            const auto* label = qobject_cast<QLabel*>(w);
            // Labels that do not wrap, check boxes and radio buttons get a Minimum horizontal
            // policy, so the layout cannot make them narrower than their text and the
            // minimumSizeHint below covers every line.
            if ((label && !label->wordWrap()) || qobject_cast<QCheckBox*>(w) ||
                qobject_cast<QRadioButton*>(w))
                w->setSizePolicy(QSizePolicy::Minimum, w->sizePolicy().verticalPolicy());
        }
        // The scroll bar's width is added so that the vertical bar never covers content and no
        // horizontal bar is needed.
        area->setMinimumWidth(area->widget()->minimumSizeHint().width() +
                              area->verticalScrollBar()->sizeHint().width());
    }
    ui->tab_img_view->setMinimumWidth(ui->tab_img_view->tabBar()->sizeHint().width());
    // The views take the height; the log keeps a few lines.
    ui->splitter->setStretchFactor(0, 1);
    ui->splitter->setStretchFactor(1, 0);
    // Eight text lines of the log's font; at construction height() is the form's height, and the
    // views get the rest of it.
    const int logHeight = 8 * ui->text_log->fontMetrics().lineSpacing();
    ui->splitter->setSizes({height() - logHeight, logHeight});
    // expandedTo keeps the current size in each direction unless the minimum hint is larger there.
    resize(size().expandedTo(minimumSizeHint()));
}

// ---------------------------------------------------------------------------
// Image sets

int CamProjStereoCalib::setCount() const
{
    // Only top-level rows count: each is one image set, and its children are that set's images.
    return model->rowCount();
}

QModelIndex CamProjStereoCalib::setIndex(int set) const
{
    return model->index(set, 0);
}

bool CamProjStereoCalib::isSetChecked(int set) const
{
    // A partially checked row compares unequal to Qt::Checked and so counts as unchecked.
    return model->data(setIndex(set), Qt::CheckStateRole).toInt() == Qt::Checked;
}

void CamProjStereoCalib::setSetChecked(int set, bool checked)
{
    const QModelIndex index = setIndex(set);
    // An out-of-range set gives an invalid index, and then nothing is changed.
    if (index.isValid())
        model->setData(index, checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
}

void CamProjStereoCalib::setRowBackground(int set, const QColor& colour)
{
    const QModelIndex index = setIndex(set);
    // An invalid colour stores an empty QVariant, which removes the background role so the view
    // paints the row by default.
    if (index.isValid())
        model->setData(index, colour.isValid() ? QVariant(colour) : QVariant(), Qt::BackgroundRole);
}

// The paths of the set's child rows in row order, or an empty list for an out-of-range set.
QStringList CamProjStereoCalib::setImagePaths(int set) const
{
    QStringList paths;
    const QModelIndex parent = setIndex(set);
    if (!parent.isValid())
        return paths;
    for (int i = 0; i < model->rowCount(parent); ++i)
        paths << model->data(model->index(i, 0, parent), PathRole).toString();
    return paths;
}

void CamProjStereoCalib::loadImageFolder(const QString& folder)
{
    // A folder without any set changes nothing: the check comes before imageDir, the model or any
    // result is touched.
    const std::vector<ImageSetFolder> found = listImageSets(folder);
    if (found.empty()) {
        // Refused: the sets already loaded, their results and the folder
        // their results are written to stay as they are.
        logNoImageSets(folder);
        return;
    }
    // imageDir is also where Proj-Intr.yml and Stereo.yml are written after a run.
    imageDir = folder;
    model->clearItems();
    for (const ImageSetFolder& set : found) {
        const int row = model->rowCount();
        // A set whose row cannot be inserted is skipped; an image that cannot be inserted ends its
        // set, which keeps the images inserted before it.
        if (!model->insertItem(row))
            continue;
        const QModelIndex setRow = model->index(row, 0);
        model->setData(setRow, set.name, Qt::DisplayRole);
        model->setData(setRow, set.name, Qt::ToolTipRole);
        model->setData(setRow, Qt::Checked, Qt::CheckStateRole);
        for (int i = 0; i < set.files.size(); ++i) {
            if (!model->insertItem(i, setRow))
                break;
            const QModelIndex imageRow = model->index(i, 0, setRow);
            // The image number is zero-padded to two digits: image 3 of a set, file "a.png", shows
            // as "#03 a.png".
            const QString text = QString("#%1 %2").arg(i, 2, 10, QChar('0')).arg(set.files[i]);
            model->setData(imageRow, text, Qt::DisplayRole);
            model->setData(imageRow, text, Qt::ToolTipRole);
            model->setData(imageRow, set.path + "/" + set.files[i], PathRole);
        }
    }
    // imageSets is resized to the new row count, so it stays parallel to the tree; the detection
    // cache belongs to the old images and is dropped.
    clearImageSetResults();
    detectionCache.clear();
    setWindowTitle(QString("%1 - %2").arg(titleText, folder));

    ui->imageTree->selectionModel()->clearSelection();
    // currentSet and currentImage are reset together with the selection, so that the views cannot
    // point into the old sets.
    currentSet = 0;
    currentImage = 0;
    showEmptyScene();
    for (ImageLabel* view : {ui->cam_view, ui->proj_view, ui->decode_x, ui->decode_y})
        showNoImage(view, tr("No image set selected"));
    hideErrorLabels(false);
    hideErrorLabels(true);
    if (setCount() == 0)
        return;
    const QSignalBlocker blocker(ui->imageTree);
    // The first set becomes selected and current before it is drawn under a wait cursor.
    ui->imageTree->selectionModel()->select(setIndex(0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Current);
    const WaitCursor cursor;
    drawCurrentView();
}

void CamProjStereoCalib::logNoImageSets(const QString& folder)
{
    // Opening the folder of one pose, or a folder without subfolders, is
    // the usual slip: say what the folder should hold.
    const bool looseImages = !QDir(folder).entryList({"*.jpg", "*.bmp", "*.png"}, QDir::Files).isEmpty();
    logAppend(tr("No image sets in %1: expected one subfolder per board pose, each holding that pose's "
                 "captures of the projector patterns as *.png, *.jpg or *.bmp files in name order "
                 "(00 white, 01 black, then every Gray code pattern followed by its inverse).")
                      .arg(folder) +
                  (looseImages ? tr(" This folder holds the images of one pose; open the folder above it.")
                               : QString()),
              Qt::red);
    // Every coloured append in this dialog is followed by logColor(Qt::black), so that later plain
    // appends are not shown in the error colour.
    logColor(Qt::black);
}

cv::Mat CamProjStereoCalib::loadSetImage(int set, int image, SetImageMode mode) const
{
    const QModelIndex parent = setIndex(set);
    // An out-of-range set or image gives an empty Mat, as does a file that cannot be read, since
    // cv::imread returns an empty Mat then; an OpenCV exception is turned into the same empty Mat.
    if (!parent.isValid())
        return cv::Mat();
    const QModelIndex row = model->index(image, 0, parent);
    if (!row.isValid())
        return cv::Mat();
    const std::string path = model->data(row, PathRole).toString().toStdString();
    try {
        const int flags = mode == SetImageMode::Grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR;
        return cv::imread(path, flags);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

void CamProjStereoCalib::clearImageSetResults()
{
    // One empty record per row, so that every set index stays valid for imageSets; the projector
    // views and the projector error cache go as well.
    imageSets.assign(static_cast<size_t>(setCount()), CamProjSet());
    projViews.clear();
    projCornerErrors.clear();
}

void CamProjStereoCalib::clearDetectionStage()
{
    for (CamProjSet& set : imageSets)
        set.clearDetection();
    // The detection cache goes too, so that the next run detects the boards again rather than
    // reusing what it found with the old settings.
    detectionCache.clear();
}

void CamProjStereoCalib::clearDecodingStage()
{
    for (CamProjSet& set : imageSets)
        set.clearDecoding();
    // The projector views are remaps of the decoded maps, so they are dropped together with the
    // maps.
    projViews.clear();
}

void CamProjStereoCalib::clearProjectorCornerStage()
{
    // Only the projector corners go; the boards found and the decoded maps stay for the next run.
    for (CamProjSet& set : imageSets)
        set.clearProjectorCorners();
}

// A run starts without the results of the last one: the per-set poses and
// errors, the projector's error cache, the row colours and the 3D scene.
void CamProjStereoCalib::clearCalibrationResults()
{
    for (CamProjSet& set : imageSets) {
        // With both poses reset, deviceErrorRange returns nothing and drawDeviceErrors shows no
        // errors until a new result arrives.
        set.cam.reset();
        set.proj.reset();
    }
    projCornerErrors.clear();
    for (int i = 0; i < setCount(); ++i)
        setRowBackground(i, QColor());
    showEmptyScene();
}

bool CamProjStereoCalib::readProjectorSize(cv::Size& size, QString& error) const
{
    // The && stops at the first field that cannot be read, so error holds that field's message
    // only.
    return readNumberField(ui->edit_proj_width, size.width, error) &&
           readNumberField(ui->edit_proj_height, size.height, error);
}

bool CamProjStereoCalib::readDecodingOptions(DecodingOptions& options, QString& error) const
{
    int black = 0;
    if (!readNumberField(ui->edit_b, black, error) ||
        !readNumberField(ui->edit_m, options.minDirectLight, error))
        return false;
    // The percentage becomes a fraction: 25 in the field gives a black level of 0.25.
    options.blackLevel = static_cast<float>(black / 100.0);
    return true;
}

// ---------------------------------------------------------------------------
// Gathering a run's input

std::vector<CamProjSet> CamProjStereoCalib::gatherSets() const
{
    // One record per tree row. Stage results cached in imageSets at the same index are carried
    // over; name, files and check state are then always taken from the tree as it is now.
    std::vector<CamProjSet> sets(static_cast<size_t>(setCount()));
    for (int i = 0; i < setCount(); ++i) {
        CamProjSet& set = sets[static_cast<size_t>(i)];
        if (static_cast<size_t>(i) < imageSets.size())
            set = imageSets[static_cast<size_t>(i)];
        // model->data with no role reads Qt::DisplayRole, which loadImageFolder set to the set's
        // folder name.
        set.name = model->data(setIndex(i)).toString().toStdString();
        set.files.clear();
        for (const QString& path : setImagePaths(i))
            set.files.push_back(path.toStdString());
        set.checked = isSetChecked(i);
    }
    return sets;
}

// The options of the three stages; a field that cannot be used is logged.
bool CamProjStereoCalib::readStageOptions(CamProjRunInput& input)
{
    if (!takeChessboardOptions(input.detection))
        return false;
    QString error;
    // With LMedS the threshold field is not read (the || short-circuits) and reprojError stays 0;
    // the LMedS radio slot also disables that field.
    const bool lmeds = ui->radio_outlier_lmeds->isChecked();
    double reprojError = 0;
    const bool ok = readProjectorSize(input.projectorSize, error) &&
                    readNumberField(ui->edit_homography_win, input.corners.window, error) &&
                    readNumberField(ui->edit_threshold, input.corners.threshold, error) &&
                    (lmeds || readNumberField(ui->edit_reproj_err, reprojError, error)) &&
                    readDecodingOptions(input.decoding, error);
    if (!ok) {
        logAppend(error + tr(", aborting...\n"), Qt::red);
        logColor(Qt::black);
        return false;
    }
    input.corners.reprojThreshold = reprojError;
    input.corners.lmeds = lmeds;
    // Kept for the "Projector [W x H] calibration" line that logProgress writes at the calibration
    // stage.
    runProjectorSize = input.projectorSize;
    return true;
}

IntrinsicFlagOptions CamProjStereoCalib::projectorRunFlags() const
{
    IntrinsicFlagOptions o;
    o.useIntrinsicGuess = ui->check_use_intrinsic_guess->isChecked();
    o.fixFocal = ui->check_fix_focal->isChecked();
    o.fixPrincipalPoint = ui->check_fix_pp->isChecked();
    o.fixAspectRatio = ui->check_fix_aspect_ratio->isChecked();
    // The single-projector page has six fixK boxes, k1 to k6, in order; the stereo pages below
    // have only k1 to k3.
    const QCheckBox* fixK[6] = {ui->check_fix_k1, ui->check_fix_k2, ui->check_fix_k3,
                                ui->check_fix_k4, ui->check_fix_k5, ui->check_fix_k6};
    for (int k = 0; k < 6; ++k)
        o.fixK[k] = fixK[k]->isChecked();
    o.rationalModel = ui->check_use_rational_model->isChecked();
    o.tangential = ui->check_use_tangential_distortion->isChecked();
    o.radial = ui->group_use_radial_distortion->isChecked();
    return o;
}

IntrinsicFlagOptions CamProjStereoCalib::stereoFlags(bool cam) const
{
    IntrinsicFlagOptions o;
    // cam true reads the boxes ending in 1 (camera page), false those ending in 2 (projector
    // page); k4 to k6 and the rational model are left at their defaults.
    o.fixIntrinsic = (cam ? ui->check_fix_intrinsic1 : ui->check_fix_intrinsic2)->isChecked();
    o.useIntrinsicGuess =
        (cam ? ui->check_use_intrinsic_guess1 : ui->check_use_intrinsic_guess2)->isChecked();
    o.fixFocal = (cam ? ui->check_fix_focal1 : ui->check_fix_focal2)->isChecked();
    o.fixPrincipalPoint = (cam ? ui->check_fix_pp1 : ui->check_fix_pp2)->isChecked();
    o.fixAspectRatio = (cam ? ui->check_fix_aspect_ratio1 : ui->check_fix_aspect_ratio2)->isChecked();
    o.fixK[0] = (cam ? ui->check_fix_k1_1 : ui->check_fix_k1_2)->isChecked();
    o.fixK[1] = (cam ? ui->check_fix_k2_1 : ui->check_fix_k2_2)->isChecked();
    o.fixK[2] = (cam ? ui->check_fix_k3_1 : ui->check_fix_k3_2)->isChecked();
    o.tangential =
        (cam ? ui->check_use_tangential_distortion1 : ui->check_use_tangential_distortion2)->isChecked();
    o.radial = (cam ? ui->group_use_radial_distortion1 : ui->group_use_radial_distortion2)->isChecked();
    return o;
}

bool CamProjStereoCalib::gatherRunInput(RunKind kind, CamProjRunInput& input)
{
    // The steps run in order and the first that fails ends the gathering; each failing step has
    // already logged why.
    input.sets = gatherSets();
    if (!readStageOptions(input))
        return false;
    if (!takeTermCriteria(input.criteria)) {
        logColor(Qt::black);
        return false;
    }
    QString error;
    double outlierLimit = 0;
    // The outlier limit is read only to refuse a bad text before the run starts; its value is not
    // kept, and projComputeReprojErrors reads the field again after the run.
    if (kind == RunKind::Projector && ui->group_proj_outliers->isChecked() &&
        !readNumberField(ui->edit_proj_outlier, outlierLimit, error)) {
        logAppend(error + tr(", aborting...\n"), Qt::red);
        logColor(Qt::black);
        return false;
    }
    if (kind == RunKind::Projector) {
        // projK, projKc and projKSize were filled by checkSensorsAndGuesses or
        // ensureProjectorIntrinsics, which is why those checks run before this function; without a
        // guess they may be empty.
        input.projector = {projectorRunFlags(), projK, projKc, projKSize};
    } else {
        input.camera = {stereoFlags(true), camK, camKc, camKSize};
        input.projector = {stereoFlags(false), projK, projKc, projKSize};
    }
    return true;
}

bool CamProjStereoCalib::checkSensorsAndGuesses(RunKind kind)
{
    // Each refusal logs its message in red, repaints the log at once and returns false for the
    // caller to pass on.
    auto fail = [&](const QString& message) {
        logAppend(message, Qt::red);
        logRepaint();
        logColor(Qt::black);
        return false;
    };
    const QString guessMessage =
        tr("Use intrinsic guess for %1 is set, but the %1 does not contain any intrinsics, aborting...\n");
    const int camIdx = ui->combo_cam->currentIndex();
    const int projIdx = ui->combo_projector->currentIndex();
    if (kind == RunKind::Projector) {
        if (projIdx < 0)
            return fail(
                noSensorChosenText(ui->combo_projector, tr("projector"), tr("Select Camera / Projector")));
        if (ui->check_use_intrinsic_guess->isChecked()) {
            // projK is checked right after the emit, so the guess counts only if a connected slot
            // fills the three values during the emit.
            emit getSecondaryIntrinsics(projIdx, projK, projKc, projKSize);
            if (projK.empty())
                return fail(guessMessage.arg(ui->combo_projector->currentText()));
        }
        return true;
    }
    if (camIdx < 0)
        return fail(tr("Select a camera in the combo box above the 'Image List', aborting...\n"));
    if (projIdx < 0)
        return fail(tr("Select a projector in the combo box above the 'Image List', aborting...\n"));
    // The stereo run needs two different sensors; the check compares combo indices, and both
    // combos list the same names.
    if (camIdx == projIdx)
        return fail(tr("Camera and projector are the same sensor '%1'; select two different sensors, "
                       "aborting...\n")
                        .arg(ui->combo_cam->currentText()));
    // Only the camera's guess is fetched here; the projector's stereo guess is handled by
    // ensureProjectorIntrinsics, which may calibrate the projector first.
    if (ui->check_use_intrinsic_guess1->isChecked()) {
        emit getPrimaryIntrinsics(camIdx, camK, camKc, camKSize);
        if (camK.empty())
            return fail(guessMessage.arg(ui->combo_cam->currentText()));
    }
    return true;
}

// The stereo run starting from the projector's intrinsics when the tree has
// none calibrates the projector first, in a full projector run.
bool CamProjStereoCalib::ensureProjectorIntrinsics()
{
    if (!ui->check_use_intrinsic_guess2->isChecked())
        return true;
    emit getSecondaryIntrinsics(ui->combo_projector->currentIndex(), projK, projKc, projKSize);
    if (!projK.empty())
        return true;
    // The nested run clears results, sets the progress range and logs as a run of its own; an
    // abort there aborts the stereo run too.
    const RunStatus nested = calibrateProjector();
    if (nested == RunStatus::Aborted)
        return false;
    if (nested == RunStatus::Failed || projK.empty()) {
        logAppend(
            tr("The projector calibration failed, so the stereo calibration cannot start, aborting...\n"),
            Qt::red);
        logColor(Qt::black);
        return false;
    }
    // The projector run's poses, row colours and scene are cleared, and the progress bar starts
    // again for the stereo run's 2n + 2 steps.
    clearCalibrationResults();
    ui->progress_bar->setRange(0, 2 * setCount() + 2);
    return true;
}

// ---------------------------------------------------------------------------
// Presenting a run's progress

CamProjProgressFn CamProjStereoCalib::progressLogger(QStringList& decodeFailures, RunKind kind)
{
    // decodeFailures is captured by reference, so the list must live until the run returns; every
    // caller keeps it on its stack across the call.
    return [this, &decodeFailures, kind](const CamProjProgress& step) {
        return logProgress(step, decodeFailures, kind);
    };
}

void CamProjStereoCalib::logDecodeFailures(QStringList& failures)
{
    for (const QString& failure : failures)
        logAppend(failure, Qt::red);
    if (!failures.isEmpty())
        logColor(Qt::black);
    // The list is emptied, so a later call at the end of the run does not log the same failures
    // twice.
    failures.clear();
}

// Logs one step of a run as the dialog always has: a header when a stage
// begins, then each set's number on one line in the colour of its outcome.
// Polls the abort flag; false when the run should stop.
bool CamProjStereoCalib::logProgress(const CamProjProgress& step, QStringList& decodeFailures, RunKind kind)
{
    const int n = setCount();
    const int i = step.set;
    // A negative set number marks the start of a stage rather than the step of one set.
    if (i < 0) {
        switch (step.stage) {
        case CamProjStage::Detection:
            logAppend(tr("Detecting chessboards: \n"), Qt::black);
            break;
        case CamProjStage::Decoding:
            logAppend(tr("Decoding image sets: \n"), Qt::black);
            break;
        case CamProjStage::ProjectorCorners:
            // Decoding failures are held back while the decoding line of set numbers is written
            // and are logged only here, before the next header, so they do not break that line.
            logDecodeFailures(decodeFailures);
            logAppend(tr("Extracting projector corners:\n"), Qt::black);
            break;
        case CamProjStage::Gathering:
            // The progress bar runs from detection (1 to n) over decoding (n + 1 to 2n) to
            // gathering (2n + 1); the run's end sets 2n + 2. With 5 sets: 1 to 5, 6 to 10, then 11
            // and 12.
            ui->progress_bar->setValue(2 * n + 1);
            logColor(Qt::black);
            break;
        case CamProjStage::Calibration:
            if (kind == RunKind::Projector)
                logAppend(tr("Projector [%1x%2] calibration with %3 image sets")
                              .arg(runProjectorSize.width)
                              .arg(runProjectorSize.height)
                              .arg(step.setsUsed),
                          Qt::black);
            else
                logAppend(tr("Calibration in progress ..."), Qt::black);
            logRepaint();
            break;
        }
        return !pollAbort();
    }
    // Only a failure in which the board was not found paints the row white; other detection
    // failures keep their colour.
    const bool notFound = step.detection && step.detection->outcome == BoardDetection::Outcome::NotFound;
    switch (step.stage) {
    case CamProjStage::Detection:
        if (step.outcome == SetOutcome::Unchecked || (step.outcome == SetOutcome::Failed && notFound))
            setRowBackground(i, kWhite);
        if (step.outcome == SetOutcome::Made)
            ui->progress_bar->setValue(i + 1);
        // Detection steps are logged by logDetectionStep, whose return value stops or continues
        // the run; the set numbers below are for the other stages.
        return logDetectionStep(static_cast<size_t>(i), step.detection, step.outcome == SetOutcome::Reused);
    case CamProjStage::Decoding:
        if (step.outcome == SetOutcome::Unchecked)
            setRowBackground(i, kWhite);
        if (step.outcome == SetOutcome::Made)
            ui->progress_bar->setValue(n + 1 + i);
        // Each decoding message is queued with the set's number and tree name, e.g. "Image set 2
        // (pose_02): ...".
        for (const std::string& message : step.messages)
            decodeFailures << tr("Image set %1 (%2): %3")
                                  .arg(i)
                                  .arg(model->data(setIndex(i)).toString(), QString::fromStdString(message));
        break;
    case CamProjStage::ProjectorCorners:
        for (const std::string& message : step.messages) {
            logAppend(tr("OpenCV exception caught: %1").arg(QString::fromStdString(message).trimmed()),
                      Qt::red);
            logAppend(tr("Skipping...\n"), Qt::red);
        }
        break;
    case CamProjStage::Gathering:
        setRowBackground(i, kWhite);
        return true;
    case CamProjStage::Calibration:
        return true;
    }
    // The array follows the declaration order of SetOutcome's five values, so a new outcome needs
    // a colour at the same place here.
    const QColor colours[] = {Qt::gray, Qt::darkGreen, Qt::green, Qt::red, Qt::gray}; // by SetOutcome
    logMoveToEnd();
    // The set's number and a space go on the current line, giving a line such as "0 1 2 3 " per
    // stage.
    logInsert(QString::number(i) + " ", colours[static_cast<int>(step.outcome)]);
    logRepaint();
    logColor(Qt::black);
    // A true abort poll makes this return false, which stops the run.
    return !pollAbort();
}

// Takes the sets back from a run: their records and the check states the
// run left them in.
void CamProjStereoCalib::storeSets(const std::vector<CamProjSet>& sets)
{
    // Records whose count differs from the tree are not taken, so that imageSets stays parallel to
    // the rows.
    if (static_cast<int>(sets.size()) != setCount())
        return;
    imageSets = sets;
    // Only rows whose state differs are changed, so rows the run left as they were see no setData
    // call.
    for (int i = 0; i < setCount(); ++i)
        if (isSetChecked(i) != sets[static_cast<size_t>(i)].checked)
            setSetChecked(i, sets[static_cast<size_t>(i)].checked);
}

void CamProjStereoCalib::logAborted()
{
    // Both calibrate buttons get their normal texts back, whichever of the two was showing
    // "Abort".
    ui->button_calibrate->setText(tr("Calibrate Stereo"));
    ui->button_calibrate_projector->setText(tr("Calibrate Projector"));
    logAppend(tr("Calibration aborted \n"), Qt::red);
    logColor(Qt::black);
}

// Why a run or a stage stopped, in the log; a run's views then show that
// there is no result.
CamProjStereoCalib::RunStatus CamProjStereoCalib::presentStop(const CamProjStatus& status, RunKind kind,
                                                              const CamProjRunInput* input)
{
    // An abort is told first, before any error it may have led to; a status without error is a
    // finished run.
    if (status.aborted) {
        logAborted();
        return RunStatus::Aborted;
    }
    if (status.error == CamProjRunError::None)
        return RunStatus::Done;
    // The calibration errors are tried first; any error they do not handle is one of the stops
    // before calibration.
    if (!logRefusedCalibration(status, kind, input))
        logStopBeforeCalibration(status, kind);
    logRepaint();
    logColor(Qt::black);
    return RunStatus::Failed;
}

// The stops before anything was calibrated: the sets, the board, the sizes.
void CamProjStereoCalib::logStopBeforeCalibration(const CamProjStatus& status, RunKind kind)
{
    switch (status.error) {
    case CamProjRunError::NoImageSets:
        logAppend(tr("Image list is empty, aborting...\n"), Qt::red);
        break;
    case CamProjRunError::NoSetChecked:
        logAppend(tr("No image set is checked: check the sets to calibrate with in the image list, "
                     "aborting...\n"),
                  Qt::red);
        break;
    case CamProjRunError::BoardNotFound:
        // Quotes the board settings the detection used, so that the user can compare them with the
        // board.
        logAppend(tr("The chessboard was found in no image set: check \"Inner corners\" (%1 x %2) and "
                     "\"Square size [mm]\" (%3 x %4) against the board in the images, aborting...\n")
                      .arg(patternSize.width)
                      .arg(patternSize.height)
                      .arg(double(squareWidth))
                      .arg(double(squareHeight)),
                  Qt::red);
        break;
    case CamProjRunError::IntrinsicsSizeMismatch:
        // errorDevice 0 is the camera; any other value is the projector, whose refusal also
        // suggests calibrating it without a guess.
        if (status.errorDevice == 0)
            logAppend(imageSizeRefusal(ui->combo_cam->currentText(), status.intrinsicsSize, status.imageSize,
                                       tr("The image sets' camera images")),
                      Qt::red);
        else
            logAppend(imageSizeRefusal(ui->combo_projector->currentText(), status.intrinsicsSize,
                                       status.imageSize,
                                       tr("The projector's patterns (\"Projector Resolution W x H\")"),
                                       tr("\"Calibrate Projector\" with \"Use intrinsic guess\" unchecked")),
                      Qt::red);
        break;
    case CamProjRunError::BadInput:
        logAppend(QString::fromStdString(status.message).trimmed() + tr(", aborting...\n"), Qt::red);
        break;
    case CamProjRunError::ImageSizeMismatch:
        logAppend(tr("Error: Image %1 has different size %2x%3 as the previous ones %4x%5, aborting...\n")
                      .arg(status.errorSet)
                      .arg(status.imageSize.width)
                      .arg(status.imageSize.height)
                      .arg(status.referenceSize.width)
                      .arg(status.referenceSize.height),
                  Qt::red);
        break;
    case CamProjRunError::DecodedSizeMismatch:
        logAppend(
            tr("Error: Image %1 has different size as the previous ones, aborting...\n").arg(status.errorSet),
            Qt::red);
        break;
    case CamProjRunError::TooFewSets:
        // The projector run refuses when no set has projector corners, the stereo run when fewer
        // than three sets remain.
        logAppend(kind == RunKind::Projector ? tr("No image set has projector corners, aborting...\n")
                                             : tr("Use at least 3 image sets, aborting...\n"),
                  Qt::red);
        break;
    default:
        break;
    }
}

// What the devices of a run started from, the one named `first` (0 the
// camera, 1 the projector) first: in the joint solve of the stereo run a
// start of the other device can lead both astray. None for a stage run.
std::vector<ChessboardDialog::RunStart> CamProjStereoCalib::runStarts(int first, RunKind kind,
                                                                      const CamProjRunInput* input) const
{
    std::vector<RunStart> starts;
    // Stage runs pass no input, so their refusals list no starts.
    if (!input)
        return starts;
    // The device named first comes first: with first 1 the stereo run lists the projector, then
    // the camera; the projector run lists only the projector.
    for (const int device : {first, 1 - first}) {
        if (kind == RunKind::Projector && device == 0)
            continue; // the projector run starts from no camera values
        const DeviceCalibration& d = device == 0 ? input->camera : input->projector;
        starts.push_back({(device == 0 ? ui->combo_cam : ui->combo_projector)->currentText(),
                          startBoxes(d.options.useIntrinsicGuess, d.options.fixIntrinsic), d.K, d.kc});
    }
    return starts;
}

// The stops of the calibration itself: a start no lens has, a result that
// is none, or a calibration that failed. False for the other stops.
bool CamProjStereoCalib::logRefusedCalibration(const CamProjStatus& status, RunKind kind,
                                               const CamProjRunInput* input)
{
    const QString message = QString::fromStdString(status.message).trimmed();
    // Any errorDevice other than 0 is taken as the projector, as in logStopBeforeCalibration.
    const int device = status.errorDevice == 0 ? 0 : 1;
    const QString sensor = (device == 0 ? ui->combo_cam : ui->combo_projector)->currentText();
    switch (status.error) {
    case CamProjRunError::StartOutOfBounds:
        logRefusedStart(sensor, status.message, true);
        return true;
    case CamProjRunError::NonPositiveFocalLength:
        logNonPositiveFocalLengths(QString("%1: %2").arg(sensor, message).toStdString(),
                                   runStarts(device, kind, input));
        return true;
    case CamProjRunError::ResultOutOfBounds:
    case CamProjRunError::RmsAboveHalfCornerSpacing:
        logRefusedResult(sensor,
                         status.error == CamProjRunError::ResultOutOfBounds
                             ? CalibratedResultFault::OutsideStartBound
                             : CalibratedResultFault::RmsAboveHalfCornerSpacing,
                         status.message, runStarts(device, kind, input));
        return true;
    case CamProjRunError::Calibration:
        // Only an error OpenCV raised is told as its exception; the
        // program's own refusals of a result (a set whose pose is not
        // finite) are said as they are.
        if (!status.openCvError)
            logAppend(tr("Calibration failed: %1").arg(message), Qt::red);
        else
            logAppend(kind == RunKind::Projector ? tr("OpenCV exception caught: %1").arg(message)
                                                 : tr("OpenCV exception caught : ") + message,
                      Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
        return true;
    default:
        return false;
    }
}

// The 3D view without a result: the world axes alone.
void CamProjStereoCalib::showEmptyScene()
{
    // Removes every prop, boards and frustums alike, before the axes are drawn again.
    renderer->RemoveAllViewProps();
    drawWorldAxes(renderer, "");
    renderer->ResetCamera();
    renderSceneView(ui->widget_vtk);
}

// ---------------------------------------------------------------------------
// Single stages

CamProjStereoCalib::RunStatus CamProjStereoCalib::detectChessboards()
{
    ChessboardOptions options;
    // The detection stage alone; RunKind::Projector selects the projector run's wording in the
    // log.
    if (!takeChessboardOptions(options))
        return RunStatus::Failed;
    std::vector<CamProjSet> sets = gatherSets();
    QStringList failures;
    const CamProjStatus status =
        detectSetChessboards(sets, options, detectionCache, progressLogger(failures, RunKind::Projector));
    // The sets are stored before the stop is presented, so the boards found before a failure or an
    // abort are kept.
    storeSets(sets);
    logColor(Qt::black);
    return status.ok() ? RunStatus::Done : presentStop(status, RunKind::Projector);
}

CamProjStereoCalib::RunStatus CamProjStereoCalib::decodeImageSets()
{
    DecodingOptions options;
    cv::Size size;
    QString error;
    if (!readDecodingOptions(options, error) || !readProjectorSize(size, error)) {
        logAppend(error + tr(", aborting...\n"), Qt::red);
        logColor(Qt::black);
        return RunStatus::Failed;
    }
    // Stored so that logProgress can quote the projector size this stage decoded with.
    runProjectorSize = size;
    std::vector<CamProjSet> sets = gatherSets();
    QStringList failures;
    const CamProjStatus status =
        decodeSets(sets, options, size, progressLogger(failures, RunKind::Projector));
    // The failures are logged after the stage, since no projector corner header follows to flush
    // them.
    logDecodeFailures(failures);
    storeSets(sets);
    logColor(Qt::black);
    return status.ok() ? RunStatus::Done : presentStop(status, RunKind::Projector);
}

bool CamProjStereoCalib::decodeImageSet(int set, cv::Mat& decoded, cv::Mat& minMax, QString* error)
{
    // Both outputs are released first, so a failure always leaves them empty.
    decoded.release();
    minMax.release();
    if (set < 0 || set >= setCount()) {
        if (error)
            *error = tr("no image set %1").arg(set);
        return false;
    }
    DecodingOptions options;
    cv::Size size;
    QString fieldError;
    // The current field values are used, not those of the last run; fields that cannot be read
    // give no decoding.
    if (!readDecodingOptions(options, fieldError) || !readProjectorSize(size, fieldError)) {
        if (error)
            *error = fieldError;
        return false;
    }
    const QStringList paths = setImagePaths(set);
    // The images are loaded one at a time by index as the decoder asks, in grey, in the tree's
    // order.
    const DecodeResult result = decodeImageSetImages(
        paths.size(), [&](int i) { return loadGrayscaleImage(paths[i].toStdString()); }, decoded, minMax,
        size, options.blackLevel, options.minDirectLight);
    if (!result.ok && error)
        *error = QString::fromStdString(result.error);
    return result.ok;
}

// ---------------------------------------------------------------------------
// Projector run

CamProjStereoCalib::RunStatus CamProjStereoCalib::calibrateProjector()
{
    const WaitCursor cursor;
    logColor(Qt::black);
    // The last run's poses, colours and scene go first, so a failure below shows no stale result.
    clearCalibrationResults();
    logMoveToEnd();
    const int n = setCount();
    ui->progress_bar->setRange(0, 2 * n + 2);
    // An empty tree stops before sensors or options are checked.
    if (n == 0)
        return presentStop(noImageSets(), RunKind::Projector);

    CamProjRunInput input;
    // The sensor check comes first because it fetches the intrinsic guess that gatherRunInput
    // copies into the input.
    if (!checkSensorsAndGuesses(RunKind::Projector) || !gatherRunInput(RunKind::Projector, input))
        return RunStatus::Failed;
    QStringList failures;
    const ProjectorRunResult run =
        calibrateProjectorIntrinsics(input, detectionCache, progressLogger(failures, RunKind::Projector));
    // The criteria the run used are taken back even when it failed.
    takeRunCriteria(run.calibration.criteria);
    logDecodeFailures(failures);
    storeSets(run.sets);
    // A refused result still colours the sets it used by their errors, so the user sees which sets
    // raised them.
    if (run.calibration.refusedResult.refused())
        colourRefusedRows(run.used, run.calibration.perViewErrors);
    if (!run.ok())
        return presentStop(run, RunKind::Projector, &input);
    presentProjectorResult(run);
    ui->progress_bar->setValue(2 * n + 2);
    return RunStatus::Done;
}

void CamProjStereoCalib::presentProjectorResult(const ProjectorRunResult& run)
{
    // The members are set before the scene is drawn, since drawProjectorScene draws the frustum
    // from projK.
    projK = run.calibration.K;
    projKc = run.calibration.kc;
    projKSize = run.projectorSize;
    drawProjectorScene(run);
    logProjectorIntrinsics(run.calibration);

    const int projIdx = ui->combo_projector->currentIndex();
    cv::Size size = run.projectorSize;
    emit updateSecondaryIntrinsics(projIdx, projK, projKc, size);
    // The file goes to the image folder; a failed write is logged and the result is kept anyway.
    const QString path = imageDir + "/Proj-Intr.yml";
    std::string writeError;
    if (writeProjectorIntrinsicsFile(path.toStdString(), run.projectorSize, projK, projKc,
                                     run.calibration.rms, &writeError)) {
        logAppend(tr("Projector intrinsics saved to %1").arg(path), Qt::black);
    } else {
        logAppend(tr("Could not save the projector intrinsics to %1: %2")
                      .arg(path, QString::fromStdString(writeError)),
                  Qt::red);
        logColor(Qt::black);
    }

    const bool removeOutliers = ui->group_proj_outliers->isChecked();
    if (removeOutliers)
        logAppend(tr("Detecting outliers: "), Qt::black);
    // True only when corners were removed. They are erased from the stored sets, so the next run
    // uses fewer points; unchecking the outlier group clears detection and finds them again.
    if (projComputeReprojErrors(removeOutliers) && removeOutliers) {
        logAppend(tr("Calibrate again to exclude the detected outliers!"), QColor(255, 0, 0));
        logColor(QColor(0, 0, 0));
    }
    const int camIdx = ui->combo_cam->currentIndex();
    // The camera's intrinsics are fetched again so that the camera view can show its errors.
    if (camIdx >= 0)
        emit getPrimaryIntrinsics(camIdx, camK, camKc, camKSize);
    drawCurrentView();
}

void CamProjStereoCalib::drawProjectorScene(const ProjectorRunResult& run)
{
    renderer->RemoveAllViewProps();
    // Every used set has a projector pose here, so the range has a value.
    const std::optional<std::pair<double, double>> range = deviceErrorRange(true);
    std::vector<cv::Mat> tvecs;
    for (const int s : run.used) {
        const SetPose& pose = *imageSets[static_cast<size_t>(s)].proj;
        const cv::Point3d c = errorColor(pose.error, range->first, range->second);
        setRowBackground(s, rowColour(toRgb255(c)));
        drawTarget(renderer, pose.rvec, pose.tvec, patternSize, cv::Size2d(squareWidth, squareHeight), c,
                   false);
        tvecs.push_back(pose.tvec);
    }
    // The frustum's depth is the largest board distance, so it reaches the farthest board drawn.
    drawFrustum(renderer, projK, run.projectorSize, maxTranslationNorm(tvecs),
                ui->combo_projector->currentText().toStdString());
    drawWorldAxes(renderer, "");
    renderer->ResetCamera();
    renderSceneView(ui->widget_vtk);
}

void CamProjStereoCalib::logProjectorIntrinsics(const ProjectorCalibResult& result)
{
    logAppend(tr("Calibration completed with rms reprojection error: ") + QString::number(result.rms, 'g', 6),
              Qt::black);
    logRefinementEnd(result.refinement, RefinementKind::AfterOpenCv);
    logAppend(tr("Intrinsics:"));
    const cv::Mat& sd = result.stdIntrinsics;
    // A deviation index beyond stdIntrinsics gives 0, so a missing deviation prints as +/- 0.
    auto sdv = [&](int k) { return k < static_cast<int>(sd.total()) ? sd.at<double>(k) : 0.0; };
    auto line = [&](const QString& name, double v, double s) {
        logAppend(QString("%1 %2 +/- %3").arg(name).arg(v, 0, 'f', 4).arg(s, 0, 'f', 4));
    };
    // With the aspect ratio fixed, fx is given fy's deviation (index 1).
    line("fx", projK.at<double>(0, 0), ui->check_fix_aspect_ratio->isChecked() ? sdv(1) : sdv(0));
    line("fy", projK.at<double>(1, 1), sdv(1));
    line("cx", projK.at<double>(0, 2), sdv(2));
    line("cy", projK.at<double>(1, 2), sdv(3));
    logAppend(tr("Distortion coefficients:"));
    struct Coef {
        const char* name;
        int index, sd;
        bool rational;
    } coefs[] = {{"k1", 0, 4, false}, {"k2", 1, 5, false}, {"k3", 4, 8, false}, {"p1", 2, 6, false},
                 {"p2", 3, 7, false}, {"k4", 5, 9, true},  {"k5", 6, 10, true}, {"k6", 7, 11, true}};
    // Rational coefficients are shown only with that box checked; indices past projKc and zero
    // coefficients are skipped.
    for (const Coef& c : coefs) {
        if ((c.rational && !ui->check_use_rational_model->isChecked()) ||
            c.index >= static_cast<int>(projKc.total()))
            continue;
        const double v = projKc.at<double>(c.index);
        if (v != 0.0)
            line(c.name, v, sdv(c.sd));
    }
}

bool CamProjStereoCalib::projComputeReprojErrors(bool removeOultiers)
{
    // The run read the limit (and refused a text that is not one) and locks
    // the field while it goes on.
    double threshold = -1.0;
    QString error;
    if (removeOultiers && !readNumberField(ui->edit_proj_outlier, threshold, error))
        return false;
    // One entry per set; sets skipped below keep nullopt, and drawDeviceErrors then shows no
    // projector errors for them.
    projCornerErrors.assign(imageSets.size(), std::nullopt);
    bool removed = false;
    for (size_t s = 0; s < imageSets.size(); ++s) {
        CamProjSet& set = imageSets[s];
        // A set needs a projector pose and three corner lists of the same non-zero length, since
        // one index addresses all three.
        if (!set.proj || set.objectPoints.empty() || set.objectPoints.size() != set.projCorners.size() ||
            set.objectPoints.size() != set.camCorners.size())
            continue;
        const ViewReprojection view = reprojectView(set.objectPoints, set.projCorners, set.proj->rvec,
                                                    set.proj->tvec, projK, projKc, threshold);
        ProjectorCornerErrors errors;
        errors.projReprojPoints = view.projected;
        errors.smallest = view.smallest;
        errors.largest = view.largest;
        // The walk needs view.outliers in ascending order. Outliers get no colour, so the colours
        // line up with the corners left after the erasing below.
        for (size_t k = 0, o = 0; k < view.errors.size(); ++k) {
            if (o < view.outliers.size() && view.outliers[o] == k) {
                ++o;
                continue;
            }
            errors.projCornerColours.push_back(
                toRgb255(errorColor(view.errors[k], view.smallest, view.largest)));
        }
        if (!view.outliers.empty()) {
            removed = true;
            // Logs the set and how many corners it lost, e.g. "3: 2  ".
            logInsert(QString("%1: %2  ").arg(s).arg(view.outliers.size()), Qt::black);
            // Erased from the highest index down, so the indices still to come stay valid:
            // outliers 2 and 5 erase 5, then 2.
            for (auto it = view.outliers.rbegin(); it != view.outliers.rend(); ++it) {
                const auto k = static_cast<std::ptrdiff_t>(*it);
                set.projCorners.erase(set.projCorners.begin() + k);
                set.objectPoints.erase(set.objectPoints.begin() + k);
                set.camCorners.erase(set.camCorners.begin() + k);
                errors.projReprojPoints.erase(errors.projReprojPoints.begin() + k);
            }
        }
        projCornerErrors[s] = std::move(errors);
    }
    // "none" follows the "Detecting outliers:" header when nothing was removed.
    if (removeOultiers && !removed)
        logInsert(tr("none"), Qt::black);
    return removed;
}

// ---------------------------------------------------------------------------
// Stereo run

CamProjStereoCalib::RunStatus CamProjStereoCalib::calibrateStereo()
{
    const WaitCursor cursor;
    logColor(Qt::black);
    clearCalibrationResults();
    logMoveToEnd();
    const int n = setCount();
    ui->progress_bar->setRange(0, 2 * n + 2);
    if (n == 0)
        return presentStop(noImageSets(), RunKind::Stereo);
    if (!checkSensorsAndGuesses(RunKind::Stereo))
        return RunStatus::Failed;
    // Runs before gatherRunInput so that the projector's intrinsics, perhaps from a nested
    // projector run, are in the input.
    if (!ensureProjectorIntrinsics())
        return abortRequested ? RunStatus::Aborted : RunStatus::Failed;

    CamProjRunInput input;
    if (!gatherRunInput(RunKind::Stereo, input))
        return RunStatus::Failed;
    QStringList failures;
    const CamProjStereoRunResult run =
        calibrateCamProjStereo(input, detectionCache, progressLogger(failures, RunKind::Stereo));
    takeRunCriteria(run.calibration.refinement);
    logDecodeFailures(failures);
    storeSets(run.sets);
    const ResultRefusal& refused = run.calibration.refusedResult;
    if (refused.refused()) {
        std::vector<double> errors;
        // perViewErrors holds one row per used set and one column per device; the refused device's
        // column is used.
        for (int k = 0; k < run.calibration.perViewErrors.rows; ++k)
            errors.push_back(run.calibration.perViewErrors.at<double>(k, refused.device));
        colourRefusedRows(run.used, errors);
    }
    if (!run.ok())
        return presentStop(run, RunKind::Stereo, &input);
    presentStereoResult(run);
    ui->progress_bar->setValue(2 * n + 2);
    return RunStatus::Done;
}

void CamProjStereoCalib::presentStereoResult(const CamProjStereoRunResult& run)
{
    const CamProjStereoResult& c = run.calibration;
    camK = c.camK;
    camKc = c.camKc;
    projK = c.projK;
    projKc = c.projKc;
    camKSize = run.cameraSize;
    projKSize = run.projectorSize;
    // R and T map camera coordinates into the projector's, as the log below tells them: the
    // projector with respect to the camera.
    R = c.R;
    T = c.T;
    E = c.E;
    F = c.F;
    logStereoResult(c);
    logCoefficientCut(ui->combo_cam->currentText(), c.camStartCut);
    logCoefficientCut(ui->combo_projector->currentText(), c.projStartCut);

    const QString path = imageDir + "/Stereo.yml";
    std::string writeError;
    if (writeCamProjStereoFile(path.toStdString(), c, run.cameraSize, run.projectorSize, &writeError)) {
        logAppend(tr("Stereo parameters saved to ") + path, Qt::black);
    } else {
        logAppend(tr("Could not save the stereo parameters to %1: %2")
                      .arg(path, QString::fromStdString(writeError)),
                  Qt::red);
        logColor(Qt::black);
    }

    const int camIdx = ui->combo_cam->currentIndex();
    const int projIdx = ui->combo_projector->currentIndex();
    cv::Size camSize = run.cameraSize, projSize = run.projectorSize;
    emit updatePrimaryIntrinsics(camIdx, camK, camKc, camSize);
    emit updateSecondaryIntrinsics(projIdx, projK, projKc, projSize);
    // Clones, so whatever a connected slot does with the matrices leaves R and T as they are.
    cv::Mat Rcopy = R.clone(), Tcopy = T.clone();
    emit updateSecondaryExtrinsics(camIdx, projIdx, Rcopy, Tcopy);

    colourStereoRows(run);
    drawStereoScene(run);
    drawCurrentView();
}

void CamProjStereoCalib::logStereoResult(const CamProjStereoResult& c)
{
    const QString camName = ui->combo_cam->currentText();
    const QString projName = ui->combo_projector->currentText();
    auto num = [](double v) { return QString::number(v, 'f', 4); };
    logAppend(tr("Calibration completed with rms reprojection error: ") + QString::number(c.rms, 'g', 6),
              Qt::black);
    logRefinementEnd(c.refinement);
    auto logDevice = [&](const QString& name, const cv::Mat& K, const cv::Mat& kc) {
        logAppend(tr("Intrinsics (") + name + "): ");
        logAppend("fx " + num(K.at<double>(0, 0)));
        logAppend("fy " + num(K.at<double>(1, 1)));
        logAppend("cx " + num(K.at<double>(0, 2)));
        logAppend("cy " + num(K.at<double>(1, 2)));
        logAppend(tr("Dist. koeffs. (") + name + "): ");
        // Only non-zero coefficients are logged, without their names.
        for (size_t k = 0; k < kc.total(); ++k)
            if (kc.at<double>(static_cast<int>(k)) != 0.0)
                logAppend(num(kc.at<double>(static_cast<int>(k))));
    };
    logDevice(camName, camK, camKc);
    logDevice(projName, projK, projKc);
    logAppend(tr("Extrinsics: ") + projName + " wrt " + camName);
    logAppend("tx " + num(T.at<double>(0)));
    logAppend("ty " + num(T.at<double>(1)));
    logAppend("tz " + num(T.at<double>(2)));
    logAppend("R ");
    for (int r = 0; r < 3; ++r)
        logAppend(num(R.at<double>(r, 0)) + " " + num(R.at<double>(r, 1)) + " " + num(R.at<double>(r, 2)));
}

void CamProjStereoCalib::colourRefusedRows(const std::vector<int>& used, const std::vector<double>& errors)
{
    // errors[k] belongs to set used[k]; mismatched or empty lists colour nothing.
    if (errors.size() != used.size() || errors.empty())
        return;
    // The smallest and largest error set the two ends of the colour scale.
    const auto [smallest, largest] = std::minmax_element(errors.begin(), errors.end());
    for (size_t k = 0; k < used.size(); ++k)
        setRowBackground(used[k], rowColour(toRgb255(errorColor(errors[k], *smallest, *largest))));
}

// Rows take the colour of the projector's error of their set, as the boards
// in the 3D view do.
void CamProjStereoCalib::colourStereoRows(const CamProjStereoRunResult& run)
{
    const std::optional<std::pair<double, double>> range = deviceErrorRange(true);
    for (const int s : run.used) {
        const SetPose& pose = *imageSets[static_cast<size_t>(s)].proj;
        setRowBackground(s, rowColour(toRgb255(errorColor(pose.error, range->first, range->second))));
    }
}

// The scene in the camera's frame: the boards at their camera poses in the
// projector's error colours, the camera at the origin and the projector at
// its pose relative to the camera.
void CamProjStereoCalib::drawStereoScene(const CamProjStereoRunResult& run)
{
    renderer->RemoveAllViewProps();
    const std::optional<std::pair<double, double>> range = deviceErrorRange(true);
    std::vector<cv::Mat> tvecs;
    for (const int s : run.used) {
        const CamProjSet& set = imageSets[static_cast<size_t>(s)];
        const cv::Point3d c = errorColor(set.proj->error, range->first, range->second);
        drawTarget(renderer, set.cam->rvec, set.cam->tvec, patternSize, cv::Size2d(squareWidth, squareHeight),
                   c, false);
        tvecs.push_back(set.cam->tvec);
    }
    const double depth = maxTranslationNorm(tvecs);
    drawFrustum(renderer, camK, run.cameraSize, depth, "");
    drawWorldAxes(renderer, ui->combo_cam->currentText().toStdString());
    // Inverting x_proj = R x_cam + T gives the projector's pose in the camera frame: rotation R^T,
    // position -R^T T.
    const cv::Mat R_cam_proj = R.t();
    const cv::Mat t_cam_proj = -R.t() * T;
    vtkSmartPointer<vtkActor> projFrustum = drawFrustum(renderer, projK, run.projectorSize, depth, "");
    if (projFrustum)
        setActorPose(projFrustum, R_cam_proj, t_cam_proj);
    drawFrame(renderer, R_cam_proj, t_cam_proj, ui->combo_projector->currentText().toStdString());
    renderer->ResetCamera();
    renderSceneView(ui->widget_vtk);
}

// ---------------------------------------------------------------------------
// Views

void CamProjStereoCalib::renderDecodedMaps(int set, cv::Mat& xImage, cv::Mat& yImage) const
{
    // Released first, so any stop below leaves both images empty.
    xImage.release();
    yImage.release();
    const size_t s = static_cast<size_t>(set);
    if (set < 0 || set >= setCount() || s >= imageSets.size())
        return;
    // Fields that hold no number give no view, rather than a view of other numbers.
    cv::Size size;
    int threshold = 0;
    QString error;
    // The current field values are used; a field that is not a number gives no map.
    if (!readProjectorSize(size, error) || !readNumberField(ui->edit_threshold, threshold, error))
        return;
    ::renderDecodedMaps(imageSets[s].decodedMap, imageSets[s].minMaxMap, size, threshold, xImage, yImage);
}

cv::Mat CamProjStereoCalib::projectorView(int set, bool force)
{
    if (set < 0 || set >= setCount() || static_cast<size_t>(set) >= imageSets.size())
        return cv::Mat();
    const size_t s = static_cast<size_t>(set);
    CamProjSet& record = imageSets[s];
    // A set not yet decoded is decoded here and its maps are kept in imageSets for later views and
    // runs.
    if (!record.decoded()) {
        // A run owns the maps while it goes on; the view only decodes on its
        // own when the dialog is idle.
        if (running || !decodeImageSet(set, record.decodedMap, record.minMaxMap))
            return cv::Mat();
    }
    // projViews grows lazily to one cache per set.
    if (projViews.size() < imageSets.size())
        projViews.resize(imageSets.size());
    ProjectorViewCache& cache = projViews[s];
    cv::Size size;
    int threshold = 0;
    QString error;
    if (!readProjectorSize(size, error) || !readNumberField(ui->edit_threshold, threshold, error))
        return cv::Mat();
    // A remap is redone when forced, when nothing is cached, when the decoded map is another
    // buffer, or when the threshold or size changed: a threshold edit from 20 to 25 remaps.
    if (force || cache.image.empty() || cache.decodedMap.data != record.decodedMap.data ||
        cache.threshold != threshold || cache.projectorSize != size) {
        // Image 0 of the set is the one remapped into the projector's view.
        const cv::Mat camera = loadSetImage(set, 0, SetImageMode::Colour);
        cache.image = remapToProjector(record.decodedMap, record.minMaxMap, camera, size, threshold,
                                       cv::Scalar(invalidColour));
        cache.decodedMap = record.decodedMap;
        cache.threshold = threshold;
        cache.projectorSize = size;
    }
    return cache.image;
}

void CamProjStereoCalib::hideErrorLabels(bool projector)
{
    QWidget* const camera[] = {ui->group_reproj_err_cam, ui->label_rms_err_cam, ui->label_min_err_cam,
                               ui->label_max_err_cam};
    QWidget* const proj[] = {ui->group_reproj_err_proj, ui->label_rms_err_proj, ui->label_min_err_proj,
                             ui->label_max_err_proj};
    // Only one device's group is hidden; the other keeps what it shows.
    for (QWidget* w : projector ? proj : camera)
        w->hide();
}

// The smallest and largest per-set error of a device in the last
// calibration, or nothing when no set has one.
std::optional<std::pair<double, double>> CamProjStereoCalib::deviceErrorRange(bool projector) const
{
    std::optional<std::pair<double, double>> range;
    for (const CamProjSet& set : imageSets) {
        const std::optional<SetPose>& pose = projector ? set.proj : set.cam;
        if (!pose)
            continue;
        // The first pose found starts both ends of the range; later poses widen it.
        if (!range)
            range = std::make_pair(pose->error, pose->error);
        range->first = std::min(range->first, pose->error);
        range->second = std::max(range->second, pose->error);
    }
    return range;
}

// A neutral picture with a line of text, for a view that has nothing to show.
void CamProjStereoCalib::showNoImage(ImageLabel* view, const QString& text)
{
    cv::Mat image(360, 640, CV_8UC3, cv::Scalar(96, 96, 96));
    const std::string line = text.toStdString();
    int baseline = 0;
    const cv::Size size = cv::getTextSize(line, cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
    // Centred: with a 300 pixel wide text, x is (640 - 300) / 2 = 170; the baseline lies half the
    // text height below the middle.
    cv::putText(image, line, cv::Point((image.cols - size.width) / 2, (image.rows + size.height) / 2),
                cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(235, 235, 235), 2, cv::LINE_AA);
    view->setImage(image);
}

// The camera image or the projector view of the current set, with the
// errors of the last calibration when it gave the device a pose for the set.
void CamProjStereoCalib::drawDeviceView(bool projector)
{
    ImageLabel* view = projector ? ui->proj_view : ui->cam_view;
    // The camera shows the selected image; the projector view is one per set, whatever image is
    // selected.
    const cv::Mat image = projector ? projectorView(currentSet, false)
                                    : loadSetImage(currentSet, currentImage, SetImageMode::Colour);
    if (image.empty()) {
        showNoImage(view, projector
                              ? tr("Set %1 is not decoded").arg(currentSet)
                              : tr("Image %1 of set %2 cannot be read").arg(currentImage).arg(currentSet));
        hideErrorLabels(projector);
        return;
    }
    if (!drawDeviceErrors(projector, image)) {
        view->setImage(image);
        hideErrorLabels(projector);
    }
}

// The image with the set's corners coloured by their reprojection error, the
// reprojected points and the board axes, and the error labels. False when
// the last calibration gave the device no pose for the set.
bool CamProjStereoCalib::drawDeviceErrors(bool projector, const cv::Mat& image)
{
    const size_t s = static_cast<size_t>(currentSet);
    if (s >= imageSets.size())
        return false;
    const CamProjSet& set = imageSets[s];
    const std::optional<SetPose>& pose = projector ? set.proj : set.cam;
    const std::vector<cv::Point2f>& corners = projector ? set.projCorners : set.camCorners;
    const cv::Mat& K = projector ? projK : camK;
    const cv::Mat& kc = projector ? projKc : camKc;
    // Whenever pose has a value, this set is in the range, so setRange has one too.
    const std::optional<std::pair<double, double>> setRange = deviceErrorRange(projector);
    if (!pose || K.empty() || corners.empty() || corners.size() != set.objectPoints.size())
        return false;

    std::vector<cv::Point2f> reprojected;
    std::vector<cv::Vec3b> cornerColours;
    double lo = 0, hi = 0;
    if (projector) {
        // A stale cache is rebuilt without removing outliers, as the false argument says.
        if (projCornerErrors.size() != imageSets.size())
            projComputeReprojErrors(false);
        const std::optional<ProjectorCornerErrors>& errors = projCornerErrors[s];
        if (!errors || errors->projReprojPoints.size() != corners.size())
            return false;
        reprojected = errors->projReprojPoints;
        cornerColours = errors->projCornerColours;
        lo = errors->smallest;
        hi = errors->largest;
    } else {
        // The camera's errors are computed for every drawing; the projector's come from the cache.
        const ViewReprojection reprojection =
            reprojectView(set.objectPoints, corners, pose->rvec, pose->tvec, K, kc);
        reprojected = reprojection.projected;
        lo = reprojection.smallest;
        hi = reprojection.largest;
        for (const double e : reprojection.errors)
            cornerColours.push_back(toRgb255(errorColor(e, lo, hi)));
    }
    QLabel* rms = projector ? ui->label_rms_err_proj : ui->label_rms_err_cam;
    QLabel* minLabel = projector ? ui->label_min_err_proj : ui->label_min_err_cam;
    QLabel* maxLabel = projector ? ui->label_max_err_proj : ui->label_max_err_cam;
    // The RMS colour places this set among all sets of the calibration; the min and max labels use
    // fixed green and red.
    const cv::Vec3b colour = toRgb255(errorColor(pose->error, setRange->first, setRange->second));
    rms->setText(tr("RMS Err: ") + QString::number(pose->error, 'f', 4) + " px");
    rms->setStyleSheet(QString("color:rgb(%1,%2,%3);").arg(colour[0]).arg(colour[1]).arg(colour[2]));
    minLabel->setText(tr("Min Err: ") + QString::number(lo, 'f', 4) + " px");
    minLabel->setStyleSheet("color:#00ff00");
    maxLabel->setText(tr("Max Err: ") + QString::number(hi, 'f', 4) + " px");
    maxLabel->setStyleSheet("color:#ff0000");
    QGroupBox* group = projector ? ui->group_reproj_err_proj : ui->group_reproj_err_cam;
    for (QWidget* w : std::initializer_list<QWidget*>{group, rms, minLabel, maxLabel})
        w->show();

    ImageLabel* view = projector ? ui->proj_view : ui->cam_view;
    view->setImageAndPoints(image, corners, cornerColours, reprojected);
    const BoardAxes axes = projectBoardAxes(pose->rvec, pose->tvec, K, kc, squareWidth, squareHeight);
    view->setAxes(axes.origin, axes.xEnd, axes.yEnd, axes.size);
    return true;
}

void CamProjStereoCalib::drawCurrentView()
{
    const int tab = ui->tab_img_view->currentIndex();
    ImageLabel* views[] = {ui->cam_view, ui->proj_view, ui->decode_x, ui->decode_y};
    // Without a valid set only the shown tab gets a message; the others keep their pictures.
    if (setCount() == 0 || currentSet < 0 || currentSet >= setCount()) {
        if (tab >= 0 && tab < 4)
            showNoImage(views[tab], tr("No image sets"));
        return;
    }
    try {
        switch (tab) {
        case 0:
        case 1:
            drawDeviceView(tab == 1);
            break;
        case 2:
        case 3: {
            cv::Mat x, y;
            renderDecodedMaps(currentSet, x, y);
            const cv::Mat& shown = tab == 2 ? x : y;
            if (shown.empty())
                showNoImage(views[tab], tr("Set %1 is not decoded yet").arg(currentSet));
            else
                views[tab]->setImage(shown);
            break;
        }
        default:
            break;
        }
    } catch (const cv::Exception& e) {
        logAppend(tr("OpenCV exception caught: %1").arg(QString::fromStdString(e.what()).trimmed()), Qt::red);
        logColor(Qt::black);
    }
}

// ---------------------------------------------------------------------------
// Slots

void CamProjStereoCalib::refreshSensors(const SceneChange& change)
{
    // The names are asked for through a signal whose slot fills the list; both combos are refilled
    // from it.
    emit getSensorNames(sensorNames);
    refillSensorCombo(ui->combo_cam, sensorNames, change);
    refillSensorCombo(ui->combo_projector, sensorNames, change);
}

void CamProjStereoCalib::onImageTreeCurrentChanged(const QModelIndex& current, const QModelIndex&)
{
    // An image row selects its parent set and itself; a set row selects the set and its image 0.
    if (!current.isValid())
        return;
    const QModelIndex parent = current.parent();
    if (parent.isValid()) {
        currentSet = parent.row();
        currentImage = current.row();
    } else {
        currentSet = current.row();
        currentImage = 0;
    }
    const WaitCursor cursor;
    drawCurrentView();
}

void CamProjStereoCalib::on_change_dir_button_clicked()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Select Image Directory"), imageDir,
                                                             QFileDialog::ShowDirsOnly);
    // A cancelled dialog gives an empty string and changes nothing.
    if (!folder.isEmpty())
        loadImageFolder(folder);
}

void CamProjStereoCalib::on_button_detect_chessboards_clicked()
{
    // A stage cannot start while a run goes on.
    if (running)
        return;
    logMoveToEnd();
    detectChessboards();
}

void CamProjStereoCalib::on_button_decode_clicked()
{
    if (running)
        return;
    logMoveToEnd();
    decodeImageSets();
}

void CamProjStereoCalib::on_button_calibrate_clicked()
{
    if (!beginRun(tr("Abort")))
        return;
    RunStatus status = RunStatus::Failed;
    // Any exception of the run is logged rather than passed on, so endRun always follows and the
    // dialog leaves its run state.
    try {
        status = calibrateStereo();
    } catch (const std::exception& e) {
        logAppend(tr("Error: %1, aborting...\n").arg(e.what()), Qt::red);
    }
    // A failed or aborted run has cleared the views' results, so the current view is drawn again.
    if (status != RunStatus::Done)
        drawCurrentView(); // without the results the run started by emptying
    endRun();
    ui->button_calibrate->setText(tr("Calibrate Stereo"));
}

void CamProjStereoCalib::on_button_calibrate_projector_clicked()
{
    if (!beginRun(tr("Calibrate Stereo")))
        return;
    // This button shows "Abort" while the projector run goes on.
    ui->button_calibrate_projector->setText(tr("Abort"));
    RunStatus status = RunStatus::Failed;
    try {
        status = calibrateProjector();
    } catch (const std::exception& e) {
        logAppend(tr("Error: %1, aborting...\n").arg(e.what()), Qt::red);
    }
    if (status != RunStatus::Done)
        drawCurrentView(); // without the results the run started by emptying
    endRun();
    ui->button_calibrate_projector->setText(tr("Calibrate Projector"));
}

// The new page is laid out after this signal; the view is drawn once it has
// its size, so that the image fits it.
void CamProjStereoCalib::on_tab_img_view_currentChanged(int)
{
    // A zero timeout queues the drawing behind the pending layout of the new page.
    QTimer::singleShot(0, this, [this] {
        const WaitCursor cursor;
        drawCurrentView();
    });
}

void CamProjStereoCalib::on_button_gen_images_clicked()
{
    cv::Size size;
    QString fieldError;
    // The size is checked before asking for a folder, so a bad field refuses without a dialog.
    if (!readProjectorSize(size, fieldError)) {
        logAppend(fieldError + tr(", aborting...\n"), Qt::red);
        logColor(Qt::black);
        return;
    }
    const QString folder =
        QFileDialog::getExistingDirectory(this, tr("Open Directory to Save Images to"), QString(),
                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (folder.isEmpty())
        return;
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isWritable()) {
        logAppend(tr("Cannot write pattern images to %1: not a writable folder\n").arg(folder), Qt::red);
        logColor(Qt::black);
        return;
    }
    std::string error;
    // The count is the number of images written, also when an error stopped the writing.
    const int count = writeGrayCodePatterns(folder.toStdString(), size.width, size.height, &error);
    if (!error.empty()) {
        logAppend(tr("Error: %1, stopped after %2 images\n").arg(QString::fromStdString(error)).arg(count),
                  Qt::red);
        logColor(Qt::black);
        return;
    }
    logAppend(tr("Saved %1 gray code images to %2\n").arg(count).arg(folder), Qt::black);
}

void CamProjStereoCalib::on_check_fix_intrinsic1_toggled(bool checked)
{
    // applyFixIntrinsics applies the fix box to the camera page's guess and single fix boxes.
    applyFixIntrinsics(checked, ui->check_use_intrinsic_guess1,
                       {ui->check_fix_focal1, ui->check_fix_pp1, ui->check_fix_aspect_ratio1,
                        ui->check_fix_k1_1, ui->check_fix_k2_1, ui->check_fix_k3_1});
}

void CamProjStereoCalib::on_check_fix_intrinsic2_toggled(bool checked)
{
    applyFixIntrinsics(checked, ui->check_use_intrinsic_guess2,
                       {ui->check_fix_focal2, ui->check_fix_pp2, ui->check_fix_aspect_ratio2,
                        ui->check_fix_k1_2, ui->check_fix_k2_2, ui->check_fix_k3_2});
}

void CamProjStereoCalib::on_group_use_radial_distortion_toggled(bool checked)
{
    // Turning radial distortion off fixes k1 to k3; turning it on leaves them as they are.
    if (checked)
        return;
    for (QCheckBox* box : {ui->check_fix_k1, ui->check_fix_k2, ui->check_fix_k3})
        box->setChecked(true);
}

void CamProjStereoCalib::on_group_use_radial_distortion1_toggled(bool checked)
{
    if (checked)
        return;
    for (QCheckBox* box : {ui->check_fix_k1_1, ui->check_fix_k2_1, ui->check_fix_k3_1})
        box->setChecked(true);
}

void CamProjStereoCalib::on_group_use_radial_distortion2_toggled(bool checked)
{
    if (checked)
        return;
    for (QCheckBox* box : {ui->check_fix_k1_2, ui->check_fix_k2_2, ui->check_fix_k3_2})
        box->setChecked(true);
}

void CamProjStereoCalib::on_check_radon_detection_toggled(bool checked)
{
    // With the Radon detector the subpixel corner options are disabled.
    ui->group_corner_subpix->setEnabled(!checked);
}

void CamProjStereoCalib::on_edit_b_textChanged(const QString&)
{
    // The decoding options change the maps, so every set's decoded maps and the projector views
    // are dropped.
    clearDecodingStage();
}

void CamProjStereoCalib::on_edit_m_textChanged(const QString&)
{
    clearDecodingStage();
}

// The decoded coordinates depend on the projector size, so its maps and the
// projector corners go with it.
void CamProjStereoCalib::on_edit_proj_width_textChanged(const QString&)
{
    clearDecodingStage();
}

void CamProjStereoCalib::on_edit_proj_height_textChanged(const QString&)
{
    clearDecodingStage();
}

void CamProjStereoCalib::on_spin_corner_count_x_valueChanged(int)
{
    // Board settings change what detection finds, so every set's boards and the detection cache
    // are dropped.
    clearDetectionStage();
}

void CamProjStereoCalib::on_spin_corner_count_y_valueChanged(int)
{
    clearDetectionStage();
}

void CamProjStereoCalib::on_edit_corners_width_textChanged(const QString&)
{
    clearDetectionStage();
}

void CamProjStereoCalib::on_edit_corners_height_textChanged(const QString&)
{
    clearDetectionStage();
}

void CamProjStereoCalib::on_spin_win_size_valueChanged(int)
{
    clearDetectionStage();
}

void CamProjStereoCalib::on_edit_zero_zone_x_textChanged(const QString&)
{
    clearDetectionStage();
}

void CamProjStereoCalib::on_edit_zero_zone_y_textChanged(const QString&)
{
    clearDetectionStage();
}

void CamProjStereoCalib::on_edit_homography_win_textChanged(const QString&)
{
    // The projector corner options change only that stage; boards and decoded maps stay.
    clearProjectorCornerStage();
}

void CamProjStereoCalib::on_edit_threshold_textChanged(const QString&)
{
    clearProjectorCornerStage();
}

void CamProjStereoCalib::on_edit_reproj_err_textChanged(const QString&)
{
    clearProjectorCornerStage();
}

void CamProjStereoCalib::on_radio_outlier_ransac_toggled(bool checked)
{
    // Switching the estimator drops the projector corners; RANSAC needs its threshold, so the
    // field is enabled.
    clearProjectorCornerStage();
    if (checked) {
        ui->edit_reproj_err->setEnabled(true);
        ui->label_max_reproj_err->setEnabled(true);
    }
}

void CamProjStereoCalib::on_radio_outlier_lmeds_toggled(bool checked)
{
    // LMedS reads no threshold, so the field and its label are disabled, and readStageOptions
    // skips it.
    clearProjectorCornerStage();
    if (checked) {
        ui->edit_reproj_err->setEnabled(false);
        ui->label_max_reproj_err->setEnabled(false);
    }
}

// The outlier pass removes corners from all of a set's lists; without it the
// corners are found again.
void CamProjStereoCalib::on_group_proj_outliers_toggled(bool checked)
{
    if (!checked)
        clearDetectionStage();
}
