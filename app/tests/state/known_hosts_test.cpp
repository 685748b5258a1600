#include "state/known_hosts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qfh/base/bytes.hpp"
#include "sshd_fixture.hpp"
#include "ws_echo_server.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;

HostPin pin_of(std::uint8_t fill) {
  HostPin p{};
  p.fill(fill);
  return p;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KnownHosts, FirstContactPinsAndCreatesTheFileHeaderFirst) {
  qfh::testing::TempDir dir;
  const fs::path file = dir.path() / "deep" / "folder" / "known-hosts";
  auto store = KnownHosts::load_from(file);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_TRUE(store->pins().empty());

  auto first = verify_or_pin_host(*store, "  PC42:9000 ", pin_of(0xab));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first) << "a first contact is not known";
  EXPECT_EQ(read_text(file),
            "# QuillFernHarbor known hosts: <address> <device-id>\n"
            "pc42:9000 abababababababababababababababab\n");

  auto again = KnownHosts::load_from(file);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(verify_or_pin_host(*again, "pc42:9000", pin_of(0xab)), true);
  auto changed = verify_or_pin_host(*again, "pc42:9000", pin_of(0x01));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().display(),
            "HOST KEY CHANGED: expected device abababababababababababababababab, but the host "
            "presented 01010101010101010101010101010101. Nothing was sent. If the host was "
            "reinstalled, verify its device id and forget the pin.");
  EXPECT_EQ(again->lookup("PC42:9000"), pin_of(0xab)) << "a mismatch changes nothing";
}

TEST(KnownHosts, ReadsLenientlyAndWritesSortedLowerCase) {
  qfh::testing::TempDir dir;
  const std::string a = "0123456789ABCDEF0123456789abcdef";
  auto file = dir.write("known-hosts",
                        "# comment\r\n"
                        "\n"
                        "  ZED:9000   " +
                            a +
                            "  \r\n"
                            "short " +
                            a.substr(1) +
                            "\n"
                            "long " +
                            a +
                            "0\n"
                            "extra " +
                            a +
                            " word\n"
                            "nothex " +
                            std::string(32, 'g') +
                            "\n"
                            "id:123456789 " +
                            std::string(32, '1') +
                            "\n"
                            "id:123456789 " +
                            std::string(32, '2') +
                            "\n"
                            "nbsp\xc2\xa0" +
                            std::string(32, '3') +
                            "\n"  // U+00A0 ends the key
                            "ssh:fe80::1:22\t" +
                            std::string(32, 'f'));  // no final line feed
  auto store = KnownHosts::load_from(file);
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_EQ(store->pins().size(), 4u);
  EXPECT_EQ(store->lookup("nbsp"), pin_of(0x33));
  EXPECT_TRUE(store->lookup("zed:9000").has_value());
  EXPECT_EQ(store->lookup("id:123456789"), pin_of(0x22)) << "the later line wins";
  EXPECT_EQ(store->lookup("ssh:fe80::1:22"), pin_of(0xff));
  EXPECT_EQ(store->check("short", pin_of(0)).state, PinCheck::State::Unknown);

  ASSERT_TRUE(write_known_hosts(*store).has_value());
  EXPECT_EQ(read_text(file),
            "# QuillFernHarbor known hosts: <address> <device-id>\n"
            "id:123456789 22222222222222222222222222222222\n"
            "nbsp 33333333333333333333333333333333\n"
            "ssh:fe80::1:22 ffffffffffffffffffffffffffffffff\n"
            "zed:9000 0123456789abcdef0123456789abcdef\n");
}

