/*
 * Exercises password digests, key derivation, Fernet tokens and the envelope, and compares them
 * with Python so that data sealed on either side opens on the other. A Crypto holds the key made
 * from password, machine id and salt. The envelope seals the payload under a data key and keeps
 * two copies of that key, one under the user's Crypto and one under the support RSA key. Tests
 * gather JSON requests, run the oracle script once and match its answers by index. Tests that open
 * the support copy must install their own key pair before sealing.
 */
#include "utils/crypto.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "core/db/db_test_support.h"
#include "support/hex_bytes.h"
#include "support/test_env.h"
#include "utils/pbkdf2_batch_testing.h"

namespace quorvane::utils {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::testing::kPython;

const std::string kOracle = std::string(QUORVANE_SOURCE_DIR) + "/tests/support/crypto_oracle.py";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using quorvane::testing::to_hex;

// Takes two digits at a time, so "ff00" gives 0xFF and 0x00. The bound i + 1 < size leaves out a
// lone last digit, which would otherwise be read as a whole byte.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Repeatable filler that runs through a to z and starts again at index 26; a length of 16 gives
// "abcdefghijklmnop". Used as a salt, it makes two separately built objects derive the same key.
Bytes bytes_counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

// Length of a Fernet token: 57 fixed bytes (version 1, time 8, IV 16, HMAC 32) plus the padded
// ciphertext, then Base64 with padding. Padding adds at least one byte, hence plain / 16 + 1
// blocks. For 15 bytes: 57 + 16 = 73, which makes 25 groups of 3 and so 100 characters. For 16
// bytes: 57 + 32 = 89, 30 groups, 120 characters.
std::size_t token_length(std::size_t plain) { return 4 * ((57 + 16 * (plain / 16 + 1) + 2) / 3); }

// The message of what `call` throws as E; fails the test when it throws nothing or another type.
template <class E, class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const E& e) {
    // This handler must stand before the general one, which would otherwise take E as well. It
    // also accepts types derived from E, so the exact text that callers compare is part of the
    // check.
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error type: " << e.what();
    return "<wrong type>";
  }
  ADD_FAILURE() << "no error";
  return "<none>";
}

// Gives each test its own folders, a way to ask Python for reference results, and a support key
// whose private half is known.
class CryptoTest : public quorvane::testing::QuorvaneTest {
 protected:
  // Runs a batch of requests through the Python oracle and returns its answers in order.
  json oracle(const json& requests) {
    // The counter gives each call its own request file, so a test may ask the oracle several times
    // without overwriting an earlier request.
    const fs::path request = tmp() / ("oracle-" + std::to_string(++oracle_calls_) + ".json");
    quorvane::testing::write_file(request, requests.dump());
    auto result = quorvane::testing::run_command(std::string(kPython) + " '" + kOracle + "' '" + request.string() + "'");
    // EXPECT does not stop here, but output that is not JSON makes the parse below throw, which
    // ends the test with the output already reported.
    EXPECT_EQ(result.status, 0) << result.output;
    json answers = json::parse(result.output);
    // The script reports a failed request inside its answer instead of by its exit status, so each
    // answer is searched for that field.
    for (const auto& answer : answers) EXPECT_FALSE(answer.contains("exception")) << answer.dump();
    return answers;
  }

  // A fresh RSA key pair; its public half becomes the support key of this test's data folder.
  fs::path install_support_key() {
    // The private half goes beside the data folder's assets, not into them; only the public half
    // sits where the sealing code looks for a replacement key.
    const fs::path priv = root() / "support_private.pem";
    const fs::path pub = data_dir() / "assets" / "support_public_key.pem";
    fs::create_directories(pub.parent_path());
    // The oracle writes both files itself and its answer is not needed. The folder has to exist
    // before this call.
    oracle(json::array({{{"op", "genkey"}, {"private", priv.string()}, {"public", pub.string()}}}));
    return priv;
  }

 private:
  int oracle_calls_ = 0;
};

// ---- password digest and password key ------------------------------------------------

TEST_F(CryptoTest, PasswordDigestIsPlainSha256Hex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"password", "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7"},
      {"p\xC3\xA4ssw\xC3\xB6rd", "46970bef70aced8123f0d5d094717e2a5cd412041e03b26376049fe65b2834a4"},
  };
  // The digest takes neither salt nor machine id, so equal passwords give equal digests
  // everywhere. The accented case pins that the UTF-8 bytes are hashed as they come.
  for (const auto& [password, digest] : cases) EXPECT_EQ(Crypto::hash_password(password), digest) << password;
}

TEST_F(CryptoTest, KeyIsPbkdf2OfTheJoinedTextAsPythonDerivesIt) {
  struct Case {
    std::string password;
    std::optional<std::string> machine_id;
    Bytes salt;
  };
  // Covers an absent and an empty machine id, text outside ASCII in both inputs, and salts shorter
  // and longer than the 16 bytes that are drawn when none is given.
  const std::vector<Case> cases = {
      {"secret", std::nullopt, bytes_counting(16)},
      {"secret", "3de1a7f9978077108861aa418e665a5a", bytes_counting(16)},
      {"", "", bytes_counting(16)},
      {"Mot de passe \xC3\xA9t\xC3\xA9", "machine-\xE2\x82\xAC", bytes_counting(16)},
      {"short salt", "m", bytes_counting(8)},
      {"long salt", "m", bytes_counting(32)},
  };
  json requests = json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    const Crypto crypto(c.password, c.machine_id, c.salt);
    EXPECT_EQ(crypto.get_salt(), c.salt);
    // The key is 32 bytes in Base64: 10 full groups and one group of 2 bytes make 11 * 4 = 44
    // characters and end in a single "=".
    EXPECT_EQ(crypto.key().size(), 44u);
    EXPECT_EQ(crypto.key().back(), '=');
    ours.push_back(crypto.key());
    json req = {{"op", "derive"}, {"password", c.password}, {"salt", to_hex(c.salt)}};
    // The field is left out when there is no machine id, so Python sees it as absent and not as
    // empty text.
    if (c.machine_id) req["machine_id"] = *c.machine_id;
    requests.push_back(req);
  }
  const json answers = oracle(requests);
  // Requests were pushed in the order of the cases, so one index fits the case, our key and
  // Python's answer.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i], answers[i]["key"]) << i;
}

