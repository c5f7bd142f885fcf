// The App's update checks against a real HTTPS web site on loopback with a key made here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "base/buildinfo.h"
#include "core/app.h"
#include "platform/folders.h"
#include "release/publish.h"
#include "support/eventually.h"
#include "support/fake_web.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_file.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwnVersion = "1.2.3";
const std::string kNotice = "/releases/latest.json";

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new test::FakeWebSite();
    auto k = release::NewKeyPair();
    key_ = new release::KeyPair(k.ok() ? *k : release::KeyPair{});
  }
  static void TearDownTestSuite() {
    delete site_;
    delete key_;
  }

  void SetUp() override {
    ASSERT_TRUE(site_->ok());
    ASSERT_FALSE(key_->Public.empty());
    setenv(platform::kRootVariable, root_.path().c_str(), 1);
    site_->ClearFaults();
    site_->Remove(kNotice);
    site_->ClearRequests();
  }
  void TearDown() override { unsetenv(platform::kRootVariable); }

  // An App of version kOwnVersion on a settings file of its own; `web` empty: the built-in site.
  std::unique_ptr<App> newApp(std::optional<AppOptions::WebSite> web, test::LogLines* log = nullptr) {
    std::string path = root_ / ("s" + std::to_string(++apps_) + ".json");
    EXPECT_EQ(test::WriteLocalSettings(path, "tcp://127.0.0.1:1"), "");
    AppOptions o;
    o.Path = path;
    o.Version = kOwnVersion;
    o.Web = std::move(web);
    if (log) o.Logf = log->logf();
    auto app = App::NewWithOptions(o);
    EXPECT_TRUE(app.ok()) << app.error().Message();
    return app.ok() ? std::move(*app) : nullptr;
  }
  std::unique_ptr<App> siteApp(test::LogLines* log = nullptr) {
    return newApp(AppOptions::WebSite{site_->URL() + "/", site_->CAFile(), "  " + key_->Public + "\n"}, log);
  }

  // Publishes `version` with an installer of its own; gives its manifest.
  release::Manifest publish(const std::string& version, const std::string& notes = "") {
    std::string file = root_ / ("Quillomar-" + version + std::string(release::kExecutableSuffix));
    test::WriteFile(file, "installer of " + version + std::string(300000, '.'));
    auto m = release::ManifestFor(file, version, SystemClock().WallNow(), notes);
    EXPECT_TRUE(m.ok());
    auto notice = release::SignNotice(key_->Seed, *m);
    EXPECT_TRUE(notice.ok());
    site_->Put(kNotice, *notice);
    site_->PutFile("/releases/" + m->File, file);
    return *m;
  }

  static Context deadline() { return Context::Background().WithTimeout(30s); }

  static test::FakeWebSite* site_;
  static release::KeyPair* key_;
  test::TempDir root_;
  int apps_ = 0;
};

test::FakeWebSite* UpdateTest::site_ = nullptr;
release::KeyPair* UpdateTest::key_ = nullptr;

TEST_F(UpdateTest, NotPossibleWithoutASiteOrAUsableKey) {
  publish("2.0.0");
  struct Case {
    const char* what;
    std::string url;
    std::string key;
  } cases[] = {
      {"no site", "", key_->Public},
      {"no key", site_->URL(), ""},
      {"a blank key", site_->URL(), " \n"},
      {"a key that is not base64", site_->URL(), "not a key"},
      {"a key of 31 bytes", site_->URL(), Base64Encode(Bytes(31, 9))},
  };
  for (const auto& c : cases) {
    auto app = newApp(AppOptions::WebSite{c.url, site_->CAFile(), c.key});
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->Updates().Possible) << c.what;
    UpdateStatus s = app->CheckForUpdate(deadline());
    EXPECT_EQ(s, UpdateStatus{}) << c.what;  // nothing changed, never checked
    auto d = app->DownloadUpdate(deadline(), root_ / "updates", {});
    EXPECT_EQ(d.Err.Message(), "this copy of Quillomar cannot check for updates") << c.what;
    EXPECT_TRUE(d.Path.empty());
  }
  EXPECT_TRUE(site_->Requests().empty());

  // The built-in values: this build names a site and a key, or checks nothing.
  auto builtIn = newApp(std::nullopt);
  ASSERT_TRUE(builtIn);
  auto key = release::ParsePublicKey(build::kReleaseKey);
  EXPECT_EQ(builtIn->Updates().Possible, !build::kWebURL.empty() && key.ok() && !key->empty());
}

