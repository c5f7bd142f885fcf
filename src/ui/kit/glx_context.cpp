#include "ui/kit/glx_context.h"

#include <cstring>
#include <string_view>

#include "ui/kit/x_error_trap.h"

// X11 last: its macros clash with ordinary C++ names.
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace qm::ui {
namespace {

// GLX_ARB_create_context and GLX_ARB_create_context_profile.
constexpr int kMajor = 0x2091, kMinor = 0x2092, kFlags = 0x2094, kProfile = 0x9126;
constexpr int kForwardCompatible = 0x0002, kCoreProfile = 0x0001;
using CreateContextFn = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
using SwapIntervalExtFn = void (*)(Display*, GLXDrawable, int);
using SwapIntervalMesaFn = int (*)(unsigned);

bool hasWord(const char* list, std::string_view word) {
  std::string_view rest = list ? list : "";
  while (!rest.empty()) {
    const size_t end = rest.find(' ');
    if (rest.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::unique_ptr<GlxContext> GlxContext::Make(_XDisplay* display, unsigned long window) {
  Display* d = display;
  int major = 0, minor = 0;
  if (!d || !glXQueryVersion(d, &major, &minor) || major < 1 || (major == 1 && minor < 3)) return nullptr;
  XWindowAttributes wa{};
  if (!XGetWindowAttributes(d, window, &wa) || !wa.visual) return nullptr;
  const int screen = XScreenNumberOfScreen(wa.screen);
  const char* extensions = glXQueryExtensionsString(d, screen);
  if (!hasWord(extensions, "GLX_ARB_create_context") || !hasWord(extensions, "GLX_ARB_create_context_profile")) {
    return nullptr;
  }
  auto create = reinterpret_cast<CreateContextFn>(ProcAddress("glXCreateContextAttribsARB"));
  if (!create) return nullptr;

  const VisualID visual = XVisualIDFromVisual(wa.visual);
  const int want[] = {GLX_X_RENDERABLE, True,       GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                      GLX_DOUBLEBUFFER, True,       GLX_RED_SIZE,      8,              GLX_GREEN_SIZE,  8,
                      GLX_BLUE_SIZE,    8,          None};
  int n = 0;
  GLXFBConfig* configs = glXChooseFBConfig(d, screen, want, &n);
  GLXFBConfig pick = nullptr;
  for (int i = 0; configs && i < n && !pick; i++) {
    int id = 0;
    if (glXGetFBConfigAttrib(d, configs[i], GLX_VISUAL_ID, &id) == Success && VisualID(id) == visual) pick = configs[i];
  }
  if (configs) XFree(configs);
  if (!pick) return nullptr;

  int glx = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "GLX", &glx, &event, &error)) return nullptr;
  const int attributes[] = {kMajor, 3, kMinor, 3, kProfile, kCoreProfile, kFlags, kForwardCompatible, None};
  GLXContext context = nullptr;
  GLXWindow drawable = 0;
  {
    // A refusal comes as an error of GLX's.
    XErrorTrap trap(d, glx);
    context = create(d, pick, nullptr, True, attributes);
    if (context) drawable = glXCreateWindow(d, pick, window, nullptr);
    if (!context || !drawable || trap.Failed()) {
      if (drawable) glXDestroyWindow(d, drawable);
      if (context) glXDestroyContext(d, context);
      return nullptr;
    }
  }
  return std::unique_ptr<GlxContext>(new GlxContext(d, screen, context, drawable));
}

GlxContext::~GlxContext() {
  glXDestroyWindow(display_, drawable_);
  glXDestroyContext(display_, static_cast<GLXContext>(context_));
}

bool GlxContext::MakeCurrent() {
  return glXMakeContextCurrent(display_, drawable_, drawable_, static_cast<GLXContext>(context_)) == True;
}

void GlxContext::Release() { glXMakeContextCurrent(display_, None, None, nullptr); }

void GlxContext::NoSwapPacing() {
  // As GLFW sets it: the drawable's own interval where the server has that, else the context's.
  if (HasExtension("GLX_EXT_swap_control")) {
    if (auto f = reinterpret_cast<SwapIntervalExtFn>(ProcAddress("glXSwapIntervalEXT"))) f(display_, drawable_, 0);
  } else if (HasExtension("GLX_MESA_swap_control")) {
    if (auto f = reinterpret_cast<SwapIntervalMesaFn>(ProcAddress("glXSwapIntervalMESA"))) f(0);
  }
}

void GlxContext::Swap() { glXSwapBuffers(display_, drawable_); }

bool GlxContext::HasExtension(const char* name) const {
  return hasWord(glXQueryExtensionsString(display_, screen_), name);
}

void* GlxContext::ProcAddress(const char* name) {
  return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

}  // namespace qm::ui
