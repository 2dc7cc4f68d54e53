/*
 * Shared base of the chessboard calibration dialogs. It binds the chessboard form's widgets to
 * number fields, reads the board options and termination criteria back from them, and writes
 * coloured lines to the form's log. It also builds the explanations that end a refinement or
 * refuse a start or a result, and wraps a run so that exceptions are logged and the run is always
 * ended. initChessboardFrame copies the form whose pointers every log and read method uses, so it
 * must run before them; initTermCriteriaFields must likewise run before takeTermCriteria.
 */
#include "gui/dialogs/ChessboardDialog.h"
#include "gui/views/number_field.h"

#include <QApplication>
#include <QBrush>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStringList>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

#include <cmath>
#include <exception>

QString imageFileFilter()
{
    // The entries are separated by ";;", which is how Qt file dialogs split one filter string into
    // several choices.
    return QObject::tr("Image Files (*.png *.jpg *.tif *.bmp);; PNG (*.png);; JPEG (*.jpg *.jpeg);; "
                       "TIFF (*.tif *.tiff);; BMP (*.bmp);; All files (*.*)");
}

std::vector<QBrush> listBackgrounds(const QListWidget* list)
{
    // Snapshot of every item's background in list order, so that setListBackgrounds can restore it
    // later.
    std::vector<QBrush> backgrounds;
    for (int i = 0; i < list->count(); ++i)
        backgrounds.push_back(list->item(i)->background());
    return backgrounds;
}

void setListBackgrounds(QListWidget* list, const std::vector<QBrush>& backgrounds)
{
    // Stops at the shorter of the list and the snapshot, so a list that has grown or shrunk since
    // the snapshot is only partly restored and is never indexed out of range.
    for (int i = 0; i < list->count() && static_cast<size_t>(i) < backgrounds.size(); ++i)
        list->item(i)->setBackground(backgrounds[static_cast<size_t>(i)]);
}

ChessboardDialog::ChessboardDialog(QWidget* parent) : RunDialog(parent) {}

ChessboardDialog::~ChessboardDialog() = default;

void ChessboardDialog::initChessboardFrame(const ChessboardForm& form)
{
    // The copied widget pointers are the ones every later log, read and run method goes through.
    chessboard = form;

    // Square sizes are real numbers in mm, kept as floats; the zero zone is a
    // whole number of pixels (-1 switches it off).
    const QString square = form.label_corners_size->text();
    // Each field's caption is built from the form's own label, so a refusal of that field names it
    // as the user sees it.
    setNumberField(form.edit_corners_width, tr("%1 (width)").arg(square),
                   NumberRange::above(0, 1e6).single());
    setNumberField(form.edit_corners_height, tr("%1 (height)").arg(square),
                   NumberRange::above(0, 1e6).single());
    const QString zone = form.label_zero_zone->text();
    setNumberField(form.edit_zero_zone_x, tr("%1 (x)").arg(zone), NumberRange::whole(-1, 999));
    setNumberField(form.edit_zero_zone_y, tr("%1 (y)").arg(zone), NumberRange::whole(-1, 999));
}

bool ChessboardDialog::takeChessboardOptions(ChessboardOptions& options)
{
    QString error;
    // The cached board values below change only when every field reads; a refused field leaves the
    // previous ones in place.
    if (!readChessboardOptions(options, error)) {
        logAppend(error + tr(", aborting...\n"), Qt::red);
        return false;
    }
    patternSize = options.patternSize;
    squareWidth = options.squareWidth;
    squareHeight = options.squareHeight;
    return true;
}

void ChessboardDialog::initTermCriteriaFields(QLineEdit* maxIterations, const QLabel* maxIterationsCaption,
                                              QLineEdit* epsilon, const QLabel* epsilonCaption,
                                              int mostIterations)
{
    // Kept for takeTermCriteria, which reads these two fields and nothing else.
    editMaxIterations = maxIterations;
    editEpsilon = epsilon;
    setNumberField(maxIterations, maxIterationsCaption->text(), NumberRange::whole(1, mostIterations));
    setNumberField(epsilon, epsilonCaption->text(), NumberRange::between(0, 1000));
}

bool ChessboardDialog::takeTermCriteria(cv::TermCriteria& criteria)
{
    int maxIterations = 0;
    double epsilon = 0;
    QString error;
    if (!readNumberField(editMaxIterations, maxIterations, error) ||
        !readNumberField(editEpsilon, epsilon, error)) {
        logAppend(error + tr(", aborting...\n"), Qt::red);
        return false;
    }
    // With both COUNT and EPS set, the solver stops at whichever comes first: for example after 30
    // iterations, or earlier once a step moves by less than epsilon.
    criteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, maxIterations, epsilon);
    return true;
}

