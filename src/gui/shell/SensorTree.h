#pragma once

// The scene editor: one top-level row per sensor, with child rows for its
// intrinsics and for its pose relative to a sensor of the user's choice.
// The tree owns the Sensor records (record i belongs to row i) and is their
// only writer. Every change is announced through the signals below; the
// calibration dialogs query and update the scene through the receivers
// getSensorNames, getIntrinsicsIdx, updateIntrinsicsIdx and
// updateExtrinsicsIdx, connected by the main window.
//
// Rows of one sensor (child numbers under its top-level row):
//   0 "Intrinsics" (import button)  1-4 fx fy cx cy  5-12 k1 k2 k3 p1 p2 k4 k5 k6
//   13 "Extrinsics wrt" (combo box) 14-16 tx ty tz [mm]  17-19 yaw pitch roll [deg]
// Values are shown with six decimals. The pose rows show the inverse of the
// pose relative to the chosen sensor: its position in that sensor's frame and
// the yaw, pitch and roll of its rotation (see Sensor.h).

#include <QIcon>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/geometry/Sensor.h"

class QComboBox;
class QStandardItemModel;
class QTreeWidgetItem;

namespace Ui {
class SensorTree;
}

class SensorTree : public QWidget {
    Q_OBJECT

public:
    explicit SensorTree(QWidget* parent = nullptr);
    ~SensorTree() override;

    // While one lives, the tree's view is off screen, so that it lays its
    // rows out once when the last one ends instead of after every row (a
    // project load adds thousands of rows). Records, rows and signals behave
    // as ever; keyboard focus in the tree is given back at the end.
    class BulkUpdate {
    public:
        explicit BulkUpdate(SensorTree& tree);
        ~BulkUpdate();
        BulkUpdate(const BulkUpdate&) = delete;
        BulkUpdate& operator=(const BulkUpdate&) = delete;

    private:
        SensorTree& tree;
    };

    // Removes every sensor and record and emits sensorsCleared, so that the
    // open dialogs let go of the sensors they had chosen; touches no other
    // widget (the caller clears its 3D scene itself).
    void clearSensors();

    // Renames sensor idx as if the user had edited its name; an index that is
    // not a row, or an empty name, does nothing.
    void setSensorName(int idx, QString name);

    // A copy of the records, in row order.
    std::vector<Sensor> getSensors() const;

    // The image size of sensor idx's record; (0, 0) when it is not known or
    // idx is not a row.
    cv::Size sensorImageSize(int idx) const;

    // The names currently shown, in row order (a query of the dialogs).
    void getSensorNames(std::vector<QString>& names);

    // Labels of a sensor's rows, as messages name them: the row of the
    // sensor its pose is shown relative to, and the three rows of its
    // position in that sensor's frame.
    static QString referenceRowLabel();     // "Extrinsics wrt"
    static QStringList positionRowLabels(); // "tx [mm]", "ty [mm]", "tz [mm]"

    // Reads the intrinsics file fileName ("K", "kc", "imgSize") into sensor
    // idx, as the import button does after its file dialog. A file that cannot
    // be opened shows "Can't open the <file>"; one that opened but cannot be
    // imported (no such key, a malformed K or kc, a focal length below
    // kSmallestFocalLengthPx) shows what is wrong in it, naming the file and
    // the key. Either changes nothing. Returns whether the file was imported.
    bool importIntrinsicsFile(int idx, const QString& fileName);

public slots:
    // Appends a sensor named "Cam" + row (or the next free number) standing
    // 1000 * row mm along the y axis of the first sensor's frame.
    void addSensor();

    // Handler of every change of a row: names, intrinsics, distortion and
    // pose cells. An empty name is refused and the previous one restored. A
    // value that is not a finite number, a focal length below
    // kSmallestFocalLengthPx, an intrinsics value that would give a K or kc
    // the record's own check refuses (hasShowableFocalLengths,
    // checkedDistortionRow; every finite number, +-DBL_MAX included, passes
    // them alike) or a pose that
    // would store a translation longer than kLargestTranslationMm (unless it
    // moves a sensor that lies farther, as one of an older project may, nearer
    // than it was) is refused: the row gets its last accepted text back and a
    // message box says why. An accepted value is stored as the row then shows
    // it, with six decimals (a pose: as its record holds it); the other rows
    // and their values in the record stay as they were.
    void onItemChanged(QTreeWidgetItem* item, int column);

