// A test suite whose tests share one fake provider: started once for the
// suite (node and the test CA take a moment), forgotten scripts and records
// before every test.
#pragma once

#include <gtest/gtest.h>

#include "support/fake_provider.h"

class fake_provider_suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static fake_provider *fake_;
  static bool started_;
};