void ChessboardDialog::takeRunCriteria(const std::optional<cv::TermCriteria>& calledWith)
{
    // Without criteria from the run, runCriteria keeps its earlier value.
    if (calledWith)
        runCriteria = *calledWith;
}

void ChessboardDialog::takeRunCriteria(const StereoRefinementReport& refinement)
{
    // A report with maxIterations 0 is taken as carrying no criteria, and runCriteria is left
    // unchanged.
    if (refinement.maxIterations > 0)
        runCriteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                       refinement.maxIterations, refinement.epsilon);
}

bool ChessboardDialog::readChessboardOptions(ChessboardOptions& options, QString& error) const
{
    const ChessboardForm& f = chessboard;
    options.patternSize = cv::Size(f.spin_corner_count_x->value(), f.spin_corner_count_y->value());
    int zone[2] = {1, 1};
    // Reading stops at the first refused field, whose message is then left in `error`, so the
    // remaining options are not set.
    if (!readNumberField(f.edit_corners_width, options.squareWidth, error) ||
        !readNumberField(f.edit_corners_height, options.squareHeight, error) ||
        !readNumberField(f.edit_zero_zone_x, zone[0], error) ||
        !readNumberField(f.edit_zero_zone_y, zone[1], error))
        return false;
    // Forms without a normalize box hold a null pointer here, and for them the option is off.
    options.normalizeImage = f.check_normalize_image && f.check_normalize_image->isChecked();
    options.radon = f.check_radon_detection->isChecked();
    // The spin box holds a percentage, so 150 gives a window factor of 1.5.
    options.windowFactor = f.spin_win_size->value() / 100.0;
    options.zeroZone = cv::Size(zone[0], zone[1]);
    return true;
}

bool ChessboardDialog::logDetectionStep(size_t index, const std::optional<BoardDetection>& detection,
                                        bool reused)
{
    const QString number = QString::number(index) + " ";
    // insertPlainText writes at the cursor, which a click in the log may have moved; moving it to
    // the end keeps the numbers in order.
    logMoveToEnd();
    if (!detection) {
        // Grey is used when there is no detection for this index, red when the board was not
        // found, light green for a new detection and dark green for a reused one.
        logInsert(number, Qt::gray);
    } else if (detection->outcome == BoardDetection::Outcome::Error) {
        logAppend(tr("OpenCV exception caught: %1").arg(QString::fromStdString(detection->error).trimmed()),
                  Qt::red);
        logAppend(tr("Skipping...\n"), Qt::red);
    } else if (!detection->found()) {
        logInsert(number, Qt::red);
    } else {
        logInsert(number, reused ? Qt::darkGreen : Qt::green);
    }
    // Forces the log to paint at once, so the numbers show up while a long detection loop is still
    // running.
    logRepaint();
    logColor(Qt::black);
    // Returns false when an abort was asked for, which tells the caller to stop its loop.
    return !pollAbort();
}