    // Intrinsics of sensor idx as shown in its rows: K empty unless fx, fy,
    // cx, cy are all shown; kc of 5 or 8 coefficients from the shown rows,
    // followed by the record's further ones for models of more than 8; empty
    // when no distortion row is shown. An index that is not a row answers
    // empty matrices and (0, 0).
    void getIntrinsicsIdx(int idx, cv::Mat& K, cv::Mat& kc, cv::Size& imgSize);

    // Stores K (3x3), kc (when not empty) and imgSize (when positive) in
    // sensor idx and shows them. Ignored when K is empty or malformed or idx
    // is not a row.
    void updateIntrinsicsIdx(int idx, cv::Mat K, cv::Mat kc, cv::Size imgSize);

    // States the pose of sensor idx2 relative to sensor idx1:
    // x_idx2 = R * x_idx1 + t (R 3x3, t 3x1, mm). Ignored unless idx1 != idx2,
    // both are rows, R and t are finite and of those shapes, and their
    // composition with sensor idx1's pose is finite.
    void updateExtrinsicsIdx(int idx1, int idx2, cv::Mat R, cv::Mat t);

signals:
    void sensorNameChanged(int idx, std::string name);
    // R and t are the record's: x_sensor = R * x_ref + t.
    void sensorExtrinsicsChanged(int idx, cv::Mat& R, cv::Mat& t);
    void sensorIntrinsicsChanged(int idx, cv::Mat& K);
    void sensorNamesChanged();
    void addSensorToRender(Sensor camera);
    void removeSensorFromRender(int idx);
    // Every sensor went at once (a new or a loaded project).
    void sensorsCleared();

private:
    // Per-sensor handlers; each finds the sensor's current row from its
    // top-level item.
    void deleteSensor(QTreeWidgetItem* top);
    void onReferenceSensorChanged(QTreeWidgetItem* top, int index);
    void importIntrinsics(QTreeWidgetItem* top);

    int rowOf(QTreeWidgetItem* top) const;
    QTreeWidgetItem* topItem(int idx) const;
    QTreeWidgetItem* valueRow(int idx, int child) const;
    QComboBox* referenceCombo(int idx) const;
    QString nextFreeName(int row) const;

    void showRelativePose(int i, int j);
    void writeSilently(QTreeWidgetItem* item, const QString& text);
    void writeIntrinsicsRows(int idx, const cv::Mat& K);
    void writeDistortionRows(int idx, const cv::Mat& kcRow);
    // Reads the pose rows as the sensor's pose relative to the sensor chosen
    // in its "Extrinsics wrt" box and stores it. `edited`: the row the user
    // changed, which is refused (see refuseEdit) when the record could not
    // hold the pose, else shown back with the other five as the record holds
    // them; null when the tree places a new sensor.
    void placeFromPoseRows(int idx, QTreeWidgetItem* edited);
    // Puts the row's last accepted text back and says why, naming the row,
    // the sensor and the text refused.
    void refuseEdit(int idx, QTreeWidgetItem* item, const QString& reason);
    // An edit of an intrinsics row that cellRefusal took, `shown` and `value`
    // its text and number with six decimals: stored, or refused when the
    // record's own check would refuse the record it gives.
    void onCameraMatrixEdited(int idx, QTreeWidgetItem* item, const QString& shown, double value);
    void onDistortionEdited(int idx, QTreeWidgetItem* item, const QString& shown, double value);
    static QString recordRefusal();

    void disconnectRowWidgets(QTreeWidgetItem* top);

    Ui::SensorTree* ui;
    std::vector<Sensor> sensors;
    QStandardItemModel* names; // the entries of every "Extrinsics wrt" box: the names in row order
    int bulkUpdates = 0;       // BulkUpdate objects alive
    bool viewWasShown = false; // the tree's view before the first of them
    bool viewHadFocus = false;
    QIcon trashIcon;
    QIcon openIcon;
};

Q_DECLARE_METATYPE(Sensor)