TEST_F(CryptoTest, AbsentOrEmptyMachineIdGiveThePasswordAloneKey) {
  const Bytes salt = bytes_counting(16);
  // The same salt is passed to all three on purpose; without it each object would draw its own and
  // the keys would differ for that reason alone.
  const Crypto left_out("pw", std::nullopt, salt);
  const Crypto empty("pw", "", salt);
  const Crypto none("pw", std::optional<std::string>{}, salt);
  EXPECT_EQ(left_out.key(), empty.key());
  EXPECT_EQ(left_out.key(), none.key());
  EXPECT_EQ(empty.machine_id(), "");
  // Only the joined text counts.
  EXPECT_EQ(Crypto("pwabc", "def", salt).key(), Crypto("pw", "abcdef", salt).key());
  // Guards against a machine id that is ignored: the equalities above would hold in that case too.
  EXPECT_NE(Crypto("pw", "x", salt).key(), left_out.key());
}

TEST_F(CryptoTest, MissingSaltIsReplacedByFreshRandomBytes) {
  const Crypto a("pw", "m");
  // An empty salt counts as missing, just like one that is left out, so both objects draw 16
  // random bytes.
  const Crypto b("pw", "m", Bytes{});
  EXPECT_EQ(a.get_salt().size(), 16u);
  EXPECT_EQ(b.get_salt().size(), 16u);
  EXPECT_NE(a.get_salt(), b.get_salt());
  EXPECT_NE(a.key(), b.key());
  // So a key rebuilt "from" an empty salt cannot open anything sealed before.
  const Bytes token = a.encrypt("value");
  const Crypto rebuilt = Crypto::create_crypto_from_salt("pw", "m", Bytes{});
  // The failure is a bare InvalidToken with empty text. Callers that build a message from it get
  // nothing after their own prefix.
  EXPECT_EQ(error_of<InvalidToken>([&] { (void)rebuilt.decrypt(token); }), "");
}

// ---- tokens -------------------------------------------------------------------------------

TEST_F(CryptoTest, TokensOpenUnderTheSameInputsOnly) {
  const Bytes salt = bytes_counting(16);
  const Crypto sealer("pw", "machine-a", salt);
  // Built separately from the same three inputs, as happens when a stored salt is read back; no
  // state is shared with the sealer.
  const Crypto twin = Crypto::create_crypto_from_salt("pw", "machine-a", salt);
  const Bytes token = sealer.encrypt("bank 12345");
  EXPECT_EQ(twin.decrypt(token), bytes_of("bank 12345"));
  EXPECT_EQ(sealer.decrypt(twin.encrypt("x")), bytes_of("x"));
  EXPECT_EQ(sealer.decrypt(text_of(token)), bytes_of("bank 12345"));  // a token given as text

  // Each of these differs from the sealer in one input: another machine id, none at all, one
  // letter's case in the password, or a salt one byte shorter.
  for (const auto& other : {Crypto("pw", "machine-b", salt), Crypto("pw", std::nullopt, salt),
                            Crypto("Pw", "machine-a", salt), Crypto("pw", "machine-a", bytes_counting(15))}) {
    EXPECT_EQ(error_of<InvalidToken>([&] { (void)other.decrypt(token); }), "");
  }
}

TEST_F(CryptoTest, TokenLengthFollowsThePlaintextBlocks) {
  const Crypto crypto("pw", "m", bytes_counting(16));
  // The pairs stand on both sides of each block boundary. Going from 15 to 16 bytes adds a whole
  // block of padding, so the token grows from 100 to 120 characters, while 16 to 31 bytes stay at
  // 120.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 100},  {15, 100}, {16, 120}, {31, 120},
                                                                  {32, 140}, {47, 140}, {48, 164}};
  for (const auto& [plain, length] : cases) {
    const Bytes token = crypto.encrypt(bytes_counting(plain));
    EXPECT_EQ(token.size(), length) << plain;
    // Checks the helper against the literal numbers, because a later test trusts it for lengths
    // that are not listed here.
    EXPECT_EQ(token_length(plain), length);
    // The characters are unsigned bytes, which isalnum requires; a negative char would be outside
    // its domain. The set is the URL-safe alphabet plus padding, so "+" and "/" must not appear.
    EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](std::uint8_t c) {
      return std::isalnum(c) || c == '-' || c == '_' || c == '=';
    }));
    EXPECT_EQ(crypto.decrypt(token), bytes_counting(plain));
  }
}

TEST_F(CryptoTest, SealingTwiceGivesTwoTokensAndTextEqualsItsUtf8Bytes) {
  const Crypto crypto("pw", "m");
  const std::string text = "Caf\xC3\xA9 \xE2\x82\xAC";
  const Bytes a = crypto.encrypt(text);
  const Bytes b = crypto.encrypt(bytes_of(text));
  // Text and bytes hold the same content, yet the tokens differ, because each sealing draws a new
  // IV. Equality of values can therefore not be tested on their tokens.
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto.decrypt(a), bytes_of(text));
  EXPECT_EQ(crypto.decrypt(b), bytes_of(text));
}