ChessboardDialog::RefinementEndLine
ChessboardDialog::refinementEndLine(const StereoRefinementReport& refinement, RefinementKind kind)
{
    using End = StereoRefinementReport::End;
    // Both values are given to 3 significant digits, for example 0.00123 px.
    const QString shift = tr("a further step would still move the reprojected points by %1 px, more than "
                             "the epsilon %2 px.")
                              .arg(refinement.remainingShift, 0, 'g', 3)
                              .arg(refinement.epsilon, 0, 'g', 3);
    const QString useIfSmall = tr(" Use the result only if a shift of that size does not matter; otherwise "
                                  "check the views with the largest errors and calibrate again.");
    // Along a nearly free direction the result reprojects the corners as
    // well as the optimum does, to some noise variances over all the
    // residuals, where the error is the corners' noise (where it is a
    // misfit, the RMS shows it); its values along that direction rest on
    // the start. Measured on the stereo test rigs with "Rational model"
    // against an independent optimum (docs/measurements.md).
    const bool alongFree = refinement.end == End::AlongFreeDirection;
    // Empty unless the refinement ended along a nearly free direction; the model note is added
    // only when "Rational model" was used.
    const QString freeDirection =
        alongFree ? tr(" along a direction the views leave nearly free%1")
                        .arg(refinement.rationalModel ? tr(" (with \"Rational model\": k1 to k6 against the "
                                                           "focal length)")
                                                      : QString())
                  : QString();
    const QString freeCaveat = tr(
        " The result can be used if its RMS error is as small as the corners' own accuracy. Along that "
        "direction, though, its values rest on where the optimization started, and its squared error lies "
        "above the least-squares optimum: on test rigs with \"Rational model\" by as much as 24 times a "
        "corner's noise variance (with the default criteria by at least 0.01 and at the median 2.7 times), "
        "with the focal length within 0.4 % of the truth. Fewer distortion "
        "coefficients pin that direction down; more views do not.");
    // When the refinement was along a free direction, the caveat that the values rest on the start
    // replaces the plain "can be used".
    const QString settledWhy =
        tr(" Such a step would lower the squared error by less than its rounding error, which no step can "
           "remove, or by less than a millionth of a corner's noise variance, moving no parameter by more "
           "than "
           "a thousandth of its standard error: far below anything the corners can show.") +
        (alongFree ? freeCaveat : tr(" The result can be used."));
    // A refinement after OpenCV's calibration that took no step of its own
    // ended where OpenCV did.
    if (kind == RefinementKind::AfterOpenCv && refinement.iterations == 0) {
        // Both lines in this block return without a warning.
        if (refinement.end == End::Converged)
            return {tr("The optimization converged with OpenCV's calibration: a further step would move the "
                       "reprojected points by less than the epsilon %1 px. The result can be used.")
                        .arg(refinement.epsilon, 0, 'g', 3),
                    false};
        // Zero iterations that did not converge but settled: OpenCV's own end point is reported as
        // settled.
        if (refinement.settled)
            return {tr("The optimization settled with OpenCV's calibration%1: ").arg(freeDirection) + shift +
                        settledWhy,
                    false};
    }
    // Whatever stopped it short of epsilon, a shift no step of doubles can
    // remove, or one far below the noise, leaves nothing to do.
    if (refinement.end != End::Converged && refinement.settled)
        return {tr("The optimization settled after %1 iterations%2: ")
                        .arg(refinement.iterations)
                        .arg(freeDirection) +
                    shift + settledWhy,
                false};
    // Reached only when the refinement converged or did not settle. Of these ends, only
    // IterationLimit, NoDescent and Stalled are flagged as warnings. For example, IterationLimit
    // with settled true returns at the earlier check as "settled", with no warning.
    switch (refinement.end) {
    case End::Converged:
        return {
            tr("The optimization converged after %1 iterations: a further step would move the reprojected "
               "points by less than the epsilon %2 px. The result can be used.")
                .arg(refinement.iterations)
                .arg(refinement.epsilon, 0, 'g', 3),
            false};
    case End::AlongFreeDirection:
        return {tr("The optimization stopped after %1 iterations%2: ")
                        .arg(refinement.iterations)
                        .arg(freeDirection) +
                    shift + freeCaveat,
                false};
    case End::IterationLimit:
        return {tr("[WARNING] The optimization stopped at its limit of %1 iterations before converging: ")
                        .arg(refinement.maxIterations) +
                    shift + tr(" Raise the maximum number of iterations and calibrate again."),
                true};
    case End::NoDescent:
        return {tr("[WARNING] The optimization stopped before converging: no damped step lowered the error "
                   "any further; ") +
                    shift + useIfSmall,
                true};
    case End::Stalled:
        return {tr("[WARNING] The optimization stopped before converging: the error no longer changed at "
                   "double precision; ") +
                    shift + useIfSmall,
                true};
    }
    // An end value outside the switch gives a value-initialized line.
    return {};
}

void ChessboardDialog::logRefinementEnd(const StereoRefinementReport& refinement, RefinementKind kind)
{
    const RefinementEndLine line = refinementEndLine(refinement, kind);
    // Warnings are shown in dark yellow and all other lines in black.
    logAppend(line.text, line.warning ? QColor(Qt::darkYellow) : QColor(Qt::black));
    logColor(Qt::black);
}

void ChessboardDialog::logRefusedPoints(const std::string& imagePath, bool fromCornerFile,
                                        const std::string& reason)
{
    const QString image = QString::fromStdString(imagePath);
    // When the points came from a corner file, the message names that file in place of the image.
    logAppend(tr("Refused %1: %2; nothing was changed, aborting...\n")
                  .arg(fromCornerFile ? cornerFilePath(image) : image, QString::fromStdString(reason)),
              Qt::red);
    logColor(Qt::black);
}

