/*
 * Checks how a vendor's bank numbers become one sealed JSON package and come back out, singly and
 * in groups. The fixture builds a fresh service over the shared database for each call, so what a
 * call can do follows from the database's current sign-in, and a package opens under the password
 * it was sealed with. A package that cannot be opened gives absent values and log lines, while
 * sealing numbers without a sign-in throws, which is why several tests read the captured log as
 * well as the result.
 */
#include "core/db/repositories/vendor/vendor_crypto_service.h"

#include <gtest/gtest.h>

#include "core/db/exceptions.h"
#include "core/db/store_test_support.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;

// Captures name this logger, so that lines from other parts of the store do not upset the exact
// counts below.
constexpr const char* kLog = "core.db.repositories.vendor.vendor_crypto_service";

class VendorCryptoServiceTest : public quorvane::testing::StoreTest {
 protected:
  VendorCryptoService service() { return VendorCryptoService(*database); }
  // A failure comes back from decrypt_banking_package as three absent numbers, the same as an
  // empty package; tests that must tell the two apart call open_banking_package instead.
  BankNumbers open(const utils::EncryptedText& parts) {
    return VendorCryptoService(*database).decrypt_banking_package(parts.encrypted_data, parts.user_salt,
                                                                  parts.user_encrypted_key, parts.support_encrypted_key);
  }
};

TEST_F(VendorCryptoServiceTest, PackageTextIsByteForByteWhatPythonJsonDumpsWrites) {
  // The last string is given its length of 2 because a plain literal would end at its NUL
  // character and lose the 1.
  const std::vector<BankNumbers> cases = {
      {"1234567890", "001", "12345"},
      {std::nullopt, std::nullopt, "12345"},
      {"", "001", ""},
      {"12\"34\\56/78", "0\b0\f1", "1\n2\r3\t4"},
      {"\x01\x1f\x7f", "\u00e9\u2028\u00a0", "\U0001F4B0 x"},
      {"  padded  ", std::nullopt, std::string("\x00" "1", 2)},
  };
  for (const auto& numbers : cases) {
    // The ordered object keeps members as inserted: account, institution, transit. Absent and
    // empty numbers get no member, so {"", "001", ""} leaves the institution number alone.
    nlohmann::ordered_json members = nlohmann::ordered_json::object();
    for (const auto& [key, value] : {std::pair{"account_number", numbers.account_number},
                                     std::pair{"institution_number", numbers.institution_number},
                                     std::pair{"transit_number", numbers.transit_number}})
      if (value && !value->empty()) members[key] = *value;
    const std::string text = VendorCryptoService::banking_package_text(numbers);
    SCOPED_TRACE(text);
    EXPECT_EQ(text, python_dumps(members.dump()));
    // The bounds also demand that 0x7f be escaped. A byte of a raw UTF-8 sequence fails whether
    // char is signed or not.
    for (char c : text) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "not printable ASCII";
  }
  EXPECT_EQ(VendorCryptoService::banking_package_text({"1234567890", "001", "12345"}),
            R"({"account_number": "1234567890", "institution_number": "001", "transit_number": "12345"})");
  EXPECT_EQ(VendorCryptoService::banking_package_text({std::nullopt, std::nullopt, "12345"}), R"({"transit_number": "12345"})");
  // A lone 0xff byte is not valid UTF-8, so it has no JSON text and must throw rather than be
  // replaced.
  EXPECT_THROW((void)VendorCryptoService::banking_package_text({"\xff", std::nullopt, std::nullopt}),
               std::invalid_argument);
}

