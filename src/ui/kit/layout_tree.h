// The layout tree: what a frame drew, as rectangles with their texts, fonts and colour slots, so
// tests (and a person reading a dump) can check a window without looking at pixels.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ui/kit/theme.h"

namespace qm::ui {

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  Point min, max;
  int W() const { return max.x - min.x; }
  int H() const { return max.y - min.y; }
  bool Contains(const Rect& r) const {
    return r.min.x >= min.x && r.min.y >= min.y && r.max.x <= max.x && r.max.y <= max.y;
  }
  bool Empty() const { return W() <= 0 || H() <= 0; }
  // The part both cover: empty, at no size, where they do not meet.
  Rect Intersect(const Rect& r) const {
    Rect o{{std::max(min.x, r.min.x), std::max(min.y, r.min.y)}, {std::min(max.x, r.max.x), std::min(max.y, r.max.y)}};
    o.max = {std::max(o.max.x, o.min.x), std::max(o.max.y, o.min.y)};
    return o;
  }
  // The smallest rectangle around both; an empty one adds nothing.
  Rect Union(const Rect& r) const {
    if (r.Empty()) return *this;
    if (Empty()) return r;
    return {{std::min(min.x, r.min.x), std::min(min.y, r.min.y)}, {std::max(max.x, r.max.x), std::max(max.y, r.max.y)}};
  }
  bool operator==(const Rect&) const = default;
};

struct Node {
  std::string kind;      // "fill", "outline", "text", "button", "field", "switch", "checkbox", ...
  Rect rect;             // in window pixels
  std::string text;      // a text's content (as drawn, after truncation), a button's label
  std::string font;      // "Inter Tight SemiBold" and the like, for texts
  float sp = 0;          // text size
  Slot slot = Slot::None;   // the colour slot of the text or of the fill
  Slot back = Slot::None;   // a control's background slot
  int radius = 0;        // corner radius in pixels
  int value = 0;         // an outline's line width, a progress bar's fill width (pixels)
  bool disabled = false; // drawn with its input switched off
  bool focused = false;  // an editor that has the keyboard focus
  std::string role;      // what it is for the window ("primary", "secondary", "danger", "placeholder", ...)
};

class Tree {
 public:
  void Add(Node n) { nodes_.push_back(std::move(n)); }
  void Clear() { nodes_.clear(); }
  const std::vector<Node>& Nodes() const { return nodes_; }

  // The first node of `kind` (any kind when empty) whose text equals `text`; null when none.
  const Node* Find(const std::string& text, const std::string& kind = "") const;
  // Every node of `kind`.
  std::vector<const Node*> All(const std::string& kind) const;
  // The whole tree as JSON, one node per line.
  std::string JSON() const;

 private:
  std::vector<Node> nodes_;
};

}  // namespace qm::ui
