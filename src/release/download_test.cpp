// Fetching notices and downloading installers from a real HTTPS web site on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/clock.h"
#include "platform/http.h"
#include "release/publish.h"
#include "release/release.h"
#include "support/eventually.h"
#include "support/fake_web.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::release {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Random bytes, so a piece out of place changes the hash.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Whether two files hold the same bytes (without printing megabytes when they do not).
bool sameBytes(const std::string& a, const std::string& b) { return test::ReadFile(a) == test::ReadFile(b); }

Context deadline(std::chrono::milliseconds d = 30s) { return Context::Background().WithTimeout(d); }

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new test::FakeWebSite();
    auto k = NewKeyPair();
    key_ = new KeyPair(k.ok() ? *k : KeyPair{});
  }
  static void TearDownTestSuite() {
    delete site_;
    delete key_;
  }

  void SetUp() override {
    ASSERT_TRUE(site_->ok());
    site_->ClearFaults();
    site_->ClearRequests();
    pub_ = *ParsePublicKey(key_->Public);
    client_.TrustStore = site_->CAFile();
    base_ = site_->URL() + "/releases";
    // Over a megabyte, not a whole number of pieces.
    installer_ = dir_ / ("Quillomar-2.0.1" + std::string(kExecutableSuffix));
    test::WriteFile(installer_, randomBytes(kPiece * 9 + 4321, 7));
    auto m = ManifestFor(installer_, "2.0.1", WallTime(std::chrono::seconds(1741000000)), "notes");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    m_ = *m;
    auto notice = SignNotice(key_->Seed, m_);
    ASSERT_TRUE(notice.ok());
    site_->Put("/releases/latest.json", *notice);
    site_->PutFile("/releases/" + m_.File, installer_);
    target_ = out_ / m_.File;
  }

  Error download(const Context& ctx, std::vector<int64_t>* seen = nullptr, const Manifest* m = nullptr) {
    const Manifest& used = m ? *m : m_;
    Progress p;
    if (seen) p = [seen, &used](int64_t done, int64_t total) {
      EXPECT_EQ(total, used.Size);
      seen->push_back(done);
    };
    return Download(ctx, &client_, base_, target_, p, used);
  }

  // The download folder's entries.
  std::vector<std::string> left() const { return test::ListTree(out_.path()); }

  static test::FakeWebSite* site_;
  static KeyPair* key_;
  Bytes pub_;
  WebClient client_;
  std::string base_;
  test::TempDir dir_, out_;
  std::string installer_, target_;
  Manifest m_;
};

test::FakeWebSite* DownloadTest::site_ = nullptr;
KeyPair* DownloadTest::key_ = nullptr;

TEST_F(DownloadTest, FetchReadsTheSignedNotice) {
  for (const std::string& base : {base_, base_ + "/", base_ + "///"}) {
    auto m = Fetch(deadline(), &client_, base, pub_);
    ASSERT_TRUE(m.ok()) << base << ": " << m.error().Message();
    EXPECT_EQ(*m, m_);
  }
  auto seen = site_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.path, "/releases/latest.json");
    EXPECT_EQ(s.headers.at("cache-control"), "no-cache");
  }
}

TEST_F(DownloadTest, FetchFailures) {
  auto good = SignNotice(key_->Seed, m_);
  ASSERT_TRUE(good.ok());
  std::string tampered = *good;
  tampered.replace(tampered.find("2.0.1"), 5, "2.0.2");
  Manifest bad = m_;
  bad.Version = "2.0";
  auto badSigned = SignText(key_->Seed, R"({"version":"2.0","file":"Quillomar-2"})");
  struct Case {
    const char* what;
    std::optional<std::string> notice;  // nothing: no notice at all
    test::FakeWebSite::Fault fault;
    std::string err;
  } cases[] = {
      {"nothing published", std::nullopt, {}, "release: no version has been published yet"},
      {"a 404 with a body", *good, {.status = 404, .body = "{}"}, "release: no version has been published yet"},
      {"a server error", *good, {.status = 500, .body = "oops"}, "checking for a new version failed (500)"},
      {"forbidden", *good, {.status = 403}, "checking for a new version failed (403)"},
      {"changed after signing", tampered, {}, "release: the release notice is not signed by Quillomar"},
      {"a bad manifest, well signed", *badSigned, {}, "release: \"2.0\" is not a version number"},
      {"cut in the middle", *good, {.cutAfter = 40}, "could not reach Quillomar to check for a new version"},
  };
  for (const auto& c : cases) {
    if (c.notice) site_->Put("/releases/latest.json", *c.notice);
    else site_->Remove("/releases/latest.json");
    site_->SetFault("/releases/latest.json", c.fault);
    auto m = Fetch(deadline(), &client_, base_, pub_);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().Message(), c.err) << c.what;
  }
  site_->ClearFaults();
  site_->Remove("/releases/latest.json");
  auto none = Fetch(deadline(), &client_, base_, pub_);
  EXPECT_EQ(none.error(), ErrNotPublished);  // told apart by identity, not only by text
}

