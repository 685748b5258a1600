#include "qfh/transport/ids.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qfh::transport {
namespace {

TEST(DeviceIdTest, HexAndDebugForms) {
  DeviceId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(id.to_hex(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(id.display(), id.to_hex());
  EXPECT_EQ(id.debug(), "DeviceId(000102030405060708090a0b0c0d0e0f)");
  EXPECT_EQ(debug_optional(id), "Some(DeviceId(000102030405060708090a0b0c0d0e0f))");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(DeviceId::from_hex("000102030405060708090A0B0C0D0E0F"), id);
  EXPECT_FALSE(DeviceId::from_hex("000102030405060708090a0b0c0d0e"));
  EXPECT_FALSE(DeviceId::from_hex("000102030405060708090a0b0c0d0e0g"));
}

TEST(DeviceIdTest, FingerprintIsSha256Prefix) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(DeviceId::of_public_key(abc).to_hex(), "ba7816bf8f01cfea414140de5dae2223");
  std::unordered_set<DeviceId> set{DeviceId::of_public_key(abc), DeviceId{}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(PermissionsTest, DebugForm) {
  Permissions p;
  p.view_screen = true;
  p.audio = true;
  EXPECT_EQ(p.debug(),
            "Permissions { view_screen: true, control_input: false, clipboard: false, "
            "file_transfer: false, audio: true, remote_reboot: false }");
}

}  // namespace
}  // namespace qfh::transport
