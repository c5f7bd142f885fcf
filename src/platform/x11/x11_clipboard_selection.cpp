#include "platform/x11/x11_clipboard_selection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/thread.h"
#include "base/wait.h"
#include "platform/x11/clipboard_uri_list.h"

namespace qm::platform {

namespace {

// How long an owner may take to answer, or to hand over the next piece of a large answer.
constexpr auto kReplyWait = std::chrono::seconds(2);
// A program that stops fetching a large answer of ours is given up after this.
constexpr auto kTransferStall = std::chrono::seconds(5);
// Answers above this go piece by piece.
constexpr size_t kMaxChunk = 256 * 1024;

// Xlib's error handlers are process-wide and its default ones end the process: a program that
// vanishes while we answer it gives BadWindow, and a lost server an I/O error. Ours swallow what
// happens on our own connections and leave every other connection to the handlers before them.
// Never destroyed: the records of displays whose server was lost stay registered (and reachable,
// so no leak checker takes them for lost memory), and a selection may close at exit.
std::mutex& gDisplaysMu = *new std::mutex;
std::set<Display*>& gDisplays = *new std::set<Display*>;
XErrorHandler gPrevError = nullptr;
XIOErrorHandler gPrevIOError = nullptr;
std::once_flag gHandlersOnce;

bool ours(Display* d) {
  std::lock_guard<std::mutex> lk(gDisplaysMu);
  return gDisplays.count(d) > 0;
}

int onError(Display* d, XErrorEvent* e) {
  if (ours(d)) return 0;
  return gPrevError ? gPrevError(d, e) : 0;
}

int onIOError(Display* d) {
  if (ours(d)) return 0;
  return gPrevIOError ? gPrevIOError(d) : 0;
}

void installHandlers() {
  std::call_once(gHandlersOnce, [] {
    XInitThreads();
    gPrevError = XSetErrorHandler(onError);
    gPrevIOError = XSetIOErrorHandler(onIOError);
  });
}

void adopt(Display* d) {
  std::lock_guard<std::mutex> lk(gDisplaysMu);
  gDisplays.insert(d);
}

// After the server was lost Xlib cannot close the display (XCloseDisplay may wait forever on
// its own lock), so then only the socket is closed and the small record is left behind.
void closeDisplay(Display* d, bool lost) {
  if (!d) return;
  if (lost) {
    close(ConnectionNumber(d));
    return;  // stays registered: nothing may reach the default handlers for it
  }
  XCloseDisplay(d);
  std::lock_guard<std::mutex> lk(gDisplaysMu);
  gDisplays.erase(d);
}

std::string latin1ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Answers to late lists, posted from any thread and taken by the serving thread. Shared with
// the answer functions handed out, which may be called after the connection is gone.
struct LateMail {
  std::mutex mu;
  int wakeFd = -1;  // -1 once the connection is gone
  std::vector<std::pair<uint64_t, std::optional<std::vector<std::string>>>> answers;

  void post(uint64_t serial, std::optional<std::vector<std::string>> paths) {
    std::lock_guard<std::mutex> lk(mu);
    if (wakeFd < 0) return;
    answers.emplace_back(serial, std::move(paths));
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }
};

int millisUntil(TimePoint deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
}

}  // namespace

struct X11ClipboardSelection::Impl {
  std::function<void()> changed;
  std::atomic<bool> dead{false};
  std::atomic<bool> stop{false};

  struct {
    Atom clipboard, targets, timestamp, incr, multiple, utf8, text, plainUtf8, uriList, gnome, stamp, data, late;
  } a{};

  // The owning connection: touched only under ownMu, by the serving thread and by Empty/Set.
  std::mutex ownMu;
  Display* own = nullptr;
  Window win = 0;
  int fixesEvent = 0;
  size_t chunk = kMaxChunk;
  bool owned = false;
  Time ownedAt = CurrentTime;
  std::shared_ptr<const std::string> text, uris, gnome;

