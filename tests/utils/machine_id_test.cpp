/*
 * Pins how the machine id is chosen, using faked system facts, files under a temporary root and a
 * faked WMI client. Systems other than Windows take the text of the first usable machine-id file
 * and otherwise a digest of the facts. Windows takes a UUID from WMI, a digest when WMI offers
 * none, and a different fall-back digest when WMI throws. Each test changes the shared facts or
 * sources and then calls get_machine_id, which has to see the current state.
 */
#include "utils/machine_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "support/test_env.h"

namespace quorvane::utils {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::write_file;

// SHA-256 of the facts below, joined in each digest's order (computed independently).
constexpr const char* kOtherSystemsDigest = "990337c525832a34c0ce2a0ba371a9ab5c331e102529397700ea0aa1f7a4160a";
// The same facts as above, but with the hardware address unset.
constexpr const char* kOtherSystemsDigestNoAddress = "3e720a224aa249ce5a0ee78a99f8ac1a6d35b1fe531188dba8f3eb87b026b070";
// Expected after a WMI failure with the fixture's Linux facts, so it differs from
// kOtherSystemsDigest although the facts are the same.
constexpr const char* kLinuxFallbackDigest = "7627a67b938e28b0c4de2b8779f8c22604bb6954b18982cfbcf43a8d7050f71c";
// Expected when WMI is absent or lists no usable UUID. The same Windows facts give
// kWindowsFallbackDigest when WMI throws instead.
constexpr const char* kWindowsDigest = "2201d29bf6ee3dfc97779bbe96f511e5bd4264c70e2a9cc39b937e743bb4e5dd";
constexpr const char* kWindowsDigestNoComputerName = "069fb8807a5a505f9f8a4aad643a3b34659b9cf97dd3e3c1258afdc8a5bacdd9";
constexpr const char* kWindowsFallbackDigest = "ab6f7875d1f77a65377195588a584946a20e8ef348f8ff5766b20ad7067ebb9c";

// Upper-case hex digits are refused, so a change of letter case in the digest would show.
bool is_digest(const std::string& id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Answers to the property "UUID" alone; asking for another name gives nothing, so the tests would
// notice if a different property were read.
class FakeProduct final : public WmiObject {
 public:
  FakeProduct(std::optional<std::string> uuid, bool fails) : uuid_(std::move(uuid)), fails_(fails) {}
  std::optional<std::string> get(const std::string& property) const override {
    if (fails_) throw std::runtime_error("property read failed");
    return property == "UUID" ? uuid_ : std::nullopt;
  }

 private:
  std::optional<std::string> uuid_;
  bool fails_;
};

// Products listed by WMI: a UUID (or none); "!" marks an instance whose property read fails.
struct FakeWmi {
  // The loader returns a null client, which is not a failure and leads to the ordinary digest.
  bool absent = false;
  // The loader itself throws; use_wmi checks this ahead of absent.
  bool load_fails = false;
  // Loading works and the query throws, so the failure comes one step later than with load_fails.
  bool connect_fails = false;
  std::vector<std::optional<std::string>> products = {};
};

class FakeWmiClient final : public WmiClient {
 public:
  // asked points at a string owned by the fixture, which has to outlive the client.
  FakeWmiClient(FakeWmi spec, std::string* asked) : spec_(std::move(spec)), asked_(asked) {}
  std::vector<std::unique_ptr<WmiObject>> instances_of(const std::string& wmi_class) override {
    *asked_ = wmi_class;
    // The class name is stored before this throw, so it is recorded even for a connection that
    // fails.
    if (spec_.connect_fails) throw std::runtime_error("connection refused");
    std::vector<std::unique_ptr<WmiObject>> out;
    // An empty optional never equals "!", so a product without a UUID reads as having none and
    // does not throw.
    for (const auto& uuid : spec_.products) out.push_back(std::make_unique<FakeProduct>(uuid, uuid == "!"));
    return out;
  }

 private:
  FakeWmi spec_;
  std::string* asked_;
};

// Starts as a Linux machine with neither machine-id file present: SetUp sets the paths but creates
// no files, so a test that writes none gets a digest.
class MachineIdTest : public quorvane::testing::QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    // The facts stay shared with the installed fake, so a test can change them between two calls
    // without installing them again.
    facts_ = install_fake_system();
    facts_->node = "ap-desk-01";
    facts_->platform_text = "Linux-x86_64";
    facts_->processor = "x86_64";
    facts_->hw_address = 0x0242ac110002;
    facts_->home = "/home/clerk";
    sources_.machine_id_file = root() / "etc" / "machine-id";
    sources_.dbus_machine_id_file = root() / "dbus" / "machine-id";
  }

