#include "service/copied.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/format.h"
#include "clip/board.h"
#include "clip/files.h"
#include "files/access.h"
#include "platform/process.h"
#include "platform/services/sessions.h"
#include "platform/time_scale.h"
#include "platform/x11/clipboard.h"

namespace qm::service {

namespace {

constexpr const char* kBlanks = " \t\r\n\v\f";

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(kBlanks);
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(kBlanks);
  return s.substr(a, b - a + 1);
}

Result<std::string> helperProgram(const HelperOptions& o) {
  if (!o.Program.empty()) return o.Program;
  return platform::ExecutablePath();
}

// A helper step run as `token`'s user in its session, with that user's own environment.
platform::SpawnOptions helperSpawn(const std::string& program, const char* step, const platform::Token& token) {
  platform::SpawnOptions s;
  s.argv = {program, step};
  s.token = token;
  if (auto env = platform::EnvironmentBlock(token); env.ok()) s.env = std::move(*env);
  return s;
}

// The signed-in user of this process's session, when there is one.
std::optional<platform::Token> sessionUserToken() {
  auto session = platform::ProcessSession();
  if (!session.ok()) return std::nullopt;
  auto token = platform::QueryUserToken(*session);
  if (!token.ok()) return std::nullopt;
  return *token;
}

// While this process offers the clipboard's content: until another program takes it over, or
// the display goes away.
void holdWhileOwned(platform::Clipboard& cb) {
  const uint32_t seq = cb.Seq();
  for (int i = 1;; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cb.Seq() != seq) return;
    if (i % 20 == 0 && !cb.HasFiles()) return;
  }
}

}  // namespace

std::vector<std::string> helperLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end - pos > kMaxHelperLine) break;
    std::string line = trim(text.substr(pos, end - pos));
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

Result<std::vector<std::string>> copiedByHelper(const HelperOptions& o) {
  QM_ASSIGN_OR_RETURN(uint32_t session, platform::ProcessSession());
  auto token = platform::QueryUserToken(session);
  if (!token.ok()) return std::vector<std::string>{};  // nobody signed in: nothing was copied
  QM_ASSIGN_OR_RETURN(std::string program, helperProgram(o));
  auto r = platform::RunCollected(helperSpawn(program, "-copied-files", *token), "",
                                  After(platform::ScaledWait(kHelperDeadline)), false);
  if (!r.ok()) return r.error();
  if (r->status != 0) return Error::New(platform::ExitText(r->status));
  return helperLines(r->out);
}

Error setCopiedFiles(const std::vector<std::string>& paths, const HelperOptions& o) {
  auto token = sessionUserToken();
  if (!token) {
    return o.Clipboard ? clip::SetFiles(*o.Clipboard, paths) : clip::SetFiles(paths);
  }
  // The helper reads one path a line: such a name would arrive as other names.
  for (const auto& p : paths) {
    if (p.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
      return Errorf("%q cannot be put on the clipboard: its name holds a line break or NUL character", p);
    }
  }
  QM_ASSIGN_OR_RETURN(std::string program, helperProgram(o));
  std::string input;
  for (const auto& p : paths) input += p + "\n";
  if (paths.empty()) input = "\n";
  auto r = platform::RunCollected(helperSpawn(program, "-copy-files", *token), input,
                                  After(platform::ScaledWait(kHelperDeadline)), true);
  if (!r.ok()) return r.error();
  if (r->status == 0) return {};
  std::string text = trim(r->out);
  if (!text.empty()) return Error::New(text);
  return Error::New(platform::ExitText(r->status));
}

CopiedWays DefaultCopiedWays(const std::string& display, HelperOptions helper) {
  std::shared_ptr<platform::Clipboard> own;
  if (!display.empty()) own = platform::NewX11Clipboard(display);
  auto board = [own]() -> platform::Clipboard& { return own ? *own : platform::DesktopClipboard(); };
  CopiedWays w;
  w.Direct = [board] { return clip::CopiedFiles(board()); };
  w.HasText = [board] { return clip::SystemBoard(&board()).ReadText().has_value(); };
  w.AsUser = [display] {
    std::vector<std::string> files;
    // A connection of its own, made while acting as the user, so the display sees the user.
    (void)files::SessionUser()->As([&] {
      auto cb = platform::NewX11Clipboard(display);
      files = clip::CopiedFiles(*cb);
      return Error();
    });
    return files;
  };
  w.Helper = [helper] { return copiedByHelper(helper); };
  return w;
}

std::vector<std::string> copiedReader::read() {
  std::string way = "directly";
  std::vector<std::string> files = ways_.Direct();
  Error failure;
  if (files.empty()) {
    // Text on the clipboard: the user copied text, not files.
    if (ways_.HasText()) return {};
    way = "as the signed-in user";
    files = ways_.AsUser();
    if (files.empty()) {
      way = "through a helper run as the signed-in user";
      auto r = ways_.Helper();
      if (r.ok()) {
        files = std::move(*r);
      } else {
        failure = r.error();
      }
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (!files.empty() && way != how_) {
    how_ = way;
    failed_.clear();
    logf_("worker: reading copied files %s", way);
  } else if (failure && failure.Message() != failed_) {
    failed_ = failure.Message();
    logf_("worker: cannot ask what files were copied: %v", failure);
  }
  return files;
}

int runCopiedFilesStep(std::FILE* out) {
  for (const auto& p : clip::CopiedFiles()) std::fprintf(out, "%s\n", p.c_str());
  std::fflush(out);
  return 0;
}

int runCopyFilesStep(int in, std::FILE* out) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A line longer than the limit ends the reading; what came before it is used.
    size_t lastBreak = text.rfind('\n');
    size_t open = lastBreak == std::string::npos ? text.size() : text.size() - lastBreak - 1;
    if (open > kMaxHelperLine) break;
  }
  std::vector<std::string> paths = helperLines(text);

  // The files stay offered by a child that outlives this step's process: the caller waits for
  // this process and collects its output, so the child lets go of that output first.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    std::fprintf(out, "%s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(out, "%s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    close(report[0]);
    platform::Clipboard& cb = platform::DesktopClipboard();
    Error e = clip::SetFiles(cb, paths);
    if (!e) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    }
    std::string msg = e ? "E" + e.Message() : "K";
    (void)!write(report[1], msg.data(), msg.size());
    close(report[1]);
    if (e) _exit(1);
    holdWhileOwned(cb);
    _exit(0);
  }
  close(report[1]);
  std::string msg;
  for (;;) {
    ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  if (msg == "K") return 0;
  int st;
  waitpid(pid, &st, 0);
  std::fprintf(out, "%s\n", msg.size() > 1 ? msg.substr(1).c_str() : "the files could not be put on the clipboard");
  std::fflush(out);
  return 1;
}

}  // namespace qm::service
