// A bounded set of threads that code the bands of one packet, kept by an encoder or decoder for
// its whole life so a packet never starts threads of its own.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>

namespace qfh::codec {

class BandWorkers {
 public:
  // At most `limit` threads take part in a run, the calling thread included.
  explicit BandWorkers(std::size_t limit);
  ~BandWorkers();
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  // Calls task(i) once for every i in [0, count) and returns when all are done; `task` must not
  // throw. Helper threads are started on first need; those the system refuses leave their share
  // to the calling thread. Returns how many helper threads took part (0: all on the caller).
  std::size_t run(std::size_t count, const std::function<void(std::size_t)>& task);

  // The machine's processors, 1 when unknown.
  static std::size_t processors();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qfh::codec