TEST_F(CryptoTest, TokensInteroperateWithPythonFernetBothWays) {
  const Crypto crypto("pw", "m", bytes_counting(16));
  json requests = json::array();
  // Empty input, sizes around the block boundary, and bytes that are not UTF-8 text, since a token
  // carries raw bytes.
  std::vector<Bytes> plains = {Bytes{}, bytes_counting(15), bytes_counting(16), bytes_counting(47),
                               Bytes{0xFF, 0x00, 0xC3}};
  for (const auto& plain : plains) {
    requests.push_back({{"op", "fernet_decrypt"}, {"key", crypto.key()}, {"token", text_of(crypto.encrypt(plain))}});
  }
  // Python's tokens, stamped long ago, now, and far in the future: the time stamp plays no part.
  for (std::int64_t when : {0LL, 1000000000LL, 4102444800LL}) {
    // The plain text 6f6c64 is "old" in hex, which the check after the oracle run expects.
    requests.push_back({{"op", "fernet_encrypt"}, {"key", crypto.key()}, {"plain", "6f6c64"}, {"time", when}});
  }
  requests.push_back({{"op", "fernet_encrypt"}, {"key", crypto.key()}, {"plain", to_hex(bytes_counting(40))}});
  const Bytes our_token = crypto.encrypt("now");
  requests.push_back({{"op", "time_of"}, {"token", text_of(our_token)}});

  // Answers come in request order: indexes 0 to 4 are our five tokens opened by Python, 5 to 7 the
  // stamped tokens, 8 the 40-byte one and 9 the time read from our token. A request added in
  // between shifts the offsets used below.
  const json answers = oracle(requests);
  for (std::size_t i = 0; i < plains.size(); ++i) {
    EXPECT_TRUE(answers[i]["ok"].get<bool>()) << i;
    EXPECT_EQ(answers[i]["plain"], to_hex(plains[i])) << i;
  }
  for (std::size_t i = plains.size(); i < plains.size() + 3; ++i) {
    EXPECT_EQ(crypto.decrypt(answers[i]["token"].get<std::string>()), bytes_of("old")) << i;
  }
  EXPECT_EQ(crypto.decrypt(answers[plains.size() + 3]["token"].get<std::string>()), bytes_counting(40));
  const auto stamped = answers[plains.size() + 4]["time"].get<std::int64_t>();
  // Our token was stamped before the oracle ran and the clock is read after it, so the two differ
  // by the time the script took; 60 seconds leave room for that.
  EXPECT_LE(std::abs(stamped - static_cast<std::int64_t>(std::time(nullptr))), 60);
}

TEST_F(CryptoTest, DamagedTokensFailAsInvalidTokenNeverOtherwise) {
  const Crypto crypto("pw", "m", bytes_counting(16));
  // The three sizes give tokens of 73, 89 and 105 bytes, which end in two, one and no "=" signs,
  // so damage is tried on each form of Base64 ending.
  for (std::size_t plain : {0u, 16u, 33u}) {
    const Bytes token = crypto.encrypt(bytes_counting(plain));
    const json answer = oracle(json::array({{{"op", "damaged"}, {"key", crypto.key()}, {"token", text_of(token)}}}));
    const json& variants = answer[0]["variants"];
    // Without a lower bound, an oracle that returned no variants would leave the loop below empty
    // and the test would pass without checking anything.
    ASSERT_GT(variants.size(), 80u);
    for (const auto& variant : variants) {
      SCOPED_TRACE(variant["name"].get<std::string>());
      // Confirms first that Python refuses the variant as well; a change that happened to leave
      // the token readable would make the next checks wrong.
      EXPECT_FALSE(variant["python_opens"].get<bool>());
      const std::string damaged = variant["token"];
      // Both overloads are tried, since a token may arrive as text or as bytes, and both must give
      // the same empty InvalidToken.
      EXPECT_EQ(error_of<InvalidToken>([&] { (void)crypto.decrypt(damaged); }), "");
      EXPECT_EQ(error_of<InvalidToken>([&] { (void)crypto.decrypt(bytes_of(damaged)); }), "");
    }
  }
  // Text that is no URL-safe Base64 at all.
  for (const std::string& bad : {std::string("+/+/"), std::string("AAAA\n"), std::string("AA=A"), std::string("A==="),
                                std::string("gA==\xFF"), std::string("gA\0=", 4)}) {
    // The last two inputs hold a byte above ASCII and an embedded NUL, the latter built with an
    // explicit length so that it is not cut off there. Neither may leak an error of another type.
    EXPECT_EQ(error_of<InvalidToken>([&] { (void)crypto.decrypt(bad); }), "") << bad;
  }
}

TEST_F(CryptoTest, MovedObjectKeepsItsKey) {
  Crypto first("pw", "m", bytes_counting(16));
  const Bytes token = first.encrypt("kept");
  // Key and token are taken before the move, because the moved-from object is not read again.
  const std::string key = first.key();
  Crypto second(std::move(first));
  EXPECT_EQ(second.key(), key);
  EXPECT_EQ(second.decrypt(token), bytes_of("kept"));
}

// ---- the envelope -------------------------------------------------------------------------

