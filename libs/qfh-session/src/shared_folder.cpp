#include "qfh/session/shared_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "qfh/base/fs.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::session {

namespace fs = std::filesystem;
using qfh::transport::ChannelMessage;
using qfh::transport::FolderEntry;
namespace msg = qfh::transport::msg;

namespace {

std::string system_text(int error) { return qfh::base::error_text(qfh::base::os_error(error)); }

// realpath(3): every link resolved, no "." or "..", no trailing separator.
std::expected<fs::path, int> canonical_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

// Whether `path` is `prefix` or lies below it, comparing whole components.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// The drive letter of a component "C:" or "c:", upper-case; none for anything else.
std::optional<char> drive_letter(std::string_view component) {
  if (component.size() != 2 || component[1] != ':') return std::nullopt;
  char c = component[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c;
  return std::nullopt;
}

fs::path drive_root(const DriveRoots& roots, char letter) {
  auto it = roots.find(letter);
  return it == roots.end() ? fs::path() : it->second;
}

std::uint64_t whole_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// One code point of valid UTF-8 at `i` with its length; none for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> code_point(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair{cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C.UTF-8 case mapping as a locale object of its own, so the process locale never matters.
locale_t utf8_ctype() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

ChannelMessage listing_error(std::uint32_t id, std::string text) {
  return msg::FolderListing{id, {}, std::move(text), false};
}

std::vector<FolderEntry> drive_list(const DriveRoots& roots) {
  std::vector<FolderEntry> out;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    fs::path root = drive_root(roots, letter);
    struct stat st {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(FolderEntry{std::string{letter, ':'}, true, 0, 0});
  }
  return out;
}

// An owned directory stream.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

DriveRoots default_drive_roots() { return DriveRoots{{'C', fs::path("/")}}; }

std::expected<fs::path, std::string> resolve_shared_path(
    const SharedFolderSetting& setting, const std::vector<std::string>& components) {
  const auto* whole = std::get_if<SharedFolderSetting::WholeComputer>(&setting.value);
  fs::path root;
  std::size_t first = 0;
  if (whole) {
    if (components.empty()) return std::unexpected(std::string("a drive comes first"));
    auto letter = drive_letter(components[0]);
    if (!letter) return std::unexpected(std::string("not a valid path"));
    root = drive_root(whole->drive_roots, *letter);
    first = 1;
  } else {
    root = std::get<SharedFolderSetting::Folder>(setting.value).root;
  }
  fs::path path = root;
  for (std::size_t i = first; i < components.size(); ++i) {
    auto name = files::validate_file_name(components[i]);
    if (!name || *name != components[i]) return std::unexpected(std::string("not a valid path"));
    path /= *name;
  }
  auto canonical_root = canonical_path(root);
  if (!canonical_root)
    return std::unexpected("the shared folder is unavailable (" +
                           system_text(canonical_root.error()) + ")");
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::string("no such file or folder"));
  if (whole) {
    for (const auto& folder : whole->private_folders) {
      auto private_folder = canonical_path(folder);
      if (private_folder && starts_with_components(*canonical, *private_folder))
        return std::unexpected(std::string("the host keeps that folder private"));
    }
  } else if (!starts_with_components(*canonical, *canonical_root)) {
    return std::unexpected(std::string("that is outside the shared folder"));
  }
  return *canonical;
}

// ---------------------------------------------------------------- folder listings

std::string listing_lower_case(std::string_view name) {
  locale_t loc = utf8_ctype();
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto cp = code_point(name, i);
    if (!cp) {  // kept as it is; listed names are always valid UTF-8
      out += name[i++];
      continue;
    }
    char32_t c = cp->first;
    if (loc != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    } else if (c >= U'A' && c <= U'Z') {
      c = c - U'A' + U'a';
    }
    append_utf8(out, c);
    i += cp->second;
  }
  return out;
}

