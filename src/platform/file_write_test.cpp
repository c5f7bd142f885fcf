#include "platform/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/syserror.h"
#include "support/process.h"

namespace qm::platform {
namespace {

using test::ListTree;
using test::ReadFile;
using test::WriteFile;

// The two ways of naming where the file goes: a path, and a folder held open with a name in it.
struct Way {
  const char* what;
  std::function<Error(const std::string& folder, const std::string& name, std::string_view data, mode_t mode,
                      const AtomicWrite& how)>
      write;
};

const Way kWays[] = {
    {"by path",
     [](const std::string& folder, const std::string& name, std::string_view data, mode_t mode, const AtomicWrite& how) {
       return WriteFileAtomic(folder + "/" + name, data, mode, how);
     }},
    {"in a held folder",
     [](const std::string& folder, const std::string& name, std::string_view data, mode_t mode, const AtomicWrite& how) {
       int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       if (fd < 0) return SysError("open", folder, errno);
       Error e = WriteFileAtomicAt(fd, folder, name, data, mode, how);
       ::close(fd);
       return e;
     }},
};

class FileWriteTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }
  test::TempDir dir_;
};

TEST_F(FileWriteTest, AnAtomicWriteReplacesTheNameNeverWhatALinkThereNamed) {
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.what);
    WriteFile(path("victim"), "keep me");
    ASSERT_EQ(symlink(path("victim").c_str(), path("entry").c_str()), 0);
    const mode_t mask = ::umask(077);  // the mode is the one asked for, whatever the umask
    Error e = w.write(dir_.path(), "entry", "new text", 0644, {});
    ::umask(mask);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(ReadFile(path("victim")), "keep me");
    struct stat st{};
    ASSERT_EQ(lstat(path("entry").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(path("entry")), "new text");
    // No temporary file is left beside it, also when the write fails.
    EXPECT_TRUE(w.write(dir_.path(), "missing/entry", "x", 0644, {}));
    EXPECT_EQ(ListTree(dir_.path()), (std::vector<std::string>{"entry", "victim"}));
    std::filesystem::remove(path("entry"));
    std::filesystem::remove(path("victim"));
  }
}

TEST_F(FileWriteTest, AWriteThatFailsKeepsTheOldFileAndLeavesNothingBeside) {
  const std::string big(64 * 1024, 'n');
  for (const Way& w : kWays) {
    for (bool durable : {true, false}) {
      SCOPED_TRACE(std::string(w.what) + (durable ? ", durable" : ", not durable"));
      WriteFile(path("entry"), "old");
      Error e;
      {
        test::FileSizeLimit full(1024);  // as a full disk would
        e = w.write(dir_.path(), "entry", big, 0600, {.durable = durable});
      }
      ASSERT_TRUE(e);
      EXPECT_EQ(ErrnoOf(e), EFBIG) << e.Message();
      EXPECT_NE(e.Message().find("write " + path("entry.tmp-")), std::string::npos) << e.Message();
      EXPECT_EQ(ReadFile(path("entry")), "old");
      EXPECT_EQ(ListTree(dir_.path()), (std::vector<std::string>{"entry"}));
    }
  }
}

TEST_F(FileWriteTest, WithoutReplacingTheFirstWriterKeepsTheName) {
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.what);
    ASSERT_FALSE(w.write(dir_.path(), "key", "first", 0600, {.replace = false}));
    EXPECT_EQ(ReadFile(path("key")), "first");
    // A second writer is no failure and leaves the first one's file, with nothing beside it.
    ASSERT_FALSE(w.write(dir_.path(), "key", "second", 0600, {.replace = false}));
    EXPECT_EQ(ReadFile(path("key")), "first");
    struct stat st{};
    ASSERT_EQ(stat(path("key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ListTree(dir_.path()), (std::vector<std::string>{"key"}));
    std::filesystem::remove(path("key"));
  }
}

TEST_F(FileWriteTest, TheWrittenFilesStatusIsTheOneNowAtTheName) {
  WriteFile(path("settings"), "before");
  struct stat before{};
  ASSERT_EQ(stat(path("settings").c_str(), &before), 0);
  struct stat written{};
  ASSERT_FALSE(WriteFileAtomic(path("settings"), "after, longer", 0600, {.written = &written}));
  struct stat now{};
  ASSERT_EQ(stat(path("settings").c_str(), &now), 0);
  EXPECT_EQ(written.st_ino, now.st_ino);
  EXPECT_NE(written.st_ino, before.st_ino);  // a new file took the name
  EXPECT_EQ(written.st_size, now.st_size);
  EXPECT_EQ(written.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
}

void noteSignal(int) {}

TEST(WriteAll, EveryByteArrivesInOrderThroughSignalsAndShortWrites) {
  // Signals that interrupt the writer (no restart) while a slow reader drains a pipe: the
  // kernel gives short writes and EINTR, which the loop must go on from.
  struct sigaction sa{}, old{};
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 + i / 4099);
  Error err;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    err = WriteAll(p[1], data, "pipe");
    ::close(p[1]);
    done = true;
  });
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buf, size_t(n));
    }
  });
  while (!done) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  reader.join();
  ::close(p[0]);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or not in order";
}

TEST(WriteAll, AFailureNamesTheFile) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Error e = WriteAll(p[0], "x", "/the/file");  // the reading end takes no writes
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(e);
  EXPECT_EQ(ErrnoOf(e), EBADF);
  EXPECT_EQ(e.Message().rfind("write /the/file: ", 0), 0u) << e.Message();
  EXPECT_FALSE(WriteAll(-1, "", "nothing"));  // nothing to write is no write
}

TEST(ReadAll, EveryByteArrivesInOrderThroughSignals) {
  // Signals that interrupt the reader (no restart) while it waits on a pipe that a slow writer
  // fills: EINTR and short reads, which the loop must go on from.
  struct sigaction sa{}, old{};
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  // A reader that gave up early must not leave the writer stuck or end the process.
  struct sigaction ignore{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 + i / 4099);
  std::thread writer([&] {
    for (size_t at = 0; at < data.size(); at += 64 << 10) {
      (void)WriteAll(p[1], std::string_view(data).substr(at, 64 << 10), "pipe");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(p[1]);
  });
  Error err;
  std::string got = "before ";
  std::atomic<bool> done{false};
  std::thread reader([&] {
    err = ReadAll(p[0], &got, "pipe");
    done = true;
  });
  while (!done) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reader.join();
  ::close(p[0]);
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(got == "before " + data) << got.size() << " of " << data.size() + 7 << " bytes, or not in order";
}

TEST(ReadAll, StopsAtItsLimitAndAFailureNamesTheFileAndKeepsWhatCame) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_FALSE(WriteAll(p[1], "0123456789", "pipe"));
  ::close(p[1]);
  std::string got;
  ASSERT_FALSE(ReadAll(p[0], &got, "pipe", 4));
  EXPECT_EQ(got, "0123");
  ASSERT_FALSE(ReadAll(p[0], &got, "pipe"));  // from where the first stopped, to the end
  EXPECT_EQ(got, "0123456789");
  ::close(p[0]);

  ASSERT_EQ(pipe(p), 0);
  Error e = ReadAll(p[1], &got, "/the/file");  // the writing end gives no reads
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(e);
  EXPECT_EQ(ErrnoOf(e), EBADF);
  EXPECT_EQ(e.Message().rfind("read /the/file: ", 0), 0u) << e.Message();
  EXPECT_EQ(got, "0123456789");
}

}  // namespace
}  // namespace qm::platform
