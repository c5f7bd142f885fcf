// Figures for the rendezvous handshake on a loopback broker:
//   1. handshake time (a whole Call: reply subscription, hello, key, sealed offer, sealed answer),
//      median and 95th percentile, over TCP and TLS;
//   2. a host under a flood of messages on its inbound topic: how many it takes in and drops
//      per second, what that costs it, and whether a real viewer still gets through.
// The host under a flood runs in a process of its own (the tests' rendezvous_peer) so that its CPU
// time can be read from /proc.
//   rendezvous_bench [--calls N] [--flood-seconds S]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "rendezvous/bus.h"
#include "rendezvous/handshake.h"
#include "rendezvous/random.h"
#include "rendezvous/records.h"
#include "rendezvous/seal.h"
#include "support/eventually.h"
#include "support/mosquitto.h"

using namespace qm;
using namespace qm::rendezvous;
using namespace std::chrono_literals;

namespace {

using Ms = std::chrono::duration<double, std::milli>;

std::string fakeSDP(size_t size) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; s.size() < size; ++i) {
    s += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.200.0.1 " + std::to_string(40000 + i) +
         " typ host\r\n";
  }
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool connect(std::initializer_list<const Bus*> buses, int each = 1) {
  return test::Eventually(
      [&] {
        for (auto* b : buses) {
          if (b->Connected() < each) return false;
        }
        return true;
      },
      20s);
}

Handler answerAt(std::string answer) {
  return [answer](const Offer&) -> Result<std::string> { return answer; };
}

// Handshake times.
void handshakeTimes(const char* name, const std::string& url, const std::string& trust, int calls) {
  auto hostBus = NewBus({url}, {}, BusOptions{.TrustStore = trust});
  auto viewerBus = NewBus({url}, {}, BusOptions{.TrustStore = trust});
  if (!connect({hostBus.get(), viewerBus.get()})) {
    std::printf("%-34s no connection\n", name);
    return;
  }
  identity::Identity host = *identity::Generate();
  auto unlisten = Listen(*hostBus, host, answerAt(fakeSDP(3000)));
  std::string offer = fakeSDP(3000);
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < calls; ++i) {
    auto start = SteadyClock::now();
    auto r = Call(Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "bench", "pw", offer);
    if (!r.ok()) {
      ++failed;
      continue;
    }
    times.push_back(Ms(SteadyClock::now() - start).count());
  }
  unlisten();
  std::printf("%-34s n=%zu  median %7.2f ms  p95 %7.2f ms  min %7.2f ms  max %7.2f ms  failed %d\n", name,
              times.size(), percentile(times, 0.5), percentile(times, 0.95),
              times.empty() ? 0 : *std::min_element(times.begin(), times.end()),
              times.empty() ? 0 : *std::max_element(times.begin(), times.end()), failed);
}

// CPU seconds (user + system) and thread count of a process.
struct ProcStat {
  double cpu = 0;
  int threads = 0;
};
ProcStat procStat(pid_t pid) {
  ProcStat st;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string x; in >> x;) fields.push_back(x);
  // After the name: state is field 3; utime 14, stime 15, num_threads 20 (1-based in proc(5)).
  if (fields.size() < 18) return st;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  st.cpu = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  st.threads = std::stoi(fields[17]);
  return st;
}

enum class Flood { Junk, HellosOneSid, HellosManySids };

const char* floodName(Flood f) {
  switch (f) {
    case Flood::Junk: return "junk (bad JSON, bad sid, stray sealed)";
    case Flood::HellosOneSid: return "valid hellos, one sid";
    case Flood::HellosManySids: return "valid hellos, a new sid each";
  }
  return "";
}