// A notice is read up to 64 KiB: one that fits is whole, one byte more is cut and fails.
TEST_F(DownloadTest, NoticesAreReadUpTo64KiB) {
  auto sized = [&](size_t total) {
    Manifest m = m_;
    m.Notes = "x";
    size_t base = SignNotice(key_->Seed, m)->size();
    m.Notes = std::string(total - base + 1, 'x');
    auto n = SignNotice(key_->Seed, m);
    EXPECT_EQ(n->size(), total);
    return *n;
  };
  site_->Put("/releases/latest.json", sized(kMaxNotice));
  auto m = Fetch(deadline(), &client_, base_, pub_);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Notes.size() > 60000, true);

  site_->Put("/releases/latest.json", sized(kMaxNotice + 1));
  m = Fetch(deadline(), &client_, base_, pub_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), ErrNotValid);
}

TEST_F(DownloadTest, UnreachableSitesAndDeadlines) {
  WebClient plain;
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::FreePort()) + "/releases";
  auto m = Fetch(deadline(), &plain, closed, pub_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "could not reach Quillomar to check for a new version");
  Error e = Download(deadline(), &plain, closed, target_, {}, m_);
  EXPECT_EQ(e.Message(), "could not reach Quillomar to download the new version");

  // A certificate nobody vouches for is no answer either.
  m = Fetch(deadline(), &plain, base_, pub_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "could not reach Quillomar to check for a new version");

  // A request that cannot be made comes back as it is.
  m = Fetch(deadline(), &client_, "ftp://127.0.0.1/releases", pub_);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Message().find("only http and https"), std::string::npos) << m.error().Message();

  // The deadline's own error when it passes or the caller cancels.
  site_->SetFault("/releases/latest.json", {.delay = 20s});
  m = Fetch(deadline(300ms), &client_, base_, pub_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), ErrDeadlineExceeded);
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  m = Fetch(cancelled, &client_, base_, pub_);
  EXPECT_EQ(m.error(), ErrCanceled);
}

TEST_F(DownloadTest, DownloadsTheAnnouncedInstaller) {
  std::vector<int64_t> seen;
  ASSERT_FALSE(download(deadline(), &seen));
  EXPECT_TRUE(sameBytes(target_, installer_));
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(left(), std::vector<std::string>{m_.File});
  // One call per piece read (of at most 128 KiB), rising to exactly the size.
  ASSERT_GE(seen.size(), static_cast<size_t>((m_.Size + kPiece - 1) / kPiece));
  for (size_t i = 0; i < seen.size(); ++i) {
    const int64_t before = i ? seen[i - 1] : 0;
    EXPECT_GT(seen[i], before) << i;
    EXPECT_LE(seen[i] - before, static_cast<int64_t>(kPiece)) << i;
  }
  EXPECT_EQ(seen.back(), m_.Size);
  EXPECT_FALSE(CheckFile(target_, m_));
  EXPECT_EQ(site_->Requests().at(0).path, "/releases/" + m_.File);
}

