#include "schedule/random_delay.hpp"

#include <random>

namespace planomat {

Duration randomDelayUpTo(Duration most) {
  if (most <= Duration::zero()) return Duration::zero();
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> pick(0, most.count());
  return Duration(pick(generator));
}

}  // namespace planomat
