// One connection from the viewing side: receives the host's information, frames and clipboard
// text, assembles and decodes frames into one picture, acknowledges them, sends the user's
// input through a bounded queue that never blocks the caller, pings once a second and keeps
// statistics.
//
// Callbacks run on the session's own tasks; destroy a Session from another task than those.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "proto/messages.h"
#include "rtc/config.h"
#include "viewer/picture.h"

namespace qm::rtc {
class Conn;
}
namespace qm::rendezvous {
class Bus;
}
namespace qm::files {
class Access;
class Manager;
}

namespace qm::viewer {

struct Stats {
  double FPS = 0;
  double Mbps = 0;
  std::chrono::nanoseconds RTT{0};
  std::string Route;
};

inline constexpr size_t kSendQueue = 512;
inline constexpr int kWheelLimit = 32000;

// The session's end when the other side (or the network) ended it.
extern const char* const kLostText;  // "the connection to the remote computer was lost or closed from the other side"
// The session's end when the host asked for more than a viewer holds for one frame (see
// PictureFits, kMaxFrameTiles, MaxFrameBytes); the message says what it asked for.
extern const Error ErrFrameTooLarge;

// What the statistics loop reads from outside, so that tests can move time by hand and
// change the route. Null members mean the real thing.
struct Seams {
  const qm::Clock* Clock = nullptr;  // also the clock of pings and round-trip times
  // Waits until Clock reaches `until` (false) or `done` closes (true).
  std::function<bool(const Signal& done, TimePoint until)> WaitUntil;
  std::function<std::string()> Route;  // the connection's route
};

class Session {
 public:
  // Starts a session on an open connection; file work runs as `access` (null: this process's
  // own user). When its tasks cannot be started the session comes back already ended, with Err
  // saying why.
  static std::unique_ptr<Session> New(std::shared_ptr<rtc::Conn> conn, std::string hostID,
                                      std::shared_ptr<const files::Access> access = nullptr, Seams seams = {});
  // As New, but a session whose tasks cannot be started is an error (the connection closed).
  static Result<std::unique_ptr<Session>> Start(std::shared_ptr<rtc::Conn> conn, std::string hostID,
                                                std::shared_ptr<const files::Access> access = nullptr,
                                                Seams seams = {});
  ~Session();  // closes and joins the session's tasks
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string HostID;

  const Signal& Done() const;
  // Why the session ended from the other side; nil while running and after Close.
  Error Err() const;
  // The latest host information and how many HostInfo messages came so far.
  std::pair<proto::Info, uint64_t> Info() const;
  viewer::Stats Stats() const;
  // When a picture newer than `gen` exists, copies it into `pic` (reusing its buffer when the
  // size matches) and returns its generation; otherwise returns `gen` and leaves `pic` alone,
  // without taking any lock. The copy holds only the picture's own lock, never the session's.
  uint64_t Snapshot(Picture* pic, uint64_t gen) const;
  // The same for a caller that keeps its copy from generation to generation: when `pic` holds
  // generation `gen` at the picture's size and the frames since are still known, only the
  // rectangles they changed are copied. `changed` gets the rectangles copied (one over the
  // whole picture after a whole copy); it is left alone when nothing was copied.
  uint64_t Snapshot(Picture* pic, uint64_t gen, std::vector<Region>* changed) const;
  // For a caller that shows the picture in place (ReadPicture) instead of copying it: when a
  // picture newer than `gen` exists, gives its size and the rectangles changed since `gen` (one
  // over the whole picture when those frames are no longer known) and returns its generation;
  // otherwise returns `gen` and leaves both alone.
  uint64_t Changes(uint64_t gen, Region* size, std::vector<Region>* changed) const;
  // Lets `read` look at the picture in place, under the picture's lock: the next frame waits
  // meanwhile, so `read` should be brief. An empty picture before the first frame.
  void ReadPicture(const std::function<void(const Picture& pic)>& read) const;
  // Whether any of the virtual keys was sent as down and not yet as up.
  bool Held(std::initializer_list<uint16_t> vks) const;
  // The session's file transfers.
  files::Manager& Files() const { return *files_; }