TEST_F(CryptoTest, EnvelopePartsHaveTheirLengthsAndDifferEveryTime) {
  // Even an empty text yields full parts. Its padded block makes a token of 100 characters, and
  // the sealed 32-byte data key makes one of 140, so the lengths tell an observer just the number
  // of blocks.
  const EncryptedText a = encrypt_text("", "pw", "m");
  const EncryptedText b = encrypt_text("", "pw", "m");
  for (const EncryptedText* v : {&a, &b}) {
    EXPECT_EQ(v->encrypted_data.size(), 100u);
    EXPECT_EQ(v->user_salt.size(), 16u);
    EXPECT_EQ(v->user_encrypted_key.size(), 140u);
    EXPECT_EQ(v->support_encrypted_key.size(), 256u);  // the built-in 2048-bit key
  }
  // Inputs were the same both times, so any equal part would mean that a random value had been
  // reused.
  EXPECT_NE(a.encrypted_data, b.encrypted_data);
  EXPECT_NE(a.user_salt, b.user_salt);
  EXPECT_NE(a.user_encrypted_key, b.user_encrypted_key);
  EXPECT_NE(a.support_encrypted_key, b.support_encrypted_key);
  EXPECT_EQ(decrypt_text(a.encrypted_data, {.password = "pw", .salt = a.user_salt, .machine_id = "m",
                                            .user_encrypted_key = a.user_encrypted_key}),
            "");

  // 47 is the largest size that still fits three blocks, so the payload token is as long as the
  // sealed data key: 57 + 48 = 105 bytes, 140 characters. The machine id is left out here.
  const EncryptedPackage package = encrypt_envelope(std::string(47, 'x'), "pw");
  EXPECT_EQ(package.encrypted_data.size(), 140u);
  EXPECT_EQ(package.user_encrypted_key.size(), 140u);
  EXPECT_EQ(package.support_encrypted_key.size(), 256u);
  EXPECT_EQ(package.user_salt.size(), 16u);
}

TEST_F(CryptoTest, EnvelopesOpenInPythonThroughBothKeyCopies) {
  // Must come before the sealing below: the oracle opens the support copy with this private half,
  // and a value sealed under the built-in key would not open with it.
  const fs::path private_key = install_support_key();
  struct Case {
    Bytes payload;
    std::optional<std::string> machine_id;
  };
  const std::vector<Case> cases = {
      {Bytes{}, std::nullopt},
      {bytes_counting(15), "3de1a7f9978077108861aa418e665a5a"},
      {bytes_counting(16), ""},
      {bytes_counting(31), "m"},
      {bytes_counting(32), "m"},
      {bytes_of("Caf\xC3\xA9 \xE2\x82\xAC 123-456"), "m"},
      {Bytes{0xFF, 0xFE, 0x00, 0x80}, "m"},
  };
  json requests = json::array();
  for (const auto& c : cases) {
    const EncryptedPackage p = encrypt_envelope(c.payload, "s3cret", c.machine_id);
    EXPECT_EQ(p.encrypted_data.size(), token_length(c.payload.size()));
    EXPECT_EQ(p.user_encrypted_key.size(), 140u);
    EXPECT_EQ(p.support_encrypted_key.size(), 256u);
    EXPECT_EQ(p.user_salt.size(), 16u);
    json req = {{"op", "open_envelope"},
                {"password", "s3cret"},
                {"encrypted_data", to_hex(p.encrypted_data)},
                {"user_encrypted_key", to_hex(p.user_encrypted_key)},
                {"support_encrypted_key", to_hex(p.support_encrypted_key)},
                {"user_salt", to_hex(p.user_salt)},
                {"private", private_key.string()}};
    // Absent and empty machine ids are both among the cases, so the field is sent only when the
    // case has one.
    if (c.machine_id) req["machine_id"] = *c.machine_id;
    requests.push_back(req);
  }
  const json answers = oracle(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i]["data_key_len"], 32) << i;
    // Python opens the data key once with the password and once with the private key. Both copies
    // must hold the same 32 bytes, or one of the two readers would fail on the payload.
    EXPECT_TRUE(answers[i]["same_data_key"].get<bool>()) << i;
    EXPECT_EQ(answers[i]["user_plain"], to_hex(cases[i].payload)) << i;
    EXPECT_EQ(answers[i]["support_plain"], to_hex(cases[i].payload)) << i;
  }
}

TEST_F(CryptoTest, PythonEnvelopesOpenHere) {
  const fs::path private_key = install_support_key();
  const fs::path public_key = data_dir() / "assets" / "support_public_key.pem";
  // The literal is split before "al" because a hex escape takes as many hex digits as follow it,
  // and "a" would be read as part of \xA9.
  const std::vector<std::string> texts = {"", "12345", std::string(16, '7'), "Montr\xC3\xA9" "al \xE2\x82\xAC",
                                          std::string(100, 'z')};
  json requests = json::array();
  for (const auto& text : texts) {
    requests.push_back({{"op", "seal_envelope"},
                        {"password", "pw"},
                        {"machine_id", "m"},
                        {"plain", to_hex(bytes_of(text))},
                        {"public", public_key.string()}});
  }
  // One more request after the texts, without machine id and with the bytes FF 00, which are not
  // UTF-8 and so have to be opened by the form that returns bytes.
  requests.push_back({{"op", "seal_envelope"}, {"password", "pw"}, {"plain", "ff00"}, {"public", public_key.string()}});
  const json answers = oracle(requests);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const json& a = answers[i];
    const DecryptTextArgs args{.password = "pw",
                               .salt = from_hex(a["user_salt"]),
                               .machine_id = "m",
                               .user_encrypted_key = from_hex(a["user_encrypted_key"]),
                               .support_encrypted_key = from_hex(a["support_encrypted_key"])};
    EXPECT_EQ(decrypt_text(from_hex(a["encrypted_data"]), args), texts[i]) << i;
  }
  const json& raw = answers[texts.size()];
  // The empty braces fill the support copy, which the password path does not need. The fields are
  // given by position: payload, user key, support key, salt.
  const EncryptedPackage package{from_hex(raw["encrypted_data"]), from_hex(raw["user_encrypted_key"]), {},
                                 from_hex(raw["user_salt"])};
  // The value was sealed without a machine id, so leaving it out and passing empty text must both
  // open it.
  EXPECT_EQ(decrypt_envelope_with_password(package, "pw"), (Bytes{0xFF, 0x00}));
  EXPECT_EQ(decrypt_envelope_with_password(package, "pw", ""), (Bytes{0xFF, 0x00}));
}