  // Files offered late: the offer, its serial, whether its list was asked for and not yet
  // given, and the requests that wait for it.
  std::shared_ptr<LateFiles> late;
  uint64_t lateSerial = 0;
  bool lateAsked = false;
  std::chrono::nanoseconds lateWait = X11ClipboardSelection::kLateWait;
  struct Waiting {
    XSelectionRequestEvent req;
    Atom prop;
    TimePoint until;
  };
  std::vector<Waiting> waiting;
  std::shared_ptr<LateMail> mail = std::make_shared<LateMail>();

  struct Transfer {
    Window win;
    Atom prop;
    Atom type;
    std::shared_ptr<const std::string> data;
    size_t off;
    TimePoint last;
  };
  std::vector<Transfer> transfers;

  // The reading connection: under readMu.
  std::mutex readMu;
  Display* rd = nullptr;
  Window rwin = 0;

  int wakeFd = -1;
  std::thread server;

  ~Impl() {
    if (server.joinable()) {
      stop = true;
      wake();
      server.join();
    }
    {
      std::lock_guard<std::mutex> lk(mail->mu);
      mail->wakeFd = -1;
    }
    if (own && !dead) {
      dropLate();  // nobody is left waiting for an answer that cannot come
      XSync(own, False);
    }
    closeDisplay(own, dead);
    closeDisplay(rd, dead);
    if (wakeFd >= 0) close(wakeFd);
  }

  static void lost(Display*, void* self) { static_cast<Impl*>(self)->dead = true; }

  void wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
  }

  bool connect(const std::string& name) {
    installHandlers();
    const char* n = name.empty() ? nullptr : name.c_str();
    own = XOpenDisplay(n);
    if (!own) return false;
    adopt(own);
    XSetIOErrorExitHandler(own, lost, this);
    rd = XOpenDisplay(n);
    if (!rd) return false;
    adopt(rd);
    XSetIOErrorExitHandler(rd, lost, this);

    int errorBase = 0;
    if (!XFixesQueryExtension(own, &fixesEvent, &errorBase)) return false;
    int major = 5, minor = 0;
    XFixesQueryVersion(own, &major, &minor);

    const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "MULTIPLE", "UTF8_STRING", "TEXT",
                           "text/plain;charset=utf-8", "text/uri-list", "x-special/gnome-copied-files",
                           "QM_CLIPBOARD_TIME", "QM_CLIPBOARD_DATA", "QM_LATE_FILES"};
    Atom got[13];
    if (!XInternAtoms(own, const_cast<char**>(names), 13, False, got)) return false;
    a = {got[0], got[1], got[2],  got[3],  got[4],  got[5], got[6],
         got[7], got[8], got[9], got[10], got[11], got[12]};

