// Proxy credentials: the dialog's flow and the unpacking of its answer against stand-ins for
// credui.dll (Wine's functions are stubs), DPAPI with its entropy, and the credentials stored per
// proxy, an undecryptable one included. Runs against the test prefix's registry under a key of
// its own.
#include "dovrin/win32/credentials.hpp"

#include <windows.h>

#include <objbase.h>

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace dovrin::win32 {
namespace {

const std::wstring kTestKey = L"Software\\Tolvaro AG\\Dovrin\\CredentialsTest";

// What a stand-in packed buffer holds, and how the stand-in unpack behaves.
struct Packed {
  // The three strings are copied out as given, but the domain never reaches the unpacked answer,
  // as the "the domain is not used" case shows.
  std::wstring user;
  std::wstring domain;
  std::wstring password;
  DWORD error = ERROR_SUCCESS;  // fail with this error instead
  bool fill = true;             // false: answer success without filling (Wine)
  bool keep_growing = false;    // always ask for more room
};

// Behaves as Windows documents it: too small a buffer fails with ERROR_INSUFFICIENT_BUFFER and
// the sizes set to what is needed, terminators included.
BOOL WINAPI fake_unpack(DWORD flags, PVOID buffer, DWORD /*size*/, LPWSTR user, DWORD* user_size,
                        LPWSTR domain, DWORD* domain_size, LPWSTR password,
                        DWORD* password_size) {
  EXPECT_EQ(flags, 0u);
  // Both fake_prompt and the unpack helper pass the address of a Packed pointer, so two
  // dereferences reach the Packed.
  const Packed& packed = **static_cast<Packed**>(buffer);
  if (packed.error != ERROR_SUCCESS) {
    SetLastError(packed.error);
    return FALSE;
  }
  if (!packed.fill) {
    // Any nonzero BOOL counts as success, so the caller sees success while the three outputs stay
    // untouched.
    return 120;
  }
  // Sizes count the terminator, so "alice" needs 6.
  auto need = [](const std::wstring& text) { return static_cast<DWORD>(text.size() + 1); };
  // With keep_growing the user size becomes the needed size plus the size passed in, so every
  // retry is told to grow again; the table expects the caller then to answer nothing.
  if (packed.keep_growing || *user_size < need(packed.user) ||
      *domain_size < need(packed.domain) || *password_size < need(packed.password)) {
    *user_size = need(packed.user) + (packed.keep_growing ? *user_size : 0);
    *domain_size = need(packed.domain);
    *password_size = need(packed.password);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Reached only when each buffer has room for its text and terminator.
  wcscpy(user, packed.user.c_str());
  wcscpy(domain, packed.domain.c_str());
  wcscpy(password, packed.password.c_str());
  *user_size = need(packed.user);
  *domain_size = need(packed.domain);
  *password_size = need(packed.password);
  return TRUE;
}

// The stand-in dialog: records what it was shown and answers as set up.
struct Dialog {
  // Any value other than ERROR_SUCCESS is returned at once, with no buffer and no save choice
  // written.
  DWORD result = ERROR_SUCCESS;
  // Written back through the save pointer as the state of the "remember" box.
  BOOL save = TRUE;
  Packed packed;
  // Seen.
  std::wstring caption;
  std::wstring message;
  DWORD flags = 0;
  BOOL initial_save = FALSE;
  // Counts prompt calls, so a test can show that no dialog was opened.
  int calls = 0;
} g_dialog;

// Checks that the caller passes no parent window, no previous error, package 0 and no input
// buffer, then records caption, message, flags and the incoming save state.
DWORD WINAPI fake_prompt(PCREDUI_INFOW info, DWORD auth_error, ULONG* package, LPCVOID in_buffer,
                         ULONG in_size, LPVOID* out_buffer, ULONG* out_size, BOOL* save,
                         DWORD flags) {
  ++g_dialog.calls;
  EXPECT_EQ(info->cbSize, sizeof(CREDUI_INFOW));
  EXPECT_EQ(info->hwndParent, nullptr);
  EXPECT_EQ(auth_error, 0u);
  EXPECT_EQ(*package, 0u);
  EXPECT_EQ(in_buffer, nullptr);
  EXPECT_EQ(in_size, 0u);
  g_dialog.caption = info->pszCaptionText;
  g_dialog.message = info->pszMessageText;
  g_dialog.flags = flags;
  g_dialog.initial_save = *save;
  if (g_dialog.result != ERROR_SUCCESS) {
    return g_dialog.result;
  }
  // The output buffer is sized for one pointer only, and that pointer refers to the global
  // g_dialog.packed.
  auto* buffer = static_cast<Packed**>(CoTaskMemAlloc(sizeof(Packed*)));
  *buffer = &g_dialog.packed;
  *out_buffer = buffer;
  *out_size = sizeof(Packed*);
  *save = g_dialog.save;
  return ERROR_SUCCESS;
}

// The prompt comes first and the unpack second, matching the prompt and unpack fields checked
// below.
const CredUiFunctions kFakes{fake_prompt, fake_unpack};

// Passes the address of a local pointer and that pointer's size, which matches what fake_prompt
// hands out, so fake_unpack's double dereference reaches packed.
std::optional<ProxyCredentials> unpack(const Packed& packed) {
  const Packed* pointer = &packed;
  return unpack_credentials(kFakes, &pointer, sizeof pointer);
}

TEST(UnpackCredentialsTest, Table) {
  const std::wstring long_user(300, L'u');
  const std::wstring long_password(2000, L'p');
  struct Case {
    const char* what;
    Packed packed;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // Fields fill in order: user, domain, password, error, fill, keep_growing. The umlaut case
  // expects UTF-8 out, for example ü as C3 BC and ß as C3 9F.
  const Case kCases[] = {
      {"short names", {L"alice", L"", L"secret"}, {{"alice", "secret"}}},
      {"the domain is not used", {L"bob", L"CORP", L"pw"}, {{"bob", "pw"}}},
      {"umlauts as UTF-8", {L"j\u00fcrgen", L"", L"gr\u00fc\u00df"},
       {{"j\xc3\xbcrgen", "gr\xc3\xbc\xc3\x9f"}}},
      {"an empty password", {L"carol", L"", L""}, {{"carol", ""}}},
      {"a long user name", {long_user, L"", L"pw"}, {{std::string(300, 'u'), "pw"}}},
      {"a long password", {L"dave", L"", long_password}, {{"dave", std::string(2000, 'p')}}},
      {"a failure", {L"x", L"", L"y", ERROR_NOT_SUPPORTED}, std::nullopt},
      {"success without anything filled", {L"x", L"", L"y", ERROR_SUCCESS, false}, std::nullopt},
      {"sizes that keep growing", {L"x", L"", L"y", ERROR_SUCCESS, true, true}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto answer = unpack(c.packed);
    // Asserted first, so expected is never dereferenced when it is empty.
    ASSERT_EQ(answer.has_value(), c.expected.has_value());
    if (answer) {
      EXPECT_EQ(answer->username, c.expected->first);
      EXPECT_EQ(answer->password, c.expected->second);
    }
  }
}

class CredentialPromptTest : public ::testing::Test {
 protected:
  void SetUp() override { g_dialog = Dialog{}; }
};

TEST_F(CredentialPromptTest, AnswersTheDialogsCredentialsAndChoice) {
  g_dialog.packed = {L"alice", L"", L"pa:ss"};
  g_dialog.save = FALSE;
  // The prompt built from kFakes runs fake_prompt and then fake_unpack on the buffer it returned.
  auto prompt = make_system_credential_prompt(kFakes);
  auto answer = prompt->ask("Proxy authentication",
                            "The proxy server proxy:3128 requires credentials.");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->username, "alice");
  EXPECT_EQ(answer->password, "pa:ss");
  EXPECT_FALSE(answer->save);
  EXPECT_EQ(g_dialog.caption, L"Proxy authentication");
  EXPECT_EQ(g_dialog.message, L"The proxy server proxy:3128 requires credentials.");
  // The dialog is asked for generic credentials with the "remember" checkbox.
  EXPECT_EQ(g_dialog.flags, static_cast<DWORD>(CREDUIWIN_GENERIC | CREDUIWIN_CHECKBOX));
  EXPECT_TRUE(g_dialog.initial_save);  // the "remember" box starts ticked

  // The same prompt object answers again, now reporting the ticked box as save.
  g_dialog.save = TRUE;
  answer = prompt->ask("c", "m");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->save);
}

TEST_F(CredentialPromptTest, NothingWhenCancelledFailedOrUnavailable) {
  // A cancel and another error code both answer nothing.
  for (DWORD result : {static_cast<DWORD>(ERROR_CANCELLED), DWORD{120}}) {
    g_dialog.result = result;
    EXPECT_EQ(make_system_credential_prompt(kFakes)->ask("c", "m"), std::nullopt) << result;
  }
  // Resets the dialog, since the loop left an error result set.
  g_dialog = Dialog{};
  // The dialog succeeds, but the unpack reports success without filling anything in.
  g_dialog.packed.fill = false;
  EXPECT_EQ(make_system_credential_prompt(kFakes)->ask("c", "m"), std::nullopt);

  // With no functions at all, the prompt answers nothing and fake_prompt is never reached, shown
  // by the unchanged call count.
  int calls = g_dialog.calls;
  EXPECT_EQ(make_system_credential_prompt(std::nullopt)->ask("c", "m"), std::nullopt);
  EXPECT_EQ(g_dialog.calls, calls);
}

// Uses the real system lookup and only checks that both functions were resolved.
TEST(CredUiFunctionsTest, FoundInTheSystemDirectory) {
  auto functions = CredUiFunctions::system();
  ASSERT_TRUE(functions);
  EXPECT_NE(functions->prompt, nullptr);
  EXPECT_NE(functions->unpack, nullptr);
}

TEST(ProtectTextTest, RoundTripWithFreshEntropy) {
  const std::string secret = "user:p\xc3\xa4ss:word";
  auto first = protect_text(secret);
  auto second = protect_text(secret);
  ASSERT_GT(first.size(), 16u);
  // The first 16 bytes must be alphanumeric and must differ between two calls on the same secret,
  // yet both values decrypt to it.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_TRUE(std::isalnum(first[i])) << i;
  }
  EXPECT_NE(std::string(first.begin(), first.begin() + 16),
            std::string(second.begin(), second.begin() + 16));
  EXPECT_EQ(unprotect_text(first), secret);
  EXPECT_EQ(unprotect_text(second), secret);
  // An empty secret survives the round trip as an empty string.
  EXPECT_EQ(unprotect_text(protect_text("")), "");
}

TEST(ProtectTextTest, DamagedValuesThrow) {
  auto value = protect_text("user:password");
  auto wrong_entropy = value;
  // Changing 'A' to 'B', or anything else to 'A', always alters the first byte of the 16-byte
  // prefix.
  wrong_entropy[0] = wrong_entropy[0] == 'A' ? 'B' : 'A';
  auto damaged = value;
  damaged.back() ^= 0x55;
  // The bad values are a changed prefix, a last byte flipped with 0x55, the 16-byte prefix alone,
  // and nothing at all; each must throw std::system_error.
  const std::vector<unsigned char> kCases[] = {wrong_entropy, damaged,
                                               {value.begin(), value.begin() + 16}, {}};
  for (const auto& bad : kCases) {
    EXPECT_THROW(unprotect_text(bad), std::system_error) << bad.size();
  }
}

class StoredCredentialsTest : public ::testing::Test {
 protected:
  // Deleting in SetUp as well removes anything left by a run that stopped before TearDown.
  void SetUp() override { TearDown(); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey.c_str()); }
};

TEST_F(StoredCredentialsTest, StoredEncryptedAndReadBack) {
  EXPECT_EQ(load_proxy_credentials("proxy.example.org:3128", kTestKey), std::nullopt);

  store_proxy_credentials("proxy.example.org:3128", "alice", "pa:ss", kTestKey);
  store_proxy_credentials("other:8080", "bob", "x", kTestKey);

  // Under the digest of the network location, encrypted.
  const std::wstring name = L"d4df7fd34b785c3800f35c1324b690fe";
  EXPECT_EQ(proxy_credentials_name("proxy.example.org:3128"), name);
  auto raw = UserSettings(kTestKey, true).get_binary(name);
  ASSERT_TRUE(raw);
  // The stored bytes must not contain the plain password.
  EXPECT_EQ(std::string(raw->begin(), raw->end()).find("pa:ss"), std::string::npos);

  auto loaded = load_proxy_credentials("proxy.example.org:3128", kTestKey);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->username, "alice");
  EXPECT_EQ(loaded->password, "pa:ss");  // split at the first ":"
  EXPECT_EQ(load_proxy_credentials("other:8080", kTestKey)->username, "bob");
  // The same host on another port is another location, so nothing is found.
  EXPECT_EQ(load_proxy_credentials("proxy.example.org:8080", kTestKey), std::nullopt);

  // A new write replaces the old pair.
  store_proxy_credentials("other:8080", "bob", "y", kTestKey);
  EXPECT_EQ(load_proxy_credentials("other:8080", kTestKey)->password, "y");
}