TEST_F(CryptoTest, WrongPasswordOrMachineIdFailsWithTheNestedEmptyCause) {
  const std::string secret = "4111-0000-2222";
  const EncryptedText sealed = encrypt_text(secret, "correct horse", "machine-a");
  const EncryptedText sealed_plain = encrypt_text(secret, "correct horse");
  struct Case {
    const EncryptedText* value;
    std::optional<std::string> password;
    std::optional<std::string> machine_id;
    bool opens;
  };
  // Both directions are covered: a value sealed with a machine id does not open without it, and
  // one sealed without does not open when an id is given. Empty text counts as no id in both.
  const std::vector<Case> cases = {
      {&sealed, "correct horse", "machine-a", true},   {&sealed, "correct horse", "machine-b", false},
      {&sealed, "correct horse", std::nullopt, false}, {&sealed, "correct horse", "", false},
      {&sealed, "Correct horse", "machine-a", false},  {&sealed_plain, "correct horse", std::nullopt, true},
      {&sealed_plain, "correct horse", "", true},       {&sealed_plain, "correct horse", "machine-a", false},
  };
  for (const auto& c : cases) {
    const DecryptTextArgs args{.password = c.password,
                               .salt = c.value->user_salt,
                               .machine_id = c.machine_id,
                               .user_encrypted_key = c.value->user_encrypted_key};
    if (c.opens) {
      EXPECT_EQ(decrypt_text(c.value->encrypted_data, args), secret);
      continue;
    }
    const std::string message = error_of<CryptoFailure>([&] { (void)decrypt_text(c.value->encrypted_data, args); });
    // The text ends after the second colon because the inner InvalidToken has no message. It does
    // not tell a wrong password from a wrong machine id.
    EXPECT_EQ(message, "Envelope decryption failed: Decryption with user password failed: ");
    const EncryptedPackage package{c.value->encrypted_data, c.value->user_encrypted_key, {}, c.value->user_salt};
    // Called directly, the inner function gives its own prefix alone; the outer one is added by
    // decrypt_text. The password is dereferenced without a check, as each case sets one.
    EXPECT_EQ(error_of<CryptoFailure>([&] { (void)decrypt_envelope_with_password(package, *c.password, c.machine_id); }),
              "Decryption with user password failed: ");
  }
}

TEST_F(CryptoTest, DecryptTextChoosesItsPath) {
  const EncryptedText sealed = encrypt_text("envelope", "pw", "m");
  const Bytes salt = bytes_counting(16);
  // Sealed straight under the password key, without a data key: the older of the two shapes to
  // decode is not marked in the data, so the arguments alone select the path.
  const Bytes direct = Crypto("pw", "m", salt).encrypt("direct");
  const Bytes empty;

  // No password: refused whatever else is given.
  for (const std::optional<std::string>& password : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // Absent and empty passwords are treated alike, and this check comes before any key is derived
    // or token opened.
    EXPECT_EQ(error_of<CryptoFailure>([&] {
                (void)decrypt_text(sealed.encrypted_data, {.password = password,
                                                           .salt = sealed.user_salt,
                                                           .machine_id = "m",
                                                           .user_encrypted_key = sealed.user_encrypted_key});
              }),
              "Password is required for decryption");
  }
  // Direct form: password and salt, the user key absent or empty.
  EXPECT_EQ(decrypt_text(direct, {.password = "pw", .salt = salt, .machine_id = "m"}), "direct");
  // An empty user key counts as absent, so a caller may pass on an empty stored field without
  // choosing the path itself.
  EXPECT_EQ(decrypt_text(direct, {.password = "pw", .salt = salt, .machine_id = "m", .user_encrypted_key = empty}),
            "direct");
  // A user key without a salt also takes the direct form: a fresh salt, so the bare invalid token.
  EXPECT_EQ(error_of<InvalidToken>([&] {
              (void)decrypt_text(sealed.encrypted_data,
                                 {.password = "pw", .machine_id = "m", .user_encrypted_key = sealed.user_encrypted_key});
            }),
            "");
  // In the direct form the InvalidToken comes out as it is, without the envelope prefixes, so
  // callers have to expect two error types from the same function.
  EXPECT_EQ(error_of<InvalidToken>([&] {
              (void)decrypt_text(direct, {.password = "pw", .salt = salt, .machine_id = "other"});
            }),
            "");
  // The support copy is never read: absent, empty or garbage, the result is the same.
  for (const std::optional<Bytes>& support :
       {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}}, std::optional<Bytes>{bytes_of("garbage")},
        std::optional<Bytes>{sealed.support_encrypted_key}}) {
    // If the support copy were parsed or checked, the garbage case would throw instead of giving
    // the text.
    EXPECT_EQ(decrypt_text(sealed.encrypted_data, {.password = "pw",
                                                   .salt = sealed.user_salt,
                                                   .machine_id = "m",
                                                   .user_encrypted_key = sealed.user_encrypted_key,
                                                   .support_encrypted_key = support}),
              "envelope");
  }
}

