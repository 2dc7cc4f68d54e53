#pragma once

// The frame shared by the dialogs that calibrate from images of a chessboard
// target: reading the detection options from the form, the run and abort
// protocol, the coloured log and the sensor combo boxes. Detection, the
// board's object points and the per-image corner files are core modules; they
// are included here for every chessboard dialog.
//
// A dialog derives from ChessboardDialog, builds its Designer form on itself
// and then calls initChessboardFrame(chessboardFormOf(ui)): the frame reaches
// the option widgets through the form's own members, bound when the dialog is
// compiled.

#include "core/calib/stereo_calib.h"
#include "core/chessboard/chessboard_detection.h"
#include "core/chessboard/detection_pass.h"
#include "core/geometry/camera_checks.h"
#include "core/io/corner_file.h"
#include "core/io/file_names.h"
#include "gui/dialogs/RunDialog.h"
#include "gui/views/scene_view.h"

#include <QColor>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>

#include <opencv2/core.hpp>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class QBrush;
class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QWidget;

// The widgets of a chessboard form that the frame reads and drives. Every
// chessboard form has them, except "Normalize image", which the stereo and
// camera-projector forms do not show (null there: the flag stays off).
struct ChessboardForm {
    QTextEdit* text_log = nullptr;
    QPushButton* button_calibrate = nullptr; // reads "Abort" during a run
    QSpinBox* spin_corner_count_x = nullptr;
    QSpinBox* spin_corner_count_y = nullptr;
    QLabel* label_corners_size = nullptr; // "Square size [mm]"
    QLineEdit* edit_corners_width = nullptr;
    QLineEdit* edit_corners_height = nullptr;
    QCheckBox* check_normalize_image = nullptr;
    QCheckBox* check_radon_detection = nullptr;
    QSpinBox* spin_win_size = nullptr;
    QLabel* label_zero_zone = nullptr; // "Zero zone [px]"
    QLineEdit* edit_zero_zone_x = nullptr;
    QLineEdit* edit_zero_zone_y = nullptr;
};

namespace chessboard_form_detail {
template <class Ui, class = void> struct HasNormalizeCheck : std::false_type {
};
template <class Ui>
struct HasNormalizeCheck<Ui, std::void_t<decltype(std::declval<Ui&>().check_normalize_image)>>
    : std::true_type {
};
} // namespace chessboard_form_detail

// The chessboard widgets of a Designer form object (Ui::IntrChessCalibWin, ...).
template <class Ui> ChessboardForm chessboardFormOf(Ui* ui)
{
    ChessboardForm f;
    f.text_log = ui->text_log;
    f.button_calibrate = ui->button_calibrate;
    f.spin_corner_count_x = ui->spin_corner_count_x;
    f.spin_corner_count_y = ui->spin_corner_count_y;
    f.label_corners_size = ui->label_corners_size;
    f.edit_corners_width = ui->edit_corners_width;
    f.edit_corners_height = ui->edit_corners_height;
    if constexpr (chessboard_form_detail::HasNormalizeCheck<Ui>::value)
        f.check_normalize_image = ui->check_normalize_image;
    f.check_radon_detection = ui->check_radon_detection;
    f.spin_win_size = ui->spin_win_size;
    f.label_zero_zone = ui->label_zero_zone;
    f.edit_zero_zone_x = ui->edit_zero_zone_x;
    f.edit_zero_zone_y = ui->edit_zero_zone_y;
    return f;
}

// The file-dialog filter of calibration images.
QString imageFileFilter();

// The background of every entry of an image list, in list order, and the
// same set back (entries beyond the given ones keep theirs): a run that is
// refused gives the list the colours of the run before.
std::vector<QBrush> listBackgrounds(const QListWidget* list);
void setListBackgrounds(QListWidget* list, const std::vector<QBrush>& backgrounds);

class ChessboardDialog : public RunDialog {
    Q_OBJECT

public:
    explicit ChessboardDialog(QWidget* parent = nullptr);
    ~ChessboardDialog() override;

