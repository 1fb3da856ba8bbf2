// Background tasks that nobody waits for.
#include <thread>

#include "platform/platform.h"

namespace tf {

bool runDetached(std::function<void()> task, std::function<void()> failed) {
  try {
    std::thread([task = std::move(task), failed = std::move(failed)] {
      try {
        task();
      } catch (...) {
        if (failed) failed();
      }
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tf
