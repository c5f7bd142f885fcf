// The publisher's tool, run as a publisher would: a key pair, a signed notice for an installer,
// and the notice read back as a copy of the program reads it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "release/release.h"
#include "support/process.h"

namespace qm {
namespace {

test::RunResult sign(const std::vector<std::string>& args) {
  std::vector<std::string> argv{test::BuiltProgram("release-sign")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunProgram(argv);
}

TEST(ReleaseSign, KeyNoticeAndVerify) {
  test::TempDir dir;
  const std::string key = dir / "release.key";
  auto made = sign({"keygen", key});
  ASSERT_EQ(made.status, 0) << made.err;
  auto pub = release::ParsePublicKey(made.out);
  ASSERT_TRUE(pub.ok()) << made.out;
  ASSERT_EQ(pub->size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing key is never replaced.
  auto again = sign({"keygen", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;

  const std::string installer = dir / ("Quillomar-3.1.4" + std::string(release::kExecutableSuffix));
  test::WriteFile(installer, std::string(200000, 'q') + "end");
  auto signedNow = sign({"sign", key, installer, "3.1.4", "What is new."});
  ASSERT_EQ(signedNow.status, 0) << signedNow.err;
  auto m = release::Verify(*pub, test::ReadFile(dir / "latest.json"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "3.1.4");
  EXPECT_EQ(m->Notes, "What is new.");
  EXPECT_FALSE(release::CheckFile(installer, *m));

  auto checked = sign({"verify", made.out, dir / "latest.json"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("version 3.1.4\n"), std::string::npos) << checked.out;

  // What a copy would refuse is never signed, and a notice changed afterwards fails to verify.
  for (const auto& bad : {std::vector<std::string>{"sign", key, installer, "3.1"},
                          std::vector<std::string>{"sign", key, dir / "release.key", "3.1.5"}}) {
    auto r = sign(bad);
    EXPECT_EQ(r.status, 1) << bad[3];
    EXPECT_TRUE(r.err.starts_with("release-sign: release: ")) << r.err;
  }
  std::string notice = test::ReadFile(dir / "latest.json");
  notice.replace(notice.find("3.1.4"), 5, "3.1.9");
  test::WriteFile(dir / "latest.json", notice);
  auto tampered = sign({"verify", made.out, dir / "latest.json"});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.err, "release-sign: release: the release notice is not signed by Quillomar\n");
  EXPECT_EQ(sign({"unknown"}).status, 2);
}

}  // namespace
}  // namespace qm
