/*
 * Manhattan-world calibration of one camera from a single image: it opens the image, detects line
 * segments with the chosen camera's intrinsics, groups them into vanishing points, assigns three
 * of these to the axes X, Y and Z, and from two picked points O and P a known distance apart
 * computes the camera's pose relative to the chosen world sensor. The stages share the loaded
 * images, the segments, the camera row and intrinsics they were detected for (detectedFor), the
 * clusters, the vanishing points and the axes. A later stage is valid only for the data of the
 * stage before it, so opening an image drops everything, and a detection for another camera drops
 * the vanishing points and axes. The vanishing point search and the pose run between beginRun and
 * endRun, which lock the inputs and turn the pressed button into Abort. Results go to the coloured
 * log, the image view, two direction thumbnails, the 3D view and, through signals, the sensor
 * tree.
 */
#include "gui/dialogs/ManhattanWorld.h"
#include "ui_ManhattanWorld.h"

#include "core/geometry/camera_checks.h"
#include "core/lines/EdgeLineDetector.h"
#include "core/lines/line_detection.h"
#include "gui/views/number_field.h"
#include "gui/views/scene_builders.h"
#include "gui/views/scene_view.h"
#include "gui/views/settings.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextCursor>
#include <QTimer>

#include <QVTKOpenGLNativeWidget.h>
#include <vtkRenderer.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// Black is the normal log colour: every red message is followed by logColor(kBlack) so that later
// lines are not written in red.
const QColor kBlack(Qt::black), kRed(Qt::red);
// Printed in a vanishing point's colour at the start of its log line, as a colour swatch before
// the black text.
constexpr QChar kBlock(0x25AE);
// Indexed by the axis numbers 0, 1 and 2 that ManhattanPoseResult reports.
const char* const kAxisNames[] = {"X", "Y", "Z"};

// Converts to CV_64F first so that the 3x3 double matrix is built from doubles whatever type K is
// stored in.
cv::Matx33d matx(const cv::Mat& K)
{
    cv::Mat K64;
    K.convertTo(K64, CV_64F);
    return cv::Matx33d(K64);
}

// Colours in this file are held as R, G, B in a Vec3b (the first vanishing point colour, 255,0,0,
// is red); OpenCV drawing calls swap them to B, G, R themselves.
QColor qcolour(const cv::Vec3b& rgb)
{
    return QColor(rgb[0], rgb[1], rgb[2]);
}

// Expects an 8-bit, 3-channel BGR image; the step is passed so that padded rows are read
// correctly, and rgbSwapped builds a new image, so the pixmap does not point into the cv::Mat's
// buffer after the call.
QPixmap pixmapOf(const cv::Mat& bgr)
{
    return QPixmap::fromImage(
        QImage(bgr.data, bgr.cols, bgr.rows, int(bgr.step), QImage::Format_RGB888).rgbSwapped());
}

// The whole number in a number field, or none with the field's refusal.
std::optional<int> wholeNumber(const QLineEdit* edit, QString& error)
{
    int value = 0;
    if (!readNumberField(edit, value, error))
        return std::nullopt;
    return value;
}

// Equal in shape, type and every element; two empty matrices are equal.
bool sameMatrix(const cv::Mat& a, const cv::Mat& b)
{
    // An empty and a non-empty matrix differ; this is settled before cv::norm, which needs both of
    // one size and type.
    if (a.empty() || b.empty())
        return a.empty() && b.empty();
    // NORM_INF of the difference is the largest absolute element difference, so 0 means every
    // element is equal; size and type are compared first so norm only sees matching matrices.
    return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

} // namespace

// True only when K, kc and the image size stored with them all match; this is what decides whether
// an earlier detection still belongs to the camera as the scene holds it now.
bool ManhattanWorld::SensorIntrinsics::operator==(const SensorIntrinsics& other) const
{
    return sameMatrix(K, other.K) && sameMatrix(kc, other.kc) && size == other.size;
}

ManhattanWorld::ManhattanWorld(QWidget* parent, std::vector<QString> names)
    : RunDialog(parent), form(new Ui::ManhattanWorld), sensorNames(std::move(names))
{
    form->setupUi(this);
    loadSettings(this, lastDir);
    baseTitle = tr("Manhattan World Calibration");
    {
        // Signals are blocked while the combos are filled so that the index-change slots do not
        // run once per added item; with two or more sensors the camera combo starts on the second
        // one and the world combo on the first, so the two differ by default.
        const QSignalBlocker bs(form->combo_sensor), bw(form->combo_world);
        for (const QString& name : sensorNames) {
            form->combo_sensor->addItem(name);
            form->combo_world->addItem(name);
        }
        if (sensorNames.size() >= 2)
            form->combo_sensor->setCurrentIndex(1);
    }
    // The three number fields accept only whole numbers in these ranges; readOptions later reads
    // them through readNumberField, which gives the reason for a refused text.
    setNumberField(form->edit_min_line_length, form->label_46->text(), NumberRange::whole(0, 1000));
    setNumberField(form->edit_num_vps, form->label->text(), NumberRange::whole(1, 100));
    setNumberField(form->edit_segment_length, form->label_8->text(), NumberRange::whole(1, 1000000));
    form->group_line_intersection->hide();
    fitTextsToFont();

    // The renderer of the 3D view, which showPose clears and redraws with the image plane, the
    // world axes and the camera frame.
    renderer = setupChessboardSceneView(form->widget_vtk);

    // Clicks on the image arrive here in image coordinates, which getMouseCoord uses for picking O
    // and P.
    connect(form->image_label, &ImageLabel::sendMouseCoord, this, &ManhattanWorld::getMouseCoord);
}

// Widths that the texts need with the font in use, so that the layout never
// squeezes one of them: the titles of the two sensor boxes (at least 120
// px), the labels of buttons, check boxes and radio buttons with the style's
// margins, and the picked points of images up to 99999 px wide and high.
void ManhattanWorld::fitTextsToFont()
{
    for (QGroupBox* group : {form->groupBox_3, form->groupBox_2})
        group->setMinimumWidth(std::max(group->minimumWidth(), group->minimumSizeHint().width()));
    // std::max keeps any larger minimum width the form already sets; the text width plus the
    // style's button margin on both sides is the least width that shows the whole label.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
        button->setMinimumWidth(std::max(
            button->minimumWidth(), button->fontMetrics().horizontalAdvance(button->text()) + 2 * margin));
    }
    for (QAbstractButton* box : findChildren<QAbstractButton*>())
        if (qobject_cast<QCheckBox*>(box) || qobject_cast<QRadioButton*>(box))
            box->setMinimumWidth(box->sizeHint().width());
    for (QLabel* label : {form->label_O, form->label_P})
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance("O (99999.50, 99999.50)"));
}

