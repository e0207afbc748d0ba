#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/env.hpp"
#include "platform/web_client.hpp"

namespace planomat {

// One request to send: a web hook's POST or a heartbeat's GET.
struct Delivery {
  std::string what;  // for the log line: Benachrichtigung für Task "Backup"
  std::string method;
  std::string url;
  // Makes the POST body on the queue's thread, so the run that asked pays nothing for it;
  // empty for a GET.
  std::function<std::string()> body;
};

struct DeliveryLimits {
  std::size_t capacity = 100;  // deliveries that may wait; a further one drops the oldest
  int attempts = 4;            // the first and three retries
  Duration firstRetry = std::chrono::seconds(5);  // doubled for each retry after it
  std::chrono::milliseconds timeout{10000};       // for each attempt
};

// Sends deliveries one after another on a thread of its own, so that neither a run nor a
// request ever waits for a receiver. An attempt that gets no 2xx answer is tried again after a
// growing pause (timed by the env's clock); after the last one the delivery is dropped with one
// log line. Drops are counted, also those of a full queue.
class DeliveryQueue {
 public:
  using Log = std::function<void(std::string_view)>;

  DeliveryQueue(Env& env, std::unique_ptr<platform::WebClient> client, DeliveryLimits limits,
                Log log);
  // Stops the thread once the attempt under way has ended; what waits is not sent.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Queues the delivery and returns at once.
  void enqueue(Delivery delivery);

  // Deliveries dropped since the start: out of attempts or pushed out of a full queue.
  std::uint64_t dropped() const { return dropped_.load(); }

  // Attempts made so far, answered or not; for tests that wait for one.
  std::uint64_t attempts() const { return attemptsMade_.load(); }

 private:
  struct Waiting {
    Delivery delivery;
    int attempts = 0;
    std::chrono::steady_clock::time_point due{};  // on the env's monotonic clock
    std::optional<std::string> body;
  };

  // What the queue's thread and the retry timers share; a timer that fires after the queue
  // has gone finds only this.
  struct Shared {
    Mutex mutex;
    ConditionVariable changed;
    std::deque<Waiting> waiting GUARDED_BY(mutex);  // oldest first
    std::uint64_t wakeUps GUARDED_BY(mutex) = 0;    // changed by the timers, under the lock
  };

  // Into the queue, pushing out the oldest when it is full.
  void add(Waiting waiting);
  void work(std::stop_token stop);
  // The first waiting delivery that is due; end() when none is.
  std::deque<Waiting>::iterator firstDue() REQUIRES(shared_->mutex);
  // The same, taken out of the queue.
  std::optional<Waiting> takeDue() REQUIRES(shared_->mutex);
  Result<> attempt(Waiting& waiting);
  // After a failed attempt: back into the queue for later, or dropped.
  void retryOrDrop(Waiting waiting, const Error& error);
  void wakeAt(std::chrono::steady_clock::time_point due);
  void drop(const std::string& line);

  Env& env_;
  std::unique_ptr<platform::WebClient> client_;  // used on the queue's thread only
  const DeliveryLimits limits_;
  Log log_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> attemptsMade_{0};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::jthread thread_;  // last: started when everything above is ready
};

}  // namespace planomat