TEST_F(DownloadTest, AFailedDownloadLeavesNothingAndTheOldFileAsItWas) {
  Manifest otherHash = m_;
  otherHash.SHA256[0] = otherHash.SHA256[0] == 'a' ? 'b' : 'a';
  Manifest longer = m_;
  longer.Size += 1;  // the site's file is one byte shorter than announced
  struct Case {
    const char* what;
    test::FakeWebSite::Fault fault;
    const Manifest* m;
    std::string err;
  } cases[] = {
      {"one byte more", {.extraBytes = 1}, nullptr, "release: the download does not match the release that was announced"},
      {"a megabyte more", {.extraBytes = 1 << 20}, nullptr, "release: the download does not match the release that was announced"},
      {"another hash", {}, &otherHash, "release: the download does not match the release that was announced"},
      {"one byte short", {}, &longer, "release: the download does not match the release that was announced"},
      {"cut in the middle", {.cutAfter = 5 * static_cast<int64_t>(kPiece) + 17}, nullptr,
       "the download of the new version was interrupted"},
      {"not there", {.status = 404}, nullptr, "downloading the new version failed (404)"},
      {"a server error", {.status = 502}, nullptr, "downloading the new version failed (502)"},
  };
  for (const auto& c : cases) {
    test::WriteFile(target_, "the old one");
    site_->SetFault("/releases/" + m_.File, c.fault);
    std::vector<int64_t> seen;
    Error e = download(deadline(), &seen, c.m);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.Message(), c.err) << c.what;
    EXPECT_EQ(left(), std::vector<std::string>{m_.File}) << c.what;  // no ".part"
    EXPECT_EQ(test::ReadFile(target_), "the old one") << c.what;
    for (int64_t done : seen) EXPECT_LE(done, c.m ? c.m->Size : m_.Size) << c.what;
  }
}

// On a slow link every piece counts as it comes: the first kilobyte is on disk and reported
// while the rest has not come, long before a whole 128 KiB piece could have.
TEST_F(DownloadTest, APieceIsWrittenAndReportedAsSoonAsItIsRead) {
  site_->SetFault("/releases/" + m_.File, {.stallAfter = 1000});
  std::mutex mu;
  std::vector<int64_t> seen;
  Progress p = [&](int64_t done, int64_t) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(done);
  };
  Error e;
  std::thread t([&] { e = Download(deadline(), &client_, base_, target_, p, m_); });
  auto reported = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return seen.empty() ? int64_t(0) : seen.back();
  };
  EXPECT_TRUE(test::Eventually([&] { return reported() >= 1000; }));
  EXPECT_EQ(reported(), 1000);
  const std::string part = test::ReadFile(target_ + ".part");
  EXPECT_EQ(part.size(), 1000u);
  EXPECT_TRUE(part == test::ReadFile(installer_).substr(0, 1000));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(test::Eventually([&] { return site_->Stalled() > 0; }));
  site_->Release();
  t.join();
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(sameBytes(target_, installer_));
  EXPECT_EQ(seen.back(), m_.Size);
}

TEST_F(DownloadTest, AStalledDownloadEndsWithTheDeadline) {
  test::WriteFile(target_, "the old one");
  site_->SetFault("/releases/" + m_.File, {.stallAfter = 3 * static_cast<int64_t>(kPiece)});
  std::vector<int64_t> seen;
  Error e = download(deadline(1500ms), &seen);
  EXPECT_EQ(e, ErrDeadlineExceeded) << e.Message();
  EXPECT_EQ(left(), std::vector<std::string>{m_.File});
  EXPECT_EQ(test::ReadFile(target_), "the old one");
  EXPECT_FALSE(seen.empty());  // it had begun

  // Cancelled by the caller, from another thread, part-way.
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    while (site_->Count("/releases/" + m_.File) < 2) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  e = download(ctx);
  canceller.join();
  EXPECT_EQ(e, ErrCanceled) << e.Message();
  EXPECT_EQ(left(), std::vector<std::string>{m_.File});
  site_->Release();
}

TEST_F(DownloadTest, BadManifestsAreRefusedBeforeAnyRequest) {
  Manifest huge = m_;
  huge.Size = kMaxInstaller + 1;
  Manifest named = m_;
  named.File = "../Quillomar-2.0.1";
  EXPECT_EQ(download(deadline(), nullptr, &huge), ErrNotValid);
  EXPECT_EQ(download(deadline(), nullptr, &named).Message(),
            "release: \"../Quillomar-2.0.1\" is not an installer's file name");
  EXPECT_TRUE(site_->Requests().empty());
  EXPECT_TRUE(left().empty());
}

