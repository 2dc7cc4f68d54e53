/*
 * A main window that holds the sensor tree and a VTK scene. It keeps one SensorActors record (axes
 * assembly, label, optional frustum) per sensor in actors, in the order the tree announced them,
 * so a tree index addresses actors[idx]. Tree signals add, remove, rename, move and re-frustum
 * these records. New, Save and Load act on the tree, and Load rebuilds the scene through the tree
 * so the records follow its signals, with rendering held until the end. The calibration dialogs
 * open as separate windows with the current sensor names and are wired to the tree.
 */
#include "gui/shell/MainWindow.h"
#include "gui/shell/WheelGuard.h"

#include "core/geometry/pose_helpers.h"
#include "core/io/project_file.h"
#include "gui/dialogs/CamProjStereoCalib.h"
#include "gui/dialogs/HandEyeCalib.h"
#include "gui/dialogs/IntrChessCalibWin.h"
#include "gui/dialogs/ManhattanWorld.h"
#include "gui/dialogs/StereoChessCalibWin.h"
#include "gui/dialogs/TargetPose.h"
#include "gui/dialogs/ToolFlangeCalib.h"
#include "gui/shell/About.h"
#include "gui/shell/CustomSaveWrtDialog.h"
#include "gui/shell/SensorTree.h"
#include "gui/shell/dialog_wiring.h"
#include "gui/views/scene_builders.h"
#include "gui/views/scene_view.h"
#include "gui/views/settings.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include <vtkActor.h>
#include <vtkAssembly.h>
#include <vtkCamera.h>
#include <vtkFollower.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>
#include <vtkVectorText.h>

// The logo and the icon are compiled into this library; a static library's
// resources must be registered by hand.
static void initTessimoResources()
{
    // This registers the resources compiled from the resources collection so the form and the
    // About box can use them.
    Q_INIT_RESOURCE(resources);
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    // Registration must precede setupUi, since the form may refer to these resources.
    initTessimoResources();
    ui->setupUi(this);
    removeToolBar(ui->mainToolBar);
    ui->label_version_number->hide();

    // These names are set before loadSettings, since QSettings derives its default storage
    // location from them.
    QCoreApplication::setOrganizationName("Vellant");
    QCoreApplication::setApplicationName("Tessimo");
    loadSettings(this, lastDir);
    // The guard is installed on the application, so it sees the events of every widget, not just
    // this window's.
    qApp->installEventFilter(new WheelGuard(this));

    ui->button_define_world_cs->show();
    ui->button_checker_mulit_extr_calib->hide();

    renderer = setupSceneView(ui->widget_vtk);

    SensorTree* tree = ui->widget_sensors;
    connect(tree, &SensorTree::addSensorToRender, this, &MainWindow::onSensorAdded);
    connect(tree, &SensorTree::removeSensorFromRender, this, &MainWindow::onSensorDeleted);
    connect(tree, &SensorTree::sensorNameChanged, this, &MainWindow::updateSensorName);
    connect(tree, &SensorTree::sensorExtrinsicsChanged, this, &MainWindow::updateSensorExtrinsics);
    connect(tree, &SensorTree::sensorIntrinsicsChanged, this, &MainWindow::updateSensorIntrinsics);

    // addSensor creates the record through the onSensorAdded connection, so actors[0] exists and
    // the identity pose (R = I, t = 0) below is applied to it.
    tree->addSensor();
    updateSensorExtrinsics(0, cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(3, 1, CV_64F));
    // The clipping range is reset only after the first actor is placed, so the initial view
    // includes it.
    renderer->ResetCameraClippingRange();
}

MainWindow::~MainWindow()
{
    saveSettings(this, lastDir);
    delete ui;
}

SensorTree* MainWindow::sensorTree() const
{
    return ui->widget_sensors;
}

vtkRenderer* MainWindow::sceneRenderer() const
{
    return renderer;
}

