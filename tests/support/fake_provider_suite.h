// A test suite whose tests share one fake provider: started once for the
// suite (node and the test CA take a moment), forgotten scripts and records
// before every test; and veltod started against it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/daemon_process.h"
#include "support/fake_provider.h"

class fake_provider_suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // veltod started with config against the fake provider: config.env comes
  // after the fake's settings, so it may replace them. Null, with a failure
  // showing the daemon's standard error, when it does not start.
  static std::unique_ptr<daemon_process> start_daemon(
      daemon_config config = {});

  static fake_provider *fake_;
  static bool started_;
};