void ChessboardDialog::logNonPositiveFocalLengths(const std::string& reason,
                                                  const std::vector<RunStart>& starts)
{
    const QString advice = startAdvice(starts);
    // Without start advice, only the reason is logged.
    if (advice.isEmpty()) {
        logAppend(tr("The calibration gave focal lengths that are not positive (%1); nothing was changed, "
                     "aborting...\n")
                      .arg(QString::fromStdString(reason)),
                  Qt::red);
    } else {
        logAppend(tr("The calibration gave focal lengths that are not positive (%1). %2 Nothing was changed, "
                     "aborting...\n")
                      .arg(QString::fromStdString(reason), advice),
                  Qt::red);
    }
    logColor(Qt::black);
}

void ChessboardDialog::logRefusedStart(const QString& sensor, const std::string& reason,
                                       bool hasFixIntrinsics)
{
    // Names the "Fix intrinsics" box only for dialogs that have one.
    const QString boxes = hasFixIntrinsics ? tr("\"Use intrinsic guess\" and \"Fix intrinsics\"")
                                           : tr("\"Use intrinsic guess\"");
    logAppend(tr("Refused the start intrinsics of %1: %2; no lens has such a value. Import other intrinsics, "
                 "or uncheck %3. Nothing was changed, aborting...\n")
                  .arg(sensor, QString::fromStdString(reason), boxes),
              Qt::red);
    logColor(Qt::black);
}

void ChessboardDialog::logRefusedResult(const QString& sensor, CalibratedResultFault fault,
                                        const std::string& reason, const std::vector<RunStart>& starts)
{
    // The fault picks the explanation; OutsideStartBound means the value is one no lens has.
    const QString meaning = fault == CalibratedResultFault::OutsideStartBound
                                ? tr("no lens has such a value, and no run could start from it")
                                : tr("the result does not even put the corners on their own squares");
    QString advice = startAdvice(starts);
    // With no start to blame, the advice falls back to checking the board settings.
    if (advice.isEmpty())
        advice = tr("Check \"Inner corners\" and \"Square size [mm]\" against the board.");
    logAppend(tr("Refused the calibration result of %1: %2; %3. %4 Nothing was changed, aborting...\n")
                  .arg(sensor, QString::fromStdString(reason), meaning, advice),
              Qt::red);
    logColor(Qt::black);
}

QString ChessboardDialog::startAdvice(const std::vector<RunStart>& starts)
{
    QStringList from, sensors, boxes;
    for (const RunStart& start : starts) {
        // A start with no boxes did not take its sensor's intrinsics, so it cannot be the cause
        // and is skipped.
        if (start.boxes.isEmpty())
            continue;
        from << tr("%1's intrinsics (%2), handed over by %3")
                    .arg(start.sensor, startEntries(start.K, start.kc), start.boxes);
        sensors << start.sensor;
        // Boxes are listed once each. For example, if camera and projector both started via "Use
        // intrinsic guess", the advice names that box once but names both sensors.
        if (!boxes.contains(start.boxes))
            boxes << start.boxes;
    }
    // An empty string tells the callers that there is no start to blame.
    if (from.isEmpty())
        return QString();
    // A start that leads the calibration astray gives what a wrong board
    // gives, so where there was one it is named first.
    return tr("The likely cause is the start: the run started from %1. Calibrate again without %2, or with "
              "other intrinsics for %3. If the result is refused then too, check \"Inner corners\" and "
              "\"Square size [mm]\" against the board.")
        .arg(from.join(tr(", and from ")), boxes.join(tr(" and ")), sensors.join(tr(" and ")));
}

QString ChessboardDialog::startEntries(const cv::Mat& K, const cv::Mat& kc)
{
    auto value = [](double v) { return QString::number(v, 'g', 6); };
    QStringList entries;
    // K is listed only when it is a 3×3 single-channel matrix; converting it to double lets float
    // matrices be read with at<double>.
    if (K.rows == 3 && K.cols == 3 && K.channels() == 1) {
        cv::Mat K64;
        K.convertTo(K64, CV_64F);
        entries << tr("fx = %1 px").arg(value(K64.at<double>(0, 0)))
                << tr("fy = %1 px").arg(value(K64.at<double>(1, 1)))
                << tr("cx = %1 px").arg(value(K64.at<double>(0, 2)))
                << tr("cy = %1 px").arg(value(K64.at<double>(1, 2)));
    }
    bool distorted = false;
    if (!kc.empty() && kc.channels() == 1) {
        cv::Mat row;
        // The clone gives continuous data, which reshape requires, whatever the layout of kc; the
        // row is then read as doubles.
        kc.clone().reshape(1, 1).convertTo(row, CV_64F);
        for (int k = 0; k < row.cols; ++k) {
            const double v = row.at<double>(0, k);
            // Zero coefficients are not listed, so an empty kc or an all-zero kc gives "no
            // distortion".
            if (v == 0)
                continue;
            entries << QString("%1 = %2").arg(distortionCoefficientName(k), value(v));
            distorted = true;
        }
    }
    if (!distorted)
        entries << tr("no distortion");
    return entries.join(", ");
}