TEST_F(CryptoTest, NonUtf8PayloadsOpenAsBytesButNotAsText) {
  // 0xC3 starts a two-byte character, but 0x28 is no continuation byte, so decoding breaks at
  // index 2, right after "ok".
  const Bytes payload = {'o', 'k', 0xC3, 0x28, 0xFF};
  const EncryptedText sealed = encrypt_text(payload, "pw", "m");
  const EncryptedPackage package{sealed.encrypted_data, sealed.user_encrypted_key, {}, sealed.user_salt};
  // The bytes come back whole, which shows that sealing and opening worked and that the errors
  // below come from turning the result into text.
  EXPECT_EQ(decrypt_envelope_with_password(package, "pw", "m"), payload);

  const std::string envelope_error = error_of<CryptoFailure>([&] {
    (void)decrypt_text(sealed.encrypted_data, {.password = "pw",
                                               .salt = sealed.user_salt,
                                               .machine_id = "m",
                                               .user_encrypted_key = sealed.user_encrypted_key});
  });
  // One prefix only: the payload was already open when the text check failed, so the password step
  // is not named in the message.
  EXPECT_EQ(envelope_error, "Envelope decryption failed: 'utf-8' codec can't decode the payload at position 2: invalid UTF-8");

  const Bytes salt = bytes_counting(16);
  const Bytes direct = Crypto("pw", "m", salt).encrypt(payload);
  // The direct form reports the same decoding error without the envelope prefix, as CryptoFailure
  // and not as InvalidToken.
  EXPECT_EQ(error_of<CryptoFailure>([&] { (void)decrypt_text(direct, {.password = "pw", .salt = salt, .machine_id = "m"}); }),
            "'utf-8' codec can't decode the payload at position 2: invalid UTF-8");

  // What Python's strict decoder refuses, refused here too; what it takes, taken.
  const std::vector<std::pair<Bytes, bool>> texts = {
      {{0xED, 0xA0, 0x80}, false},        // a surrogate
      {{0xC0, 0xAF}, false},              // overlong
      {{0xF4, 0x90, 0x80, 0x80}, false},  // beyond U+10FFFF
      {{0xE2, 0x82}, false},              // cut short
      {{0xF0, 0x9F, 0x92, 0xB0}, true},   // U+1F4B0
      {{0x00}, true},
  };
  const Crypto crypto("pw", "m", salt);
  for (const auto& [bytes, valid] : texts) {
    const Bytes token = crypto.encrypt(bytes);
    if (valid) {
      EXPECT_EQ(decrypt_text(token, {.password = "pw", .salt = salt, .machine_id = "m"}), text_of(bytes));
    } else {
      // The token itself is sound and sealed under this key, so the type asked for here separates
      // bad text from a token that does not open.
      EXPECT_THROW((void)decrypt_text(token, {.password = "pw", .salt = salt, .machine_id = "m"}), CryptoFailure);
    }
  }
}

TEST_F(CryptoTest, DamagedEnvelopePartsFailWithTheEnvelopeText) {
  const std::string secret = "acct 0012345";
  const EncryptedText sealed = encrypt_text(secret, "pw", "m");
  auto damaged = [](Bytes bytes, std::size_t at) {
    // Writes a different letter whatever was there before: an "A" becomes "B" and anything else
    // becomes "A". Writing a fixed letter could leave the byte unchanged. The copy is taken by
    // value, so the sealed original stays usable for the other cases.
    bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
    return bytes;
  };
  // A user key that opens but does not hold a 32-byte data key.
  const Crypto user("pw", "m", sealed.user_salt);
  // Sealed correctly under the user's key, so the first step succeeds and the failure comes from
  // the length of what it holds. That is the one case below with a cause after the prefixes.
  const Bytes short_key = user.encrypt(bytes_counting(16));

  struct Case {
    std::string name;
    Bytes data, salt, user_key;
    std::string cause;
  };
  // The cut removes four characters, a whole Base64 group, so the rest still decodes and must be
  // refused by the token check. The payload of another value holds the same text but was sealed
  // under its own data key, so it does not fit this user key.
  const std::vector<Case> cases = {
      {"payload changed", damaged(sealed.encrypted_data, 50), sealed.user_salt, sealed.user_encrypted_key, ""},
      {"payload cut", Bytes(sealed.encrypted_data.begin(), sealed.encrypted_data.end() - 4), sealed.user_salt,
       sealed.user_encrypted_key, ""},
      {"payload of another value", encrypt_text(secret, "pw", "m").encrypted_data, sealed.user_salt,
       sealed.user_encrypted_key, ""},
      {"user key changed", sealed.encrypted_data, sealed.user_salt, damaged(sealed.user_encrypted_key, 70), ""},
      {"salt changed", sealed.encrypted_data, damaged(sealed.user_salt, 3), sealed.user_encrypted_key, ""},
      {"user key not a token", sealed.encrypted_data, sealed.user_salt, bytes_of("%%%%"), ""},
      {"data key of 16 bytes", sealed.encrypted_data, sealed.user_salt, short_key,
       "Fernet key must be 32 url-safe base64-encoded bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = error_of<CryptoFailure>([&] {
      (void)decrypt_text(c.data, {.password = "pw", .salt = c.salt, .machine_id = "m", .user_encrypted_key = c.user_key});
    });
    EXPECT_EQ(message, "Envelope decryption failed: Decryption with user password failed: " + c.cause);
    // Error text may end up in logs or on screen, so the sealed value must not appear in it.
    EXPECT_EQ(message.find(secret), std::string::npos);
  }
}

