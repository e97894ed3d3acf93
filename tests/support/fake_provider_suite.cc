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

std::unique_ptr<daemon_process> fake_provider_suite::start_daemon(
    daemon_config config)
{
  header_list env = fake_->daemon_env();
  env.insert(env.end(), config.env.begin(), config.env.end());
  config.env = std::move(env);
  auto daemon = std::make_unique<daemon_process>(std::move(config));
  if (!daemon->start()) {
    ADD_FAILURE() << "veltod did not start: " << daemon->stderr_text();
    return nullptr;
  }
  return daemon;
}
