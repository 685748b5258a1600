// Full ICE agent (RFC 8445) for one component over UDP, controlling by default: candidate
// pairs, paced and retransmitted connectivity checks, nomination, role conflicts, and consent
// freshness (RFC 7675) on the selected pair.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qfh/webrtc/common.hpp"
#include "qfh/webrtc/sdp.hpp"
#include "qfh/webrtc/stun.hpp"

namespace qfh::webrtc {

enum class IceState : std::uint8_t {
  New,
  Checking,
  Connected,
  Completed,
  Disconnected,
  Failed,
  Closed
};
// Lower-case names: "new", "checking", "connected", ...
std::string_view ice_state_name(IceState s);

struct IceTimings {
  Duration check_interval = std::chrono::milliseconds(50);  // pacing of new checks
  Duration retransmit = std::chrono::milliseconds(250);     // first retransmission, doubling
  Duration max_retransmit = std::chrono::milliseconds(1600);
  int max_transmissions = 7;
  Duration consent_interval = std::chrono::seconds(5);
  // No consent response for this long: disconnected (connected again when one returns).
  Duration consent_timeout = std::chrono::seconds(10);
  // Every pair failed and no new remote candidate for this long: failed.
  Duration failed_after = std::chrono::seconds(15);
};

struct IceLimits {
  std::size_t max_remote_candidates = 32;
  std::size_t max_pairs = 64;
  std::size_t max_queued_transmits = 256;
};

struct Transmit {
  Endpoint source;
  Endpoint destination;
  Bytes bytes;
};

// RFC 8445 candidate priority for component 1.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference = 65535);

class IceAgent {
 public:
  IceAgent(IceTimings timings, IceLimits limits, std::string local_ufrag, std::string local_pwd,
           std::uint64_t tiebreaker);

  const std::string& local_ufrag() const { return local_ufrag_; }
  const std::string& local_pwd() const { return local_pwd_; }
  // A local candidate and the socket address it is sent from (itself for a host one).
  void add_local(const IceCandidate& candidate, const Endpoint& base);
  const std::vector<IceCandidate>& local_candidates() const { return locals_; }
  void set_remote_credentials(std::string ufrag, std::string pwd, Instant now);
  bool has_remote_credentials() const { return !remote_ufrag_.empty(); }
  std::expected<void, std::string> add_remote(const IceCandidate& candidate, Instant now);
  std::size_t remote_count() const { return remotes_.size(); }
  std::size_t pair_count() const { return pairs_.size(); }

  // Whether a STUN datagram is meant for this agent (our username, or our transaction).
  bool accepts_stun(ByteView datagram) const;
  bool knows_remote(const Endpoint& source) const;
  void handle_stun(const Endpoint& destination, const Endpoint& source, ByteView datagram,
                   Instant now);
  void handle_timeout(Instant now);
  std::optional<Instant> timeout() const;
  std::optional<Transmit> poll_transmit();
  std::optional<IceState> poll_state_change();

  IceState state() const { return state_; }
  bool controlling() const { return controlling_; }
  // The nominated pair: (local base, remote address).
  std::optional<std::pair<Endpoint, Endpoint>> selected() const;
  void close();

 private:
  enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    Endpoint local;  // base
    Endpoint remote;
    std::uint32_t local_priority = 0, remote_priority = 0;
    PairState state = PairState::Waiting;
    TransactionId txn{};
    int transmissions = 0;
    Instant next_retransmit{};
    bool txn_use_candidate = false;
    bool nominate = false;        // a USE-CANDIDATE check is wanted (controlling)
    bool peer_nominated = false;  // the peer sent USE-CANDIDATE (controlled)
    bool nominated = false;
    std::uint64_t priority(bool controlling) const;
  };

  Pair* find_pair(const Endpoint& local, const Endpoint& remote);
  Pair* add_pair(const Endpoint& local, const Endpoint& remote, std::uint32_t remote_priority);
  void pair_with_locals(const Endpoint& remote, std::uint32_t remote_priority);
  void send_check(Pair& p, Instant now);
  void queue(Transmit t);
  void set_state(IceState s);
  void on_request(const Endpoint& destination, const Endpoint& source, ByteView d,
                  const DecodedStun& dec, Instant now);
  void on_response(const Endpoint& destination, const Endpoint& source, ByteView d,
                   const DecodedStun& dec, Instant now);
  void select(std::size_t pair_index, Instant now);
  void send_consent(Instant now);
  void trigger(std::size_t pair_index);

  IceTimings t_;
  IceLimits limits_;
  std::string local_ufrag_, local_pwd_, remote_ufrag_, remote_pwd_;
  std::uint64_t tiebreaker_;
  bool controlling_ = true;
  IceState state_ = IceState::New;
  std::vector<IceCandidate> locals_;
  std::vector<Endpoint> bases_;
  std::vector<IceCandidate> remotes_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::optional<Instant> next_check_;
  std::optional<std::size_t> selected_;
  std::deque<Transmit> out_;
  std::deque<IceState> changes_;
  Instant last_remote_added_{};
  // Consent freshness on the selected pair.
  std::optional<TransactionId> consent_txn_;
  Instant next_consent_{}, last_consent_{};
  std::deque<TransactionId> consent_history_;  // recent consent transactions still answered
};

}  // namespace qfh::webrtc