TEST(KnownHosts, ForgetKeepsPinsSavedMeanwhileAndUnreadableFilesFail) {
  qfh::testing::TempDir dir;
  const fs::path file = dir.path() / "known-hosts";
  auto mine = KnownHosts::load_from(file);
  auto theirs = KnownHosts::load_from(file);
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE(mine->pin("a:9000", pin_of(1)));
  ASSERT_TRUE(theirs->pin("b:9000", pin_of(2)));  // loaded before the first pin was saved
  auto fresh = KnownHosts::load_from(file);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->pins().size(), 2u) << "both pins survive";

  EXPECT_EQ(fresh->forget(" A:9000"), true);
  EXPECT_EQ(fresh->forget("a:9000"), false);
  const std::string before = read_text(file);
  EXPECT_EQ(KnownHosts::load_from(file)->pins().size(), 1u);
  EXPECT_EQ(fresh->forget("nothing"), false);
  EXPECT_EQ(read_text(file), before);

  auto bad = dir.write("bad", std::string("k ") + std::string(32, 'a') + "\xff\n");
  auto refused = KnownHosts::load_from(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the file known-hosts is not valid UTF-8 text");
  auto folder = KnownHosts::load_from(dir.path());  // a folder in the file's place
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(KnownHosts, KeysOfTypedAddresses) {
  const std::pair<const char*, const char*> own[] = {
      {"123 456 789", "id:123456789"},
      {"123-456-789", "id:123456789"},
      {"pc42", "pc42:9000"},
      {"[fe80::1]:9100", "fe80::1:9100"},
      {"  not an address  ", "not an address"},
      {"099999999", "099999999:9000"},
      {" fe80:: ", "fe80:::9000"},  // a bare IPv6 address: the key of its bracketed form
      {"[fe80::]", "fe80:::9000"},
  };
  for (auto [typed, key] : own) EXPECT_EQ(known_hosts_key(typed), key) << typed;
  EXPECT_EQ(parse_ssh_address("srv").value(), "ssh:srv:22");
  EXPECT_EQ(parse_ssh_address("[::1]:2222").value(), "ssh:::1:2222");
  EXPECT_EQ(parse_ssh_address("::1").value(), "ssh:::1:22");
  EXPECT_EQ(parse_ssh_address("bad host").error(), "enter the SSH server as host or host:port");

  const std::string fp = key_fingerprint(base::ByteView());
  EXPECT_EQ(fp.size(), 79u);
  EXPECT_EQ(fp.substr(0, 14), "e3b0 c442 98fc");  // SHA-256 of nothing
}

// Two connections to one host, each with the store as it was before either pinned: the first
// pins the real key; the second meets an impostor and must not take it for a first contact.
TEST(KnownHosts, FirstContactDecidedAgainOnTheFileKeepsAPinRecordedMeanwhile) {
  qfh::testing::TempDir dir;
  const fs::path file = dir.path() / "known-hosts";
  auto real = KnownHosts::load_from(file), impostor = KnownHosts::load_from(file),
       later = KnownHosts::load_from(file);
  ASSERT_TRUE(real && impostor && later);
  ASSERT_EQ(verify_or_pin_host(*real, "pc42:9000", pin_of(0xab)), false);

  auto refused = verify_or_pin_host(*impostor, "pc42:9000", pin_of(0x66));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "HOST KEY CHANGED: expected device abababababababababababababababab, but the host "
            "presented 66666666666666666666666666666666. Nothing was sent. If the host was "
            "reinstalled, verify its device id and forget the pin.");
  EXPECT_EQ(KnownHosts::load_from(file)->lookup("pc42:9000"), pin_of(0xab));
  EXPECT_EQ(impostor->lookup("pc42:9000"), pin_of(0xab)) << "the copy now holds the file's pins";
  // The real host met through a stale copy is known, and nothing is written again.
  const auto written = fs::last_write_time(file);
  EXPECT_EQ(verify_or_pin_host(*later, "PC42:9000", pin_of(0xab)), true);
  EXPECT_EQ(fs::last_write_time(file), written);
}

// The certificate pins: a commit replaces only the pin its own check saw.
TEST(KnownHosts, CertificateCommitRefusesWhenThePinChangedSinceItsCheck) {
  qfh::testing::TempDir dir;
  const fs::path file = dir.path() / "known-hosts";
  const std::vector<std::uint8_t> real_cert{1, 2, 3}, impostor_cert{6, 6, 6};
  const std::string changed_text =
      "HOST KEY CHANGED: expected device " + tls::pin_hex(tls::certificate_pin(real_cert, false)) +
      ", but the host presented " + tls::pin_hex(tls::certificate_pin(impostor_cert, false)) +
      ". Nothing was sent. If the host was reinstalled, verify its device id and forget the pin.";
  struct Case {
    const char* name;
    bool vouched_at_check;  // the impostor's check saw an old pin and an authority vouched
  };
  for (const Case& c : {Case{"a first contact", false}, Case{"a vouched replacement", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    const std::vector<std::uint8_t> old_cert{9};
    if (c.vouched_at_check)
      ASSERT_TRUE(
          KnownHosts::load_from(file)->pin("rdp:pc:3389", tls::certificate_pin(old_cert, false)));
    auto first = known_hosts_pin_policy("rdp:pc:3389", file);
    auto second = known_hosts_pin_policy("rdp:pc:3389", file);
    // Unvouched at first contact the impostor is refused at its check (the user is asked);
    // the commit is what this case tests, so it goes on as if it had passed.
    (void)second->check(impostor_cert, c.vouched_at_check);
    // The real server's certificate is trusted by the user meanwhile.
    ASSERT_TRUE(
        KnownHosts::load_from(file)->pin("rdp:pc:3389", tls::certificate_pin(real_cert, false)));
    ASSERT_EQ(first->check(real_cert, false), tls::CertTrust::MatchesPin);
    ASSERT_TRUE(first->commit(real_cert, false));

    auto refused = second->commit(impostor_cert, c.vouched_at_check);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().refused);
    const std::string expected =
        c.vouched_at_check
            ? "HOST KEY CHANGED: expected device " +
                  tls::pin_hex(tls::certificate_pin(real_cert, false)) +
                  ", but the host presented " +
                  tls::pin_hex(tls::certificate_pin(impostor_cert, true)) +
                  ". Nothing was sent. If the host was reinstalled, verify its device id and "
                  "forget the pin."
            : changed_text;
    EXPECT_EQ(refused.error().text, expected + "\n" + presented_certificate_line(impostor_cert));
    EXPECT_EQ(KnownHosts::load_from(file)->lookup("rdp:pc:3389"),
              tls::certificate_pin(real_cert, false));
  }
}

TEST(KnownHosts, CertificatePinsOfRdpAndVncServers) {
  qfh::testing::TempDir dir;
  const fs::path file = dir.path() / "known-hosts";
  const std::vector<std::uint8_t> cert_a{1, 2, 3}, cert_b{4, 5, 6};
  auto policy = known_hosts_pin_policy("VNC:pc:5900", file);
  // Never met and not vouched for: the user is asked first, and nothing is pinned.
  auto asked = policy->check(cert_a, false);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(), new_server_text(tls::certificate_pin(cert_a, false)) + "\n" +
                               presented_certificate_line(cert_a));
  EXPECT_FALSE(KnownHosts::load_from(file)->lookup("vnc:pc:5900"));
  // The user's trust pins it.
  ASSERT_TRUE(KnownHosts::load_from(file)->pin("vnc:pc:5900", tls::certificate_pin(cert_a, false)));

  auto again = known_hosts_pin_policy("vnc:pc:5900", file);
  EXPECT_EQ(again->check(cert_a, false), tls::CertTrust::MatchesPin);
  auto changed = again->check(cert_b, false);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().starts_with("HOST KEY CHANGED: expected device " +
                                          tls::pin_hex(tls::certificate_pin(cert_a, false))))
      << changed.error();
  // A certificate an authority vouches for replaces the old pin at commit.
  EXPECT_TRUE(again->check(cert_b, true).has_value());
  ASSERT_TRUE(again->commit(cert_b, true));
  EXPECT_EQ(KnownHosts::load_from(file)->lookup("vnc:pc:5900"), tls::certificate_pin(cert_b, true));

  auto broken = known_hosts_pin_policy("vnc:pc:5900", dir.write("bad", "k \xff\n"));
  EXPECT_EQ(broken->check(cert_a, false).error(), "the file known-hosts is not valid UTF-8 text");
}

