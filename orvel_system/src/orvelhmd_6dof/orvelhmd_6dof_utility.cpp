// Conversions and the median shared by the head-tracking module.
#include "orvelhmd_6dof/orvelhmd_6dof_utility.h"

#include <algorithm>

Eigen::Matrix3d cvToEigen(const cv::Mat& m) {
  // The text is spelled out (not CV_Assert) so that it stays exactly as written.
  if (!(m.rows == 3 && m.cols == 3 && m.type() == CV_64F)) {
    cv::error(cv::Error::StsAssert, "m.rows == 3 && m.cols == 3 && m.type() == CV_64F", "cvToEigen",
              __FILE__, __LINE__);
  }
  Eigen::Matrix3d out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out(r, c) = m.at<double>(r, c);
  }
  return out;
}

Eigen::Vector3d cvToEigenVec(const cv::Mat& m) {
  if (!(m.total() == 3 && m.type() == CV_64F)) {
    cv::error(cv::Error::StsAssert, "m.total() == 3 && m.type() == CV_64F", "cvToEigenVec",
              __FILE__, __LINE__);
  }
  // Row, column or a 3-element block of any layout: read element by element.
  const cv::Mat flat = m.isContinuous() ? m.reshape(1, 1) : m.clone().reshape(1, 1);
  return Eigen::Vector3d(flat.at<double>(0), flat.at<double>(1), flat.at<double>(2));
}

cv::Mat eigenToCv(const Eigen::Matrix3d& m) {
  cv::Mat out(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out.at<double>(r, c) = m(r, c);
  }
  return out;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const size_t n = values.size();
  std::sort(values.begin(), values.end());
  if (n % 2 == 1) return values[n / 2];
  return 0.5 * (values[n / 2 - 1] + values[n / 2]);
}
