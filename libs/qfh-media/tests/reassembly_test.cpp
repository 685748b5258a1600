#include "qfh/media/reassembly.hpp"

#include <gtest/gtest.h>

using namespace qfh::media;

namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

}  // namespace

TEST(ChunkReassembler, Sequences) {
  struct Step {
    std::uint32_t id;
    std::uint16_t index;
    bool last;
    std::vector<std::uint8_t> data;
    const char* error;
    std::optional<std::vector<std::uint8_t>> unit;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two chunks then a single chunk",
       {{5, 0, false, {1, 2}, nullptr, std::nullopt},
        {5, 1, true, {3}, nullptr, std::vector<std::uint8_t>{1, 2, 3}},
        {9, 0, true, {4}, nullptr, std::vector<std::uint8_t>{4}}}},
      {"frame not starting at 0",
       {{5, 1, false, {1}, "reassembly error: frame must start at index 0, got 1", std::nullopt},
        {5, 1, true, {1}, "reassembly error: frame must start at index 0, got 1", std::nullopt}}},
      {"out of order, then continued",
       {{5, 0, false, {1}, nullptr, std::nullopt},
        {5,
         2,
         false,
         {3},
         "reassembly error: out-of-order chunk: expected index 1, got 2",
         std::nullopt},
        {5, 1, true, {2}, nullptr, std::vector<std::uint8_t>{1, 2}}}},
      {"interleaved chunk keeps the frame",
       {{5, 0, false, {1}, nullptr, std::nullopt},
        {6,
         1,
         false,
         {9},
         "reassembly error: interleaved chunk from a different frame",
         std::nullopt},
        {5, 1, true, {2}, nullptr, std::vector<std::uint8_t>{1, 2}}}},
      {"new frame at index 0 replaces the unfinished one",
       {{5, 0, false, {1}, nullptr, std::nullopt},
        {6, 0, false, {7}, nullptr, std::nullopt},
        {5,
         1,
         true,
         {2},
         "reassembly error: interleaved chunk from a different frame",
         std::nullopt},
        {6, 1, true, {8}, nullptr, std::vector<std::uint8_t>{7, 8}}}},
      {"single chunk of a new id drops the unfinished frame",
       {{5, 0, false, {1}, nullptr, std::nullopt},
        {6, 0, true, {7}, nullptr, std::vector<std::uint8_t>{7}},
        {5, 1, true, {2}, "reassembly error: frame must start at index 0, got 1", std::nullopt}}},
      {"empty unit", {{3, 0, true, {}, nullptr, std::vector<std::uint8_t>{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReassembler r;
    for (const auto& s : c.steps) {
      auto got = r.push(s.id, s.index, s.last, s.data);
      if (s.error) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(), s.error);
      } else {
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, s.unit);
      }
    }
  }
}

TEST(ChunkReassembler, SizeCap) {
  constexpr std::size_t half = ChunkReassembler::kMaxUnitBytes / 2;
  ChunkReassembler r;
  ASSERT_TRUE(r.push(1, 0, false, bytes(half, 1)));
  auto full = r.push(1, 1, true, bytes(half, 2));
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->size(), ChunkReassembler::kMaxUnitBytes);
  EXPECT_EQ(r.size_hint(), ChunkReassembler::kMaxUnitBytes);

  ASSERT_TRUE(r.push(2, 0, false, bytes(half, 1)));
  ASSERT_TRUE(r.push(2, 1, false, bytes(half, 1)));
  auto over = r.push(2, 2, true, bytes(1, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "reassembly error: frame exceeds maximum size");
  EXPECT_FALSE(r.in_frame());
  auto cont = r.push(2, 3, true, bytes(1, 1));
  ASSERT_FALSE(cont);
  EXPECT_EQ(cont.error().text, "frame must start at index 0, got 3");

  auto single = r.push(3, 0, true, bytes(ChunkReassembler::kMaxUnitBytes + 1, 0));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().text, "frame exceeds maximum size");
}

TEST(ChunkReassembler, SingleChunkIsNotCopied) {
  ChunkReassembler r;
  auto data = bytes(1000, 3);
  const auto* p = data.data();
  auto got = r.push(0, 0, true, std::move(data));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data(), p);
}