void MainWindow::render()
{
    // While rebuildScene holds rendering, the per-row updates of a load change props without
    // drawing each time.
    if (renderingHeld)
        return;
    ui->widget_vtk->renderWindow()->Render();
}

// ---------------------------------------------------------------------------
// Scene synchronisation with the sensor tree
// ---------------------------------------------------------------------------

void MainWindow::onSensorAdded(Sensor sensor)
{
    // Records are appended, so their order is the order in which the tree announced its sensors.
    SensorActors record;
    record.assembly = vtkSmartPointer<vtkAssembly>::New();
    record.labelText = vtkSmartPointer<vtkVectorText>::New();
    record.label = vtkSmartPointer<vtkFollower>::New();
    addSensorLabel(renderer, record.labelText, record.label, sensor.name);
    buildSensorAxes(record.assembly, sensorAxes);
    renderer->AddActor(record.assembly);
    actors.push_back(record);
}

void MainWindow::onSensorDeleted(int idx)
{
    // Indices without a record are ignored.
    if (idx < 0 || idx >= (int)actors.size())
        return;
    renderer->RemoveActor(actors[idx].assembly);
    // The label is a prop of its own in the renderer, so it has to be removed besides the
    // assembly.
    if (actors[idx].label)
        renderer->RemoveActor(actors[idx].label);
    // Later records move down one index, matching the rows that follow the removed one.
    actors.erase(actors.begin() + idx);
    render();
}

void MainWindow::updateSensorName(int idx, std::string name)
{
    if (idx < 0 || idx >= (int)actors.size())
        return;
    SensorActors& record = actors[idx];
    if (record.labelText) {
        record.labelText->SetText(name.c_str());
        record.labelText->Update();
    }
    render();
}

void MainWindow::updateSensorExtrinsics(int idx, cv::Mat R, cv::Mat t)
{
    if (idx < 0 || idx >= (int)actors.size())
        return;
    try {
        cv::Mat R_ref_sensor, t_ref_sensor;
        R.convertTo(R_ref_sensor, CV_64F);
        R_ref_sensor = R_ref_sensor.t();
        cv::Mat t64;
        // reshape(1, 3) accepts a row or a column of three values and yields a 3x1 column for the
        // product.
        t.reshape(1, 3).convertTo(t64, CV_64F);
        t_ref_sensor = -R_ref_sensor * t64;

        SensorActors& record = actors[idx];
        setActorPose(record.assembly, R_ref_sensor, t_ref_sensor);
        if (record.label) {
            // The label takes only the translation, not the rotation, and follows the active
            // camera as a vtkFollower.
            auto transform = vtkSmartPointer<vtkTransform>::New();
            transform->Translate(t_ref_sensor.at<double>(0), t_ref_sensor.at<double>(1),
                                 t_ref_sensor.at<double>(2));
            record.label->SetUserTransform(transform);
            record.label->SetCamera(renderer->GetActiveCamera());
        }
        render();
    } catch (const cv::Exception& e) {
        // Wrong matrix types or shapes are only reported as a warning; the record keeps its
        // previous pose.
        qWarning() << "MainWindow::updateSensorExtrinsics:" << e.what();
    }
}

void MainWindow::updateSensorIntrinsics(int idx, cv::Mat K)
{
    if (idx < 0 || idx >= (int)actors.size())
        return;
    // A frustum needs the sensor's image size; without a positive size, the intrinsics leave the
    // scene unchanged.
    const cv::Size imgSize = ui->widget_sensors->sensorImageSize(idx);
    if (imgSize.width < 1 || imgSize.height < 1)
        return;

    try {
        SensorActors& record = actors[idx];
        // An existing frustum is detached, rebuilt and attached again, so the assembly never holds
        // it twice.
        if (record.frustum) {
            record.assembly->RemovePart(record.frustum);
            buildFrustum(record.frustum, K, imgSize, 1000);
            record.assembly->AddPart(record.frustum);
        } else if (buildFrustum(record.frustum, K, imgSize, 1000)) {
            record.assembly->AddPart(record.frustum);
        }
    } catch (const cv::Exception& e) {
        qWarning() << "MainWindow::updateSensorIntrinsics:" << e.what();
    }
    // Rendering happens even after an exception, so the view matches the records as they now are.
    render();
}