ManhattanWorld::~ManhattanWorld()
{
    // The last directory is stored before the form is deleted, so that the next dialog opens files
    // where this one left off.
    saveSettings(this, lastDir);
    delete form;
}

// ----- log ------------------------------------------------------------------

void ManhattanWorld::logColor(const QColor& colour)
{
    // Only sets the colour for text written afterwards; the helpers below set the colour before
    // each write, and callers set black again after red text.
    form->text_log->setTextColor(colour);
}

void ManhattanWorld::logAppend(const QString& text, const QColor& colour)
{
    form->text_log->setTextColor(colour);
    // append starts a new paragraph, whereas logInsert continues the current line at the cursor,
    // which is how one log line gets a coloured swatch followed by black text.
    form->text_log->append(text);
}

void ManhattanWorld::logInsert(const QString& text, const QColor& colour)
{
    form->text_log->setTextColor(colour);
    form->text_log->insertPlainText(text);
}

void ManhattanWorld::logAbort(const QString& what)
{
    // Called from the button handlers' catch blocks with the exception's text; the log is back in
    // black afterwards.
    logAppend(tr("OpenCV exception caught : ") + what, kRed);
    logAppend(tr("Aborting...\n"), kRed);
    logColor(kBlack);
}

// ----- options and run protocol ----------------------------------------------

ManhattanWorld::Options ManhattanWorld::readOptions() const
{
    // Each whole-number option is empty when its field's text is refused, with the reason in the
    // matching error string; every caller checks the option before dereferencing it.
    Options o;
    o.minLineLength = wholeNumber(form->edit_min_line_length, o.minLineLengthError);
    o.vanishingPoints = wholeNumber(form->edit_num_vps, o.vanishingPointsError);
    // Weighted unless the plain least-squares radio button is checked.
    o.weighted = !form->radio_LS->isChecked();
    o.segmentLength = wholeNumber(form->edit_segment_length, o.segmentLengthError);
    return o;
}

bool ManhattanWorld::beginRun(QPushButton* button)
{
    // Every widget that could change the image, the options, the sensors, the axes or the picks
    // while a run is going is locked, so the run reads the same inputs from start to end.
    const QList<QWidget*> locked = {form->button_open_image,
                                    form->button_detect_lines,
                                    form->button_get_vanishing_points,
                                    form->button_get_cam_pose,
                                    form->edit_min_line_length,
                                    form->edit_num_vps,
                                    form->edit_segment_length,
                                    form->combo_sensor,
                                    form->combo_world,
                                    form->combo_x,
                                    form->combo_y,
                                    form->combo_z,
                                    form->check_x_invert,
                                    form->check_y_invert,
                                    form->check_z_invert,
                                    form->button_pick_O,
                                    form->button_pick_P,
                                    form->radio_LS,
                                    form->radio_LS_weighted};
    return RunDialog::beginRun(button, tr("Abort"), locked);
}

bool ManhattanWorld::keepRunning(int percent)
{
    // Passed to the vanishing point search as its progress callback: it moves the bar and answers
    // false once an abort was asked for, which tells the search to stop.
    form->progress_bar->setValue(percent);
    return !pollAbort();
}

// ----- sensors, image, picks -------------------------------------------------

void ManhattanWorld::refreshSensors(const SceneChange& change)
{
    // After a change of the scene the names are fetched again and both combos refilled; the row
    // the detection was made for is mapped through the change so that it still names the same
    // sensor after rows are inserted or removed.
    emit getSensorNames(sensorNames);
    refillSensorCombo(form->combo_sensor, sensorNames, change);
    refillSensorCombo(form->combo_world, sensorNames, change);
    if (detectedFor)
        detectedFor->row = change.rowAfter(detectedFor->row);
}

ManhattanWorld::SensorIntrinsics ManhattanWorld::intrinsicsOf(int row)
{
    SensorIntrinsics intrinsics;
    // The receiver fills K, kc and the size through the references; if nothing fills them they
    // stay empty, and the empty K is then treated as a camera without intrinsics.
    emit getIntrinsics(row, intrinsics.K, intrinsics.kc, intrinsics.size);
    return intrinsics;
}

void ManhattanWorld::on_button_open_image_clicked()
{
    // A cancelled dialog gives an empty path, which openImage ignores.
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Open Image"), lastDir,
                                     tr("Image Files (*.png *.jpg *.tif *.bmp);; PNG (*.png);; JPEG (*.jpg "
                                        "*.jpeg);; TIFF (*.tif *.tiff);; BMP "
                                        "(*.bmp);; All files (*.*)"));
    openImage(path);
}

void ManhattanWorld::openImage(const QString& path)
{
    // A cancelled dialog or a missing file changes nothing.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    // The cursor goes to the end so that new lines land at the bottom even after the user clicked
    // into the log.
    form->text_log->moveCursor(QTextCursor::End);
    logColor(kBlack);

    cv::Mat colour, gray;
    try {
        colour = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
        if (!colour.empty())
            cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    } catch (const cv::Exception& e) {
        // repaint shows the message at once; nothing of the previous image is changed.
        logAppend(tr("OpenCV exception caught: %1").arg(QString::fromStdString(e.what())), kRed);
        form->text_log->repaint();
        logColor(kBlack);
        return;
    }
    if (colour.empty()) {
        // the image shown before stays, with everything computed from it
        logAppend(tr("Could not open image: ") + path, kRed);
        form->text_log->repaint();
        logColor(kBlack);
        return;
    }

    // The image, its grey copy and the path change together.
    imagePath = path;
    // loadedColour and loadedGray keep the file's pixels, while colourImage and grayImage are what
    // is shown and computed on, and a detection may replace them with undistorted copies.
    loadedColour = colour;
    loadedGray = gray;
    colourImage = colour;
    grayImage = gray;
    imgSize = cv::Size(colour.cols, colour.rows);
    lastDir = QFileInfo(path).absolutePath();

    // Everything computed from the previous image is dropped: segments, clusters, vanishing
    // points, axes and both picks.
    segments.clear();
    dropVanishingPoints();
    pointO.reset();
    pointP.reset();
    form->label_O->setText("O (x,y)");
    form->label_P->setText("P (x,y)");
    logAppend(tr("Input image: %1 x %2 px").arg(colour.cols).arg(colour.rows));

    // When the box is already checked the image is set directly; otherwise checking it fires
    // on_check_show_image_stateChanged, which draws the image through updateImageView.
    if (form->check_show_image->isChecked())
        form->image_label->setImage(colourImage);
    else
        form->check_show_image->setChecked(true);
    // The thumbnail is made after dropVanishingPoints has run, so both thumbnail labels end up
    // showing the new image without arrows.
    showThumbnail(colour, form->label_vanishing);
    setWindowTitle(QString("%1 - %2").arg(baseTitle, imagePath));
}