  // Replaces each fact that SetUp filled in, so no Linux value is left in the Windows digests.
  void be_windows() {
    facts_->windows = true;
    facts_->node = "AP-DESK-01";
    facts_->platform_text = "Windows-10-10.0.19045-SP0";
    facts_->processor = "Intel64 Family 6 Model 158 Stepping 10, GenuineIntel";
    facts_->hw_address = 0x001a2b3c4d5e;
    facts_->home = "C:\\Users\\clerk";
    facts_->environment = {{"COMPUTERNAME", "AP-DESK-01"}, {"USERNAME", "clerk"}};
  }

  void use_wmi(const FakeWmi& spec) {
    // The spec is copied into the loader, while asked_class_ is reached through this. Each load
    // builds a new client, so no state passes from one call to the next.
    sources_.load_wmi = [spec, this]() -> std::unique_ptr<WmiClient> {
      if (spec.load_fails) throw std::runtime_error("COM initialisation failed");
      if (spec.absent) return nullptr;
      return std::make_unique<FakeWmiClient>(spec, &asked_class_);
    };
  }

  std::shared_ptr<quorvane::testing::FakeSystemFacts> facts_;
  MachineIdSources sources_;
  std::string asked_class_;
};

TEST_F(MachineIdTest, OtherSystemsReadTheMachineIdFilesInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> etc;   // nullopt: no such file
    std::optional<std::string> dbus;  // nullopt: no such file
    std::string expected;
  };
  // White space is trimmed at both ends, while inner spaces and letter case stay. A first file
  // that is readable but blank ends the search with the digest, whereas a missing or undecodable
  // one hands over to the second file.
  const std::vector<Case> cases = {
      {"first file with a line end", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "ignored", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"first file with white space about", " \t abc DEF \r\n\n", std::nullopt, "abc DEF"},
      {"Unicode white space counts too", "\xC2\xA0id\xE3\x80\x80\n", std::nullopt, "id"},
      {"first file blank: the second is not read", "  \n", "second", kOtherSystemsDigest},
      {"first file empty", "", "second", kOtherSystemsDigest},
      {"first file missing", std::nullopt, " second-id \n", "second-id"},
      {"first file not text", std::string("\xFF\xFE" "id"), "second-id", "second-id"},
      {"both missing", std::nullopt, std::nullopt, kOtherSystemsDigest},
      {"second file blank", std::nullopt, "\n", kOtherSystemsDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both folders so that a file from the previous case cannot answer for one meant to be
    // missing.
    fs::remove_all(root() / "etc");
    fs::remove_all(root() / "dbus");
    if (c.etc) write_file(sources_.machine_id_file, *c.etc);
    if (c.dbus) write_file(sources_.dbus_machine_id_file, *c.dbus);
    EXPECT_EQ(get_machine_id(sources_), c.expected);
  }
}

// Failing to read counts like a missing file, unlike a blank one, which would end the search.
TEST_F(MachineIdTest, UnreadableFirstFileFallsThroughToTheSecond) {
  fs::create_directories(sources_.machine_id_file);  // a folder where the file should be
  write_file(sources_.dbus_machine_id_file, "from-dbus\n");
  EXPECT_EQ(get_machine_id(sources_), "from-dbus");
}

TEST_F(MachineIdTest, DigestsAreStableHexOfTheFacts) {
  EXPECT_EQ(get_machine_id(sources_), kOtherSystemsDigest);
  EXPECT_EQ(get_machine_id(sources_), kOtherSystemsDigest);
  EXPECT_TRUE(is_digest(kOtherSystemsDigest));
  // No readable hardware address stands as "0", never as a number drawn at random.
  facts_->hw_address.reset();
  EXPECT_EQ(get_machine_id(sources_), kOtherSystemsDigestNoAddress);
  EXPECT_EQ(get_machine_id(sources_), kOtherSystemsDigestNoAddress);
  facts_->node = "another-desk";
  const std::string other = get_machine_id(sources_);
  EXPECT_TRUE(is_digest(other));
  EXPECT_NE(other, kOtherSystemsDigestNoAddress);
}

