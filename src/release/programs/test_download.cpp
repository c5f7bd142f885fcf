// A download in a process of its own, for the tests that run it as another user (a forked copy
// of a test, whose other threads did not come along, must not start threads of its own):
//   release_test_download <trust-store> <base> <path> <version> <file> <size> <sha256>
// downloads the installer of <version> that the notice at <base> announces (<file>, of <size>
// bytes and hash <sha256>) to <path>, and prints "ok" or the failure's text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "release/release.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: release_test_download trust-store base path version file size sha256\n");
    return 2;
  }
  qm::release::WebClient client;
  client.TrustStore = argv[1];
  qm::release::Manifest m;
  m.Version = argv[4];
  m.File = argv[5];
  m.Size = std::strtoll(argv[6], nullptr, 10);
  m.SHA256 = argv[7];
  auto ctx = qm::Context::Background().WithTimeout(std::chrono::seconds(30));
  qm::Error e = qm::release::Download(ctx, &client, argv[2], argv[3], {}, m);
  std::printf("%s\n", e ? e.Message().c_str() : "ok");
  return e ? 1 : 0;
}