// The faded square thumbnail of the image's centre, shown in both thumbnail labels.
void ManhattanWorld::showThumbnail(const cv::Mat& image, QLabel* label)
{
    // The centred square of the image: for 4000 x 3000 px the side is 3000 and the square starts
    // at x = 500, y = 0.
    const int side = std::min(image.cols, image.rows);
    const cv::Rect square = image.rows > image.cols ? cv::Rect(0, (image.rows - image.cols) / 2, side, side)
                                                    : cv::Rect((image.cols - image.rows) / 2, 0, side, side);
    // square, so that it shows whole in the label however the panel is shaped
    const int s = std::max(std::min(label->width(), label->height()), 1);
    cv::Mat small;
    cv::resize(image(square), small, cv::Size(s, s), 0, 0, cv::INTER_LINEAR);
    // Blending half and half with white fades the thumbnail so the arrows drawn on it later stand
    // out; it is kept in the thumbnail member as the base of every later thumbnail drawing.
    cv::addWeighted(small, 0.5, cv::Mat(small.size(), small.type(), cv::Scalar::all(255)), 0.5, 0, thumbnail);
    const QPixmap pixmap = pixmapOf(thumbnail);
    form->label_vanishing->setPixmap(pixmap);
    form->label_manhattan->setPixmap(pixmap);
}

void ManhattanWorld::drawPicks(const cv::Point2f& first, const char* firstName,
                               const std::optional<cv::Point2f>& second, const char* secondName)
{
    const cv::Vec3b magenta(255, 0, 255);
    // Scales the text so it looks about 20 px high on screen: an image 4000 px wide shown in an
    // 800 px wide label gets text 100 image px high, placed half that below its point.
    const float textSize = float(colourImage.cols) / float(std::max(form->image_label->width(), 1)) * 20.f;
    std::vector<cv::Point2f> points{first};
    std::vector<std::string> texts{firstName};
    // The other pick is drawn only once it was set with positive coordinates.
    if (second && second->x > 0 && second->y > 0) {
        points.push_back(*second);
        texts.push_back(secondName);
    }
    std::vector<cv::Point2f> positions;
    for (const auto& p : points)
        positions.emplace_back(p.x, p.y + textSize / 2);
    // Crosses and texts replace those drawn before, so each call redraws both picks.
    form->image_label->setCrosses(points, std::vector<cv::Vec3b>(points.size(), magenta));
    form->image_label->setTexts(positions, texts, std::vector<float>(points.size(), textSize),
                                std::vector<cv::Vec3b>(points.size(), magenta));
    repaint();
}

void ManhattanWorld::getMouseCoord(QPointF mouseXY)
{
    if (colourImage.empty())
        return;
    const auto label = [](const char* name, const cv::Point2f& p) {
        return QString("%1 (%2, %3)").arg(name).arg(p.x, 0, 'f', 2).arg(p.y, 0, 'f', 2);
    };
    const cv::Point2f p(float(mouseXY.x() - 0.5), float(mouseXY.y() - 0.5));
    // A pick button takes one click: the point is stored, its label and the crosses updated, and
    // the button is unchecked again; the toggle slots below keep at most one of the two checked.
    if (form->button_pick_O->isChecked()) {
        pointO = p;
        form->label_O->setText(label("O", p));
        drawPicks(p, "O", pointP, "P");
        form->button_pick_O->setChecked(false);
    }
    if (form->button_pick_P->isChecked()) {
        pointP = p;
        form->label_P->setText(label("P", p));
        drawPicks(p, "P", pointO, "O");
        form->button_pick_P->setChecked(false);
    }
}

void ManhattanWorld::on_edit_min_line_length_textEdited(const QString&)
{
    // A new minimum length makes the segments stale: with none left, the next vanishing point
    // search detects them anew with the new length.
    segments.clear();
}

void ManhattanWorld::on_button_pick_O_toggled(bool checked)
{
    // Checking one pick button unchecks the other, so one click never sets both points.
    if (checked)
        form->button_pick_P->setChecked(false);
}

void ManhattanWorld::on_button_pick_P_toggled(bool checked)
{
    if (checked)
        form->button_pick_O->setChecked(false);
}

void ManhattanWorld::on_check_show_image_stateChanged(int)
{
    updateImageView();
}

void ManhattanWorld::on_radio_show_lines_toggled(bool)
{
    updateImageView();
}

void ManhattanWorld::on_radio_show_manhattan_lines_toggled(bool)
{
    updateImageView();
}

void ManhattanWorld::updateImageView()
{
    if (colourImage.empty())
        return;
    // The clone leaves colourImage untouched when the view is blanked to white for "hide image".
    cv::Mat view = colourImage.clone();
    if (!form->check_show_image->isChecked())
        view.setTo(cv::Scalar::all(255));
    if (form->radio_show_lines->isChecked()) {
        // With no segments the plain image is shown, so an old overlay does not stay.
        if (segments.empty())
            form->image_label->setImage(view);
        else
            form->image_label->setImageAndLines(
                view, segments, std::vector<cv::Vec3b>(segments.size(), cv::Vec3b(0, 255, 255)));
    }
    if (form->radio_show_manhattan_lines->isChecked()) {
        // The Manhattan view shows manhattanSegments with their parallel colours, the outliers
        // first and then each cluster's segments.
        if (clusters.empty())
            form->image_label->setImage(view);
        else
            form->image_label->setImageAndLines(view, manhattanSegments, manhattanColours);
    }
}

// ----- line detection ---------------------------------------------------------

void ManhattanWorld::on_button_detect_lines_clicked()
{
    try {
        // The Detection value is not needed here: each refusal is already in the log.
        detectLines();
    } catch (const std::exception& e) {
        logAbort(QString::fromLocal8Bit(e.what()));
    }
}

