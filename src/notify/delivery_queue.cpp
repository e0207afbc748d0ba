#include "notify/delivery_queue.hpp"

#include <algorithm>
#include <utility>

namespace planomat {
namespace {

bool answered(int status) { return status >= 200 && status < 300; }

}  // namespace

DeliveryQueue::DeliveryQueue(Env& env, std::unique_ptr<platform::WebClient> client,
                             DeliveryLimits limits, Log log)
    : env_(env),
      client_(std::move(client)),
      limits_(limits),
      log_(std::move(log)),
      thread_([this](std::stop_token stop) { work(std::move(stop)); }) {}

DeliveryQueue::~DeliveryQueue() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DeliveryQueue::enqueue(Delivery delivery) {
  add(Waiting{std::move(delivery), 0, env_.now().mono, std::nullopt});
}

void DeliveryQueue::add(Waiting waiting) {
  std::optional<std::string> pushedOut;
  {
    MutexLock lock(shared_->mutex);
    if (!shared_->waiting.empty() && shared_->waiting.size() >= limits_.capacity) {
      pushedOut = std::move(shared_->waiting.front().delivery.what);
      shared_->waiting.pop_front();
    }
    shared_->waiting.push_back(std::move(waiting));
  }
  shared_->changed.notifyAll();
  if (pushedOut) drop("WARN: " + *pushedOut + " verworfen: zu viele warten auf den Versand");
}

void DeliveryQueue::work(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<Waiting> next;
    {
      MutexLock lock(shared_->mutex);
      // The condition is asked more than once: it only looks, the taking comes after.
      shared_->changed.wait(shared_->mutex, stop, [this]() REQUIRES(shared_->mutex) {
        return firstDue() != shared_->waiting.end();
      });
      next = takeDue();
    }
    if (!next) return;
    auto sent = attempt(*next);
    if (!sent) retryOrDrop(std::move(*next), sent.error());
  }
}

std::deque<DeliveryQueue::Waiting>::iterator DeliveryQueue::firstDue() {
  auto now = env_.now().mono;
  return std::find_if(shared_->waiting.begin(), shared_->waiting.end(),
                      [now](const Waiting& waiting) { return waiting.due <= now; });
}

std::optional<DeliveryQueue::Waiting> DeliveryQueue::takeDue() {
  auto due = firstDue();
  if (due == shared_->waiting.end()) return std::nullopt;
  Waiting taken = std::move(*due);
  shared_->waiting.erase(due);
  return taken;
}

Result<> DeliveryQueue::attempt(Waiting& waiting) {
  ++waiting.attempts;
  try {
    if (!waiting.body && waiting.delivery.body) waiting.body = waiting.delivery.body();
    platform::WebRequest request{waiting.delivery.method, waiting.delivery.url,
                                 waiting.body.value_or(std::string()), limits_.timeout};
    Result<int> status = client_->send(request);
    ++attemptsMade_;
    if (!status) return std::unexpected(status.error());
    if (!answered(*status)) return fail("Antwort " + std::to_string(*status));
    return {};
  } catch (const std::exception& failure) {
    ++attemptsMade_;
    return fail(failure.what());
  }
}

void DeliveryQueue::retryOrDrop(Waiting waiting, const Error& error) {
  if (waiting.attempts >= limits_.attempts) {
    std::string tries = waiting.attempts == 1 ? " Versuch" : " Versuchen";
    drop("WARN: " + waiting.delivery.what + " nach " + std::to_string(waiting.attempts) + tries +
         " verworfen: " + error.message);
    return;
  }
  Duration pause = limits_.firstRetry * (1 << (waiting.attempts - 1));
  waiting.due = env_.now().mono + pause;
  auto due = waiting.due;
  add(std::move(waiting));
  wakeAt(due);
}

// The timer only raises a count under the lock and wakes the thread, which then finds the
// delivery due by the same clock.
void DeliveryQueue::wakeAt(std::chrono::steady_clock::time_point due) {
  std::weak_ptr<Shared> weak = shared_;
  try {
    env_.after(due - env_.now().mono, [weak] {
      auto shared = weak.lock();
      if (!shared) return;
      {
        MutexLock lock(shared->mutex);
        ++shared->wakeUps;
      }
      shared->changed.notifyAll();
    });
  } catch (const std::exception&) {
    // Without a timer the retry waits for the next delivery's wake-up.
  }
}

void DeliveryQueue::drop(const std::string& line) {
  ++dropped_;
  if (log_) log_(line);
}

}  // namespace planomat
