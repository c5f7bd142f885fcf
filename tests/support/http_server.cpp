#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace qm::test {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Error";
  }
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(m_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (fd_ >= 0) close(fd_);
}

std::string HttpServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::acceptLoop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> lk(m_);
    conns_.emplace_back([this, c] { serve(c); });
  }
}

void HttpServer::serve(int fd) {
  std::string in;
  char buf[16384];
  size_t headerEnd = std::string::npos;
  size_t want = 0;
  // Requests are small; one per connection.
  while (!stop_) {
    if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + want) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
      size_t pos = 0;
      while ((pos = in.find("\r\n", pos)) != std::string::npos && pos < headerEnd) {
        pos += 2;
        if (strncasecmp(in.c_str() + pos, "content-length:", 15) == 0) want = strtoul(in.c_str() + pos + 15, nullptr, 10);
      }
    }
  }
  if (stop_) {
    close(fd);
    return;
  }
  HttpRequest req;
  size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
  req.method = in.substr(0, sp1);
  req.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
  req.body = in.substr(headerEnd + 4, want);
  HttpResponse res = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  out += "Content-Type: " + res.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += res.body;
  sendAll(fd, out);
  close(fd);
}

}  // namespace qm::test