// The host under one kind of flood at one offered rate.
void flood(const test::Mosquitto& broker, Flood kind, int rate, double seconds) {
  identity::Identity host = *identity::Generate();
  test::TempDir dir;
  test::WriteFile(dir / "answer.sdp", "answer");
  test::Child hostProc({test::BuiltProgram("rendezvous_peer"), broker.TCPURL(), "", Base64Encode(host.Private), "pw",
                        dir.path()},
                       {}, dir / "host.log");
  if (!test::Eventually([&] { return test::ReadFile(dir / "host.log").find("listening") != std::string::npos; },
                        20s)) {
    std::printf("host did not start: %s\n", test::ReadFile(dir / "host.log").c_str());
    return;
  }

  // Several flooders, as one client's sending rate is bounded by its library's send thread.
  constexpr int kFlooders = 4;
  std::vector<std::unique_ptr<Bus>> floodBuses;
  for (int f = 0; f < kFlooders; ++f) floodBuses.push_back(NewBus({broker.TCPURL()}));
  auto counterBus = NewBus({broker.TCPURL()});
  auto viewerBus = NewBus({broker.TCPURL()});
  if (!connect({floodBuses[0].get(), floodBuses[1].get(), floodBuses[2].get(), floodBuses[3].get(), counterBus.get(),
                viewerBus.get()})) {
    return;
  }
  std::atomic<long> delivered{0}, answered{0};
  auto unc = counterBus->Subscribe(InboundTopic(host.ID()), [&](Bytes) { ++delivered; });
  std::string oneSid = RandomHex(16);
  auto una = counterBus->Subscribe(ReplyTopic(host.ID(), oneSid), [&](Bytes) { ++answered; });
  identity::Identity floodKeys = NewKeyPair();
  std::string key = EncodeKey(floodKeys.Public);

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  auto floodWith = [&](int f) {
    Bus& floodBus = *floodBuses[f];
    auto start = SteadyClock::now();
    double share = static_cast<double>(rate) / kFlooders;
    long i = f;  // flooder f sends messages f, f + kFlooders, ...
    for (long k = 0; !stop.load(); ++k, i += kFlooders) {
      // Paced: each flooder's k-th message leaves at k / share seconds.
      auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(k) / share));
      if (SteadyClock::now() < due) std::this_thread::sleep_until(due);
      std::string payload;
      switch (kind) {
        case Flood::Junk:
          switch (i % 3) {
            case 0: payload = "{not json " + std::to_string(i); break;
            case 1: payload = R"({"t":"hello","sid":"short","k":")" + key + R"(","n":)" + std::to_string(i) + "}"; break;
            default:
              payload = R"({"t":"sealed","sid":")" + RandomHex(16) + R"(","d":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
          }
          break;
        case Flood::HellosOneSid:  // a counter keeps each copy new to the bus
          payload = R"({"t":"hello","sid":")" + oneSid + R"(","k":")" + key + R"(","n":)" + std::to_string(i) + "}";
          break;
        case Flood::HellosManySids:
          payload = EncodeWire(Wire{.T = "hello", .SID = RandomHex(16), .K = key});
          break;
      }
      (void)floodBus.Publish(InboundTopic(host.ID()), AsBytes(payload));
      ++sent;
    }
  };
  std::vector<std::thread> flooders;
  for (int f = 0; f < kFlooders; ++f) flooders.emplace_back(floodWith, f);

  // A real viewer keeps calling while the flood runs.
  std::this_thread::sleep_for(500ms);  // the flood is under way
  ProcStat before = procStat(hostProc.pid());
  long delivered0 = delivered.load(), answered0 = answered.load(), sent0 = sent.load();
  auto t0 = SteadyClock::now();
  int ok = 0, calls = 0, maxThreads = 0;
  std::vector<double> times;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      maxThreads = std::max(maxThreads, procStat(hostProc.pid()).threads);
      std::this_thread::sleep_for(50ms);
    }
  });
  while (Ms(SteadyClock::now() - t0).count() < seconds * 1000) {
    auto s = SteadyClock::now();
    auto r = Call(Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "bench", "pw", "offer");
    ++calls;
    if (r.ok()) {
      ++ok;
      times.push_back(Ms(SteadyClock::now() - s).count());
    }
  }
  double elapsed = Ms(SteadyClock::now() - t0).count() / 1000;
  ProcStat after = procStat(hostProc.pid());
  long got = delivered.load() - delivered0, keys = answered.load() - answered0, offered = sent.load() - sent0;
  stop = true;
  for (auto& t : flooders) t.join();
  sampling = false;
  sampler.join();

  // Afterwards the host must serve at once again (the flood may have used up its tokens).
  std::this_thread::sleep_for(kind == Flood::Junk ? 0ms : 2500ms);
  auto s = SteadyClock::now();
  auto after1 = Call(Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "bench", "pw", "offer");
  double afterMs = Ms(SteadyClock::now() - s).count();

  double perSec = static_cast<double>(got) / elapsed;
  // Only the one-sid flood has its answers on a topic this program watches.
  double answers = kind == Flood::HellosOneSid ? static_cast<double>(keys) / elapsed : 0;
  std::printf("%-38s offered %6.0f/s  broker delivered %6.0f/s  host answered %4.1f/s  dropped %6.0f/s"
              "  host CPU %5.1f%% (%.1f us/msg)  host threads<=%d\n",
              floodName(kind), static_cast<double>(offered) / elapsed, perSec, answers, perSec - answers,
              100 * (after.cpu - before.cpu) / elapsed, got ? 1e6 * (after.cpu - before.cpu) / static_cast<double>(got) : 0,
              maxThreads);
  std::printf("%-38s real viewer during flood: %d of %d calls answered  median %.1f ms  p95 %.1f ms;"
              " after flood: %s in %.1f ms\n",
              "", ok, calls, percentile(times, 0.5), percentile(times, 0.95), after1.ok() ? "answered" : "FAILED",
              afterMs);
  hostProc.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 100;
  double floodSeconds = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--flood-seconds") == 0) floodSeconds = std::atof(argv[i + 1]);
  }

  std::printf("== handshake time on a loopback broker (whole Call, 3 kB SDP each way)\n");
  {
    test::Mosquitto broker(test::MosquittoOptions{.tls = true});
    handshakeTimes("TCP, broker with TCP_NODELAY", broker.TCPURL(), "", calls);
    handshakeTimes("TLS, broker with TCP_NODELAY", broker.TLSURL(), broker.CAFile(), calls);
  }
  {
    test::Mosquitto broker(test::MosquittoOptions{.tcpNoDelay = false});
    handshakeTimes("TCP, broker as packaged", broker.TCPURL(), "", calls);
  }

  std::printf("\n== host under a flood on its inbound topic (host in its own process)\n");
  // No broker-side caps on queued or in-flight messages, so the host is what is measured.
  test::Mosquitto broker(test::MosquittoOptions{.extraConfig = "max_inflight_messages 0\nmax_queued_messages 0\n"});
  for (int rate : {2000, 8000}) {
    std::printf("-- offered rate %d/s\n", rate);
    for (Flood kind : {Flood::Junk, Flood::HellosOneSid, Flood::HellosManySids}) flood(broker, kind, rate, floodSeconds);
  }
  return 0;
}
