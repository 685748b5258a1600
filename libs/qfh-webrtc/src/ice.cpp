#include "qfh/webrtc/ice.hpp"

#include <algorithm>

namespace qfh::webrtc {
namespace {

bool same_family(const Endpoint& a, const Endpoint& b) {
  return a.address().is_v4() == b.address().is_v4();
}

bool same_txn(const TransactionId& a, const TransactionId& b) { return a == b; }

}  // namespace

std::string_view ice_state_name(IceState s) {
  switch (s) {
    case IceState::New:
      return "new";
    case IceState::Checking:
      return "checking";
    case IceState::Connected:
      return "connected";
    case IceState::Completed:
      return "completed";
    case IceState::Disconnected:
      return "disconnected";
    case IceState::Failed:
      return "failed";
    case IceState::Closed:
      return "closed";
  }
  return "new";
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_pref) {
  std::uint32_t tp = 0;
  switch (type) {
    case CandidateType::Host:
      tp = 126;
      break;
    case CandidateType::PeerReflexive:
      tp = 110;
      break;
    case CandidateType::ServerReflexive:
      tp = 100;
      break;
    case CandidateType::Relay:
      tp = 0;
      break;
  }
  return (tp << 24) | (std::uint32_t(local_pref) << 8) | 255u;
}

std::uint64_t IceAgent::Pair::priority(bool controlling) const {
  std::uint64_t g = controlling ? local_priority : remote_priority;
  std::uint64_t d = controlling ? remote_priority : local_priority;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

IceAgent::IceAgent(IceTimings timings, IceLimits limits, std::string ufrag, std::string pwd,
                   std::uint64_t tiebreaker)
    : t_(timings),
      limits_(limits),
      local_ufrag_(std::move(ufrag)),
      local_pwd_(std::move(pwd)),
      tiebreaker_(tiebreaker) {}

void IceAgent::set_state(IceState s) {
  if (s == state_) return;
  state_ = s;
  changes_.push_back(s);
}

void IceAgent::queue(Transmit t) {
  if (out_.size() >= limits_.max_queued_transmits) out_.pop_front();
  out_.push_back(std::move(t));
}

void IceAgent::add_local(const IceCandidate& c, const Endpoint& base) {
  locals_.push_back(c);
  // Pairs are formed from bases: a reflexive candidate is sent from its base.
  if (std::ranges::find(bases_, base) == bases_.end()) {
    bases_.push_back(base);
    for (const auto& r : remotes_) {
      if (same_family(base, r.address)) add_pair(base, r.address, r.priority);
    }
  }
}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd, Instant now) {
  if (!remote_ufrag_.empty()) return;  // no restarts
  remote_ufrag_ = std::move(ufrag);
  remote_pwd_ = std::move(pwd);
  last_remote_added_ = now;
  if (state_ == IceState::New) set_state(IceState::Checking);
  if (!next_check_) next_check_ = now;
}

IceAgent::Pair* IceAgent::find_pair(const Endpoint& local, const Endpoint& remote) {
  for (auto& p : pairs_)
    if (p.local == local && p.remote == remote) return &p;
  return nullptr;
}

IceAgent::Pair* IceAgent::add_pair(const Endpoint& local, const Endpoint& remote,
                                   std::uint32_t remote_priority) {
  if (auto* p = find_pair(local, remote)) return p;
  if (pairs_.size() >= limits_.max_pairs) return nullptr;
  Pair p;
  p.local = local;
  p.remote = remote;
  p.remote_priority = remote_priority;
  p.local_priority = candidate_priority(CandidateType::Host);
  pairs_.push_back(p);
  return &pairs_.back();
}

void IceAgent::pair_with_locals(const Endpoint& remote, std::uint32_t remote_priority) {
  for (const auto& b : bases_)
    if (same_family(b, remote)) add_pair(b, remote, remote_priority);
}

std::expected<void, std::string> IceAgent::add_remote(const IceCandidate& c, Instant now) {
  if (state_ == IceState::Closed) return std::unexpected("the ICE agent is closed");
  for (const auto& r : remotes_)
    if (r.address == c.address) return {};
  if (remotes_.size() >= limits_.max_remote_candidates)
    return std::unexpected("too many remote candidates");
  remotes_.push_back(c);
  last_remote_added_ = now;
  pair_with_locals(c.address, c.priority);
  if (state_ == IceState::Failed) set_state(IceState::Checking);
  if (!next_check_ && has_remote_credentials()) next_check_ = now;
  return {};
}

bool IceAgent::knows_remote(const Endpoint& source) const {
  for (const auto& p : pairs_)
    if (p.remote == source) return true;
  return false;
}

bool IceAgent::accepts_stun(ByteView d) const {
  auto dec = decode_stun(d);
  if (!dec) return false;
  const auto& m = dec->message;
  if (m.cls == StunClass::Request) {
    auto user = m.text(stun_attr::Username);
    return user && user->starts_with(local_ufrag_ + ":");
  }
  for (const auto& p : pairs_)
    if (p.state == PairState::InProgress && same_txn(p.txn, m.transaction)) return true;
  for (const auto& t : consent_history_)
    if (same_txn(t, m.transaction)) return true;
  return false;
}

void IceAgent::send_check(Pair& p, Instant now) {
  StunMessage m;
  m.cls = StunClass::Request;
  m.transaction = random_transaction_id();
  m.add_text(stun_attr::Username, remote_ufrag_ + ":" + local_ufrag_);
  m.add_u32(stun_attr::Priority, candidate_priority(CandidateType::PeerReflexive));
  if (controlling_) {
    m.add_u64(stun_attr::IceControlling, tiebreaker_);
    if (p.nominate) m.add(stun_attr::UseCandidate, {});
  } else {
    m.add_u64(stun_attr::IceControlled, tiebreaker_);
  }
  p.txn = m.transaction;
  p.txn_use_candidate = controlling_ && p.nominate;
  p.state = PairState::InProgress;
  p.transmissions = 1;
  p.next_retransmit = now + t_.retransmit;
  queue({p.local, p.remote, encode_stun(m, remote_pwd_, true)});
}

void IceAgent::trigger(std::size_t i) {
  if (std::ranges::find(triggered_, i) == triggered_.end()) triggered_.push_back(i);
}

void IceAgent::on_request(const Endpoint& dst, const Endpoint& src, ByteView d,
                          const DecodedStun& dec, Instant now) {
  const auto& m = dec.message;
  auto user = m.text(stun_attr::Username);
  // Nothing is answered before the sender proved it knows our password.
  if (!user || !user->starts_with(local_ufrag_ + ":")) return;
  if (!verify_fingerprint(d, dec) || !verify_integrity(d, dec, local_pwd_)) return;
  auto respond_error = [&](int code, std::string_view reason) {
    StunMessage r;
    r.cls = StunClass::Error;
    r.transaction = m.transaction;
    r.add_error(code, reason);
    queue({dst, src, encode_stun(r, local_pwd_, true)});
  };
  auto their_controlling = m.u64(stun_attr::IceControlling);
  auto their_controlled = m.u64(stun_attr::IceControlled);
  if (controlling_ && their_controlling) {
    if (tiebreaker_ >= *their_controlling) return respond_error(487, "Role Conflict");
    controlling_ = false;
  } else if (!controlling_ && their_controlled) {
    if (tiebreaker_ >= *their_controlled) {
      controlling_ = true;
    } else {
      return respond_error(487, "Role Conflict");
    }
  }
  StunMessage r;
  r.cls = StunClass::Success;
  r.transaction = m.transaction;
  r.add_xor_address(src);
  queue({dst, src, encode_stun(r, local_pwd_, true)});

  if (std::ranges::find(bases_, dst) == bases_.end()) return;
  if (!knows_remote(src)) {
    // A peer-reflexive candidate learned from the check (mDNS hosts arrive this way).
    if (remotes_.size() >= limits_.max_remote_candidates) return;
    IceCandidate c;
    c.foundation = "prflx" + std::to_string(remotes_.size());
    c.address = src;
    c.type = CandidateType::PeerReflexive;
    c.priority =
        m.u32(stun_attr::Priority).value_or(candidate_priority(CandidateType::PeerReflexive));
    remotes_.push_back(c);
    last_remote_added_ = now;
  }
  Pair* p = find_pair(dst, src);
  if (!p) {
    p = add_pair(dst, src, m.u32(stun_attr::Priority).value_or(0));
    if (!p) return;
  }
  std::size_t idx = std::size_t(p - pairs_.data());
  if (!controlling_ && m.find(stun_attr::UseCandidate)) {
    p->peer_nominated = true;
    if (p->state == PairState::Succeeded) select(idx, now);
  }
  if (p->state == PairState::Waiting || p->state == PairState::Failed) {
    p->state = PairState::Waiting;
    trigger(idx);
  }
  if (state_ == IceState::New && has_remote_credentials()) set_state(IceState::Checking);
  if (!next_check_) next_check_ = now;
}

void IceAgent::select(std::size_t i, Instant now) {
  auto& p = pairs_[i];
  p.nominated = true;
  if (!selected_) {
    selected_ = i;
    last_consent_ = now;
    next_consent_ = now + t_.consent_interval;
  }
  set_state(IceState::Connected);
}

void IceAgent::on_response(const Endpoint& dst, const Endpoint& src, ByteView d,
                           const DecodedStun& dec, Instant now) {
  const auto& m = dec.message;
  if (remote_pwd_.empty() || !verify_fingerprint(d, dec) || !verify_integrity(d, dec, remote_pwd_))
    return;
  // Consent responses on the selected pair.
  for (const auto& t : consent_history_) {
    if (same_txn(t, m.transaction)) {
      if (m.cls != StunClass::Success || !selected_) return;
      const auto& sp = pairs_[*selected_];
      if (sp.remote != src || sp.local != dst) return;
      last_consent_ = now;
      if (state_ == IceState::Disconnected) set_state(IceState::Connected);
      return;
    }
  }
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    auto& p = pairs_[i];
    if (p.state != PairState::InProgress || !same_txn(p.txn, m.transaction)) continue;
    // Checks are symmetric: the answer must come back on the same addresses.
    if (p.remote != src || p.local != dst) {
      p.state = PairState::Failed;
      return;
    }
    if (m.cls == StunClass::Error) {
      if (m.error_code() == 487) {
        controlling_ = !controlling_;
        p.state = PairState::Waiting;
        trigger(i);
      } else {
        p.state = PairState::Failed;
      }
      return;
    }
    p.state = PairState::Succeeded;
    if (p.txn_use_candidate || p.peer_nominated) {
      select(i, now);
    } else if (controlling_ && !selected_ &&
               std::ranges::none_of(pairs_, [](const Pair& q) { return q.nominate; })) {
      // Regular nomination of the first pair that works.
      p.nominate = true;
      p.state = PairState::Waiting;
      triggered_.push_front(i);
      next_check_ = now;
    }
    return;
  }
}

