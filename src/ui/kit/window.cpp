#include "ui/kit/window.h"

// Before Xlib, whose macros (Bool) would spoil the kit's names.
#include "ui/kit/brand.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>
#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <stb/stb_image_write.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "base/buildinfo.h"
#include "platform/desktop.h"
#include "platform/held_folder.h"
#include "ui/kit/frame.h"
#include "ui/kit/glx_context.h"
#include "ui/kit/image.h"
#include "ui/kit/scale.h"
#include "ui/kit/window_put.h"

namespace qm::ui {

namespace {

// The UI thread's work list: what window tasks ask of GLFW, run between its events.
struct UiThread {
  std::mutex mu;
  std::deque<std::function<void()>> commands;
  std::atomic<bool> running{false};
  std::atomic<bool> quit{false};
  // Windows not torn down yet, and whether the program is ending (no window opens any more);
  // both under mu.
  std::vector<WindowImpl*> open;
  bool closing = false;
  std::thread::id id;
  GLFWcursor* cursors[4] = {};
  // What wakes the UI thread's wait (-1: none could be made, GLFW's own empty event serves).
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Windows' tasks that are talking to the X server (XDrawing), and whether the UI thread holds
  // off the connection meanwhile (waitEvents).
  std::atomic<int> drawing{0};
  std::atomic<bool> holding{false};
};
UiThread& ui() {
  static UiThread* u = new UiThread();
  return *u;
}

// Any thread: the UI thread looks at its work and its events.
void wakeUi() {
  UiThread& u = ui();
  if (u.wakeFd < 0) {
    glfwPostEmptyEvent();
    return;
  }
  const uint64_t one = 1;
  (void)!::write(u.wakeFd, &one, sizeof one);
}

// UI thread: waits for X events, a wake-up or `until`, then handles the events. The X
// connection is shared with the windows' tasks, whose drawing waits for replies on it: a reply
// makes the connection readable, but only the thread waiting for it may read it, so a wait on
// the connection returns at once, again and again, until that thread has run (glfwWaitEvents
// spins so). While a task draws, or when the connection is readable with nothing for this
// thread, the wait is for the wake-up alone, which the task gives when it is done, and for a
// few milliseconds at most. A library's own round trip on the connection, outside any drawing
// this knows of, can leave events in Xlib's queue with nothing left to read: no wait is longer
// than a second, so they are handled within one.
void waitEvents(std::optional<std::chrono::steady_clock::time_point> until) {
  UiThread& u = ui();
  if (u.wakeFd < 0) {
    if (!until) {
      glfwWaitEvents();
    } else {
      glfwWaitEventsTimeout(std::max(std::chrono::duration<double>(*until - std::chrono::steady_clock::now()).count(), 0.001));
    }
    return;
  }
  constexpr int kHoldMs = 4;
  constexpr int kLongestMs = 1000;
  ::Display* d = glfwGetX11Display();
  bool readableForOthers = false;
  for (;;) {
    if (XPending(d) > 0) break;  // (which sends what is buffered first)
    int ms = kLongestMs;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ms = int(std::min<int64_t>(left.count(), kLongestMs));
    }
    // Marked before the tasks are looked at: a task that ends its drawing after the look sees
    // the mark and wakes this.
    u.holding.store(true);
    const bool hold = readableForOthers || u.drawing.load() > 0;
    if (hold) ms = std::min(ms, kHoldMs);
    if (!hold) u.holding.store(false);
    pollfd fds[2] = {{ConnectionNumber(d), short(hold ? 0 : POLLIN), 0}, {u.wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    u.holding.store(false);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents != 0 || (fds[0].revents & ~POLLIN) != 0) break;  // woken, or the connection failed
    // Readable, with nothing for this thread: a reply that another thread waits for.
    readableForOthers = (fds[0].revents & POLLIN) != 0 && XPending(d) == 0;
    if (!readableForOthers && fds[0].revents != 0) break;
  }
  uint64_t n;
  (void)!::read(u.wakeFd, &n, sizeof n);
  glfwPollEvents();
}

// A window's task talks to the X server (it draws) for as long as this lives. After it, events
// its calls read off the connection wait in Xlib's queue, where the UI thread, asleep in poll,
// would not see them: the UI thread is woken to take them, and when it held off for the drawing.
class XDrawing {
 public:
  XDrawing() { ui().drawing.fetch_add(1); }
  ~XDrawing() {
    UiThread& u = ui();
    u.drawing.fetch_sub(1);
    if (u.wakeFd < 0 || u.holding.load() || XEventsQueued(glfwGetX11Display(), QueuedAfterReading) > 0) wakeUi();
  }
  XDrawing(const XDrawing&) = delete;
  XDrawing& operator=(const XDrawing&) = delete;
};

// Runs fn on the UI thread; waits for it when asked.
void onUi(std::function<void()> fn, bool wait) {
  UiThread& u = ui();
  if (std::this_thread::get_id() == u.id) {
    fn();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  {
    std::lock_guard<std::mutex> lk(u.mu);
    if (wait) {
      u.commands.push_back([&fn, &done] {
        fn();
        done.set_value();
      });
    } else {
      u.commands.push_back(std::move(fn));
    }
  }
  wakeUi();
  if (wait) f.wait();
}

std::atomic<bool> gContextsByGlfw{false};

std::string glfwFailure() {
  const char* text = nullptr;
  glfwGetError(&text);
  return text ? text : "unknown failure";
}

}  // namespace

bool ToolkitRunning() { return ui().running.load(); }

void ContextsByGlfw(bool yes) { gContextsByGlfw.store(yes); }

std::string ToolkitDisplay() {
  if (!ToolkitRunning()) return "";
  ::Display* d = glfwGetX11Display();
  return d ? DisplayString(d) : "";
}

namespace {
// Keeps the OpenGL driver's libraries loaded once GLFW lets them go. Only a test process starts
// and stops the toolkit; were the driver unloaded with its static data, what it still holds
// would read as leaked to LeakSanitizer.
void pinGLDriver() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) -> int {
        std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        for (std::string_view part : {"/dri/", "libGLX_mesa", "libgallium", "libGL.so", "libGLX.so", "libglapi"}) {
          if (name.find(part) != std::string_view::npos) {
            (void)dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            break;
          }
        }
        return 0;
      },
      nullptr);
}

