// Many runs started and stopped under live traffic, with every session end
// (idle reader, idle reaper, Stop) racing the others. Meant for
// ThreadSanitizer; afterwards nothing of the relay may be left behind.
#include <dirent.h>

#include <atomic>
#include <thread>
#include <vector>

#include "relay_fixture.h"

namespace vellicord::relay {
namespace {

int entriesIn(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(RelayStressTest, HundredRunsUnderTrafficLeaveNoThreadSocketOrPortBehind) {
  testing::FakeBedrock remote;
  Timing timing;
  timing.idleLimit = 2ms;  // sessions end all the time, by reader and reaper alike
  timing.reaperPeriod = 1ms;
  timing.readDeadline = 2ms;
  timing.refreshPeriod = 10ms;
  timing.probeLimit = 2s;
  Proxy proxy(timing);
  const int threadsBefore = entriesIn("/proc/self/task");
  const int fdsBefore = entriesIn("/proc/self/fd");

  std::atomic<bool> done{false};
  std::atomic<int64_t> echoes{0};
  std::vector<std::thread> consoles;
  for (int i = 0; i < 20; ++i) {
    consoles.emplace_back([&, i] {
      testing::Console console;
      for (int n = 0; n < 1'000'000 && !done; ++n) {
        console.send(n % 7 == 0 ? testing::consolePing() : "\x84" + std::to_string(i));
        if (console.receive(1ms)) ++echoes;
      }
    });
  }

  const auto deadline = std::chrono::steady_clock::now() + 90s;
  int cycles = 0;
  for (; cycles < 100 && std::chrono::steady_clock::now() < deadline; ++cycles) {
    auto started = proxy.Start("127.0.0.1", remote.port(), cycles % 2 ? "Den" : "", "");
    ASSERT_TRUE(started) << "cycle " << cycles << ": " << started.error().text();
    std::this_thread::sleep_for(5ms);
    proxy.Stop();
    ASSERT_EQ(ProxyTestPeer::tasks(proxy), 0);
  }
  done = true;
  for (auto& t : consoles) t.join();
  EXPECT_EQ(cycles, 100) << "ran out of time";
  EXPECT_GT(echoes, 0);

  EXPECT_TRUE(testing::lanPortFree());
  // Detached tasks count off just before their threads exit; give them a moment.
  EXPECT_TRUE(eventually([&] { return entriesIn("/proc/self/task") == threadsBefore; }))
      << entriesIn("/proc/self/task") << " threads, " << threadsBefore << " before";
  EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore);
}

}  // namespace
}  // namespace vellicord::relay