    win = XCreateSimpleWindow(own, DefaultRootWindow(own), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(own, win, PropertyChangeMask);
    XFixesSelectSelectionInput(own, DefaultRootWindow(own), a.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    long maxRequest = XExtendedMaxRequestSize(own);
    if (maxRequest == 0) maxRequest = XMaxRequestSize(own);
    chunk = std::min(kMaxChunk, static_cast<size_t>(maxRequest) * 4 - 1024);
    newRequestor();
    XSync(own, False);
    XSync(rd, False);
    if (dead) return false;

    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return false;
    mail->wakeFd = wakeFd;
    auto t = StartThread([this] { serve(); });
    if (!t.ok()) return false;  // no clipboard for now; the next use tries again
    server = std::move(*t);
    return true;
  }

  // ---- owning ----

  // The server's time now, from a property change of our own window (the selection rules ask
  // for a real timestamp rather than CurrentTime).
  Time serverTime() {
    unsigned char none = 0;
    XChangeProperty(own, win, a.stamp, XA_INTEGER, 8, PropModeAppend, &none, 0);
    XSync(own, False);
    Time t = CurrentTime;
    XEvent ev;
    while (XCheckTypedWindowEvent(own, win, PropertyNotify, &ev)) {
      if (ev.xproperty.atom == a.stamp) t = ev.xproperty.time;
    }
    return t;
  }

  bool empty() {
    std::lock_guard<std::mutex> lk(ownMu);
    return takeLocked();
  }

  // Takes the selection with nothing offered.
  bool takeLocked() {
    if (dead) return false;
    Time t = serverTime();
    XSetSelectionOwner(own, a.clipboard, win, t);
    owned = XGetSelectionOwner(own, a.clipboard) == win && !dead;
    ownedAt = t;
    clearOffer();
    if (owned) changed();
    wake();  // the round trips above may have queued events for the serving thread
    return owned;
  }

  void clearOffer() {
    text.reset();
    uris.reset();
    gnome.reset();
    dropLate();
  }

  bool offerLate(std::shared_ptr<LateFiles> files) {
    std::lock_guard<std::mutex> lk(ownMu);
    if (!takeLocked()) return false;
    late = std::move(files);
    lateSerial++;
    return true;
  }

  bool holdsLate(const LateFiles* files) {
    std::lock_guard<std::mutex> lk(ownMu);
    return owned && !dead && late && late.get() == files;
  }

  bool withdrawLate(const LateFiles* files) {
    std::lock_guard<std::mutex> lk(ownMu);
    if (!owned || dead || !late || late.get() != files) return false;
    // At the time we took it: should another program have taken it since (its notice not yet
    // seen here), the server keeps that program's ownership.
    XSetSelectionOwner(own, a.clipboard, None, ownedAt);
    XFlush(own);
    owned = false;
    clearOffer();
    changed();
    wake();
    return true;
  }

  // The late offer goes: whoever waits for its list is refused.
  void dropLate() {
    for (const Waiting& w : waiting) notify(w.req, None);
    waiting.clear();
    late.reset();
    lateAsked = false;
  }

  // Adds to what we offer, while we still own the selection.
  template <class Put>
  bool offer(Put put) {
    std::lock_guard<std::mutex> lk(ownMu);
    if (dead || !owned) return false;
    put();
    changed();
    return true;
  }

  void serve() {
    pollfd fds[2] = {{ConnectionNumber(own), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lk(ownMu);
        while (!stop && !dead && XPending(own) > 0) {
          XEvent ev;
          XNextEvent(own, &ev);
          handle(ev);
        }
        if (stop || dead) return;
        answerLate();
        expireTransfers();
        if (!transfers.empty()) timeout = 1000;
        if (!waiting.empty()) {
          int ms = millisUntil(std::min_element(waiting.begin(), waiting.end(), [](const Waiting& x, const Waiting& y) {
                                 return x.until < y.until;
                               })->until);
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        XFlush(own);
        // Writing may have read events off the socket into Xlib's queue, where poll cannot see
        // them: a request that came meanwhile would wait for the next wake-up.
        if (XEventsQueued(own, QueuedAlready) > 0) continue;
      }
      if (poll(fds, 2, timeout) < 0) continue;
      if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) {
        dead = true;
        return;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!read(wakeFd, &v, sizeof v);
      }
    }
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        return;
      case SelectionClear:
        // Only when someone else really owns it now: a clear can arrive after we took it back.
        if (ev.xselectionclear.selection == a.clipboard && XGetSelectionOwner(own, a.clipboard) != win) {
          owned = false;
          clearOffer();
        }
        return;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) nextPiece(ev.xproperty.window, ev.xproperty.atom);
        return;
      default:
        if (ev.type == fixesEvent + XFixesSelectionNotify) {
          const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
          // Our own taking of the selection was counted when we took it.
          if (n.selection == a.clipboard && n.owner != win) changed();
        }
    }
  }

  void notify(const XSelectionRequestEvent& req, Atom property) {
    XEvent reply{};
    XSelectionEvent& r = reply.xselection;
    r.type = SelectionNotify;
    r.display = req.display;
    r.requestor = req.requestor;
    r.selection = req.selection;
    r.target = req.target;
    r.time = req.time;
    r.property = property;
    XSendEvent(own, req.requestor, False, NoEventMask, &reply);
  }

  void answer(const XSelectionRequestEvent& req) {
    Atom prop = req.property != None ? req.property : req.target;  // obsolete requestors name none
    if (req.selection == a.clipboard && owned && late && (req.target == a.uriList || req.target == a.gnome)) {
      waitForLate(req, prop);
      return;
    }
    bool given = req.selection == a.clipboard && owned && provide(req.requestor, prop, req.target);
    notify(req, given ? prop : None);
  }

  // The list is asked for once; every request until it comes waits for it.
  void waitForLate(const XSelectionRequestEvent& req, Atom prop) {
    waiting.push_back({req, prop, SteadyClock::now() + lateWait});
    if (lateAsked) return;
    lateAsked = true;
    late->Want([mail = mail, serial = lateSerial](std::optional<std::vector<std::string>> paths) {
      mail->post(serial, std::move(paths));
    });
  }

  void answerLate() {
    std::vector<std::pair<uint64_t, std::optional<std::vector<std::string>>>> got;
    {
      std::lock_guard<std::mutex> lk(mail->mu);
      got.swap(mail->answers);
    }
    for (auto& [serial, paths] : got) {
      if (!late || serial != lateSerial) continue;  // an earlier offer's: its requests were refused
      lateAsked = false;
      std::shared_ptr<const std::string> uriData, gnomeData;
      if (paths && !paths->empty()) {
        uriData = std::make_shared<const std::string>(EncodeURIList(*paths));
        gnomeData = std::make_shared<const std::string>(EncodeGnomeCopiedFiles(*paths));
      }
      for (const Waiting& w : waiting) {
        bool given = uriData && put(w.req.requestor, w.prop, w.req.target, w.req.target == a.uriList ? uriData : gnomeData);
        notify(w.req, given ? w.prop : None);
      }
      waiting.clear();
    }
    auto now = SteadyClock::now();
    std::erase_if(waiting, [&](const Waiting& w) {
      if (w.until > now) return false;
      notify(w.req, None);  // waited long enough; the list may still come for a later request
      return true;
    });
  }

  bool provide(Window requestor, Atom prop, Atom target) {
    if (target == a.targets) {
      std::vector<long> list = {static_cast<long>(a.targets), static_cast<long>(a.timestamp)};
      if (text) {
        for (Atom t : {a.utf8, a.plainUtf8, a.text}) list.push_back(static_cast<long>(t));
      }
      if (uris || late) {
        for (Atom t : {a.uriList, a.gnome}) list.push_back(static_cast<long>(t));
      }
      if (late) list.push_back(static_cast<long>(a.late));
      XChangeProperty(own, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == a.timestamp) {
      long t = static_cast<long>(ownedAt);
      XChangeProperty(own, requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
      return true;
    }
    std::shared_ptr<const std::string> data;
    Atom type = target;
    if (text && (target == a.utf8 || target == a.text)) {
      data = text;
      type = a.utf8;
    } else if (text && target == a.plainUtf8) {
      data = text;
    } else if (uris && target == a.uriList) {
      data = uris;
    } else if (gnome && target == a.gnome) {
      data = gnome;
    } else {
      return false;  // MULTIPLE and everything else are refused
    }
    return put(requestor, prop, type, std::move(data));
  }

  // Writes an answer into the requestor's property, piece by piece when it is large.
  bool put(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> data) {
    if (data->size() <= chunk) {
      XChangeProperty(own, requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return true;
    }
    // Piece by piece: announce the size; each deletion of the property by the requestor asks
    // for the next piece, and an empty piece ends it.
    std::erase_if(transfers, [&](const Transfer& t) { return t.win == requestor && t.prop == prop; });
    XSelectInput(own, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(own, requestor, prop, a.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    transfers.push_back({requestor, prop, type, std::move(data), 0, SteadyClock::now()});
    return true;
  }

  void nextPiece(Window w, Atom prop) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.win == w && t.prop == prop; });
    if (it == transfers.end()) return;
    size_t n = std::min(chunk, it->data->size() - it->off);
    XChangeProperty(own, w, prop, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->off), static_cast<int>(n));
    it->off += n;
    it->last = SteadyClock::now();
    if (n == 0) endTransfer(it);
  }

  void endTransfer(std::vector<Transfer>::iterator it) {
    Window w = it->win;
    transfers.erase(it);
    bool more = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.win == w; });
    if (!more) XSelectInput(own, w, NoEventMask);
  }

  void expireTransfers() {
    auto now = SteadyClock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (now - it->last > kTransferStall) {
        endTransfer(it);
        it = transfers.begin();
      } else {
        ++it;
      }
    }
  }

  // ---- reading ----

  // A fresh window to receive into: after a conversion was given up, its owner may still
  // write into the old window's property, and must not mix into the next answer.
  void newRequestor() {
    if (rwin) XDestroyWindow(rd, rwin);
    rwin = XCreateSimpleWindow(rd, DefaultRootWindow(rd), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(rd, rwin, PropertyChangeMask);
    XFlush(rd);  // an owner still answering the old window learns now that it is gone
  }

  template <class Pred>
  bool waitEvent(Pred match, XEvent* ev, TimePoint deadline) {
    for (;;) {
      while (!dead && XPending(rd) > 0) {
        XNextEvent(rd, ev);
        if (match(*ev)) return true;
      }
      if (dead) return false;
      int ms = millisUntil(deadline);
      if (ms == 0) return false;
      pollfd p{ConnectionNumber(rd), POLLIN, 0};
      if (poll(&p, 1, ms) > 0 && (p.revents & (POLLERR | POLLNVAL | POLLHUP))) {
        dead = true;
        return false;
      }
    }
  }

  // Takes an answer's content as it comes, in parts: the property's format and the bytes as
  // Xlib hands them out (format 32 items as longs). False stops the reading, which then gives
  // nothing and asks the owner for nothing more.
  using Take = std::function<bool(int format, std::string_view part)>;

  // The property's type and its size in bytes, read without its content.
  struct Head {
    Atom type = None;
    size_t bytes = 0;
    long first = 0;  // its first 32-bit item, where it has one
  };
  std::optional<Head> peek() {
    Head h;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* p = nullptr;
    if (XGetWindowProperty(rd, rwin, a.data, 0, 1, False, AnyPropertyType, &h.type, &format, &n, &after, &p) !=
        Success) {
      return std::nullopt;
    }
    if (p && format == 32 && n == 1) h.first = *reinterpret_cast<const long*>(p);
    if (p) XFree(p);
    h.bytes = n * (format == 0 ? 0 : format / 8) + after;
    return h;
  }

  // Reads the property into `take` 1 MiB at a time, and deletes it once it has all been taken
  // (during an answer in pieces, that asks the owner for the next piece). Fails, leaving the
  // property alone, when it grows past `room` bytes or `take` stops the reading.
  bool takeProperty(size_t room, const Take& take, Atom* type) {
    constexpr long kPart = 256 * 1024;  // in 32-bit units
    long offset = 0;
    size_t bytes = 0;
    for (;;) {
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* p = nullptr;
      if (XGetWindowProperty(rd, rwin, a.data, offset, kPart, False, AnyPropertyType, type, &format, &n, &after, &p) !=
          Success) {
        return false;
      }
      size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      size_t got = n * (format == 0 ? 0 : format / 8);
      bytes += got;
      std::string_view part(reinterpret_cast<const char*>(p), p ? n * unit : 0);
      bool more = bytes + after <= room && take(format, part);
      if (p) XFree(p);
      if (!more) return false;
      if (after == 0) {
        XDeleteProperty(rd, rwin, a.data);
        return true;
      }
      offset += static_cast<long>(got / 4);  // a part with more behind it is whole 32-bit units
    }
  }

  // Converts the selection to `target` and hands its content to `take` as it arrives; the
  // content's type, or nothing when there is none, it cannot be read, it is larger than
  // `maxBytes` or `take` stopped it. Reading stops as soon as any of that is clear.
  std::optional<Atom> convert(Atom target, size_t maxBytes, const Take& take) {
    if (dead) return std::nullopt;
    XEvent ev;
    while (XPending(rd) > 0) XNextEvent(rd, &ev);  // leftovers of earlier conversions
    XDeleteProperty(rd, rwin, a.data);
    XConvertSelection(rd, a.clipboard, target, a.data, rwin, CurrentTime);
    auto result = receive(target, maxBytes, take);
    if (!result && !dead) newRequestor();
    return result;
  }

  std::optional<Atom> receive(Atom target, size_t maxBytes, const Take& take) {
    XEvent ev;
    Window w = rwin;
    bool got = waitEvent(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.target == target;
        },
        &ev, After(kReplyWait));
    if (!got || ev.xselection.property == None) return std::nullopt;
    auto head = peek();
    if (!head || head->type == None) return std::nullopt;
    Atom type = None;
    if (head->type != a.incr) {
      if (head->bytes > maxBytes || !takeProperty(maxBytes, take, &type)) return std::nullopt;
      return type;
    }

    // In pieces: the first property tells at least how large the whole is; deleting it asks
    // for the first piece, deleting a piece for the next, and an empty piece ends it. A piece
    // that would pass the limit is neither read nor deleted.
    if (static_cast<uint32_t>(head->first) > maxBytes) return std::nullopt;
    XDeleteProperty(rd, rwin, a.data);
    size_t used = 0;
    for (;;) {
      got = waitEvent(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == a.data &&
                   e.xproperty.state == PropertyNewValue;
          },
          &ev, After(kReplyWait));
      if (!got) return std::nullopt;
      auto piece = peek();
      if (!piece) return std::nullopt;
      if (piece->bytes == 0) {
        XDeleteProperty(rd, rwin, a.data);
        return type;
      }
      if (piece->bytes > maxBytes - used || !takeProperty(maxBytes - used, take, &type)) return std::nullopt;
      used += piece->bytes;
    }
  }

  struct Reply {
    Atom type = None;
    int format = 0;
    std::string data;  // format 32 items as longs, the way Xlib hands them out
  };

  // The whole content, for answers that are used whole.
  std::optional<Reply> collect(Atom target, size_t maxBytes) {
    Reply r;
    auto type = convert(target, maxBytes, [&](int format, std::string_view part) {
      r.format = format;
      r.data.append(part);
      return true;
    });
    if (!type) return std::nullopt;
    r.type = *type;
    return r;
  }

  std::vector<Atom> targets() {
    auto r = collect(a.targets, 64 * 1024);
    std::vector<Atom> out;
    if (!r || r->format != 32) return out;
    const long* v = reinterpret_cast<const long*>(r->data.data());
    for (size_t i = 0; i < r->data.size() / sizeof(long); ++i) out.push_back(static_cast<Atom>(v[i]));
    return out;
  }

  static bool has(const std::vector<Atom>& list, Atom t) { return std::find(list.begin(), list.end(), t) != list.end(); }

  Atom textTarget(const std::vector<Atom>& list) {
    for (Atom t : {a.utf8, a.plainUtf8, static_cast<Atom>(XA_STRING), a.text}) {
      if (has(list, t)) return t;
    }
    return None;
  }
};