    // The one line that ends the log of every stereo and camera-projector
    // refinement: how it ended and whether the result can be used.
    //  - Converged: in black, the steps, and that a further step would move
    //    the reprojected points by less than the epsilon.
    //  - Settled (report.settled): in black, the shift a further step would
    //    still make and the epsilon, and that no step can remove that shift
    //    or that it is far below the corners' noise; settled along a nearly
    //    free direction, with what that direction leaves open (below).
    //  - Stopped along a direction the views leave nearly free: in black,
    //    the shift and the epsilon, that the result can be used, what its
    //    values along that direction rest on, how far above the optimum such
    //    ends lay on the test rigs, and what pins them down.
    //  - The step limit, no descent, or a stall, where more than that is
    //    left: a warning with the cause, the shift and the epsilon, and what
    //    to do.
    // A warning's text starts with "[WARNING]".
    // `kind` says which refinement the report tells of: the stereo runs'
    // joint refinement, or the one that continues OpenCV's calibration of
    // one camera or projector (the intrinsic and projector runs), whose
    // report counts only its own steps: where it took none, the line says
    // that it ended with OpenCV's calibration.
    struct RefinementEndLine {
        QString text;
        bool warning = false;
    };
    enum class RefinementKind { Joint, AfterOpenCv };
    static RefinementEndLine refinementEndLine(const StereoRefinementReport& refinement,
                                               RefinementKind kind = RefinementKind::Joint);

    // The termination criteria the calibration of the last run was given, as
    // its core run reports them: those cv::calibrateCamera was called with,
    // or the joint refinement's own step limit and epsilon. The forms'
    // defaults (100, 0.001 px) before a run reached its calibration; a run
    // that stopped before it leaves those of the run before.
    const cv::TermCriteria& lastRunCriteria() const { return runCriteria; }

protected:
    // Call once after the form is built: keeps the form's chessboard widgets
    // and makes the numeric line edits number fields (gui/views/number_field.h).
    void initChessboardFrame(const ChessboardForm& form);

    // Reads the chessboard options from the form. Returns false, with the
    // reason, when a number cannot be read or is out of range.
    bool readChessboardOptions(ChessboardOptions& options, QString& error) const;

    // Reads the options at the start of a run and keeps the board's size in
    // patternSize, squareWidth and squareHeight. A bad value is logged in red
    // ("..., aborting...") and gives false.
    bool takeChessboardOptions(ChessboardOptions& options);

    // Makes the "Termination Criteria for Optimization" fields number fields
    // named by their captions: the maximum count a whole number from 1 to
    // `mostIterations`, epsilon a number from 0 to 1000 px. A dialog whose
    // runs end in the joint refinement passes LevMarq::kMaxIterations, the
    // most steps that refinement takes, so that a larger count is refused
    // with a word rather than cut without one. Call once, as
    // initChessboardFrame.
    void initTermCriteriaFields(QLineEdit* maxIterations, const QLabel* maxIterationsCaption,
                                QLineEdit* epsilon, const QLabel* epsilonCaption,
                                int mostIterations = 1000000);
    // Reads those fields at the start of a run as COUNT + EPS criteria. A
    // field that holds no number it takes is logged in red ("...,
    // aborting...") and gives false.
    bool takeTermCriteria(cv::TermCriteria& criteria);
    // Keeps what a core run reports it gave its calibration as
    // lastRunCriteria(): the criteria cv::calibrateCamera was called with
    // (nothing: the run ended before it), or the joint refinement's report
    // (a step limit of 0: the refinement did not run).
    void takeRunCriteria(const std::optional<cv::TermCriteria>& calledWith);
    void takeRunCriteria(const StereoRefinementReport& refinement);

    // Logs one image of a detection pass as every chessboard dialog does: its
    // number and a blank on the current line, green when the board was found
    // now, dark green when an earlier detection was reused, red when it was
    // not found or the file could not be read, gray for an image that is not
    // selected. A detector error is logged as "OpenCV exception caught: %1"
    // and "Skipping...". Then polls the abort flag: false when the run
    // should stop.
    bool logDetectionStep(size_t index, const std::optional<BoardDetection>& detection, bool reused);

    // Logs refinementEndLine's line: a warning in the warning colour (dark
    // yellow), the others in black; the log goes on in black.
    void logRefinementEnd(const StereoRefinementReport& refinement,
                          RefinementKind kind = RefinementKind::Joint);

