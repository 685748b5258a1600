#include "qfh/service/admin.hpp"

#include <cerrno>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "qfh/base/fs.hpp"
#include "qfh/service/sas.hpp"
#include "qfh/service/settings.hpp"
#include "qfh/admission/password.hpp"

namespace qfh::service {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kReadableMode = 0644;
constexpr mode_t kKeyMode = 0600;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string needs_admin(const std::string& inner) {
  return "needs administrator rights (" + inner + ")";
}

std::expected<fs::path, std::string> self_program() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return p;
}

// Owner root over the tree below `dirfd`; links are changed themselves and never entered.
void own_tree(int dirfd, const fs::path& shown, std::optional<std::string>& first) {
  auto note = [&](const fs::path& p) {
    if (!first) first = p.string() + ": " + os_error_text(errno);
  };
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return note(shown);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return note(shown);
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = shown / e->d_name;
    if (::fchownat(dirfd, e->d_name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0) note(path);
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    Fd sub(::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) {
      note(path);
      continue;
    }
    own_tree(sub.fd, path, first);
  }
  ::closedir(dir);
}

// Sets owner root and `mode` on <dirfd>/<name> when it is there; a link or a non-regular
// entry where a file belongs is an error.
std::expected<void, std::string> protect_entry(int dirfd, const fs::path& shown, const char* name,
                                               mode_t mode, bool folder) {
  const fs::path path = shown / name;
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  Fd f(::openat(dirfd, name, flags));
  if (f.fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("could not protect " + path.string() + ": " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || (!folder && !S_ISREG(st.st_mode)))
    return std::unexpected("could not protect " + path.string() + ": not a regular file");
  if (::fchown(f.fd, 0, 0) != 0 || ::fchmod(f.fd, mode) != 0)
    return std::unexpected("could not protect " + path.string() + ": " + os_error_text(errno));
  return {};
}

struct InstallOptions {
  std::optional<fs::path> identity;
  std::optional<std::string> relay;
  std::optional<fs::path> password;
  std::vector<DeviceId> trust;
};

std::expected<InstallOptions, std::string> parse_install_options(
    const std::vector<std::string>& args) {
  InstallOptions o;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    const bool known = option == "--identity" || option == "--relay" || option == "--password" ||
                       option == "--trust";
    if (!known) return std::unexpected("unknown argument: " + option);
    if (i + 1 >= args.size()) return std::unexpected(option + " needs a value");
    const std::string& value = args[i + 1];
    if (option == "--identity")
      o.identity = value;
    else if (option == "--relay")
      o.relay = value;
    else if (option == "--password")
      o.password = value;
    else {
      auto id = parse_device_id_arg(value);
      if (!id) return std::unexpected(id.error());
      o.trust.push_back(*id);
    }
  }
  return o;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, std::string> remove_file(const fs::path& dir, const char* name) {
  const fs::path p = dir / name;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> take_ownership_of_data_dir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::optional<std::string> first;
  if (d.fd < 0) {
    first = dir.string() + ": " + os_error_text(errno);
  } else {
    if (::fchown(d.fd, 0, 0) != 0) first = dir.string() + ": " + os_error_text(errno);
    own_tree(d.fd, dir, first);
  }
  if (first) return std::unexpected("could not take ownership of " + dir.string() + ": " + *first);
  return {};
}

std::expected<void, std::string> protect_data_dir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0)
    return std::unexpected("could not protect " + dir.string() + ": " + os_error_text(errno));
  if (::fchown(d.fd, 0, 0) != 0 || ::fchmod(d.fd, kFolderMode) != 0)
    return std::unexpected("could not protect " + dir.string() + ": " + os_error_text(errno));
  const struct {
    const char* name;
    mode_t mode;
    bool folder;
  } entries[] = {
      {kLogsFolder, kFolderMode, true},    {kSettingsFile, kReadableMode, false},
      {kPolicyFile, kReadableMode, false}, {kIdentityFile, kKeyMode, false},
      {kPasswordFile, kKeyMode, false},
  };
  for (const auto& e : entries)
    if (auto r = protect_entry(d.fd, dir, e.name, e.mode, e.folder); !r) return r;
  return {};
}