TEST_F(UpdateTest, CheckStatesAndTheLastGoodResult) {
  test::LogLines log;
  auto app = siteApp(&log);
  ASSERT_TRUE(app);
  UpdateStatus s = app->Updates();
  EXPECT_TRUE(s.Possible);
  EXPECT_FALSE(s.Checked);

  // Nothing published yet: this copy's version is the latest, and that is no failure.
  s = app->CheckForUpdate(deadline());
  EXPECT_TRUE(s.Checked);
  EXPECT_EQ(s.Latest, kOwnVersion);
  EXPECT_FALSE(s.Newer);
  EXPECT_EQ(s.Err, "");
  EXPECT_EQ(site_->Count(kNotice), 1);

  publish("1.3.0", "Better pictures.");
  s = app->CheckForUpdate(deadline());
  EXPECT_EQ(s.Latest, "1.3.0");
  EXPECT_EQ(s.Notes, "Better pictures.");
  EXPECT_TRUE(s.Newer);
  EXPECT_EQ(s.Err, "");
  const UpdateStatus good = s;

  // A failed check keeps what the good one found and says why.
  site_->SetFault(kNotice, {.status = 500});
  s = app->CheckForUpdate(deadline());
  EXPECT_EQ(s.Err, "checking for a new version failed (500)");
  EXPECT_EQ(s.Checked, good.Checked);
  EXPECT_EQ(s.Latest, "1.3.0");
  EXPECT_EQ(s.Notes, "Better pictures.");
  EXPECT_TRUE(s.Newer);
  EXPECT_EQ(app->Updates(), s);
  EXPECT_TRUE(log.Has("update check: checking for a new version failed (500)"));

  // A notice another key signed is a failure like any other.
  site_->ClearFaults();
  publish("1.3.1");
  site_->Put(kNotice, release::SignText(release::NewKeyPair()->Seed, "{}").value());
  s = app->CheckForUpdate(deadline());
  EXPECT_EQ(s.Err, "release: the release notice is not signed by Quillomar");
  EXPECT_EQ(s.Latest, "1.3.0");

  // The next good check clears the failure.
  publish("1.2.3");
  s = app->CheckForUpdate(deadline());
  EXPECT_EQ(s.Err, "");
  EXPECT_EQ(s.Latest, "1.2.3");
  EXPECT_FALSE(s.Newer);
  EXPECT_GE(*s.Checked, *good.Checked);
  EXPECT_FALSE(log.HasPrefix("update check: release: no version"));
}

// The window reads the status while a check waits on the site.
TEST_F(UpdateTest, TheStatusCanBeReadWhileACheckWaits) {
  publish("1.4.0");
  auto app = siteApp();
  ASSERT_TRUE(app);
  site_->SetFault(kNotice, {.stallAfter = 10});
  auto check = std::async(std::launch::async, [&] { return app->CheckForUpdate(deadline()); });
  // Released only once the answer waits at its stall: a release before that is not seen, and
  // the check would wait out its deadline.
  ASSERT_TRUE(test::Eventually([&] { return site_->Stalled() == 1; }, 20s));
  auto read = std::async(std::launch::async, [&] { return app->Updates(); });
  bool readWhileWaiting = read.wait_for(20s) == std::future_status::ready;
  site_->Release();
  EXPECT_TRUE(readWhileWaiting);
  UpdateStatus s = check.get();
  EXPECT_EQ(s.Err, "");
  EXPECT_EQ(s.Latest, "1.4.0");
  EXPECT_TRUE(s.Newer);
}

TEST_F(UpdateTest, DownloadUpdateFetchesOnceAndReusesACompleteInstaller) {
  auto app = siteApp();
  ASSERT_TRUE(app);
  release::Manifest m = publish("1.5.0");
  const std::string installer = "/releases/" + m.File;
  const std::string folder = root_ / "updates";
  std::filesystem::create_directory(folder);
  const UpdateStatus before = app->Updates();

  int64_t last = -1;
  int calls = 0;
  auto d = app->DownloadUpdate(deadline(), folder, [&](int64_t done, int64_t total) {
    EXPECT_EQ(total, m.Size);
    last = done;
    ++calls;
  });
  ASSERT_FALSE(d.Err) << d.Err.Message();
  EXPECT_EQ(d.Path, folder + "/" + m.File);
  EXPECT_EQ(d.Manifest, m);
  EXPECT_EQ(last, m.Size);
  EXPECT_FALSE(release::CheckFile(d.Path, m));
  EXPECT_EQ(site_->Count(installer), 1);

  // Already there and complete: no download, no progress.
  calls = 0;
  auto again = app->DownloadUpdate(deadline(), folder, [&](int64_t, int64_t) { ++calls; });
  ASSERT_FALSE(again.Err) << again.Err.Message();
  EXPECT_EQ(again.Path, d.Path);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(site_->Count(installer), 1);

  // A damaged one is fetched again.
  test::WriteFile(d.Path, "damaged");
  auto fixed = app->DownloadUpdate(deadline(), folder, {});
  ASSERT_FALSE(fixed.Err) << fixed.Err.Message();
  EXPECT_FALSE(release::CheckFile(fixed.Path, m));
  EXPECT_EQ(site_->Count(installer), 2);

  // A failed download gives the manifest with its failure.
  std::filesystem::remove(d.Path);
  site_->SetFault(installer, {.cutAfter = 1000});
  auto cut = app->DownloadUpdate(deadline(), folder, {});
  EXPECT_EQ(cut.Err.Message(), "the download of the new version was interrupted");
  EXPECT_EQ(cut.Manifest, m);
  EXPECT_TRUE(test::ListTree(folder).empty());

  EXPECT_EQ(app->Updates(), before);  // downloading changes no status
}

TEST_F(UpdateTest, NothingNewerToInstall) {
  auto app = siteApp();
  ASSERT_TRUE(app);
  const std::string folder = root_.path();
  for (const char* version : {kOwnVersion, "1.2.2", "1.2.3-rc.1", "0.9.0"}) {
    release::Manifest m = publish(version);
    site_->ClearRequests();
    auto d = app->DownloadUpdate(deadline(), folder, {});
    EXPECT_EQ(d.Err.Message(), "there is no newer version to install") << version;
    EXPECT_EQ(d.Manifest, m) << version;
    EXPECT_TRUE(d.Path.empty());
    EXPECT_EQ(site_->Count("/releases/" + m.File), 0) << version;
  }
  site_->Remove(kNotice);
  auto none = app->DownloadUpdate(deadline(), folder, {});
  EXPECT_EQ(none.Err, release::ErrNotPublished);
}

}  // namespace
}  // namespace qm::core