// Returns whether every window was torn down; GLFW ends when it was, or when `always`. When
// GLFW cannot start (no display), `run` is not run: with `noStart` its reason is given there,
// else the process ends with status 1.
bool runLoop(std::function<void()> run, bool always, std::optional<std::string>* noStart = nullptr) {
  UiThread& u = ui();
  u.id = std::this_thread::get_id();
  glfwInitHint(GLFW_JOYSTICK_HAT_BUTTONS, GLFW_FALSE);
  if (!glfwInit()) {
    if (noStart) {
      *noStart = glfwFailure();
      u.id = std::thread::id();
      return false;
    }
    std::fprintf(stderr, "quillomar: the window toolkit could not start: %s\n", glfwFailure().c_str());
    std::fflush(nullptr);
    std::exit(1);
  }
  u.cursors[int(Cursor::Arrow)] = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
  u.cursors[int(Cursor::Text)] = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
  u.cursors[int(Cursor::Hand)] = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
  u.cursors[int(Cursor::Crosshair)] = glfwCreateStandardCursor(GLFW_CROSSHAIR_CURSOR);
  u.quit = false;
  {
    std::lock_guard<std::mutex> lk(u.mu);
    u.closing = false;
  }
  u.running = true;
  std::thread task([run = std::move(run)] {
    run();
    // Windows of other tasks close with the program, and the loop serves them while they do.
    CloseAllWindows();
    ui().quit = true;
    wakeUi();
  });
  // A window whose task no longer reads its events would keep the program from ending: the
  // loop waits for such windows this long.
  constexpr auto kClosingWait = std::chrono::seconds(10);
  std::optional<std::chrono::steady_clock::time_point> closingUntil;
  bool settled = false;
  for (;;) {
    if (u.quit) {
      const auto now = std::chrono::steady_clock::now();
      if (!closingUntil) closingUntil = now + kClosingWait;
      std::lock_guard<std::mutex> lk(u.mu);
      settled = u.open.empty() && u.commands.empty();
      if (settled || now >= *closingUntil) break;
    }
    waitEvents(closingUntil);
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> lk(u.mu);
      todo.swap(u.commands);
    }
    for (auto& fn : todo) fn();
  }
  task.join();
  // Work that the task left behind (a window destroyed at its very end) still runs here.
  std::deque<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lk(u.mu);
    todo.swap(u.commands);
  }
  for (auto& fn : todo) fn();
  u.running = false;
  // Every window of the run is gone; the X connection goes with GLFW (a test's X server may
  // stop next).
  if (settled || always) {
    pinGLDriver();
    glfwTerminate();
  }
  return settled;
}
}  // namespace

void RunToolkit(std::function<void()> run) { runLoop(std::move(run), true); }

bool TryRunToolkit(std::function<void()> run) {
  std::optional<std::string> noStart;
  runLoop(std::move(run), true, &noStart);
  return !noStart;
}

void Main(std::function<void()> run) { Main(std::move(run), nullptr); }

void Main(std::function<void()> run, std::function<void(const std::string& why)> noToolkit) {
  std::optional<std::string> noStart;
  const bool settled = runLoop(std::move(run), false, &noStart);
  if (noStart) {
    if (noToolkit) noToolkit(*noStart);
    std::fprintf(stderr, "quillomar: the window toolkit could not start: %s\n", noStart->c_str());
    std::fflush(nullptr);
    std::exit(1);
  }
  if (settled) {
    // Every window has closed and its task has torn it down: the process ends as a return from
    // main does, so what waits for the end (peer connections still closing) runs first.
    std::exit(0);
  }
  // A window's task stopped answering and may still be drawing: end without running
  // destructors under it.
  std::fflush(nullptr);
  _exit(0);
}

