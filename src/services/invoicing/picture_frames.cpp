/*
 * Works out picture sizes from raw header bytes, and swaps or cuts out pictures in named frames by
 * searching the document as text. When a picture is replaced, its base64 text is decoded,
 * image_pixel_size picks a format by signature, and the pixel size is scaled into the box that
 * find_length reads from the frame's tag. The result is pieced together from slices of the input,
 * which is never changed in place. Positions found in the tag count from the start of the tag, not
 * of the document.
 */
#include "services/invoicing/picture_frames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/base64.h"
#include "util/unicode_text.h"

namespace tolvarin::invoicing {
namespace {

constexpr std::string_view kFrameStart = "<draw:frame";
constexpr std::string_view kFrameEnd = "</draw:frame>";

// These readers do no bounds check, so the caller must know that the last byte read (here at + 3)
// exists. Widening to uint32_t before the shift keeps a high byte of 0x80 or more out of the sign
// bit of an int. Bytes 00 00 01 2C give 300 here, and le32 gives 300 for 2C 01 00 00.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16);
}
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | std::uint32_t{b[at + 1]};
}
// Input too short for the text counts as no match, so signatures can be tested on a buffer of any
// length, even an empty one.
bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
  if (b.size() < at + text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (b[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

// Walks the JPEG segments from just after the two-byte start marker until a frame header gives the
// size. The caller has already checked those two bytes.
std::optional<PixelSize> jpeg_size(std::span<const std::uint8_t> b) {
  std::size_t i = 2;
  while (i < b.size()) {
    while (i < b.size() && b[i] == 0xFF) ++i;
    // The frame header fields below reach up to b[i + 7]; a marker too near the end of the data
    // ends the search here.
    if (i + 8 >= b.size()) return std::nullopt;
    const std::uint8_t code = b[i];
    // These markers stand alone without a length field, so the bytes after them must not be read
    // as one.
    if ((code >= 0xD0 && code <= 0xD9) || code == 0x01) {
      ++i;
      continue;
    }
    // After the marker byte come two length bytes, one precision byte, then height before width,
    // hence offsets 4 and 6.
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) return PixelSize{be16(b, i + 6), be16(b, i + 4)};
    // The stored length counts its own two bytes but not the marker, so 1 more is added. With the
    // marker at 3 and a length of 16, i becomes 20, the next segment's 0xFF. Even a length of 0
    // moves i forward, so the loop ends.
    i += 1 + be16(b, i + 1);
  }
  return std::nullopt;
}

// The number in an attribute value such as "3.41cm": its ASCII digits and
// points; `fallback` when absent or unreadable.
struct Attribute {
  // A half-open range inside the tag that leaves out both quotes, so replacing it keeps the
  // attribute's quoting intact.
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  // NaN when the value holds no readable number; the position is still valid, so the value can be
  // overwritten.
  float number = 0;
};
std::optional<Attribute> find_length(std::string_view tag, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  const auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  const auto end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string digits;
  // Units and other characters are dropped: "3.41cm" becomes "3.41". A value such as "1.2.3" keeps
  // both points, strtof stops at the second one, and the number becomes NaN.
  for (char ch : tag.substr(start, end - start)) {
    if ((ch >= '0' && ch <= '9') || ch == '.') digits += ch;
  }
  char* stop = nullptr;
  const float v = digits.empty() ? 0.f : std::strtof(digits.c_str(), &stop);
  const bool ok = !digits.empty() && stop != nullptr && *stop == '\0';
  return Attribute{start, end, ok ? v : std::nanf("")};
}

std::string centimetres(float v) {
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.2fcm", static_cast<double>(v));
  return buffer.data();
}

}  // namespace

std::optional<PixelSize> image_pixel_size(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::uint8_t, 8> kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The width and height are the first two fields of the IHDR chunk, at bytes 16 and 20, so 24
  // bytes are needed.
  if (b.size() > 23 && std::equal(kPng.begin(), kPng.end(), b.begin())) return PixelSize{be32(b, 16), be32(b, 20)};
  if ((starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) && b.size() >= 10) return PixelSize{le16(b, 6), le16(b, 8)};
  if (starts(b, 0, "BM") && b.size() > 25) {
    // A BMP stored top row first has a negative height: -200 means 200 rows. Negating in 64 bits
    // keeps the lowest 32-bit value from overflowing.
    const auto h = static_cast<std::int32_t>(le32(b, 22));
    return PixelSize{le32(b, 18), static_cast<std::uint32_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
  }
  if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP") && b.size() >= 30) {
    // The low 14 bits are the size; the upper two hold a scaling hint and are masked off.
    if (starts(b, 12, "VP8 ")) return PixelSize{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    if (starts(b, 12, "VP8L")) {
      // Both sizes are packed as 14-bit values less one. A 100 by 50 picture stores 99 + (49 <<
      // 14) = 802915, which unpacks to 99 and 49 before the 1 is added.
      const std::uint32_t bits = le32(b, 21);
      return PixelSize{1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF)};
    }
    if (starts(b, 12, "VP8X")) return PixelSize{1 + le24(b, 24), 1 + le24(b, 27)};
  }
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return jpeg_size(b);
  return std::nullopt;
}

std::optional<std::string> replace_frame_image(std::string_view document, std::string_view name,
                                               std::string_view base64) {
  // The closing quote is part of the search, so "logo" does not match a frame called "logo2".
  const std::string name_attribute = "draw:name=\"" + std::string(name) + "\"";
  const auto named = document.find(name_attribute);
  if (named == std::string_view::npos) return std::nullopt;
  const auto frame = document.rfind(kFrameStart, named);
  if (frame == std::string_view::npos) return std::nullopt;
  const auto tag_end = document.find('>', named);
  if (tag_end == std::string_view::npos) return std::nullopt;
  // The slice includes the closing '>', which the insertion of a missing height below relies on.
  const std::string_view tag = document.substr(frame, tag_end + 1 - frame);

  const auto width_attr = find_length(tag, "svg:width");
  const auto height_attr = find_length(tag, "svg:height");
  // A missing or unreadable side counts as 4 cm.
  const float box_w = width_attr && !std::isnan(width_attr->number) ? width_attr->number : 4.f;
  const float box_h = height_attr && !std::isnan(height_attr->number) ? height_attr->number : 4.f;

  float new_w = box_w;
  float new_h = box_h;
  std::string_view encoded = base64;
  // Drops a data URL prefix such as "data:image/png;base64," from the copy being measured; the
  // text put into the document stays as given.
  if (const auto comma = encoded.rfind(','); comma != std::string_view::npos) encoded.remove_prefix(comma + 1);
  if (auto bytes = util::base64_decode(util::trim_white_space(encoded))) {
    // Text that does not decode, an unknown format or a zero side leaves the box size as it was;
    // the zero test also prevents a division by zero.
    if (auto size = image_pixel_size(*bytes); size && size->width != 0 && size->height != 0) {
      const float by_w = box_w / static_cast<float>(size->width);
      const float by_h = box_h / static_cast<float>(size->height);
      // The smaller ratio makes both sides fit and keeps the proportions. For a 4 by 4 cm box and
      // 800 by 400 pixels the ratios are 0.005 and 0.01, so the frame becomes 4.00 by 2.00 cm.
      const float scale = std::isnan(by_w) ? by_h : std::min(by_w, by_h);
      new_w = static_cast<float>(size->width) * scale;
      new_h = static_cast<float>(size->height) * scale;
    }
  }

  std::string new_tag(tag);
  // Height first: replacing it does not move the width's offsets before it
  // only when it comes later, so rebuild from the original offsets in order.
  struct Edit {
    std::size_t start, end;
    std::string text;
  };
  std::vector<Edit> edits;
  if (width_attr) edits.push_back({width_attr->value_start, width_attr->value_end, centimetres(new_w)});
  if (height_attr) {
    edits.push_back({height_attr->value_start, height_attr->value_end, centimetres(new_h)});
  } else {
    // An empty range just before '>' turns the replacement into an insertion. A missing width gets
    // no such edit.
    edits.push_back({tag.size() - 1, tag.size() - 1, " svg:height=\"" + centimetres(new_h) + "\""});
  }
  // Working from the back of the tag keeps the remaining offsets valid, since a replacement shifts
  // only the text behind it.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
  for (const auto& e : edits) new_tag.replace(e.start, e.end - e.start, e.text);

  constexpr std::string_view kImage = "<draw:image";
  constexpr std::string_view kDataOpen = "<office:binary-data>";
  constexpr std::string_view kDataClose = "</office:binary-data>";
  const auto image = document.find(kImage, named);
  if (image == std::string_view::npos) return std::nullopt;
  const auto data_open = document.find(kDataOpen, image);
  if (data_open == std::string_view::npos) return std::nullopt;
  const auto data_start = data_open + kDataOpen.size();
  const auto data_close = document.find(kDataClose, data_start);
  if (data_close == std::string_view::npos) return std::nullopt;

  std::string out;
  out.reserve(document.size() + base64.size());
  // The middle slice runs through the opening data tag and the last slice starts at the closing
  // one, so just the old base64 text between them is left out.
  out.append(document.substr(0, frame));
  out.append(new_tag);
  out.append(document.substr(tag_end + 1, data_start - (tag_end + 1)));
  out.append(base64);
  out.append(document.substr(data_close));
  return out;
}

std::string remove_image_frame(std::string_view document) {
  const auto named = document.find("draw:name=\"signature\"");
  if (named == std::string_view::npos) return std::string(document);
  const auto frame = document.rfind(kFrameStart, named);
  const auto end = document.find(kFrameEnd, named);
  // Both ends must be found before anything is cut, so a frame without its closing tag leaves the
  // document whole.
  if (frame == std::string_view::npos || end == std::string_view::npos) return std::string(document);
  std::string out(document.substr(0, frame));
  out.append(document.substr(end + kFrameEnd.size()));
  return out;
}

}  // namespace tolvarin::invoicing
