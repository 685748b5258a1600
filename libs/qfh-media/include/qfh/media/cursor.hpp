// Pointer images: conversion of the three classic pointer-shape formats (monochrome masks,
// colour, masked colour) and of X11's premultiplied ARGB into CursorShape, and the encoding of
// a source's pointer updates into the cursor watch the host sender reads.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/media/capture.hpp"
#include "qfh/media/frame.hpp"

namespace qfh::media {

enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

struct PointerShapeInfo {
  std::uint32_t type = 0;  // a PointerShapeType value; any other value is ignored
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for monochrome: both masks, i.e. twice the picture's height
  std::uint32_t pitch = 0;   // bytes from one row to the next
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

// `bytes` is the usable part of the shape buffer. Colour formats are 4 bytes per pixel in the
// order blue, green, red, fourth byte. Inverting pixels become black with a one-pixel white
// outline on their transparent neighbours. nullopt when the shape is ignored.
std::optional<CursorShape> convert_pointer_shape(const PointerShapeInfo& info,
                                                 std::span<const std::uint8_t> bytes);

// X11's cursor image (one premultiplied ARGB value per pixel, held in the low 32 bits of each
// element) un-premultiplied to RGBA. nullopt when the size is outside 1..256.
std::optional<CursorShape> convert_argb_cursor(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t hot_x, std::uint32_t hot_y,
                                               std::span<const unsigned long> argb);

// The content of the CursorImage message: the RGBA pixels as raw deflate.
struct CursorImage {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const CursorImage&) const = default;
};

// The value of a session's cursor watch: the newest image with its serial, the newest position.
struct CursorState {
  std::optional<CursorImage> shape;
  std::uint64_t shape_serial = 0;
  std::optional<CursorPosition> position;
};

inline constexpr std::size_t kMaxCursorImageBytes = 60000;

// Half the size (odd sides round up); each pixel is the alpha-weighted mean of its 2x2 block.
CursorShape halve_cursor_shape(const CursorShape& shape);

// Deflate (level 6), halving while the result is over 60000 bytes and both sides exceed 1.
std::expected<CursorImage, MediaError> encode_cursor_image(const CursorShape& shape);

// Called with a warning text and the error behind it (the screen loop's rate-limited warning).
using CursorWarn = std::function<void(std::string_view message, const MediaError& error)>;

// Takes the source's pending pointer update and publishes it in the watch in one step.
void encode_cursor_shape(CaptureSource& source, base::Watch<CursorState>& watch,
                         const CursorWarn& warn);

}  // namespace qfh::media
