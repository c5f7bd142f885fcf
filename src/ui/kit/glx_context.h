// A window's OpenGL 3.3 core context, made on its X window here rather than by GLFW. GLFW reads
// some fifteen attributes of every framebuffer configuration the server offers, twice a window,
// and Mesa finds a configuration by walking the list of all of them for each attribute: with
// Xvfb's 840 configurations that was about 27 ms of every window's start. Here the server's
// own matching picks the configurations, and the first whose visual is the window's is taken.
// The header names no X type, so the kit's names stay clear of Xlib's macros.
#pragma once

#include <memory>

struct _XDisplay;

namespace qm::ui {

class GlxContext {
 public:
  // The context and its drawable for `window` (made with the screen's default visual, as GLFW
  // makes a window without a client API); none where the server or the visual cannot have it,
  // and then the caller makes the window GLFW's way.
  static std::unique_ptr<GlxContext> Make(_XDisplay* display, unsigned long window);
  // Not current on any thread by then.
  ~GlxContext();
  GlxContext(const GlxContext&) = delete;
  GlxContext& operator=(const GlxContext&) = delete;

  // Current on the calling thread, or none current there (Release).
  bool MakeCurrent();
  void Release();
  // No pacing of swaps (the frames come from events), as far as the server lets it be set.
  void NoSwapPacing();
  void Swap();

  // The drawable the context draws to, for GLX's own calls on it.
  unsigned long Drawable() const { return drawable_; }
  // Whether the server's GLX has the extension `name`.
  bool HasExtension(const char* name) const;
  static void* ProcAddress(const char* name);

 private:
  GlxContext(_XDisplay* display, int screen, void* context, unsigned long drawable)
      : display_(display), screen_(screen), context_(context), drawable_(drawable) {}

  _XDisplay* display_;
  int screen_;
  void* context_;           // GLXContext
  unsigned long drawable_;  // GLXWindow
};

}  // namespace qm::ui
