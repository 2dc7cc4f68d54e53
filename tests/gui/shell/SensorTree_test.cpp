// The sensor tree driven as a user and the dialogs drive it: real widgets, the
// signals it emits in their exact order, poses through the rows against
// rotations built here by hand, the dialog queries and updates, and the
// import of intrinsics files, good and bad.
#include "gui/shell/SensorTree.h"
#include "screenshots.h"

#include "test_helpers.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Drives a shown SensorTree through its real widgets, its public calls and the dialog signals, and
// checks what it emits, shows and stores. The fixture reads cells by sensor index and by the
// child-row constants. A Recorder logs every signal as a text in emit order, so one comparison
// checks both which signals came and in what order. Expected poses come from rotZ/rotY/rotX and
// ShownPose, which do not use the program's pose code. ModalHandler polls for the modal window
// that a blocking call opens and answers it. The metatype declaration, registered again in SetUp,
// lets sensorNameChanged's std::string argument be read from QSignalSpy.
Q_DECLARE_METATYPE(std::string)

namespace {

// Child rows of a sensor, as the user sees them.
enum {
    // Child 0 is the "Intrinsics" header that holds the import button, so fx starts at 1; k1..k6
    // follow as rows 5..12, row 13 holds the reference combo, and tx..roll take 14..19, which
    // gives the 20 children checked below. The row order k1,k2,k3,p1,p2 is not OpenCV's kc order.
    kFx = 1,
    kFy,
    kCx,
    kCy,
    kK1,
    kK2,
    kK3,
    kP1,
    kP2,
    kK4,
    kK5,
    kK6,
    kWrt = 13,
    kTx,
    kTy,
    kTz,
    kYaw,
    kPitch,
    kRoll
};

// ---- ground truth built independently of the program's pose helpers ----

cv::Mat rotZ(double deg)
{
    // Rotation about z by deg degrees, counter-clockwise seen from +z: rotZ(90) takes (1,0,0) to
    // (cos 90°, 1, 0), where cos 90° comes out near 6e-17 in double, not exactly 0.
    const double a = deg * CV_PI / 180, c = std::cos(a), s = std::sin(a);
    return (cv::Mat_<double>(3, 3) << c, -s, 0, s, c, 0, 0, 0, 1);
}
cv::Mat rotY(double deg)
{
    // Unlike rotZ and rotX, the +s sits above the diagonal at (0,2) and -s below at (2,0); this is
    // the right-handed sign layout about y.
    const double a = deg * CV_PI / 180, c = std::cos(a), s = std::sin(a);
    return (cv::Mat_<double>(3, 3) << c, 0, s, 0, 1, 0, -s, 0, c);
}
cv::Mat rotX(double deg)
{
    // Rotation about x; composed as Rz*Ry*Rx in ShownPose, so roll acts on a point first and yaw
    // last.
    const double a = deg * CV_PI / 180, c = std::cos(a), s = std::sin(a);
    return (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, c, -s, 0, s, c);
}

// What a sensor's pose rows show of a relative pose x_s = R x_w + t: its
// position p in the chosen sensor's frame and the angles of R = Rz Ry Rx.
struct ShownPose {
    // Positions are in mm and angles in degrees, the units of the rows' labels.
    double x, y, z, yaw, pitch, roll;
    cv::Mat R() const { return rotZ(yaw) * rotY(pitch) * rotX(roll); }
    cv::Mat p() const { return (cv::Mat_<double>(3, 1) << x, y, z); }
    // The sensor origin x_s = 0 sits at x_w = -R^T t = p, hence t = -R p; e.g. {0,1000,0,0,0,0}
    // gives t = (0,-1000,0), the record of the second added sensor.
    cv::Mat t() const { return -R() * p(); }
};

// Packs R and t into a 4x4 [R t; 0 0 0 1]. R must be 3x3 and t 3x1, both CV_64F: copyTo
// reallocates a destination of another size or type, so the ROI would not be written and T would
// keep identity there.
cv::Mat rt4(const cv::Mat& R, const cv::Mat& t)
{
    cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
    R.copyTo(T(cv::Rect(0, 0, 3, 3)));
    t.copyTo(T(cv::Rect(3, 0, 1, 3)));
    return T;
}

// Pose of sensor b relative to sensor a from their records: T_b * T_a^-1.
cv::Mat relative(const Sensor& b, const Sensor& a)
{
    // T_a^-1 takes a point from a's frame to the world and T_b takes it on into b's frame, so the
    // product maps a-coordinates to b-coordinates.
    return rt4(b.R, b.t) * rt4(a.R, a.t).inv();
}

// Two values a pose row shows are the same within tol; an angle of 180
// degrees is the same as one of -180.
bool sameShownValue(double a, double b, double tol)
{
    // Both near ±180 within tol count as equal, e.g. 179.9999996 and -180.0 with tol 1e-6;
    // otherwise plain absolute difference.
    if (std::abs(std::abs(a) - 180) <= tol && std::abs(std::abs(b) - 180) <= tol)
        return true;
    return std::abs(a - b) <= tol;
}

// A pose row's text of a value: six decimals, and 0 without a sign.
QString poseTextOf(double v)
{
    // QString::number(-1e-7,'f',6) yields "-0.000000"; the tree's rows are expected to show that
    // value without a sign.
    const QString text = QString::number(v, 'f', 6);
    return text == "-0.000000" ? QString("0.000000") : text;
}

cv::Mat cameraMatrix(double fx, double fy, double cx, double cy)
{
    // Pinhole camera matrix with zero skew, laid out [fx 0 cx; 0 fy cy; 0 0 1].
    return (cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1);
}

// ---- every signal of the tree, in order ----

struct Recorder {
    // One emitted signal: text is what order comparisons use, idx the sensor index (-1 for signals
    // without one), a and b the matrices carried, cloned at emit time so later changes to the
    // tree's data do not alter the log.
    struct Event {
        std::string text;
        int idx;
        cv::Mat a, b;
    };
    // Appended in emit order by the direct connections below, so the log order is the order the
    // tree emitted.
    std::vector<Event> events;
    QObject context; // the connections end with the recorder

    explicit Recorder(SensorTree& tree)
    {
        // Sensor arrives by value, but its cv::Mat members may share data with the tree's record,
        // so R and t are cloned.
        QObject::connect(&tree, &SensorTree::addSensorToRender, &context, [this](Sensor s) {
            events.push_back({"add " + s.name, -1, s.R.clone(), s.t.clone()});
        });
        QObject::connect(&tree, &SensorTree::sensorNamesChanged, &context, [this] {
            events.push_back({"names", -1, {}, {}});
        });
        QObject::connect(&tree, &SensorTree::sensorNameChanged, &context, [this](int idx, std::string name) {
            events.push_back({"name " + std::to_string(idx) + " " + name, idx, {}, {}});
        });
        // K is passed by non-const reference; the clone freezes the value as it was during the
        // emit.
        QObject::connect(&tree, &SensorTree::sensorIntrinsicsChanged, &context, [this](int idx, cv::Mat& K) {
            events.push_back({"intr " + std::to_string(idx), idx, K.clone(), {}});
        });
        QObject::connect(&tree, &SensorTree::sensorExtrinsicsChanged, &context,
                         [this](int idx, cv::Mat& R, cv::Mat& t) {
                             // Logged as "ext <idx>" with R in a and t in b.
                             events.push_back({"ext " + std::to_string(idx), idx, R.clone(), t.clone()});
                         });
        QObject::connect(&tree, &SensorTree::removeSensorFromRender, &context, [this](int idx) {
            events.push_back({"remove " + std::to_string(idx), idx, {}, {}});
        });
    }
    // Only the texts, so a test compares order and kinds of signals with one Texts literal such as
    // {"add Cam1", "ext 1", "names"}.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const Event& e : events)
            out.push_back(e.text);
        return out;
    }
    // Drops the log so a test looks only at what the next step emits; the connections stay.
    void clear() { events.clear(); }
};

using Texts = std::vector<std::string>;

// Runs handler on the next modal window (message box or file dialog) that
// opens while a blocking call is running.
class ModalHandler {
public:
    // Must be built before the blocking call: the 10 ms timer fires inside the nested event loop
    // that the modal window's exec runs. handled_ is set before handler_ runs, so only the first
    // modal window seen is passed on, even if handler_ ignores it.
    explicit ModalHandler(std::function<void(QWidget*)> handler) : handler_(std::move(handler))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && !handled_) {
                handled_ = true;
                timer_.stop();
                handler_(modal);
            }
        });
        timer_.start(10);
    }
    // Lets a test check that a modal window did appear during the call.
    bool handled() const { return handled_; }

private:
    std::function<void(QWidget*)> handler_;
    // A QTimer cannot be copied or moved and the timeout lambda captures this, so a ModalHandler
    // stays where it was built; closeMessageBox hands one out on the heap for that reason.
    QTimer timer_;
    bool handled_ = false;
};

// Filled by the closer while the box is open; shown stays false if no message box came.
struct Message {
    QString title, text;
    bool shown = false;
};

// Closes the next message box with Ok and tells what it said.
std::unique_ptr<ModalHandler> closeMessageBox(Message& message, const QString& screenshot = QString())
{
    // message is captured by reference, so it must outlive both the returned handler and the
    // blocking call. A modal window that is not a QMessageBox is passed over without closing it,
    // and since the handler has then already fired, no later box is handled.
    return std::make_unique<ModalHandler>([&message, screenshot](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return;
        message.shown = true;
        message.title = box->windowTitle();
        message.text = box->text();
        if (!screenshot.isEmpty())
            box->grab().save(screenshot);
        // Clicking Ok ends the box's exec, so the blocking call that opened it returns.
        box->button(QMessageBox::Ok)->click();
    });
}

class SensorTreeTest : public ::testing::Test {
protected:
    // Each test gets a fresh tree from the fixture. Registration by name lets the std::string
    // argument of sensorNameChanged go into QVariant for spies; the fixed size keeps the
    // screenshots alike; waiting until exposed lets item editors and grab() work. A failed ASSERT
    // here aborts the test.
    void SetUp() override
    {
        qRegisterMetaType<std::string>("std::string");
        tree.resize(320, 640);
        tree.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    }

