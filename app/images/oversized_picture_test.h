// A picture for tests of the decoded-size bound: a small JPEG whose frame
// header states 20000 × 20000 pixels (four times the bound). A decoder that
// ignores the bound allocates the stated size and fills it from the little
// data there is.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testkit/encoded_picture.h"

namespace app::images {

inline std::string OversizedJpeg() {
  std::string jpeg = testkit::EncodedPicture("jpeg", 16, 16);
  const size_t frame = jpeg.find("\xFF\xC0");
  EXPECT_NE(frame, std::string::npos);
  if (frame != std::string::npos) jpeg.replace(frame + 5, 4, "\x4E\x20\x4E\x20");  // height, width
  return jpeg;
}

}  // namespace app::images
