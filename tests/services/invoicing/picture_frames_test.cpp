// Picture sizes read from their headers, and pictures fitted into the named
// frames of the invoice template.
#include "services/invoicing/picture_frames.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/base64.h"

namespace {

using namespace tolvarin::invoicing;
using Bytes = std::vector<std::uint8_t>;

// Lays out a PNG header by hand: 16 bytes of signature, chunk length and chunk type, then width
// and height as four big-endian bytes each. 820 becomes 00 00 03 34. The zeros that fill it up to
// 33 bytes stand where the rest of the header chunk would be, so only code that reads the size can
// use the result.
Bytes png(std::uint32_t w, std::uint32_t h) {
  Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (auto v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  }
  b.resize(33, 0);
  return b;
}
// Overwrites bytes from a given offset and first grows the buffer with zeros if they would not
// fit. The buffer is taken by value, so calls can be nested to patch several places.
Bytes with(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> v) {
  if (b.size() < at + v.size()) b.resize(at + v.size(), 0);
  std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
  return b;
}
// The final resize pads a short text with zeros but would also cut a longer one, so the size must
// not be below the length of the text.
Bytes text(std::string_view t, std::size_t size) {
  Bytes b(t.begin(), t.end());
  b.resize(size, 0);
  return b;
}
std::string b64(const Bytes& b) { return tolvarin::util::base64_encode(b); }

TEST(ImagePixelSize, ReadsEachKnownHeader) {
  // The FF E0 segment gives its length as 4, which puts the next marker at offset 8. That frame
  // holds the height 01 2C (300) before the width 02 58 (600). Cut to 17 bytes, both numbers are
  // still there, yet no size is expected.
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11,
                      0x08, 0x01, 0x2C, 0x02, 0x58, 0x03, 0,    0,    0,    0,    0,    0};
  // The bytes follow each format's own encoding. GIF is little-endian: 40 01 is 320. The BMP
  // height CE FF FF FF is -50 and reads as 50. Lossy WebP keeps 14 bits, so 10 C0 gives 16.
  // Lossless and extended WebP store the size less one: 9 means 10, 99 means 100.
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<PixelSize> size;
  } cases[] = {
      {"png", png(820, 345), PixelSize{820, 345}},
      {"png too short",
       [] {
         // The height ends at offset 23, so 23 bytes lack its last byte.
         Bytes b = png(1, 1);
         b.resize(23);
         return b;
       }(),
       std::nullopt},
      {"gif", with(text("GIF89a", 10), 6, {0x40, 0x01, 0xF0, 0x00}), PixelSize{320, 240}},
      {"bmp top-down", with(with(text("BM", 26), 18, {100, 0, 0, 0}), 22, {0xCE, 0xFF, 0xFF, 0xFF}),
       PixelSize{100, 50}},
      {"webp lossy",
       with(with(text("RIFF", 30), 8, {'W', 'E', 'B', 'P', 'V', 'P', '8', ' '}), 26, {0x10, 0xC0, 0x20, 0}),
       PixelSize{16, 32}},
      {"webp lossless",
       with(with(text("RIFF", 30), 8, {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'}), 21, {9, 0x40, 0x02, 0}),
       PixelSize{10, 10}},
      {"webp extended",
       with(with(text("RIFF", 30), 8, {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'}), 24, {99, 0, 0, 49, 0, 0}),
       PixelSize{100, 50}},
      {"jpeg", jpeg, PixelSize{600, 300}},
      {"jpeg frame too near the end", Bytes(jpeg.begin(), jpeg.begin() + 17), std::nullopt},
      {"unknown", text("hello world, not a picture", 30), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_pixel_size(c.bytes), c.size) << c.name;
}

constexpr std::string_view kDoc =
    R"(<p><draw:frame draw:name="logo" svg:width="3.41cm" svg:height="3.485cm"><draw:image draw:mime-type="image/png">)"
    R"(<office:binary-data>OLD</office:binary-data></draw:image></draw:frame></p>)"
    R"(<p><draw:frame draw:name="signature" svg:width="8.197cm" svg:height="3.485cm"><draw:image>)"
    R"(<office:binary-data>SIG</office:binary-data></draw:image></draw:frame></p>)";

// Finds the name first, then goes back to the start of its tag and on to the closing bracket. The
// named frame must be in the document.
std::string frame_tag(const std::string& doc, std::string_view name) {
  const auto at = doc.find("draw:name=\"" + std::string(name) + "\"");
  const auto start = doc.rfind("<draw:frame", at);
  return doc.substr(start, doc.find('>', at) + 1 - start);
}

// The smaller of the two scales wins. In a box of 8.197 by 3.485, a picture of 820 by 345 is
// limited by its width and becomes 3.45 high, while a square one is limited by the height. A
// picture that cannot be measured gets the whole box.
TEST(ReplaceFrameImage, FitsThePictureInsideTheFramesBox) {
  const struct {
    std::string_view name;
    std::string picture;
    std::string_view width, height;
  } cases[] = {
      {"signature", b64(png(820, 345)), "8.20cm", "3.45cm"},
      {"signature", b64(png(100, 100)), "3.48cm", "3.48cm"},
      {"logo", b64(png(225, 230)), "3.41cm", "3.48cm"},
      {"logo", b64(text("not a picture at all", 20)), "3.41cm", "3.48cm"},
      {"logo", "@@not base64@@", "3.41cm", "3.48cm"},
  };
  for (const auto& c : cases) {
    auto out = replace_frame_image(kDoc, c.name, c.picture);
    ASSERT_TRUE(out) << c.name;
    const std::string tag = frame_tag(*out, c.name);
    EXPECT_NE(tag.find("svg:width=\"" + std::string(c.width) + "\""), std::string::npos) << tag;
    EXPECT_NE(tag.find("svg:height=\"" + std::string(c.height) + "\""), std::string::npos) << tag;
    EXPECT_NE(out->find("<office:binary-data>" + c.picture + "</office:binary-data>"), std::string::npos);
  }
  // The MIME type stays; a data URL is measured after its comma and kept whole.
  const std::string url = "data:image/png;base64," + b64(png(820, 345));
  auto out = replace_frame_image(kDoc, "logo", url);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("draw:mime-type=\"image/png\""), std::string::npos);
  EXPECT_NE(out->find(url), std::string::npos);
  EXPECT_NE(frame_tag(*out, "logo").find("svg:width=\"3.41cm\""), std::string::npos);
}

TEST(ReplaceFrameImage, AddsAMissingHeightAndGivesNothingWithoutTheFrameOrItsPicture) {
  // With only a width to go by, the height follows the picture's proportions: 4 cm * 50 / 100 =
  // 2.00 cm.
  const std::string no_height =
      R"(<draw:frame draw:name="logo" svg:width="4cm"><draw:image><office:binary-data>x</office:binary-data></draw:image></draw:frame>)";
  auto out = replace_frame_image(no_height, "logo", b64(png(100, 50)));
  ASSERT_TRUE(out);
  EXPECT_EQ(frame_tag(*out, "logo"), R"(<draw:frame draw:name="logo" svg:width="4.00cm" svg:height="2.00cm">)");
  EXPECT_FALSE(replace_frame_image(kDoc, "stamp", "x"));
  EXPECT_FALSE(replace_frame_image(R"(<draw:frame draw:name="logo"><draw:image/></draw:frame>)", "logo", "x"));
}

TEST(RemoveImageFrame, TakesOutTheSignatureFrameOnly) {
  const std::string out = remove_image_frame(kDoc);
  EXPECT_EQ(out.find("signature"), std::string::npos);
  EXPECT_NE(out.find("draw:name=\"logo\""), std::string::npos);
  EXPECT_EQ(remove_image_frame(out), out);
}

}  // namespace
