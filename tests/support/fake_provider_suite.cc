#include "support/fake_provider_suite.h"

fake_provider *fake_provider_suite::fake_ = nullptr;
bool fake_provider_suite::started_ = false;

void fake_provider_suite::SetUpTestSuite()
{
  fake_ = new fake_provider;
  started_ = fake_->start();
}

void fake_provider_suite::TearDownTestSuite()
{
  delete fake_;
  fake_ = nullptr;
  started_ = false;
}

void fake_provider_suite::SetUp()
{
  ASSERT_TRUE(started_) << "the fake provider did not start";
  ASSERT_TRUE(fake_->reset());
}