// A refused certificate is shown as openssl x509 -fingerprint -sha256 prints it, and an SSH
// key by the type name ssh-keygen -l prints.
TEST(KnownHosts, ChangedKeysAreShownAsTheServersToolsPrintThem) {
  qfh::testing::TempDir dir;
  const auto pki = qfh::testing::TestPki::generate({"localhost"}, {"127.0.0.1"});
  const auto pem = dir.write("cert.pem", pki.server_cert_pem);
  std::string out;
  ASSERT_EQ(qfh::testing::run_program({"/usr/bin/openssl", "x509", "-in", pem.string(), "-outform",
                                       "DER", "-out", (dir.path() / "cert.der").string()},
                                      &out),
            0)
      << out;
  const std::string der_text = read_text(dir.path() / "cert.der");
  const std::vector<std::uint8_t> der(der_text.begin(), der_text.end());
  ASSERT_EQ(qfh::testing::run_program({"/usr/bin/openssl", "x509", "-in", pem.string(), "-noout",
                                       "-fingerprint", "-sha256"},
                                      &out),
            0)
      << out;
  const std::string printed = out.substr(out.find('=') + 1, 95);
  EXPECT_EQ(certificate_sha256_text(der), printed);
  EXPECT_EQ(presented_certificate_line(der),
            "The server presented the certificate with SHA-256 fingerprint " + printed);

  // The refusal of a changed certificate: the sentence, then that line.
  const fs::path file = dir.path() / "known-hosts";
  const std::vector<std::uint8_t> old_cert{1, 2, 3};
  ASSERT_TRUE(
      KnownHosts::load_from(file)->pin("rdp:desk:3389", tls::certificate_pin(old_cert, false)));
  auto refused = known_hosts_pin_policy("rdp:desk:3389", file)->check(der, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "HOST KEY CHANGED: expected device " +
                tls::pin_hex(tls::certificate_pin(old_cert, false)) + ", but the host presented " +
                tls::pin_hex(tls::certificate_pin(der, false)) +
                ". Nothing was sent. If the host was reinstalled, verify its device id and forget "
                "the pin.\nThe server presented the certificate with SHA-256 fingerprint " +
                printed);
  // Other refusals are left as they are.
  auto broken = known_hosts_pin_policy("rdp:desk:3389", dir.write("bad", "k \xff\n"));
  EXPECT_EQ(broken->check(der, false).error(), "the file known-hosts is not valid UTF-8 text");

  const std::pair<const char*, const char*> types[] = {
      {"ssh-ed25519", "ED25519"},
      {"ssh-rsa", "RSA"},
      {"rsa-sha2-512", "RSA"},
      {"ecdsa-sha2-nistp256", "ECDSA"},
      {"ecdsa-sha2-nistp521", "ECDSA"},
      {"ssh-dss", "DSA"},
      {"sk-ssh-ed25519@openssh.com", "ED25519-SK"},
      {"x-unknown", "x-unknown"},
  };
  for (const auto& [name, shown] : types) EXPECT_EQ(ssh_key_type_text(name), shown) << name;
  EXPECT_EQ(presented_ssh_key_line("ssh-rsa", "SHA256:abc"),
            "The server presented the RSA key SHA256:abc");
}

}  // namespace
}  // namespace qfh::app
