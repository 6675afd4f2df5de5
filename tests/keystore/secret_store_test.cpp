// Against the real Secret Service: a gnome-keyring unlocked inside the test's own D-Bus session.

#include <gtest/gtest.h>

#include <unistd.h>

#include "account/secret_store.h"

namespace {

TEST(SecretStore, StoreReadReplaceDelete) {
  const auto store = account::make_secret_store();
  const std::string service = "com.quillmar.test." + std::to_string(::getpid());
  const std::string user = "site.test";
  const auto read = [&](const std::string& u) -> std::optional<std::string> {
    auto value = store->read(service, u);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  };

  EXPECT_EQ(read(user), std::optional<std::string>());
  ASSERT_TRUE(store->store(service, user, "qmu_first"));
  EXPECT_EQ(read(user), std::optional<std::string>("qmu_first"));
  // One entry per (service, user): storing again replaces, another user is another entry.
  ASSERT_TRUE(store->store(service, user, "qmu_second"));
  ASSERT_TRUE(store->store(service, "other.test", "qmu_other"));
  EXPECT_EQ(read(user), std::optional<std::string>("qmu_second"));

  EXPECT_TRUE(store->remove(service, user));
  EXPECT_EQ(read(user), std::optional<std::string>());
  EXPECT_TRUE(store->remove(service, user));  // gone already: no failure
  EXPECT_EQ(read("other.test"), std::optional<std::string>("qmu_other"));
  EXPECT_TRUE(store->remove(service, "other.test"));
}

}  // namespace
