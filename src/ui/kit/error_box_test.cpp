#include "ui/kit/error_box.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "ui/kit/testing.h"

namespace qm::ui {
namespace {

constexpr const char* kCaption = "Quillomar could not start";
const std::string kText =
    "config: the settings file /home/someone/.config/quillomar/config.json cannot be read: permission denied";

class ErrorBoxLayout : public ::testing::Test {
 protected:
  const Tree& run(std::deque<InputEvent> input = {}, Point size = {460, 220}) {
    h_.Run(size, [&](const Ctx& c) { return errorBoxLayout(b_, th_, c); }, std::move(input));
    return h_.Run(size, [&](const Ctx& c) { return errorBoxLayout(b_, th_, c); });
  }
  // The text node that shows `s` (wrapped at a blank or within a path).
  static std::string squeezed(std::string t) {
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '\n' || c == ' '; }), t.end());
    return t;
  }
  const Node* text(const Tree& t, const std::string& s) const {
    for (const Node* n : t.All("text")) {
      if (squeezed(n->text) == squeezed(s)) return n;
    }
    return nullptr;
  }
  testing::Headless h_;
  Theme th_ = newTheme();
  ErrorBox b_{kCaption, kText};
};

TEST_F(ErrorBoxLayout, TheMarkTheCaptionTheWrappedTextAndOneOKButton) {
  const Tree& t = run();
  const Node* mark = t.Find("error", "icon");
  const Node* caption = text(t, kCaption);
  const Node* body = text(t, kText);
  const Node* ok = t.Find("OK", "button");
  ASSERT_TRUE(mark && caption && body && ok) << t.JSON();
  EXPECT_EQ(mark->slot, Slot::Bad);
  EXPECT_EQ(mark->rect.min, (Point{20, 20}));
  EXPECT_EQ(mark->rect.W(), 32);
  EXPECT_EQ(caption->font, "Inter Tight SemiBold");
  EXPECT_EQ(caption->sp, 16);
  EXPECT_EQ(body->slot, Slot::Text);
  EXPECT_EQ(body->sp, 14);
  EXPECT_NE(body->text.find('\n'), std::string::npos);  // wrapped within the window
  EXPECT_GE(caption->rect.min.x, mark->rect.max.x + 14);
  EXPECT_EQ(body->rect.min.x, caption->rect.min.x);
  EXPECT_GT(body->rect.min.y, caption->rect.min.y);
  EXPECT_LE(body->rect.max.x, 460 - 20);
  // The one button, primary, at the lower right corner inside the window's inset.
  EXPECT_EQ(t.All("button").size(), 1u);
  EXPECT_EQ(ok->role, "primary");
  EXPECT_EQ(ok->rect.max, (Point{460 - 20, 220 - 20}));
  EXPECT_GE(ok->rect.min.y, body->rect.max.y + 16);
  EXPECT_FALSE(b_.done);
}

TEST_F(ErrorBoxLayout, ALongTextScrollsAndTheButtonStaysInView) {
  std::string longer;
  for (int i = 0; i < 12; i++) longer += kText + ". ";
  b_.text = longer;
  const Tree& t = run();
  const Node* ok = t.Find("OK", "button");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->rect.max, (Point{460 - 20, 220 - 20}));
  EXPECT_GT(b_.list.maxScroll, 0);
}

TEST_F(ErrorBoxLayout, OKEnterAndEscapeCloseIt) {
  struct Case {
    const char* what;
    std::function<std::deque<InputEvent>(const Tree&)> input;
    bool closes;
  } cases[] = {
      {"OK clicked", [](const Tree& t) { return testing::ClickAt(t.Find("OK", "button")->rect); }, true},
      {"Enter", [](const Tree&) { return std::deque<InputEvent>{testing::KeyEvent(GLFW_KEY_ENTER, true)}; }, true},
      {"Enter of the keypad", [](const Tree&) { return std::deque<InputEvent>{testing::KeyEvent(GLFW_KEY_KP_ENTER, true)}; }, true},
      {"Escape", [](const Tree&) { return std::deque<InputEvent>{testing::KeyEvent(GLFW_KEY_ESCAPE, true)}; }, true},
      {"a letter", [](const Tree&) { return std::deque<InputEvent>{testing::KeyEvent(GLFW_KEY_A, true), testing::CharEvent('a')}; }, false},
      {"Tab", [](const Tree&) { return std::deque<InputEvent>{testing::KeyEvent(GLFW_KEY_TAB, true)}; }, false},
      {"a click beside the button", [](const Tree& t) { return testing::ClickAt(t.Find("error", "icon")->rect); }, false},
  };
  for (const Case& c : cases) {
    b_.done = false;
    const Tree& t = run();
    run(c.input(t));
    EXPECT_EQ(b_.done, c.closes) << c.what;
  }
}

// Without a display the box cannot show: the platform's box then says it on standard error
// (and in the system log), and the program goes on to its end.
TEST(ErrorBoxShown, WithoutADisplayTheTextGoesToStandardError) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        platform::SetMessageBoxHandler(toolkitErrorBox());
        const bool shown = showErrorBox(kCaption, "no display here");
        platform::ShowErrorBox(kCaption, "config: the settings file cannot be read");
        std::exit(shown ? 4 : 3);
      },
      ::testing::ExitedWithCode(3), "Quillomar could not start: config: the settings file cannot be read");
}

}  // namespace
}  // namespace qm::ui