// ---------------------------------------------------------------------------
// Project commands
// ---------------------------------------------------------------------------

void MainWindow::on_actionNew_Project_triggered()
{
    // Props and records are cleared before the tree, so removal indices from clearing find no
    // record and are ignored; addSensor then adds a fresh default sensor with its record.
    renderer->RemoveAllViewProps();
    actors.clear();
    ui->widget_sensors->clearSensors();
    ui->widget_sensors->addSensor();
    render();
}

void MainWindow::on_actionSave_Project_triggered()
{
    const std::vector<Sensor> sensors = ui->widget_sensors->getSensors();
    // An empty tree is refused before the world chooser opens.
    if (sensors.empty()) {
        QMessageBox::information(this, "Save Project",
                                 "The scene holds no sensor: there is nothing to save.");
        return;
    }
    QStringList names;
    for (const Sensor& s : sensors)
        names << QString::fromStdString(s.name);

    CustomSaveWrtDialog chooser(names);
    chooser.setWindowTitle("Select World");
    chooser.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint);
    if (chooser.exec() != QDialog::Accepted)
        return;
    // The chooser lists the names in tree order, so its index is the world's tree row.
    const int world = chooser.combo->currentIndex();

    QString fileName =
        QFileDialog::getSaveFileName(this, "Save Tessimo project as", lastDir, "Calibration files (*.yml)");
    if (fileName.isEmpty())
        return;
    // A name typed without a suffix gets the one the load dialog looks for.
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += ".yml";
    saveProject(fileName, world);
}

bool MainWindow::saveProject(const QString& fileName, int world)
{
    // The sensors are read again here because saveProject is also callable without the menu
    // command.
    const std::vector<Sensor> sensors = ui->widget_sensors->getSensors();
    if (sensors.empty()) {
        QMessageBox::information(this, "Save Project",
                                 "The scene holds no sensor: there is nothing to save.");
        return false;
    }
    ProjectSaveResult result;
    try {
        // The current time is passed to saveProjectFiles as an ISO 8601 string.
        const std::string isoDate = QDateTime::currentDateTime().toString(Qt::ISODate).toStdString();
        result = saveProjectFiles(fileName.toStdString(), sensors, world, isoDate);
    } catch (const cv::Exception& e) {
        QMessageBox::critical(nullptr, "OpenCV exception", QString::fromStdString(e.err));
        return false;
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, "OpenCV exception", QString::fromLocal8Bit(e.what()));
        return false;
    }

    const QString error = QString::fromStdString(result.error);
    const QString twin = QString::fromStdString(result.twinPath);
    switch (result.status) {
    case ProjectSaveResult::Saved:
        // Every status but two returns false; TwinNotWritten still returns true, because the main
        // file was written.
        return true;
    case ProjectSaveResult::TwinIsMainFile:
        QMessageBox::critical(
            this, "Error",
            QString("The JSON twin of %1 would be the file itself; choose a name that does not "
                    "end in \".json\".")
                .arg(fileName));
        return false;
    case ProjectSaveResult::NamesNotStorable:
    case ProjectSaveResult::NotLoadable:
        QMessageBox::critical(this, "Error", error);
        return false;
    case ProjectSaveResult::SensorTooFar:
        QMessageBox::critical(this, "Error", tooFarToSaveText(sensors, result.farSensor, world));
        return false;
    case ProjectSaveResult::MainNotOpened:
        QMessageBox::information(this, "Unable to open file", error);
        return false;
    case ProjectSaveResult::MainNotWritten:
        QMessageBox::critical(this, "Error",
                              QString("Couldn't write project file %1: %2").arg(fileName, error));
        return false;
    case ProjectSaveResult::TwinNotWritten:
        QMessageBox::warning(
            this, "Warning",
            QString("The project was saved to %1, but its JSON twin %2 could not be written: %3")
                .arg(fileName, twin, error));
        return true;
    }
    // This is reached only for a status outside the listed enumerators.
    return false;
}

