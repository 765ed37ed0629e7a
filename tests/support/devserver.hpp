// The development server, started by a test on a free loopback port with a fresh state
// directory, and stopped with the test. Its test controls are those of DevServerClient.
#pragma once

#include "tests/support/devserver_client.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::test {

class DevServer : public DevServerClient {
 public:
  DevServer();
  ~DevServer() override;

  int port() const { return port_; }

 private:
  TempDir state_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace dovrin::test
