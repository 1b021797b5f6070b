// The credential store over the Windows Credential Manager of the logon
// session that runs the tests (under Wine, the prefix's own).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/win32.hpp"
#include "secrets/secrets.hpp"
#include "secrets/session_keeper.hpp"
#include "state/state.hpp"
#include "tempdir.hpp"
#include "util/utf8.hpp"

#include <wincred.h>

namespace tallowmarch {
namespace {

namespace win32 = platform::win32;

// Hands out user names no other run uses, and removes their credentials
// afterwards: the Credential Manager outlives the test process.
class CredentialStoreTest : public ::testing::Test {
 protected:
  std::string user(const std::string& base = "C:\\Users\\Player\\AppData\\Roaming\\Tallowmarch") {
    std::string name =
        base + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
        std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(users_.size());
    users_.push_back(name);
    return name;
  }

  void TearDown() override {
    for (const auto& name : users_) {
      auto erased = store_->erase(name);
      EXPECT_TRUE(erased) << erased.error();
    }
  }

  // The stored secret; a failed read fails the test and reads as nothing.
  std::optional<std::string> secret(const std::string& name) {
    auto read = store_->read(name);
    if (!read) ADD_FAILURE() << "read failed: " << read.error();
    return read.value_or(std::nullopt);
  }

  std::shared_ptr<platform::CredentialStore> store_ = platform::system_credential_store();

 private:
  std::vector<std::string> users_;
};

// The credential as the Credential Manager has it, read past the store.
struct RawCredential {
  std::wstring target, user_name, comment;
  std::string blob;
  DWORD type = 0, persist = 0;
};

std::optional<RawCredential> read_raw(const std::wstring& target) {
  PCREDENTIALW c = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) {
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    return std::nullopt;
  }
  RawCredential raw{
      c->TargetName,
      c->UserName ? c->UserName : L"",
      c->Comment ? c->Comment : L"",
      std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize),
      c->Type,
      c->Persist};
  ::CredFree(c);
  return raw;
}

TEST_F(CredentialStoreTest, WriteReadReplaceErase) {
  const std::string name = user();
  ASSERT_TRUE(store_->write(name, "first label", "token-1"));
  EXPECT_EQ(secret(name), "token-1");
  ASSERT_TRUE(store_->write(name, "second label", "token-2"));
  EXPECT_EQ(secret(name), "token-2");
  ASSERT_TRUE(store_->erase(name));
  EXPECT_EQ(secret(name), std::nullopt);
  EXPECT_TRUE(store_->erase(name));
}

TEST_F(CredentialStoreTest, MissingEntryReadsAsNothing) {
  EXPECT_EQ(secret(user()), std::nullopt);
}

TEST_F(CredentialStoreTest, CredentialIsGenericAndNamedByUserAndService) {
  const std::string name = user("D:\\Jeux\\Données ✓ 𝄞");
  const std::string label = name + ".Tallowmarch";
  ASSERT_TRUE(store_->write(name, label, "s3cret"));

  const auto raw = read_raw(win32::widen(name) + L".Tallowmarch");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(win32::narrow(raw->target), name + ".Tallowmarch");
  EXPECT_EQ(win32::narrow(raw->user_name), name);
  EXPECT_EQ(win32::narrow(raw->comment), label);
  EXPECT_EQ(raw->blob, "s3cret");
  EXPECT_EQ(raw->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  // Nothing under the bare user name.
  EXPECT_FALSE(read_raw(win32::widen(name)));
}

// The engine's entry of a data folder, as the secrets module addresses it:
// the credential's target name is the folder's own UTF-16 path and
// ".Tallowmarch".
TEST_F(CredentialStoreTest, DataFolderEntryIsNamedByItsPath) {
  const std::filesystem::path dir =
      win32::widen(user("C:\\Users\\Zoë\\AppData\\Roaming\\Tallowmarch"));
  ASSERT_TRUE(secrets::store_session(*store_, dir, "token"));
  const auto raw = read_raw(dir.native() + L".Tallowmarch");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->user_name, dir.native());
  EXPECT_EQ(raw->blob, "token");
  EXPECT_EQ(secrets::load_session(*store_, dir).value(), "token");
  ASSERT_TRUE(secrets::store_session(*store_, dir, std::nullopt));
  EXPECT_FALSE(read_raw(dir.native() + L".Tallowmarch"));
}

// Every byte value that can stand in UTF-8 text: all of ASCII (NUL too), each
// continuation byte, and each lead byte of two, three and four bytes.
std::string every_utf8_byte() {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  for (int c = 0x80; c < 0xC0; ++c) text += {'\xC2', static_cast<char>(c)};
  for (int lead = 0xC3; lead <= 0xDF; ++lead) text += {static_cast<char>(lead), '\x80'};
  text += "\xE0\xA0\x80";
  for (int lead = 0xE1; lead <= 0xEF; ++lead) text += {static_cast<char>(lead), '\x80', '\x80'};
  text += "\xF0\x90\x80\x80";
  for (int lead = 0xF1; lead <= 0xF4; ++lead)
    text += {static_cast<char>(lead), '\x80', '\x80', '\x80'};
  return text;
}

