// A TCP door on 127.0.0.1 in front of the fake provider, for transport-fault
// tests: a daemon's row points at the door, and the door either forwards
// each connection to a port of the fake or shows a fault of the connection
// itself. A change drops every connection the door holds, as a provider that
// restarts would, so the daemon's next request to the row connects anew and
// meets the fault (or, once it is gone, the provider).
//
//   fault_door door;
//   door.forward_to(fake.https_port());      // a healthy row
//   door.show(fault_door::fault::refuse);    // now every connect is refused
//   door.forward_to(fake.https_port());      // and healthy again
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class fault_door {
 public:
  enum class fault {
    none,        // each connection is forwarded to the target port
    refuse,      // the port is bound but not listening: connects are refused
    full_queue,  // listening with a full accept queue that nobody drains:
                 // a connect never completes
    silent,      // connections are accepted and never answered: a TLS
                 // handshake never completes
  };

  fault_door();  // authority() is empty when the door could not be opened
  ~fault_door();
  fault_door(const fault_door &) = delete;
  fault_door &operator=(const fault_door &) = delete;

  // From now on connections are forwarded to 127.0.0.1:port.
  bool forward_to(int port);
  // From now on the door shows fault f.
  bool show(fault f);

  // Waits until the target has ended every connection forwarded to it, and
  // the door has passed each end on.
  bool wait_for_targets_to_close(int timeout_ms) const;

  // "127.0.0.1:<port>", for a VELTOD_<NAME>_HOST setting.
  const std::string &authority() const { return authority_; }

 private:
  struct forwarded {
    int ends[2];   // the accepted connection and the one to the target
    bool open[2];  // reading from ends[i] has not met its end yet
  };

  // The thread serves connections while no change is being made; a change
  // stops it, is made on the caller's thread, and starts it again.
  void start();
  void stop();
  void serve();
  bool change(fault f, int port);
  bool fill_queue();
  void drop_connections();
  void accept_one();
  bool pass_on(forwarded *pair, int from);

  std::thread thread_;
  int wake_[2] = {-1, -1};  // a byte there stops the thread
  int listener_ = -1;
  int port_ = 0;
  bool is_listening_ = false;
  fault fault_ = fault::none;
  int target_port_ = 0;
  std::vector<forwarded> pairs_;
  std::atomic<int> open_targets_{0};  // pairs the target has not ended
  std::vector<int> held_;  // accepted and left silent, or the door's own
                           // connects filling its queue
  std::string authority_;
};