// Gathers the image, the camera's intrinsics and the least length, runs
// runLineDetection and shows its segments.
ManhattanWorld::Detection ManhattanWorld::detectLines()
{
    form->text_log->moveCursor(QTextCursor::End);
    logColor(kBlack);
    if (loadedGray.empty()) {
        logAppend(tr("No image loaded, aborting..."), kRed);
        logColor(kBlack);
        return Detection::NoImage;
    }
    const Options options = readOptions();
    // A refused minimum length stops before detection, so the earlier segments and detectedFor
    // stay as they were.
    if (!options.minLineLength) {
        logAppend(options.minLineLengthError + tr(", aborting...\n"), kRed);
        logColor(kBlack);
        return Detection::BadMinLineLength;
    }
    // The camera is captured once, with its row and intrinsics, and becomes detectedFor only when
    // the detection succeeds.
    const DetectionCamera camera{form->combo_sensor->currentIndex(),
                                 intrinsicsOf(form->combo_sensor->currentIndex())};
    // The undistortion, the vanishing directions and the pose all read the
    // image's pixels with K: intrinsics of another image size are refused
    // before anything is computed, and what was found before stays.
    if (!camera.intrinsics.K.empty() && !imageSizeFitsIntrinsics(camera.intrinsics.size, loadedGray.size())) {
        // An empty K skips the size check: a camera without intrinsics is detected on the raw
        // image.
        logAppend(imageSizeRefusal(form->combo_sensor->currentText(), camera.intrinsics.size,
                                   loadedGray.size(), tr("The image's width and height")),
                  kRed);
        logColor(kBlack);
        return Detection::ImageSize;
    }

    LineDetectionInput input;
    input.gray = loadedGray;
    input.colour = loadedColour;
    input.K = camera.intrinsics.K;
    input.kc = camera.intrinsics.kc;
    input.storedSize = camera.intrinsics.size;
    input.minLineLength = *options.minLineLength;
    // The result carries the K and kc to use from now on and, when the camera has distortion,
    // undistorted colour and grey images.
    const LineDetectionResult result = runLineDetection(input);
    // A failed detection leaves the earlier segments, images and detectedFor unchanged.
    if (!result.ok) {
        logAppend(QString::fromStdString(result.error) + tr(", aborting..."), kRed);
        logColor(kBlack);
        return Detection::Failed;
    }
    // Vanishing points of another camera, or of these pixels undistorted
    // otherwise, give this camera no directions.
    if (detectedFor && !(detectedFor->row == camera.row && detectedFor->intrinsics == camera.intrinsics)) {
        // The log line is written only when there were vanishing points to drop; clusters and axes
        // are dropped either way.
        const bool hadVanishingPoints = !vanishingPoints.empty();
        dropVanishingPoints();
        if (hadVanishingPoints)
            logAppend(tr("The vanishing points and axes of the earlier detection were dropped: they were "
                         "found with the intrinsics of another camera."));
    }
    // Recorded only after a successful detection, so a refused or failed one keeps the record that
    // belongs to the segments still held.
    detectedFor = camera;
    showDetection(result);
    return Detection::Ran;
}

bool ManhattanWorld::detectionIsForChosenCamera()
{
    // A combo with no sensor (row -1) never matches, and the intrinsics are fetched anew so that a
    // change made in the main window since the detection counts as another camera.
    const int row = form->combo_sensor->currentIndex();
    return detectedFor && row >= 0 && detectedFor->row == row && detectedFor->intrinsics == intrinsicsOf(row);
}

void ManhattanWorld::showDetection(const LineDetectionResult& result)
{
    // When the image was undistorted, K is the matrix of the undistorted image, which every later
    // stage uses with grayImage and colourImage.
    K = result.K;
    kc = result.kc;
    // A result without a colour image falls back to the file's colour pixels.
    colourImage = result.colour.empty() ? loadedColour : result.colour;
    grayImage = result.gray;
    imgSize = result.imageSize;
    if (result.undistorted) {
        logAppend(tr("NOTE: Camera contains distortion parameters, the image will be undistorted!"));
        logAppend(tr("Camera parameters of the undistorted image: fx=%1 fy=%2 cx=%3 cy=%4")
                      .arg(K.at<double>(0, 0))
                      .arg(K.at<double>(1, 1))
                      .arg(K.at<double>(0, 2))
                      .arg(K.at<double>(1, 2)),
                  kBlack);
    }
    segments = result.segments;
    logAppend(tr("%1 lines were detected").arg(segments.size()), kBlack);
    const LineLengthStatistics& st = result.statistics;
    // The standard deviation needs at least two lengths; one line gets only its length as the
    // mean.
    if (st.count >= 2)
        logAppend(tr("line lengths: mean=%1, stddev=%2").arg(st.mean).arg(st.stddev));
    else if (st.count == 1)
        logAppend(tr("line lengths: mean=%1 (one line, no deviation)").arg(st.mean));

    // Checking the radio button fires its toggled slot, which redraws through updateImageView, so
    // the view is redrawn once either way.
    if (form->radio_show_lines->isChecked())
        updateImageView();
    else
        form->radio_show_lines->setChecked(true);
}

// ----- vanishing points -------------------------------------------------------

void ManhattanWorld::on_button_get_vanishing_points_clicked()
{
    if (!beginRun(form->button_get_vanishing_points))
        return; // a run is going on: the press asked it to stop
    try {
        getVanishingPoints(tr("Get Vanishing Points"));
    } catch (const std::exception& e) {
        logAbort(QString::fromLocal8Bit(e.what()));
    }
    // Reached after an exception too, so the locked widgets and the button are restored whatever
    // happened in the search.
    endRun();
}

void ManhattanWorld::clearAxes()
{
    // Signals are blocked so that clearing the combos and unchecking the boxes does not run
    // comboChanged or invertToggled on the axes just cleared.
    axes.clear();
    const QSignalBlocker b1(form->combo_x), b2(form->combo_y), b3(form->combo_z);
    const QSignalBlocker b4(form->check_x_invert), b5(form->check_y_invert), b6(form->check_z_invert);
    form->combo_x->clear();
    form->combo_y->clear();
    form->combo_z->clear();
    form->check_x_invert->setChecked(false);
    form->check_y_invert->setChecked(false);
    form->check_z_invert->setChecked(false);
    // The Manhattan thumbnail goes back to the plain faded image without axis arrows.
    if (!thumbnail.empty())
        form->label_manhattan->setPixmap(pixmapOf(thumbnail));
}

// The clusters, the vanishing points and the axes built on them.
void ManhattanWorld::dropVanishingPoints()
{
    // The clusters, the Manhattan view's segments and colours, the vanishing points and the axes
    // built on them are cleared together, so no later stage can read one that belongs to earlier
    // segments.
    clusters.clear();
    manhattanSegments.clear();
    manhattanColours.clear();
    vanishingPoints.clear();
    thumbnailLabels.clear();
    clearAxes();
    if (!thumbnail.empty())
        form->label_vanishing->setPixmap(pixmapOf(thumbnail));
}