QString ChessboardDialog::startBoxes(bool useIntrinsicGuess, bool fixIntrinsics)
{
    // "Fix intrinsics" implies a start from the guess, so it names both boxes; an empty result
    // means the run did not start from the sensor.
    if (fixIntrinsics)
        return tr("\"Use intrinsic guess\" and \"Fix intrinsics\"");
    return useIntrinsicGuess ? tr("\"Use intrinsic guess\"") : QString();
}

void ChessboardDialog::logColor(const QColor& colour)
{
    chessboard.text_log->setTextColor(colour);
}

void ChessboardDialog::logAppend(const QString& text, const QColor& colour)
{
    // append starts a new paragraph, while logInsert continues the current line.
    chessboard.text_log->setTextColor(colour);
    chessboard.text_log->append(text);
    scrollLogToEnd();
}

void ChessboardDialog::logInsert(const QString& text, const QColor& colour)
{
    chessboard.text_log->setTextColor(colour);
    chessboard.text_log->insertPlainText(text);
    scrollLogToEnd();
}

void ChessboardDialog::scrollLogToEnd()
{
    QScrollBar* bar = chessboard.text_log->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ChessboardDialog::logRepaint()
{
    chessboard.text_log->repaint();
}

void ChessboardDialog::logMoveToEnd()
{
    chessboard.text_log->moveCursor(QTextCursor::End);
}

bool ChessboardDialog::beginRun(const QString& abortText)
{
    // A run is tied to the form's calibrate button and to runLocked.
    return RunDialog::beginRun(chessboard.button_calibrate, abortText, runLocked);
}

bool ChessboardDialog::runLogged(const std::function<void()>& body, const QString& openCvFormat,
                                 const QString& otherFormat)
{
    // True means the body was run (or tried), and false means the press only asked the current run
    // to stop.
    if (!beginRun())
        return false; // a run is going on: the press asked it to stop
    try {
        body();
    } catch (const cv::Exception& e) {
        logAppend(openCvFormat.arg(QString::fromStdString(e.what())), Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
    } catch (const std::exception& e) {
        logAppend(otherFormat.arg(QString::fromLocal8Bit(e.what())), Qt::red);
        logAppend(tr("Aborting...\n"), Qt::red);
    }
    // Reached after a normal end and after a caught exception alike, so the run state is always
    // released.
    endRun();
    return true;
}

void ChessboardDialog::applyFixIntrinsics(bool checked, QCheckBox* useGuess,
                                          std::initializer_list<QCheckBox*> fixes)
{
    // Fixing intrinsics needs a start guess, so checking it turns on the guess box and every
    // listed box. Unchecking only unlocks the guess box and leaves the other boxes as they are.
    if (checked) {
        useGuess->setChecked(true);
        for (QCheckBox* box : fixes)
            box->setChecked(true);
    }
    useGuess->setEnabled(!checked);
}

void ChessboardDialog::logCoefficientCut(const QString& sensor, const CoefficientCut& cut,
                                         const QString& remedy)
{
    // With nothing left out there is nothing to warn about.
    if (cut.empty())
        return;
    QStringList values;
    for (const auto& [index, value] : cut.leftOut)
        values << QString("%1 = %2").arg(distortionCoefficientName(index)).arg(value, 0, 'g', 4);
    QString text = tr("[WARNING] %1's start values hold %2, which the five-coefficient model leaves out: the "
                      "run starts from k1, k2, p1, p2, k3 only, and %1's result has 5 coefficients in place "
                      "of %3.")
                       .arg(sensor, values.join(", "))
                       .arg(cut.given);
    // The remedy is appended only when the caller supplies one.
    if (!remedy.isEmpty())
        text += " " + remedy;
    logAppend(text, Qt::darkYellow);
    logColor(Qt::black);
}