void MainWindow::on_actionLoad_Project_triggered()
{
    const QString fileName =
        QFileDialog::getOpenFileName(this, "Open Tessimo project", lastDir, "Calibration (*.yml)");
    if (fileName.isEmpty())
        return;
    loadProject(fileName);
}

bool MainWindow::loadProject(const QString& fileName)
{
    try {
        Project project;
        // On success, readProjectFile fills project; on failure, its message explains why.
        const ProjectReadResult result = readProjectFile(fileName.toStdString(), project);
        if (!result.ok) {
            // A file the parser refused is reported as an OpenCV error, in a
            // box of its own; a file of the wrong form over the main window.
            const bool parser = result.error == ProjectReadError::ParserError;
            QMessageBox::critical(parser ? nullptr : this, parser ? "OpenCV exception" : "Error",
                                  QString::fromStdString(result.message));
            return false;
        }
        // The warnings are shown one box each, before the scene is rebuilt.
        for (const std::string& warning : result.warnings)
            QMessageBox::warning(this, "Warning", QString::fromStdString(warning));

        rebuildScene(project);
        // Sensors beyond the translation limit stay loaded; the warning comes after the scene is
        // built.
        if (!project.farSensors.empty())
            QMessageBox::warning(this, "Warning", farSensorsLoadedText(project, fileName));
        return true;
    } catch (const cv::Exception& e) {
        QMessageBox::critical(nullptr, "OpenCV exception", QString::fromStdString(e.err));
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, "OpenCV exception", QString::fromLocal8Bit(e.what()));
    }
    return false;
}

namespace {

QString millimetres(double mm)
{
    // Values below 1e15 get 15 significant digits, larger ones get 6; 'g' drops trailing zeros, so
    // 1234.5 prints as "1234.5".
    return QString::number(mm, 'g', mm < 1e15 ? 15 : 6);
}

// "tx [mm]", "ty [mm]" and "tz [mm]"
QString positionRows()
{
    const QStringList rows = SensorTree::positionRowLabels();
    return QString("\"%1\", \"%2\" and \"%3\"").arg(rows[0], rows[1], rows[2]);
}

} // namespace

QString MainWindow::tooFarToSaveText(const std::vector<Sensor>& sensors, const FarSensor& far, int world)
{
    // far.sensor and world are used as indices into sensors without range checks.
    const QString name = QString::fromStdString(sensors[size_t(far.sensor)].name);
    const QString worldName = QString::fromStdString(sensors[size_t(world)].name);
    const QString limit = millimetres(kLargestTranslationMm);
    return QString(
               "The project was not saved: %1 lies %2 mm from the world %3, farther than %4 mm, beyond which "
               "a pose no longer holds the six decimals the sensor tree shows.\n\n"
               "Choose %3 in the \"%5\" row of %1: its %6 rows then show where %1 lies seen from %3. "
               "Move %1 to within %4 mm of %3 by editing those rows, or save with another sensor as the "
               "world.")
        .arg(name, millimetres(far.distanceMm), worldName, limit, SensorTree::referenceRowLabel(),
             positionRows());
}

QString MainWindow::farSensorsLoadedText(const Project& project, const QString& fileName)
{
    QStringList far;
    for (const FarSensor& s : project.farSensors)
        far << QString("%1 (%2 mm)")
                   .arg(QString::fromStdString(project.sensors[size_t(s.sensor)].name),
                        millimetres(s.distanceMm));
    // At most five sensors are named; with eight far sensors, five are listed followed by "3
    // more".
    const int shown = 5;
    const int more = far.size() - shown;
    if (more > 0) {
        far = far.mid(0, shown);
        far << QString("%1 more").arg(more);
    }
    const QString limit = millimetres(kLargestTranslationMm);
    return QString(
               "In %1, %2 %3 farther than %4 mm from the world %5. The project is loaded, but the rows of "
               "the sensor tree show such a pose with fewer decimals than the file holds, and Save Project "
               "will not save a sensor that far from the world. Move it nearer with its %6 rows, or "
               "delete it, before you save.")
        .arg(fileName, far.join(", "), project.farSensors.size() == 1 ? "lies" : "lie", limit,
             QString::fromStdString(project.sensors[size_t(project.world)].name), positionRows());
}