  void OnUpdate(std::function<void()> fn);
  void OnClipboard(std::function<void(const std::string&)> fn);

  // Each builds one message and queues it; a full queue drops it. Never blocks.
  void MouseMove(float x, float y);
  void MouseButton(uint8_t button, bool down, float x, float y);
  void Wheel(int dx, int dy);
  void Key(uint16_t vk, uint16_t scan, bool down, bool extended);
  void ReleaseKeys();
  void SetDisplay(int index);
  void SetQuality(int level);
  void SendClipboard(const std::string& text);

  // Ends the session from this side; Err stays nil.
  void Close();

  // The connection (route, counters) for the owner's diagnostics.
  rtc::Conn& Conn() const { return *conn_; }

 private:
  struct Assembly;

  Session(std::shared_ptr<rtc::Conn> conn, std::string hostID, std::shared_ptr<const files::Access> access,
          Seams seams);
  // Makes the decoder and starts the loops; on failure the session has ended with the error.
  Error start();
  Error failStart(const Error& cause);
  void enqueue(Bytes m);
  void notify() noexcept;
  // Ends the session from this side with `e` as its Err (unless closed or ended already).
  void fail(Error e) noexcept;
  // Runs one of the loops; what it throws ends the session instead of the process.
  void guarded(void (Session::*loop)()) noexcept;
  void receiveLoop();
  bool onFrameMessage(Bytes& m, Assembly& a);
  void ended() noexcept;
  void sendLoop();
  void statsLoop();
  void applyFrame(const std::vector<Bytes>& tiles, int w, int h);
  // Under picMu_: the rectangles the frames after `gen` changed, when all of them are still known.
  bool changedSince(uint64_t gen, std::vector<Region>* changed) const;
  int64_t unixNanos() const;

  std::shared_ptr<rtc::Conn> conn_;
  Queue<Bytes> sendq_{kSendQueue};
  std::unique_ptr<FrameDecoder> decoder_;  // made by start, before the receive loop
  std::unique_ptr<files::Manager> files_;
  const qm::Clock& clock_;
  std::function<bool(const Signal&, TimePoint)> waitUntil_;
  std::function<std::string()> route_;
  TimePoint statsFrom_;
  uint64_t statsBytes_ = 0;

  // The picture has a lock of its own, so that decoding a frame or copying the picture out
  // never holds up input, key state or statistics. Only the receive loop writes it.
  mutable std::mutex picMu_;
  Picture fb_;
  std::atomic<uint64_t> gen_{0};  // written under picMu_; read without it to skip a copy
  // What the last few frames changed, by generation (under picMu_).
  std::deque<std::pair<uint64_t, std::vector<Region>>> changes_;

  mutable std::mutex mu_;
  proto::Info info_;
  uint64_t infoGen_ = 0;
  mutable Error err_;  // set once, also by Err when it sees the connection gone
  std::function<void()> onUpdate_;
  std::function<void(const std::string&)> onClip_;
  viewer::Stats stats_;
  uint64_t frames_ = 0;
  struct Pressed {
    uint16_t scan;
    bool extended;
  };
  std::map<uint16_t, Pressed> pressed_;
  bool closedBy_ = false;

  std::thread recvThread_, sendThread_, statsThread_;
};

// The whole road from a device ID and password to a running session: offer, handshake,
// answer, and the channel (30 s at most inside the caller's deadline).
Result<std::unique_ptr<Session>> Connect(const Context& ctx, rendezvous::Bus& bus,
                                         const std::vector<rtc::ICEServer>& iceServers, bool relayOnly,
                                         const std::string& hostID, const std::string& password,
                                         const std::string& viewerName);

// Unix nanoseconds now, the clock that pings carry.
int64_t UnixNanos();

}  // namespace qm::viewer