    // The helpers below dereference what they find without checks, so callers pass only existing
    // sensor and row indexes.
    QTreeWidget* view() const { return tree.findChild<QTreeWidget*>("treeWidget"); }
    QTreeWidgetItem* top(int idx) const { return view()->topLevelItem(idx); }
    QTreeWidgetItem* row(int idx, int child) const { return top(idx)->child(child); }
    // Column 1 holds a row's value; column 0 holds its label.
    QString cell(int idx, int child) const { return row(idx, child)->text(1); }
    // isHidden reads the item's own hidden flag, so a row inside a collapsed sensor still counts
    // as shown.
    bool shown(int idx, int child) const { return !row(idx, child)->isHidden(); }
    // The reference combo is an item widget in column 1 of the "Extrinsics wrt" row; its entries
    // are the sensor names in index order.
    QComboBox* wrt(int idx) const { return qobject_cast<QComboBox*>(view()->itemWidget(row(idx, kWrt), 1)); }
    QPushButton* deleteButton(int idx) const
    {
        // The delete button is the item widget in column 1 of the sensor's top-level item.
        return qobject_cast<QPushButton*>(view()->itemWidget(top(idx), 1));
    }
    QPushButton* importButton(int idx) const
    {
        // The import button sits in column 1 of child 0, the "Intrinsics" header.
        return qobject_cast<QPushButton*>(view()->itemWidget(row(idx, 0), 1));
    }
    QStringList comboEntries(int idx) const
    {
        QStringList out;
        for (int i = 0; i < wrt(idx)->count(); ++i)
            out << wrt(idx)->itemText(i);
        return out;
    }
    // Opens the item editor of a value cell, as a double click does.
    QLineEdit* openEditor(int idx, int child)
    {
        // editItem opens the delegate's editor only on an editable cell; the visible-only filter
        // skips editors that are closed but not yet deleted. Returns null when no editor opened.
        view()->editItem(row(idx, child), 1);
        for (QLineEdit* e : view()->viewport()->findChildren<QLineEdit*>())
            if (e->isVisible())
                return e;
        return nullptr;
    }
    // Types a value into a cell, as the item editor commits it.
    void type(int idx, int child, const QString& text) { row(idx, child)->setText(1, text); }
    void typePose(int idx, const ShownPose& p)
    {
        // Each of the six rows is a separate edit taken on its own, so the record passes through
        // intermediate poses and the last signal is that of the roll row.
        const double v[6] = {p.x, p.y, p.z, p.yaw, p.pitch, p.roll};
        for (int k = 0; k < 6; ++k)
            type(idx, kTx + k, QString::number(v[k], 'f', 6));
    }
    void expectRowsShow(int idx, const ShownPose& p, double tol = 1e-6)
    {
        const double v[6] = {p.x, p.y, p.z, p.yaw, p.pitch, p.roll};
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE("pose row " + std::to_string(kTx + k));
            bool ok = false;
            EXPECT_NEAR(cell(idx, kTx + k).toDouble(&ok), v[k], tol);
            EXPECT_TRUE(ok);
        }
    }
    void expectZeroPose(int idx)
    {
        for (int k = kTx; k <= kRoll; ++k)
            EXPECT_EQ(cell(idx, k), "0.000000") << "row " << k;
    }
    void addSensors(int n)
    {
        // Same path as the add button: each call emits an add and a names signal, and from the
        // second on an ext signal too.
        for (int i = 0; i < n; ++i)
            tree.addSensor();
    }
    // Everything a user or a dialog can see of the tree.
    struct Snapshot {
        // Per sensor: cells[0] is the name (column 0), then each child's column-1 text in row
        // order; hidden holds each child's hidden flag in the same order.
        std::vector<QStringList> cells;
        std::vector<std::vector<bool>> hidden;
        std::vector<Sensor> sensors;
    };
    Snapshot snapshot() const
    {
        Snapshot s;
        // getSensors returns copies, so later tree changes do not reach the snapshot.
        s.sensors = tree.getSensors();
        for (int i = 0; i < view()->topLevelItemCount(); ++i) {
            QStringList cells{top(i)->text(0)};
            std::vector<bool> hidden;
            for (int c = 0; c < top(i)->childCount(); ++c) {
                cells << row(i, c)->text(1);
                hidden.push_back(row(i, c)->isHidden());
            }
            s.cells.push_back(cells);
            s.hidden.push_back(hidden);
        }
        return s;
    }
    // Shapes are checked first so that EXPECT_MAT_NEAR only compares matrices of equal size; a
    // failed ASSERT returns from this helper alone and the calling test goes on. Tolerance 0 asks
    // for identical values.
    static void expectSameRecords(const std::vector<Sensor>& a, const std::vector<Sensor>& b)
    {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE("sensor " + std::to_string(i));
            EXPECT_EQ(a[i].name, b[i].name);
            EXPECT_EQ(a[i].imgSize, b[i].imgSize);
            const std::initializer_list<std::pair<cv::Mat, cv::Mat>> pairs = {
                {a[i].K, b[i].K}, {a[i].kc, b[i].kc}, {a[i].R, b[i].R}, {a[i].t, b[i].t}};
            for (const auto& [x, y] : pairs) {
                ASSERT_EQ(x.rows, y.rows);
                ASSERT_EQ(x.cols, y.cols);
                EXPECT_MAT_NEAR(x, y, 0.0);
            }
        }
    }
    // The texts of the refusals the tree shows (message boxes over it, which
    // do not wait to be closed), in the order they came; all are closed,
    // the first one pictured in `screenshot` when it is given.
    QStringList takeRefusals(const QString& screenshot = QString())
    {
        // Lets refusal boxes that were opened without blocking become visible before they are
        // searched for among the tree's children.
        QCoreApplication::processEvents();
        QStringList texts;
        for (QMessageBox* box : tree.findChildren<QMessageBox*>()) {
            // Boxes closed by an earlier call but not yet gone are skipped, so each refusal is
            // counted once.
            if (!box->isVisible())
                continue;
            EXPECT_EQ(box->windowTitle(), "Error");
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            EXPECT_TRUE(box->isModal());
            if (texts.isEmpty() && !screenshot.isEmpty()) {
                EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
                // The picture is taken only after the window is exposed, or grab could render a
                // blank box.
                EXPECT_TRUE(box->grab().save(screenshot));
            }
            texts << box->text();
            box->close();
        }
        // Runs pending deferred deletions, so boxes that delete themselves on close are gone
        // before the next search.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return texts;
    }
    void expectUnchanged(const Snapshot& before) const
    {
        const Snapshot after = snapshot();
        EXPECT_EQ(after.cells, before.cells);
        EXPECT_EQ(after.hidden, before.hidden);
        expectSameRecords(after.sensors, before.sensors);
    }

    SensorTree tree;
};

// ---------------------------------------------------------------------------
// Adding sensors
// ---------------------------------------------------------------------------

TEST_F(SensorTreeTest, FirstSensorFromTheAddButtonIsCam0AtTheOrigin)
{
    // Recorder and spies are attached before the click, so the add of the first sensor is seen.
    Recorder rec(tree);
    QSignalSpy added(&tree, &SensorTree::addSensorToRender);
    QSignalSpy names(&tree, &SensorTree::sensorNamesChanged);

    QTest::mouseClick(tree.findChild<QPushButton*>("addComponentButton"), Qt::LeftButton);

    // The first sensor emits no ext signal: its record is the identity pose, checked below.
    EXPECT_EQ(rec.texts(), (Texts{"add Cam0", "names"}));
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(qvariant_cast<Sensor>(added[0][0]).name, "Cam0");
    EXPECT_EQ(names.count(), 1);

    ASSERT_EQ(view()->topLevelItemCount(), 1);
    EXPECT_EQ(top(0)->text(0), "Cam0");
    // 20 children: the header, twelve intrinsic rows, the reference row and six pose rows.
    EXPECT_EQ(top(0)->childCount(), 20);
    const std::vector<Sensor> s = tree.getSensors();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].name, "Cam0");
    EXPECT_MAT_NEAR(s[0].R, cv::Mat::eye(3, 3, CV_64F), 0.0);
    EXPECT_MAT_NEAR(s[0].t, cv::Mat::zeros(3, 1, CV_64F), 0.0);
    EXPECT_TRUE(s[0].K.empty());
    EXPECT_TRUE(s[0].kc.empty());
    EXPECT_EQ(s[0].imgSize, cv::Size(0, 0));

    EXPECT_EQ(comboEntries(0), QStringList{"Cam0"});
    EXPECT_EQ(wrt(0)->currentIndex(), 0);
    expectZeroPose(0);
    // Intrinsic rows stay hidden until the sensor has intrinsics; the pose rows are visible from
    // the start.
    for (int c = kFx; c <= kK6; ++c)
        EXPECT_FALSE(shown(0, c)) << "row " << c;
    for (int c = kTx; c <= kRoll; ++c)
        EXPECT_TRUE(shown(0, c)) << "row " << c;
    EXPECT_EQ(row(0, 0)->text(0), "Intrinsics");
    EXPECT_EQ(row(0, kWrt)->text(0), "Extrinsics wrt");
    EXPECT_EQ(qobject_cast<QLabel*>(view()->itemWidget(row(0, kYaw), 0))->text(), QString("yaw [\u00B0]"));
    EXPECT_EQ(deleteButton(0)->toolTip(), "Delete");
    EXPECT_EQ(importButton(0)->toolTip(), "Import Parameters");
}

