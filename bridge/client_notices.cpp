#include "bridge/client_notices.h"

#include <iostream>
#include <mutex>

#include "bridge/window_bridge.h"

namespace tavrin {

void LogNotices::send_paused(const std::string& operation, std::chrono::milliseconds pause)
{
    const long long seconds = (pause.count() + 999) / 1000;
    append_log("\n 发送太频繁，" + std::to_string(seconds) + " 秒后重试");
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "tavrin: the service refused " << operation << " as too fast; trying again in " << seconds << " s"
              << std::endl;
}

}  // namespace tavrin