// Why there are no segments to search, after the detection's own line: a
// detection refused before it ran (the line above says why), or one that ran
// and found none; and what to press then.
void ManhattanWorld::logNoSegments(Detection detection, const QString& button)
{
    QString text;
    switch (detection) {
    case Detection::NoImage:
        text =
            tr("No image is open, so there are no lines to find vanishing points in: press 'Open Image' to "
               "open an image of the scene, then '%1', aborting...\n")
                .arg(button);
        break;
    case Detection::BadMinLineLength:
        text = tr("The line detection was refused, so there are no lines to find vanishing points in: type a "
                  "whole number of pixels into 'Min Line Length [px]', then press '%1' again, aborting...\n")
                   .arg(button);
        break;
    case Detection::ImageSize:
        text = tr("The line detection was refused, as the intrinsics of the %1 belong to images of another "
                  "size: give the %1 the intrinsics of this image's size, or open an image of their size, "
                  "then press '%2' again, aborting...\n")
                   .arg(form->combo_sensor->currentText(), button);
        break;
    case Detection::Failed:
        text = tr("The line detection failed on this image: open another image of the scene with 'Open "
                  "Image', then press '%1', aborting...\n")
                   .arg(button);
        break;
    case Detection::Ran: {
        // Below the detector's own least length a shorter one finds no more.
        const std::optional<int> least = readOptions().minLineLength;
        // used(0) is the least length the detector applies to an image of this size whatever is
        // typed; only when the typed length raises it above that floor can lowering it find more
        // lines, so only then is lowering suggested.
        const auto used = [&](int length) {
            return EdgeLineDetector::minimumLineLength(length, loadedGray.cols, loadedGray.rows);
        };
        if (least && used(*least) > used(0))
            text = tr("The line detection found no line segment of at least %1 px in the image: lower 'Min "
                      "Line Length [px]', or open an image of the scene with more straight edges, then press "
                      "'%2' again, aborting...\n")
                       .arg(*least)
                       .arg(button);
        else
            text =
                tr("The line detection found no line segment in the image: open an image of the scene with "
                   "straight edges (walls, windows, tiles) with 'Open Image', then press '%1', "
                   "aborting...\n")
                    .arg(button);
        break;
    }
    }
    logAppend(text, kRed);
    logColor(kBlack);
}

// Gathers the segments (detecting them first when there are none), the
// options and the camera matrix, runs findManhattanAxes and shows its result.
bool ManhattanWorld::getVanishingPoints(const QString& button)
{
    WaitCursor wait;
    form->text_log->moveCursor(QTextCursor::End);
    logColor(kBlack);
    // Segments detected for another camera, or with intrinsics that have
    // changed since, give this camera no directions: detect them anew, as
    // when there are none. A refused detection keeps the segments it found
    // before, which belong to another detection.
    Detection detection = Detection::Ran;
    // Detection runs only when there are no segments or they were detected for another camera or
    // other intrinsics.
    if (segments.empty() || !detectionIsForChosenCamera())
        detection = detectLines();
    if (detection != Detection::Ran || segments.empty()) {
        logNoSegments(detection, button);
        // False means nothing was searched and the log says why; after a search the result is true
        // even when the search failed, which getCameraPose relies on to tell the two apart.
        return false;
    }
    const Options options = readOptions();
    if (!options.vanishingPoints) {
        logAppend(options.vanishingPointsError + tr(", aborting...\n"), kRed);
        logColor(kBlack);
        return false;
    }
    // Vanishing points and the axes built on them go together.
    vanishingPoints.clear();
    thumbnailLabels.clear();
    clearAxes();
    if (form->combo_sensor->currentIndex() < 0) {
        logAppend(noSensorChosenText(form->combo_sensor, tr("camera"), tr("Select Camera")), kRed);
        logColor(kBlack);
        return false;
    }

    ManhattanAxesInput input;
    input.search.segments = segments;
    input.search.count = *options.vanishingPoints;
    input.search.weighted = options.weighted;
    input.search.seed = samplingSeed;
    input.K = K;
    form->progress_bar->setRange(0, 100);
    // The search reports its progress through keepRunning and stops when that answers false.
    const ManhattanAxesResult result = findManhattanAxes(input, [this](int p) { return keepRunning(p); });
    form->progress_bar->setValue(100);
    switch (result.search.error) {
    case VanishingPointSearchError::None:
        break;
    case VanishingPointSearchError::TooFewSegments:
        logAppend(tr("J-Linkage needs at least 3 line segments, %1 were detected, aborting...\n")
                      .arg(segments.size()),
                  kRed);
        logColor(kBlack);
        // The search ran, so true is returned; the axes stay empty, which getCameraPose then
        // reports.
        return true;
    case VanishingPointSearchError::Aborted:
        logAppend(tr("Vanishing point search aborted \n"), kRed);
        logColor(kBlack);
        return true;
    default:
        logAppend(QString::fromStdString(result.search.message) + tr(", aborting...\n"), kRed);
        logColor(kBlack);
        return true;
    }
    // strongest is the smaller of the count found and the count asked for: 7 found with 4 asked
    // gives 4.
    showClusters(result, std::min(result.search.found, *options.vanishingPoints));
    showAxes(result);
    return true;
}

// The clusters: their colours, a log line per vanishing point and the
// "Manhattan Lines" view. strongest: the clusters kept before their fits.
void ManhattanWorld::showClusters(const ManhattanAxesResult& result, int strongest)
{
    const VanishingPointSearchResult& search = result.search;
    logAppend(tr("\nJLinkage found %1 vanishing points, using the first %2 strongest points")
                  .arg(search.found)
                  .arg(strongest));
    // Five fixed colours, then random ones until there are strongest + 1; each random component is
    // taken modulo 255, so it lies in 0..254.
    vpColours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {255, 0, 255}};
    while (vpColours.size() < std::size_t(strongest) + 1) {
        const unsigned x1 = unsigned(cv::theRNG()), x2 = unsigned(cv::theRNG()), x3 = unsigned(cv::theRNG());
        vpColours.emplace_back(uchar(x3 % 255), uchar(x2 % 255), uchar(x1 % 255));
    }
    clusters.clear();
    for (std::size_t i = 0; i < search.clusters.size(); ++i) {
        const VanishingPointCluster& c = search.clusters[i];
        clusters.push_back(c.segments);
        // The swatch opens a new line in the cluster's colour and the black number and values are
        // inserted after it on the same line.
        logAppend(QString(kBlock), qcolour(vpColours[i]));
        logInsert(QString(" VP%1: ").arg(i + 1), kBlack);
        logInsert(QString(" (%3, %4), RMS %2, lines in cluster: %5")
                      .arg(double(c.rms), 0, 'g', 6)
                      .arg(double(c.point.x), 0, 'g', 6)
                      .arg(double(c.point.y), 0, 'g', 6)
                      .arg(c.segments.size()),
                  kBlack);
    }
    // firstWithoutPoint is a zero-based cluster index: 3 prints "Cluster 4" and "using the first
    // 3".
    if (search.firstWithoutPoint)
        logAppend(tr("Cluster %1 has too few segments for a vanishing point; using the first %2")
                      .arg(*search.firstWithoutPoint + 1)
                      .arg(*search.firstWithoutPoint),
                  kRed);
    logColor(kBlack);

    // manhattanSegments and manhattanColours stay parallel, one colour per segment: the outliers
    // first in one colour, then each cluster's segments in its vanishing point colour, with a
    // fixed colour for a cluster beyond vpColours.
    manhattanSegments = search.outliers;
    manhattanColours.assign(search.outliers.size(), cv::Vec3b(0, 255, 255));
    for (std::size_t j = 0; j < clusters.size(); ++j)
        for (const auto& s : clusters[j]) {
            manhattanSegments.push_back(s);
            manhattanColours.push_back(j < vpColours.size() ? vpColours[j] : cv::Vec3b(255, 255, 0));
        }
    if (form->radio_show_manhattan_lines->isChecked())
        updateImageView();
    else
        form->radio_show_manhattan_lines->setChecked(true);
}

