// Conversions between the image library's matrices and Eigen, and the median, shared by the
// head-tracking module.
#pragma once

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <vector>

// A 3x3 CV_64F matrix as an Eigen matrix. Anything else raises cv::Exception -215
// ("m.rows == 3 && m.cols == 3 && m.type() == CV_64F", function "cvToEigen").
Eigen::Matrix3d cvToEigen(const cv::Mat& m);
// A CV_64F matrix of three elements (any shape) as a 3-vector. Anything else raises -215
// ("m.total() == 3 && m.type() == CV_64F", function "cvToEigenVec").
Eigen::Vector3d cvToEigenVec(const cv::Mat& m);
// A 3x3 matrix as a 3x3 CV_64F cv::Mat (own storage).
cv::Mat eigenToCv(const Eigen::Matrix3d& m);
// Median of a list: 0 when empty; the mean of the two middle elements for an even count.
double Median(std::vector<double> values);
