// Shared by the setup windows' tests: a step the test lets end, and finding a text in a layout
// tree whatever its wrapping.
#pragma once

#include <future>
#include <string>

#include "ui/kit/layout_tree.h"

namespace qm::ui::testing {

// A step that runs until the test lets it end.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void release() { open.set_value(); }
};

// The text with its line breaks (where wrapping put them) read as the blanks they replaced.
inline std::string unwrapped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c != ' ' || out.empty() || out.back() != ' ') {
      out += c;
    }
  }
  return out;
}

// The first text node that reads `text` once unwrapped; null when none.
inline const Node* FindText(const Tree& t, const std::string& text) {
  for (const Node* n : t.All("text")) {
    if (unwrapped(n->text) == text) return n;
  }
  return nullptr;
}

}  // namespace qm::ui::testing
