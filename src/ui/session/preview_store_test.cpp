#include "ui/session/preview_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/process.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

viewer::Picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  viewer::Picture p;
  p.W = w;
  p.H = h;
  p.Pix.resize(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < p.Pix.size(); i += 4) {
    p.Pix[i] = r;
    p.Pix[i + 1] = g;
    p.Pix[i + 2] = b;
    p.Pix[i + 3] = 255;
  }
  return p;
}

// The JPEG file's width and height (0, 0 when it is not one).
Point jpegSize(const std::string& file) {
  std::string bytes = test::ReadFile(file);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub, cs;
  if (tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()),
                          &w, &h, &sub, &cs) != 0) {
    w = h = 0;
  }
  tjDestroy(d);
  return {w, h};
}

int mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Counts the change calls; shared with the store's load tasks.
struct Changes {
  std::atomic<int> n{0};
  std::function<void()> fn() {
    return [this] { n++; };
  }
};

class Previews : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::string dir = tmp / "settings/previews";
  Changes changes;
  FakeClock clock;
};

TEST_F(Previews, FileNamesKeepOnlyLettersAndDigits) {
  PreviewStore store(dir);
  struct Case {
    const char* id;
    const char* file;
  } cases[] = {
      {"abcde-FGHJK-12345-mnpqr", "abcdeFGHJK12345mnpqr.jpg"},
      {"---", "unknown.jpg"},
      {"", "unknown.jpg"},
      {"../../etc/x y", "etcxy.jpg"},
      {"\xC3\xA9t\xC3\xA9", "t.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(store.path(c.id), dir + "/" + c.file) << c.id;
}

TEST_F(Previews, SavedPicturesAreScaledToAtMost640WideInPrivateFiles) {
  PreviewStore store(dir, clock);
  store.OnChange(changes.fn());
  struct Case {
    int w, h;
    Point stored;
  } cases[] = {{1920, 1080, {640, 360}}, {5000, 4, {640, 1}}, {600, 400, {600, 400}}, {641, 3, {640, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string id = "ID" + std::to_string(c.w);
    int before = changes.n;
    ASSERT_FALSE(store.Save(id, solid(c.w, c.h, 30, 120, 220)));
    EXPECT_EQ(jpegSize(store.path(id)), c.stored);
    EXPECT_EQ(mode(store.path(id)), 0600);
    // The cache shows the new picture at once, dated now, and the change function was called.
    EXPECT_EQ(changes.n, before + 1);
    Preview p = store.Get(id);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.size, c.stored);
    EXPECT_EQ(p.seen, clock.WallNow());
    auto px = p.op->At(c.stored.x / 2, c.stored.y / 2);
    EXPECT_NEAR(px[0], 30, 6);
    EXPECT_NEAR(px[2], 220, 6);
  }
  EXPECT_EQ(mode(dir), 0700);
  EXPECT_EQ(mode(tmp / "settings"), 0700);  // missing parents too
  for (const auto& e : std::filesystem::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
}

TEST_F(Previews, AnEmptyPictureIsNothingToDo) {
  PreviewStore store(dir);
  EXPECT_FALSE(store.Save("X", viewer::Picture{}));
  EXPECT_FALSE(store.Save("X", viewer::Picture{0, 10, {}}));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(Previews, TheFirstGetLoadsWithoutWaitingAndDatesThePictureByTheFile) {
  {
    PreviewStore writer(dir);
    ASSERT_FALSE(writer.Save("ABC", solid(800, 600, 200, 10, 10)));
  }
  // The file as an earlier run left it, three days old.
  const auto old = std::chrono::system_clock::now() - 72h;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/ABC.jpg").c_str(), times, 0), 0);

  PreviewStore store(dir);
  store.OnChange(changes.fn());
  EXPECT_FALSE(store.Get("ABC").ok);
  ASSERT_TRUE(test::Eventually([&] { return changes.n >= 1; }));
  Preview p = store.Get("ABC");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.size, (Point{640, 480}));
  EXPECT_EQ(p.seen, WallTime(std::chrono::seconds(secs)));
  EXPECT_NEAR(p.op->At(10, 10)[0], 200, 6);
  EXPECT_EQ(changes.n, 1);  // a second Get reads the cache
}

TEST_F(Previews, MissingAndBrokenFilesStayAbsent) {
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/BROKEN.jpg") << "not a picture"; }
  PreviewStore store(dir);
  store.OnChange(changes.fn());
  EXPECT_FALSE(store.Get("BROKEN").ok);
  EXPECT_FALSE(store.Get("MISSING").ok);
  ASSERT_TRUE(test::Eventually([&] { return changes.n >= 2; }));
  EXPECT_FALSE(store.Get("BROKEN").ok);
  EXPECT_FALSE(store.Get("MISSING").ok);
}

TEST_F(Previews, AFailedSaveKeepsTheEarlierPictureAndLeavesNoTemporaryFile) {
  PreviewStore store(dir);
  ASSERT_FALSE(store.Save("KEEP", solid(100, 50, 1, 2, 3)));
  const std::string before = test::ReadFile(store.path("KEEP"));
  // Root ignores modes, so the final name is made a folder that a rename cannot replace, and
  // another ID's picture meets a full disk.
  ASSERT_TRUE(std::filesystem::create_directory(store.path("DIR")));
  Error e = store.Save("DIR", solid(100, 50, 9, 9, 9));
  EXPECT_TRUE(e);
  {
    test::FileSizeLimit full(64);
    EXPECT_TRUE(store.Save("KEEP", solid(100, 50, 200, 200, 200)));
  }
  EXPECT_EQ(test::ReadFile(store.path("KEEP")), before);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
  // A folder where the store's folder should be: the failure is returned.
  PreviewStore blocked(store.path("KEEP"));
  EXPECT_TRUE(blocked.Save("X", solid(10, 10, 0, 0, 0)));
}

TEST_F(Previews, RemoveDeletesTheFileAndTheCacheEntry) {
  PreviewStore store(dir);
  store.OnChange(changes.fn());
  ASSERT_FALSE(store.Save("GONE", solid(64, 64, 5, 5, 5)));
  ASSERT_TRUE(store.Get("GONE").ok);
  int before = changes.n;
  store.Remove("GONE");
  EXPECT_FALSE(std::filesystem::exists(store.path("GONE")));
  EXPECT_EQ(changes.n, before);  // no change call
  EXPECT_FALSE(store.Get("GONE").ok);  // loads again, and finds nothing
  ASSERT_TRUE(test::Eventually([&] { return changes.n > before; }));
  EXPECT_FALSE(store.Get("GONE").ok);
  store.Remove("NEVER-SAVED");  // a missing file is fine
}

TEST_F(Previews, SavesOfOneComputerFromTwoWindowsDoNotInterleave) {
  PreviewStore store(dir);
  std::atomic<int> failed{0};
  std::vector<std::thread> windows;
  for (int w = 0; w < 2; w++) {
    windows.emplace_back([&, w] {
      for (int i = 0; i < 10; i++) {
        if (store.Save("SAME", solid(1200, 700, uint8_t(w * 100), 50, 50))) failed++;
      }
    });
  }
  for (auto& t : windows) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(jpegSize(store.path("SAME")), (Point{640, 373}));
}

TEST(Ago, WordsTheAgeOfAPicture) {
  const char* tz = getenv("TZ");
  std::string saved = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  const WallTime now = WallTime(seconds(1760000000));  // 9 Oct 2025, 08:53:20 UTC
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {-5s, "just now"},
      {0s, "just now"},
      {89s, "just now"},
      {90s, "2 minutes ago"},
      {150s, "3 minutes ago"},  // 2.5 minutes round up
      {59min + 29s, "59 minutes ago"},
      {59min + 31s, "60 minutes ago"},
      {61min, "an hour ago"},
      {89min, "an hour ago"},
      {90min, "2 hours ago"},
      {23h + 45min, "24 hours ago"},
      {24h, "yesterday"},
      {36h, "yesterday"},
      {48h, "2 days ago"},
      {71h, "2 days ago"},  // days are not rounded
      {duration_cast<nanoseconds>(duration<double, std::ratio<86400>>(29.9)), "29 days ago"},
      {47 * 24h, "on 23 Aug 2025"},
      {30 * 24h, "on 9 Sep 2025"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ago(now - duration_cast<WallTime::duration>(c.d), now), c.want) << c.d.count();
  }
  if (tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qm::ui