// The state one window shares between the UI thread (events, the native window) and its task
// (frames, drawing).
class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
 public:
  explicit WindowImpl(const WindowOptions& o) : opts_(o), clock_(o.clock ? o.clock : &SystemClock()) {
#if QUILLOMAR_TEST_HOOKS
    // Only builds with the tests' hooks write layout trees: a tree holds every text the window
    // shows, the access password among them.
    if (const char* d = std::getenv("QUILLOMAR_LAYOUT_DUMP"); d && *d) openDump(d);
#endif
  }

  // Task, once the window is there: the UI thread gives it the icon (the window manager keeps
  // its own copy). It runs before any later work of this window on the UI thread.
  void giveIcon() {
    if (icon_.empty() || !win_) return;
    onUi([w = win_, icon = std::move(icon_)]() mutable {
      std::vector<GLFWimage> images;
      for (auto& [px, rgba] : icon) images.push_back(GLFWimage{px, px, rgba.data()});
      glfwSetWindowIcon(w, int(images.size()), images.data());
    }, false);
    icon_.clear();
  }

  // Task, once the window has its icon: the UI thread shows it.
  void show() {
    if (!win_) return;
    onUi([w = win_] { glfwShowWindow(w); }, false);
  }

  // Task: the brand mark at each size of the program's icon, for the window manager (made once
  // for the process, with the marks the windows draw).
  void prepareIcon() {
    for (int px : platform::kIconSizes) {
      std::shared_ptr<Image> mark = MarkCache::Shared().At(px);
      if (!mark) continue;
      std::vector<uint8_t> rgba;
      Point size;
      mark->Read([&](const uint8_t* p, Point sz) {
        size = sz;
        rgba.assign(p, p + size_t(sz.x) * size_t(sz.y) * 4);
      });
      if (size.x == px && size.y == px) icon_.emplace_back(px, std::move(rgba));
    }
  }

#if QUILLOMAR_TEST_HOOKS
  // The first window of the process writes to that file, each later one to a file of its own
  // beside it (".2", ".3", ...), so a session window leaves the main window's tree alone. The
  // file is written in its folder, never through a link; a root process writes only into a
  // folder that is root's alone, so a user's variable (sudo -E) cannot point it anywhere else.
  void openDump(const std::string& path) {
    static std::atomic<int> windows{0};
    const int n = ++windows;
    const std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
    const std::string name = p.filename().string() + (n > 1 ? "." + std::to_string(n) : "");
    auto refuse = [&](const std::string& why) {
      std::fprintf(stderr, "quillomar: QUILLOMAR_LAYOUT_DUMP=%s is not written: %s\n", path.c_str(), why.c_str());
    };
    auto folder = ::geteuid() == 0 ? platform::OpenRootOnlyFolder(p.parent_path().string())
                                   : platform::OpenFolder(p.parent_path().string());
    if (!folder.ok()) return refuse(folder.error().Message());
    // Something else in the file's place was put there by someone: leave it be.
    struct stat st{};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return refuse(folder->pathOf(name) + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a plain file"));
    }
    dumpFolder_.emplace(std::move(*folder));
    dumpName_ = name;
  }
