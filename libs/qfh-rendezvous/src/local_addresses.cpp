#include "qfh/rendezvous/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>  // before linux/if.h, which then leaves out what both define
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace qfh::rendezvous {

namespace ip = boost::asio::ip;

namespace {

// The narrower rule for this machine's own addresses: private and link-local IPv4, unique
// local IPv6; no IPv6 link-local, no IPv4-mapped, no loopback or public addresses.
bool counts_as_own_lan(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

bool is_link_local(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  auto b = a.to_v6().to_bytes();
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

// ---- netlink: the adapters' operational status and the IPv6 addresses still in (or failed)
// duplicate detection, which getifaddrs does not tell ----

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends one dump request and hands every answer message to `on_message`; false when the
// dump could not be completed.
template <class OnMessage>
bool netlink_dump(std::uint16_t type, std::uint8_t family, OnMessage on_message) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return false;
  timeval timeout{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0)
    return false;

  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (int reads = 0; reads < 4096; ++reads) {
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      on_message(h);
    }
  }
  return false;
}

OperStatus oper_status_of(std::uint8_t value) {
  switch (value) {
    case IF_OPER_NOTPRESENT:
      return OperStatus::NotPresent;
    case IF_OPER_DOWN:
      return OperStatus::Down;
    case IF_OPER_LOWERLAYERDOWN:
      return OperStatus::LowerLayerDown;
    case IF_OPER_TESTING:
      return OperStatus::Testing;
    case IF_OPER_DORMANT:
      return OperStatus::Dormant;
    case IF_OPER_UP:
      return OperStatus::Up;
    default:
      return OperStatus::Unknown;  // also values the kernel does not define
  }
}

std::map<unsigned, OperStatus> link_states() {
  std::map<unsigned, OperStatus> out;
  netlink_dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1)
        out[static_cast<unsigned>(info->ifi_index)] =
            oper_status_of(*static_cast<std::uint8_t*>(RTA_DATA(a)));
    }
  });
  return out;
}

// (adapter index, address bytes) of the IPv6 addresses that are not in the preferred state.
std::set<std::pair<unsigned, ip::address_v6::bytes_type>> unpreferred_v6() {
  std::set<std::pair<unsigned, ip::address_v6::bytes_type>> out;
  netlink_dump(RTM_GETADDR, AF_INET6, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* msg = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    if (msg->ifa_family != AF_INET6) return;
    std::uint32_t flags = msg->ifa_flags;
    std::optional<ip::address_v6::bytes_type> bytes;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(msg); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= 4) {
        std::memcpy(&flags, RTA_DATA(a), 4);
      } else if ((a->rta_type == IFA_ADDRESS || a->rta_type == IFA_LOCAL) && RTA_PAYLOAD(a) >= 16) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), RTA_DATA(a), 16);
        bytes = b;
      }
    }
    constexpr std::uint32_t kNotPreferred =
        IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED | IFA_F_DEPRECATED;
    if (bytes && (flags & kNotPreferred) != 0) out.emplace(msg->ifa_index, *bytes);
  });
  return out;
}

// Every adapter's unicast addresses in the system's order, without link-local ones and
// without those whose duplicate detection has not finished.
std::vector<EnumeratedAddress> enumerate_addresses() {
  std::vector<EnumeratedAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const auto states = link_states();
  const auto unpreferred = unpreferred_v6();
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    ip::address address;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      address = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      address = ip::address_v6(b);
    } else {
      continue;
    }
    if (is_link_local(address)) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    if (address.is_v6() && unpreferred.contains({index, address.to_v6().to_bytes()})) continue;
    EnumeratedAddress entry{address, OperStatus::Unknown};
    if (auto s = states.find(index); s != states.end()) {
      entry.status = s->second;
    } else if ((i->ifa_flags & IFF_UP) == 0) {
      entry.status = OperStatus::Down;
    }
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::optional<ip::address_v4> default_route_address() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return std::nullopt;
  // A documentation address and the discard port: connecting only picks the route.
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &dest.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dest), sizeof(dest)) != 0)
    return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET)
    return std::nullopt;
  ip::address_v4 address(ntohl(local.sin_addr.s_addr));
  if (address.is_unspecified()) return std::nullopt;
  return address;
}

std::vector<ip::address> select_local_addresses(const std::optional<ip::address_v4>& default_route,
                                                const std::vector<EnumeratedAddress>& enumerated) {
  std::vector<ip::address> out;
  if (default_route && counts_as_own_lan(*default_route)) out.emplace_back(*default_route);
  for (const auto& e : enumerated) {
    if (e.status == OperStatus::Down || e.status == OperStatus::NotPresent ||
        e.status == OperStatus::LowerLayerDown)
      continue;
    if (!counts_as_own_lan(e.address)) continue;
    if (std::find(out.begin(), out.end(), e.address) != out.end()) continue;
    out.push_back(e.address);
  }
  return out;
}

std::vector<ip::address> local_addresses() {
  return select_local_addresses(default_route_address(), enumerate_addresses());
}

bool is_lan_address(const ip::address& address) {
  auto v4_lan = [](const ip::address_v4::bytes_type& b) {
    switch (b[0]) {
      case 10:
        return true;
      case 172:
        return b[1] >= 16 && b[1] <= 31;
      case 192:
        return b[1] == 168;
      case 169:
        return b[1] == 254;
      default:
        return false;
    }
  };
  if (address.is_v4()) return v4_lan(address.to_v4().to_bytes());
  const auto b = address.to_v6().to_bytes();
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return v4_lan({b[12], b[13], b[14], b[15]});
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace qfh::rendezvous
