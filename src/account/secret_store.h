#pragma once

#include <memory>

#include "account/credentials.h"

namespace account {

// The Secret Service (over D-Bus) under one fixed schema with the attributes "service" and
// "user". There is no other place a secret is ever written: without a Secret Service every
// store fails.
std::unique_ptr<CredentialStore> make_secret_store();

}  // namespace account