// Whatever is found at "<path>.part" is never written through or reused.
TEST_F(DownloadTest, APlantedPartFileIsNeverWrittenThrough) {
  const std::string part = target_ + ".part";
  const std::string victim = dir_ / "victim";
  auto plant = [&](int kind) {
    test::WriteFile(victim, "precious");
    fs::remove(part);
    if (kind == 0) fs::create_symlink(victim, part);
    if (kind == 1) fs::create_hard_link(victim, part);
    if (kind == 2) fs::create_symlink(dir_ / "nowhere", part);  // a dangling link would be created through
    if (kind == 3) test::WriteFile(part, "left by an earlier run");
  };
  for (int kind = 0; kind < 4; ++kind) {
    plant(kind);
    ASSERT_FALSE(download(deadline())) << kind;
    EXPECT_TRUE(test::ReadFile(victim) == "precious") << kind;
    EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << kind;
    EXPECT_TRUE(sameBytes(target_, installer_)) << kind;
    EXPECT_FALSE(fs::exists(fs::symlink_status(part))) << kind;
    fs::remove(target_);
  }
}

// A standard user downloading into a folder others can write: what another user planted there
// is either removed by its name (an open folder) or refused (a sticky one), never written to.
TEST_F(DownloadTest, AStandardUserInASharedFolder) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  test::MakeUserHome(dir_.path(), *user);
  // The user reads the CA from a file of its own.
  const std::string ca = dir_ / ("home/" + user->name + "/ca.pem");
  test::WriteFile(ca, test::ReadFile(site_->CAFile()));
  ASSERT_EQ(chown(ca.c_str(), user->uid, user->gid), 0);

  for (mode_t mode : {0777, 01777}) {
    const std::string shared = dir_ / (mode == 0777 ? "open" : "sticky");
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), mode), 0);
    const std::string path = shared + "/" + m_.File;
    const std::string victim = dir_ / "root-only";
    test::WriteFile(victim, "root's");
    ASSERT_EQ(chmod(victim.c_str(), 0666), 0);  // writable by the user, so only the rule protects it
    fs::create_symlink(victim, path + ".part");

    // A program of its own: the download starts threads, which a forked copy of this process
    // (whose server threads did not come along) must not.
    auto run = test::RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid),
                                 "--regid=" + std::to_string(user->gid), "--clear-groups", "--",
                                 test::BuiltProgram("release_test_download"), ca, base_, path, m_.Version, m_.File,
                                 std::to_string(m_.Size), m_.SHA256});
    std::string got = run.out.substr(0, run.out.find('\n'));
    EXPECT_TRUE(test::ReadFile(victim) == "root's") << run.out << run.err;
    if (mode == 0777) {
      EXPECT_EQ(got, "ok");
      EXPECT_TRUE(sameBytes(path, installer_));
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user->uid);
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".part")));
    } else {
      // The sticky folder keeps root's link; the download cannot make its file and says so.
      EXPECT_EQ(got, "open " + path + ".part: File exists");
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(fs::is_symlink(path + ".part"));
    }
  }
}

TEST_F(DownloadTest, CheckFileTakesExactlyTheAnnouncedBytes) {
  const std::string bytes = test::ReadFile(installer_);
  const std::string path = dir_ / "candidate";
  struct Case {
    const char* what;
    std::string content;
    bool ok;
  } cases[] = {
      {"the installer", bytes, true},
      {"followed by more", bytes + "x", false},
      {"followed by a piece more", bytes + std::string(kPiece, 'x'), false},
      {"one byte short", bytes.substr(0, bytes.size() - 1), false},
      {"one byte changed", std::string(bytes).replace(1000, 1, 1, static_cast<char>(bytes[1000] ^ 1)), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    test::WriteFile(path, c.content);
    Error e = CheckFile(path, m_);
    EXPECT_EQ(!e, c.ok) << c.what;
    if (e) {
      EXPECT_EQ(e, ErrMismatch) << c.what;
    }
  }
  Error missing = CheckFile(dir_ / "missing", m_);
  EXPECT_EQ(missing.Message(), "open " + (dir_ / "missing") + ": No such file or directory");

  // A manifest at the end of the number range is not added to.
  Manifest endless = m_;
  endless.Size = INT64_MAX;
  test::WriteFile(path, bytes);
  EXPECT_EQ(CheckFile(path, endless), ErrMismatch);
}

}  // namespace
}  // namespace qm::release
