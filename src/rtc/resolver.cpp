#include "rtc/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/signal.h"
#include "base/thread.h"

namespace qm::rtc {
namespace {

using Resolver = std::function<std::string(const std::string&)>;

struct Lookup {
  Signal done;
  std::string ip;  // under the table's lock
};

// Lives for the whole process: a lookup thread may outlast every caller that waited for it.
struct Table {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Lookup>> inFlight;
  Resolver resolver;
};

Table& table() {
  static Table* t = new Table();
  return *t;
}

std::string systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  std::string out;
  for (int family : {AF_INET, AF_INET6}) {
    for (addrinfo* a = res; a && out.empty(); a = a->ai_next) {
      if (a->ai_family != family) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (inet_ntop(family, src, buf, sizeof buf)) out = buf;
    }
  }
  freeaddrinfo(res);
  return out;
}

// The lookup of `name` under way, or a new one. The thread holds nothing but its Lookup and
// the table, so it may be left behind by every caller.
std::shared_ptr<Lookup> start(const std::string& name) {
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.m);
  if (auto it = t.inFlight.find(name); it != t.inFlight.end()) return it->second;
  auto l = std::make_shared<Lookup>();
  Resolver resolve = t.resolver ? t.resolver : Resolver(systemResolve);
  auto asking = StartThread([name, l, resolve] {
    std::string ip = resolve(name);
    Table& t = table();
    {
      std::lock_guard<std::mutex> lk(t.m);
      l->ip = std::move(ip);
      if (auto it = t.inFlight.find(name); it != t.inFlight.end() && it->second == l) t.inFlight.erase(it);
    }
    l->done.Close();
  });
  if (!asking.ok()) {
    l->done.Close();  // no thread to ask with: the name gives no address, like an unknown one
    return l;
  }
  asking->detach();
  t.inFlight.emplace(name, l);
  return l;
}

}  // namespace

bool IsIPLiteral(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::map<std::string, std::string> ResolveAll(const std::vector<std::string>& names, const Context& ctx) {
  std::map<std::string, std::string> out;
  std::map<std::string, std::shared_ptr<Lookup>> lookups;
  for (const std::string& n : std::set<std::string>(names.begin(), names.end())) {
    if (IsIPLiteral(n)) {
      out[n] = n;
    } else {
      lookups[n] = start(n);  // all at once
    }
  }
  for (auto& [name, l] : lookups) WaitAny(ctx, {&l->done});
  std::lock_guard<std::mutex> lk(table().m);
  for (auto& [name, l] : lookups) {
    if (l->done.Closed() && !l->ip.empty()) out[name] = l->ip;
  }
  return out;
}

void SetResolver(std::function<std::string(const std::string&)> resolver) {
  std::lock_guard<std::mutex> lk(table().m);
  table().resolver = std::move(resolver);
}

}  // namespace qm::rtc
