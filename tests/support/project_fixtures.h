#pragma once

// Project files written by hand, as text, in the layout the program writes:
// what an older version or another hand may have left, which the readers
// and the main window must take or refuse.

#include <string>

namespace project_fixtures {

// One matrix of a project file: `key` as an OpenCV matrix of rows x cols
// of type `dt` ("d", "f", ...), its data written as given.
inline std::string yamlMatrix(const std::string& key, int rows, int cols, const std::string& dt,
                              const std::string& data)
{
    return key + ": !!opencv-matrix\n   rows: " + std::to_string(rows) +
           "\n   cols: " + std::to_string(cols) + "\n   dt: " + dt + "\n   data: [ " + data + " ]\n";
}

// The rotations of the far-sensor projects, as the data of R: none, and 45
// degrees about z, then 30 about x.
inline constexpr char kIdentityRotation[] = "1., 0., 0., 0., 1., 0., 0., 0., 1.";
inline constexpr char kTurnedRotation[] =
    "0.70710678118654757, -0.70710678118654757, 0., 0.61237243569579447, "
    "0.61237243569579447, -0.5, 0.35355339059327379, 0.35355339059327379, "
    "0.86602540378443860";

// A project of three sensors without intrinsics, saved on `date`
// (ISODate): Base, the world, at the origin; Mid turned 90 degrees about z,
// at T1; Far with the pose R2, T2. Poses are given as the data of the
// matrices; by default Mid lies 1e307 mm from the world, along -y.
inline std::string farSensorProject(const std::string& date, const std::string& R2, const std::string& T2,
                                    const std::string& T1 = "0., -1.0e307, 0.")
{
    return "%YAML:1.0\n---\nISODate: \"" + date +
           "\"\nSensors:\n   - Base\n   - Mid\n   - Far\nWorld:\n   - Base\n" +
           yamlMatrix("R0", 3, 3, "d", kIdentityRotation) + yamlMatrix("T0", 3, 1, "d", "0., 0., 0.") +
           yamlMatrix("R1", 3, 3, "d", "0., -1., 0., 1., 0., 0., 0., 0., 1.") +
           yamlMatrix("T1", 3, 1, "d", T1) + yamlMatrix("R2", 3, 3, "d", R2) +
           yamlMatrix("T2", 3, 1, "d", T2);
}

} // namespace project_fixtures