X11ClipboardSelection::X11ClipboardSelection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ClipboardSelection::~X11ClipboardSelection() = default;

std::unique_ptr<X11ClipboardSelection> X11ClipboardSelection::Open(const std::string& display,
                                                                   std::function<void()> changed) {
  auto impl = std::make_unique<Impl>();
  impl->changed = std::move(changed);
  if (!impl->connect(display)) return nullptr;
  return std::unique_ptr<X11ClipboardSelection>(new X11ClipboardSelection(std::move(impl)));
}

bool X11ClipboardSelection::Dead() const { return impl_->dead; }

X11ClipboardSelection::Offer X11ClipboardSelection::Offers() {
  std::lock_guard<std::mutex> lk(impl_->readMu);
  auto list = impl_->targets();
  bool late = Impl::has(list, impl_->a.late);
  return {impl_->textTarget(list) != None,
          !late && (Impl::has(list, impl_->a.uriList) || Impl::has(list, impl_->a.gnome)), late};
}

std::optional<std::string> X11ClipboardSelection::Text(size_t maxBytes) {
  std::lock_guard<std::mutex> lk(impl_->readMu);
  Atom target = impl_->textTarget(impl_->targets());
  if (target == None) return std::nullopt;
  auto r = impl_->collect(target, maxBytes);
  if (!r || r->format != 8) return std::nullopt;
  if (r->type == impl_->a.utf8 || r->type == impl_->a.plainUtf8) return std::move(r->data);
  if (r->type == XA_STRING) return latin1ToUtf8(r->data);
  return std::nullopt;
}