// Sealing the same numbers twice must give packages that differ in all four parts, yet both must
// open to the same numbers.
TEST_F(VendorCryptoServiceTest, SealedPackagesOpenToTheirNumbersAndNeverRepeat) {
  sign_in();
  auto first = service().encrypt_banking_package("1234567890", "001", "12345");
  auto second = service().encrypt_banking_package("1234567890", "001", "12345");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->encrypted_data, second->encrypted_data);
  EXPECT_NE(first->user_salt, second->user_salt);
  EXPECT_NE(first->user_encrypted_key, second->user_encrypted_key);
  EXPECT_NE(first->support_encrypted_key, second->support_encrypted_key);
  EXPECT_EQ(open(*first), (BankNumbers{"1234567890", "001", "12345"}));
  EXPECT_EQ(open(*second), (BankNumbers{"1234567890", "001", "12345"}));

  // The empty transit number is left out of the package, so it comes back absent and not as an
  // empty string.
  auto institution_only = service().encrypt_banking_package(std::nullopt, "001", "");
  EXPECT_EQ(open(*institution_only), (BankNumbers{std::nullopt, "001", std::nullopt}));
  auto unicode = service().encrypt_banking_package("\u00e9\U0001F4B0", std::nullopt, std::nullopt);
  EXPECT_EQ(open(*unicode), (BankNumbers{"\u00e9\U0001F4B0", std::nullopt, std::nullopt}));

  EXPECT_FALSE(service().encrypt_banking_package("", "", std::nullopt));
  EXPECT_FALSE(service().encrypt_banking_package(std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(VendorCryptoServiceTest, NumbersWithoutEncryptionAreRefusedButNothingToSealIsNoError) {
  LogCapture capture({kLog});
  // The exception is caught by hand because its exact text matters: the thrown message and the
  // logged one share the cause but start differently.
  try {
    (void)service().encrypt_banking_package("1234567", std::nullopt, std::nullopt);
    FAIL() << "no error";
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "Failed to encrypt banking package: Crypto instance not set. Call set_crypto() first.");
  }
  EXPECT_EQ(capture.messages(kLog, spdlog::level::err).front(),
            "Error encrypting banking package: Crypto instance not set. Call set_crypto() first.");
  // With no number to seal the answer is an empty optional even while signed out; the next line
  // confirms that there is still no crypto instance.
  EXPECT_FALSE(service().encrypt_banking_package("", std::nullopt, ""));
  EXPECT_THROW(service().require_crypto(), CryptoError);
}

// Each text is sealed as it stands, without going through banking_package_text, to show how
// opening treats contents that are not a package object.
TEST_F(VendorCryptoServiceTest, OpenedTextThatIsNoObjectIsTheAccountNumber) {
  sign_in();
  struct Case {
    std::string text;
    BankNumbers numbers;
    std::string warning;  // the start of the one WARNING line, or empty
  };
  // 1234567 parses as an integer, while 0012345 is no valid JSON because of its leading zeros.
  // Both come back as the original text, so zeros, quotes and the spaces of " 12 " survive. In an
  // object, unknown members are ignored and null counts as absent.
  const std::vector<Case> cases = {
      {"1234567", {"1234567", std::nullopt, std::nullopt}, "Parsed JSON is not a dictionary but integer"},
      {"0012345", {"0012345", std::nullopt, std::nullopt}, "Failed to parse as JSON (error: "},
      {"123-456", {"123-456", std::nullopt, std::nullopt}, "Failed to parse as JSON (error: "},
      {"98765X4321", {"98765X4321", std::nullopt, std::nullopt}, "Failed to parse as JSON (error: "},
      {"\"98765 4321", {"\"98765 4321", std::nullopt, std::nullopt}, "Failed to parse as JSON (error: "},
      {"\"987\"", {"\"987\"", std::nullopt, std::nullopt}, "Parsed JSON is not a dictionary but string"},
      {"[1, 2]", {"[1, 2]", std::nullopt, std::nullopt}, "Parsed JSON is not a dictionary but array"},
      {" 12 ", {" 12 ", std::nullopt, std::nullopt}, "Parsed JSON is not a dictionary but integer"},
      {"{}", {std::nullopt, std::nullopt, std::nullopt}, ""},
      {R"({"transit_number": "12345", "other": 1, "account_number": null})", {std::nullopt, std::nullopt, "12345"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parts = database->encrypt_data(c.text);
    // Capturing starts after the sealing, so the one warning expected can come just from the
    // opening.
    LogCapture capture({kLog});
    EXPECT_EQ(open(parts), c.numbers);
    auto warnings = capture.messages(kLog, spdlog::level::warn);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
      // The opened text is a bank number: no part of it goes to the log.
      EXPECT_EQ(warnings[0].find("98765"), std::string::npos) << warnings[0];
    }
  }
  // An empty object is a successful opening with no numbers, so it logs the success line at debug
  // level.
  auto empty = database->encrypt_data(std::string_view("{}"));
  LogCapture capture({kLog});
  (void)open(empty);
  EXPECT_TRUE(capture.contains(kLog, spdlog::level::debug, "Successfully extracted fields from banking package: "));
}

TEST_F(VendorCryptoServiceTest, PackagesThatCannotBeOpenedGiveThreeAbsentValues) {
  sign_in();
  auto parts = *service().encrypt_banking_package("1234567890", "001", "12345");
  {
    LogCapture capture({kLog});
    // The empty salt makes this a package with missing data, which is a warning and not an error.
    auto numbers = service().decrypt_banking_package(parts.encrypted_data, Blob{}, parts.user_encrypted_key);
    EXPECT_EQ(numbers, BankNumbers{});
    EXPECT_EQ(capture.messages(kLog, spdlog::level::warn),
              std::vector<std::string>{"Missing required data for decryption (encrypted_data, salt, or crypto)"});
    // Here the failure shows as an empty optional, unlike the three absent numbers above.
    EXPECT_FALSE(service().open_banking_package(std::nullopt, parts.user_salt));
  }
  {
    // A sign-in with another password leaves the data complete but the key wrong, so opening gets
    // as far as decryption and logs two errors.
    sign_in("another password");
    LogCapture capture({kLog});
    EXPECT_EQ(open(parts), BankNumbers{});
    auto errors = capture.messages(kLog, spdlog::level::err);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Error decrypting banking package: Failed to decrypt data: ", 0), 0u) << errors[0];
  }
  {
    // Signed out, the same package stops at the check for required data: one warning and no
    // decryption attempt.
    sign_out();
    LogCapture capture({kLog});
    EXPECT_EQ(open(parts), BankNumbers{});
    EXPECT_EQ(capture.messages(kLog, spdlog::level::warn).size(), 1u);
  }
}

// A group of packages of every kind opens to what each gives alone, and each package's held
// lines are the lines it logs alone, in the same order.
TEST_F(VendorCryptoServiceTest, AGroupOpensEachPackageAsItOpensAlone) {
  // This package is sealed under a password that the next sign-in replaces, so it must fail inside
  // the group without spoiling its neighbours.
  sign_in("old password");
  const auto under_old = *service().encrypt_banking_package("555", "001", "12345");
  sign_in();
  std::vector<SealedData> packages;
  auto add = [&](const utils::EncryptedText& p) {
    packages.push_back({p.encrypted_data, p.user_salt, p.user_encrypted_key, p.support_encrypted_key});
  };
  add(*service().encrypt_banking_package("1234567890", "001", "12345"));
  add(under_old);
  add(database->encrypt_data(std::string("0012345")));
  // Index 3 reuses the first package's data with an empty salt, giving a second kind of failure.
  // With the six added next, the group holds ten packages.
  packages.push_back({packages[0].encrypted_data, Blob{}, packages[0].user_encrypted_key, std::nullopt});
  for (int i = 0; i < 6; ++i) add(*service().encrypt_banking_package(std::to_string(100 + i), std::nullopt, "777"));

  auto lines = [](LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) out.push_back(record.message);
    return out;
  };
  std::vector<std::optional<BankNumbers>> alone;
  std::vector<std::vector<std::string>> alone_lines;
  for (const auto& p : packages) {
    LogCapture capture({kLog, "core.db.base"});
    alone.push_back(service().open_banking_package(p.encrypted_data, p.user_salt, p.user_encrypted_key,
                                                   p.support_encrypted_key));
    alone_lines.push_back(lines(capture));
  }
  // These checks keep the comparison below from passing on failures alone: index 0 must open,
  // while 1 (old password) and 3 (no salt) must not.
  ASSERT_EQ(alone[0], (BankNumbers{"1234567890", "001", "12345"}));
  ASSERT_FALSE(alone[1]);
  ASSERT_FALSE(alone[3]);

  // There is one held log per package, matched by index.
  std::vector<utils::HeldLog> logs(packages.size());
  std::vector<std::optional<BankNumbers>> grouped;
  {
    LogCapture capture({kLog, "core.db.base"});
    grouped = service().open_banking_packages(packages, logs);
    EXPECT_TRUE(lines(capture).empty());  // every line is held for its package
  }
  EXPECT_EQ(grouped, alone);
  // Releasing one held log at a time under a fresh capture shows which package its lines belong
  // to, and that their order is kept.
  for (std::size_t i = 0; i < packages.size(); ++i) {
    LogCapture capture({kLog, "core.db.base"});
    logs[i].release();
    EXPECT_EQ(lines(capture), alone_lines[i]) << i;
  }
}

TEST_F(VendorCryptoServiceTest, AGroupSealsEachVendorsNumbersOrNothing) {
  const std::vector<BankNumbers> numbers = {
      {"1234567890", "001", "12345"}, {std::nullopt, "", std::nullopt}, {std::nullopt, std::nullopt, "12345"}};
  // Signed out, the whole group throws, although its second entry has nothing to seal.
  EXPECT_THROW((void)service().encrypt_banking_packages(numbers), CryptoError);
  sign_in();
  const auto sealed = service().encrypt_banking_packages(numbers);
  ASSERT_EQ(sealed.size(), 3u);
  // A vendor without numbers keeps an empty slot instead of being dropped, so result i still
  // belongs to input i.
  EXPECT_FALSE(sealed[1]);
  ASSERT_TRUE(sealed[0] && sealed[2]);
  EXPECT_EQ(open(*sealed[0]), numbers[0]);
  EXPECT_EQ(open(*sealed[2]), numbers[2]);
}

}  // namespace
}  // namespace quorvane::core::db
