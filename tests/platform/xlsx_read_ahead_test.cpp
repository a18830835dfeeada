// Large parts inflate on a helper thread ahead of their reader: the bytes arrive whole and
// in order, damage and a budget overrun are reported, and a reader that stops at any chunk
// ends the helper with it.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/xlsx/reader.h"
#include "platform/xlsx/zip_archive.h"
#include "support/test_env.h"
#include "support/workbook.h"

namespace quorvane::platform::xlsx {
namespace {

namespace qt = quorvane::testing;

class ReadAhead : public qt::QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    // Varied text that compresses a little, well past the size that reads ahead.
    std::mt19937 random(11);
    content.reserve(12u << 20);
    while (content.size() < (12u << 20)) content += "<row r=\"" + std::to_string(random() % 100000) + "\"/>\n";
    qt::write_zip(zip_path(), {{"big.xml", content}});
    bytes = qt::read_file(zip_path());
  }
  std::filesystem::path zip_path() const { return tmp() / "big.zip"; }
  std::span<const std::uint8_t> view() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }

  std::string content;
  std::string bytes;
};

TEST_F(ReadAhead, DeliversTheWholePartInOrder) {
  for (int round = 0; round < 5; ++round) {
    const ZipArchive archive(view());
    InflateBudget budget(1u << 30);
    std::string read;
    std::size_t chunks = 0;
    archive.read("big.xml", budget, [&](const char* data, std::size_t size) {
      read.append(data, size);
      // A slow reader now and then, so the helper both waits and runs ahead.
      if (++chunks % (round + 2) == 0) std::this_thread::yield();
    });
    EXPECT_EQ(read.size(), content.size());
    EXPECT_TRUE(read == content) << round;
    EXPECT_EQ(budget.remaining(), (1u << 30) - content.size());
  }
}

TEST_F(ReadAhead, AReaderThatStopsAtAnyChunkEndsTheHelper) {
  const std::size_t chunks = (content.size() + (256u << 10) - 1) / (256u << 10);
  for (std::size_t stop_at = 0; stop_at < chunks; ++stop_at) {
    const ZipArchive archive(view());
    InflateBudget budget(1u << 30);
    std::size_t seen = 0;
    EXPECT_THROW(archive.read("big.xml", budget,
                              [&](const char*, std::size_t) {
                                if (seen++ == stop_at) throw std::runtime_error("stop");
                              }),
                 std::runtime_error);
    EXPECT_EQ(seen, stop_at + 1);
  }
}

TEST_F(ReadAhead, DamageAndOverrunsAreReported) {
  // The budget runs out part-way: refused before the part is read whole.
  {
    const ZipArchive archive(view());
    InflateBudget budget(content.size() - 1);
    try {
      archive.read("big.xml", budget, [](const char*, std::size_t) {});
      ADD_FAILURE() << "read past the budget";
    } catch (const XlsxError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The workbook is too large to read", 0), 0u) << e.what();
    }
  }
  // Compressed data damaged in the middle of the part.
  std::string damaged = bytes;
  for (std::size_t k = damaged.size() / 2; k < damaged.size() / 2 + 64; ++k) damaged[k] = static_cast<char>(damaged[k] ^ 0x5a);
  const ZipArchive archive(std::span(reinterpret_cast<const std::uint8_t*>(damaged.data()), damaged.size()));
  InflateBudget budget(1u << 30);
  try {
    archive.read("big.xml", budget, [](const char*, std::size_t) {});
    ADD_FAILURE() << "damage not seen";
  } catch (const XlsxError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The workbook file is damaged: its part 'big.xml' cannot be read (", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace quorvane::platform::xlsx
