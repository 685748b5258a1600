#include "qfh/files/incoming.hpp"

#include <array>
#include <cstring>

#include "incoming_parts.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/base/utf8.hpp"

// The names the receiver accepts, the names it stores under and the texts it shows of them.
namespace qfh::files {

namespace fs = std::filesystem;
using qfh::transport::msg::FileOffer;

using base::next_code_point;

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Invisible and direction-changing characters that can make a name look like another.
bool is_format(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_reserved_device(std::string_view base) {
  std::string lower(base);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view n : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (lower == n) return true;
  for (std::string_view p : {"com", "lpt"}) {
    if (!lower.starts_with(p)) continue;
    std::string_view rest = std::string_view(lower).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

void append_u64(base::Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

// The longest name a folder entry may have, in bytes.
constexpr std::size_t kNameMax = 255;

// `text` cut to at most `size` bytes, at a UTF-8 character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

}  // namespace

namespace detail {

std::string join_display(const std::vector<std::string>& folders, std::string_view name) {
  std::string out;
  for (const auto& f : folders) {
    out += f;
    out += '/';
  }
  out += name;
  return out;
}

std::string candidate_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  std::size_t dot = name.rfind('.');
  bool has_ext = dot != std::string_view::npos && dot != 0 && name != "..";
  std::string_view stem = has_ext ? name.substr(0, dot) : name;
  std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (stem.size() + suffix.size() + ext.size() > kNameMax) {
    if (suffix.size() + ext.size() >= kNameMax) {  // an extension that long is part of the stem
      stem = name;
      ext = {};
    }
    stem = cut_at_character(stem, kNameMax - suffix.size() - ext.size());
  }
  std::string out(stem);
  out += suffix;
  out += ext;
  return out;
}

}  // namespace detail

using detail::candidate_name;
using detail::join_display;
using detail::kMaxFreeNameTries;

std::optional<std::string> validate_file_name(std::string_view c) {
  if (c.empty() || c.size() > 255) return std::nullopt;
  if (c == "." || c == "..") return std::nullopt;
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < c.size();) {
    auto cp = next_code_point(c, i);
    if (!cp) return std::nullopt;
    cps.push_back(*cp);
  }
  for (char32_t ch : cps) {
    if (is_control(ch) || is_format(ch)) return std::nullopt;
    if (ch < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(ch)) != nullptr)
      return std::nullopt;
  }
  if (cps.front() == U' ' || cps.back() == U' ' || cps.back() == U'.') return std::nullopt;
  // The base name before the first ".", trailing white space removed, is not a device name.
  std::size_t dot = c.find('.');
  std::string_view base = c.substr(0, dot);
  std::vector<std::size_t> starts;  // byte offset of each code point of `base`
  for (std::size_t i = 0; i < base.size();) {
    starts.push_back(i);
    if (!next_code_point(base, i)) return std::nullopt;
  }
  std::size_t end = base.size();
  for (std::size_t k = starts.size(); k-- > 0;) {
    std::size_t i = starts[k];
    auto cp = next_code_point(base, i);
    if (!cp || !is_white_space(*cp)) break;
    end = starts[k];
  }
  if (is_reserved_device(base.substr(0, end))) return std::nullopt;
  // With no separator, colon, "." or ".." left, the name is one normal path component.
  return std::string(c);
}

std::string resume_key(std::string_view identity, const FileOffer& offer,
                       const std::vector<std::string>& folders, std::string_view name) {
  base::Sha256 h;
  h.update(std::string_view("qfh-resume-v1"));
  append_u64(h, identity.size());
  h.update(identity);
  h.update(offer.key);
  append_u64(h, offer.size);
  for (const auto& f : folders) {
    append_u64(h, f.size());
    h.update(f);
  }
  append_u64(h, name.size());
  h.update(name);
  Digest32 d = h.digest();
  return qfh::base::to_hex(qfh::base::ByteView(d.data(), 16));
}

std::expected<fs::path, TransferError> free_file_name(const fs::path& folder,
                                                      std::string_view name) {
  return free_file_name(folder, name, [](const fs::path& cand) {
    struct stat st {};
    return ::lstat(cand.c_str(), &st) == 0;
  });
}

std::expected<fs::path, TransferError> free_file_name(
    const fs::path& folder, std::string_view name,
    const std::function<bool(const fs::path&)>& taken) {
  for (int n = 0; n <= kMaxFreeNameTries; ++n) {
    fs::path cand = folder / candidate_name(name, n);
    if (!taken(cand)) return cand;
  }
  return std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
}

std::string clean_peer_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    std::size_t start = i;
    auto cp = next_code_point(text, i);
    if (!cp) {
      ++i;  // a malformed byte is dropped like a control character
      continue;
    }
    if (is_control(*cp) || is_format(*cp)) continue;
    out.append(text, start, i - start);
    ++kept;
  }
  return out;
}

std::string offered_display_name(const std::vector<std::string>& folders, std::string_view name) {
  return clean_peer_text(join_display(folders, name), 128);
}

}  // namespace qfh::files
