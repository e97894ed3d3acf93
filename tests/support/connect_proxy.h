// An HTTP proxy for tests, on 127.0.0.1: it records what each connection
// asked for and, for a CONNECT to a port on 127.0.0.1, joins the connection
// to it (a TLS row's transfers then go on through the tunnel). A request in
// any other form is recorded and refused with 502.
//
//   connect_proxy proxy;
//   env https_proxy=http://127.0.0.1:<proxy.port()>
//   ... proxy.asked() == {"CONNECT 127.0.0.1:4431"}
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class connect_proxy {
 public:
  connect_proxy();  // port() is 0 when it could not listen
  ~connect_proxy();
  connect_proxy(const connect_proxy &) = delete;
  connect_proxy &operator=(const connect_proxy &) = delete;

  int port() const { return port_; }
  // The method and target of each request the proxy was sent, in order.
  std::vector<std::string> asked() const;

 private:
  void serve();
  void relay(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};