std::optional<std::vector<std::string>> X11ClipboardSelection::Files(size_t maxBytes, size_t maxEntries,
                                                                      size_t maxName) {
  std::lock_guard<std::mutex> lk(impl_->readMu);
  auto list = impl_->targets();
  bool uriList = Impl::has(list, impl_->a.uriList);
  // Files offered late are no files here yet; asking for their list would fetch them.
  if (Impl::has(list, impl_->a.late) || (!uriList && !Impl::has(list, impl_->a.gnome))) return std::nullopt;
  // Decoded as it arrives, and given up on as soon as it has too many entries.
  URIListReader reader(!uriList, maxEntries, maxName);
  auto type = impl_->convert(uriList ? impl_->a.uriList : impl_->a.gnome, maxBytes,
                             [&](int format, std::string_view part) { return format == 8 && reader.Add(part); });
  if (!type) return std::nullopt;
  return reader.Finish();
}

bool X11ClipboardSelection::Empty() { return impl_->empty(); }

bool X11ClipboardSelection::SetText(const std::string& text) {
  auto data = std::make_shared<const std::string>(text);
  return impl_->offer([&] { impl_->text = std::move(data); });
}

bool X11ClipboardSelection::SetFiles(const std::vector<std::string>& paths) {
  auto uris = std::make_shared<const std::string>(EncodeURIList(paths));
  auto gnome = std::make_shared<const std::string>(EncodeGnomeCopiedFiles(paths));
  return impl_->offer([&] {
    impl_->uris = std::move(uris);
    impl_->gnome = std::move(gnome);
  });
}

bool X11ClipboardSelection::OfferLate(std::shared_ptr<LateFiles> files) { return impl_->offerLate(std::move(files)); }

bool X11ClipboardSelection::HoldsLate(const LateFiles* files) { return impl_->holdsLate(files); }

bool X11ClipboardSelection::WithdrawLate(const LateFiles* files) { return impl_->withdrawLate(files); }

void X11ClipboardSelection::SetLateWait(std::chrono::nanoseconds wait) {
  std::lock_guard<std::mutex> lk(impl_->ownMu);
  impl_->lateWait = wait;
}

size_t X11ClipboardSelection::LateWaiting() {
  std::lock_guard<std::mutex> lk(impl_->ownMu);
  return impl_->waiting.size();
}

}  // namespace qm::platform