void sort_folder_entries(std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(listing_lower_case(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;  // std::string compares as unsigned bytes
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

std::expected<std::vector<FolderEntry>, std::string> read_shared_listing(
    const SharedFolderSetting& setting, const std::vector<std::string>& components) {
  const auto* whole = std::get_if<SharedFolderSetting::WholeComputer>(&setting.value);
  if (whole && components.empty()) return drive_list(whole->drive_roots);
  auto path = resolve_shared_path(setting, components);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string(kNotAFolder));
  // The path was canonical a moment ago: a link at its end now was put there since.
  int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("it cannot be listed (" + system_text(errno) + ")");
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int error = errno;
    ::close(fd);
    return std::unexpected("it cannot be listed (" + system_text(error) + ")");
  }
  std::vector<FolderEntry> entries;
  std::size_t read = 0;
  while (read < kListingMaxEntries) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;  // the end, or an entry that cannot be read ends the stream
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++read;
    auto valid = files::validate_file_name(name);  // also refuses names that are not UTF-8
    if (!valid || *valid != name) continue;
    struct stat est {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &est, 0) != 0) continue;
    // Devices, pipes and sockets are never listed (nor sent).
    const bool is_dir = S_ISDIR(est.st_mode);
    if (!is_dir && !S_ISREG(est.st_mode)) continue;
    entries.push_back(FolderEntry{std::string(name), is_dir,
                                  is_dir ? 0 : static_cast<std::uint64_t>(est.st_size),
                                  whole_seconds(est)});
  }
  sort_folder_entries(entries);
  return entries;
}

std::vector<std::vector<FolderEntry>> listing_batches(std::vector<FolderEntry> entries) {
  std::vector<std::vector<FolderEntry>> batches(1);
  std::size_t cost = 0;
  for (auto& e : entries) {
    const std::size_t c = e.name.size() + kListingEntryCost;
    if (cost + c > kListingBatchCost) {
      batches.emplace_back();
      cost = 0;
    }
    cost += c;
    batches.back().push_back(std::move(e));
  }
  return batches;
}

std::size_t list_shared_folder(const SharedFolderSetting& setting,
                               const std::vector<std::string>& components, std::uint32_t request_id,
                               qfh::base::BoundedQueue<ChannelMessage>& outbound,
                               const std::atomic<bool>* abort, std::atomic<bool>* answered) {
  auto aborted = [&] { return abort != nullptr && abort->load(); };
  // Said before the last message goes out: a controller may ask for the next folder as soon
  // as it has the answer, before this worker has returned.
  auto last = [&] {
    if (answered != nullptr) answered->store(true);
  };
  if (aborted()) return 0;
  auto listing = read_shared_listing(setting, components);
  if (!listing) {
    last();
    return outbound.send_blocking(listing_error(request_id, listing.error())) ? 1 : 0;
  }
  auto batches = listing_batches(std::move(*listing));
  std::size_t sent = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (aborted()) break;
    const bool more = i + 1 < batches.size();
    if (!more) last();
    ChannelMessage m(msg::FolderListing{request_id, std::move(batches[i]), "", more});
    if (!outbound.send_blocking(std::move(m))) break;  // the session has ended
    ++sent;
  }
  return sent;
}

bool ListingHandle::finished() const { return !state_ || state_->finished.load(); }

void ListingHandle::abort() {
  if (state_) state_->abort.store(true);
}

ListingHandle spawn_shared_listing(
    boost::asio::thread_pool& pool, SharedFolderSetting setting,
    std::vector<std::string> components, std::uint32_t request_id,
    std::shared_ptr<qfh::base::BoundedQueue<ChannelMessage>> outbound) {
  ListingHandle handle;
  handle.state_ = std::make_shared<ListingHandle::State>();
  boost::asio::post(
      pool, [state = handle.state_, setting = std::move(setting),
             components = std::move(components), request_id, outbound = std::move(outbound)] {
        try {
          list_shared_folder(setting, components, request_id, *outbound, &state->abort,
                             &state->finished);
        } catch (const std::exception&) {
          // Only an allocation can throw here; the controller then gets no answer to this listing.
        }
        state->finished.store(true);
      });
  return handle;
}

}  // namespace qfh::session
