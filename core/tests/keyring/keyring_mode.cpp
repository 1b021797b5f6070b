// The private keyring of each program in this folder, started before its
// first test in the mode that CMakeLists.txt gives the program.
#include <gtest/gtest.h>

#include "keyring.hpp"

namespace {

using tallowmarch::test::KeyringEnvironment;
using tallowmarch::test::PrivateKeyring;

auto* const keyring_env =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment(PrivateKeyring::Mode::KEYRING_MODE));

}  // namespace