void IceAgent::handle_stun(const Endpoint& dst, const Endpoint& src, ByteView d, Instant now) {
  if (state_ == IceState::Closed) return;
  auto dec = decode_stun(d);
  if (!dec || dec->message.method != kStunBinding) return;
  if (dec->message.cls == StunClass::Request) {
    on_request(dst, src, d, *dec, now);
  } else if (dec->message.cls != StunClass::Indication) {
    on_response(dst, src, d, *dec, now);
  }
}

void IceAgent::send_consent(Instant now) {
  auto& p = pairs_[*selected_];
  StunMessage m;
  m.cls = StunClass::Request;
  m.transaction = random_transaction_id();
  m.add_text(stun_attr::Username, remote_ufrag_ + ":" + local_ufrag_);
  m.add_u32(stun_attr::Priority, candidate_priority(CandidateType::PeerReflexive));
  if (controlling_)
    m.add_u64(stun_attr::IceControlling, tiebreaker_);
  else
    m.add_u64(stun_attr::IceControlled, tiebreaker_);
  consent_history_.push_back(m.transaction);
  while (consent_history_.size() > 8) consent_history_.pop_front();
  queue({p.local, p.remote, encode_stun(m, remote_pwd_, true)});
  (void)now;
}

void IceAgent::handle_timeout(Instant now) {
  if (state_ == IceState::Closed || state_ == IceState::New) return;
  // Retransmissions of checks in flight.
  for (auto& p : pairs_) {
    if (p.state != PairState::InProgress || now < p.next_retransmit) continue;
    if (p.transmissions >= t_.max_transmissions) {
      p.state = PairState::Failed;
      continue;
    }
    auto backoff = t_.retransmit * (1 << std::min(p.transmissions, 10));
    p.next_retransmit = now + std::min<Duration>(backoff, t_.max_retransmit);
    ++p.transmissions;
    // A retransmission repeats the transaction with the same id.
    StunMessage m;
    m.cls = StunClass::Request;
    m.transaction = p.txn;
    m.add_text(stun_attr::Username, remote_ufrag_ + ":" + local_ufrag_);
    m.add_u32(stun_attr::Priority, candidate_priority(CandidateType::PeerReflexive));
    if (controlling_) {
      m.add_u64(stun_attr::IceControlling, tiebreaker_);
      if (p.txn_use_candidate) m.add(stun_attr::UseCandidate, {});
    } else {
      m.add_u64(stun_attr::IceControlled, tiebreaker_);
    }
    queue({p.local, p.remote, encode_stun(m, remote_pwd_, true)});
  }
  // One new check per pacing interval: triggered ones first, then by pair priority.
  if (has_remote_credentials() && next_check_ && now >= *next_check_) {
    std::optional<std::size_t> pick;
    while (!triggered_.empty() && !pick) {
      std::size_t i = triggered_.front();
      triggered_.pop_front();
      if (i < pairs_.size() && pairs_[i].state == PairState::Waiting) pick = i;
    }
    if (!pick) {
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].state != PairState::Waiting) continue;
        if (!pick || pairs_[i].priority(controlling_) > pairs_[*pick].priority(controlling_))
          pick = i;
      }
    }
    if (pick && !(selected_ && !pairs_[*pick].nominate && !pairs_[*pick].peer_nominated)) {
      send_check(pairs_[*pick], now);
      next_check_ = now + t_.check_interval;
    } else {
      next_check_.reset();
    }
  }
  if (selected_) {
    if (now >= next_consent_) {
      send_consent(now);
      next_consent_ = now + t_.consent_interval;
    }
    if (now - last_consent_ > t_.consent_timeout && state_ == IceState::Connected)
      set_state(IceState::Disconnected);
  } else if (state_ == IceState::Checking && !pairs_.empty() &&
             std::ranges::all_of(pairs_,
                                 [](const Pair& p) { return p.state == PairState::Failed; }) &&
             now - last_remote_added_ >= t_.failed_after) {
    set_state(IceState::Failed);
  }
}