TEST_F(CryptoTest, SupportKeyFileReplacesTheBuiltInOne) {
  // A 3072-bit key in the assets folder shows in the length of the support copy.
  const fs::path pub = data_dir() / "assets" / "support_public_key.pem";
  fs::create_directories(pub.parent_path());
  auto made = quorvane::testing::run_command(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 2>/dev/null | openssl pkey -pubout -out '" +
      pub.string() + "'");
  // In a shell pipe the status is that of the last command, so the existence of the file is
  // checked as well.
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_TRUE(fs::exists(pub));
  // An RSA ciphertext is as long as the modulus: 3072 / 8 = 384 bytes, against 256 for a 2048-bit
  // key.
  EXPECT_EQ(encrypt_text("x", "pw").support_encrypted_key.size(), 384u);

  // A file that holds no RSA public key is an error, not a silent fall-back.
  for (const std::string& content : {std::string("not a key"), std::string()}) {
    quorvane::testing::write_file(pub, content);
    // The exact message is compared, which also proves that neither the value nor the password is
    // quoted in it.
    const std::string message = error_of<CryptoFailure>([] { (void)encrypt_text("hidden value", "hidden pw", "m"); });
    EXPECT_EQ(message, "The support public key is not an RSA public key in PEM form");
  }
  fs::remove(pub);
  // Removing the file brings the built-in key back on the next call in the same process, so the
  // earlier key must not stay in use.
  EXPECT_EQ(encrypt_text("x", "pw").support_encrypted_key.size(), 256u);
}

// Start-up names a key file that replaces the built-in key, with a fingerprint anyone can
// check with the openssl tool.
TEST_F(CryptoTest, ReplacedSupportKeyIsWarnedWithItsFingerprint) {
  quorvane::testing::LogCapture capture({"utils.crypto"});
  // No key file exists yet, so there is nothing to report: no fingerprint and no log line.
  EXPECT_EQ(warn_if_support_key_replaced(), std::nullopt);
  EXPECT_TRUE(capture.messages("utils.crypto").empty());

  (void)install_support_key();
  const fs::path pub = data_dir() / "assets" / "support_public_key.pem";
  // The tool writes the key in DER form and hashes that, so the fingerprint depends on the key
  // itself and not on line breaks in the PEM text.
  auto openssl = quorvane::testing::run_command("openssl pkey -pubin -in '" + pub.string() +
                                                "' -outform DER | sha256sum | cut -d' ' -f1");
  ASSERT_EQ(openssl.status, 0);
  // A SHA-256 digest is 64 hex digits; the cut drops the newline that follows them in the output.
  const std::string fingerprint = openssl.output.substr(0, 64);
  EXPECT_EQ(warn_if_support_key_replaced(), fingerprint);
  EXPECT_EQ(capture.messages("utils.crypto", spdlog::level::warn),
            std::vector<std::string>{"The support public key file " + pub.string() +
                                     " replaces the built-in key: every value sealed from now on can be opened with "
                                     "its private half (SHA-256 fingerprint " + fingerprint + ")"});

  // Drops the first warning, so the count of 1 below belongs to the broken file alone.
  capture.clear();
  quorvane::testing::write_file(pub, "not a key");
  auto file_hash = quorvane::testing::run_command("sha256sum '" + pub.string() + "' | cut -d' ' -f1");
  // With no key to put in DER form, the fingerprint is the hash of the file's own bytes, and the
  // call still returns and warns instead of throwing.
  EXPECT_EQ(warn_if_support_key_replaced(), file_hash.output.substr(0, 64));
  ASSERT_EQ(capture.messages("utils.crypto", spdlog::level::warn).size(), 1u);
  EXPECT_NE(capture.messages("utils.crypto", spdlog::level::warn)[0].find("holds no RSA public key"), std::string::npos);
}

TEST_F(CryptoTest, ManyThreadsSealAndOpenAtOnce) {
  const Crypto shared("shared", "m", bytes_counting(16));
  const Bytes shared_token = shared.encrypt("shared value");
  // Between 4 and 8 threads. hardware_concurrency may return 0 when the count is unknown, and the
  // outer max then still gives 4.
  const unsigned threads = std::max(4u, std::min(8u, std::thread::hardware_concurrency()));
  // Each thread writes to the slot of its own index, so no lock is needed. The vector gets its
  // full size before the threads start and must not grow while they run.
  std::vector<std::string> failures(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string password = "pw-" + std::to_string(t);
      for (int i = 0; i < 3; ++i) {
        const std::string value = "value " + std::to_string(t) + "/" + std::to_string(i);
        const EncryptedText sealed = encrypt_text(value, password, "m");
        const std::string opened = decrypt_text(sealed.encrypted_data, {.password = password,
                                                                        .salt = sealed.user_salt,
                                                                        .machine_id = "m",
                                                                        .user_encrypted_key = sealed.user_encrypted_key});
        if (opened != value) failures[t] = "opened " + opened;
        // One const object is used by all threads at once, so decrypt must not change shared
        // state. The envelope calls above use a separate password per thread.
        if (shared.decrypt(shared_token) != bytes_of("shared value")) failures[t] = "shared object";
      }
    });
  }
  // All threads have to end before their slots are read, and before the objects they captured by
  // reference go out of scope.
  for (auto& w : workers) w.join();
  for (unsigned t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << t;
}

// ---- batch forms -----------------------------------------------------------------------

// Runs `check` on the SHA-extension lanes (where the CPU has them) and on the single stream.
template <class F>
void on_both_paths(F&& check) {
  for (const bool lanes : {true, false}) {
    // Without the CPU instructions the lane pass is skipped, and the single stream is still
    // checked.
    if (lanes && !cpu_has_sha_extensions()) continue;
    Pbkdf2BatchTesting::allow_sha_extensions(lanes);
    SCOPED_TRACE(lanes ? "SHA-extension lanes" : "single stream");
    check();
  }
  // Puts the switch back for later tests. A failed ASSERT inside `check` returns from `check`
  // alone, so this line is still reached.
  Pbkdf2BatchTesting::allow_sha_extensions(true);
}

