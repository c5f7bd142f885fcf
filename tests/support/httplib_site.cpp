#include "support/httplib_site.h"

namespace qm::test {

HttplibSite::HttplibSite(bool tls, const std::string& name, size_t threads) : tls_(tls) {
  if (tls) {
    ca_ = std::make_unique<TestCA>();
    auto issued = ca_->IssueServer(name + "-" + std::to_string(FreePort()));
    if (issued.certFile.empty()) return;
    server_ = std::make_unique<httplib::SSLServer>(issued.certFile.c_str(), issued.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    server_.reset();
    return;
  }
  // Small answers go out at once instead of waiting out the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

bool HttplibSite::Start() {
  if (!server_) return false;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return WaitForPort(port_, std::chrono::seconds(10));
}

void HttplibSite::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttplibSite::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace qm::test
