/*
 * Builds the start-intrinsics scan rig. For each of six fixed board poses, it places the board in
 * front of the first device with centredView and carries that pose into the second device's frame
 * through one fixed rotation and translation. It then projects the same board into both devices.
 * Both devices' corner lists therefore follow the view order of objectPoints.
 */
#include "start_scan_rig.h"

#include <opencv2/calib3d.hpp>

namespace synth {

StartScanRig startScanRig()
{
    const cv::Size pattern(9, 6);
    const double square = 20;
    StartScanRig rig;
    StartScanDevice& first = rig.devices[0];
    StartScanDevice& second = rig.devices[1];
    first.camera.size = cv::Size(640, 480);
    first.camera.K = cv::Matx33d(800, 0, 320, 0, 800, 240, 0, 0, 1);
    second.camera.size = cv::Size(800, 600);
    second.camera.K = cv::Matx33d(900, 0, 400, 0, 900, 300, 0, 0, 1);
    // The second device's pose relative to the first, as a rotation vector and a translation in
    // mm; R_second_first maps first-device coordinates to second-device ones.
    const cv::Vec3d rvec_second_first(0.02, -0.15, 0.01), t_second_first(120, -5, 15);
    cv::Matx33d R_second_first;
    cv::Rodrigues(rvec_second_first, R_second_first);

    const double poses[6][4] = {// roll, tilt about x, tilt about y (degrees), fill
                                {0, 0, 0, 0.6},    {10, 25, 0, 0.55},  {-15, 0, 30, 0.55},
                                {5, -25, 15, 0.5}, {-8, 15, -25, 0.5}, {20, -10, -15, 0.6}};
    const std::vector<cv::Point3f> board = boardPoints(pattern, square);
    for (const auto& p : poses) {
        const View view = centredView(first.camera, pattern, square, p[0], p[1], p[2], p[3]);
        cv::Matx33d R_first_board;
        cv::Rodrigues(view.rvec, R_first_board);
        View seen;
        // Board-to-second is first-to-second applied after board-to-first: rotation
        // R_second_first·R_first_board, translation R_second_first·t + t_second_first.
        cv::Rodrigues(R_second_first * R_first_board, seen.rvec);
        seen.tvec = R_second_first * view.tvec + t_second_first;
        rig.objectPoints.push_back(board);
        first.corners.push_back(projectBoard(first.camera, pattern, square, view));
        second.corners.push_back(projectBoard(second.camera, pattern, square, seen));
    }
    return rig;
}

} // namespace synth
