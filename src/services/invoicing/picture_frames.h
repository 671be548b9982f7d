#pragma once
// The logo and signature of the invoice template are pictures embedded as
// base64 text in named image frames (draw:frame with draw:name, svg:width and
// svg:height in centimetres, a draw:image holding office:binary-data). These
// operations work on the document as plain text, without an XML parser.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvarin::invoicing {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Width and height from the header of a PNG, GIF, BMP, WebP or JPEG picture;
// nothing for another format or a header too short.
[[nodiscard]] std::optional<PixelSize> image_pixel_size(std::span<const std::uint8_t> bytes);

// The document with the picture of frame `name` replaced by `base64` (kept
// as given) and the frame resized to fit the picture inside its box; nothing
// when the frame or its picture element is missing.
[[nodiscard]] std::optional<std::string> replace_frame_image(std::string_view document, std::string_view name,
                                                             std::string_view base64);

// The document without the frame named "signature" (unchanged without one).
[[nodiscard]] std::string remove_image_frame(std::string_view document);

}  // namespace tolvarin::invoicing
