#include "platform/credential_store.hpp"

namespace tallowmarch::platform {

std::shared_ptr<CredentialStore> system_credential_store() {
  return nullptr;
}

}  // namespace tallowmarch::platform