// The directions thumbnail, the choice of three vanishing points and the axes.
void ManhattanWorld::showAxes(const ManhattanAxesResult& result)
{
    // Stored before the error checks, so a refused result still leaves its vanishing points, while
    // the axes stay cleared.
    vanishingPoints = result.vanishingPoints;
    const auto stop = [&](const QString& message) {
        logAppend(message, kRed);
        logColor(kBlack);
    };
    // The thumbnail needs K to turn points into directions, so it is drawn only after the "no
    // point" and "no camera" cases are refused; with one point or coplanar directions it still
    // shows.
    if (result.error == ManhattanAxesError::NoVanishingPoint)
        return stop(tr("No vanishing point was found, aborting...\n"));
    if (result.error == ManhattanAxesError::NoCamera)
        return stop(tr("The camera has no intrinsics: the vanishing points cannot be turned into directions "
                       "or assigned to axes. Load the intrinsics of the %1 in the main window and detect the "
                       "lines again.\n")
                        .arg(form->combo_sensor->currentText()));
    {
        std::vector<cv::Point2f> points;
        std::vector<QString> names;
        // Each cluster's point is named d1, d2, ... by its position and drawn in the colour at
        // that position; thumbnailLabels keeps the name and point pairs.
        for (std::size_t k = 0; k < result.search.clusters.size(); ++k) {
            points.push_back(result.search.clusters[k].point);
            names.push_back(QString("d%1").arg(k + 1));
        }
        drawDirectionThumbnail(
            form->label_vanishing, points,
            std::vector<cv::Vec3b>(vpColours.begin(), vpColours.begin() + long(points.size())), names);
        thumbnailLabels.clear();
        for (std::size_t k = 0; k < points.size(); ++k)
            thumbnailLabels.emplace_back(names[k], points[k]);
    }
    if (result.error == ManhattanAxesError::OnlyOne)
        return stop(tr("[Error] Only one vanishing point found, further analysis is not possible ...\n"));
    if (result.search.clusters.size() > 3)
        logAppend(tr("Selecting three best vanishing points ..."));
    if (result.error == ManhattanAxesError::Coplanar)
        return stop(
            tr("[Error] The directions of all vanishing points lie in one plane; no three of them can "
               "serve as axes ...\n"));
    logChoiceOfThree(result);

    // The axes are set only on success, then the combo boxes and the Manhattan thumbnail are
    // filled from them.
    axes = result.axes;
    if (result.flipped)
        logAppend(tr("The vanishing points gave a left-handed frame; the Z-axis was inverted to make it "
                     "right-handed."));
    refreshAxisWidgets();
    drawManhattanAxes();
}

// The log of the three vanishing points the axes take, each named by its
// number as in the lines above, the thumbnail and the axis combo boxes.
void ManhattanWorld::logChoiceOfThree(const ManhattanAxesResult& result)
{
    const auto& vps = result.vanishingPoints;
    // With only two usable directions the third comes from their cross product, so there is a
    // single angle to report and the computed third point is logged in the third colour.
    if (result.selection == AxesSelection::FromTwo) {
        logAppend(tr("Angles between world axes:"));
        logAppend(tr("ang(d1,d2): %1").arg(result.angles[0]));
        logAppend(tr("Estimation of the 3rd direction as d3 = d1 x d2 results in the vanishing point:"));
        logAppend(QString(kBlock), qcolour(vpColours[2]));
        logInsert(QString(" VP%1: (%2, %3)")
                      .arg(vps[2].number)
                      .arg(double(vps[2].point.x), 0, 'g', 6)
                      .arg(double(vps[2].point.y), 0, 'g', 6),
                  kBlack);
        return;
    }
    if (result.selection == AxesSelection::BestTriple)
        logAppend(QString("-> VP%1 , VP%2, VP%3").arg(vps[0].number).arg(vps[1].number).arg(vps[2].number));
    logAppend(tr("Angles between world axes:"));
    // QString::arg fills the lowest-numbered marker first, so the three numbers go to %1..%3 and
    // the three angles to %4..%6.
    logAppend(tr("ang(d%1,d%2): %4  ang(d%1,d%3): %5  ang(d%2,d%3): %6")
                  .arg(vps[0].number)
                  .arg(vps[1].number)
                  .arg(vps[2].number)
                  .arg(result.angles[0])
                  .arg(result.angles[1])
                  .arg(result.angles[2]));
}

void ManhattanWorld::refreshAxisWidgets()
{
    // The combo items follow the order of vanishingPoints, so an axis's vpIndex is also its combo
    // index; signals are blocked so that setting the index or check box does not run comboChanged
    // or invertToggled again.
    QComboBox* combos[] = {form->combo_x, form->combo_y, form->combo_z};
    QCheckBox* checks[] = {form->check_x_invert, form->check_y_invert, form->check_z_invert};
    const QSignalBlocker b1(form->combo_x), b2(form->combo_y), b3(form->combo_z);
    const QSignalBlocker b4(form->check_x_invert), b5(form->check_y_invert), b6(form->check_z_invert);
    QStringList names;
    for (const auto& v : vanishingPoints)
        names << QString("d%1").arg(v.number);
    for (int a = 0; a < 3; ++a) {
        QStringList items;
        for (int i = 0; i < combos[a]->count(); ++i)
            items << combos[a]->itemText(i);
        // The items are rebuilt only when the names changed, which keeps the combos' state when
        // only the assignment changed.
        if (items != names) {
            combos[a]->clear();
            combos[a]->addItems(names);
        }
        if (axes.size() == 3) {
            combos[a]->setCurrentIndex(axes[std::size_t(a)].vpIndex);
            checks[a]->setChecked(axes[std::size_t(a)].inverted);
        }
    }
}

