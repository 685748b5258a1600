// The error value of the screen codec, shared by the encoder and the decoder.
#pragma once
#include <cstdint>
#include <string>

namespace qfh::codec {

struct CodecError {
  enum class Kind { InvalidFrame, Malformed, NeedKeyframe, UnsupportedVersion, Other };
  Kind kind = Kind::Other;
  std::string text;          // empty for UnsupportedVersion
  std::uint8_t version = 0;  // UnsupportedVersion only

  static CodecError invalid_frame(std::string t) { return {Kind::InvalidFrame, std::move(t)}; }
  static CodecError malformed(std::string t) { return {Kind::Malformed, std::move(t)}; }
  static CodecError need_keyframe(std::string t) { return {Kind::NeedKeyframe, std::move(t)}; }
  static CodecError unsupported_version(std::uint8_t v) {
    return {Kind::UnsupportedVersion, {}, v};
  }
  static CodecError other(std::string t) { return {Kind::Other, std::move(t)}; }

  std::string display() const;
  bool operator==(const CodecError&) const = default;
};

}  // namespace qfh::codec
