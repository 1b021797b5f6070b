#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "platform/credential_store.hpp"
#include "platform/error_text.hpp"
#include "platform/win32.hpp"
#include "util/utf8.hpp"

#include <wincred.h>

namespace tallowmarch::platform {

namespace {

constexpr const char* kLogTarget = "tallowmarch_core::secrets";

// CRED_MAX_CREDENTIAL_BLOB_SIZE as the Windows SDK has it since Windows 7;
// mingw-w64's header still has the older 512.
constexpr std::size_t kMaxBlobSize = 5 * 512;

std::string last_error_text() {
  return os_error_text(static_cast<int>(::GetLastError()));
}

// How long new credentials last in this logon session; nothing when it can
// keep none.
std::optional<DWORD> find_persistence() {
  // Some logon sessions (a network logon, a service account, a policy that
  // disables saved credentials) can keep no generic credential: every write
  // would fail there, so the store counts as missing.
  DWORD persists[CRED_TYPE_MAXIMUM] = {};
  if (!::CredGetSessionTypes(CRED_TYPE_MAXIMUM, persists)) {
    log::get(kLogTarget)->warn("no credential store: {}", last_error_text());
    return std::nullopt;
  }
  const DWORD most = persists[CRED_TYPE_GENERIC];
  if (most == CRED_PERSIST_NONE) {
    log::get(kLogTarget)
        ->warn("no credential store: {}", "this logon session cannot keep credentials");
    return std::nullopt;
  }
  // Enterprise persistence outlives log-off and restarts, and follows a
  // roaming profile as the rest of the player's profile does; a session
  // limited to this machine keeps it on this machine.
  return most < CRED_PERSIST_ENTERPRISE ? most : CRED_PERSIST_ENTERPRISE;
}

// Found on the first request of the process; concurrent first callers wait.
std::expected<DWORD, std::string> persistence() {
  static const std::optional<DWORD> persist = find_persistence();
  if (!persist) return std::unexpected(kNoCredentialStore);
  return *persist;
}

// The generic credential's target name: "<user>.Tallowmarch".
std::wstring target_name(const std::string& user) {
  return win32::widen(user + "." + kCredentialService);
}

// The Credential Manager of the calling logon session; its functions may be
// called from any thread.
class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& user) override {
    if (auto ready = persistence(); !ready) return std::unexpected(ready.error());
    const std::wstring target = target_name(user);
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      if (::GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
      return std::unexpected(last_error_text());
    }
    std::string token(reinterpret_cast<const char*>(credential->CredentialBlob),
                      credential->CredentialBlobSize);
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    if (!util::valid_utf8(token)) return std::unexpected("the stored secret is not text");
    return token;
  }

  std::expected<void, std::string> write(const std::string& user, const std::string& label,
                                         std::string_view secret) override {
    const auto persist = persistence();
    if (!persist) return std::unexpected(persist.error());
    // The Credential Manager would refuse it; checked here for a clearer text.
    if (secret.size() > kMaxBlobSize) {
      return std::unexpected(
          fmt::format("the secret is too large for the Credential Manager ({} bytes, at most {})",
                      secret.size(), kMaxBlobSize));
    }
    std::wstring target = target_name(user);
    std::wstring user_name = win32::widen(user);
    std::wstring comment = win32::widen(label);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user_name.data();
    // The label only describes the entry, so one too long is left out
    // rather than failing the write. One short of the limit fits whether or
    // not it counts the terminating null.
    if (!comment.empty() && comment.size() < CRED_MAX_STRING_LENGTH) {
      credential.Comment = comment.data();
    }
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob =
        reinterpret_cast<LPBYTE>(const_cast<char*>(secret.empty() ? "" : secret.data()));
    credential.Persist = *persist;
    if (!::CredWriteW(&credential, 0)) return std::unexpected(last_error_text());
    return {};
  }

  std::expected<void, std::string> erase(const std::string& user) override {
    if (auto ready = persistence(); !ready) return std::unexpected(ready.error());
    const std::wstring target = target_name(user);
    if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) &&
        ::GetLastError() != ERROR_NOT_FOUND) {
      return std::unexpected(last_error_text());
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace tallowmarch::platform