std::expected<void, std::string> install(const std::vector<std::string>& args, AdminContext& ctx) {
  auto options = parse_install_options(args);
  if (!options) return std::unexpected(options.error());
  if (auto admin = ctx.registry.check_admin(); !admin)
    return std::unexpected(needs_admin(admin.error()));
  const fs::path& dir = ctx.data_dir;

  if (auto r = base::create_folders(dir / kLogsFolder, kFolderMode); !r)
    return std::unexpected(os_error_text(r.error()));
  if (auto r = take_ownership_of_data_dir(dir); !r) return r;

  if (options->identity) {
    auto bytes = read_regular_file(*options->identity, kInputFileLimit, true);
    if (!bytes) return std::unexpected("could not copy the host identity: " + bytes.error());
    std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto w = replace_file(dir, kIdentityFile, content, kKeyMode); !w)
      return std::unexpected("could not copy the host identity: " + os_error_text(w.error()));
  }

  std::optional<std::string> fingerprint;
  if (options->password) {
    auto bytes = read_regular_file(*options->password, kInputFileLimit, true);
    if (!bytes) return std::unexpected("could not read the password record: " + bytes.error());
    if (auto parsed = admission::parse_password_record(*bytes); !parsed)
      return std::unexpected("the password record is unusable: " + parsed.error().display());
    std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Owner and mode are set on the new file before any byte of the record goes in.
    if (auto w = replace_file(dir, kPasswordFile, content, kKeyMode); !w)
      return std::unexpected("could not copy the password record: " + os_error_text(w.error()));
    fingerprint = admission::password_record_fingerprint(*bytes);
  } else if (auto r = remove_file(dir, kPasswordFile); !r) {
    return r;
  }

  const Settings present = load_settings(dir);
  auto recorded = allow_software_sas(dir, present.sas_policy_previous);
  if (!recorded) return std::unexpected("could not allow Ctrl+Alt+Del: " + recorded.error());

  Settings next;
  next.relay = options->relay.value_or("");
  for (const auto& id : options->trust) add_trusted_id(next, id);
  next.sas_policy_previous = *recorded;
  next.password = fingerprint;
  if (auto r = save_settings(next, dir); !r) return std::unexpected(os_error_text(r.error()));
  if (auto r = protect_data_dir(dir); !r) return r;

  fs::path program = ctx.program;
  if (program.empty()) {
    auto self = self_program();
    if (!self) return std::unexpected(self.error());
    program = *self;
  }
  if (!ctx.registry.exists()) {
    if (auto r = ctx.registry.create(program); !r)
      return std::unexpected("could not install the service: " + r.error());
  }
  auto state = ctx.registry.query();
  if (!state) return std::unexpected(std::string(kServiceControlFailure));
  if (*state != ServiceState::Running) {
    if (auto r = ctx.registry.start(); !r)
      return std::unexpected("could not start the service: " + r.error());
  }
  ctx.out << "installed and running\n";
  return {};
}

std::expected<void, std::string> uninstall(AdminContext& ctx) {
  if (auto admin = ctx.registry.check_admin(); !admin)
    return std::unexpected(needs_admin(admin.error()));
  const fs::path& dir = ctx.data_dir;
  if (ctx.registry.exists()) {
    auto state = ctx.registry.query();
    if (!state) return std::unexpected(std::string(kServiceControlFailure));
    if (*state != ServiceState::Stopped) {
      (void)ctx.registry.stop();
      const auto deadline = std::chrono::steady_clock::now() + ctx.timings.stop_wait;
      while (std::chrono::steady_clock::now() < deadline) {
        auto now_state = ctx.registry.query();
        if (!now_state || *now_state == ServiceState::Stopped) break;
        std::this_thread::sleep_for(ctx.timings.poll);
      }
    }
    if (auto r = ctx.registry.remove(); !r)
      return std::unexpected("could not remove the service: " + r.error());
  }

  Settings settings = load_settings(dir);
  if (settings.sas_policy_previous && *settings.sas_policy_previous >= -1 &&
      *settings.sas_policy_previous <= 3) {
    if (auto r = restore_software_sas(dir, *settings.sas_policy_previous); !r)
      ctx.err << "could not restore the Ctrl+Alt+Del policy: " << r.error() << "\n";
  }
  // Only an existing folder gets a settings file: uninstall never sets up the folder.
  const bool folder = is_folder(dir);
  if (settings.sas_policy_previous) {
    settings.sas_policy_previous.reset();
    if (folder) (void)save_settings(settings, dir);
  }
  if (auto r = remove_file(dir, kIdentityFile); !r) return r;
  if (auto r = remove_file(dir, kPasswordFile); !r) return r;
  if (settings.password) {
    settings.password.reset();
    if (folder) (void)save_settings(settings, dir);
  }
  ctx.out << "removed\n";
  return {};
}

std::string status_line(AdminContext& ctx) {
  bool installed = ctx.registry.exists();
  bool running = false;
  if (installed) {
    auto state = ctx.registry.query();
    running = state && *state == ServiceState::Running;
  }
  const Settings settings = load_settings(ctx.data_dir);
  nlohmann::json out;  // keys come out sorted
  out["installed"] = installed;
  out["password"] =
      settings.password ? nlohmann::json(*settings.password) : nlohmann::json(nullptr);
  out["running"] = running;
  out["trusted"] = settings.trusted;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> change_trust(std::string_view arg, bool add, AdminContext& ctx) {
  auto id = parse_device_id_arg(arg);
  if (!id) return std::unexpected(id.error());
  if (auto admin = ctx.registry.check_admin(); !admin)
    return std::unexpected(needs_admin(admin.error()));
  if (!is_folder(ctx.data_dir))
    return std::unexpected(std::string("unattended access is not set up on this computer"));
  Settings settings = load_settings(ctx.data_dir);
  bool changed = false;
  if (add) {
    changed = add_trusted_id(settings, *id);
  } else {
    auto before = settings.trusted.size();
    std::erase_if(settings.trusted, [&](const std::string& e) { return denotes(e, *id); });
    changed = settings.trusted.size() != before;
  }
  if (!changed) {
    ctx.out << "unchanged\n";
    return {};
  }
  if (auto r = save_settings(settings, ctx.data_dir); !r)
    return std::unexpected(needs_admin(os_error_text(r.error())));
  ctx.out << "changed\n";
  return {};
}

}  // namespace qfh::service
