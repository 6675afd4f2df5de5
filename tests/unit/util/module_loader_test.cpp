#include "util/module_loader.h"

#include <gtest/gtest.h>

#include "live/net/mdns_daemon.h"
#include "net/http_module.h"

namespace {

// A program run from the build tree loads the modules built beside it.
TEST(ModuleLoader, FindsEachModuleAndItsEntryPoint) {
  struct Case {
    std::string_view module;
    const char* symbol;
  };
  for (const Case& c : {Case{net::kHttpModule, net::kHttpPerformSymbol},
                        Case{live::net::kMdnsModule, live::net::kMdnsStartSymbol}}) {
    SCOPED_TRACE(std::string(c.module));
    auto address = util::own_module_symbol(c.module, c.symbol);
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_NE(*address, nullptr);
    // Loaded once for the process: the same entry point the next time.
    EXPECT_EQ(util::own_module_symbol(c.module, c.symbol), address);
  }
}

// What cannot be loaded is an error the caller reports, naming what is missing.
TEST(ModuleLoader, AMissingModuleOrEntryPointIsAnError) {
  auto no_module = util::own_module_symbol("qm-no-such-module", "qm_entry");
  ASSERT_FALSE(no_module.has_value());
  EXPECT_NE(no_module.error().find("qm-no-such-module"), std::string::npos) << no_module.error();

  auto no_symbol = util::own_module_symbol(net::kHttpModule, "qm_no_such_entry");
  ASSERT_FALSE(no_symbol.has_value());
  EXPECT_NE(no_symbol.error().find("qm_no_such_entry"), std::string::npos) << no_symbol.error();
}

}  // namespace