TEST_F(CryptoTest, BatchKeysAreTheKeysOfEachSaltAlone) {
  on_both_paths([] {
    // The first and last salts are equal on purpose, the second is empty, and the others are 1 and
    // 100 bytes long, so one batch mixes lengths.
    const std::vector<Bytes> salts = {bytes_counting(16), Bytes{}, Bytes{0x00}, bytes_counting(100), bytes_counting(16)};
    for (const std::optional<std::string>& machine_id :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"m-1"}}) {
      const auto keys = Crypto::create_crypto_batch("pässword", machine_id, salts);
      ASSERT_EQ(keys.size(), salts.size());
      for (std::size_t i = 0; i < salts.size(); ++i) {
        // An empty salt draws fresh bytes, as the constructor does.
        EXPECT_EQ(keys[i].get_salt(), salts[i].empty() ? keys[i].get_salt() : salts[i]);
        EXPECT_EQ(keys[i].get_salt().size(), salts[i].empty() ? 16u : salts[i].size());
        // The batch key is compared with one derived singly from the salt the batch reports. That
        // works for the empty salt as well, whose random bytes are known only afterwards.
        EXPECT_EQ(keys[i].key(), Crypto("pässword", machine_id, keys[i].get_salt()).key()) << i;
        EXPECT_EQ(keys[i].machine_id(), machine_id.value_or(""));
      }
      // Equal salts give equal keys, so an entry's result does not depend on its place in the
      // batch.
      EXPECT_EQ(keys[0].key(), keys[4].key());
    }
    EXPECT_TRUE(Crypto::create_crypto_batch("pw", "m", {}).empty());
  });
}

TEST_F(CryptoTest, BatchSealedTextsOpenHereAndInPythonThroughBothKeyCopies) {
  // Installed before the batch is sealed, so that the oracle can open the support copies with the
  // matching private half.
  const fs::path private_key = install_support_key();
  const std::vector<std::string> texts = {"", "001,12345,1234567", std::string(31, 'x'),
                                          "Caf\xC3\xA9 \xE2\x82\xAC 123-456", "x", "y", "z", "w", "v"};
  // Both lists live outside the lambda and grow with each pass. When both passes run, they hold 18
  // entries for the 9 texts.
  json requests = json::array();
  std::vector<std::string> expected;
  on_both_paths([&] {
    const auto sealed = encrypt_text_batch(texts, "s3cret", std::string("m"));
    ASSERT_EQ(sealed.size(), texts.size());
    std::set<std::string> salts;  // as text: GCC 12 at -O3 warns falsely on sets of byte vectors
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const EncryptedText& v = sealed[i];
      salts.insert(std::string(v.user_salt.begin(), v.user_salt.end()));
      EXPECT_EQ(v.user_salt.size(), 16u);
      EXPECT_EQ(v.support_encrypted_key.size(), 256u);
      const DecryptTextArgs args{.password = "s3cret", .salt = v.user_salt, .machine_id = "m",
                                 .user_encrypted_key = v.user_encrypted_key};
      EXPECT_EQ(decrypt_text(v.encrypted_data, args), texts[i]);
      // Passing a ready key skips nothing but the derivation: it must give the same text as the
      // form that derives the key from the arguments.
      EXPECT_EQ(decrypt_text(v.encrypted_data, args, Crypto("s3cret", std::string("m"), v.user_salt)), texts[i]);
      requests.push_back({{"op", "open_envelope"},
                          {"password", "s3cret"},
                          {"machine_id", "m"},
                          {"encrypted_data", to_hex(v.encrypted_data)},
                          {"user_encrypted_key", to_hex(v.user_encrypted_key)},
                          {"support_encrypted_key", to_hex(v.support_encrypted_key)},
                          {"user_salt", to_hex(v.user_salt)},
                          {"private", private_key.string()}});
      // Pushed together with the request, so index i means the same value in both lists after
      // either pass.
      expected.push_back(to_hex(bytes_of(texts[i])));
    }
    EXPECT_EQ(salts.size(), texts.size());  // every value has its own salt
  });
  // One script run serves both passes, which keeps the slow start of Python out of the loop.
  const json answers = oracle(requests);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i]["user_plain"], expected[i]) << i;
    EXPECT_EQ(answers[i]["support_plain"], expected[i]) << i;
  }
}

// A key given for the wrong salt opens nothing, with the errors of a wrong password.
TEST_F(CryptoTest, DecryptTextWithAGivenKeyFailsAsTheDerivingForm) {
  const EncryptedText v = encrypt_text(std::string_view("secret"), "pw", std::string("m"));
  // Password and machine id are right and only the salt differs, which is what happens when a
  // caller pairs a prepared key with the wrong record.
  const Crypto wrong("pw", std::string("m"), bytes_counting(16));
  const DecryptTextArgs envelope{.password = "pw", .salt = v.user_salt, .machine_id = "m",
                                 .user_encrypted_key = v.user_encrypted_key};
  EXPECT_EQ(error_of<CryptoFailure>([&] { (void)decrypt_text(v.encrypted_data, envelope, wrong); }),
            "Envelope decryption failed: Decryption with user password failed: ");
  // The password check comes first even when a key is supplied, so a ready key does not replace
  // the password argument.
  EXPECT_EQ(error_of<CryptoFailure>([&] {
              (void)decrypt_text(v.encrypted_data, {.salt = v.user_salt, .user_encrypted_key = v.user_encrypted_key},
                                 wrong);
            }),
            "Password is required for decryption");
  // Without a user key the direct form is taken. The payload was sealed under a data key and not
  // under the password key, so the bare InvalidToken comes out.
  EXPECT_THROW((void)decrypt_text(v.encrypted_data, {.password = "pw", .salt = v.user_salt}, wrong), InvalidToken);
}

}  // namespace
}  // namespace quorvane::utils
