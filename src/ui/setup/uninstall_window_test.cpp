// The uninstaller window's record and frames without a display: its three pages, the box's
// value handed to the removal, what is disabled while it runs, and a failed removal.
#include "ui/setup/uninstall_window.h"

#include <gtest/gtest.h>

#include <future>

#include "ui/kit/testing.h"
#include "ui/setup/setup_testing.h"

namespace qm::ui {
namespace {

using testing::FindText;
using testing::Headless;

constexpr const char* kData = "Also delete this computer's ID, password and saved computers";
constexpr const char* kBusy = "Removing\xE2\x80\xA6 approve the Windows prompt if one appears.";

struct Uninstaller {
  explicit Uninstaller(UninstallOps ops) : w(newUninstallWindow(std::move(ops))) {}
  const Tree& frame() {
    return h.Run({460, 900}, [&](const Ctx& c) { return uninstallLayout(*w, c); });
  }
  Headless h;
  std::unique_ptr<UninstallWindow> w;
};

std::vector<std::string> buttons(const Tree& t) {
  std::vector<std::string> out;
  for (const Node* b : t.All("button")) out.push_back(b->text + ":" + b->role);
  return out;
}

TEST(UninstallPages, NotInstalledShowsOnlyClose) {
  bool called = false;
  UninstallOps o;
  o.Installed = false;
  o.Uninstall = [&](bool) {
    called = true;
    return Error();
  };
  Uninstaller u(o);
  const Tree& t = u.frame();
  EXPECT_NE(FindText(t, "Quillomar is not installed"), nullptr);
  EXPECT_NE(FindText(t, "There is no installed copy on this computer to remove."), nullptr);
  EXPECT_NE(FindText(t, "Remove from this computer"), nullptr);
  EXPECT_EQ(buttons(t), (std::vector<std::string>{"Close:primary"}));
  EXPECT_TRUE(t.All("checkbox").empty());
  EXPECT_EQ(FindText(t, "Removing asks for administrator approval once."), nullptr);
  u.w->removeBtn.Click();  // not on this page: nothing runs
  u.frame();
  u.w->closeBtn.Click();
  u.frame();
  EXPECT_TRUE(u.w->wiz.closing());
  EXPECT_FALSE(called);
}

TEST(UninstallPages, AskBusyFailedAndDone) {
  std::vector<bool> handed;
  std::promise<void> release;
  auto released = release.get_future().share();
  UninstallOps o;
  o.Installed = true;
  o.Uninstall = [&](bool data) {
    handed.push_back(data);
    if (handed.size() == 1) {
      released.wait();
      return Error::New("the administrator prompt was declined");
    }
    return Error();
  };
  Uninstaller u(o);
  const Tree& ask = u.frame();
  EXPECT_NE(FindText(ask, "Remove Quillomar?"), nullptr);
  EXPECT_NE(FindText(ask, "Removing asks for administrator approval once."), nullptr);
  EXPECT_EQ(ask.Find(kData, "checkbox")->role, "unchecked");
  EXPECT_EQ(buttons(ask), (std::vector<std::string>{"Remove:danger", "Cancel:secondary"}));

  u.w->removeData.click.Click();
  u.frame();
  u.w->removeBtn.Click();
  const Tree& busy = u.frame();
  EXPECT_TRUE(busy.Find(kData, "checkbox")->disabled);
  EXPECT_TRUE(busy.Find("Remove", "button")->disabled);
  EXPECT_TRUE(busy.Find("Cancel", "button")->disabled);
  EXPECT_EQ(FindText(busy, kBusy)->slot, Slot::Muted);
  u.w->cancelBtn.Click();
  u.w->removeBtn.Click();
  u.frame();
  EXPECT_FALSE(u.w->wiz.closing());

  release.set_value();
  u.w->wiz.wait();
  const Tree& failed = u.frame();
  EXPECT_EQ(FindText(failed, "The administrator prompt was declined.")->slot, Slot::Bad);
  EXPECT_EQ(failed.Find(kData, "checkbox")->role, "checked");  // kept
  EXPECT_FALSE(failed.Find("Remove", "button")->disabled);

  u.w->removeData.click.Click();  // the second try without the data
  u.frame();
  u.w->removeBtn.Click();
  u.frame();
  u.w->wiz.wait();
  const Tree& done = u.frame();
  EXPECT_EQ(handed, (std::vector<bool>{true, false}));
  const Node* line = FindText(done, "Quillomar has been removed");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->font, "Inter Tight SemiBold");
  const Node* dot = nullptr;
  for (const Node* f : done.All("dot")) {
    if (f->slot == Slot::Good) dot = f;
  }
  ASSERT_NE(dot, nullptr);
  EXPECT_LT(dot->rect.max.x, line->rect.min.x);
  EXPECT_NE(FindText(done, "This computer can no longer be reached with Quillomar."), nullptr);
  EXPECT_EQ(buttons(done), (std::vector<std::string>{"Close:primary"}));
  EXPECT_EQ(FindText(done, "Removing asks for administrator approval once."), nullptr);
}

TEST(UninstallPages, CancelClosesAndAnAbsentRemovalDoesNothing) {
  UninstallOps o;
  o.Installed = true;
  Uninstaller u(o);
  u.frame();
  u.w->removeBtn.Click();
  u.frame();
  EXPECT_EQ(u.w->wiz.state().first, kStepIdle);
  EXPECT_EQ(u.frame().Find(kBusy, "text"), nullptr);
  u.w->cancelBtn.Click();
  u.frame();
  EXPECT_TRUE(u.w->wiz.closing());
}

}  // namespace
}  // namespace qm::ui
