#include <gtest/gtest.h>

#include <cstdlib>

#include "account/secret_store.h"

namespace {

// Without a Secret Service nothing is kept anywhere else: storing fails as "no store", reading
// finds nothing.
TEST(SecretStore, WithoutASessionBusEveryCallFails) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-test-bus", 1);
  const auto store = account::make_secret_store();
  const auto stored = store->store("com.quillmar.test", "site.test", "qmu_x");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().no_store) << stored.error().text;
  EXPECT_FALSE(store->read("com.quillmar.test", "site.test"));
}

}  // namespace
