#include <system_error>
#include <thread>
#include <utility>

#include "platform/detached_thread.hpp"

namespace planomat::platform {

bool startDetachedThread(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace planomat::platform
