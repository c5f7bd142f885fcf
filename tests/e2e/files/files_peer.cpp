// One end of a file transfer in a process of its own, for tests that kill it mid-file. It
// connects to the Unix socket given and either receives unasked files into a folder or sends
// one file, until the connection ends. With "slow", each data chunk costs it a millisecond.
//   files_peer <socket> receive <folder> [slow]
//   files_peer <socket> send <file> [slow]
#include <cstdio>
#include <cstring>
#include <thread>

#include "files/manager.h"
#include "files/paths.h"
#include "files/test_access.h"
#include "support/stream_channel.h"

namespace {

using namespace qm;


void slowChunk(std::span<const uint8_t> m) {
  if (!m.empty() && m[0] == proto::type::FileChunk) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: files_peer <socket> receive|send <folder|file> [slow]\n");
    return 2;
  }
  bool receive = std::strcmp(argv[2], "receive") == 0;
  bool slow = argc > 4 && std::strcmp(argv[4], "slow") == 0;
  int fd = test::StreamChannel::Dial(argv[1]);
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }
  test::StreamChannel ch(fd);
  files::Options o;
  o.Send = [&](std::span<const uint8_t> m) {
    if (slow) slowChunk(m);
    return ch.Send(m);
  };
  o.Buffered = [&] { return ch.Buffered(); };
  std::string folder = receive ? argv[3] : files::cleanPath(std::string(argv[3]) + "/..");
  o.Access = std::make_shared<files::testing::FolderAccess>(folder, folder + "/.staging");
  o.Unasked = receive;
  o.Done = ch.Done();
  auto m = files::Manager::New(std::move(o));
  ch.Start([&](const Bytes& msg) {
    if (slow) slowChunk(msg);
    m->Handle(msg);
  });
  int status = 0;
  if (!receive) {
    if (Error e = m->SendFiles({argv[3]})) {
      std::fprintf(stderr, "cannot send: %s\n", e.Message().c_str());
      status = 4;
      ch.Close();
    }
  }
  ch.Done().Wait();
  ch.Wait();  // no message reaches the Manager once it goes
  m.reset();
  return status;
}
