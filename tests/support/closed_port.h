// A TCP port on 127.0.0.1 where every connection is refused, for as long as
// the object lives: a socket stays bound to it without listening, so no
// other process (a parallel test among them) can take the port meanwhile.
#pragma once

#include <string>

class closed_port {
 public:
  closed_port();  // authority() is empty when no port could be bound
  ~closed_port();
  closed_port(const closed_port &) = delete;
  closed_port &operator=(const closed_port &) = delete;

  // "127.0.0.1:<port>", for a VELTOD_<NAME>_HOST setting.
  const std::string &authority() const { return authority_; }

 private:
  int fd_ = -1;
  std::string authority_;
};
