#pragma once

// The board views the start-intrinsics scan hands to every run that takes a
// start, shared with the tests that replay its findings: six noise-free
// views of a 9 x 6 board (20 mm squares) by a 640 x 480 camera of
// K = 800/800/320/240 without distortion, and the same boards seen by an
// 800 x 600 device of K = 900/900/400/300 beside it,
// x_second = R(0.02, -0.15, 0.01) x_first + (120, -5, 15) mm.

#include "synthetic.h"

#include <array>
#include <vector>

namespace synth {

struct StartScanDevice {
    Camera camera;
    std::vector<std::vector<cv::Point2f>> corners; // per view, px
};

struct StartScanRig {
    std::vector<std::vector<cv::Point3f>> objectPoints; // per view, mm
    std::array<StartScanDevice, 2> devices;             // the first device, the one beside it
};

// The rig; every corner lies inside its device's image.
StartScanRig startScanRig();

} // namespace synth