TEST_F(StoredCredentialsTest, UndecryptableValueIsRemovedAndAnswersNothing) {
  store_proxy_credentials("proxy:3128", "alice", "secret", kTestKey);
  const std::wstring name = proxy_credentials_name("proxy:3128");
  auto raw = *UserSettings(kTestKey, true).get_binary(name);
  raw.back() ^= 0x55;  // as a value of another user or a damaged one reads
  UserSettings(kTestKey).set_binary(name, raw);
  // Stored after the damage, so the check below shows that only the bad value is removed.
  store_proxy_credentials("other:3128", "bob", "x", kTestKey);

  EXPECT_EQ(load_proxy_credentials("proxy:3128", kTestKey), std::nullopt);
  // Loading the undecryptable value deleted it from the registry.
  EXPECT_EQ(UserSettings(kTestKey, true).get_binary(name), std::nullopt);
  EXPECT_TRUE(load_proxy_credentials("other:3128", kTestKey));  // others stay

  // Stored again after the user typed them.
  store_proxy_credentials("proxy:3128", "alice", "new", kTestKey);
  EXPECT_EQ(load_proxy_credentials("proxy:3128", kTestKey)->password, "new");
}

TEST_F(StoredCredentialsTest, ValuesThatHoldNoPairAnswerNothing) {
  // A value that decrypts but has no ":" holds no pair.
  UserSettings(kTestKey).set_encrypted(proxy_credentials_name("proxy:3128"), "no colon");
  EXPECT_EQ(load_proxy_credentials("proxy:3128", kTestKey), std::nullopt);

  // A user name with ":" could not be told from the password when read back.
  store_proxy_credentials("other:3128", "dom:alice", "pw", kTestKey);
  // Such a pair is never written, so no value exists under its name.
  EXPECT_EQ(UserSettings(kTestKey, true).get_binary(proxy_credentials_name("other:3128")),
            std::nullopt);
}

}  // namespace
}  // namespace dovrin::win32