void MainWindow::rebuildScene(const Project& project)
{
    // The tree announces every row it fills and the props follow each
    // announcement, but the view is rendered once, at the end (also after a
    // failure).
    renderingHeld = true;
    try {
        fillScene(project);
    } catch (...) {
        renderingHeld = false;
        render();
        throw;
    }
    renderingHeld = false;
    render();
}

void MainWindow::fillScene(const Project& project)
{
    // Scene records are cleared before the tree, as in New Project; the bulk guard lasts until
    // fillScene returns.
    renderer->RemoveAllViewProps();
    actors.clear();
    SensorTree* tree = ui->widget_sensors;
    const SensorTree::BulkUpdate bulk(*tree);
    tree->clearSensors();

    const int n = (int)project.sensors.size();
    // All rows are created, named and given intrinsics first; extrinsics come in a second pass, so
    // a pose relative to project.world finds the world row even when it comes later.
    for (int i = 0; i < n; ++i) {
        const ProjectSensor& s = project.sensors[i];
        tree->addSensor();
        tree->setSensorName(i, QString::fromStdString(s.name));
        if (!s.K.empty())
            tree->updateIntrinsicsIdx(i, s.K, s.kc, s.imgSize);
    }
    for (int i = 0; i < n; ++i) {
        const ProjectSensor& s = project.sensors[i];
        if (!s.R_sensor_world.empty())
            tree->updateExtrinsicsIdx(project.world, i, s.R_sensor_world, s.t_sensor_world);
    }
}

void MainWindow::on_actionReset_All_Settings_triggered()
{
    clearSettings();
}

void MainWindow::on_actionTessimo_triggered()
{
    About about(this);
    about.setWindowFlags(about.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    about.exec();
}

// Opens a calibration dialog as a window of its own with the current sensor
// names, deleted when closed and closed with the main window, wired to the tree.
template <class Dialog> Dialog* MainWindow::openDialog()
{
    SensorTree* tree = ui->widget_sensors;
    std::vector<QString> names;
    tree->getSensorNames(names);
    // Without a parent, the dialog is a top-level window; it is deleted on close, and the
    // destroyed connection closes it when the main window goes away.
    auto* dialog = new Dialog(nullptr, names);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlags(Qt::Window);
    dialog->show();
    connect(this, &QObject::destroyed, dialog, &QWidget::close);
    connectDialog(dialog, tree);
    return dialog;
}

void MainWindow::on_button_checker_intr_calib_clicked(bool)
{
    openDialog<IntrChessCalibWin>();
}

void MainWindow::on_button_checker_extr_calib_clicked(bool)
{
    openDialog<StereoChessCalibWin>();
}

void MainWindow::on_button_define_world_cs_clicked()
{
    // Pose-producing dialogs get the extra extrinsics wiring besides connectDialog.
    connectExtrinsicsDialog(openDialog<TargetPose>(), ui->widget_sensors);
}

void MainWindow::on_button_manhattan_extr_calib_clicked()
{
    connectExtrinsicsDialog(openDialog<ManhattanWorld>(), ui->widget_sensors);
}

void MainWindow::on_button_checker_cam_proj_calib_clicked(bool)
{
    openDialog<CamProjStereoCalib>();
}

void MainWindow::on_button_hand_eye_clicked()
{
    connectExtrinsicsDialog(openDialog<HandEyeCalib>(), ui->widget_sensors);
}

void MainWindow::on_button_tool_flange_clicked()
{
    connectExtrinsicsDialog(openDialog<ToolFlangeCalib>(), ui->widget_sensors);
}