TEST_F(CredentialStoreTest, TextRoundTripsExactly) {
  const std::string token = every_utf8_byte();
  ASSERT_TRUE(util::valid_utf8(token));
  std::set<unsigned char> bytes(token.begin(), token.end());
  ASSERT_EQ(bytes.size(), 0x80u + 0x40u + (0xF4u - 0xC2u + 1));

  for (const std::string base : {"C:\\Users\\Zoë\\Tallowmarch", "C:\\Пользователи\\Таллоу",
                                 "C:\\ユーザー\\データ", "E:\\😀 saved\\data"}) {
    SCOPED_TRACE(base);
    const std::string name = user(base);
    ASSERT_TRUE(store_->write(name, "label", token));
    EXPECT_EQ(secret(name), token);
  }
  const std::string empty = user();
  ASSERT_TRUE(store_->write(empty, "label", ""));
  EXPECT_EQ(secret(empty), "");
}

// A credential another program left under the engine's name.
TEST_F(CredentialStoreTest, SecretThatIsNotTextIsAnError) {
  const std::string name = user();
  std::wstring target = win32::widen(name) + L".Tallowmarch";
  char blob[] = "to\xFFken";
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.CredentialBlobSize = sizeof blob - 1;
  c.CredentialBlob = reinterpret_cast<LPBYTE>(blob);
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(::CredWriteW(&c, 0));
  const auto read = store_->read(name);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the stored secret is not text");
}

TEST_F(CredentialStoreTest, EntriesOfDifferentUsersStayApart) {
  const std::string a = user(), b = user();
  ASSERT_TRUE(store_->write(a, "a", "token-a"));
  ASSERT_TRUE(store_->write(b, "b", "token-b"));
  EXPECT_EQ(secret(a), "token-a");
  EXPECT_EQ(secret(b), "token-b");
  ASSERT_TRUE(store_->erase(a));
  EXPECT_EQ(secret(a), std::nullopt);
  EXPECT_EQ(secret(b), "token-b");
}

TEST_F(CredentialStoreTest, SecretSizeLimit) {
  const std::string name = user();
  const std::string largest(5 * 512, 'x');
  ASSERT_TRUE(store_->write(name, "label", largest));
  EXPECT_EQ(secret(name), largest);

  const auto written = store_->write(name, "label", largest + "y");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "the secret is too large for the Credential Manager (2561 bytes, at most 2560)");
  EXPECT_EQ(secret(name), largest);
}

TEST_F(CredentialStoreTest, LabelTooLongForCommentIsLeftOut) {
  const std::string name = user();
  ASSERT_TRUE(store_->write(name, std::string(CRED_MAX_STRING_LENGTH, 'l'), "token"));
  const auto raw = read_raw(win32::widen(name) + L".Tallowmarch");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->comment, L"");
  EXPECT_EQ(raw->blob, "token");
}

}  // namespace
}  // namespace tallowmarch

namespace tallowmarch {
namespace {

// As the engine starts: state.json, then the session.
State load(secrets::SessionKeeper& keeper, const std::filesystem::path& dir) {
  State s = State::load(dir);
  keeper.load(s, dir);
  return s;
}

// The engine's own path: a session found in state.json moves into the
// Credential Manager, a later start reads it from there, a sign-out deletes it.
TEST(CredentialManagerState, SessionMovesFromTheFileIntoTheStoreAndSignOutDeletesIt) {
  test::TempDir dir;
  const auto data_dir = dir / "Tallowmarch \u00e9";
  test::write_file(state_path(data_dir), R"({"session":"s3cret","account":"me"})");
  const std::wstring target = data_dir.native() + L".Tallowmarch";

  secrets::SessionKeeper keeper(platform::system_credential_store());
  State s = load(keeper, data_dir);
  EXPECT_EQ(s.session, "s3cret");
  EXPECT_FALSE(keeper.session_in_file());
  EXPECT_EQ(test::read_file(state_path(data_dir)).find("s3cret"), std::string::npos);
  const auto raw = read_raw(target);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->blob, "s3cret");
  EXPECT_EQ(raw->user_name, data_dir.native());

  secrets::SessionKeeper later(platform::system_credential_store());
  State again = load(later, data_dir);
  EXPECT_EQ(again.session, "s3cret");

  again.session.reset();
  ASSERT_TRUE(later.save(again, data_dir));
  EXPECT_FALSE(read_raw(target));
  secrets::SessionKeeper last(platform::system_credential_store());
  EXPECT_FALSE(load(last, data_dir).session);
}

}  // namespace
}  // namespace tallowmarch