#endif

  // UI thread: makes the native window.
  bool create() {
    auto hints = [](bool ownContext) {
      glfwDefaultWindowHints();
      // Every window is the program's: one class, so a taskbar groups them and knows them by the
      // menu entry's StartupWMClass (GLFW would name each after its title).
      glfwWindowHintString(GLFW_X11_CLASS_NAME, platform::kWindowClass);
      glfwWindowHintString(GLFW_X11_INSTANCE_NAME, platform::kWindowInstance);
      // Shown once it has its icon (show).
      glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
      if (ownContext) {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        return;
      }
      glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
      glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
      glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
      glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    };
    float scale = opts_.scale;
    if (scale <= 0) {
      float sx = 1, sy = 1;
      if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &sx, &sy);
      scale = sx > 0 ? sx : 1;
    }
    auto px = [scale](float dp) { return std::max(1, int(std::lround(dp * scale))); };
    // The context is ours where the server lets us make it (see glx_context.h), else GLFW's.
    if (!gContextsByGlfw.load()) {
      hints(true);
      win_ = glfwCreateWindow(px(opts_.widthDp), px(opts_.heightDp), opts_.title.c_str(), nullptr, nullptr);
      if (win_) glx_ = GlxContext::Make(glfwGetX11Display(), glfwGetX11Window(win_));
      if (win_ && !glx_) {
        glfwDestroyWindow(win_);
        win_ = nullptr;
      }
    }
    if (!win_) {
      hints(false);
      win_ = glfwCreateWindow(px(opts_.widthDp), px(opts_.heightDp), opts_.title.c_str(), nullptr, nullptr);
    }
    if (!win_) {
      failure_ = glfwFailure();
      return false;
    }
    if (opts_.minWidthDp > 0 || opts_.minHeightDp > 0) {
      glfwSetWindowSizeLimits(win_, px(opts_.minWidthDp), px(opts_.minHeightDp), GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    native_ = glfwGetX11Window(win_);
    glfwSetWindowUserPointer(win_, this);
    int w = 0, h = 0;
    glfwGetFramebufferSize(win_, &w, &h);
    float cx = 1, cy = 1;
    glfwGetWindowContentScale(win_, &cx, &cy);
    {
      std::lock_guard<std::mutex> lk(mu_);
      focused_ = glfwGetWindowAttrib(win_, GLFW_FOCUSED) != 0;
      size_ = {w, h};
      scale_ = opts_.scale > 0 ? opts_.scale : cx;
    }
    glfwSetCursorPosCallback(win_, [](GLFWwindow* win, double x, double y) {
      self(win)->push({InputEvent::MouseMove, float(x), float(y)});
    });
    glfwSetMouseButtonCallback(win_, [](GLFWwindow* win, int button, int action, int) {
      InputEvent e{InputEvent::MouseButton};
      e.code = button;
      e.down = action == GLFW_PRESS;
      self(win)->push(e);
    });
    glfwSetScrollCallback(win_, [](GLFWwindow* win, double dx, double dy) {
      self(win)->push({InputEvent::Scroll, float(dx), float(dy)});
    });
    glfwSetKeyCallback(win_, [](GLFWwindow* win, int key, int, int action, int mods) {
      InputEvent e{InputEvent::Key};
      e.code = key;
      e.mods = mods;
      if (action == GLFW_REPEAT) {  // the X server's auto-repeat: one more press per repeat
        e.down = false;
        e.repeat = true;
        self(win)->push(e);
      }
      e.down = action != GLFW_RELEASE;
      self(win)->push(e);
    });
    glfwSetCharCallback(win_, [](GLFWwindow* win, unsigned cp) {
      InputEvent e{InputEvent::Char};
      e.cp = cp;
      self(win)->push(e);
    });
    glfwSetWindowFocusCallback(win_, [](GLFWwindow* win, int focused) {
      InputEvent e{InputEvent::Focus};
      e.down = focused != 0;
      WindowImpl* s = self(win);
      {
        std::lock_guard<std::mutex> lk(s->mu_);
        s->focused_ = e.down;
      }
      s->push(e);
    });
    glfwSetCursorEnterCallback(win_, [](GLFWwindow* win, int entered) {
      if (!entered) self(win)->push({InputEvent::Leave});
    });
    glfwSetFramebufferSizeCallback(win_, [](GLFWwindow* win, int w, int h) {
      WindowImpl* s = self(win);
      std::lock_guard<std::mutex> lk(s->mu_);
      s->size_ = {w, h};
      s->wakeLocked();
    });
    glfwSetWindowContentScaleCallback(win_, [](GLFWwindow* win, float x, float) {
      WindowImpl* s = self(win);
      std::lock_guard<std::mutex> lk(s->mu_);
      if (s->opts_.scale <= 0) s->scale_ = x;
      s->wakeLocked();
    });
    glfwSetWindowRefreshCallback(win_, [](GLFWwindow* win) {
      WindowImpl* s = self(win);
      std::lock_guard<std::mutex> lk(s->mu_);
      s->exposed_ = true;  // what the window showed is gone: the next frame draws it whole
      s->wakeLocked();
    });
    glfwSetWindowCloseCallback(win_, [](GLFWwindow* win) {
      glfwSetWindowShouldClose(win, GLFW_FALSE);  // the window's task decides, then destroys it
      WindowImpl* s = self(win);
      std::lock_guard<std::mutex> lk(s->mu_);
      if (s->opts_.holdClose) {
        s->closeAsked_ = true;
        s->wakeLocked();
        return;
      }
      s->closeRequested_ = true;
      s->cv_.notify_all();
    });
    return true;
  }

  static WindowImpl* self(GLFWwindow* w) { return static_cast<WindowImpl*>(glfwGetWindowUserPointer(w)); }

  void push(const InputEvent& e) {
    std::lock_guard<std::mutex> lk(mu_);
    input_.push_back(e);
    wakeLocked();
  }
  void wake() {
    std::lock_guard<std::mutex> lk(mu_);
    wakeLocked();
  }
  void wakeLocked() {
    frameWanted_ = true;
    cv_.notify_all();
  }
  void wakeAt(TimePoint t) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!redrawAt_ || t < *redrawAt_) redrawAt_ = t;
    cv_.notify_all();
  }
  // UI thread: between the window's own size and the primary monitor's whole screen.
  void setFullscreen(bool on) {
    if (!win_) return;
    GLFWmonitor* now = glfwGetWindowMonitor(win_);
    if (on && !now) {
      GLFWmonitor* m = glfwGetPrimaryMonitor();
      const GLFWvidmode* mode = m ? glfwGetVideoMode(m) : nullptr;
      if (!mode) return;
      glfwGetWindowPos(win_, &windowed_[0], &windowed_[1]);
      glfwGetWindowSize(win_, &windowed_[2], &windowed_[3]);
      glfwSetWindowMonitor(win_, m, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else if (!on && now) {
      glfwSetWindowMonitor(win_, nullptr, windowed_[0], windowed_[1], windowed_[2], windowed_[3], 0);
    }
    std::lock_guard<std::mutex> lk(mu_);
    fullscreen_ = glfwGetWindowMonitor(win_) != nullptr;
    wakeLocked();
  }

  void requestClose() {
    std::lock_guard<std::mutex> lk(mu_);
    closeRequested_ = true;
    cv_.notify_all();
  }

  // Task: waits for the next event and, for a frame, starts it.
  Window::EventKind next() {
    if (gone_) return Window::EventKind::Destroy;
    std::deque<InputEvent> input;
    Point size;
    float scale;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (closeRequested_) break;
        if (frameWanted_) break;
        if (redrawAt_ && clock_->Now() >= *redrawAt_) break;
        if (redrawAt_) {
          cv_.wait_for(lk, *redrawAt_ - clock_->Now());
        } else {
          cv_.wait(lk);
        }
      }
      if (closeRequested_) {
        lk.unlock();
        teardown();
        return Window::EventKind::Destroy;
      }
      frameWanted_ = false;
      if (redrawAt_ && clock_->Now() >= *redrawAt_) redrawAt_.reset();
      input.swap(input_);
      size = size_;
      scale = scale_;
      fe_.focused_ = focused_;
      fe_.fullscreen_ = fullscreen_;
      fe_.closeAsked_ = closeAsked_;
      closeAsked_ = false;
    }
    startFrame(size, scale, input);
    return Window::EventKind::Frame;
  }

  void startFrame(Point size, float scale, std::deque<InputEvent>& input) {
    imgui_ = std::unique_lock<ToolkitLock>(Frame::Lock());
    if (!contextCurrent_) {
      XDrawing talking;  // making the context current and asking what it can do wait for replies
      makeCurrent();
      // Frames come only from events; nothing to pace.
      if (glx_) {
        glx_->NoSwapPacing();
      } else {
        glfwSwapInterval(0);
      }
      findPartialShow();
    }
    bool more = false;
    TimePoint now = clock_->Now();
    Ctx c = frame_->Begin(size, scale, now, input, &more, [this](bool rebuilt) {
      if (!backend_) {
        ImGui_ImplOpenGL3_Init("#version 330 core");
        backend_ = true;
        textures_ = std::make_unique<Textures>();
        frame_->texture = [t = textures_.get()](const std::shared_ptr<Image>& img) { return t->Use(img); };
      } else if (rebuilt) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        fontsRebuilt_ = true;  // texts anywhere may look different
      }
      ImGui_ImplOpenGL3_NewFrame();
    });
    if (!input.empty()) {
      // What one frame could not take goes first into the next one.
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = input.rbegin(); it != input.rend(); ++it) input_.push_front(*it);
      frameWanted_ = true;
    }
    fe_.ctx_ = c;
    fe_.size_ = size;
    fe_.scale_ = scale;
    fe_.now_ = now;
    fe_.owner_ = this;
  }

  // Task: ends the frame, renders it and shows it.
  void present() {
    if (!imgui_.owns_lock()) return;
    frame_->End();
    bool again = frame_->RedrawNow() || frame_->FontsWanted();
    {
      std::lock_guard<std::mutex> lk(mu_);
      fe_.settled_ = !again && input_.empty() && !frameWanted_;
    }
    // A frame that took input gets one more, for what the input changed.
    if (again || frame_->InputThisFrame()) wake();
    if (auto at = frame_->RedrawAt()) wakeAt(*at);
    Cursor want = frame_->WantedCursor();
    if (want != cursorShown_) {
      cursorShown_ = want;
      GLFWwindow* w = win_;
      onUi([w, want] { glfwSetCursor(w, ui().cursors[int(want)]); }, false);
    }
    if (auto text = frame_->TakeClipboardWrite()) {
      GLFWwindow* w = win_;
      onUi([w, t = std::move(*text)] { glfwSetClipboardString(w, t.c_str()); }, false);
    }
    // A frame laid out with a size or character the atlas lacks would show its texts in another
    // size for a moment (the first frame of a window always does: it learns the sizes it draws):
    // it is not shown, and the next one, with the atlas rebuilt, is drawn whole.
    if (frame_->FontsWanted()) {
      fe_.put_ = {};
      fe_.limited_ = false;
      fe_.redrawn_ = 0;
      fe_.putDirect_ = 0;
      fe_.uploaded_ = 0;
      imgui_.unlock();
      return;
    }
    const Point s = fe_.size_;
    const Rect all{{0, 0}, s};
    const FrameEvent::PutRequest put = std::move(fe_.put_);
    fe_.put_ = {};
    std::optional<XDrawing> talking;
    talking.emplace();
    const std::optional<Rect> limit = damagedArea(s);
    Rect area = limit.value_or(all);
    // What goes straight into the window from an image, past OpenGL.
    Rect direct;
    if (limit && put.img) {
      const Rect part = clipTo(put.part.Intersect(put.to), s);
      if (part.W() > 0 && part.H() > 0) {
        if (area.Intersect(put.to).Empty() && canPutDirect(s)) {
          direct = part;
        } else {
          area = area.Union(part);
        }
      }
    }
    fe_.redrawn_ = uint64_t(area.W()) * uint64_t(area.H());
    fe_.putDirect_ = 0;
    const bool whole = area == all;
    if (fe_.redrawn_ > 0) {
      // The image put straight needs no texture: the frame draws nothing of it.
      if (textures_) textures_->Sync(direct.W() > 0 ? put.img.get() : nullptr);
      const Color bg = pal().Window();
      glViewport(0, 0, s.x, s.y);
      glClearColor(float(bg.r) / 255, float(bg.g) / 255, float(bg.b) / 255, 1);
      if (!whole) {
        // GL counts rows from the bottom.
        glEnable(GL_SCISSOR_TEST);
        glScissor(area.min.x, s.y - area.max.y, area.W(), area.H());
        clipDrawData(frame_->DrawData(), area);
      }
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(frame_->DrawData());
      if (!whole) glDisable(GL_SCISSOR_TEST);
    }
    if (textures_) {
      textures_->EndFrame();
      fe_.uploaded_ = textures_->LastUploaded();
    }
    if (fe_.capture_ && s.x > 0 && s.y > 0) {
      std::vector<uint8_t> raw(size_t(s.x) * size_t(s.y) * 4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, s.x, s.y, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
      fe_.pixels_.resize(raw.size());
      const size_t row = size_t(s.x) * 4;
      for (int y = 0; y < s.y; y++) {
        std::copy_n(raw.data() + size_t(s.y - 1 - y) * row, row, fe_.pixels_.data() + size_t(y) * row);
      }
    }
    std::string dump = dumpFolder_ ? frame_->LastTree().JSON() : std::string();
    imgui_.unlock();
    if (fe_.redrawn_ > 0) {
      if (!whole && copySubBuffer_) {
        // Only the part redrawn goes to the window; the rest of it stays as shown.
        copySubBuffer_(glfwGetX11Display(), drawable(), area.min.x, s.y - area.max.y, area.W(), area.H());
      } else {
        swap();
      }
      kept_ = s;
    }
    // After the frame's own part, on the same connection: the server shows them in this order.
    if (direct.W() > 0) putScaled(put, direct, s);
    talking.reset();
    // Written once the frame is on the screen, so a reader of the tree finds its pixels there.
    if (!dump.empty()) (void)dumpFolder_->writeFile(dumpName_, dump, 0644, false);
  }

  // Task: the window's context, ours or GLFW's, current on this thread, its frame shown, and
  // let go; and the GLX drawable it draws to.
  void makeCurrent() {
    if (glx_) {
      glx_->MakeCurrent();
    } else {
      glfwMakeContextCurrent(win_);
    }
    contextCurrent_ = true;
  }
  void swap() {
    if (glx_) {
      glx_->Swap();
    } else {
      glfwSwapBuffers(win_);
    }
  }
  void releaseContext() {
    if (glx_) {
      glx_->Release();
    } else {
      glfwMakeContextCurrent(nullptr);
    }
  }
  unsigned long drawable() { return glx_ ? glx_->Drawable() : glfwGetGLXWindow(win_); }

  // Task, once the context is current: how this window can show part of a frame. Copying a
  // part of the back buffer to the window (Mesa's software renderer has it) shows what was
  // redrawn there and leaves the rest of the window as it was; else a swap whose back buffer is
  // reported to hold the frame before (buffer age 1) can be drawn into in part.
  void findPartialShow() {
    auto has = [this](const char* name) { return glx_ ? glx_->HasExtension(name) : glfwExtensionSupported(name) != 0; };
    auto proc = [this](const char* name) {
      return glx_ ? GlxContext::ProcAddress(name) : reinterpret_cast<void*>(glfwGetProcAddress(name));
    };
    if (has("GLX_MESA_copy_sub_buffer")) copySubBuffer_ = reinterpret_cast<CopySubBufferFn>(proc("glXCopySubBufferMESA"));
    if (!copySubBuffer_ && has("GLX_EXT_buffer_age")) {
      queryDrawable_ = reinterpret_cast<QueryDrawableFn>(proc("glXQueryDrawable"));
    }
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const std::string_view name = renderer ? renderer : "";
    for (std::string_view soft : {"llvmpipe", "softpipe", "Software Rasterizer"}) {
      if (name.find(soft) != std::string_view::npos) software_ = true;
    }
  }

  // Task: the part of the window this frame draws, when it may draw a part alone (the frame
  // said what changed, the window still shows the frame before and can show a part): what the
  // frame said changed, cut to the window. Otherwise nothing: the frame draws all of it.
  std::optional<Rect> damagedArea(Point s) {
    const bool limited = fe_.limited_;
    fe_.limited_ = false;
    bool exposed;
    {
      std::lock_guard<std::mutex> lk(mu_);
      exposed = exposed_;
      exposed_ = false;
    }
    const bool rebuilt = fontsRebuilt_;
    fontsRebuilt_ = false;
    // After a change of size the first whole frame may still go into a back buffer of the old
    // size (the software renderer learns the window's size again only at a swap), which leaves
    // the window showing a displaced picture; a second whole frame, drawn after that swap, puts
    // it right before any frame is limited again.
    if (kept_ != s) wholeAgain_ = 2;
    if (wholeAgain_ > 0) {
      if (--wholeAgain_ > 0) wake();
      return std::nullopt;
    }
    if (!limited || exposed || rebuilt || fe_.capture_ || s.x <= 0 || s.y <= 0) return std::nullopt;
    if (!copySubBuffer_) {
      unsigned age = 0;
      if (!queryDrawable_) return std::nullopt;
      queryDrawable_(glfwGetX11Display(), drawable(), kBackBufferAge, &age);
      if (age != 1) return std::nullopt;
    }
    const Rect r = clipTo(fe_.damage_, s);
    if (r.W() == 0 || r.H() == 0) return Rect{};
    return r;
  }

  static Rect clipTo(Rect r, Point s) {
    r.min.x = std::clamp(r.min.x, 0, s.x);
    r.min.y = std::clamp(r.min.y, 0, s.y);
    r.max.x = std::clamp(r.max.x, r.min.x, s.x);
    r.max.y = std::clamp(r.max.y, r.min.y, s.y);
    return r;
  }
  // Task: whether a limited frame of size `s` can put a picture straight into the window: a
  // software renderer that shows parts of frames by copying them from the back buffer, and a
  // window whose pixels this can write.
  bool canPutDirect(Point s) {
    if (!software_ || !copySubBuffer_ || !win_) return false;
    if (!putter_) putter_ = std::make_unique<WindowPut>(glfwGetX11Display(), glfwGetX11Window(win_));
    return putter_->Usable() && putter_->Pixels(s) != nullptr;
  }

  // Task: the part `direct` of the window, from the request's image scaled into its rectangle.
  void putScaled(const FrameEvent::PutRequest& put, Rect direct, Point s) {
    uint8_t* pixels = putter_->Pixels(s);
    if (!pixels) return;
    const size_t stride = putter_->Stride();
    const Point to{put.to.W(), put.to.H()};
    const Rect within{{direct.min.x - put.to.min.x, direct.min.y - put.to.min.y},
                      {direct.max.x - put.to.min.x, direct.max.y - put.to.min.y}};
    put.img->Read([&](const uint8_t* rgba, Point size) {
      scaler_.Scale(rgba, size_t(size.x) * 4, size, to, within,
                    pixels + size_t(direct.min.y) * stride + size_t(direct.min.x) * 4, stride, LinearScaler::Order::BGRX);
    });
    putter_->Put(direct);
    fe_.putDirect_ = uint64_t(direct.W()) * uint64_t(direct.H());
  }

  // Narrows every draw command's clip rectangle to `area`; the renderer skips those left empty.
  static void clipDrawData(ImDrawData* dd, Rect area) {
    if (!dd) return;
    for (int i = 0; i < dd->CmdListsCount; i++) {
      for (ImDrawCmd& cmd : dd->CmdLists[i]->CmdBuffer) {
        ImVec4& c = cmd.ClipRect;
        c.x = std::max(c.x, float(area.min.x));
        c.y = std::max(c.y, float(area.min.y));
        c.z = std::max(c.x, std::min(c.z, float(area.max.x)));
        c.w = std::max(c.y, std::min(c.w, float(area.max.y)));
      }
    }
  }

  // Task: gives up the drawing state, then has the UI thread destroy the native window.
  void teardown() {
    if (gone_) return;
    gone_ = true;
    if (imgui_.owns_lock()) {
      frame_->End();
      imgui_.unlock();
    }
    // Giving up the context and the shared-memory picture waits for replies.
    std::optional<XDrawing> talking;
    if (win_) talking.emplace();
    if (win_ && !contextCurrent_) makeCurrent();
    {
      std::lock_guard<ToolkitLock> lk(Frame::Lock());
      frame_->texture = nullptr;
      textures_.reset();
      if (backend_) {
        ImGuiContext* prev = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(frame_->Context());
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::SetCurrentContext(prev == frame_->Context() ? nullptr : prev);
        backend_ = false;
      }
    }
    frame_.reset();
    putter_.reset();
    if (contextCurrent_) releaseContext();
    talking.reset();
    GLFWwindow* w = win_;
    win_ = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      native_ = 0;
    }
    if (w) {
      onUi([this, w, glx = std::shared_ptr<GlxContext>(std::move(glx_))]() mutable {
        glx.reset();  // before its X window
        glfwDestroyWindow(w);
        UiThread& u = ui();
        std::lock_guard<std::mutex> lk(u.mu);
        u.open.erase(std::remove(u.open.begin(), u.open.end(), this), u.open.end());
      }, true);
    }
  }

  WindowOptions opts_;
  const Clock* clock_;
  std::vector<std::pair<int, std::vector<uint8_t>>> icon_;  // RGBA of each size, until the window has it
  std::string failure_;
  GLFWwindow* win_ = nullptr;
  unsigned long native_ = 0;
  std::unique_ptr<Frame> frame_;
  std::unique_ptr<Textures> textures_;  // of the window's OpenGL context
  FrameEvent fe_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InputEvent> input_;
  bool frameWanted_ = true;
  std::optional<TimePoint> redrawAt_;
  bool closeRequested_ = false;
  bool closeAsked_ = false;  // holdClose: the close control was used since the last frame
  Point size_;
  float scale_ = 1;
  bool focused_ = false;
  bool fullscreen_ = false;
  int windowed_[4] = {};  // position and size before full screen (UI thread)

  bool exposed_ = false;   // an expose came since the last frame

  using CopySubBufferFn = void (*)(::Display*, unsigned long, int, int, int, int);
  using QueryDrawableFn = void (*)(::Display*, unsigned long, int, unsigned*);
  static constexpr int kBackBufferAge = 0x20F4;  // GLX_BACK_BUFFER_AGE_EXT
  CopySubBufferFn copySubBuffer_ = nullptr;
  QueryDrawableFn queryDrawable_ = nullptr;
  Point kept_{-1, -1};  // the size of the frame the window shows, when drawn whole once
  int wholeAgain_ = 0;  // frames still to draw whole after a change of size
  bool fontsRebuilt_ = false;
  bool software_ = false;              // the renderer draws on the processor
  std::unique_ptr<WindowPut> putter_;  // pictures put past OpenGL (made when first wanted)
  LinearScaler scaler_;

  std::unique_lock<ToolkitLock> imgui_;  // while a frame is drawn
  std::unique_ptr<GlxContext> glx_;      // the context, when not GLFW's
  bool contextCurrent_ = false;
  bool backend_ = false;
  bool gone_ = false;
  Cursor cursorShown_ = Cursor::Arrow;
  std::optional<platform::HeldFolder> dumpFolder_;  // where the layout tree goes, when it does
  std::string dumpName_;

  friend class Window;
  friend bool HasOwnContext(Window& w);
};

