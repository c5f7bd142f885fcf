// The layout layer every window is written in: widgets are functions of a layout context that
// give their size; rows and columns with rigid and flexed children, insets, stacks, centring and
// scrolling lists place them. A parent first measures a child (the same function, drawing
// nothing and taking no input), then draws it where it belongs, so sizes are exact pixels from
// dp, never cursor arithmetic.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "base/wait.h"
#include "ui/kit/layout_tree.h"

struct ImDrawList;

namespace qm::ui {

class Frame;
struct ListState;

struct Constraints {
  Point min, max;
  static Constraints Exact(Point p) { return {p, p}; }
  // The same maximum with no minimum.
  Constraints Loose() const { return {{0, 0}, max}; }
  Point Constrain(Point p) const;
};

// A widget's size, and the distance from its top to its first text baseline (0: none).
struct Dims {
  Point size;
  int baseline = 0;
};

class Ctx;
using Widget = std::function<Dims(const Ctx&)>;

// The layout context of one widget call: the constraints it must meet, where it is (window
// pixels), and whether it is only being measured or its input is switched off.
class Ctx {
 public:
  Constraints cs;
  Point origin;
  bool measuring = false;
  bool disabled = false;
  Frame* frame = nullptr;
  // The scrolling list the widget is drawn in (null: none), and the list's area in window pixels.
  const ListState* list = nullptr;
  Rect listArea;

  int Dp(float v) const;  // dp (or sp) to whole pixels
  float PxPerDp() const;
  TimePoint Now() const;

  // The child's size under c, drawing nothing.
  Dims Measure(const Widget& w, Constraints c) const;
  // Lays the child out at `at` (relative to this context) under c; only measures while this
  // context measures.
  Dims Draw(const Widget& w, Constraints c, Point at) const;
  // The same context with its input switched off (when off is true).
  Ctx InputOff(bool off = true) const;

  bool drawing() const { return !measuring; }
  Rect Area(Point size) const { return {origin, {origin.x + size.x, origin.y + size.y}}; }
  // Records a node of the layout tree (only while drawing).
  void Record(Node n) const;
  // The frame's keyboard focus moves in this frame (Frame::Navigating), and the scroll it asks
  // of `list` (Frame::TakeScroll).
  bool Navigating() const;
  float TakeScroll(const ListState* list) const;
  ImDrawList* DrawList() const;
};

// Insets in dp.
struct Inset {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Inset Uniform(float dp) { return {dp, dp, dp, dp}; }
  static Inset Sym(float vertical, float horizontal) { return {vertical, horizontal, vertical, horizontal}; }
  Dims Layout(const Ctx& ctx, const Widget& w) const;
};

enum class Axis { Horizontal, Vertical };
// Where children sit across the axis.
enum class Align { Start, Middle, End, Baseline };

struct FlexChild {
  Widget w;
  float weight = 0;  // 0: rigid (its natural size); otherwise a share of what the rigid ones leave
};
inline FlexChild Rigid(Widget w) { return {std::move(w), 0}; }
inline FlexChild Flexed(float weight, Widget w) { return {std::move(w), weight}; }

// A row or a column. Rigid children get their natural size along the axis (in order), flexed
// ones share the rest by weight and fill their share; across the axis each child is aligned.
// With any flexed child the flex fills the whole length it is given.
struct Flex {
  Axis axis = Axis::Vertical;
  Align align = Align::Start;
  Dims Layout(const Ctx& ctx, const std::vector<FlexChild>& children) const;
};
inline Flex Row(Align a = Align::Start) { return {Axis::Horizontal, a}; }
inline Flex Column(Align a = Align::Start) { return {Axis::Vertical, a}; }

// Children over one another: stacked ones at their natural size aligned in the stack's area,
// expanded ones filling the size of the largest stacked one. Drawn in order (the last on top).
enum class Position { TopLeft, Top, Center, Bottom };
struct StackChild {
  Widget w;
  bool expanded = false;
};
inline StackChild Stacked(Widget w) { return {std::move(w), false}; }
inline StackChild Expanded(Widget w) { return {std::move(w), true}; }
struct Stack {
  Position position = Position::TopLeft;
  Dims Layout(const Ctx& ctx, const std::vector<StackChild>& children) const;
};

// The child centred in all the space the constraints give.
Dims Center(const Ctx& ctx, const Widget& w);
// The child with a minimum width/height forced to the maximum (filling the width).
Dims FillWidth(const Ctx& ctx, const Widget& w);
// A fixed empty area.
Dims Gap(const Ctx& ctx, int w, int h);

// The scroll state of a vertical list, kept by its window from frame to frame.
struct ListState {
  float scroll = 0;         // pixels from the top
  int scrollToItem = -1;    // when set, the next frame brings that item to the top
  float maxScroll = 0;      // as of the last frame
};

// A vertical scrolling list of n items filling the constraints' maximum; only the items in view
// are drawn. The scroll bar's indicator uses `bar` (alpha 150, 200 while hovered).
Dims List(const Ctx& ctx, ListState& state, int n, const std::function<Dims(const Ctx&, int)>& item, Color bar);

}  // namespace qm::ui
