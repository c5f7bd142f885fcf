// Test support: a computer on which nothing has run as root yet, with polkit as its administrator
// prompt. The test binary has a mount namespace of its own (made before main); in it the
// system's folders that the program and its root steps write (/var/lib, /var/log, /opt, the
// menu entries and icons, polkit's actions, systemd's units, root's home) are overlays whose
// changes live in the test's folder,
// /run is empty, /home is the test's, and the test account's home is /home/<name>. A system
// message bus (dbus-daemon --system) and polkitd run there, started by the test itself, with a
// rules file of the test's own that answers the test account's requests (and notes each in
// polkitd's log), and, where a test asks for one, an authentication agent of the test's own for
// the asking process, which notes what the prompt would say and is dismissed. No redirecting root:
// a root step that pkexec starts takes nothing from its caller's environment, so it finds its
// folders where the system has them. Needs root.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/services/elevation.h"
#include "platform/services/services.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::test {

// Set by the test binary: whether it has a mount namespace of its own.
extern const bool kOwnMounts;

class PolkitRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    if (geteuid() != 0) GTEST_SKIP() << "starts the system's message bus and polkitd, and runs steps as root";
    if (!kOwnMounts) GTEST_SKIP() << "no mount namespace of its own";
    if (platform::PkexecProgram().empty() || !fs::exists(kPolkitd) || !fs::exists("/usr/bin/dbus-daemon")) {
      GTEST_SKIP() << "pkexec, polkitd or dbus-daemon is not installed";
    }
    std::string why;
    user_ = EnsureTestUser(&why);
    if (!user_) GTEST_SKIP() << why;
    base_ = dir_.path();
    MakeUserHome(base_, *user_);  // base_/home/<name>, the path to it traversable
    home_ = "/home/" + user_->name;

    fs::create_directories(base_ + "/layers");
    ASSERT_TRUE(mountOn("tmpfs", base_ + "/layers", "tmpfs", 0, "mode=0755"));
    int n = 0;
    // The installation writes the service manager's unit where systemd keeps them.
    ASSERT_TRUE(fs::is_directory("/etc/systemd/system")) << "systemd's unit folder is missing (install-deps)";
    for (const char* dir : {"/var/lib", "/var/log", "/opt", "/usr/share/applications", "/usr/share/icons",
                            "/usr/share/polkit-1/actions", "/root", "/etc/systemd/system"}) {
      if (!fs::is_directory(dir)) continue;
      const std::string layer = base_ + "/layers/" + std::to_string(n++);
      fs::create_directories(layer + "/up");
      fs::create_directories(layer + "/work");
      ASSERT_TRUE(mountOn("overlay", dir, "overlay", 0,
                          "lowerdir=" + std::string(dir) + ",upperdir=" + layer + "/up,workdir=" + layer + "/work"));
    }
    ASSERT_TRUE(mountOn("tmpfs", "/run", "tmpfs", 0, "mode=0755"));
    fs::create_directories("/run/dbus");
    ASSERT_TRUE(mountOn(base_ + "/home", "/home", "", MS_BIND));
    // The test account's home where its account says.
    std::string passwd = ReadFile("/etc/passwd");
    passwd = std::regex_replace(passwd, std::regex("(^|\n)(" + user_->name + ":[^:]*:[^:]*:[^:]*:[^:]*:)[^:]*:"),
                                "$1$2" + home_ + ":");
    WriteFile(base_ + "/passwd", passwd);
    chmod((base_ + "/passwd").c_str(), 0644);
    ASSERT_TRUE(mountOn(base_ + "/passwd", "/etc/passwd", "", MS_BIND));
    rules_ = base_ + "/rules";
    fs::create_directories(rules_);
    ASSERT_TRUE(mountOn(rules_, "/etc/polkit-1/rules.d", "", MS_BIND));

    ASSERT_NO_FATAL_FAILURE(restartBus());

    // The program as a user's copy brings it, in a folder only root may change: the one file.
    portable_ = base_ + "/portable/quillomar";
    fs::create_directories(base_ + "/portable");
    fs::copy_file(BuiltProgram("quillomar"), portable_);
  }

  void TearDown() override {
    if (auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false); m.ok()) (void)(*m)->Shutdown();
    polkitd_ = Child();
    bus_ = Child();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    mounts_.clear();
  }

  // polkit's answer to the test account's requests from now on: yes or no, or, by its name in
  // polkit's rules, "YES", "NO" or "AUTH_ADMIN" (the administrator's password, which only an
  // agent can ask for). polkitd starts again with it. Each request is noted in polkitd's log as
  // "asked: <action id> <program>". `first`: statements of the rule's to run before it answers
  // (with `action` and `subject`).
  void prompt(bool approve) { answer(approve ? "YES" : "NO"); }
  void answer(const std::string& result, const std::string& first = "") {
    polkitd_ = Child();
    WriteFile(rules_ + "/10-quillomar-test.rules",
              "polkit.addRule(function(action, subject) {\n"
              "  if (subject.user != \"" + user_->name + "\") return polkit.Result.NOT_HANDLED;\n"
              "  polkit.log(\"asked: \" + action.id + \" \" + action.lookup(\"program\"));\n" +
                  first + "\n  return polkit.Result." + result + ";\n});\n");
    polkitd_ = Child({kPolkitd}, {}, polkitdLog(++polkitdStarts_));
    ASSERT_TRUE(Eventually([] {
      return RunProgram({"/usr/bin/gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                         "org.freedesktop.PolicyKit1"})
                 .out.find("true") != std::string::npos;
    }, std::chrono::seconds(30))) << ReadFile(polkitdLog(polkitdStarts_)) << "\npolkitd's threads:\n"
                                   << RunProgram({"/usr/bin/gdb", "-p", std::to_string(polkitd_.pid()), "-batch", "-ex",
                                                  "thread apply all bt"}).out;
  }

  // The requests polkit was asked, in order: "<action id> <program>" each.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (int n = 1; n <= polkitdStarts_; ++n) {
      std::istringstream in(ReadFile(polkitdLog(n)));
      for (std::string line; std::getline(in, line);) {
        if (size_t at = line.find("asked: "); at != std::string::npos) out.push_back(line.substr(at + 7));
      }
    }
    return out;
  }
  // Those after the first `n`.
  std::vector<std::string> askedSince(size_t n) const {
    std::vector<std::string> all = asked();
    return std::vector<std::string>(all.begin() + long(std::min(n, all.size())), all.end());
  }
  // The system's message bus, started (again).
  void restartBus() {
    bus_ = Child();
    std::filesystem::remove("/run/dbus/system_bus_socket");
    bus_ = Child({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}, {}, base_ + "/dbus.log");
    ASSERT_TRUE(Eventually([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); }))
        << ReadFile(base_ + "/dbus.log");
  }
  // No polkit authority answers: polkitd and the system's message bus are gone.
  void noAuthority() {
    polkitd_ = Child();
    bus_ = Child();
    std::filesystem::remove("/run/dbus/system_bus_socket");
  }

  // Whether a service manager takes connections on its socket.
  static bool managerRuns() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/run/service-manager.sock");
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  static constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
  std::string polkitdLog(int n) const { return base_ + "/polkitd-" + std::to_string(n) + ".log"; }

  TempDir dir_;
  std::optional<TestUser> user_;
  std::string base_, home_, rules_, portable_;
  Child bus_, polkitd_;
  int polkitdStarts_ = 0;

 private:
  bool mountOn(const std::string& source, const std::string& target, const std::string& type, unsigned long flags,
               const std::string& data = "") {
    if (mount(source.c_str(), target.c_str(), type.empty() ? nullptr : type.c_str(), flags,
              data.empty() ? nullptr : data.c_str()) != 0) {
      ADD_FAILURE() << "mount " << source << " on " << target << ": " << strerror(errno);
      return false;
    }
    mounts_.push_back(target);
    return true;
  }

  std::vector<std::string> mounts_;
};

}  // namespace qm::test