void ManhattanWorld::drawDirectionThumbnail(QLabel* label, const std::vector<cv::Point2f>& points,
                                            const std::vector<cv::Vec3b>& colours,
                                            const std::vector<QString>& names)
{
    // Each arrow points from the thumbnail's centre in the direction from the principal point to
    // the vanishing point, a quarter of the side long: with cx = 960, cy = 540, a point at (1960,
    // 540) and a 200 px side the arrow ends at (150, 100); a point on the principal point gives no
    // direction and an arrow of zero length.
    if (thumbnail.empty() || K.empty())
        return;
    const cv::Matx33d Km = matx(K);
    cv::Mat canvas = thumbnail.clone();
    const int s = std::min(canvas.cols, canvas.rows);
    const double c = s / 2.0;
    const cv::Point centre(int(std::lround(c)), int(std::lround(c)));
    std::vector<cv::Point> ends;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const double dx = double(points[k].x) - Km(0, 2), dy = double(points[k].y) - Km(1, 2);
        const double len = std::hypot(dx, dy);
        const double ux = len > 0 ? dx / len : 0, uy = len > 0 ? dy / len : 0;
        const cv::Point end(int(std::lround(c + s / 4.0 * ux)), int(std::lround(c + s / 4.0 * uy)));
        ends.push_back(end);
        const cv::Vec3b& rgb = colours[k];
        // The RGB colour is swapped to OpenCV's BGR order; 0.1 is the arrow tip's length relative
        // to the arrow.
        cv::arrowedLine(canvas, centre, end, cv::Scalar(rgb[2], rgb[1], rgb[0]), 1, cv::LINE_AA, 0, 0.1);
    }
    QPixmap pixmap = pixmapOf(canvas);
    QPainter painter(&pixmap);
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    // The names are drawn with QPainter at 12 px, 5 px right of and below each arrow's end.
    for (std::size_t k = 0; k < ends.size() && k < names.size(); ++k)
        painter.drawText(ends[k].x + 5, ends[k].y + 5, names[k]);
    painter.end();
    label->setPixmap(pixmap);
}

void ManhattanWorld::drawManhattanAxes()
{
    // Nothing is drawn until three axes exist and each one refers to an existing vanishing point.
    if (vanishingPoints.empty() || axes.size() != 3 || K.empty())
        return;
    for (const auto& a : axes)
        if (a.vpIndex < 0 || a.vpIndex >= int(vanishingPoints.size()))
            return;
    const cv::Matx33d Km = matx(K);
    const std::vector<cv::Point2f> vps = pointsOf(vanishingPoints);
    std::vector<cv::Point2f> points;
    for (const auto& a : axes)
        points.push_back(axisImagePoint(Km, vps, a));
    // Three axes exist only after showClusters has filled vpColours with at least five colours, so
    // the first three are there for X, Y and Z.
    drawDirectionThumbnail(form->label_manhattan, points, {vpColours[0], vpColours[1], vpColours[2]},
                           {"X", "Y", "Z"});
}

void ManhattanWorld::comboChanged(int axis, int index)
{
    QComboBox* combos[] = {form->combo_x, form->combo_y, form->combo_z};
    // Index -1 comes from a combo being cleared; changes before the axes exist are ignored.
    if (index < 0 || index >= combos[axis]->count() || axes.size() != 3)
        return;
    assignVanishingPointToAxis(axes, axes[std::size_t(axis)].vpIndex, index, int(vanishingPoints.size()));
    // The widgets are refreshed from the axes so that any other axis the assignment changed shows
    // its new vanishing point too.
    refreshAxisWidgets();
    drawManhattanAxes();
}

void ManhattanWorld::invertToggled(int axis)
{
    invertAxis(axes, axis, int(vanishingPoints.size()));
    refreshAxisWidgets();
    drawManhattanAxes();
}

void ManhattanWorld::on_combo_z_currentIndexChanged(int index)
{
    comboChanged(2, index);
}

void ManhattanWorld::on_combo_x_currentIndexChanged(int index)
{
    comboChanged(0, index);
}

void ManhattanWorld::on_combo_y_currentIndexChanged(int index)
{
    comboChanged(1, index);
}

void ManhattanWorld::on_check_x_invert_toggled(bool)
{
    invertToggled(0);
}

void ManhattanWorld::on_check_y_invert_toggled(bool)
{
    invertToggled(1);
}

void ManhattanWorld::on_check_z_invert_toggled(bool)
{
    invertToggled(2);
}

// ----- camera pose ------------------------------------------------------------

void ManhattanWorld::on_button_get_cam_pose_clicked()
{
    if (!beginRun(form->button_get_cam_pose))
        return; // a run is going on: the press asked it to stop
    try {
        getCameraPose();
    } catch (const std::exception& e) {
        logAbort(QString::fromLocal8Bit(e.what()));
    }
    endRun();
}

// The inputs of the pose that the form gives; false, with the reason in the
// log, when one is missing.
bool ManhattanWorld::checkPoseInputs(const Options& options)
{
    // Each refusal writes its reason in red and returns false, so the caller only has to return.
    const auto refuse = [&](const QString& message) {
        logAppend(message, kRed);
        logColor(kBlack);
        return false;
    };
    if (form->combo_sensor->currentIndex() < 0)
        return refuse(tr("Please select a camera in the 'Select Camera' combo box.\n"));
    if (form->combo_world->currentIndex() < 0)
        return refuse(tr("Please select the world sensor in the 'Select World' combo box.\n"));
    // The pose is computed with the camera matrix of the detection, and only
    // for the camera, as the scene holds it now, that the detection ran for.
    const QString camera = form->combo_sensor->currentText();
    const SensorIntrinsics intrinsics = intrinsicsOf(form->combo_sensor->currentIndex());
    // Checked before the detection record so that a camera without intrinsics is told to load them
    // rather than to detect again.
    if (intrinsics.K.empty())
        return refuse(tr("Please load the camera intrinsics for the %1 in the main window").arg(camera));
    if (!detectedFor)
        return refuse(
            tr("No lines were detected yet: press 'Detect Lines' and 'Get Vanishing Points' for the "
               "%1 and check the axes, aborting...\n")
                .arg(camera));
    // The detection must have been made for this row and with these intrinsics; otherwise its K,
    // segments and axes belong to another camera.
    if (detectedFor->row != form->combo_sensor->currentIndex())
        return refuse(tr("The lines were detected for another camera: press 'Detect Lines' to detect them "
                         "for the %1, aborting...\n")
                          .arg(camera));
    if (!(detectedFor->intrinsics == intrinsics))
        return refuse(tr("The intrinsics of the %1 have changed since its lines were detected: press 'Detect "
                         "Lines' to detect them again, aborting...\n")
                          .arg(camera));
    if (K.empty())
        return refuse(tr("Please load the camera intrinsics for the %1 in the main window").arg(camera));
    if (!pointO || !pointP)
        return refuse(tr("Please specify a length segment, points O and P, in an image"));
    // An empty field gets its own message, before the general refusal of a text that is not a
    // whole number.
    if (form->edit_segment_length->text().trimmed().isEmpty())
        return refuse(tr("Please specify the segment length, the distance between points O and P"));
    if (!options.segmentLength)
        return refuse(options.segmentLengthError + tr(", aborting...\n"));
    return true;
}

