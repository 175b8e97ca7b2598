// Helpers of the region detection and blob extraction stage.
#pragma once

#include <opencv2/core.hpp>

namespace tamo_hand {

// A key point in camera pixels is kept when it lies in the inner image rectangle
// (left and top edges included, right and bottom excluded).
inline bool InsideInnerRect(const cv::Rect& inner, const cv::Point2f& p) {
  return p.x >= inner.x && p.x < static_cast<float>(inner.x + inner.width) && p.y >= inner.y &&
         p.y < static_cast<float>(inner.y + inner.height);
}

}  // namespace tamo_hand
