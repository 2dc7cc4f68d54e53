/*
 * Shared run-and-abort machinery for dialogs whose long runs execute on the GUI thread. beginRun
 * relabels the run button, disables the listed widgets that are enabled and remembers them. While
 * running, pollAbort pumps events so that a second press, a close or an Escape only set flags.
 * endRun undoes beginRun and, when a close arrived mid-run, closes the window on a later turn of
 * the event loop. WaitCursor holds the busy cursor for one scope.
 */
#include "gui/dialogs/RunDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

// Qt keeps override cursors on a stack, so nested WaitCursors each push one level and pop exactly
// that level.
WaitCursor::WaitCursor()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

WaitCursor::~WaitCursor()
{
    QApplication::restoreOverrideCursor();
}

RunDialog::RunDialog(QWidget* parent) : QDialog(parent) {}

RunDialog::~RunDialog() = default;

QString RunDialog::imageSizeRefusal(const QString& sensor, cv::Size intrinsicsSize, cv::Size imageSize,
                                    const QString& images, const QString& calibrateWith)
{
    // A single multi-argument arg() fills every placeholder in one pass, and %4 (the sensor) and
    // %2x%3 each appear twice, so both places get the same value; e.g. 1280x720 images against
    // 640x480 intrinsics fill "%2x%3" as "1280x720" in both spots.
    return tr("%1 are %2x%3 px, but the intrinsics of %4 were calibrated for %5x%6 px images; on images of "
              "another size they give wrong rays and a wrong result. Calibrate %4 on %2x%3 px images "
              "(%7), or import intrinsics for that size (\"Import Parameters\" in its row of the "
              "sensor tree). Nothing was changed, aborting...\n")
        // one pass, so that a sensor name holding "%2" is not filled in too
        .arg(images, QString::number(imageSize.width), QString::number(imageSize.height), sensor,
             QString::number(intrinsicsSize.width), QString::number(intrinsicsSize.height),
             calibrateWith.isEmpty() ? tr("\"Intrinsic\"") : calibrateWith);
}

void RunDialog::updateSensorNames()
{
    refreshSensors(SceneChange());
}

void RunDialog::sensorRemoved(int row)
{
    refreshSensors(SceneChange::removed(row));
}

void RunDialog::sensorsReplaced()
{
    refreshSensors(SceneChange::replaced());
}

// Does nothing here; dialogs that hold sensor boxes override it, and the three slots above only
// build the matching SceneChange.
void RunDialog::refreshSensors(const SceneChange&) {}

bool RunDialog::beginRun(QPushButton* button, const QString& abortText, const QList<QWidget*>& locked)
{
    // A second press of the run button reaches this through pollAbort's event processing while the
    // first run is still on the stack; it only flags the run to stop.
    if (running) {
        abortRequested = true;
        return false;
    }
    running = true;
    abortRequested = false;
    runButton = button;
    runButtonText = button->text();
    button->setText(abortText);
    // Only widgets that are enabled now are disabled and recorded, so endRun re-enables exactly
    // these; a widget that was already disabled stays so, and the button itself stays live so it
    // can serve as "Abort".
    lockedNow.clear();
    for (QWidget* w : locked) {
        if (w && w != button && w->isEnabled()) {
            w->setEnabled(false);
            lockedNow.append(w);
        }
    }
    return true;
}

void RunDialog::endRun()
{
    // QPointer goes null if a widget was deleted during the run, so deleted widgets are skipped.
    for (const QPointer<QWidget>& w : lockedNow)
        if (w)
            w->setEnabled(true);
    lockedNow.clear();
    if (runButton)
        runButton->setText(runButtonText);
    runButton = nullptr;
    running = false;
    abortRequested = false;
    // The close waits for a zero-delay timer so it runs from the event loop once the run's call
    // chain has unwound, not from inside endRun while the run is still on the stack.
    if (closePending) {
        closePending = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

bool RunDialog::pollAbort()
{
    // Lets queued clicks and close requests reach beginRun, closeEvent and reject, which set
    // abortRequested.
    QCoreApplication::processEvents();
    return abortRequested;
}

void RunDialog::closeEvent(QCloseEvent* event)
{
    if (running) {
        // The run is on the stack below this event; deleting the window now
        // would pull its members away from under it.
        abortRequested = true;
        closePending = true;
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void RunDialog::reject()
{
    // Escape comes through reject without any close event, so it needs its own guard, the same as
    // closeEvent.
    if (running) {
        abortRequested = true;
        closePending = true;
        return;
    }
    QDialog::reject();
}