bool HasOwnContext(Window& w) { return w.impl().glx_ != nullptr; }

void CloseAllWindows() {
  UiThread& u = ui();
  std::lock_guard<std::mutex> lk(u.mu);
  u.closing = true;
  // A window on the list is not torn down yet (that takes this lock), so it is still there.
  for (WindowImpl* w : u.open) w->requestClose();
}

Window::Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Window>> Window::Open(const WindowOptions& opts) {
  if (!ToolkitRunning()) return Error::New("the window toolkit is not running");
  if (ToolkitLock::HeldHere()) {
    return Error::New(
        "a window cannot be opened inside a frame, which holds the toolkit's lock: open it off the frame (OffFrame)");
  }
  auto impl = std::make_shared<WindowImpl>(opts);
  impl->frame_ = std::make_unique<ui::Frame>();
  auto made = std::make_shared<std::promise<bool>>();
  std::future<bool> created = made->get_future();
  onUi([impl, made] {
    UiThread& u = ui();
    {
      std::lock_guard<std::mutex> lk(u.mu);
      if (u.closing) {
        impl->failure_ = "the program is ending";
        made->set_value(false);
        return;
      }
    }
    const bool ok = impl->create();
    if (ok) {
      // Registered on the UI thread, as it is taken off, so that CloseAllWindows sees every
      // window that is open.
      std::lock_guard<std::mutex> lk(u.mu);
      u.open.push_back(impl.get());
    }
    made->set_value(ok);
  }, false);
  // Meanwhile, the longest step of opening a window (the window and its drawing context), the
  // sizes that windows drew before are rasterised here, so that the first frame has them, and
  // so is the icon.
  impl->frame_->Prepare(opts.scale);
  impl->prepareIcon();
  if (!created.get()) return Error::New("the window could not be opened: " + impl->failure_);
  impl->giveIcon();
  impl->show();
  impl->frame_->reader = [] {
    std::string text;
    onUi([&text] {
      const char* t = glfwGetClipboardString(nullptr);
      text = t ? t : "";
    }, true);
    return text;
  };
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::~Window() { impl_->teardown(); }

Window::EventKind Window::NextEvent() { return impl_->next(); }
FrameEvent& Window::Frame() { return impl_->fe_; }
void Window::Invalidate() { impl_->wake(); }
void Window::InvalidateAt(TimePoint t) { impl_->wakeAt(t); }
void Window::Close() { impl_->requestClose(); }

void Window::SetFullscreen(bool on) {
  std::weak_ptr<WindowImpl> weak = impl_;
  onUi([weak, on] {
    if (auto s = weak.lock()) s->setFullscreen(on);
  }, false);
}

void Window::Focus() {
  GLFWwindow* w = impl_->win_;
  if (!w) return;
  onUi([w] { glfwFocusWindow(w); }, false);
}

std::function<void()> Window::Redrawer() const {
  std::weak_ptr<WindowImpl> weak = impl_;
  return [weak] {
    if (auto s = weak.lock()) s->wake();
  };
}

unsigned long Window::NativeHandle() const {
  std::lock_guard<std::mutex> lk(impl_->mu_);
  return impl_->native_;
}

void FrameEvent::Present() {
  if (owner_) owner_->present();
}

const Tree& FrameEvent::LastTree() const { return owner_->frame_->LastTree(); }

bool WritePNG(const std::string& path, const std::vector<uint8_t>& rgba, Point size) {
  if (size.x <= 0 || size.y <= 0 || rgba.size() < size_t(size.x) * size_t(size.y) * 4) return false;
  return stbi_write_png(path.c_str(), size.x, size.y, 4, rgba.data(), size.x * 4) != 0;
}

}  // namespace qm::ui
