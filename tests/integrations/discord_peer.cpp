// The fake Discord client as a program, for the whole-app tests: listens on <folder>/discord-ipc-<index>,
// answers as Discord does, and prints one JSON line per frame received and per connection closed:
//   {"connection":1,"op":0,"payload":"…"}   {"closed":1}
//
//   discord_peer FOLDER INDEX
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/json.h"
#include "fakes/discord_fake.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: discord_peer FOLDER INDEX\n");
    return 2;
  }
  zembra::testing::FakeDiscord discord(argv[1], std::atoi(argv[2]));
  std::printf("{\"listening\":true}\n");
  std::fflush(stdout);
  std::size_t frames_shown = 0;
  int closed_shown = 0;
  for (;;) {
    auto frames = discord.frames();
    for (; frames_shown < frames.size(); ++frames_shown) {
      const auto& f = frames[frames_shown];
      zembra::json::Json line = {{"connection", f.connection}, {"op", f.op}, {"payload", f.payload}};
      std::printf("%s\n", zembra::json::dump_compact(line).c_str());
    }
    for (int closed = discord.closed(); closed_shown < closed;) std::printf("{\"closed\":%d}\n", ++closed_shown);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
