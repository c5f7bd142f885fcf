// Shared by the main window's render tests: the whole window drawn for real under Xvfb over a
// fresh App of its own (with saved computers and their pictures when asked), read back once the
// state a test sets up has settled.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "core/app.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb_suite.h"
#include "ui/kit/render_testing.h"
#include "ui/kit/window.h"
#include "ui/main/main_window.h"
#include "ui/session/preview_store.h"
#include "viewer/picture.h"

namespace qm::ui::testing {

// A picture of a desktop: a blue-green gradient with a light window on it.
inline viewer::Picture desktop(int w, int h) {
  viewer::Picture p;
  p.W = w;
  p.H = h;
  p.Pix.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* px = &p.Pix[(size_t(y) * size_t(w) + size_t(x)) * 4];
      const bool window = x > w / 5 && x < w * 4 / 5 && y > h / 6 && y < h * 3 / 4;
      px[0] = window ? 240 : uint8_t(20 + 40 * y / h);
      px[1] = window ? 240 : uint8_t(90 + 60 * x / w);
      px[2] = window ? 235 : uint8_t(160 + 60 * y / h);
      px[3] = 255;
    }
  }
  return p;
}
inline std::array<uint8_t, 4> pixelOf(const viewer::Picture& p, int x, int y) {
  const uint8_t* px = &p.Pix[(size_t(y) * size_t(p.W) + size_t(x)) * 4];
  return {px[0], px[1], px[2], px[3]};
}

// Saved computers to show, some with pictures (taken `ago` before the renders' fixed clock).
struct Saved {
  std::string name, password;
  std::optional<viewer::Picture> picture;
  std::chrono::seconds ago{0};
  std::string id;  // filled in
};

// What the App of a render is made with and how it is prepared before the window opens.
struct AppPrep {
  std::function<void(core::AppOptions&)> options;
  std::function<void(core::App&)> before;
};

// The main window of `dp` over a fresh App with `saved` in its book and their pictures in its
// store, after `setup` has put its record in the state to show; the shot is the first settled
// frame after that.
inline Shot renderMain(Point dp, float scale, const std::function<void(Manager&)>& setup, ManagerOps ops = {},
                       std::vector<Saved>* saved = nullptr, const AppPrep& prep = {}) {
  test::TempDir root;
  setenv(platform::kRootVariable, root.path().c_str(), 1);
  auto path = config::DefaultPath();
  core::AppOptions ao;
  ao.Path = *path;
  ao.Version = "0.2.7";
  if (prep.options) prep.options(ao);
  auto app = core::App::NewWithOptions(std::move(ao));
  EXPECT_TRUE(app.ok()) << app.error().Message();
  if (!app.ok()) return {};
  (*app)->SetAllowRemote(false);
  if (prep.before) prep.before(**app);
  if (saved) {
    const std::string dir = root / "previews";
    std::vector<config::Peer> peers;
    for (Saved& c : *saved) {
      c.id = identity::Generate()->ID();
      peers.push_back({c.name, c.id, c.password, {}});
      if (!c.picture) continue;
      PreviewStore writer(dir);
      EXPECT_FALSE(writer.Save(c.id, *c.picture));
      // Taken a while before the renders' clock: the file's time says when.
      const auto when = kStill.WallNow() - c.ago;
      struct timespec ts[2];
      ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(when);
      ts[0].tv_nsec = ts[1].tv_nsec = 0;
      EXPECT_EQ(utimensat(AT_FDCWD, writer.path(c.id).c_str(), ts, 0), 0);
    }
    EXPECT_TRUE((*app)->Book()->ApplySync(peers, {}, 0, {}).ok());
    ops.Previews = std::make_shared<PreviewStore>(dir, kStill);
    // Loaded before the window opens, so its first frames already show them.
    for (Saved& c : *saved) {
      ops.Previews->Get(c.id);
      if (c.picture) {
        EXPECT_TRUE(test::Eventually([&] { return ops.Previews->Get(c.id).ok; }));
      }
    }
  }

  Shot s;
  ManagerSeams seams;
  SetRenderSeams(seams, dp, scale);
  seams.afterFrame = ShotAfter<Manager>(s, setup, nullptr, [](Manager& m) { m.win->Close(); });
  ops.Version = "0.2.7";
  RunToolkit([&] { Manage(**app, ops, seams); });
  unsetenv(platform::kRootVariable);
  return s;
}

}  // namespace qm::ui::testing