TEST_F(MachineIdTest, WindowsTakesTheFirstNonEmptyUuidUnchanged) {
  be_windows();
  struct Case {
    std::string name;
    FakeWmi wmi;
    std::string expected;
  };
  // Empty and absent UUIDs are skipped, and the first other value is taken as it is, untrimmed and
  // even when all zeros. Reading stops there: in {"first", "!"} the failing instance is never
  // reached, but in {"", "!", "late"} it is, and its error leads to the fall-back digest instead
  // of moving on to "late".
  const std::vector<Case> cases = {
      {"first empty, second set", {.products = {"", "4C4C4544-0042-3510-8052-B4C04F4E3732"}},
       "4C4C4544-0042-3510-8052-B4C04F4E3732"},
      {"no property, then one", {.products = {std::nullopt, "uuid-2"}}, "uuid-2"},
      {"spaces and case kept", {.products = {" 4c4c4544-abCD "}}, " 4c4c4544-abCD "},
      {"all zeros is taken", {.products = {"00000000-0000-0000-0000-000000000000"}},
       "00000000-0000-0000-0000-000000000000"},
      {"later instances are not read", {.products = {"first", "!"}}, "first"},
      {"no instance at all", {.products = {}}, kWindowsDigest},
      {"only empty ones", {.products = {"", std::nullopt}}, kWindowsDigest},
      {"client absent", {.absent = true}, kWindowsDigest},
      {"client fails to load", {.load_fails = true}, kWindowsFallbackDigest},
      {"connection fails", {.connect_fails = true, .products = {"never"}}, kWindowsFallbackDigest},
      {"property read fails", {.products = {"", "!", "late"}}, kWindowsFallbackDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_wmi(c.wmi);
    EXPECT_EQ(get_machine_id(sources_), c.expected);
  }
  EXPECT_EQ(asked_class_, "Win32_ComputerSystemProduct");
  // No loader at all is the same as an absent client.
  sources_.load_wmi = nullptr;
  EXPECT_EQ(get_machine_id(sources_), kWindowsDigest);
}

TEST_F(MachineIdTest, WindowsDigestLeavesOutUnsetVariables) {
  be_windows();
  use_wmi({.absent = true});
  // An unset variable must not stop the digest; it just gives another one than with the name
  // present.
  facts_->environment.erase("COMPUTERNAME");
  EXPECT_EQ(get_machine_id(sources_), kWindowsDigestNoComputerName);
  // Windows never reads the machine-id files.
  write_file(sources_.machine_id_file, "linux-id\n");
  EXPECT_EQ(get_machine_id(sources_), kWindowsDigestNoComputerName);
}

TEST_F(MachineIdTest, FallbackDigestCoversTheHomeFolder) {
  // A WMI failure leads to the fall-back digest: node, platform, processor, hardware
  // address and home folder, here with the Linux facts of the fixture.
  facts_->windows = true;
  use_wmi({.connect_fails = true});
  EXPECT_EQ(get_machine_id(sources_), kLinuxFallbackDigest);
  // Only the home folder changes here, so a different digest proves that it is part of the input.
  facts_->home = "/home/other";
  EXPECT_NE(get_machine_id(sources_), kLinuxFallbackDigest);
}

TEST_F(MachineIdTest, RealSystemGivesTheSameTextEveryTime) {
  // Passing null drops the fake facts, so the calls below run on the real machine with the default
  // sources.
  quorvane::utils::set_system_facts(nullptr);
  const std::string first = get_machine_id();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(get_machine_id(), first);
  std::ifstream etc("/etc/machine-id");
  std::string line;
  // Without a usable first line in the real file there is nothing to compare with, and the test
  // checks just that the id is non-empty and repeats.
  if (etc && std::getline(etc, line) && !line.empty()) {
    EXPECT_EQ(first, line);
  }
}

// Swapping the two arguments gives another digest, so the order in which they are joined matters.
TEST_F(MachineIdTest, SupportAccessKeyIsTheDigestOfIdThenSalt) {
  EXPECT_EQ(generate_support_access_key("abc", "salt"),
            "169b3a2b0977ebee2eb1fd392c6aa470a3281d439ff32f20baea7309d7f40eec");
  EXPECT_EQ(generate_support_access_key("salt", "abc"),
            "3681099918be28c95b81e27e7e5c2e4c6a6dea566d2d10e7f49139ebb779eb6f");
}

}  // namespace
}  // namespace quorvane::utils