// Gathers the camera matrix, the axes, O, P and the length, runs
// manhattanCameraPose and shows the pose. It never detects lines itself: the
// pose goes into the scene only for the detection made for this camera with
// its present intrinsics. Without axes, the vanishing points of that
// detection are found first, as "Get Vanishing Points" finds them, and the
// pose takes the axes they are assigned to, which the log and the thumbnail
// show.
void ManhattanWorld::getCameraPose()
{
    form->text_log->moveCursor(QTextCursor::End);
    const Options options = readOptions();
    if (!checkPoseInputs(options))
        return;
    if (axes.size() != 3 || vanishingPoints.size() < 3) {
        // Stopped before the search: the log says why and what to press.
        if (!getVanishingPoints(tr("Get Camera Pose wrt World")))
            return;
        form->text_log->moveCursor(QTextCursor::End);
        // The search ran but gave no usable three axes, for example only one or coplanar
        // directions.
        if (axes.size() != 3 || vanishingPoints.size() < 3) {
            logAppend(tr("The camera pose needs three vanishing points assigned to the axes X, Y and Z: "
                         "press 'Get Vanishing Points' and check the axes, aborting...\n"),
                      kRed);
            logColor(kBlack);
            return;
        }
        // the scene may have changed while the search ran
        if (!checkPoseInputs(options))
            return;
    }

    // O, P and the length fix the scale: the distance in the pose comes out in the unit of the
    // typed length, which the log calls mm.
    ManhattanPoseInput input;
    input.K = K;
    input.axes = axes;
    input.vanishingPoints = pointsOf(vanishingPoints);
    input.O = *pointO;
    input.P = *pointP;
    input.length = *options.segmentLength;
    showPose(manhattanCameraPose(input));
}

void ManhattanWorld::showPose(const ManhattanPoseResult& result)
{
    const auto refuse = [&](const QString& message) {
        logAppend(message, kRed);
        logColor(kBlack);
    };
    switch (result.error) {
    case ManhattanPoseError::None:
        break;
    case ManhattanPoseError::SamePoints:
        return refuse(
            tr("O and P are the same point: pick P at the other end of the segment, aborting...\n"));
    case ManhattanPoseError::Degenerate:
        return refuse(tr("Camera translation is unknown"));
    case ManhattanPoseError::NotOrthogonal:
        return refuse(
            tr("The axes %1 and %2 are %3 degrees apart, more than %4 degrees from a right angle: the "
               "vanishing points are not the directions of one orthogonal frame, aborting...\n")
                .arg(kAxisNames[result.leastOrthogonal.first], kAxisNames[result.leastOrthogonal.second])
                .arg(result.leastOrthogonal.angleDeg, 0, 'f', 1)
                .arg(kOrthogonalityToleranceDeg));
    default:
        return refuse(QString::fromStdString(result.message) + tr(", aborting...\n"));
    }
    // nearestAxis indexes the axes, whose vpIndex indexes vanishingPoints; the log shows that
    // vanishing point's own number.
    const int vpIndex = axes[std::size_t(result.nearestAxis)].vpIndex;
    logAppend(tr("Line OP is closest to vanishing point VP%1 (dist = %2px), which corresponds to manhattan "
                 "world axis ")
                  .arg(vanishingPoints[std::size_t(vpIndex)].number)
                  .arg(result.vpDistance, 0, 'f', 2),
              kBlack);
    // The axis name is inserted at the end of the line just appended, continuing the sentence.
    form->text_log->insertPlainText(kAxisNames[result.nearestAxis]);
    if (result.flippedDeterminant)
        logAppend(tr("The axes form a left-handed frame; the rotation's Z column was negated."), kRed);
    logColor(kBlack);
    logAppend(tr("Camera distance to origin O is: %1 mm").arg(result.distance));
    logAppend(tr("Translation vector from camera centre C to origin O is t = (%1, %2, %3) mm")
                  .arg(result.t.at<double>(0))
                  .arg(result.t.at<double>(1))
                  .arg(result.t.at<double>(2)));

    // R and t are kept, and each axis takes the direction the pose computed for it.
    R = result.R;
    t = result.t;
    for (int i = 0; i < 3; ++i)
        axes[std::size_t(i)].direction = result.directions[std::size_t(i)];
    // With one sensor for both the tree ignores the pose; it is in the log
    // and the 3D view all the same.
    emit updateSecondaryExtrinsics(form->combo_world->currentIndex(), form->combo_sensor->currentIndex(),
                                   R.clone(), t.clone());
    // Both combo rows are passed to updateSecondaryExtrinsics as world then camera; when they name
    // the same sensor the log says the tree was not changed.
    if (form->combo_world->currentIndex() == form->combo_sensor->currentIndex())
        logAppend(tr("World and camera are the same sensor '%1': the sensor tree was left as it was.")
                      .arg(form->combo_sensor->currentText()),
                  kBlack);

    // The 3D view is rebuilt from nothing: the image plane placed with K, the world axes, then the
    // camera frame from R and t, rendering after the axes and again after the frame.
    renderer->RemoveAllViewProps();
    drawImagePlane(renderer, colourImage, K, form->combo_sensor->currentText().toStdString());
    drawWorldAxes(renderer, "");
    renderSceneView(form->widget_vtk);
    drawFrame(renderer, R, t, form->combo_world->currentText().toStdString());
    renderSceneView(form->widget_vtk);
}