std::optional<Instant> IceAgent::timeout() const {
  if (state_ == IceState::Closed || state_ == IceState::New) return std::nullopt;
  std::optional<Instant> t;
  auto consider = [&](Instant x) {
    if (!t || x < *t) t = x;
  };
  for (const auto& p : pairs_)
    if (p.state == PairState::InProgress) consider(p.next_retransmit);
  if (next_check_ && has_remote_credentials()) consider(*next_check_);
  if (selected_) {
    consider(next_consent_);
    if (state_ == IceState::Connected)
      consider(last_consent_ + t_.consent_timeout + std::chrono::milliseconds(1));
  } else if (state_ == IceState::Checking && !pairs_.empty() &&
             std::ranges::all_of(pairs_,
                                 [](const Pair& p) { return p.state == PairState::Failed; })) {
    consider(last_remote_added_ + t_.failed_after);
  }
  return t;
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<IceState> IceAgent::poll_state_change() {
  if (changes_.empty()) return std::nullopt;
  auto s = changes_.front();
  changes_.pop_front();
  return s;
}

std::optional<std::pair<Endpoint, Endpoint>> IceAgent::selected() const {
  if (!selected_) return std::nullopt;
  return std::make_pair(pairs_[*selected_].local, pairs_[*selected_].remote);
}

void IceAgent::close() {
  out_.clear();
  set_state(IceState::Closed);
}

}  // namespace qfh::webrtc
