// Opens the SVG pictures in headless Chromium, takes screenshots and checks
// pixels where the picture must show something: the browser that people
// use renders what the library writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "chromium.hpp"
#include "report_fixtures.hpp"
#include "tarn/report/memory_svg.hpp"
#include "tarn/report/testing/test_support.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

using tarn_package::memory_profile::TileMemory;
using tarn_report::testing::TemporaryFolder;

// Pixels lie row by row from the top, four bytes each in the order red, green, blue, alpha, with
// no padding between rows.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  [[nodiscard]] std::array<int, 3> at(std::uint32_t x, std::uint32_t y) const {
    // Needs x below width and y below height, as the index is not checked. Widening y first does
    // the product in std::size_t. In an image 1200 wide, pixel (51, 83) starts at byte (83 * 1200
    // + 51) * 4 = 398604.
    const std::size_t offset = (std::size_t{y} * width + x) * 4;
    return {rgba[offset], rgba[offset + 1], rgba[offset + 2]};
  }
};

// Uses libpng's simplified API, which wants a zeroed png_image with its version set before the
// first call. A missing or unreadable file gives an empty optional.
std::optional<Image> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  // Has to come between the two read calls: libpng converts the stored pixels to this format, and
  // PNG_IMAGE_SIZE below computes the buffer size from it.
  image.format = PNG_FORMAT_RGBA;
  Image out{.width = image.width, .height = image.height};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is the layout Image::at counts on. No
  // background colour is needed because the alpha channel is kept.
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return out;
}

// Chromium's own screenshot of `svg`, or a failed assertion.
std::optional<Image> screenshot(const std::string& svg, int width, int height) {
  // Holds the picture, the screenshot and the log, and is deleted on return, so the image must be
  // decoded into memory before that.
  const TemporaryFolder folder;
  const auto page = folder.path() / "picture.svg";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Chromium opens it.
  std::ofstream(page, std::ios::binary) << svg;
  const auto png = folder.path() / "picture.png";
  auto arguments = tarn_report::testing::chromium_arguments(folder.path());
  // A scale factor of 1 makes one SVG unit one image pixel, so that tests can use the drawing's
  // coordinates directly.
  arguments.insert(arguments.end(), {
                                        "--force-device-scale-factor=1",
                                        "--hide-scrollbars",
                                        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                        "--screenshot=" + png.string(),
                                        "file://" + page.string(),
                                    });
  const auto log = folder.path() / "chromium.log";
  const auto status = tarn_report::testing::run_program(arguments, log, std::chrono::seconds(180));
  // An empty status, from a failed start, a timeout or a signal, does not equal 0 either, so it
  // fails here with the log as the message.
  EXPECT_EQ(status, 0) << tarn_report::testing::read_file(log);
  auto image = read_png(png);
  EXPECT_THAT(image, tarn_testing::Succeeded()) << "no screenshot: " << tarn_report::testing::read_file(log);
  return image;
}

void expect_colour(const Image& image, std::uint32_t x, std::uint32_t y, std::array<int, 3> expected) {
  const auto actual = image.at(x, y);
  // Each channel may differ by up to 6 of 255; alpha is not compared.
  for (std::size_t channel = 0; channel < 3; ++channel) {
    EXPECT_NEAR(actual[channel], expected[channel], 6) << "pixel (" << x << ", " << y << ") channel " << channel << ": "
                                                       << actual[0] << "," << actual[1] << "," << actual[2];
  }
}

class SvgScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without the browser
    // reports a skip and not a failure.
    if (access(TARN_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (\"" << TARN_CHROMIUM << "\")";
  }
};

TEST_F(SvgScreenshot, CardViewShowsUsagePeakAndEmptyPositions) {
  using tarn_report::testing::region;
  // The first tile's one region covers the whole window and so counts as full, and the tile on
  // position 2 has no regions. Position 1 is given no tile at all.
  const auto profile = tarn_report::testing::memory_profile({
      TileMemory{.logical_tile = 0, .physical_tile = 0, .regions = {region(0x4C000, 0x9C000, "home", "all")}},
      TileMemory{.logical_tile = 1, .physical_tile = 2},
  });
  const auto image = screenshot(tarn_report::card_memory_svg(profile, {}), 1200, 620);
  ASSERT_THAT(image, tarn_testing::Succeeded());
  // Guards the pixel lookups below, which would otherwise read outside the buffer of a smaller
  // image.
  ASSERT_GE(image->width, 1156u);
  ASSERT_GE(image->height, 577u);
  // Cells are 15 pixels at a pitch of 17 from (44, 76).
  expect_colour(*image, 44 + 7, 76 + 7, {0xfd, 0xe7, 0x25});           // a full tile
  expect_colour(*image, 44 + 17 + 7, 76 + 7, {0xee, 0xee, 0xee});      // no tile at position 1
  // Position 2 starts at 44 + 2 * 17 = 78, and 7 more pixels reach the middle of its 15 pixel
  // cell, x = 85.
  expect_colour(*image, 44 + 2 * 17 + 7, 76 + 7, {0x44, 0x01, 0x54});  // an empty tile
  expect_colour(*image, 44 - 2, 76 + 7, {0xe6, 0x19, 0x4b});           // the peak's outline
}

TEST_F(SvgScreenshot, TileMapShowsRegionsInTheirCategoryColour) {
  using tarn_report::testing::region;
  // The regions touch at 0xA0000 and share one live range, so a single column of pixels crosses
  // both.
  const auto profile = tarn_report::testing::memory_profile(
      {TileMemory{.regions = {region(0x60000, 0x40000, "home", "weights", 0, 10),
                              region(0xA0000, 0x40000, "exchange_staging", "staging", 0, 10)}}});
  const auto svg = tarn_report::tile_memory_svg(profile, 0, {});
  ASSERT_THAT(svg, tarn_testing::Succeeded());
  const auto image = screenshot(*svg, 1000, 720);
  ASSERT_THAT(image, tarn_testing::Succeeded());
  // Plot: x 80..760, y 64..644 with low addresses at the bottom: the home
  // region fills y 331..570 and the staging one y 94..331.
  const auto blend = [](int colour) { return (colour * 85 + 0xfb * 15 + 50) / 100; };
  // The plot's 580 pixels stand for 624 KiB. The home region starts 80 KiB above the base, about
  // 74 pixels up, at y 570. A third of the height up is y 451, inside it; three quarters up is y
  // 209, inside the staging region.
  expect_colour(*image, 420, 644 - 580 / 3, {blend(0x4e), blend(0x79), blend(0xa7)});
  expect_colour(*image, 420, 644 - 580 * 3 / 4, {blend(0xf2), blend(0x8e), blend(0x2b)});
}

}  // namespace