    // A run refused before it calibrated because the points of one image lie
    // far outside the image (imagePointsWithinBound): the log names the
    // image's corner file (the image itself when its points were detected)
    // and the point's value, in red.
    void logRefusedPoints(const std::string& imagePath, bool fromCornerFile, const std::string& reason);
    // The values a run handed to its calibration from one sensor: the
    // sensor's name, the boxes that handed them over (startBoxes(); empty
    // when none did, and then the run did not start from the sensor) and the
    // values themselves, K (3x3) and kc (one row or column; may be empty).
    struct RunStart {
        QString sensor;
        QString boxes;
        cv::Mat K, kc;
    };
    // A calibration that gave a camera whose focal lengths are not positive:
    // a failed run, in red, with the values; where the run started from
    // sensors' values (`starts`), those are named as the likely cause, as
    // logRefusedResult names them.
    void logNonPositiveFocalLengths(const std::string& reason, const std::vector<RunStart>& starts = {});
    // A run refused before it calibrated because the start intrinsics of
    // `sensor` lie outside the bounds of a lens (startIntrinsicsWithinBound,
    // whose text is `reason`): in red, with the entry and its value and what
    // to do about it: import other intrinsics, or uncheck the boxes that hand
    // the sensor's values to the calibration ("Use intrinsic guess", and
    // "Fix intrinsics" where the dialog has it: `hasFixIntrinsics`).
    void logRefusedStart(const QString& sensor, const std::string& reason, bool hasFixIntrinsics);
    // A calibration refused for what it gave `sensor` (calibratedResultFault,
    // whose text is `reason`): in red, with the entry or the RMS, its value
    // and limit, and what that means. Then what to do. Where the run started
    // from sensors' values (the `starts` with boxes), those are named first as
    // the likely cause, with each sensor's start entries (startEntries()) and
    // the boxes that handed them over: calibrate again without them or with
    // other intrinsics, and only then check the board's corner counts and
    // square size. Where it did not, the board comes first and alone.
    void logRefusedResult(const QString& sensor, CalibratedResultFault fault, const std::string& reason,
                          const std::vector<RunStart>& starts);
    // The boxes that handed a sensor's values to a run, as logRefusedResult
    // names them; empty when neither was checked.
    static QString startBoxes(bool useIntrinsicGuess, bool fixIntrinsics);
    // What a refusal says of the starts with boxes: the likely cause, each
    // sensor's start entries and boxes, what to do, then the board. Empty
    // when no start has boxes.
    static QString startAdvice(const std::vector<RunStart>& starts);
    // The start entries a refusal names: "fx = 536 px, fy = 536 px, cx = 342
    // px, cy = 235 px", then every distortion coefficient of kc that is not
    // 0 by its name ("k1 = 500000"), or "no distortion" when all are 0.
    static QString startEntries(const cv::Mat& K, const cv::Mat& kc);

    // Log: the colour is set before each message and stays in force.
    void logColor(const QColor& colour);
    void logAppend(const QString& text, const QColor& colour = Qt::black); // a new paragraph
    void logInsert(const QString& text, const QColor& colour = Qt::black); // on the current line
    void logRepaint();
    void logMoveToEnd();
    // Every line written scrolls the log to its newest line.
    void scrollLogToEnd();

    // Run protocol (RunDialog) with the form's calibrate button: beginRun()
    // starts a run unless one is going on, in which case it raises the abort
    // flag and returns false. While a run is going on, the widgets given to
    // setRunLockedWidgets() are disabled.
    bool beginRun(const QString& abortText = tr("Abort"));
    // Runs `body` between beginRun() and endRun() (nothing when beginRun()
    // refuses). An exception that ends the run is logged in red, its message
    // put into `openCvFormat` (an OpenCV error) or `otherFormat` (any other)
    // at %1, followed by "Aborting...". Tells whether the run took place.
    bool runLogged(const std::function<void()>& body, const QString& openCvFormat,
                   const QString& otherFormat);
    void setRunLockedWidgets(const QList<QWidget*>& widgets) { runLocked = widgets; }

    // "Fix intrinsics" of one device toggled: when checked it checks the
    // intrinsic guess and every single fix of that device; the guess can be
    // unchecked again only once the intrinsics are no longer fixed.
    static void applyFixIntrinsics(bool checked, QCheckBox* useGuess,
                                   std::initializer_list<QCheckBox*> fixes);

    // Start coefficients of `sensor` that its five-coefficient model left out
    // of a run: one line in the warning colour (dark yellow) naming the
    // sensor and each coefficient with its value, followed by `remedy` when
    // there is one. Nothing is logged when nothing was left out.
    void logCoefficientCut(const QString& sensor, const CoefficientCut& cut, const QString& remedy = {});

    // Detections of the dialog's images, reused while neither a file nor a
    // detection option changes; emptied when images are opened and when a
    // detection option changes.
    DetectionCache detectionCache;

    // The board of the last run.
    cv::Size patternSize;
    float squareWidth = 0;
    float squareHeight = 0;

private:
    // What the last run's calibration was given (lastRunCriteria).
    cv::TermCriteria runCriteria{cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-3};
    ChessboardForm chessboard;
    QLineEdit* editMaxIterations = nullptr;
    QLineEdit* editEpsilon = nullptr;
    QList<QWidget*> runLocked;
};