// Each new sensor after the first is placed 1000 mm further along y of the first sensor, with the
// same orientation.
TEST_F(SensorTreeTest, FurtherSensorsStandAlongYOfTheFirst)
{
    tree.addSensor();
    // Attached after the first sensor, so only the second one's signals are logged.
    Recorder rec(tree);

    tree.addSensor();
    EXPECT_EQ(rec.texts(), (Texts{"add Cam1", "ext 1", "names"}));
    EXPECT_MAT_NEAR(rec.events[1].a, cv::Mat::eye(3, 3, CV_64F), 0.0);
    EXPECT_MAT_NEAR(rec.events[1].b, (cv::Mat_<double>(3, 1) << 0, -1000, 0), 0.0);
    expectRowsShow(1, {0, 1000, 0, 0, 0, 0}, 0.0);
    EXPECT_EQ(cell(1, kTy), "1000.000000");
    EXPECT_EQ(comboEntries(0), (QStringList{"Cam0", "Cam1"}));
    EXPECT_EQ(comboEntries(1), (QStringList{"Cam0", "Cam1"}));
    EXPECT_EQ(wrt(0)->currentIndex(), 0);
    EXPECT_EQ(wrt(1)->currentIndex(), 0);

    rec.clear();
    tree.addSensor();
    EXPECT_EQ(rec.texts(), (Texts{"add Cam2", "ext 2", "names"}));
    // Sensor index 2 gives 2 × 1000 mm.
    EXPECT_EQ(cell(2, kTy), "2000.000000");
    expectRowsShow(1, {0, 1000, 0, 0, 0, 0}, 0.0);
    const std::vector<Sensor> s = tree.getSensors();
    EXPECT_MAT_NEAR(s[2].t, (cv::Mat_<double>(3, 1) << 0, -2000, 0), 0.0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(comboEntries(i), (QStringList{"Cam0", "Cam1", "Cam2"}));
}

// A new sensor never takes a name that is in use, so a project's world
// reference stays unambiguous.
TEST_F(SensorTreeTest, NewSensorGetsTheNextFreeName)
{
    // before gets the delete button of Cam1, fetched after the fresh three sensors exist, since
    // clearSensors destroys the old widgets.
    struct Case {
        const char* what;
        std::function<void(SensorTree&, QPushButton* deleteCam1)> before;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Cam1 deleted from Cam0..Cam2", [](SensorTree&, QPushButton* del) { del->click(); }, "Cam3"},
        {"Cam0 renamed Cam3", [](SensorTree& t, QPushButton*) { t.setSensorName(0, "Cam3"); }, "Cam4"},
        {"nothing taken", [](SensorTree&, QPushButton*) {}, "Cam3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty tree and three fresh sensors Cam0..Cam2.
        tree.clearSensors();
        addSensors(3);
        c.before(tree, deleteButton(1));
        tree.addSensor();
        std::vector<QString> names;
        tree.getSensorNames(names);
        EXPECT_EQ(names.back().toStdString(), c.expected);
        EXPECT_EQ(tree.getSensors().back().name, c.expected);
    }
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST_F(SensorTreeTest, RenameUpdatesRecordCombosAndAnnouncesInOrder)
{
    addSensors(3);
    Recorder rec(tree);
    QSignalSpy nameSpy(&tree, &SensorTree::sensorNameChanged);

    // sensorNameChanged comes before sensorNamesChanged, and the record and every combo change
    // too.
    tree.setSensorName(1, "Left");
    EXPECT_EQ(rec.texts(), (Texts{"name 1 Left", "names"}));
    ASSERT_EQ(nameSpy.count(), 1);
    EXPECT_EQ(nameSpy[0][0].toInt(), 1);
    // Reading the std::string back from the spy relies on the metatype declared above.
    EXPECT_EQ(qvariant_cast<std::string>(nameSpy[0][1]), "Left");
    EXPECT_EQ(tree.getSensors()[1].name, "Left");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(comboEntries(i), (QStringList{"Cam0", "Left", "Cam2"}));

    // The user's own edit of the name cell takes the same way.
    rec.clear();
    // An edit of column 0 of a sensor's top-level item is handled as a rename.
    top(2)->setText(0, "Projector");
    EXPECT_EQ(rec.texts(), (Texts{"name 2 Projector", "names"}));
    // Prefilled to show that the query replaces the vector's contents rather than appending.
    std::vector<QString> names{"stale"};
    tree.getSensorNames(names);
    EXPECT_EQ(names, (std::vector<QString>{"Cam0", "Left", "Projector"}));

    // Out of range, or an empty name (a project could not name it as its
    // world): nothing changes.
    rec.clear();
    tree.setSensorName(3, "Nobody");
    tree.setSensorName(-1, "Nobody");
    tree.setSensorName(1, "");
    // A name of only spaces is refused like an empty one; the cell returns to "Projector".
    top(2)->setText(0, "  ");
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(top(1)->text(0), "Left");
    EXPECT_EQ(top(2)->text(0), "Projector");
    EXPECT_EQ(tree.getSensors()[1].name, "Left");
    EXPECT_EQ(tree.getSensors()[2].name, "Projector");
    EXPECT_EQ(comboEntries(0), (QStringList{"Cam0", "Left", "Projector"}));
}

// Names and values open an editor; labels and button cells do not.
TEST_F(SensorTreeTest, OnlyNamesAndValuesAreEditable)
{
    addSensors(1);
    // Intrinsics are set so the fx row is shown and has a value.
    tree.updateIntrinsicsIdx(0, cameraMatrix(900, 910, 320, 240), cv::Mat(), cv::Size(640, 480));
    struct Case {
        const char* what;
        QTreeWidgetItem* item;
        int column;
        bool editable;
    };
    const std::vector<Case> cases = {
        {"name", top(0), 0, true},
        {"delete button cell", top(0), 1, false},
        {"fx value", row(0, kFx), 1, true},
        {"fx label", row(0, kFx), 0, false},
        {"yaw value", row(0, kYaw), 1, true},
        {"yaw label", row(0, kYaw), 0, false},
        {"Intrinsics", row(0, 0), 1, false},
        {"Extrinsics wrt", row(0, kWrt), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view()->editItem(c.item, c.column);
        QLineEdit* editor = nullptr;
        // The last visible editor wins; none found means the cell opened no editor.
        for (QLineEdit* e : view()->viewport()->findChildren<QLineEdit*>())
            if (e->isVisible())
                editor = e;
        EXPECT_EQ(editor != nullptr, c.editable);
        if (editor) {
            // Escape closes the editor without committing, and the deletion flush keeps it from
            // being found as visible in the next case.
            QTest::keyClick(editor, Qt::Key_Escape);
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

// ---------------------------------------------------------------------------
// Cell edits
// ---------------------------------------------------------------------------

TEST_F(SensorTreeTest, IntrinsicsEditsCountOnlyOnceAllFourRowsAreShown)
{
    addSensors(1);
    Recorder rec(tree);
    // fx is hidden while the sensor has no K; text typed into it changes no record and emits
    // nothing.
    type(0, kFx, "800");
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(tree.getSensors()[0].K.empty());

    tree.updateIntrinsicsIdx(0, cameraMatrix(900, 910, 320, 240), cv::Mat(), cv::Size(640, 480));
    rec.clear();
    type(0, kCx, "321.25");
    // A cx edit emits one intrinsics signal carrying the whole K with only cx changed.
    ASSERT_EQ(rec.texts(), Texts{"intr 0"});
    EXPECT_MAT_NEAR(rec.events[0].a, cameraMatrix(900, 910, 321.25, 240), 0.0);
    EXPECT_MAT_NEAR(tree.getSensors()[0].K, cameraMatrix(900, 910, 321.25, 240), 0.0);
}

// A cell edit that is not a number, or a focal length below 0.000001 px,
// which six decimals would show as 0 and no project file may hold, is
// refused: the previous text comes back, nothing else happens, and a message
// box over the tree names the row, the sensor and the text, and says why.
TEST_F(SensorTreeTest, InvalidCellEditIsRefusedAndRestored)
{
    addSensors(2);
    // Sensor 1 gets intrinsics, distortion and a pose so every row in the cases is shown and holds
    // a known value.
    tree.updateIntrinsicsIdx(1, cameraMatrix(900, 910, 320, 240),
                             (cv::Mat_<double>(1, 5) << -0.2, 0.1, 0.01, 0.02, 0.03), cv::Size(640, 480));
    tree.updateExtrinsicsIdx(0, 1, rotZ(20) * rotX(-10), (cv::Mat_<double>(3, 1) << 15, -30, 400));

    // Reasons as they appear inside the message; the cases pair each bad text with one of them.
    const QString notANumber = "it is not a finite number";
    const QString noCamera = "a focal length below 0.000001 px is one no camera has";
    struct Case {
        int child;
        const char* text;
        const char* label;
        QString reason;
    };
    const std::vector<Case> cases = {
        {kFx, "abc", "fx [px]", notANumber},
        {kFx, "0", "fx [px]", noCamera},
        {kFx, "-5", "fx [px]", noCamera},
        {kFx, "0.0000001", "fx [px]", noCamera},
        {kFy, "9.99e-7", "fy [px]", noCamera},
        {kFy, "-0.1", "fy [px]", noCamera},
        {kFy, "1e-300", "fy [px]", noCamera},
        {kCx, "", "cx [px]", notANumber},
        {kCy, "12,5", "cy [px]", notANumber},
        {kK1, "x", "k1", notANumber},
        {kP2, "nan", "p2", notANumber},
        {kTx, "1e", "tx [mm]", notANumber},
        {kTy, "inf", "ty [mm]", notANumber},
        {kTz, " ", "tz [mm]", notANumber},
        {kYaw, "ten", "yaw [\u00B0]", notANumber},
        {kPitch, "--3", "pitch [\u00B0]", notANumber},
        {kRoll, "1.2.3", "roll [\u00B0]", notANumber},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.child) + " text '" + c.text + "'");
        const Snapshot before = snapshot();
        // Taken before the edit: the message quotes the value the row keeps.
        const QString kept = cell(1, c.child);
        // A fresh Recorder per case, so each case checks only its own edit.
        Recorder rec(tree);
        type(1, c.child, c.text);
        EXPECT_TRUE(rec.events.empty());
        expectUnchanged(before);
        const QStringList refusals = takeRefusals();
        ASSERT_EQ(refusals.size(), 1);
        // E.g. for "abc": "fx [px] of Cam1 cannot be 'abc': it is not a finite number. The row
        // keeps 900.000000."
        EXPECT_EQ(refusals[0], QString("%1 of Cam1 cannot be '%2': %3. The row keeps %4.")
                                   .arg(QString::fromUtf8(c.label), c.text, c.reason, kept));
    }
    // The smallest focal length the rows show is taken.
    type(1, kFx, "0.000001");
    // 1e-6 is the boundary and is taken with no message.
    EXPECT_TRUE(takeRefusals().isEmpty());
    EXPECT_EQ(tree.getSensors()[1].K.at<double>(0, 0), 1e-6);
    // Restores fx so the snapshot below starts from the usual value.
    type(1, kFx, "900");

    // Through the real item editor, as a user types and presses Enter.
    const Snapshot before = snapshot();
    Recorder rec(tree);
    int commits = 0;
    // Counts itemChanged, to show the editor's commit did reach the item exactly once before being
    // refused.
    QObject::connect(view(), &QTreeWidget::itemChanged, &rec.context, [&] { ++commits; });
    QLineEdit* editor = openEditor(1, kFy);
    ASSERT_NE(editor, nullptr);
    editor->setText("fast");
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents(); // the delegate commits in a queued call
    EXPECT_EQ(commits, 1);
    EXPECT_TRUE(rec.events.empty());
    expectUnchanged(before);
    // The refused text is replaced by the old value, so the cell shows fy as before.
    EXPECT_EQ(cell(1, kFy), "910.000000");
    EXPECT_EQ(takeRefusals(),
              QStringList{
                  "fy [px] of Cam1 cannot be 'fast': it is not a finite number. The row keeps 910.000000."});

    // A good value is still taken afterwards.
    editor = openEditor(1, kFy);
    ASSERT_NE(editor, nullptr);
    editor->setText("915.5");
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents(); // the delegate commits in a queued call
    // After a refusal the editor path still works: one intrinsics signal for the accepted fy.
    EXPECT_EQ(rec.texts(), Texts{"intr 1"});
    EXPECT_DOUBLE_EQ(tree.getSensors()[1].K.at<double>(1, 1), 915.5);
}

TEST_F(SensorTreeTest, DistortionEditReachesQueryAndRecord)
{
    addSensors(1);
    const cv::Mat kc14 =
        (cv::Mat_<double>(1, 14) << -0.2, 0.1, 0.01, 0.02, 0.03, 0.4, 0.5, 0.6, 1, 2, 3, 4, 5, 6);
    // kc holds 14 coefficients, so all eight coefficient rows are in use.
    tree.updateIntrinsicsIdx(0, cameraMatrix(900, 910, 320, 240), kc14, cv::Size(640, 480));
    Recorder rec(tree);
    // No signal: only intrinsics signals carry K, and a distortion edit leaves K as it was.
    type(0, kK3, "0.125");
    EXPECT_TRUE(rec.events.empty());
    cv::Mat expected = kc14.clone();
    // The k3 row is element 4 of kc, since OpenCV orders k1, k2, p1, p2, k3, k4, k5, k6.
    expected.at<double>(0, 4) = 0.125;
    EXPECT_MAT_NEAR(tree.getSensors()[0].kc, expected, 0.0);
    cv::Mat K, kc;
    cv::Size size;
    tree.getIntrinsicsIdx(0, K, kc, size);
    EXPECT_MAT_NEAR(kc, expected, 0.0);
}

// The largest double and its negative are finite numbers alike: every
// coefficient row, cx and cy take both, the record holds exactly the value
// and the query hands it out, and the other coefficients stay as they were.
// A number beyond them is no finite number and is refused.
TEST_F(SensorTreeTest, BothEndsOfTheDoubleRangeAreTakenAlike)
{
    addSensors(1);
    const cv::Mat kc8 = (cv::Mat_<double>(1, 8) << -0.2, 0.1, 0.01, 0.02, 0.03, 0.4, 0.5, 0.6);
    const cv::Mat K = cameraMatrix(900, 910, 320, 240);
    // Each row with its place in kc (OpenCV's order) or in K.
    const struct {
        int child;
        int kcIndex;   // -1: a row of K
        cv::Point inK; // (column, row) of K
    } rows[] = {{kK1, 0, {}}, {kK2, 1, {}}, {kK3, 4, {}}, {kP1, 2, {}},      {kP2, 3, {}},
                {kK4, 5, {}}, {kK5, 6, {}}, {kK6, 7, {}}, {kCx, -1, {2, 0}}, {kCy, -1, {2, 1}}};
    for (const auto& r : rows) {
        for (const double v : {DBL_MAX, -DBL_MAX}) {
            SCOPED_TRACE("row " + std::to_string(r.child) + (v > 0 ? " +" : " -") + "DBL_MAX");
            // Reset before each value, so only one element differs from kc8 or K.
            tree.updateIntrinsicsIdx(0, K, kc8, cv::Size(640, 480));
            // 17 significant digits write DBL_MAX so that it reads back as exactly DBL_MAX, e.g.
            // "1.7976931348623157e+308".
            type(0, r.child, QString::number(v, 'g', 17));
            EXPECT_TRUE(takeRefusals().isEmpty());
            cv::Mat kcWanted = kc8.clone(), KWanted = K.clone();
            if (r.kcIndex >= 0)
                kcWanted.at<double>(0, r.kcIndex) = v;
            else
                KWanted.at<double>(r.inK) = v;
            const Sensor s = tree.getSensors()[0];
            EXPECT_MAT_NEAR(s.kc, kcWanted, 0);
            EXPECT_MAT_NEAR(s.K, KWanted, 0);
            cv::Mat shownK, shownKc;
            cv::Size size;
            tree.getIntrinsicsIdx(0, shownK, shownKc, size);
            EXPECT_MAT_NEAR(shownKc, kcWanted, 0);
            EXPECT_MAT_NEAR(shownK, KWanted, 0);
            // Fixed notation with six decimals prints all 309 integer digits of ±DBL_MAX.
            EXPECT_EQ(cell(0, r.child), QString::number(v, 'f', 6));
        }
    }
    // Beyond the largest double a text reads as no finite number.
    tree.updateIntrinsicsIdx(0, K, kc8, cv::Size(640, 480));
    // 1.8e308 is beyond DBL_MAX, so parsing overflows and the text is refused like any non-number.
    for (const char* text : {"1.8e308", "-1.8e308"}) {
        SCOPED_TRACE(text);
        const Snapshot before = snapshot();
        type(0, kK1, text);
        expectUnchanged(before);
        EXPECT_EQ(takeRefusals(),
                  QStringList{QString("k1 of Cam0 cannot be '%1': it is not a finite number. The row keeps "
                                      "-0.200000.")
                                  .arg(text)});
    }
}

// An accepted edit is stored as the row then shows it, with six decimals, so
// that what the rows show is what a saved project holds and shows again.
// A pose row shows back what the record holds: an angle beyond its range
// comes back as the equivalent one, with the other angles of that rotation.
TEST_F(SensorTreeTest, AnEditIsStoredAndShownAsTheRecordHoldsIt)
{
    addSensors(2);
    const cv::Mat kc = (cv::Mat_<double>(1, 5) << -0.2, 0.1, 0.01, 0.02, 0.03);
    tree.updateIntrinsicsIdx(1, cameraMatrix(900, 910, 320, 240), kc, cv::Size(640, 480));

    type(1, kFx, "800.1234567");
    // 800.1234567 rounds to six decimals as 800.123457, and the record holds that rounded value
    // exactly, not the typed one.
    EXPECT_EQ(cell(1, kFx), "800.123457");
    EXPECT_EQ(tree.getSensors()[1].K.at<double>(0, 0), 800.123457);
    type(1, kK2, "1e6");
    EXPECT_EQ(cell(1, kK2), "1000000.000000");
    EXPECT_EQ(tree.getSensors()[1].kc.at<double>(0, 1), 1e6);
    type(1, kCy, "-1e9");
    EXPECT_EQ(cell(1, kCy), "-1000000000.000000");
    EXPECT_TRUE(takeRefusals().isEmpty());

    struct Case {
        int child;
        const char* text;
        ShownPose typed; // the pose the rows read
        ShownPose shown; // what they show back: the same rotation
    };
    const Case cases[] = {
        {kYaw, "1e6", {10, 20, 30, 1e6, 0, 0}, {10, 20, 30, -80, 0, 0}},
        {kRoll, "-1e6", {10, 20, 30, 0, 0, -1e6}, {10, 20, 30, 0, 0, 80}},
        {kPitch, "1e6", {10, 20, 30, 0, 1e6, 0}, {10, 20, 30, 0, -80, 0}},
        {kPitch, "100", {10, 20, 30, 0, 100, 0}, {10, 20, 30, 180, 80, 180}},
        {kYaw, "-190", {10, 20, 30, -190, 0, 0}, {10, 20, 30, 170, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from the same base pose so only the one edited angle differs.
        typePose(1, {10, 20, 30, 0, 0, 0});
        type(1, c.child, c.text);
        EXPECT_TRUE(takeRefusals().isEmpty());
        const Sensor s1 = tree.getSensors()[1];
        // The record holds the rotation as typed; the next check shows the displayed angles give
        // that same rotation.
        EXPECT_POSE_NEAR(s1.R, s1.t, c.typed.R(), c.typed.t(), 1e-9, 1e-6);
        EXPECT_POSE_NEAR(c.shown.R(), c.shown.t(), c.typed.R(), c.typed.t(), 1e-9, 1e-6);
        const double v[6] = {c.shown.x, c.shown.y, c.shown.z, c.shown.yaw, c.shown.pitch, c.shown.roll};
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE("pose row " + std::to_string(kTx + k));
            // sameShownValue lets a shown 180 match an expected -180.
            EXPECT_TRUE(sameShownValue(cell(1, kTx + k).toDouble(), v[k], 1e-6))
                << cell(1, kTx + k).toStdString();
            // The cell text is exactly the canonical six-decimal form of its own value.
            EXPECT_EQ(cell(1, kTx + k), poseTextOf(cell(1, kTx + k).toDouble()));
        }
    }
}

// A translation longer than 1e8 mm is one a record cannot hold to the six
// decimals the rows show: the edit is refused with a word, and the record
// and the rows stay as they were. 1e8 mm itself is taken.
TEST_F(SensorTreeTest, APoseTooFarForSixDecimalsIsRefused)
{
    addSensors(3);
    // 1e8 mm is the boundary and is taken.
    type(1, kTy, "1e8");
    EXPECT_TRUE(takeRefusals().isEmpty());
    EXPECT_EQ(cell(1, kTy), "100000000.000000");
    EXPECT_MAT_NEAR(tree.getSensors()[1].t, (cv::Mat_<double>(3, 1) << 0, -1e8, 0), 0.0);

    // From here sensor 2 is shown relative to sensor 1, which now sits 1e8 mm out.
    wrt(2)->setCurrentIndex(1);
    struct Case {
        int sensor, child;
        const char* text;
        const char* length; // of the translation it would store
    };
    const Case cases[] = {
        {1, kTx, "1e300", "1e+300"},  {1, kTz, "-1e300", "1e+300"}, {1, kTy, "100000001", "1e+08"},
        {2, kTx, "-1e300", "1e+300"}, {2, kTy, "1", "1e+08"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sensor) + " " + c.text);
        const Snapshot before = snapshot();
        const QString kept = cell(c.sensor, c.child);
        Recorder rec(tree);
        type(c.sensor, c.child, c.text);
        EXPECT_TRUE(rec.events.empty());
        expectUnchanged(before);
        const QStringList refusals = takeRefusals(
            &c == cases ? testing_support::screenshotPath("sensortree_refused_pose.png") : QString());
        ASSERT_EQ(refusals.size(), 1);
        const QString name = top(c.sensor)->text(0);
        // The row's label is read from its column-0 widget through its text property.
        EXPECT_TRUE(refusals[0].startsWith(
            QString("%1 of %2 cannot be '%3': it would place %2 %4")
                .arg(view()->itemWidget(row(c.sensor, c.child), 0)->property("text").toString(), name, c.text,
                     c.length)))
            << refusals[0].toStdString();
        EXPECT_TRUE(refusals[0].contains("farther than 100000000 mm")) << refusals[0].toStdString();
        EXPECT_TRUE(refusals[0].endsWith(QString(" The row keeps %1.").arg(kept)))
            << refusals[0].toStdString();
    }
}

// ---------------------------------------------------------------------------
// Poses through the rows
// ---------------------------------------------------------------------------

TEST_F(SensorTreeTest, PoseRowsRoundTripNonTrivialRotations)
{
    // The last pose, with pitch 89°, tests angles close to the ±90° pitch limit.
    const std::vector<ShownPose> poses = {
        {100, 0, 0, 0, 0, 0},        {120.5, -340.25, 910, 30, 0, 0},
        {-55, 12, 300, 35, -20, 50}, {0.5, 250, -75, -150, 60, -120},
        {10, 20, 30, 80, 89, 170},
    };
    addSensors(2);
    for (const ShownPose& p : poses) {
        SCOPED_TRACE(::testing::Message() << "yaw " << p.yaw << " pitch " << p.pitch << " roll " << p.roll);

        // Rows typed by the user become the record x_1 = R x_0 + t.
        Recorder rec(tree);
        typePose(1, p);
        // Every row typed emits its own ext signal; the last one carries the full pose.
        ASSERT_FALSE(rec.events.empty());
        EXPECT_EQ(rec.texts().back(), "ext 1");
        const Sensor s1 = tree.getSensors()[1];
        EXPECT_POSE_NEAR(s1.R, s1.t, p.R(), p.t(), 1e-5, 1e-4);
        EXPECT_POSE_NEAR(rec.events.back().a, rec.events.back().b, p.R(), p.t(), 1e-5, 1e-4);

        // A dialog's update of the same pose shows the same rows.
        tree.updateExtrinsicsIdx(0, 1, rotZ(1), cv::Mat::zeros(3, 1, CV_64F)); // disturb, then restore
        tree.updateExtrinsicsIdx(0, 1, p.R(), p.t());
        // 2e-6 allows rounding of both the typed text and the rows rebuilt from it.
        expectRowsShow(1, p, 2e-6);
    }
}

TEST_F(SensorTreeTest, ExtrinsicsUpdateFromFirstSensor)
{
    addSensors(2);
    const ShownPose p{-55, 12, 300, 35, -20, 50};
    Recorder rec(tree);
    // Index 0 as reference with a given pose: exactly one ext signal, carrying R and t unchanged
    // apart from rounding.
    tree.updateExtrinsicsIdx(0, 1, p.R(), p.t());
    ASSERT_EQ(rec.texts(), Texts{"ext 1"});
    EXPECT_MAT_NEAR(rec.events[0].a, p.R(), 1e-12);
    EXPECT_MAT_NEAR(rec.events[0].b, p.t(), 1e-9);
    expectRowsShow(1, p);
}

// Whatever the reference sensor's own pose is, a pose given relative to it
// (typed, pushed by a dialog, or of a new sensor) is relative to it.
TEST_F(SensorTreeTest, PosesComposeWithTheReferenceSensorAlsoRowZero)
{
    const ShownPose cam0From1{200, -50, 30, 40, 10, -25};
    const ShownPose wanted{-80, 300, 900, -60, 25, 15};
    struct Case {
        const char* what;
        std::function<void()> write;
        int sensor;
        ShownPose expected;
    };
    const std::vector<Case> cases = {
        {"typed relative to row 0", [&] { typePose(2, wanted); }, 2, wanted},
        {"dialog update relative to row 0", [&] { tree.updateExtrinsicsIdx(0, 2, wanted.R(), wanted.t()); },
         2, wanted},
        {"new sensor", [&] { tree.addSensor(); }, 3, {0, 3000, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.clearSensors();
        addSensors(3);
        // Sensor 0 moves away from the identity: it is given relative to sensor 1.
        tree.updateExtrinsicsIdx(1, 0, cam0From1.R(), cam0From1.t());
        // Guards that the disturbance took effect, or the cases would not test composition.
        ASSERT_GT(cv::norm(tree.getSensors()[0].t), 1.0);

        c.write();
        const std::vector<Sensor> s = tree.getSensors();
        // Compared relative to sensor 0's current record, which is what the rows of a sensor
        // referring to row 0 show.
        const cv::Mat T = relative(s[c.sensor], s[0]);
        EXPECT_POSE_NEAR(T(cv::Rect(0, 0, 3, 3)), T(cv::Rect(3, 0, 1, 3)), c.expected.R(), c.expected.t(),
                         1e-5, 1e-4);
        expectRowsShow(c.sensor, c.expected, 2e-6);
    }
}

TEST_F(SensorTreeTest, ChoosingAnotherReferenceShowsTheRelativePoseAndEmitsNothing)
{
    addSensors(3);
    const ShownPose p1{100, 200, 300, 30, 20, 10};
    const ShownPose p2{-400, 50, 700, -45, 15, 120};
    tree.updateExtrinsicsIdx(0, 1, p1.R(), p1.t());
    tree.updateExtrinsicsIdx(0, 2, p2.R(), p2.t());
    Recorder rec(tree);

    // A new reference changes only what the rows show: no record changes and nothing is emitted.
    wrt(2)->setCurrentIndex(1);
    EXPECT_TRUE(rec.events.empty());
    // Pose of 2 relative to 1, computed here from the two known poses.
    const cv::Mat T21 = rt4(p2.R(), p2.t()) * rt4(p1.R(), p1.t()).inv();
    const cv::Mat R21 = T21(cv::Rect(0, 0, 3, 3)), t21 = T21(cv::Rect(3, 0, 1, 3));
    // Position of sensor 2 in sensor 1's frame, from t = -R p solved for p.
    const cv::Mat pos = -R21.t() * t21;
    EXPECT_NEAR(cell(2, kTx).toDouble(), pos.at<double>(0), 1e-6);
    EXPECT_NEAR(cell(2, kTy).toDouble(), pos.at<double>(1), 1e-6);
    EXPECT_NEAR(cell(2, kTz).toDouble(), pos.at<double>(2), 1e-6);
    const ShownPose shown21{
        0, 0, 0, cell(2, kYaw).toDouble(), cell(2, kPitch).toDouble(), cell(2, kRoll).toDouble()};
    // Compared as rotations, so equivalent angle triples are not told apart.
    EXPECT_LT(testing_support::rotationDiffDeg(shown21.R(), R21), 1e-5);

    // Its own row shows zeros, and a pose typed relative to itself is undone.
    wrt(2)->setCurrentIndex(2);
    expectZeroPose(2);
    // A pose relative to oneself can only be zero: the typed yaw is undone, no signal comes, and
    // the record keeps p2.
    type(2, kYaw, "45");
    expectZeroPose(2);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_POSE_NEAR(tree.getSensors()[2].R, tree.getSensors()[2].t, p2.R(), p2.t(), 1e-9, 1e-9);
}

TEST_F(SensorTreeTest, EditingASensorRewritesThoseShownRelativeToIt)
{
    addSensors(3);
    const ShownPose p2{-400, 50, 700, -45, 15, 120};
    tree.updateExtrinsicsIdx(0, 2, p2.R(), p2.t());
    // Sensor 2's rows show it relative to sensor 1, whose pose is edited next.
    wrt(2)->setCurrentIndex(1);
    Recorder rec(tree);

    const ShownPose p1{100, 200, 300, 30, 20, 10};
    const double typed[5] = {p1.x, p1.y, p1.z, p1.yaw, p1.pitch};
    for (int k = 0; k < 5; ++k)
        type(1, kTx + k, QString::number(typed[k], 'f', 6));
    // Each of the first five rows emitted its own signal; clearing leaves only the last edit's.
    rec.clear();
    type(1, kRoll, QString::number(p1.roll, 'f', 6));
    ASSERT_EQ(rec.texts(), Texts{"ext 1"});

    // Sensor 2's record is unchanged; its rows now show it relative to the moved sensor 1.
    const std::vector<Sensor> s = tree.getSensors();
    // Moving sensor 1 leaves sensor 2's record alone, so the pose its rows show is different now.
    EXPECT_POSE_NEAR(s[2].R, s[2].t, p2.R(), p2.t(), 1e-9, 1e-9);
    const cv::Mat T21 = relative(s[2], s[1]);
    const ShownPose shown{cell(2, kTx).toDouble(),  cell(2, kTy).toDouble(),    cell(2, kTz).toDouble(),
                          cell(2, kYaw).toDouble(), cell(2, kPitch).toDouble(), cell(2, kRoll).toDouble()};
    EXPECT_POSE_NEAR(shown.R(), shown.t(), T21(cv::Rect(0, 0, 3, 3)), T21(cv::Rect(3, 0, 1, 3)), 1e-5, 1e-4);
    // Sensor 1's own rows keep what was typed.
    EXPECT_EQ(cell(1, kRoll), QString::number(p1.roll, 'f', 6));
}

// ---------------------------------------------------------------------------
// Deleting and clearing
// ---------------------------------------------------------------------------

TEST_F(SensorTreeTest, DeletingTheFirstSensorMakesTheNextTheReference)
{
    addSensors(3);
    const ShownPose p1{100, 200, 300, 30, 20, 10};
    const ShownPose p2{-400, 50, 700, -45, 15, 120};
    tree.updateExtrinsicsIdx(0, 1, p1.R(), p1.t());
    tree.updateExtrinsicsIdx(0, 2, p2.R(), p2.t());
    const cv::Mat T21 = rt4(p2.R(), p2.t()) * rt4(p1.R(), p1.t()).inv();
    Recorder rec(tree);
    QSignalSpy removed(&tree, &SensorTree::removeSensorFromRender);

    // A real mouse click on the first sensor's delete button.
    QTest::mouseClick(deleteButton(0), Qt::LeftButton);

    // Before the removal, sensor 2 is re-expressed relative to Cam1 (the new first sensor), then
    // Cam1 is set to the identity, and only then is index 0 removed.
    EXPECT_EQ(rec.texts(), (Texts{"ext 2", "ext 1", "remove 0"}));
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][0].toInt(), 0);
    // The ext of sensor 2 carries T21, its pose relative to Cam1.
    EXPECT_POSE_NEAR(rec.events[0].a, rec.events[0].b, T21(cv::Rect(0, 0, 3, 3)), T21(cv::Rect(3, 0, 1, 3)),
                     1e-9, 1e-9);
    EXPECT_MAT_NEAR(rec.events[1].a, cv::Mat::eye(3, 3, CV_64F), 0.0);
    EXPECT_MAT_NEAR(rec.events[1].b, cv::Mat::zeros(3, 1, CV_64F), 0.0);

    const std::vector<Sensor> s = tree.getSensors();
    ASSERT_EQ(s.size(), 2u);
    ASSERT_EQ(view()->topLevelItemCount(), 2);
    EXPECT_EQ(s[0].name, "Cam1");
    EXPECT_EQ(s[1].name, "Cam2");
    EXPECT_POSE_NEAR(s[1].R, s[1].t, T21(cv::Rect(0, 0, 3, 3)), T21(cv::Rect(3, 0, 1, 3)), 1e-9, 1e-9);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(comboEntries(i), (QStringList{"Cam1", "Cam2"}));
    // Both were shown relative to the deleted sensor; each combo now picks the
    // entry at the same position, and its rows follow.
    EXPECT_EQ(wrt(0)->currentIndex(), 0);
    EXPECT_EQ(wrt(1)->currentIndex(), 0);
    expectZeroPose(0);
    const ShownPose shown{cell(1, kTx).toDouble(),  cell(1, kTy).toDouble(),    cell(1, kTz).toDouble(),
                          cell(1, kYaw).toDouble(), cell(1, kPitch).toDouble(), cell(1, kRoll).toDouble()};
    EXPECT_POSE_NEAR(shown.R(), shown.t(), T21(cv::Rect(0, 0, 3, 3)), T21(cv::Rect(3, 0, 1, 3)), 1e-5, 1e-4);

    // The handlers of the moved rows still address the right sensor.
    rec.clear();
    tree.setSensorName(1, "Right");
    type(1, kTz, "1234");
    // Index 1 now refers to Cam2: its name and pose handlers reach the moved sensor.
    EXPECT_EQ(rec.texts(), (Texts{"name 1 Right", "names", "ext 1"}));
}

TEST_F(SensorTreeTest, DeletingAMiddleOrOnlySensor)
{
    addSensors(3);
    // Cam2 refers to Cam1, which is about to be deleted.
    wrt(2)->setCurrentIndex(1);
    Recorder rec(tree);
    deleteButton(1)->click();
    EXPECT_EQ(rec.texts(), Texts{"remove 1"});
    EXPECT_EQ(comboEntries(0), (QStringList{"Cam0", "Cam2"}));
    // Cam2 was shown relative to Cam1; its combo now chooses Cam2 itself.
    EXPECT_EQ(wrt(1)->currentIndex(), 1);
    expectZeroPose(1);
    // Cam2's record is unchanged by deleting Cam1: still 2000 mm along y.
    EXPECT_MAT_NEAR(tree.getSensors()[1].t, (cv::Mat_<double>(3, 1) << 0, -2000, 0), 0.0);

    tree.clearSensors();
    tree.addSensor();
    rec.clear();
    deleteButton(0)->click();
    // Deleting the only sensor emits only the removal, with no ext for a new first sensor.
    EXPECT_EQ(rec.texts(), Texts{"remove 0"});
    EXPECT_EQ(view()->topLevelItemCount(), 0);
    EXPECT_TRUE(tree.getSensors().empty());
}

TEST_F(SensorTreeTest, ClearSensorsEmitsNothingAndGetSensorsIsACopy)
{
    // Three sensors, so index 1 exists.
    addSensors(3);
    std::vector<Sensor> copy = tree.getSensors();
    copy[1].name = "changed";
    copy[1].t.at<double>(0) = 42; // a copy of the vector shares matrix data; the tree must not
    // Assigning an empty Mat drops the copy's reference; the name check below shows the vector
    // returned is a separate copy.
    copy[1].t = cv::Mat();
    EXPECT_EQ(tree.getSensors()[1].name, "Cam1");

    Recorder rec(tree);
    tree.clearSensors();
    // clearSensors removes every sensor without any remove signal.
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(view()->topLevelItemCount(), 0);
    EXPECT_TRUE(tree.getSensors().empty());
    tree.addSensor();
    // After a clear, naming starts again at Cam0 and the first sensor again emits no ext.
    EXPECT_EQ(rec.texts(), (Texts{"add Cam0", "names"}));
}

// ---------------------------------------------------------------------------
// Dialog protocol: queries and updates
// ---------------------------------------------------------------------------

TEST_F(SensorTreeTest, QueryOfAnUncalibratedOrUnknownSensorIsEmpty)
{
    addSensors(2);
    // Index 1 exists but has no intrinsics; -1, 2 and 99 are out of range; all answer alike.
    for (int idx : {1, -1, 2, 99}) {
        SCOPED_TRACE(idx);
        // Outputs are prefilled so the checks show the query resets them, not that they were empty
        // already.
        cv::Mat K = cv::Mat::eye(3, 3, CV_64F), kc = cv::Mat::ones(1, 5, CV_64F);
        cv::Size size(10, 10);
        tree.getIntrinsicsIdx(idx, K, kc, size);
        EXPECT_TRUE(K.empty());
        EXPECT_TRUE(kc.empty());
        EXPECT_EQ(size, cv::Size(0, 0));
    }
}

TEST_F(SensorTreeTest, UpdateThenQueryAnswersWhatTheRowsShow)
{
    // K has more than six decimals; K6 is the same matrix rounded to the six decimals the rows
    // show.
    const cv::Mat K = cameraMatrix(1234.5678912, 1236.25, 640.1234567, 479.9876543);
    const cv::Mat K6 = cameraMatrix(1234.567891, 1236.25, 640.123457, 479.987654);
    struct Case {
        const char* what;
        cv::Mat kc;
        cv::Mat expectedQuery;
        std::vector<int> shownRows;
    };
    const cv::Mat kc14 = (cv::Mat_<double>(1, 14) << -0.21, 0.11, 0.001, -0.002, 0.05, 0.3, 0.02, 0.01, 1e-3,
                          2e-3, 3e-3, 4e-3, 0.5, 0.25);
    const std::vector<Case> cases = {
        {"5 with k3 zero",
         (cv::Mat_<double>(1, 5) << -0.21, 0.11, 0.001, -0.002, 0),
         (cv::Mat_<double>(1, 5) << -0.21, 0.11, 0.001, -0.002, 0),
         {kK1, kK2, kP1, kP2}},
        {"8 with k4..k6 zero",
         (cv::Mat_<double>(1, 8) << -0.21, 0.11, 0.001, -0.002, 0.05, 0, 0, 0),
         (cv::Mat_<double>(1, 5) << -0.21, 0.11, 0.001, -0.002, 0.05),
         {kK1, kK2, kK3, kP1, kP2}},
        {"8 as a column",
         (cv::Mat_<double>(8, 1) << -0.21, 0.11, 0.001, -0.002, 0.05, 0.3, 0.02, 0.01),
         (cv::Mat_<double>(1, 8) << -0.21, 0.11, 0.001, -0.002, 0.05, 0.3, 0.02, 0.01),
         {kK1, kK2, kK3, kP1, kP2, kK4, kK5, kK6}},
        {"14, rounded first eight and whole rest",
         kc14,
         (cv::Mat_<double>(1, 14) << -0.21, 0.11, 0.001, -0.002, 0.05, 0.3, 0.02, 0.01, 1e-3, 2e-3, 3e-3,
          4e-3, 0.5, 0.25),
         {kK1, kK2, kK3, kP1, kP2, kK4, kK5, kK6}},
        {"4",
         (cv::Mat_<double>(1, 4) << -0.21, 0.11, 0.001, -0.002),
         (cv::Mat_<double>(1, 5) << -0.21, 0.11, 0.001, -0.002, 0),
         {kK1, kK2, kP1, kP2}},
        {"float 5",
         (cv::Mat_<float>(1, 5) << -0.25f, 0.125f, 0, 0, 0.5f),
         (cv::Mat_<double>(1, 5) << -0.25, 0.125, 0, 0, 0.5),
         {kK1, kK2, kK3}},
    };
    addSensors(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree per case, so rows shown in one case cannot leak into the next.
        tree.clearSensors();
        addSensors(2);
        tree.updateIntrinsicsIdx(1, K, c.kc, cv::Size(1280, 960));

        cv::Mat Kq, kcq;
        cv::Size size;
        tree.getIntrinsicsIdx(1, Kq, kcq, size);
        // The query answers K as the rows show it, rounded to six decimals.
        EXPECT_MAT_NEAR(Kq, K6, 0.0);
        EXPECT_EQ(kcq.rows, 1);
        EXPECT_EQ(kcq.type(), CV_64F);
        EXPECT_MAT_NEAR(kcq, c.expectedQuery, 1e-12);
        EXPECT_EQ(size, cv::Size(1280, 960));
        for (int r = kK1; r <= kK6; ++r) {
            const bool expectShown =
                std::find(c.shownRows.begin(), c.shownRows.end(), r) != c.shownRows.end();
            EXPECT_EQ(shown(1, r), expectShown) << "row " << r;
        }
        // The record holds the rows' K and the whole kc as given.
        const Sensor s = tree.getSensors()[1];
        EXPECT_MAT_NEAR(s.K, K6, 0.0);
        EXPECT_EQ(s.kc.total(), c.kc.total());
        // 1e-7 allows the float-to-double difference in the float case.
        EXPECT_MAT_NEAR(s.kc, c.kc, 1e-7);
        EXPECT_EQ(s.imgSize, cv::Size(1280, 960));
        // The other sensor is untouched.
        cv::Mat K0, kc0;
        // Only index 1 was updated; sensor 0 still has no K.
        tree.getIntrinsicsIdx(0, K0, kc0, size);
        EXPECT_TRUE(K0.empty());
    }
}

// Coefficients a later model no longer has must not linger in the rows.
TEST_F(SensorTreeTest, FewerCoefficientsClearTheRowsTheyNoLongerHave)
{
    addSensors(1);
    const cv::Mat K = cameraMatrix(900, 900, 320, 240);
    tree.updateIntrinsicsIdx(0, K, (cv::Mat_<double>(1, 8) << -0.2, 0.1, 0.01, 0.02, 0.03, 0.4, 0.5, 0.6),
                             cv::Size(640, 480));
    // Size (0, 0) in an update leaves the known image size as it was.
    tree.updateIntrinsicsIdx(0, K, (cv::Mat_<double>(1, 5) << -0.3, 0.2, 0.03, 0.04, 0.05), cv::Size(0, 0));
    for (int r : {kK4, kK5, kK6}) {
        EXPECT_FALSE(shown(0, r)) << "row " << r;
        // Hidden rows are also emptied, so no old k4..k6 value shows if they reappear.
        EXPECT_TRUE(cell(0, r).isEmpty()) << "row " << r;
    }
    cv::Mat Kq, kcq;
    cv::Size size;
    tree.getIntrinsicsIdx(0, Kq, kcq, size);
    EXPECT_MAT_NEAR(kcq, (cv::Mat_<double>(1, 5) << -0.3, 0.2, 0.03, 0.04, 0.05), 0.0);
    EXPECT_EQ(size, cv::Size(640, 480)); // (0, 0) keeps the known size

    // An update without kc hides all distortion rows.
    tree.updateIntrinsicsIdx(0, K, cv::Mat(), cv::Size(0, 0));
    tree.getIntrinsicsIdx(0, Kq, kcq, size);
    EXPECT_TRUE(kcq.empty());
    EXPECT_MAT_NEAR(Kq, K, 0.0);
}

TEST_F(SensorTreeTest, UpdateOfShownIntrinsicsAnnouncesEachChangedRow)
{
    addSensors(1);
    Recorder rec(tree);
    QSignalSpy namesSpy(&tree, &SensorTree::sensorNamesChanged);
    tree.updateIntrinsicsIdx(0, cameraMatrix(900, 910, 320, 240), cv::Mat(), cv::Size(640, 480));
    // One signal for the first intrinsics; the names signal is not emitted.
    ASSERT_EQ(rec.texts(), Texts{"intr 0"});
    EXPECT_MAT_NEAR(rec.events[0].a, cameraMatrix(900, 910, 320, 240), 0.0);

    rec.clear();
    tree.updateIntrinsicsIdx(0, cameraMatrix(950, 910, 330, 240), cv::Mat(), cv::Size(640, 480));
    // Each changed row gives its own signal in row order: the first carries the new fx with the
    // old cx, the second both.
    ASSERT_EQ(rec.texts(), (Texts{"intr 0", "intr 0"}));
    EXPECT_MAT_NEAR(rec.events[0].a, cameraMatrix(950, 910, 320, 240), 0.0);
    EXPECT_MAT_NEAR(rec.events[1].a, cameraMatrix(950, 910, 330, 240), 0.0);
    EXPECT_EQ(namesSpy.count(), 0);
}

TEST_F(SensorTreeTest, UpdatesThatChangeNothing)
{
    addSensors(2);
    // Sensor 1 has intrinsics and a pose, so a wrongly accepted update would show in the snapshot.
    tree.updateIntrinsicsIdx(1, cameraMatrix(900, 910, 320, 240),
                             (cv::Mat_<double>(1, 5) << -0.2, 0.1, 0, 0, 0.03), cv::Size(640, 480));
    tree.updateExtrinsicsIdx(0, 1, rotZ(20) * rotY(10), (cv::Mat_<double>(3, 1) << 1, 2, 3));
    const cv::Mat R = rotX(30), t = (cv::Mat_<double>(3, 1) << 10, 20, 30);
    const cv::Mat K = cameraMatrix(800, 800, 300, 200);
    struct Case {
        const char* what;
        std::function<void(SensorTree&)> call;
    };
    const std::vector<Case> cases = {
        {"empty K with kc",
         [&](SensorTree& s) {
             // kc without a usable K is not taken either.
             s.updateIntrinsicsIdx(1, cv::Mat(), cv::Mat::ones(1, 5, CV_64F), {640, 480});
         }},
        {"intrinsics of row n",
         [&](SensorTree& s) {
             s.updateIntrinsicsIdx(2, K, cv::Mat(), {640, 480});
         }},
        {"intrinsics of row -1",
         [&](SensorTree& s) {
             s.updateIntrinsicsIdx(-1, K, cv::Mat(), {640, 480});
         }},
        {"K 2x3",
         [&](SensorTree& s) {
             s.updateIntrinsicsIdx(1, K.rowRange(0, 2), cv::Mat(), {640, 480});
         }},
        {"K with NaN",
         [&](SensorTree& s) {
             cv::Mat k = K.clone();
             k.at<double>(0, 2) = NAN;
             s.updateIntrinsicsIdx(1, k, cv::Mat(), {});
         }},
        {"K with fy 0",
         [&](SensorTree& s) { s.updateIntrinsicsIdx(1, cameraMatrix(800, 0, 1, 1), cv::Mat(), {}); }},
        {"K with fy 6e-310, which the rows would show as 0",
         [&](SensorTree& s) { s.updateIntrinsicsIdx(1, cameraMatrix(800, 6e-310, 1, 1), cv::Mat(), {}); }},
        {"kc 3x3", [&](SensorTree& s) { s.updateIntrinsicsIdx(1, K, cv::Mat::eye(3, 3, CV_64F), {}); }},
        {"extrinsics to itself", [&](SensorTree& s) { s.updateExtrinsicsIdx(1, 1, R, t); }},
        {"extrinsics with empty t", [&](SensorTree& s) { s.updateExtrinsicsIdx(0, 1, R, cv::Mat()); }},
        {"extrinsics with empty R", [&](SensorTree& s) { s.updateExtrinsicsIdx(0, 1, cv::Mat(), t); }},
        {"extrinsics of row n", [&](SensorTree& s) { s.updateExtrinsicsIdx(0, 2, R, t); }},
        {"extrinsics from row -1", [&](SensorTree& s) { s.updateExtrinsicsIdx(-1, 1, R, t); }},
        {"extrinsics with R 3x4",
         [&](SensorTree& s) { s.updateExtrinsicsIdx(0, 1, cv::Mat::eye(3, 4, CV_64F), t); }},
        {"extrinsics with t 4x1",
         [&](SensorTree& s) { s.updateExtrinsicsIdx(0, 1, R, cv::Mat::ones(4, 1, CV_64F)); }},
        {"extrinsics with infinite t",
         [&](SensorTree& s) { s.updateExtrinsicsIdx(0, 1, R, cv::Mat(3, 1, CV_64F, cv::Scalar(INFINITY))); }},
        // Finite, but not once composed with sensor 1's own pose.
        {"extrinsics whose composition is not finite",
         [&](SensorTree& s) { s.updateExtrinsicsIdx(1, 0, 1e308 * cv::Mat::eye(3, 3, CV_64F), t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot before = snapshot();
        Recorder rec(tree);
        // Each bad call must neither throw, nor emit, nor change a row or record.
        EXPECT_NO_THROW(c.call(tree));
        EXPECT_TRUE(rec.events.empty());
        expectUnchanged(before);
    }
}

// The dialogs talk to the tree only through signals; a query is answered
// before its emit returns.
class FakeDialog : public QObject {
    Q_OBJECT
signals:
    // Non-const references are filled by the connected slot; with a direct connection in one
    // thread that happens before emit returns.
    void getSensorNames(std::vector<QString>& names);
    void getIntrinsics(int idx, cv::Mat& K, cv::Mat& kc, cv::Size& imgSize);
    void updateIntrinsics(int idx, cv::Mat& K, cv::Mat& kc, cv::Size& imgSize);
    void updateSecondaryExtrinsics(int idx1, int idx2, cv::Mat R, cv::Mat t);
};

TEST_F(SensorTreeTest, DialogSignalsQueryAndUpdateTheTree)
{
    addSensors(3);
    FakeDialog dialog;
    // Signals connect straight to the tree's public slots, as a dialog's would.
    QObject::connect(&dialog, &FakeDialog::getSensorNames, &tree, &SensorTree::getSensorNames);
    QObject::connect(&dialog, &FakeDialog::getIntrinsics, &tree, &SensorTree::getIntrinsicsIdx);
    QObject::connect(&dialog, &FakeDialog::updateIntrinsics, &tree, &SensorTree::updateIntrinsicsIdx);
    QObject::connect(&dialog, &FakeDialog::updateSecondaryExtrinsics, &tree,
                     &SensorTree::updateExtrinsicsIdx);
    Recorder rec(tree);

    std::vector<QString> names;
    emit dialog.getSensorNames(names);
    EXPECT_EQ(names, (std::vector<QString>{"Cam0", "Cam1", "Cam2"}));

    cv::Mat K = cameraMatrix(1000, 1001, 640, 480), kc = (cv::Mat_<double>(1, 5) << -0.1, 0.05, 0, 0, 0.01);
    cv::Size size(1280, 960);
    // Writes intrinsics through the signal; the query then answers them unchanged, as they have no
    // more than six decimals.
    emit dialog.updateIntrinsics(2, K, kc, size);
    cv::Mat Kq, kcq;
    cv::Size sizeq;
    emit dialog.getIntrinsics(2, Kq, kcq, sizeq);
    EXPECT_MAT_NEAR(Kq, K, 0.0);
    EXPECT_MAT_NEAR(kcq, kc, 0.0);
    EXPECT_EQ(sizeq, size);

    // Stereo result: pose of sensor 2 relative to sensor 1.
    const ShownPose p{-120, 5, 10, -3, 12, 2};
    // idx1 is the reference and idx2 the sensor placed relative to it.
    emit dialog.updateSecondaryExtrinsics(1, 2, p.R(), p.t());
    // The name query and intrinsics query emit nothing; only the two updates do.
    EXPECT_EQ(rec.texts(), (Texts{"intr 2", "ext 2"}));
    const std::vector<Sensor> s = tree.getSensors();
    const cv::Mat T = relative(s[2], s[1]);
    EXPECT_POSE_NEAR(T(cv::Rect(0, 0, 3, 3)), T(cv::Rect(3, 0, 1, 3)), p.R(), p.t(), 1e-9, 1e-9);
}

// ---------------------------------------------------------------------------
// Intrinsics import
// ---------------------------------------------------------------------------

class SensorTreeImportTest : public SensorTreeTest {
protected:
    // Files live in a QTemporaryDir that is removed with the fixture.
    QString path(const QString& name) const { return dir.filePath(name); }
    QString writeText(const QString& name, const QByteArray& text) const
    {
        // QFile closes and flushes when it goes out of scope, so the file is complete once its
        // path is returned.
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path(name);
    }
    // An intrinsics result file as the intrinsic calibration writes it.
    QString writeIntrinsicsFile(const QString& name, const cv::Mat& K, const cv::Mat& kc,
                                bool withSize = true, cv::Size size = {2048, 1536}) const
    {
        // cv::FileStorage writes the file when it is released in its destructor at function end.
        // Empty K or kc and withSize false leave those keys out; reprojErrRMS is a key the import
        // does not need.
        cv::FileStorage fs(path(name).toStdString(), cv::FileStorage::WRITE);
        if (withSize)
            fs << "imgSize" << size;
        if (!K.empty())
            fs << "K" << K;
        if (!kc.empty())
            fs << "kc" << kc;
        fs << "reprojErrRMS" << 0.21;
        return path(name);
    }
    QTemporaryDir dir;
};

TEST_F(SensorTreeImportTest, ImportShowsTheFileAndKeepsFullPrecision)
{
    addSensors(2);
    // More than six decimals, to tell the full-precision record apart from the rounded rows.
    const cv::Mat K = cameraMatrix(2100.123456789, 2101.987654321, 1023.5555559, 767.4444441);
    const cv::Mat kc = (cv::Mat_<double>(1, 5) << -0.123456789, 0.0987654321, 0.0001234, -0.0004321, 0);
    const QString file = writeIntrinsicsFile("Cam1_intr.yml", K, kc);

    Recorder rec(tree);
    cv::Size sizeAtSignal;
    // Connected without a context object; it reads the size during the emit to show imgSize is
    // stored before the signal.
    QObject::connect(&tree, &SensorTree::sensorIntrinsicsChanged,
                     [&](int idx, cv::Mat&) { sizeAtSignal = tree.getSensors()[idx].imgSize; });
    EXPECT_TRUE(tree.importIntrinsicsFile(1, file));

    EXPECT_EQ(rec.texts(), Texts{"intr 1"});
    EXPECT_EQ(sizeAtSignal, cv::Size(2048, 1536)); // the frustum is rebuilt with the size
    const Sensor s = tree.getSensors()[1];
    EXPECT_MAT_NEAR(s.K, K, 0.0);
    EXPECT_MAT_NEAR(s.kc, kc, 0.0);
    EXPECT_EQ(s.imgSize, cv::Size(2048, 1536));
    EXPECT_EQ(cell(1, kFx), "2100.123457");
    EXPECT_EQ(cell(1, kK1), "-0.123457");
    // The last coefficient is zero, so its k3 row is hidden.
    EXPECT_FALSE(shown(1, kK3));
    cv::Mat Kq, kcq;
    cv::Size size;
    tree.getIntrinsicsIdx(1, Kq, kcq, size);
    // The query answers the rounded values the rows show, while the record keeps the file's full
    // precision.
    EXPECT_MAT_NEAR(Kq, cameraMatrix(2100.123457, 2101.987654, 1023.555556, 767.444444), 1e-9);
    EXPECT_TRUE(tree.getSensors()[0].K.empty());
}

TEST_F(SensorTreeImportTest, PartialFilesChangeOnlyWhatTheyHold)
{
    addSensors(1);
    const cv::Mat K = cameraMatrix(900, 910, 320, 240);
    tree.updateIntrinsicsIdx(0, K, cv::Mat(), cv::Size(640, 480));

    // Only kc, stored as a column: rows and record change, K does not, nothing is emitted.
    Recorder rec(tree);
    const cv::Mat kcCol = (cv::Mat_<double>(8, 1) << -0.2, 0.1, 0.01, 0.02, 0.03, 0.4, 0.5, 0.6);
    // The file has only kc, in a column: K is unchanged, so no intrinsics signal comes.
    EXPECT_TRUE(tree.importIntrinsicsFile(0, writeIntrinsicsFile("kc.yml", cv::Mat(), kcCol, false)));
    EXPECT_TRUE(rec.events.empty());
    Sensor s = tree.getSensors()[0];
    EXPECT_MAT_NEAR(s.K, K, 0.0);
    EXPECT_EQ(s.kc.rows, 1);
    EXPECT_MAT_NEAR(s.kc, kcCol.reshape(1, 1), 0.0);
    // All eight coefficients are non-zero, so every coefficient row is shown.
    for (int r = kK1; r <= kK6; ++r)
        EXPECT_TRUE(shown(0, r)) << r;

    // An image size that is not positive is ignored; the rest is imported.
    EXPECT_TRUE(tree.importIntrinsicsFile(0, writeIntrinsicsFile("neg.yml", cameraMatrix(950, 950, 330, 250),
                                                                 cv::Mat(), true, cv::Size(-640, 480))));
    s = tree.getSensors()[0];
    EXPECT_EQ(s.imgSize, cv::Size(640, 480));
    EXPECT_MAT_NEAR(s.K, cameraMatrix(950, 950, 330, 250), 0.0);
}

// A file that cannot be read as intrinsics tells the user so and leaves the
// scene exactly as it was. "Can't open the <file>" is said only of a file
// that cannot be opened; of one that opened, the message names the file and
// says what is wrong in it, with the key where one is at fault.
TEST_F(SensorTreeImportTest, BadFilesChangeNothing)
{
    addSensors(2);
    tree.updateIntrinsicsIdx(1, cameraMatrix(900, 910, 320, 240),
                             (cv::Mat_<double>(1, 5) << -0.2, 0.1, 0.01, 0.02, 0.03), cv::Size(640, 480));
    tree.updateExtrinsicsIdx(0, 1, rotZ(20) * rotY(-35), (cv::Mat_<double>(3, 1) << 15, -30, 400));

    const cv::Mat goodK = cameraMatrix(1000, 1000, 500, 400);
    const cv::Mat goodKc = (cv::Mat_<double>(1, 5) << -0.1, 0.05, 0, 0, 0.01);
    auto withK = [&](const QString& name, const cv::Mat& K) { return writeIntrinsicsFile(name, K, goodKc); };
    auto withKc = [&](const QString& name, const cv::Mat& kc) {
        return writeIntrinsicsFile(name, goodK, kc);
    };
    cv::Mat nanK = goodK.clone();
    nanK.at<double>(0, 2) = NAN;

    const QString badK = "\"K\" is not a 3x3 camera matrix with positive focal lengths.";
    const QString badKc = "\"kc\" is not one row of 4, 5, 8, 12 or 14 coefficients.";
    struct Case {
        const char* what;
        QString file;
        QString says; // after the file's name
    };
    const std::vector<Case> cases = {
        {"not YAML", writeText("garbage.yml", "%YAML:1.0\nK: [1, 2\n  ::: }{\n"), " could not be read: "},
        {"empty file", writeText("empty.yml", ""), " could not be read: the file is empty"},
        {"no known key", writeText("other.yml", "%YAML:1.0\nfoo: 3\n"),
         ": The file holds none of \"K\", \"kc\" and \"imgSize\"."},
        {"only an empty imgSize", writeText("empty_size.yml", "%YAML:1.0\nimgSize:\n"),
         ": The file holds neither \"K\" nor \"kc\", and its \"imgSize\""},
        {"K is a number", writeText("k_number.yml", "%YAML:1.0\nK: 5\nkc: [0.1, 0.2]\n"), ", " + badK},
        {"K is text", writeText("k_text.yml", "%YAML:1.0\nK: \"camera\"\n"), ", " + badK},
        {"K matrix with wrong element count",
         writeText("k_count.yml",
                   "%YAML:1.0\nK: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1., 2. ]\n"),
         ", " + badK},
        {"K 3x4", withK("k34.yml", cv::Mat::eye(3, 4, CV_64F)), ", " + badK},
        {"K 2x3", withK("k23.yml", goodK.rowRange(0, 2)), ", " + badK},
        {"K two channels", withK("k2ch.yml", cv::Mat(3, 3, CV_64FC2, cv::Scalar(1, 1))), ", " + badK},
        {"K with NaN", withK("knan.yml", nanK), ", " + badK},
        {"K with fx 0", withK("kfx0.yml", cameraMatrix(0, 1000, 500, 400)), ", " + badK},
        {"K with negative fy", withK("kfyneg.yml", cameraMatrix(1000, -1000, 500, 400)), ", " + badK},
        {"K with fy 6e-310, which the rows would show as 0",
         withK("kfytiny.yml", cameraMatrix(1000, 6e-310, 500, 400)),
         ", \"K\" has a focal length below 0.000001 px, which no camera has."},
        {"kc of 3", withKc("kc3.yml", (cv::Mat_<double>(1, 3) << 0.1, 0.2, 0.3)), ", " + badKc},
        {"kc of 6", withKc("kc6.yml", cv::Mat::zeros(1, 6, CV_64F)), ", " + badKc},
        {"kc 3x3", withKc("kc33.yml", cv::Mat::eye(3, 3, CV_64F)), ", " + badKc},
        {"kc with infinity", withKc("kcinf.yml", (cv::Mat_<double>(1, 5) << 0.1, INFINITY, 0, 0, 0)),
         ", " + badKc},
        {"kc is a sequence", writeText("kc_seq.yml", "%YAML:1.0\nkc: [0.1, 0.2, 0.0, 0.0, 0.0]\n"),
         ", " + badKc},
    };
    // The closer is set up before the blocking import, whose modal box waits for it. The returned
    // text is the message the box showed.
    auto importRefused = [&](const QString& file, const QString& screenshot = QString()) {
        const Snapshot before = snapshot();
        Recorder rec(tree);
        Message message;
        auto closer = closeMessageBox(message, screenshot);
        bool imported = true;
        EXPECT_NO_THROW(imported = tree.importIntrinsicsFile(1, file));
        EXPECT_FALSE(imported);
        EXPECT_TRUE(message.shown);
        EXPECT_EQ(message.title, "Error");
        EXPECT_TRUE(rec.events.empty());
        expectUnchanged(before);
        return message.text;
    };
    {
        SCOPED_TRACE("missing file");
        // Only a file that cannot be opened gets this exact text.
        EXPECT_EQ(importRefused(path("missing.yml")), "Can't open the " + path("missing.yml"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString text =
            importRefused(c.file, QString(c.what) == "K 3x4"
                                      ? testing_support::screenshotPath("sensortree_import_error.png")
                                      : QString());
        // Messages about a key start with "In " and the file name, e.g. "In <dir>/k34.yml, \"K\"
        // is not a 3x3 camera matrix with positive focal lengths."; read errors start with the
        // file name itself. startsWith allows more text after.
        const QString expected = (c.says.startsWith(",") ? "In " : "") + c.file + c.says;
        EXPECT_TRUE(text.startsWith(expected))
            << text.toStdString() << "\nexpected " << expected.toStdString();
    }
}

TEST_F(SensorTreeImportTest, ImportButtonAsksForAFile)
{
    // Qt's own file dialog is needed: it appears as the active modal widget and has the
    // "fileNameEdit" line edit used below.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    addSensors(2);
    const QString file = writeIntrinsicsFile("Cam0_intr.yml", cameraMatrix(1500, 1501, 800, 600),
                                             (cv::Mat_<double>(1, 5) << -0.1, 0.05, 0.001, 0.002, 0.01));

    // Cancelled: nothing happens.
    {
        const Snapshot before = snapshot();
        QString caption, filter;
        // A failed ASSERT here returns from the handler only; the dialog then stays open and
        // handled() still reads true.
        ModalHandler cancel([&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(fd, nullptr);
            caption = fd->windowTitle();
            filter = fd->nameFilters().join(";");
            fd->reject();
        });
        // click() blocks in the file dialog's exec until the handler rejects it.
        importButton(0)->click();
        EXPECT_TRUE(cancel.handled());
        EXPECT_EQ(caption, "Open calibration");
        EXPECT_EQ(filter, "Calibration (*.yml)");
        expectUnchanged(before);
    }
    // A file chosen: the sensor of that button takes it.
    Recorder rec(tree);
    ModalHandler choose([&](QWidget* w) {
        auto* fd = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(fd, nullptr);
        auto* nameEdit = fd->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(nameEdit, nullptr);
        // Typing the full path into the name field and accepting chooses the file.
        nameEdit->setText(file);
        static_cast<QDialog*>(fd)->accept();
    });
    importButton(0)->click();
    EXPECT_TRUE(choose.handled());
    // Only the sensor whose button opened the dialog takes the file.
    EXPECT_EQ(rec.texts(), Texts{"intr 0"});
    EXPECT_MAT_NEAR(tree.getSensors()[0].K, cameraMatrix(1500, 1501, 800, 600), 0.0);
    EXPECT_TRUE(tree.getSensors()[1].K.empty());
}

TEST_F(SensorTreeTest, Screenshot)
{
    addSensors(3);
    tree.setSensorName(1, "Projector");
    tree.updateIntrinsicsIdx(1, cameraMatrix(2100.5, 2101.25, 960, 540),
                             (cv::Mat_<double>(1, 5) << -0.12, 0.05, 0.001, -0.002, 0.0),
                             cv::Size(1920, 1080));
    const ShownPose p{-120, 5, 10, -3, 12, 2};
    tree.updateExtrinsicsIdx(0, 1, p.R(), p.t());
    // Collapsing the other two sensors leaves the Projector's rows in view within the fixed
    // height.
    top(0)->setExpanded(false);
    top(2)->setExpanded(false);
    // Lets the collapse and layout settle before the tree is grabbed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(tree.grab().save(testing_support::screenshotPath("sensortree.png")));
}

} // namespace

#include "SensorTree_test.moc"
